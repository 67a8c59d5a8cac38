// The Windows Update requirement kind (type 8): its remediation makes sure
// automatic updates are enabled at the level the requirement's path asks for
// and then starts a detection.
#pragma once

#include <string>

#include "libposture/Rqmt.h"
#include "libposture/WUandWSUSRemediation.h"

class RqmtWinUpdate : public Rqmt {
public:
    RqmtWinUpdate();
    ~RqmtWinUpdate() override;

    // Level 4 always goes to the elevated process; the other levels only for
    // an administrator, else 0x3000005.
    int getRemProcModuleInfo(int& module, std::string& info) override;
    int doSingleRemediate(std::string msgXml) override;
    std::string remInstMandatory() override;
    std::string remInstOptional() override;
    std::string remInstManual() override;
    int doRemediate() override;

    WUandWSUSRemediation remediation;
};
