#include "libtavcommon/SystemInfo.h"

#include <cerrno>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "libcommon/qx_list.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_net.h"
#include "libcommoncpp/LoggedOnUser.h"
#include "libcommoncpp/StringUtils.h"
#include "luruntime/luruntime.h"
#include "platform/folders.h"
#include "platform/os_version.h"
#include "platform/volumes.h"

namespace {

const char* const kNotAvailable = "n/a";

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string node_name() {
    struct utsname u;
    if (uname(&u) != 0) return "";
    return u.nodename;
}

// A number cut to its field, as a fixed buffer would cut it.
std::string field(unsigned value, size_t size) {
    std::vector<char> buf(size);
    std::snprintf(buf.data(), size, "%u", value);
    return buf.data();
}

// Windows' metrics and product number, which the machine describes beside its
// version (platform/os_version.h).
bool release_flag(const char* key) {
    char v[16];
    return plat_os_release_value(key, v, sizeof v) == 0 && std::strcmp(v, "1") == 0;
}

// The NetBIOS name: the node name's first label, in upper case, at most 15
// characters.
std::string netbios_name() {
    std::string n = node_name();
    n = n.substr(0, n.find('.'));
    return upper(n.substr(0, 15));
}

}  // namespace

int SystemInfo::GetUDID(std::string& udid) {
    const char* fn = "SystemInfo::GetUDID";
    CDeviceInfo info;
    char16_t* none = nullptr;
    uint32_t size = 0;
    LU_STATUSCODE rc = info.GetUDID(none, size);
    if (rc != LU_STATUS_BUFFER_TOO_SMALL) {
        QX_LOG(QX_LOG_ERROR, fn, "Unexpected error (%x) while getting UDID", static_cast<unsigned>(rc));
        return -1;
    }
    std::u16string buffer(size, u'\0');
    char16_t* p = buffer.data();
    rc = info.GetUDID(p, size);
    if (rc != LU_STATUS_SUCCESS) {
        QX_LOG(QX_LOG_ERROR, fn, "Error (%x) in getting UDID", static_cast<unsigned>(rc));
        return -1;
    }
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    udid = WideToMultiByte(buffer.c_str());
    return 0;
}

int SystemInfo::getHostName(std::string& name) {
    char buf[255] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) {
        const int rc = errno != 0 ? errno : -1;  // the system's own code, as the caller reports it
        QX_LOG(QX_LOG_WARN, "SystemInfo::getHostName", "Failed to get host name. rc=%d", rc);
        return rc;
    }
    name = buf;
    return 0;
}

int SystemInfo::getIpAndMacList(std::string& ipList, std::string& macList) {
    std::string saved = "00:00:00:00:00:00";
    qx_dlist* list = qx_dlist_reverse(qx_net_adapter_list_with_routes2(QX_NET_FAMILY_ANY, true));
    for (qx_dlist* n = list; n; n = n->next) {
        auto* a = static_cast<qx_net_adapter*>(n->data);
        if (a->mac_text && !qx_net_is_vpn_adapter(a)) {
            saved = upper(a->mac_text);
            break;
        }
    }
    bool first = true;
    auto add = [&](const std::string& ip, const std::string& mac) {
        if (!first) {
            ipList += ",";
            macList += ",";
        }
        ipList += ip;
        macList += mac;
        first = false;
    };
    for (qx_dlist* n = list; n; n = n->next) {
        auto* a = static_cast<qx_net_adapter*>(n->data);
        if (a->kind == QX_NET_KIND_LOOPBACK) continue;
        std::string mac = a->mac_text && !qx_net_is_vpn_adapter(a) ? upper(a->mac_text) : saved;
        bool any = false;
        for (qx_dlist* m = a->addresses; m; m = m->next) {
            auto* addr = static_cast<qx_net_address*>(m->data);
            if ((addr->family != QX_NET_FAMILY_INET && addr->family != QX_NET_FAMILY_INET6) || !addr->text ||
                !*addr->text)
                continue;
            add(addr->text, mac);
            any = true;
        }
        if (!any && mac != saved) add("0.0.0.0", mac);
    }
    qx_net_adapter_list_free(list);
    QX_LOG(QX_LOG_DEBUG, "SystemInfo::getIpAndMacList", "MAC List=%s, IP List=%s, saved MAC=%s", macList.c_str(),
           ipList.c_str(), saved.c_str());
    return 0;
}

int SystemInfo::getOSType(std::string& type) {
    type = "WINDOWS";
    return 0;
}

int SystemInfo::getOSVersion(std::string& version) {
    plat_os_version v;
    if (plat_os_version_read(&v) != 0) return -1;
    std::string f[7] = {"1", "", "", "", "", "", ""};
    if (v.platform_id <= PLAT_OS_PLATFORM_NT) {
        f[1] = field(v.platform_id, 4);
        f[2] = field(v.product_type, 4);
        f[3] = field(v.major, 4);
        f[4] = field(v.minor, 4);
    }
    if (v.platform_id == PLAT_OS_PLATFORM_NT) {
        if (v.major == 6 || v.major == 10) {
            // GetProductInfo's answer, when the machine names one.
            char product[32];
            unsigned long n = 0;
            if (plat_os_release_value("LUKOVA_WINDOWS_PRODUCT_INFO", product, sizeof product) == 0 &&
                std::sscanf(product, "%lu", &n) == 1)
                f[5] = field(static_cast<unsigned>(n), 20);
        } else if (v.major < 3 || v.major > 5) {
            QX_LOG(QX_LOG_WARN, "SystemInfo::getOSVersion", "Unknown Windows platform. Failed to set the product code");
        }
    }
    std::string text = f[0] + "." + f[1] + "." + f[2] + "." + f[3] + "." + f[4] + "." + f[5];
    if (v.major == 5) {
        if (release_flag("LUKOVA_WINDOWS_TABLET_PC"))
            f[6] = "0";
        else if (release_flag("LUKOVA_WINDOWS_MEDIA_CENTER"))
            f[6] = "1";
        text += "." + f[6];
    }
    version = text;
    return 0;
}

namespace {
std::mutex g_cache_lock;
}

int SystemInfo::getOSBuild(std::string& build) {
    static std::string cache;
    std::lock_guard<std::mutex> hold(g_cache_lock);
    if (cache.empty()) {
        plat_os_version v;
        if (plat_os_version_read(&v) != 0) return -1;
        cache = field(v.build, 16);
    }
    build = cache;
    return 0;
}

int SystemInfo::getOSArch(std::string& arch) {
    static std::string cache;
    std::lock_guard<std::mutex> hold(g_cache_lock);
    if (cache.empty()) {
        char machine[65];
        if (plat_os_machine(machine, sizeof machine) != 0) return -1;
        std::string m = machine;
        unsigned code = 0xFFFF;  // unknown
        if (m == "x86_64")
            code = 9;
        else if (m.size() == 4 && m[0] == 'i' && m.compare(2, 2, "86") == 0)
            code = 0;
        else if (m == "aarch64" || m == "arm64")
            code = 12;
        else if (m.compare(0, 3, "arm") == 0)
            code = 5;
        else if (m == "ia64")
            code = 6;
        cache = field(code, 16);
    }
    arch = cache;
    return 0;
}

void SystemInfo::getComputerDomain(std::string& domain) {
    std::string d;
    // The node name's suffix, else the resolver's own domain; never a lookup.
    std::string node = node_name();
    size_t dot = node.find('.');
    if (dot != std::string::npos) d = node.substr(dot + 1);
    std::string path, text;
    if (d.empty() && plat::vol::rooted("/etc/resolv.conf", path) && plat::vol::read_small_file(path, text, 64 * 1024)) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string key, value;
            if (words >> key >> value && key == "domain") d = value;
        }
    }
    std::string utf8 = d.empty() ? std::string() : WideToUtf8(Utf8ToWide(d));
    domain = utf8.empty() ? kNotAvailable : utf8;
}

void SystemInfo::getUserDomain(std::string& domain) {
    // The SAM-compatible name: a directory account's "DOMAIN\user" as it
    // stands, a local account's under the computer's name.
    std::string sam;
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name[0]) {
        std::string user = found->pw_name;
        sam = user.find('\\') != std::string::npos ? user : netbios_name() + "\\" + user;
    }
    std::string d = sam.substr(0, sam.find('\\'));
    domain = d.empty() ? kNotAvailable : d;
}

void SystemInfo::getComputerName(std::string& name) {
    std::string n = netbios_name();
    name = n.empty() ? kNotAvailable : n;
}

void SystemInfo::getLoggedOnUserName(std::string& name) {
    std::string n = GetLoggedOnUserName();
    name = n.empty() ? kNotAvailable : n;
}
