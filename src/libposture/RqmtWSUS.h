// The WSUS requirement kind (type 10): no software update of the chosen
// severity may be missing. A check searches for missing updates in the
// elevated process (unless the requirement is judged by its rule and checks);
// the remediation installs what the search selected. The search's outcome
// travels back to the user's process, and on to the server, as the package's
// req_error, req_description and wsus_text elements.
#pragma once

#include <string>

#include "WSUSChecks/WSUSChecks.h"
#include "libposture/Rqmt.h"
#include "libposture/WUandWSUSRemediation.h"

class RqmtWSUS : public Rqmt {
public:
    RqmtWSUS();
    ~RqmtWSUS() override;

    // The path's N & 48 is 16.
    bool isRuleBased();
    int getCheckProcModuleInfo(int& module, std::string& info) override;
    int getRemProcModuleInfo(int& module, std::string& info) override;
    // From here on every check searches.
    int doSingleRemediate(std::string msgXml) override;
    void appendAdditionalDetails(std::string& report) override;
    bool parseAdditionalDetails(const std::string& elementXml) override;
    int performCheck() override;
    std::string remInstMandatory() override;
    std::string remInstOptional() override;
    std::string remInstManual() override;
    int doRemediate() override;

    bool inRemediation = false;
    WSUSChecks search;
    WUandWSUSRemediation installer;
};
