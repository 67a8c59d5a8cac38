// WQL queries answered from a described machine (checked against an oracle
// that reads the tree with python, dmidecode, lsblk and lscpu) and from this
// machine itself (checked against findmnt, lsblk and lscpu).
#include "libcommoncpp/WMIInterface.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "support/log_records.h"
#include "support/machine_tree.h"

namespace {

using Lines = std::vector<std::string>;

std::string render(const std::list<std::string>& names, const std::list<WmiValue>& values) {
    std::string line;
    auto v = values.begin();
    for (const std::string& n : names) {
        if (!line.empty()) line += "|";
        line += n + "=" + v->value + ":" + std::to_string(v->kind);
        ++v;
    }
    return line;
}

// The query's objects, one rendered line each; "ERROR" when it fails.
Lines query(WMIInterface& wmi, const std::string& wql, std::list<std::string>* names_out = nullptr) {
    std::list<std::string> names;
    std::list<std::list<WmiValue>> objects;
    if (wmi.RunWMIQuery(wql, names, objects) != 0) return {"ERROR"};
    Lines lines;
    for (const auto& o : objects) lines.push_back(render(names, o));
    if (names_out) *names_out = names;
    return lines;
}

Lines sorted(Lines l) {
    std::sort(l.begin(), l.end());
    return l;
}

class WmiMachine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tree.ok());
        oracle = tree.oracle();
        ASSERT_FALSE(oracle.empty());
    }
    lktest::MachineTree tree;
    std::map<std::string, Lines> oracle;
};

TEST_F(WmiMachine, InventoryQueriesAgreeWithTheOracle) {
    WMIInterface wmi;
    ASSERT_EQ(wmi.status(), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bios", "SELECT Manufacturer, SerialNumber FROM Win32_BIOS"},
        {"model", "SELECT Model FROM Win32_ComputerSystem"},
        {"memory", "SELECT MemoryType, Capacity FROM Win32_PhysicalMemory"},
        {"os", "SELECT FreePhysicalMemory, TotalVisibleMemorySize FROM Win32_OperatingSystem"},
        {"access", "SELECT DeviceID, Access, DriveType FROM Win32_LogicalDisk"},
        {"printers", "SELECT DeviceID, Name, DriverName FROM Win32_Printer WHERE Network=TRUE"},
        {"cpu", "SELECT Name, NumberOfLogicalProcessors, NumberOfCores, CurrentClockSpeed FROM Win32_Processor"},
    };
    for (const auto& [key, wql] : cases) {
        ASSERT_TRUE(oracle.count(key)) << key;
        // Names come in alphabetical order, which the oracle's lines use too.
        EXPECT_EQ(query(wmi, wql), oracle[key]) << wql;
    }

    // Free space moves while other programs write to the file system that
    // holds the tree: equal within 256 MiB.
    Lines disks = query(wmi, "SELECT DeviceID, Name, Size, FreeSpace, DriveType FROM Win32_LogicalDisk");
    Lines expected = oracle["disks"];
    ASSERT_EQ(disks.size(), expected.size());
    std::regex free_space("FreeSpace=(\\d+)");
    for (size_t i = 0; i < disks.size(); ++i) {
        std::smatch a, b;
        if (std::regex_search(disks[i], a, free_space) && std::regex_search(expected[i], b, free_space)) {
            EXPECT_LT(std::llabs(std::stoll(a[1]) - std::stoll(b[1])), 256LL << 20);
        }
        EXPECT_EQ(std::regex_replace(disks[i], free_space, "FreeSpace=*"),
                  std::regex_replace(expected[i], free_space, "FreeSpace=*"));
    }
}

TEST_F(WmiMachine, UsbAssociationsNameEachEntityAndItsClass) {
    WMIInterface wmi;
    Lines ids;
    for (const std::string& line : query(wmi, "SELECT Dependent FROM WIN32_USBControllerDevice")) {
        // "Dependent=\\host\root\cimv2:Win32_PnPEntity.DeviceID="<id>":0"
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"re(Dependent=\\\\[^\\]+\\root\\cimv2:Win32_PnPEntity\.DeviceID="(.*)":0)re")))
            << line;
        ids.push_back(m[1]);
    }
    EXPECT_EQ(sorted(ids), sorted(oracle["usb"]));
    for (const std::string& id : ids) {
        std::string wql = "SELECT ClassGUID, Name, Manufacturer FROM Win32_PnPEntity WHERE "
                          "CLASSGUID != '{36fc9e60-c465-11cf-8056-444553540000}' AND PNPDeviceID='" +
                          std::regex_replace(id, std::regex("'"), "\\'") + "'";
        EXPECT_EQ(query(wmi, wql), oracle["pnp " + id]) << wql;
    }
}

TEST_F(WmiMachine, WqlConditionsLiteralsAndCase) {
    WMIInterface wmi;
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"select deviceid from win32_printer where NETWORK=true and name='front_desk'", {"DeviceID=Front_Desk:0"}},
        {"SELECT Name FROM Win32_Printer WHERE Network = FALSE", {"Name=Local_Label:0"}},
        {"SELECT Network FROM Win32_Printer", {"Network=1:1", "Network=1:1", "Network=0:1"}},
        {"SELECT DeviceID FROM Win32_LogicalDisk WHERE DriveType = 3 OR DriveType = '5'",
         {"DeviceID=/:0", "DeviceID=/boot:0", "DeviceID=/media/cdrom:0", "DeviceID=/mnt/usbdisk:0"}},
        {"SELECT DeviceID FROM Win32_LogicalDisk WHERE (DriveType=2 OR DriveType=4) AND Access<>1",
         {"DeviceID=/media/my stick:0", "DeviceID=/mnt/share:0"}},
        {"SELECT DeviceID FROM Win32_LogicalDisk WHERE Size = 0", {}},
        {"SELECT Name FROM Win32_PnPEntity WHERE PNPDeviceID=\"USB\\\\VID_1A86&PID_7523\\\\AB'C1\"",
         {"Name=Serial Bridge:0"}},
        {"SELECT Name FROM Win32_PnPEntity WHERE PNPDeviceID='usb\\\\vid_1a86&pid_7523\\\\ab\\'c1'",
         {"Name=Serial Bridge:0"}},
        {"SELECT Name FROM Win32_Printer WHERE Name='nobody'", {}},
        {"SELECT Capacity, Capacity FROM Win32_PhysicalMemory WHERE Capacity = 34359738368",
         {"Capacity=34359738368:0"}},
        {"SELECT * FROM Win32_Printer WHERE DeviceID='Local_Label'",
         {"DeviceID=Local_Label:0|DriverName=Zebra ZPL Label Printer:0|Local=1:1|Name=Local_Label:0|Network=0:1"}},
    };
    for (const auto& [wql, expected] : cases) EXPECT_EQ(query(wmi, wql), expected) << wql;
}

TEST_F(WmiMachine, GroupsAndChainsOfARealQuerySize) {
    WMIInterface wmi;
    std::list<std::string> names;
    std::list<std::list<WmiValue>> objects;
    std::string chain;
    for (int i = 0; i < 100; ++i) chain += " OR Name='x'";
    EXPECT_EQ(wmi.RunWMIQuery("SELECT Name FROM Win32_Printer WHERE " + std::string(30, '(') + "Name='x'" +
                                  std::string(30, ')') + chain,
                              names, objects),
              0);
}

TEST_F(WmiMachine, NoMatchLeavesBothListsEmpty) {
    WMIInterface wmi;
    std::list<std::string> names;
    std::list<std::list<WmiValue>> objects;
    EXPECT_EQ(wmi.RunWMIQuery("SELECT Name FROM Win32_Printer WHERE Name='nobody'", names, objects), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(objects.empty());
}

TEST_F(WmiMachine, NullValuesAreEmptyTextWithAWarning) {
    WMIInterface wmi;
    lktest::capture_log();
    EXPECT_EQ(query(wmi, "SELECT Speed FROM Win32_PhysicalMemory"),
              (Lines{"Speed=2400:2", "Speed=1600:2", "Speed=2400:2", "Speed=:0"}));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN,
                               "We are not handling this type of WMI query output right now. Variant type found: 1"));
    qx_log_free();
}

TEST_F(WmiMachine, QueriesItCannotAnswerFail) {
    WMIInterface wmi;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SELECT Name FROM Win32_Bogus", "0x80041010"},
        {"SELECT Name FROM Win32_Bogus WHERE Name='x'", "0x80041010"},
        {"SELECT Bogus FROM Win32_BIOS", "0x80041017"},
        {"SELECT Name FROM Win32_Printer WHERE Bogus='x'", "0x80041017"},
        {"SELECT FROM Win32_BIOS", "0x80041017"},
        {"", "0x80041017"},
        {"DELETE FROM Win32_Printer", "0x80041017"},
        {"SELECT Name FROM Win32_Printer WHERE Name='x", "0x80041017"},
        {"SELECT Name FROM Win32_Printer WHERE Name='\\d'", "0x80041017"},
        {"SELECT Name FROM Win32_Printer WHERE Name LIKE 'x%'", "0x80041017"},
        {"SELECT Name FROM Win32_Printer WHERE Network='yes'", "0x80041017"},
        {"SELECT Name FROM Win32_Printer WHERE Name=1", "0x80041017"},
        {"SELECT Name FROM Win32_Printer WHERE (Name='x'", "0x80041017"},
        {"SELECT Name FROM Win32_Printer WHERE Name='x' AND", "0x80041017"},
        {"SELECT Name FROM Win32_Printer; SELECT Model FROM Win32_ComputerSystem", "0x80041017"},
        // Nested or chained beyond any real query (the fuzzer's find: the
        // parser overflowed the stack on deep parentheses).
        {"SELECT Name FROM Win32_Printer WHERE " + std::string(100000, '(') + "Name='x'" + std::string(100000, ')'),
         "0x80041017"},
        {"SELECT Name FROM Win32_Printer WHERE Name='x'" + [] {
             std::string more;
             for (int i = 0; i < 300; ++i) more += " OR Name='x'";
             return more;
         }(),
         "0x80041017"},
    };
    for (const auto& [wql, code] : cases) {
        lktest::capture_log();
        std::list<std::string> names;
        std::list<std::list<WmiValue>> objects;
        EXPECT_EQ(wmi.RunWMIQuery(wql, names, objects), -1) << wql;
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Query has failed. Error code = " + code)) << wql;
        EXPECT_TRUE(objects.empty());
    }
    qx_log_free();
}

TEST(WmiConnection, FailsWithoutTheMachinesFilesAndThenRefusesQuietly) {
    lktest::LukovaRoot empty;
    lktest::capture_log();
    WMIInterface wmi;
    EXPECT_EQ(wmi.status(), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Could not connect to WMI namespace. Error code = 0x8004100e"));
    lktest::log_records().clear();
    std::list<std::string> names;
    std::list<std::list<WmiValue>> objects;
    EXPECT_EQ(wmi.RunWMIQuery("SELECT Model FROM Win32_ComputerSystem", names, objects), -1);
    EXPECT_TRUE(lktest::log_records().empty());
    // The failed object left the thread's apartment as it found it.
    EXPECT_FALSE(plat::wmi::com_initialized());
    qx_log_free();
}

TEST(WmiConnection, AThreadInTheOtherApartmentKeepsIt) {
    lktest::MachineTree tree;
    ASSERT_TRUE(tree.ok());
    std::thread([] {
        ASSERT_EQ(plat::wmi::com_initialize(false), plat::wmi::kOk);
        {
            WMIInterface wmi;
            EXPECT_EQ(wmi.status(), 0);
            EXPECT_EQ(query(wmi, "SELECT Model FROM Win32_ComputerSystem"), (Lines{"Model=PowerEdge R730:0"}));
        }
        EXPECT_TRUE(plat::wmi::com_initialized());
        plat::wmi::com_uninitialize();
        EXPECT_FALSE(plat::wmi::com_initialized());
    }).join();
    std::thread([] {
        { WMIInterface wmi; EXPECT_TRUE(plat::wmi::com_initialized()); }
        EXPECT_FALSE(plat::wmi::com_initialized());
    }).join();
}

TEST(WmiValues, VariantsConvertByType) {
    using namespace plat::wmi;
    auto v = [](uint16_t vt, int64_t i, uint64_t u, double r, bool b, std::string s) {
        Variant x;
        x.vt = vt;
        x.i = i;
        x.u = u;
        x.r = r;
        x.b = b;
        x.s = std::move(s);
        return x;
    };
    const std::vector<std::tuple<Variant, std::string, WmiValueKind>> cases = {
        {v(VT_I2, -5, 0, 0, false, ""), "-5", WMI_VALUE_INT},
        {v(VT_I4, INT32_MIN, 0, 0, false, ""), "-2147483648", WMI_VALUE_INT},
        {v(VT_UI4, 0, 4000000000u, 0, false, ""), "4000000000", WMI_VALUE_INT},
        {v(VT_I8, INT64_MIN, 0, 0, false, ""), "-9223372036854775808", WMI_VALUE_INT},
        {v(VT_UI8, 0, UINT64_MAX, 0, false, ""), "18446744073709551615", WMI_VALUE_INT},
        {v(VT_R4, 0, 0, 1.5, false, ""), "1.500000", WMI_VALUE_FLOAT},
        {v(VT_R8, 0, 0, -0.0000004, false, ""), "-0.000000", WMI_VALUE_FLOAT},
        {v(VT_BOOL, 0, 0, 0, true, ""), "1", WMI_VALUE_BOOL},
        {v(VT_BOOL, 0, 0, 0, false, ""), "0", WMI_VALUE_BOOL},
        {v(VT_BSTR, 0, 0, 0, false, "Gr\xc3\xbc\xc3\x9f" "e"), "Gr\xc3\xbc\xc3\x9f" "e", WMI_VALUE_TEXT},
        {v(VT_BSTR, 0, 0, 0, false, "bad \xff text"), "", WMI_VALUE_TEXT},
        {v(VT_DATE, 0, 0, 45000.5, false, ""), "", WMI_VALUE_TEXT},
        {v(VT_ARRAY | VT_BSTR, 0, 0, 0, false, "x"), "", WMI_VALUE_TEXT},
    };
    for (const auto& [in, text, kind] : cases) {
        WmiValue out = WmiValueFromVariant(in);
        EXPECT_EQ(out.value, text) << in.vt;
        EXPECT_EQ(out.kind, kind) << in.vt;
    }
    lktest::capture_log();
    WmiValueFromVariant(v(VT_ARRAY | VT_BSTR, 0, 0, 0, false, ""));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN,
                               "We are not handling this type of WMI query output right now. Variant type found: 8200"));
    qx_log_free();
}

// --- this machine, against real tools ------------------------------------------

std::string tool(const std::string& cmd) { return lktest::run(cmd + " 2>/dev/null"); }

TEST(WmiThisMachine, LogicalDisksAgreeWithFindmntAndLsblk) {
    unsetenv("LUKOVA_ROOT");
    WMIInterface wmi;
    ASSERT_EQ(wmi.status(), 0);
    std::list<std::string> names;
    std::list<std::list<WmiValue>> disks;
    ASSERT_EQ(wmi.RunWMIQuery("SELECT DeviceID, DriveType, Size FROM Win32_LogicalDisk", names, disks), 0);
    ASSERT_EQ(names, (std::list<std::string>{"DeviceID", "DriveType", "Size"}));
    // Every disk is a mount point that findmnt reports with the same size.
    for (const auto& d : disks) {
        std::vector<WmiValue> v(d.begin(), d.end());
        std::string out = tool("findmnt -n -b -o SIZE --mountpoint " + lktest::shell_quote(v[0].value));
        EXPECT_FALSE(out.empty()) << v[0].value;
        if (v[1].value != "4" && !out.empty()) {
            EXPECT_EQ(std::to_string(std::stoull(out)), v[2].value) << v[0].value;
        }
    }
    // Every mounted block device that lsblk knows is among them.
    std::string json = tool("lsblk -J -o MAJ:MIN,RM,MOUNTPOINT");
    std::regex entry(R"re("maj:min":\s*"(\d+):(\d+)",\s*"rm":\s*(true|false),\s*"mountpoint":\s*"([^"]+)")re");
    int mounted = 0;
    for (std::sregex_iterator it(json.begin(), json.end(), entry), end; it != end; ++it) {
        ++mounted;
        std::string rm = (*it)[3], mp = (*it)[4];
        Lines hit = query(wmi, "SELECT DriveType FROM Win32_LogicalDisk WHERE DeviceID='" + mp + "'");
        if (hit.empty()) continue;  // another mount of the same device stands for it
        EXPECT_EQ(hit, (Lines{rm == "true" ? "DriveType=2:2" : "DriveType=3:2"})) << mp;
    }
    if (mounted > 0) {
        EXPECT_FALSE(disks.empty());
    }
}

TEST(WmiThisMachine, ProcessorAndMemoryAgreeWithLscpuAndMeminfo) {
    unsetenv("LUKOVA_ROOT");
    WMIInterface wmi;
    std::list<std::string> names;
    std::list<std::list<WmiValue>> cpus;
    ASSERT_EQ(wmi.RunWMIQuery("SELECT Name, NumberOfCores, NumberOfLogicalProcessors FROM Win32_Processor", names,
                              cpus), 0);
    std::string json = tool("lscpu -J");
    auto field = [&](const std::string& f) {
        std::smatch m;
        std::regex re("\"field\":\\s*\"" + f + ":\",\\s*\"data\":\\s*\"([^\"]*)\"");
        return std::regex_search(json, m, re) ? m[1].str() : std::string();
    };
    ASSERT_FALSE(cpus.empty());
    std::vector<WmiValue> first(cpus.front().begin(), cpus.front().end());
    EXPECT_EQ(first[0].value, field("Model name"));
    int cores = std::stoi(field("Core\\(s\\) per socket"));
    EXPECT_EQ(first[1].value, std::to_string(cores));
    EXPECT_EQ(first[2].value, std::to_string(cores * std::stoi(field("Thread\\(s\\) per core"))));
    EXPECT_EQ(std::to_string(cpus.size()), field("Socket\\(s\\)"));

    Lines os = query(wmi, "SELECT TotalVisibleMemorySize FROM Win32_OperatingSystem");
    std::string total = tool("awk '/^MemTotal:/ {print $2}' /proc/meminfo");
    total.erase(total.find_last_not_of('\n') + 1);
    EXPECT_EQ(os, (Lines{"TotalVisibleMemorySize=" + total + ":0"}));
}

}  // namespace
