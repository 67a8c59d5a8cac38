// The device inventory and the disk classification of a described machine
// (tests/peers/machine): every item with its report keys, the flags of each
// logical disk, the processor-load sampler and the failure paths.
#include "libtavcommon/DeviceInventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "libtavcommon/AgentUtils.h"
#include "support/log_records.h"
#include "support/machine_tree.h"

namespace {

using Attributes = std::map<std::string, WmiValue>;

WmiValue T(const std::string& v) { return WmiValue{v, WMI_VALUE_TEXT}; }
WmiValue I(const std::string& v) { return WmiValue{v, WMI_VALUE_INT}; }
WmiValue F(const std::string& v) { return WmiValue{v, WMI_VALUE_FLOAT}; }

std::string describe(const Attributes& a) {
    std::string s;
    for (const auto& [k, v] : a) s += k + "=" + v.value + ":" + std::to_string(v.kind) + " ";
    return s;
}

const InventoryItem* find(const std::list<InventoryItem>& items, const std::string& category, const std::string& id) {
    for (const auto& i : items)
        if (i.category == category && i.id == id) return &i;
    return nullptr;
}

size_t count(const std::list<InventoryItem>& items, const std::string& category) {
    size_t n = 0;
    for (const auto& i : items) n += i.category == category;
    return n;
}

std::string gib(const std::string& root_rel, bool total) {
    struct statvfs v;
    if (statvfs(root_rel.c_str(), &v) != 0) return "?";
    double bytes = static_cast<double>(total ? v.f_blocks : v.f_bavail) * v.f_frsize;
    char buf[64];
    snprintf(buf, sizeof buf, "%f", bytes / 1073741824.0);
    return buf;
}

class Inventory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tree.ok());
        closeCPUUsage();
    }
    void TearDown() override { qx_log_free(); }
    lktest::MachineTree tree;
};

TEST_F(Inventory, EveryReaderReportsItsDevicesUnderTheReportKeys) {
    std::unique_ptr<IDeviceInventory> inv(CreateDeviceInventory());
    std::list<InventoryItem> items;
    items.push_back(InventoryItem{"kept", "Other", "", {}});
    EXPECT_EQ(inv->GetDeviceInventory(items), 0);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front().name, "kept");  // appended, not replaced

    const InventoryItem* bios = find(items, "BIOS", "");
    ASSERT_TRUE(bios);
    EXPECT_EQ(bios->name, "");
    EXPECT_EQ(bios->attributes,
              (Attributes{{"Manufacturer", T("Dell Inc.")}, {"SerialNumer", T("7XK4Q52")}, {"Model", T("PowerEdge R730")}}));

    // Four modules (8 GiB, 4 GiB, 32 GiB, 512 KiB); the last module's type
    // counts (9, RAM); usage from the available and total memory.
    const InventoryItem* mem = find(items, "Memory", "");
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->attributes, (Attributes{{"Type", T("RAM")},
                                           {"SizeInGB", F("44.000488")},
                                           {"PercentageOfUsage", F("39.420470")}}))
        << describe(mem->attributes);

    EXPECT_EQ(count(items, "Disk"), 6u);
    const InventoryItem* stick = find(items, "Disk", "/media/my stick");
    ASSERT_TRUE(stick);
    EXPECT_EQ(stick->name, "/media/my stick");
    ASSERT_EQ(stick->attributes.size(), 3u) << describe(stick->attributes);
    EXPECT_EQ(stick->attributes.at("Type"), T("Removable"));
    EXPECT_EQ(stick->attributes.at("TotalSizeInGB"), F(gib(tree / "/media/my stick", true)));
    EXPECT_EQ(stick->attributes.at("FreeSizeinGB").kind, WMI_VALUE_FLOAT);
    const InventoryItem* share = find(items, "Disk", "/mnt/share");
    ASSERT_TRUE(share);
    EXPECT_EQ(share->attributes, (Attributes{{"Type", T("Network")}}));  // null sizes are skipped
    EXPECT_EQ(find(items, "Disk", "/media/cdrom")->attributes.at("Type"), T("Compact Disc"));

    // Hubs, the root hub and the composite device's parent are left out.
    EXPECT_EQ(count(items, "USB"), 6u);
    const InventoryItem* usb = find(items, "USB", "USB\\\\VID_0781&PID_5581\\\\4C530001230516108194");
    ASSERT_TRUE(usb);
    EXPECT_EQ(usb->name, "Ultra");
    EXPECT_EQ(usb->attributes, (Attributes{{"Type", T("Storage")},
                                           {"Manufacturer", T("SanDisk")},
                                           {"VendorID", T("0x0781")},
                                           {"ProductID", T("0x5581")}}));
    EXPECT_EQ(find(items, "USB", "USB\\\\VID_046D&PID_C52B&MI_00\\\\6&1&3&0000")->attributes.at("Type"),
              T("KeyBoard"));
    EXPECT_EQ(find(items, "USB", "USB\\\\VID_046D&PID_C52B&MI_01\\\\6&1&3&0001")->attributes.at("Type"), T("Mouse"));
    EXPECT_EQ(find(items, "USB", "USB\\\\VID_0A5C&PID_21E8\\\\5&1&0&4.2")->attributes.at("Type"),
              T("Bluetooth device"));
    // A serial number with a quote reaches the query as data.
    const InventoryItem* bridge = find(items, "USB", "USB\\\\VID_1A86&PID_7523\\\\AB'C1");
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->attributes, (Attributes{{"Type", T("Unknown")},
                                              {"VendorID", T("0x1A86")},
                                              {"ProductID", T("0x7523")}}));

    EXPECT_EQ(count(items, "NetworkDevice"), 2u);
    const InventoryItem* printer = find(items, "NetworkDevice", "Office_Laser");
    ASSERT_TRUE(printer);
    EXPECT_EQ(printer->name, "Office_Laser");
    EXPECT_EQ(printer->attributes, (Attributes{{"Type", T("Printer")}}));

    // The first package; the fixture's load never moves, so no usage.
    const InventoryItem* cpu = find(items, "CPU", "");
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->name, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
    EXPECT_EQ(cpu->attributes,
              (Attributes{{"SpeedInGHZ", F("2.395000")}, {"NumOfProcessors", I("4")}, {"NumOfCores", I("2")}}))
        << describe(cpu->attributes);
    EXPECT_EQ(items.size(), 1u + 1 + 1 + 6 + 6 + 2 + 1);
}

TEST_F(Inventory, MemoryWithoutATotalHasNoUsage) {
    lktest::write_file(tree / "/proc/meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n");
    CDeviceInventoryWin inv;
    std::list<InventoryItem> items;
    ASSERT_EQ(inv.getMemoryInfo(items), 0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().attributes.count("PercentageOfUsage"), 0u);
    EXPECT_EQ(items.front().attributes.at("SizeInGB"), F("44.000488"));
}

TEST_F(Inventory, DiskClassificationFlags) {
    std::unique_ptr<IDeviceInventory> inv(CreateDeviceInventory());
    std::set<LogicalDiskInfo> disks;
    EXPECT_EQ(inv->GetDiskInventory(disks), 0);
    std::map<std::string, uint32_t> flags;
    for (const auto& d : disks) {
        EXPECT_EQ(d.volumeName, "");
        flags[d.driveName] = d.flags;
    }
    EXPECT_EQ(flags, (std::map<std::string, uint32_t>{
                         {"/", LOGICAL_DISK_INTERNAL},
                         {"/boot", LOGICAL_DISK_INTERNAL | LOGICAL_DISK_READONLY},
                         {"/media/cdrom", LOGICAL_DISK_REMOVABLE | LOGICAL_DISK_READONLY},
                         {"/media/my stick", LOGICAL_DISK_REMOVABLE},
                         {"/mnt/share", 0},
                         {"/mnt/usbdisk", LOGICAL_DISK_REMOVABLE},  // a fixed disk on the USB bus
                     }));
}

// The state comes from sysfs and udev, which every user reads alike: an
// ordinary account that may open no device node (0660 root:disk) sees the
// USB volumes as they are, and a blocked one as blocked.
TEST_F(Inventory, VolumeStatusOfUsbFixedAndBlockedVolumes) {
    const std::string stick = tree / "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    const std::string disk_if = tree / "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0";
    for (const char* node : {"/dev/vda1", "/dev/vda2", "/dev/sdb1", "/dev/sdc1"}) {
        ASSERT_EQ(chown((tree / node).c_str(), 0, 6), 0);  // group disk
        ASSERT_EQ(chmod((tree / node).c_str(), 0660), 0);
    }
    struct Case {
        const char* name;
        std::function<void()> change;
        int stick, usbdisk;
        uint32_t usbdiskFlags;  // the fixed USB disk in the disk inventory
    } cases[] = {
        {"as found", [] {}, 0, 0, LOGICAL_DISK_REMOVABLE},
        {"stick not authorized", [&] { lktest::write_file(stick + "/authorized", "0\n"); }, 1, 0,
         LOGICAL_DISK_REMOVABLE},
        {"storage driver unbound", [&] { std::filesystem::remove(disk_if + "/driver"); }, 1, 1,
         LOGICAL_DISK_INTERNAL | LOGICAL_DISK_READONLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        for (bool asRoot : {true, false}) {
            LK_IN_CHILD({
                if (!asRoot && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
                    return "cannot drop";
                lktest::capture_log();
                if (GetUSBStatus("/media/my stick") != c.stick) return "stick";
                if (GetUSBStatus("/mnt/usbdisk") != c.usbdisk) return "usb disk";
                if (GetUSBStatus("/") != 2 || GetUSBStatus("/boot") != 2) return "internal disk";
                if (GetUSBStatus("/mnt/share") != 2) return "network share";
                if (GetUSBStatus("C:") != 2 || !lktest::logged(QX_LOG_WARN, "Error 0x2 while calling CreateFile"))
                    return "no such volume";
                if (c.stick == 0 && !lktest::logged(QX_LOG_INFO, "USB device found at /media/my stick"))
                    return "no found line";
                if (c.stick == 1 && !lktest::logged(QX_LOG_WARN, "Found a blocked volume at /media/my stick "))
                    return "no blocked line";
                std::set<LogicalDiskInfo> disks;
                std::unique_ptr<IDeviceInventory> inv(CreateDeviceInventory());
                inv->GetDiskInventory(disks);
                auto found = disks.find(LogicalDiskInfo("/mnt/usbdisk"));
                if (found == disks.end() || found->flags != c.usbdiskFlags) return "usb disk flags";
                found = disks.find(LogicalDiskInfo("/boot"));
                if (found == disks.end() || found->flags != (LOGICAL_DISK_INTERNAL | LOGICAL_DISK_READONLY))
                    return "/boot flags";
                return "";
            });
        }
    }
    // udev alone may tell the bus, for a device whose place in sysfs does not.
    std::filesystem::remove(tree / "/run/udev/data/b8:1");
    std::filesystem::remove_all(disk_if + "/host7/target7:0:0/7:0:0:0/block");
    lktest::write_file(tree / "/sys/devices/virtual/block/sdb/sdb1/dev", "8:1\n");
    std::filesystem::remove(tree / "/sys/dev/block/8:1");
    std::filesystem::create_directory_symlink(tree / "/sys/devices/virtual/block/sdb/sdb1", tree / "/sys/dev/block/8:1");
    EXPECT_EQ(GetUSBStatus("/mnt/usbdisk"), 2);
    lktest::write_file(tree / "/run/udev/data/b8:1", "E:ID_BUS=usb\n");
    EXPECT_EQ(GetUSBStatus("/mnt/usbdisk"), 0);
}

TEST_F(Inventory, ProcessorLoadBetweenTwoSamples) {
    std::string percent = "unchanged";
    EXPECT_EQ(getCPUUsage(percent), -1);  // not open
    EXPECT_EQ(percent, "unchanged");
    ASSERT_EQ(initCPUUsage(), 0);
    // user 1000->1600, system 500->700, idle 8000->8100, iowait 500->600:
    // 800 of 1000 ticks busy.
    lktest::write_file(tree / "/proc/stat", "cpu  1600 0 700 8100 600 0 0 0 0 0\n");
    EXPECT_EQ(initCPUUsage(), 0);  // already open: no new first sample
    ASSERT_EQ(getCPUUsage(percent), 0);
    EXPECT_EQ(percent, "80.000000");

    // No tick since the last sample: the reading fails and closes the sampler.
    lktest::capture_log();
    EXPECT_EQ(getCPUUsage(percent), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed in PdhGetFormattedCounterValue"));
    EXPECT_EQ(getCPUUsage(percent), -1);

    lktest::write_file(tree / "/proc/stat", "intr 1\n");
    EXPECT_EQ(initCPUUsage(), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed in PdhAddEnglishCounter"));
    ASSERT_EQ(unlink((tree / "/proc/stat").c_str()), 0);
    EXPECT_EQ(initCPUUsage(), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed in PdhCollectQueryData"));
}

TEST_F(Inventory, ProcessorLoadOfThisMachine) {
    unsetenv("LUKOVA_ROOT");
    ASSERT_EQ(initCPUUsage(), 0);
    std::string percent;
    // A second sample right away waits for the next clock tick.
    ASSERT_EQ(getCPUUsage(percent), 0);
    double v = std::stod(percent);
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 100.0);
    closeCPUUsage();
}

TEST(InventoryFailures, AFailedConnectionFailsEveryReader) {
    lktest::LukovaRoot empty;
    lktest::capture_log();
    std::unique_ptr<IDeviceInventory> inv(CreateDeviceInventory());
    std::list<InventoryItem> items;
    EXPECT_EQ(inv->GetDeviceInventory(items), 0);
    EXPECT_TRUE(items.empty());
    for (const char* line : {"Failed to initialize CPU Usage", "Failed to retrieve BIOS Info",
                             "Failed to retrieve Memory Info", "Failed to retrieve Disk Info",
                             "Failed to retrieve USB Info", "Failed to retrieve Network Printers Info",
                             "Failed to retrieve CPU Info", "Failed to run WMI query to get NW Printer Info"})
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, line)) << line;
    std::set<LogicalDiskInfo> disks;
    EXPECT_EQ(inv->GetDiskInventory(disks), 1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to run WMI query to get logical disk Info"));
    qx_log_free();
}

TEST(InventoryNames, ReportKeysCodesAndConversions) {
    lktest::capture_log();
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"SerialNumber", "SerialNumer"}, {"FreeSpace", "FreeSizeinGB"}, {"ConfiguredClockSpeed", "SpeedInGHZ"},
        {"DriverName", "Manufacturer"},  {"Capacity", "SizeInGB"},      {"serialnumber", "Unknown Tag"}};
    for (const auto& [in, out] : keys) EXPECT_EQ(getKovaKey(in), out) << in;
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, " Unknown attribute tag found."));

    const std::vector<std::pair<std::string, std::string>> drives = {
        {"2", "Removable"}, {"3", "Internal"}, {"4", "Network"}, {"5", "Compact Disc"}, {"6", "Unknown"}, {"", "Unknown"}};
    for (const auto& [in, out] : drives) EXPECT_EQ(getDriveTypeName(in), out) << in;

    lktest::log_records().clear();
    EXPECT_EQ(getMemoryTypeName("24"), "DDR3");
    EXPECT_EQ(getMemoryTypeName("3"), "Synchronous DRAM");
    EXPECT_TRUE(lktest::log_records().empty());
    EXPECT_EQ(getMemoryTypeName("99"), "Other");
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Unhandled Memory Type."));

    EXPECT_EQ(getDeviceClassType("{53D29EF7-377C-4D14-864B-EB3A85769359}"), "Biometric");
    EXPECT_EQ(getDeviceClassType("{53d29ef7-377c-4d14-864b-eb3a85769359}"), "Unknown");
    EXPECT_EQ(getDeviceClassType("{4D36E967-E325-11CE-BFC1-08002BE10318}"), "Unknown");

    EXPECT_EQ(convertBytesToGB("1073741824"), "1.000000");
    EXPECT_EQ(convertBytesToGB("18446744073709551615"), "17179869184.000000");
    EXPECT_EQ(convertBytesToGB("536870912"), "0.500000");
    EXPECT_EQ(convertMHzToGHz("2395"), "2.395000");
    EXPECT_EQ(convertMHzToGHz("0"), "0.000000");
    qx_log_free();
}

TEST(InventoryOrder, ByCategoryThenId) {
    std::set<InventoryItem> s = {{"", "USB", "b", {}}, {"", "Disk", "z", {}}, {"", "USB", "a", {}}};
    std::vector<std::string> order;
    for (const auto& i : s) order.push_back(i.category + "/" + i.id);
    EXPECT_EQ(order, (std::vector<std::string>{"Disk/z", "USB/a", "USB/b"}));
}

}  // namespace
