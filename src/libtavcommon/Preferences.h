// KovaPreferences.xml: whether connections to policy servers with untrusted
// certificates are blocked (true unless the file says "false").
#pragma once

#include "libtavcommon/BaseConfig.h"

class Preferences : public BaseConfig {
public:
    Preferences();
    ~Preferences() override;

    bool GetBlockUntrustedCertificates() const { return m_blockUntrustedCertificates; }
    // In memory only, until SaveXMLCfgFile.
    void SetBlockUntrustedCertificates(bool block) { m_blockUntrustedCertificates = block; }
    bool SaveXMLCfgFile() override;
    bool GetCfgFilePath(std::string& path) override;

protected:
    const char* FileDescription() const override { return "Kova Posture local preference file"; }

private:
    void ReadBlockUntrustedCertificates();

    bool m_blockUntrustedCertificates;
};
