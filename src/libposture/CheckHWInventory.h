// The hardware inventory (category 14) of the monitor policy: every periodic
// evaluation takes the machine's device inventory, and the report carries it
// whole the first time and as the changes between the last two afterwards.
#pragma once

#include <set>
#include <sstream>
#include <string>

#include "libposture/Check.h"
#include "libtavcommon/DeviceInventory.h"

class CheckHWInventory : public Check {
public:
    CheckHWInventory();
    ~CheckHWInventory() override;

    // The report of the last two inventories, for a check that is not
    // periodic too; true.
    bool appendStatusXml(std::string& out) override;
    // Periodic when the "evaluation" tag says exactly "periodic".
    bool isPeriodic() override;
    bool acceptExtraTag(const std::string& tag) override;
    int doCheck() override;

    // The device elements of one group: diff 0 new items, 1 removed items
    // (name and attributes left out), 2 items in both, each written with what
    // changed against its counterpart in `other` (the same keys, same order).
    void genHWInventoryReport(const std::set<InventoryItem>& items, std::ostringstream& out, int diff,
                              const std::set<InventoryItem>* other = nullptr);

    std::set<InventoryItem> previous;
    std::set<InventoryItem> current;
    IDeviceInventory* inventory;
};
