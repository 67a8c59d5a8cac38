// The launch-program requirement kind (type 9): its remediation starts the
// programs its "cmd" elements name, one after the other. A command may first
// be authenticated against the policy server's public key; with the
// SignatureCheck setting on, the program file must carry a trusted signature
// and, for a logged-on user who is not an administrator, be qualified: signed
// by the maker, or matching a trust entry that an administrator placed under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\ZOVAgentStub. A program
// that an earlier attempt started and that still runs is not started again.
#pragma once

#include <string>

#include "libposture/Rqmt.h"
#include "platform/registry.h"

class DigitalSignatureInfo;

class RqmtLaunchProg : public Rqmt {
public:
    RqmtLaunchProg();
    ~RqmtLaunchProg() override;

    // A posture process without administrator rights hands the work to the
    // elevated one (module 1), describing the commands in `info`.
    int getRemProcModuleInfo(int& module, std::string& info) override;
    void resetRemediation() override;
    std::string remInstMandatory() override;
    std::string remInstOptional() override;
    std::string remInstManual() override;
    int doRemediate() override;

    // 0 launched (pid set), -1 not launched, -2 file not signed, -3 file not
    // qualified.
    int LaunchProgram(std::string path, std::string params, unsigned& pid);
    bool IsFileQualified(const std::string& path);
    bool isFileQualifiedInRegistry(const std::string& path, DigitalSignatureInfo& signer, std::string entryKeyPath,
                                   HKEY entryKey);
    bool doesCertInfoMatchRegInfo(DigitalSignatureInfo& signer, std::string certKeyPath, HKEY certKey);
    bool doesFileVersionInfoMatchRegInfo(const std::string& path, std::string versionKeyPath, HKEY versionKey);

    // Reloaded from the SignatureCheck setting at every launch.
    int signatureCheck = 0;
};
