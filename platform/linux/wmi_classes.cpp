// The classes of ROOT\CIMV2 that the inventory asks about, read from the
// machine's files under the root.
#include "wmi_classes.h"

#include "platform/volumes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

namespace plat::wmi::detail {

Variant value_of(CimType type, const std::string& text) {
    if (type == CimType::Boolean) return Variant::boolean(text == "1" || text == "true");
    return Variant::text(text);
}

Variant value_of(CimType type, uint64_t number) {
    switch (type) {
    case CimType::UInt64:
        return Variant::text(std::to_string(number));
    case CimType::Boolean:
        return Variant::boolean(number != 0);
    case CimType::String:
    case CimType::Reference:
        return Variant::text(std::to_string(number));
    default:
        // WMI hands 16- and 32-bit numbers over as VT_I4, unsigned ones too.
        return Variant::i4(static_cast<int32_t>(static_cast<uint32_t>(number)));
    }
}

namespace {

using plat::vol::read_attr;
using plat::vol::read_small_file;
using plat::vol::rooted;

// A text attribute, or null when the file cannot be read.
Variant text_attr(const std::string& path) {
    std::string full, v;
    if (!rooted(path, full) || !read_attr(full, v)) return Variant::null();
    return Variant::text(v);
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool parse_u64(const std::string& s, uint64_t& out) {
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string host_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

// --- Win32_BIOS, Win32_ComputerSystem: the firmware's identity ------------

void read_bios(std::vector<Instance>& out) {
    Instance i;
    i["Manufacturer"] = text_attr("/sys/class/dmi/id/bios_vendor");
    i["SerialNumber"] = text_attr("/sys/class/dmi/id/product_serial");
    i["SMBIOSBIOSVersion"] = text_attr("/sys/class/dmi/id/bios_version");
    out.push_back(i);
}

void read_computer_system(std::vector<Instance>& out) {
    Instance i;
    i["Manufacturer"] = text_attr("/sys/class/dmi/id/sys_vendor");
    i["Model"] = text_attr("/sys/class/dmi/id/product_name");
    out.push_back(i);
}

// --- Win32_PhysicalMemory: SMBIOS memory devices (type 17) ------------------

// SMBIOS memory type -> Win32_PhysicalMemory.MemoryType.
uint32_t wmi_memory_type(uint8_t smbios) {
    switch (smbios) {
    case 0x01: return 1;   // Other
    case 0x03: return 2;   // DRAM
    case 0x04: return 6;   // EDRAM
    case 0x05: return 7;   // VRAM
    case 0x06: return 8;   // SRAM
    case 0x07: return 9;   // RAM
    case 0x08: return 10;  // ROM
    case 0x09: return 11;  // Flash
    case 0x0A: return 12;  // EEPROM
    case 0x0B: return 13;  // FEPROM
    case 0x0C: return 14;  // EPROM
    case 0x0D: return 15;  // CDRAM
    case 0x0E: return 16;  // 3DRAM
    case 0x0F: return 17;  // SDRAM
    case 0x10: return 18;  // SGRAM
    case 0x11: return 19;  // RDRAM
    case 0x12: return 20;  // DDR
    case 0x13: return 21;  // DDR2
    case 0x14: return 22;  // DDR2 FB-DIMM
    case 0x18: return 24;  // DDR3
    case 0x19: return 25;  // FBD2
    default: return 0;     // Unknown, and the kinds WMI has no code for
    }
}

// The string number n (1-based) of a structure; empty when absent.
std::string smbios_string(const std::string& table, size_t strings, uint8_t n) {
    if (n == 0) return "";
    size_t p = strings;
    for (uint8_t k = 1; p < table.size() && table[p] != '\0'; ++k) {
        size_t end = table.find('\0', p);
        if (end == std::string::npos) return "";
        if (k == n) return trim(table.substr(p, end - p));
        p = end + 1;
    }
    return "";
}

bool read_memory_devices(std::vector<Instance>& out) {
    std::string path, t;
    if (!rooted("/sys/firmware/dmi/tables/DMI", path) || !read_small_file(path, t, 1 << 20)) return false;
    auto byte = [&](size_t at) { return static_cast<uint8_t>(t[at]); };
    auto word = [&](size_t at) { return static_cast<uint32_t>(byte(at) | (byte(at + 1) << 8)); };
    auto dword = [&](size_t at) { return word(at) | (word(at + 2) << 16); };
    size_t p = 0;
    while (p + 4 <= t.size()) {
        uint8_t type = byte(p), len = byte(p + 1);
        if (len < 4 || p + len > t.size()) break;
        // The strings follow the formatted area and end with two zero bytes.
        size_t strings = p + len;
        size_t end = t.find(std::string("\0\0", 2), strings);
        if (end == std::string::npos) break;
        if (type == 17 && len >= 0x15) {
            uint32_t size = word(p + 0x0C);
            uint64_t bytes = 0;
            if (size == 0x7FFF && len >= 0x20)
                bytes = static_cast<uint64_t>(dword(p + 0x1C) & 0x7FFFFFFF) << 20;
            else if (size != 0xFFFF)
                bytes = (size & 0x8000) ? static_cast<uint64_t>(size & 0x7FFF) << 10
                                        : static_cast<uint64_t>(size) << 20;
            // An empty slot is no module.
            if (size != 0) {
                Instance i;
                i["Capacity"] = size == 0xFFFF ? Variant::null() : value_of(CimType::UInt64, bytes);
                i["DeviceLocator"] = Variant::text(smbios_string(t, strings, byte(p + 0x10)));
                i["MemoryType"] = value_of(CimType::UInt16, wmi_memory_type(byte(p + 0x12)));
                i["SMBIOSMemoryType"] = value_of(CimType::UInt32, byte(p + 0x12));
                i["Speed"] = len >= 0x17 && word(p + 0x15) != 0 ? value_of(CimType::UInt32, word(p + 0x15))
                                                                : Variant::null();
                out.push_back(i);
            }
        }
        if (type == 127) break;
        p = end + 2;
    }
    return true;
}

// Without the firmware table (it is root's alone), the memory the kernel
// manages stands as one module of unknown type.
void read_memory_blocks(std::vector<Instance>& out) {
    std::string base, v;
    if (!rooted("/sys/devices/system/memory", base) || !read_attr(base + "/block_size_bytes", v)) return;
    uint64_t block = std::strtoull(v.c_str(), nullptr, 16);
    uint64_t online = 0;
    for (const std::string& n : list_dir(base))
        if (n.compare(0, 6, "memory") == 0 && read_attr(base + "/" + n + "/state", v) && v == "online") ++online;
    if (block == 0 || online == 0) return;
    Instance i;
    i["Capacity"] = value_of(CimType::UInt64, block * online);
    i["MemoryType"] = value_of(CimType::UInt16, 0);
    out.push_back(i);
}

void read_physical_memory(std::vector<Instance>& out) {
    if (!read_memory_devices(out)) read_memory_blocks(out);
}

// --- Win32_OperatingSystem: memory in KiB ------------------------------------

void read_operating_system(std::vector<Instance>& out) {
    Instance i;
    std::string path, text;
    if (rooted("/proc/meminfo", path) && read_small_file(path, text, 1 << 20)) {
        std::map<std::string, uint64_t> kb;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            size_t colon = line.find(':');
            uint64_t v;
            if (colon == std::string::npos) continue;
            std::istringstream rest(line.substr(colon + 1));
            std::string number;
            rest >> number;
            if (parse_u64(number, v)) kb[line.substr(0, colon)] = v;
        }
        // Windows counts cached pages as free: the kernel's "available".
        auto free = kb.count("MemAvailable") ? kb.find("MemAvailable") : kb.find("MemFree");
        if (free != kb.end()) i["FreePhysicalMemory"] = value_of(CimType::UInt64, free->second);
        if (kb.count("MemTotal")) i["TotalVisibleMemorySize"] = value_of(CimType::UInt64, kb["MemTotal"]);
    }
    out.push_back(i);
}

// --- Win32_LogicalDisk --------------------------------------------------------

void read_logical_disks(std::vector<Instance>& out) {
    std::vector<plat::vol::LogicalDisk> disks;
    if (!plat::vol::logical_disks(disks)) return;
    for (const auto& d : disks) {
        Instance i;
        i["Access"] = value_of(CimType::UInt16, d.read_only ? 1 : 3);
        i["DeviceID"] = Variant::text(d.device_id);
        i["DriveType"] = value_of(CimType::UInt32, d.drive_type);
        i["FileSystem"] = Variant::text(d.file_system);
        i["Name"] = Variant::text(d.device_id);
        if (d.has_size) {
            i["FreeSpace"] = value_of(CimType::UInt64, d.free);
            i["Size"] = value_of(CimType::UInt64, d.size);
        }
        out.push_back(i);
    }
}

// --- Win32_Processor: one per physical package --------------------------------

void read_processors(std::vector<Instance>& out) {
    std::string path, text;
    if (!rooted("/proc/cpuinfo", path) || !read_small_file(path, text, 16 << 20)) return;
    struct Package {
        std::string id, name, vendor, mhz, cores;
        std::set<std::string> core_ids;
        uint64_t logical = 0;
    };
    std::vector<Package> packages;
    std::map<std::string, std::string> block;
    auto flush = [&]() {
        if (!block.count("processor")) {
            block.clear();
            return;
        }
        std::string id = block.count("physical id") ? block["physical id"] : "0";
        auto it = std::find_if(packages.begin(), packages.end(), [&](const Package& p) { return p.id == id; });
        if (it == packages.end()) {
            Package p;
            p.id = id;
            for (const char* k : {"model name", "Processor", "cpu model"})
                if (p.name.empty() && block.count(k)) p.name = block[k];
            p.vendor = block.count("vendor_id") ? block["vendor_id"] : "";
            p.mhz = block.count("cpu MHz") ? block["cpu MHz"] : "";
            p.cores = block.count("cpu cores") ? block["cpu cores"] : "";
            packages.push_back(p);
            it = packages.end() - 1;
        }
        ++it->logical;
        if (block.count("core id")) it->core_ids.insert(block["core id"]);
        block.clear();
    };
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (trim(line).empty()) {
            flush();
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        block[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    flush();
    for (size_t n = 0; n < packages.size(); ++n) {
        const Package& p = packages[n];
        Instance i;
        i["DeviceID"] = Variant::text("CPU" + std::to_string(n));
        i["Name"] = Variant::text(p.name);
        i["Manufacturer"] = Variant::text(p.vendor);
        uint64_t cores = 0;
        if (!parse_u64(p.cores, cores) || cores == 0) cores = p.core_ids.empty() ? p.logical : p.core_ids.size();
        i["NumberOfCores"] = value_of(CimType::UInt32, cores);
        i["NumberOfLogicalProcessors"] = value_of(CimType::UInt32, p.logical);
        char* end = nullptr;
        double mhz = std::strtod(p.mhz.c_str(), &end);
        if (!p.mhz.empty() && end != p.mhz.c_str() && mhz >= 0 && mhz < 1e7)
            i["CurrentClockSpeed"] = value_of(CimType::UInt32, static_cast<uint64_t>(std::llround(mhz)));
        out.push_back(i);
    }
}

// --- USB: Win32_PnPEntity and Win32_USBControllerDevice ------------------------

constexpr const char* kUsbClass = "{36fc9e60-c465-11cf-8056-444553540000}";

// The device class that Windows' drivers would give an interface.
std::string class_guid(unsigned cls, unsigned sub, unsigned proto) {
    const char* media = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
    const char* net = "{4d36e972-e325-11ce-bfc1-08002be10318}";
    const char* ports = "{4d36e978-e325-11ce-bfc1-08002be10318}";
    const char* image = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
    const char* other = "{88bae032-5a81-49f0-bc3d-a4ff138216d6}";  // generic USB devices
    switch (cls) {
    case 0x01: return media;
    case 0x02: return sub == 0x06 || sub == 0x0A || sub == 0x0D || sub == 0x0E ? net : ports;
    case 0x03:
        if (proto == 1) return "{4d36e96b-e325-11ce-bfc1-08002be10318}";  // keyboard
        if (proto == 2) return "{4d36e96f-e325-11ce-bfc1-08002be10318}";  // mouse
        return "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}";
    case 0x06: return image;
    case 0x07: return "{4d36e979-e325-11ce-bfc1-08002be10318}";
    case 0x08: return "{4d36e967-e325-11ce-bfc1-08002be10318}";  // the disk drive it carries
    case 0x09: return kUsbClass;
    case 0x0A: return ports;
    case 0x0B: return "{50dd5230-ba8a-11d1-bf5d-0000f805f530}";  // smart-card reader
    case 0x0E: return image;
    case 0x10: return media;
    case 0xE0:
        if (sub == 0x01 && proto == 0x01) return "{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}";
        return sub == 0x01 && proto == 0x03 ? net : other;
    case 0xEF: return sub == 0x04 && proto == 0x01 ? net : other;
    default: return other;
    }
}

unsigned hex_attr(const std::string& dir, const char* name, bool* ok = nullptr) {
    std::string v;
    bool good = read_attr(dir + "/" + name, v) && !v.empty();
    char* end = nullptr;
    unsigned long n = good ? std::strtoul(v.c_str(), &end, 16) : 0;
    good = good && *end == '\0' && n <= 0xFFFF;
    if (ok) *ok = good;
    return good ? static_cast<unsigned>(n) : 0;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A serial number names the device instance only when Windows would take
// it: printable, without blanks, commas, quotes or backslashes.
bool usable_serial(const std::string& s) {
    if (s.empty() || s.size() > 126) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F || c == ',' || c == '"' || c == '\\') return false;
    return true;
}

struct PnP {
    std::string id, class_guid, name, manufacturer, controller;
};

// Doubles backslashes and escapes quotes, as an object path writes a key.
std::string path_key(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

void usb_entities(std::vector<PnP>& out) {
    std::string base;
    if (!rooted("/sys/bus/usb/devices", base)) return;
    std::vector<std::string> names = list_dir(base);
    for (const std::string& n : names) {
        if (n.find(':') != std::string::npos) continue;  // an interface
        std::string dir = base + "/" + n;
        bool ok_v = false, ok_p = false;
        unsigned vid = hex_attr(dir, "idVendor", &ok_v), pid = hex_attr(dir, "idProduct", &ok_p);
        if (!ok_v || !ok_p) continue;
        std::string bus, devpath, serial, product, maker;
        read_attr(dir + "/busnum", bus);
        read_attr(dir + "/devpath", devpath);
        read_attr(dir + "/serial", serial);
        read_attr(dir + "/product", product);
        read_attr(dir + "/manufacturer", maker);
        char hw[32];
        std::snprintf(hw, sizeof hw, "USB\\VID_%04X&PID_%04X", vid, pid);
        std::string generated = "5&" + bus + "&0&" + devpath;
        std::string instance = usable_serial(serial) ? upper(serial) : generated;

        // The controller: the folder above the bus's root hub.
        std::string controller = "USB\\ROOT_BUS_" + bus;
        char resolved[PATH_MAX];
        if (realpath((base + "/usb" + bus).c_str(), resolved) != nullptr) {
            std::string parent = resolved;
            parent = parent.substr(0, parent.find_last_of('/'));
            controller = "PCI\\" + upper(parent.substr(parent.find_last_of('/') + 1));
        }

        // Its interfaces: "<device>:<configuration>.<number>".
        struct Iface {
            unsigned number, cls, sub, proto;
            std::string name;
        };
        std::vector<Iface> ifaces;
        for (const std::string& m : names) {
            if (m.compare(0, n.size() + 1, n + ":") != 0) continue;
            std::string idir = base + "/" + m;
            Iface f;
            f.number = hex_attr(idir, "bInterfaceNumber");
            f.cls = hex_attr(idir, "bInterfaceClass");
            f.sub = hex_attr(idir, "bInterfaceSubClass");
            f.proto = hex_attr(idir, "bInterfaceProtocol");
            read_attr(idir + "/interface", f.name);
            ifaces.push_back(f);
        }
        unsigned device_class = hex_attr(dir, "bDeviceClass");
        PnP dev;
        dev.id = std::string(hw) + "\\" + instance;
        dev.name = product.empty() ? "USB Device" : product;
        dev.manufacturer = maker;
        dev.controller = controller;
        // A hub, and the parent of a composite device, belong to the USB class.
        if (device_class == 0x09 || ifaces.size() != 1)
            dev.class_guid = device_class == 0x09 || !ifaces.empty() ? kUsbClass : class_guid(device_class, 0, 0);
        else
            dev.class_guid = class_guid(ifaces[0].cls, ifaces[0].sub, ifaces[0].proto);
        out.push_back(dev);
        if (device_class == 0x09 || ifaces.size() < 2) continue;
        for (const Iface& f : ifaces) {
            char mi[64];
            std::snprintf(mi, sizeof mi, "&MI_%02X\\6&%s&%s&%04X", f.number, bus.c_str(), devpath.c_str(), f.number);
            PnP part;
            part.id = std::string(hw) + mi;
            part.name = !f.name.empty() ? f.name : dev.name;
            part.manufacturer = maker;
            part.controller = controller;
            part.class_guid = class_guid(f.cls, f.sub, f.proto);
            out.push_back(part);
        }
    }
}

void read_pnp_entities(std::vector<Instance>& out) {
    std::vector<PnP> all;
    usb_entities(all);
    for (const PnP& p : all) {
        Instance i;
        i["ClassGuid"] = Variant::text(p.class_guid);
        i["DeviceID"] = Variant::text(p.id);
        i["Manufacturer"] = Variant::text(p.manufacturer);
        i["Name"] = Variant::text(p.name);
        i["PNPDeviceID"] = Variant::text(p.id);
        out.push_back(i);
    }
}

void read_usb_controller_devices(std::vector<Instance>& out) {
    std::vector<PnP> all;
    usb_entities(all);
    std::string prefix = "\\\\" + host_name() + "\\root\\cimv2:";
    for (const PnP& p : all) {
        Instance i;
        i["Antecedent"] = Variant::text(prefix + "Win32_USBController.DeviceID=\"" + path_key(p.controller) + "\"");
        i["Dependent"] = Variant::text(prefix + "Win32_PnPEntity.DeviceID=\"" + path_key(p.id) + "\"");
        out.push_back(i);
    }
}

// --- Win32_Printer: the print queues of the CUPS configuration ---------------

bool network_uri(const std::string& uri) {
    size_t colon = uri.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = uri.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::set<std::string> network = {"ipp",    "ipps",  "http",  "https",        "lpd",
                                                  "socket", "smb",   "dnssd", "implicitclass", "mdns"};
    return network.count(scheme) > 0;
}

void read_printers(std::vector<Instance>& out) {
    std::string path, text;
    if (!rooted("/etc/cups/printers.conf", path) || !read_small_file(path, text, 4 << 20)) return;
    std::istringstream in(text);
    bool inside = false;
    std::string name, uri, model;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (!inside && (line.compare(0, 9, "<Printer ") == 0 || line.compare(0, 16, "<DefaultPrinter ") == 0) &&
            line.back() == '>') {
            size_t sp = line.find(' ');
            name = trim(line.substr(sp + 1, line.size() - sp - 2));
            uri.clear();
            model.clear();
            inside = true;
        } else if (inside && (line == "</Printer>" || line == "</DefaultPrinter>")) {
            inside = false;
            if (name.empty()) continue;
            bool net = network_uri(uri);
            Instance i;
            i["DeviceID"] = Variant::text(name);
            i["DriverName"] = Variant::text(model);
            i["Local"] = Variant::boolean(!net);
            i["Name"] = Variant::text(name);
            i["Network"] = Variant::boolean(net);
            out.push_back(i);
        } else if (inside) {
            size_t sp = line.find(' ');
            std::string key = line.substr(0, sp);
            std::string value = sp == std::string::npos ? "" : trim(line.substr(sp + 1));
            if (key == "DeviceURI") uri = value;
            if (key == "MakeModel") model = value;
        }
    }
}

}  // namespace

const std::vector<ClassDef>& classes() {
    static const std::vector<ClassDef> defs = {
        {"Win32_BIOS",
         {{"Manufacturer", CimType::String}, {"SerialNumber", CimType::String}, {"SMBIOSBIOSVersion", CimType::String}},
         read_bios},
        {"Win32_ComputerSystem", {{"Manufacturer", CimType::String}, {"Model", CimType::String}}, read_computer_system},
        {"Win32_LogicalDisk",
         {{"Access", CimType::UInt16},
          {"DeviceID", CimType::String},
          {"DriveType", CimType::UInt32},
          {"FileSystem", CimType::String},
          {"FreeSpace", CimType::UInt64},
          {"Name", CimType::String},
          {"Size", CimType::UInt64}},
         read_logical_disks},
        {"Win32_OperatingSystem",
         {{"FreePhysicalMemory", CimType::UInt64}, {"TotalVisibleMemorySize", CimType::UInt64}},
         read_operating_system},
        {"Win32_PhysicalMemory",
         {{"Capacity", CimType::UInt64},
          {"DeviceLocator", CimType::String},
          {"MemoryType", CimType::UInt16},
          {"SMBIOSMemoryType", CimType::UInt32},
          {"Speed", CimType::UInt32}},
         read_physical_memory},
        {"Win32_PnPEntity",
         {{"ClassGuid", CimType::String},
          {"DeviceID", CimType::String},
          {"Manufacturer", CimType::String},
          {"Name", CimType::String},
          {"PNPDeviceID", CimType::String}},
         read_pnp_entities},
        {"Win32_Printer",
         {{"DeviceID", CimType::String},
          {"DriverName", CimType::String},
          {"Local", CimType::Boolean},
          {"Name", CimType::String},
          {"Network", CimType::Boolean}},
         read_printers},
        {"Win32_Processor",
         {{"CurrentClockSpeed", CimType::UInt32},
          {"DeviceID", CimType::String},
          {"Manufacturer", CimType::String},
          {"Name", CimType::String},
          {"NumberOfCores", CimType::UInt32},
          {"NumberOfLogicalProcessors", CimType::UInt32}},
         read_processors},
        {"Win32_USBControllerDevice",
         {{"Antecedent", CimType::Reference}, {"Dependent", CimType::Reference}},
         read_usb_controller_devices},
    };
    return defs;
}

}  // namespace plat::wmi::detail
