#include "libtavcommon/DeviceInventory.h"

#include <time.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <vector>

#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/AgentUtils.h"
#include "platform/volumes.h"

namespace {

using Names = std::list<std::string>;
using Objects = std::list<std::list<WmiValue>>;

// The USB host-controller and hub class, which the USB query leaves out.
const char* const kUsbClassGuid = "{36fc9e60-c465-11cf-8056-444553540000}";

WmiValue text_value(const std::string& s, WmiValueKind kind = WMI_VALUE_TEXT) {
    WmiValue v;
    v.value = s;
    v.kind = kind;
    return v;
}

// A WQL string literal of the text: backslashes and quotes escaped, so an
// identifier that a device supplies stays data. Pairs of backslashes (an
// object path's own escaping) are kept as they are.
std::string wql_literal(const std::string& s) {
    std::string out = "'";
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += "\\\\";
            ++i;
        } else if (s[i] == '\\') {
            out += "\\\\";
        } else if (s[i] == '\'') {
            out += "\\'";
        } else {
            out += s[i];
        }
    }
    return out + "'";
}

// --- the processor-load sampler ------------------------------------------

struct CpuSample {
    uint64_t busy = 0;
    uint64_t total = 0;
};

struct CpuSampler {
    bool open = false;
    CpuSample last;
} g_cpu;

enum class SampleError { None, NoCounter, NoData };

// The aggregate "cpu" line of /proc/stat; idle and I/O wait count as idle.
SampleError take_sample(CpuSample& out) {
    std::string path, text;
    if (!plat::vol::rooted("/proc/stat", path) || !plat::vol::read_small_file(path, text, 1 << 20))
        return SampleError::NoData;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "cpu ") != 0) continue;
        std::istringstream f(line.substr(4));
        uint64_t v[8] = {};
        int n = 0;
        while (n < 8 && (f >> v[n])) ++n;
        if (n < 4) return SampleError::NoCounter;
        uint64_t total = 0;
        for (int k = 0; k < n; ++k) total += v[k];
        uint64_t idle = v[3] + (n > 4 ? v[4] : 0);
        out.total = total;
        out.busy = total - idle;
        return SampleError::None;
    }
    return SampleError::NoCounter;
}

}  // namespace

// --- names and conversions ---------------------------------------------------

std::string getKovaKey(const std::string& property) {
    static const std::map<std::string, std::string> keys = {
        {"Manufacturer", "Manufacturer"},
        {"SerialNumber", "SerialNumer"},
        {"Model", "Model"},
        {"NumberOfLogicalProcessors", "NumOfProcessors"},
        {"NumberOfCores", "NumOfCores"},
        {"CurrentClockSpeed", "SpeedInGHZ"},
        {"ConfiguredClockSpeed", "SpeedInGHZ"},
        {"MemoryType", "Type"},
        {"DriveType", "Type"},
        {"Capacity", "SizeInGB"},
        {"Size", "TotalSizeInGB"},
        {"FreeSpace", "FreeSizeinGB"},
        {"DriverName", "Manufacturer"},
    };
    auto it = keys.find(property);
    if (it != keys.end()) return it->second;
    QX_LOG(QX_LOG_WARN, "getKovaKey", " Unknown attribute tag found.");
    return "Unknown Tag";
}

std::string getDriveTypeName(const std::string& code) {
    int n = std::atoi(code.c_str());
    switch (n) {
    case 2: return "Removable";
    case 3: return "Internal";
    case 4: return "Network";
    case 5: return "Compact Disc";
    default: return "Unknown";
    }
}

std::string getMemoryTypeName(const std::string& code) {
    switch (std::atoi(code.c_str())) {
    case 2: return "DRAM";
    case 3: return "Synchronous DRAM";
    case 9: return "RAM";
    case 10: return "ROM";
    case 20: return "DDR";
    case 21: return "DDR2";
    case 22: return "DDR2-FB-DIMM";
    case 24: return "DDR3";
    case 25: return "FBD2";
    default:
        QX_LOG(QX_LOG_INFO, "getMemoryTypeName", "Unhandled Memory Type.");
        return "Other";
    }
}

std::string getDeviceClassType(const std::string& class_guid) {
    static const std::map<std::string, std::string> types = {
        {"{53D29EF7-377C-4D14-864B-EB3A85769359}", "Biometric"},
        {"{4d36e967-e325-11ce-bfc1-08002be10318}", "Storage"},
        {"{745a17a0-74d3-11d0-b6fe-00a0c90f57da}", "Human Interface Device"},
        {"{6bdd1fc6-810f-11d0-bec7-08002be2092f}", "Imaging Device"},
        {"{4d36e96b-e325-11ce-bfc1-08002be10318}", "KeyBoard"},
        {"{4d36e96f-e325-11ce-bfc1-08002be10318}", "Mouse"},
        {"{4d36e96c-e325-11ce-bfc1-08002be10318}", "Multimedia Device"},
        {"{4d36e979-e325-11ce-bfc1-08002be10318}", "Printer"},
        {"{5175d334-c371-4806-b3ba-71fd53c9258d}", "Sensor"},
        {"{4d36e972-e325-11ce-bfc1-08002be10318}", "Network Adapter"},
        {"{4d36e965-e325-11ce-bfc1-08002be10318}", "CD-ROM Drive"},
        {"{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}", "Bluetooth device"},
    };
    auto it = types.find(class_guid);
    return it == types.end() ? "Unknown" : it->second;
}

std::string convertBytesToGB(const std::string& bytes) {
    return FormatString("%f", std::strtod(bytes.c_str(), nullptr) / 1073741824.0);
}

std::string convertMHzToGHz(const std::string& mhz) {
    return FormatString("%f", std::strtod(mhz.c_str(), nullptr) / 1000.0);
}

// --- the processor-load sampler ------------------------------------------

int initCPUUsage() {
    if (g_cpu.open) return 0;
    std::string path;
    if (!plat::vol::rooted("/proc/stat", path)) {
        QX_LOG(QX_LOG_ERROR, "initCPUUsage", "Failed in PdhOpenQuery");
        return -1;
    }
    CpuSample s;
    SampleError e = take_sample(s);
    if (e == SampleError::NoCounter) {
        QX_LOG(QX_LOG_ERROR, "initCPUUsage", "Failed in PdhAddEnglishCounter");
        return -1;
    }
    if (e == SampleError::NoData) {
        QX_LOG(QX_LOG_ERROR, "initCPUUsage", "Failed in PdhCollectQueryData");
        return -1;
    }
    g_cpu.last = s;
    g_cpu.open = true;
    return 0;
}

int getCPUUsage(std::string& percent) {
    if (!g_cpu.open) return -1;
    CpuSample s;
    // The kernel counts in clock ticks: a second sample within the same tick
    // has nothing to measure, so it waits for the next (a few ticks at most).
    for (int tries = 0;; ++tries) {
        if (take_sample(s) != SampleError::None) {
            QX_LOG(QX_LOG_ERROR, "getCPUUsage", "Failed in PdhCollectQueryData");
            closeCPUUsage();
            return -1;
        }
        if (s.total != g_cpu.last.total || tries >= 5) break;
        struct timespec tick = {0, 5 * 1000 * 1000};
        nanosleep(&tick, nullptr);
    }
    if (s.total <= g_cpu.last.total || s.busy < g_cpu.last.busy) {
        QX_LOG(QX_LOG_ERROR, "getCPUUsage", "Failed in PdhGetFormattedCounterValue");
        closeCPUUsage();
        return -1;
    }
    double total = static_cast<double>(s.total - g_cpu.last.total);
    double busy = static_cast<double>(s.busy - g_cpu.last.busy);
    double value = busy * 100.0 / total;
    if (value > 100.0) value = 100.0;
    g_cpu.last = s;
    percent = FormatString("%f", value);
    return 0;
}

void closeCPUUsage() { g_cpu = CpuSampler(); }

// --- the inventory -----------------------------------------------------------

IDeviceInventory* CreateDeviceInventory() { return new CDeviceInventoryWin(); }

CDeviceInventoryWin::~CDeviceInventoryWin() { closeCPUUsage(); }

int CDeviceInventoryWin::GetDeviceInventory(std::list<InventoryItem>& items) {
    const char* fn = "CDeviceInventoryWin::GetDeviceInventory";
    if (initCPUUsage() != 0) QX_LOG(QX_LOG_ERROR, fn, "Failed to initialize CPU Usage");
    if (getBIOSInfo(items) != 0) QX_LOG(QX_LOG_ERROR, fn, "Failed to retrieve BIOS Info");
    if (getMemoryInfo(items) != 0) QX_LOG(QX_LOG_ERROR, fn, "Failed to retrieve Memory Info");
    if (getDiskInfo(items) != 0) QX_LOG(QX_LOG_ERROR, fn, "Failed to retrieve Disk Info");
    if (getUSBInfo(items) != 0) QX_LOG(QX_LOG_ERROR, fn, "Failed to retrieve USB Info");
    if (getNWPrintersInfo(items) != 0) QX_LOG(QX_LOG_ERROR, fn, "Failed to retrieve Network Printers Info");
    if (getCPUInfo(items) != 0) QX_LOG(QX_LOG_ERROR, fn, "Failed to retrieve CPU Info");
    return 0;
}

int CDeviceInventoryWin::getBIOSInfo(std::list<InventoryItem>& items) {
    const char* fn = "CDeviceInventoryWin::getBIOSInfo";
    Names names;
    Objects objects;
    if (m_wmi.RunWMIQuery("SELECT Manufacturer, SerialNumber FROM Win32_BIOS", names, objects) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to run WMI query to get BIOS Info");
        return -1;
    }
    if (objects.empty() || objects.front().empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "List from WMI was empty while fetching BIOS info");
        return -1;
    }
    const auto& first = objects.front();
    if (first.size() != names.size()) {
        QX_LOG(QX_LOG_ERROR, fn, "Incorrect output found while fetching BIOS info");
        return -1;
    }
    InventoryItem item;
    item.category = "BIOS";
    auto value = first.begin();
    for (const std::string& name : names) item.attributes[getKovaKey(name)] = *value++;

    Names model_names;
    Objects models;
    if (m_wmi.RunWMIQuery("SELECT Model FROM Win32_ComputerSystem", model_names, models) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to run WMI query to get Computer Model Info");
        return -1;
    }
    if (!models.empty() && !models.front().empty()) item.attributes["Model"] = models.front().front();
    items.push_back(item);
    return 0;
}

int CDeviceInventoryWin::getMemoryInfo(std::list<InventoryItem>& items) {
    const char* fn = "CDeviceInventoryWin::getMemoryInfo";
    Names names;
    Objects modules;
    if (m_wmi.RunWMIQuery("SELECT MemoryType, Capacity FROM Win32_PhysicalMemory", names, modules) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to run WMI query to get Memory Info");
        return -1;
    }
    if (modules.empty() || modules.front().empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "List from WMI was empty while fetching Memory Info");
        return -1;
    }
    std::string type;
    uint64_t total = 0;
    for (const auto& module : modules) {
        if (module.size() != names.size()) {
            QX_LOG(QX_LOG_ERROR, fn, "Incorrect output found while fetching Memory info");
            return -1;
        }
        auto value = module.begin();
        for (const std::string& name : names) {
            const WmiValue& v = *value++;
            if (v.value.empty()) continue;
            if (name == "MemoryType") type = v.value;
            if (name == "Capacity")
                total = static_cast<uint64_t>(static_cast<double>(total) + std::strtod(v.value.c_str(), nullptr));
        }
    }
    InventoryItem item;
    item.category = "Memory";
    item.attributes["Type"] = text_value(getMemoryTypeName(type.empty() ? "0" : type));
    item.attributes["SizeInGB"] = text_value(convertBytesToGB(std::to_string(total)), WMI_VALUE_FLOAT);

    Names os_names;
    Objects os;
    if (m_wmi.RunWMIQuery("SELECT FreePhysicalMemory, TotalVisibleMemorySize FROM Win32_OperatingSystem", os_names,
                          os) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to run WMI query to get Memory Info");
        return -1;
    }
    if (!os.empty() && os.front().size() == 2) {
        double free = std::strtod(os.front().front().value.c_str(), nullptr);
        double all = std::strtod(os.front().back().value.c_str(), nullptr);
        if (all != 0)
            item.attributes["PercentageOfUsage"] = text_value(FormatString("%f", (all - free) * 100 / all),
                                                              WMI_VALUE_FLOAT);
    }
    items.push_back(item);
    return 0;
}

int CDeviceInventoryWin::getDiskInfo(std::list<InventoryItem>& items) {
    const char* fn = "CDeviceInventoryWin::getDiskInfo";
    Names names;
    Objects disks;
    if (m_wmi.RunWMIQuery("SELECT DeviceID, Name, Size, FreeSpace, DriveType FROM Win32_LogicalDisk", names, disks) !=
        0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to run WMI query to get Disk Info");
        return -1;
    }
    for (const auto& disk : disks) {
        if (disk.size() != names.size()) {
            QX_LOG(QX_LOG_ERROR, fn, "Incorrect output found while fetching Disk info");
            continue;
        }
        InventoryItem item;
        item.category = "Disk";
        auto value = disk.begin();
        for (const std::string& name : names) {
            const WmiValue& v = *value++;
            if (v.value.empty()) continue;
            if (name == "DeviceID")
                item.id = v.value;
            else if (name == "Name")
                item.name = v.value;
            else if (name == "Size" || name == "FreeSpace")
                item.attributes[getKovaKey(name)] = text_value(convertBytesToGB(v.value), WMI_VALUE_FLOAT);
            else if (name == "DriveType")
                item.attributes[getKovaKey(name)] = text_value(getDriveTypeName(v.value));
            else
                item.attributes[getKovaKey(name)] = v;
        }
        items.push_back(item);
    }
    return 0;
}

int CDeviceInventoryWin::getUSBInfo(std::list<InventoryItem>& items) {
    const char* fn = "CDeviceInventoryWin::getUSBInfo";
    Names names;
    Objects links;
    if (m_wmi.RunWMIQuery("SELECT Dependent FROM WIN32_USBControllerDevice", names, links) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to run WMI query to get USB Info");
        return -1;
    }
    static const std::regex vid_pid("VID_([A-Fa-f0-9]{4})&PID_([A-Fa-f0-9]{4})", std::regex::ECMAScript);
    Names device_names;  // filled by the first device, reused for the rest
    for (const auto& link : links) {
        if (link.empty()) {
            QX_LOG(QX_LOG_WARN, fn, "List from WMI was empty while fetching USB dependant info");
            continue;
        }
        std::list<std::string> pieces;
        Tokenize(link.front().value, pieces, '"');
        std::string id = pieces.empty() ? std::string() : pieces.back();

        Objects devices;
        std::string query = std::string("SELECT ClassGUID, Name, Manufacturer FROM Win32_PnPEntity WHERE CLASSGUID != '") +
                            kUsbClassGuid + "' AND PNPDeviceID=" + wql_literal(id);
        if (m_wmi.RunWMIQuery(query, device_names, devices) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to run WMI query to get USB Info");
            return -1;
        }
        if (devices.empty()) {
            QX_LOG(QX_LOG_WARN, fn, "List from WMI was empty while fetching USB info");
            continue;
        }
        const auto& device = devices.front();
        if (device.size() != device_names.size()) {
            QX_LOG(QX_LOG_WARN, fn, "Incorrect output found while fetching USB info");
            continue;
        }
        InventoryItem item;
        item.category = "USB";
        item.id = id;
        bool any = false;
        auto value = device.begin();
        for (const std::string& name : device_names) {
            const WmiValue& v = *value++;
            if (v.value.empty()) continue;
            any = true;
            if (name == "ClassGuid")
                item.attributes["Type"] = text_value(getDeviceClassType(v.value));
            else if (name == "Name")
                item.name = v.value;
            else
                item.attributes[getKovaKey(name)] = v;
        }
        std::smatch m;
        if (any && std::regex_search(id, m, vid_pid) && m[1].matched && m[2].matched) {
            item.attributes["VendorID"] = text_value("0x" + m[1].str());
            item.attributes["ProductID"] = text_value("0x" + m[2].str());
        }
        if (!item.attributes.count("Type")) item.attributes["Type"] = text_value("Unknown");
        items.push_back(item);
    }
    return 0;
}

int CDeviceInventoryWin::getNWPrintersInfo(std::list<InventoryItem>& items) {
    const char* fn = "CDeviceInventoryWin::getNWPrintersInfo";
    Names names;
    Objects printers;
    if (m_wmi.RunWMIQuery("SELECT DeviceID, Name, DriverName FROM Win32_Printer WHERE Network=TRUE", names,
                          printers) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to run WMI query to get NW Printer Info");
        return -1;
    }
    for (const auto& printer : printers) {
        if (printer.size() != names.size()) {
            QX_LOG(QX_LOG_WARN, fn, "Incorrect output found while fetching NW info");
            continue;
        }
        InventoryItem item;
        item.category = "NetworkDevice";
        auto value = printer.begin();
        for (const std::string& name : names) {
            const WmiValue& v = *value++;
            if (name == "DeviceID") item.id = v.value;
            if (name == "Name") item.name = v.value;
        }
        item.attributes["Type"] = text_value("Printer");
        items.push_back(item);
    }
    return 0;
}

int CDeviceInventoryWin::getCPUInfo(std::list<InventoryItem>& items) {
    const char* fn = "CDeviceInventoryWin::getCPUInfo";
    Names names;
    Objects cpus;
    if (m_wmi.RunWMIQuery(
            "SELECT Name, NumberOfLogicalProcessors, NumberOfCores, CurrentClockSpeed FROM Win32_Processor", names,
            cpus) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to run WMI query to get CPU Info");
        return -1;
    }
    if (cpus.empty() || cpus.front().empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "List from WMI was empty while fetching CPU info");
        return -1;
    }
    const auto& cpu = cpus.front();
    if (cpu.size() != names.size()) {
        QX_LOG(QX_LOG_ERROR, fn, "Incorrect output found while fetching CPU info");
        return -1;
    }
    InventoryItem item;
    item.category = "CPU";
    auto value = cpu.begin();
    for (const std::string& name : names) {
        const WmiValue& v = *value++;
        if (v.value.empty()) continue;
        if (name == "Name")
            item.name = v.value;
        else if (name == "CurrentClockSpeed")
            item.attributes[getKovaKey(name)] = text_value(convertMHzToGHz(v.value), WMI_VALUE_FLOAT);
        else
            item.attributes[getKovaKey(name)] = v;
    }
    std::string usage;
    if (getCPUUsage(usage) == 0) item.attributes["PercentageOfUsage"] = text_value(usage, WMI_VALUE_FLOAT);
    items.push_back(item);
    return 0;
}

int CDeviceInventoryWin::GetDiskInventory(std::set<LogicalDiskInfo>& disks) {
    const char* fn = "CDeviceInventoryWin::GetDiskInventory";
    Names names;
    Objects objects;
    if (m_wmi.RunWMIQuery("SELECT DeviceID, Access, DriveType FROM Win32_LogicalDisk", names, objects) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to run WMI query to get logical disk Info");
        return 1;
    }
    for (const auto& object : objects) {
        if (object.size() != names.size()) {
            QX_LOG(QX_LOG_ERROR, fn, "Incorrect output found while fetching Logical Disk info");
            continue;
        }
        bool empty = false;
        std::string access, drive_type;
        LogicalDiskInfo disk("");
        auto value = object.begin();
        for (const std::string& name : names) {
            const WmiValue& v = *value++;
            if (v.value.empty()) empty = true;
            if (name == "DeviceID") disk.driveName = v.value;
            if (name == "Access") access = v.value;
            if (name == "DriveType") drive_type = v.value;
        }
        if (empty) {
            QX_LOG(QX_LOG_WARN, fn, "One of the attributes returned by WMI was empty. Excluding the disk from the check");
            continue;
        }
        if (access == "1") disk.flags |= LOGICAL_DISK_READONLY;
        std::string type = getDriveTypeName(drive_type);
        if (type == "Internal") {
            int usb = GetUSBStatus(disk.driveName);
            if (usb == 0)
                disk.flags |= LOGICAL_DISK_REMOVABLE;
            else if (usb == 1)
                disk.flags |= LOGICAL_DISK_INTERNAL | LOGICAL_DISK_READONLY;
            else
                disk.flags |= LOGICAL_DISK_INTERNAL;
        } else if (type == "Removable" || type == "Compact Disc") {
            disk.flags |= LOGICAL_DISK_REMOVABLE;
        }
        disks.insert(disk);
    }
    return 0;
}
