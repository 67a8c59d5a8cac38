// The requirement kinds whose remediation does not act on the machine: a file
// to fetch (the posture engine has it downloaded), a web page to open in the
// user's browser, and a local check whose remediation is its message.
#pragma once

#include <string>

#include "libposture/Rqmt.h"

class RqmtFileDist : public Rqmt {
public:
    RqmtFileDist();
    ~RqmtFileDist() override;

    // Hands the file's location (the path as the policy gives it) on in
    // remediationUrl; nothing is fetched here.
    int doRemediate() override;
    void resetRemediation() override;
    std::string remInstMandatory() override;
    std::string remInstOptional() override;
    std::string remInstManual() override;
};

class RqmtLinkDist : public Rqmt {
public:
    RqmtLinkDist();
    ~RqmtLinkDist() override;

    // Opens the path in the user's default browser; the page's outcome is
    // not observed.
    int doRemediate() override;
    void resetRemediation() override;
    std::string remInstMandatory() override;
    std::string remInstOptional() override;
    std::string remInstManual() override;
};

class RqmtLocalChk : public Rqmt {
public:
    RqmtLocalChk();
    ~RqmtLocalChk() override;

    int doRemediate() override;
    std::string remInstMandatory() override;
    std::string remInstOptional() override;
    std::string remInstManual() override;
};
