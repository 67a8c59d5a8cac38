// LumenoLocalPolicy.xml in the program-data folder: two switches, each on only
// when its text is "true" in any case. Never written.
#pragma once

#include "libtavcommon/BaseConfig.h"

class LocalPolicy : public BaseConfig {
public:
    LocalPolicy();
    ~LocalPolicy() override;

    bool GetBypassDownloader();
    bool GetStrictCertificateTrust();
    bool SaveXMLCfgFile() override;
    bool GetCfgFilePath(std::string& path) override;
};
