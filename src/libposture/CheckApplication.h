// The application condition (category 12), asked through the product facade.
// Static (the default): a named application must not be installed (type
// 1201) or must not be running (1202), so that the requirement's remediation
// can uninstall or terminate it. Periodic ("evaluation" is "periodic", in the
// monitor policy): it always passes and takes an inventory of the installed
// (1201) or running (1202) applications of the categories the "monitor" tag
// names; its status is that inventory, whole the first time and as the
// changes between the last two inventories afterwards.
#pragma once

#include <set>
#include <sstream>
#include <string>

#include "libopswat/Product.h"
#include "libposture/Check.h"

class CheckApplication : public Check {
public:
    CheckApplication();

    // The base status when not periodic, else the inventory report; true.
    bool appendStatusXml(std::string& out) override;
    bool isPeriodic() override;
    bool acceptExtraTag(const std::string& tag) override;
    int doCheck() override;

    int doStaticCheck();
    // Always 1.
    int doMonitorCheck();

    // The report name of an application category, and the category of a
    // name of the "monitor" tag (14 for an unknown one).
    static std::string categoryText(int number);
    static int categoryNumber(const std::string& name);

    bool monitorParsed = false;
    std::set<int> categories;  // empty: every category
    std::set<OpswatApplication> previous;
    std::set<OpswatApplication> current;

private:
    void appendApplication(std::ostringstream& out, const OpswatApplication& app, int diff,
                           const OpswatApplication* before);
};
