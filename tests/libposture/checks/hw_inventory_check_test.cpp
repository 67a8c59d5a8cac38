// The hardware inventory report over the described machine of
// tests/peers/machine: the whole inventory first, then the changes made to
// the machine's tree between two evaluations; every report is well-formed
// for xmllint.
#include "libposture/CheckHWInventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "libposture/checks/check_support.h"
#include "support/log_records.h"
#include "support/machine_tree.h"

namespace {

// Evaluates the inventory condition of category 14 over a described machine and compares its XML
// report as text. The first run() reports every device under diff 0; a later one reports, under
// diff 1, what differs from the inventory kept before it. The tests therefore run once for a
// baseline, change the tree or the inventory source, run again and only then call report(). That
// method also passes the text to xmllint, through wellFormed, before handing it back.
bool wellFormed(const std::string& xml)
{
    int rc = -1;
    lktest::run("printf '%s' " + lktest::shell_quote(xml) + " | xmllint --noout - 2>/dev/null", &rc);
    return rc == 0;
}

// Counts matches of a non-empty text. The search goes on one character after each hit, which would
// count overlapping matches too; an opening tag cannot overlap itself, so for tags this is the
// number of elements.
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class HWInventoryCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree_.ok());
        closeCPUUsage();
        // The local disks' free space is that of the file system the tree lies
        // on, which other writers change; only the network share stays.
        lktest::write_file(tree_ / "/proc/self/mountinfo",
                           "21 1 0:20 / /proc rw,nosuid - proc proc rw\n"
                           "30 24 0:52 / /mnt/share rw,relatime - nfs4 fileserver:/export rw,vers=4.2\n");
        // The evaluation tag has to be in the element when it is read, or run() would give 0.
        check_ = make("<evaluation>periodic</evaluation>");
        ASSERT_TRUE(check_);
    }
    void TearDown() override { qx_log_free(); }

    // The cast gives null when the category yields another class, so callers assert the result
    // before they use it.
    static std::unique_ptr<CheckHWInventory> make(const std::string& extra)
    {
        auto c = lktest::make_check({14, "1401", "", "", "", "", extra});
        return std::unique_ptr<CheckHWInventory>(dynamic_cast<CheckHWInventory*>(c.release()));
    }

    // The report of the last run(). The added root element gives xmllint one complete document and
    // is cut off again: 3 characters in front and 4 behind, 7 in all, so "<r>abc</r>" with 10
    // characters gives back the 3 of "abc".
    std::string report()
    {
        std::string out = "<r>";
        EXPECT_TRUE(check_->appendStatusXml(out));
        out += "</r>";
        EXPECT_TRUE(wellFormed(out)) << out;
        return out.substr(3, out.size() - 7);
    }

    lktest::MachineTree tree_;
    std::unique_ptr<CheckHWInventory> check_;
};

TEST_F(HWInventoryCheck, TheFirstReportHoldsTheWholeInventory)
{
    EXPECT_TRUE(check_->isPeriodic());
    EXPECT_EQ(check_->run(), 1);
    std::string xml = report();
    // With position 0, rfind looks only at the start of the text, so this means "begins with".
    EXPECT_EQ(xml.rfind("<check><chk_id>c1</chk_id><diff>0</diff><device>", 0), 0u) << xml;
    // Every item once, with its name and no device-level diff.
    std::list<InventoryItem> items;
    // A second inventory of the unchanged tree gives the expected number of devices, so the test
    // needs no fixed count.
    std::unique_ptr<IDeviceInventory>(CreateDeviceInventory())->GetDeviceInventory(items);
    EXPECT_EQ(occurrences(xml, "<device>"), items.size());
    EXPECT_EQ(occurrences(xml, "<name>"), items.size());
    // The one diff left is that of the frame around the devices.
    EXPECT_EQ(occurrences(xml, "<diff>"), 1u);
    // A device with an id, its name and every attribute with its data type;
    // the quote of a serial number comes through escaped.
    EXPECT_NE(xml.find("<device><category>USB</category><id>USB\\\\VID_0781&amp;PID_5581\\\\4C530001230516108194</id>"
                       "<name>Ultra</name><attr><key>Manufacturer</key><value>SanDisk</value><dataType>0</dataType>"
                       "</attr><attr><key>ProductID</key><value>0x5581</value><dataType>0</dataType></attr><attr><key>"
                       "Type</key><value>Storage</value><dataType>0</dataType></attr><attr><key>VendorID</key><value>"
                       "0x0781</value><dataType>0</dataType></attr></device>"),
              std::string::npos)
        << xml;
    // The C++ literal's four backslashes are two in the report, and the ampersand and the
    // apostrophe appear as entities.
    EXPECT_NE(xml.find("<id>USB\\\\VID_1A86&amp;PID_7523\\\\AB&#39;C1</id>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<device><category>CPU</category><name>Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz</name>"
                       "<attr><key>NumOfCores</key><value>2</value><dataType>2</dataType></attr>"),
              std::string::npos)
        << xml;
}

TEST_F(HWInventoryCheck, LaterReportsHoldTheChanges)
{
    // The first run only sets the baseline; the second has the same tree to compare with it.
    ASSERT_EQ(check_->run(), 1);
    // Nothing changed: only the frame.
    ASSERT_EQ(check_->run(), 1);
    EXPECT_EQ(report(), "<check><chk_id>c1</chk_id><diff>1</diff></check>");

    const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
    // The serial bridge and the processor go, the firmware's facts are no
    // longer known, nor is the memory's use; the receiver gets another name,
    // the stick another maker, and a printer is added.
    std::filesystem::remove_all(tree_ / (usb + "/1-4/1-4.1"));
    // The bus entries of the device and its interface go along with its folder, so that nothing
    // still lists a device that is gone.
    std::filesystem::remove(tree_ / "/sys/bus/usb/devices/1-4.1");
    std::filesystem::remove(tree_ / "/sys/bus/usb/devices/1-4.1:1.0");
    lktest::write_file(tree_ / (usb + "/1-3/product"), "Unifying Receiver\n");
    lktest::write_file(tree_ / (usb + "/1-1/manufacturer"), "Western Digital\n");
    std::filesystem::remove(tree_ / "/proc/meminfo");
    std::filesystem::remove_all(tree_ / "/sys/class/dmi/id");
    std::filesystem::remove(tree_ / "/proc/cpuinfo");
    // The old printers are written back in front of the new one; otherwise they would be reported
    // as removed.
    std::string printers = lktest::read_file(tree_ / "/etc/cups/printers.conf");
    lktest::write_file(tree_ / "/etc/cups/printers.conf",
                       printers + "<Printer Back_Office>\nDeviceURI ipp://10.0.0.7/ipp/print\n</Printer>\n");
    ASSERT_EQ(check_->run(), 1);
    std::string xml = report();
    EXPECT_EQ(xml.rfind("<check><chk_id>c1</chk_id><diff>1</diff><device>", 0), 0u) << xml;

    // Removed first, then added, then changed.
    size_t removedCpu = xml.find("<device><category>CPU</category></device>");
    // Losing the firmware's facts does not remove the BIOS device: it stays in the inventory, and
    // its attribute is reported as changed to an empty value.
    size_t emptied = xml.find("<device><category>BIOS</category><attr><key>Manufacturer</key><value></value>"
                              "<dataType>0</dataType></attr>");
    size_t removedBridge =
        xml.find("<device><category>USB</category><diff>1</diff><id>USB\\\\VID_1A86&amp;PID_7523\\\\AB&#39;C1</id></device>");
    size_t added = xml.find("<device><category>NetworkDevice</category><id>Back_Office</id><name>Back_Office</name>"
                            "<attr><key>Type</key><value>Printer</value><dataType>0</dataType></attr></device>");
    size_t renamed = xml.find("<device><category>USB</category><id>USB\\\\VID_046D&amp;PID_C52B&amp;MI_01\\\\6&amp;1&amp;3"
                              "&amp;0001</id><name>Unifying Receiver</name></device>");
    // A lost attribute is named by its key with a diff of 1 and has no value, unlike the emptied
    // one above.
    size_t lostAttribute =
        xml.find("<device><category>Memory</category><attr><diff>1</diff><key>PercentageOfUsage</key></attr></device>");
    size_t maker = xml.find("<device><category>USB</category><id>USB\\\\VID_0781&amp;PID_5581\\\\4C530001230516108194"
                            "</id><attr><key>Manufacturer</key><value>Western Digital</value><dataType>0</dataType>"
                            "</attr></device>");
    // Presence is checked before order because npos is the largest size_t: if the added device
    // were missing, every "less than added" below would still hold.
    for (size_t at : {removedCpu, removedBridge, added, emptied, renamed, maker, lostAttribute})
        EXPECT_NE(at, std::string::npos) << xml;
    EXPECT_LT(removedBridge, added);
    EXPECT_LT(removedCpu, added);
    EXPECT_LT(added, emptied);
    EXPECT_LT(added, renamed);
    EXPECT_LT(added, maker);
    EXPECT_LT(added, lostAttribute);
    // Two removed, one added and four changed make seven, so no untouched device slips into the
    // report.
    EXPECT_EQ(occurrences(xml, "<device>"), 7u) << xml;
}

// The real inventory never fails; one that does keeps the last inventory.
class FailingInventory : public IDeviceInventory {
public:
    int GetDeviceInventory(std::list<InventoryItem>& items) override
    {
        // A half-filled list comes with the failure, so the test can tell whether such items are
        // dropped.
        items.push_back(InventoryItem{"half", "USB", "x", {}});
        return 1;
    }
    int GetDiskInventory(std::set<LogicalDiskInfo>&) override { return 1; }
};

TEST_F(HWInventoryCheck, AFailedInventoryKeepsTheLastOne)
{
    ASSERT_EQ(check_->run(), 1);
    // The member is a plain pointer, so the old inventory has to be deleted before the new one
    // takes its place.
    delete check_->inventory;
    check_->inventory = new FailingInventory;
    lktest::capture_log();
    // A failed collection is logged but does not fail the condition.
    EXPECT_EQ(check_->run(), 1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to collect Device Inventory"));
    // Only the frame: the item named "half" is not added, and the devices missing from the failed
    // list are not reported as removed.
    EXPECT_EQ(report(), "<check><chk_id>c1</chk_id><diff>1</diff></check>");
}

TEST_F(HWInventoryCheck, WithoutThePeriodicTagItFails)
{
    lktest::capture_log();
    // The tag must be there and match exactly: "Periodic" with a capital fails just like a missing
    // tag or another word.
    for (const char* extra : {"", "<evaluation>Periodic</evaluation>", "<evaluation>once</evaluation>"}) {
        auto check = make(extra);
        ASSERT_TRUE(check);
        EXPECT_FALSE(check->isPeriodic()) << extra;
        EXPECT_EQ(check->run(), 0) << extra;
        std::string out;
        EXPECT_TRUE(check->appendStatusXml(out));
        // No inventory was taken, so the frame is empty and its diff stays 0, as before any
        // baseline.
        EXPECT_EQ(out, "<check><chk_id>c1</chk_id><diff>0</diff></check>");
    }
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "No valid evaluation tag present in check"));
}

}  // namespace
