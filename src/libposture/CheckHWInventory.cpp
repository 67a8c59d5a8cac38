/*
 * Keeps the last two device inventories and writes the step from one to the other as XML. doCheck
 * moves current into previous and refills current; appendStatusXml then reads both sets, so it
 * describes whatever the latest doCheck left behind. The sets treat two items as equal when
 * category and id agree, so a device whose name or attributes changed still lands in the group
 * common to both and is compared there field by field.
 */
#include "libposture/CheckHWInventory.h"

#include <algorithm>
#include <iterator>
#include <list>

#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"

namespace {

// Category and id are not compared: the caller has already paired the two items by them.
bool sameDevice(const InventoryItem& a, const InventoryItem& b)
{
    return a.name == b.name && a.attributes == b.attributes;
}

// Only the text is escaped; the tag goes out as it stands and must be a valid XML name.
void element(std::ostringstream& out, const char* tag, const std::string& text)
{
    out << '<' << tag << '>' << XmlEscape(text) << "</" << tag << '>';
}

// A removed attribute (diff 1) carries its key and a marker but no value. Added and changed ones
// share the other form, with the new value.
void attribute(std::ostringstream& out, const std::string& key, const WmiValue& v, int diff)
{
    out << "<attr>";
    if (diff == 1) {
        element(out, "diff", "1");
        element(out, "key", key);
    } else {
        element(out, "key", key);
        element(out, "value", v.value);
        element(out, "dataType", std::to_string(static_cast<int>(v.kind)));
    }
    out << "</attr>";
}

// Items of `a` whose category and id `b` lacks.
std::set<InventoryItem> without(const std::set<InventoryItem>& a, const std::set<InventoryItem>& b)
{
    std::set<InventoryItem> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// set_intersection copies from its first range, so the result holds the items of `a`. The report
// relies on this to get the current state of each shared device.
std::set<InventoryItem> common(const std::set<InventoryItem>& a, const std::set<InventoryItem>& b)
{
    std::set<InventoryItem> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

}  // namespace

// The object owns the inventory and deletes it in the destructor. A null one is tolerated until
// doCheck, which treats it as a failed collection.
CheckHWInventory::CheckHWInventory() : Check(ccHWInventory), inventory(CreateDeviceInventory()) {}

CheckHWInventory::~CheckHWInventory() { delete inventory; }

bool CheckHWInventory::isPeriodic()
{
    auto it = extraTags.find("evaluation");
    return it != extraTags.end() && it->second == "periodic";
}

bool CheckHWInventory::acceptExtraTag(const std::string& tag) { return tag == "evaluation"; }

int CheckHWInventory::doCheck()
{
    if (!isPeriodic()) {
        QX_LOG(QX_LOG_ERROR, "CheckHWInventory::doCheck", "No valid evaluation tag present in check");
        return csFailure;
    }
    // After a failed collection both sets hold the last good inventory, so the next report lists
    // no changes. If nothing was collected before, previous stays empty and the next good
    // inventory is still reported whole.
    previous = current;
    current.clear();
    std::list<InventoryItem> items;
    if (inventory == nullptr || inventory->GetDeviceInventory(items) != 0) {
        QX_LOG(QX_LOG_ERROR, "CheckHWInventory::doCheck", "Failed to collect Device Inventory");
        current = previous;
        return csSuccess;
    }
    // Items are known by category and id: the first of two alike is kept.
    for (InventoryItem& item : items) current.insert(std::move(item));
    return csSuccess;
}

bool CheckHWInventory::appendStatusXml(std::string& out)
{
    std::ostringstream xml;
    xml << "<check>";
    element(xml, "chk_id", id);
    // An empty previous set stands for "nothing to compare with", so the whole inventory goes out
    // under diff 0.
    if (previous.empty()) {
        element(xml, "diff", "0");
        genHWInventoryReport(current, xml, 0);
    } else {
        element(xml, "diff", "1");
        genHWInventoryReport(without(previous, current), xml, 1);
        genHWInventoryReport(without(current, previous), xml, 0);
        // The counterparts come from previous, under the same keys.
        genHWInventoryReport(common(current, previous), xml, 2, &previous);
    }
    xml << "</check>";
    out += xml.str();
    return true;
}

void CheckHWInventory::genHWInventoryReport(const std::set<InventoryItem>& items, std::ostringstream& out, int diff,
                                            const std::set<InventoryItem>* other)
{
    for (const InventoryItem& item : items) {
        const InventoryItem* before = nullptr;
        if (diff == 2) {
            if (other == nullptr) continue;
            auto it = other->find(item);
            if (it == other->end()) continue;
            before = &*it;
            if (sameDevice(item, *before)) {
                QX_LOG(QX_LOG_TRACE, "CheckHWInventory::genHWInventoryReport", "No change detected in device.");
                continue;
            }
        }
        out << "<device>";
        element(out, "category", item.category);
        // A device without an id is written without the removal marker too.
        if (!item.id.empty()) {
            if (diff == 1) element(out, "diff", "1");
            element(out, "id", item.id);
        }
        if (diff == 0) {
            element(out, "name", item.name);
            for (const auto& [key, v] : item.attributes) attribute(out, key, v, 0);
        } else if (diff == 2) {
            // With before {a=1, b=2} and now {b=3, c=4}, the three loops write c=4 as added, a as
            // removed and b=3 as changed.
            if (item.name != before->name) element(out, "name", item.name);
            for (const auto& [key, v] : item.attributes)
                if (before->attributes.count(key) == 0) attribute(out, key, v, 0);
            for (const auto& [key, v] : before->attributes)
                if (item.attributes.count(key) == 0) attribute(out, key, v, 1);
            for (const auto& [key, v] : item.attributes) {
                auto was = before->attributes.find(key);
                if (was != before->attributes.end() && was->second.value != v.value) attribute(out, key, v, 2);
            }
        }
        out << "</device>";
    }
}
