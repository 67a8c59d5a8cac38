#include "libcommon/qx_sysinfo.h"

#include "platform/os_version.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Groups whose members administer the machine (Debian: sudo; others: wheel).
const char* const kAdminGroups[] = {"sudo", "wheel"};

bool lookup_gid(const char* name, gid_t& gid)
{
    struct group grp;
    struct group* found = nullptr;
    std::vector<char> buf(1024);
    for (;;) {
        int rc = getgrnam_r(name, &grp, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            return false;
        gid = grp.gr_gid;
        return true;
    }
}

void copy_text(char* dst, size_t size, const char* src)
{
    snprintf(dst, size, "%s", src);
}

const char* architecture_name(const char* machine)
{
    if (strcmp(machine, "x86_64") == 0)
        return "x64";
    if (strcmp(machine, "ia64") == 0)
        return "ia64";
    if (machine[0] == 'i' && strcmp(machine + 2, "86") == 0 && machine[1] >= '3' && machine[1] <= '6')
        return "x86";
    return "unknown";
}

const char* native_architecture()
{
    char machine[65];
    if (plat_os_machine(machine, sizeof machine) != 0)
        return "unknown";
    return architecture_name(machine);
}

const char* os_name(const plat_os_version& v, const char* arch)
{
    bool nt = v.platform_id == PLAT_OS_PLATFORM_NT;
    bool workstation = v.product_type == PLAT_OS_WORKSTATION;
    switch (v.major) {
    case 3:
        return "Windows NT";
    case 4:
        if (nt)
            return "Windows NT";
        if (v.platform_id != PLAT_OS_PLATFORM_9X)
            return "";
        switch (v.minor) {
        case 0: return "Windows 95";
        case 10: return "Windows 98";
        case 90: return "Windows ME";
        default: return "";
        }
    case 5:
        switch (v.minor) {
        case 0: return "Windows 2000";
        case 1: return "Windows XP";
        case 2: return (workstation && strcmp(arch, "x64") == 0) ? "Windows XP" : "Windows Server 2003";
        default: return "";
        }
    case 6:
        if (!workstation)
            return v.minor == 0 ? "Windows Server 2008" : "Windows Server 2008 R2";
        switch (v.minor) {
        case 0: return "Windows Vista";
        case 2: return "Windows 8";
        case 3: return "Windows 8.1";
        default: return "Windows 7";
        }
    case 10:
        if (!workstation)
            return "";
        return v.minor == 0 ? "Windows 10" : "Windows Unknown";
    default:
        return "";
    }
}

// Each version test keeps its answer; kNotYet marks one not computed.
constexpr int kNotYet = 1;

using VersionTest = bool (*)(const plat_os_version&);

int cached_test(std::atomic<int>& slot, VersionTest test)
{
    int answer = slot.load(std::memory_order_relaxed);
    if (answer != kNotYet)
        return answer;
    plat_os_version v;
    if (plat_os_version_read(&v) != 0)
        return -1;
    answer = test(v) ? 0 : -1;
    slot.store(answer, std::memory_order_relaxed);
    return answer;
}

bool is_nt(const plat_os_version& v) { return v.platform_id == PLAT_OS_PLATFORM_NT; }
bool is_client(const plat_os_version& v) { return is_nt(v) && v.product_type == PLAT_OS_WORKSTATION; }
bool at_least(const plat_os_version& v, uint32_t major, uint32_t minor)
{
    return v.major > major || (v.major == major && v.minor >= minor);
}

std::atomic<int> g_win2000{kNotYet};
std::atomic<int> g_winxp{kNotYet};
std::atomic<int> g_xp_or_later{kNotYet};
std::atomic<int> g_xp_sp_or_later{kNotYet};
std::atomic<int> g_vista_or_later_client{kNotYet};
std::atomic<int> g_vista{kNotYet};
std::atomic<int> g_win7{kNotYet};
std::atomic<int> g_win7_or_later_client{kNotYet};
std::atomic<int> g_64bit{kNotYet};
std::atomic<int> g_x64{kNotYet};

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sleeps until a deadline on the monotonic clock; signals do not cut it short.
void sleep_for_ms(int64_t ms)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace

int qx_is_admin()
{
    if (geteuid() == 0)
        return 0;
    int n = getgroups(0, nullptr);
    if (n < 0)
        return -1;
    std::vector<gid_t> groups(static_cast<size_t>(n) + 1);
    n = getgroups(n, groups.data());
    if (n < 0)
        return -1;
    groups.resize(static_cast<size_t>(n));
    groups.push_back(getegid());
    for (const char* name : kAdminGroups) {
        gid_t gid;
        if (!lookup_gid(name, gid))
            continue;
        for (gid_t g : groups)
            if (g == gid)
                return 0;
    }
    return -1;
}

int qx_is_local_system()
{
    return getuid() == 0 ? 0 : -1;
}

int qx_get_user_name(char* buffer, uint32_t* size)
{
    if (!buffer || !size)
        return -1;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(1024);
    for (;;) {
        int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            return -1;
        break;
    }
    size_t need = strlen(pw.pw_name) + 1;
    if (need > *size) {
        *size = static_cast<uint32_t>(need);
        return -1;
    }
    memcpy(buffer, pw.pw_name, need);
    *size = static_cast<uint32_t>(need);
    return 0;
}

int qx_get_os_info(qx_os_info* info)
{
    if (!info)
        return -1;
    memset(info, 0, sizeof *info);
    const char* arch = native_architecture();
    copy_text(info->architecture, sizeof info->architecture, arch);
    plat_os_version v;
    if (plat_os_version_read(&v) == 0) {
        copy_text(info->name, sizeof info->name, os_name(v, arch));
        copy_text(info->service_pack, sizeof info->service_pack, v.service_pack);
    }
    return 0;
}

int qx_is_64bit_os()
{
    int answer = g_64bit.load(std::memory_order_relaxed);
    if (answer == kNotYet) {
        const char* arch = native_architecture();
        answer = (strcmp(arch, "x64") == 0 || strcmp(arch, "ia64") == 0) ? 1 : 0;
        g_64bit.store(answer, std::memory_order_relaxed);
    }
    return answer;
}

int qx_is_x64_os()
{
    int answer = g_x64.load(std::memory_order_relaxed);
    if (answer == kNotYet) {
        answer = strcmp(native_architecture(), "x64") == 0 ? 1 : 0;
        g_x64.store(answer, std::memory_order_relaxed);
    }
    return answer;
}

int qx_is_win2000()
{
    return cached_test(g_win2000, [](const plat_os_version& v) {
        return is_nt(v) && v.major == 5 && v.minor == 0;
    });
}

int qx_is_winxp()
{
    return cached_test(g_winxp, [](const plat_os_version& v) {
        return strcmp(os_name(v, native_architecture()), "Windows XP") == 0;
    });
}

int qx_is_xp_or_later()
{
    return cached_test(g_xp_or_later, [](const plat_os_version& v) {
        return is_nt(v) && at_least(v, 5, 1);
    });
}

int qx_is_xp_sp_or_later()
{
    return cached_test(g_xp_sp_or_later, [](const plat_os_version& v) {
        return is_nt(v) &&
               (at_least(v, 5, 2) || (v.major == 5 && v.minor == 1 && v.service_pack[0] != '\0'));
    });
}

int qx_is_vista_or_later_client()
{
    return cached_test(g_vista_or_later_client, [](const plat_os_version& v) {
        return is_client(v) && v.major >= 6;
    });
}

int qx_is_vista()
{
    return cached_test(g_vista, [](const plat_os_version& v) {
        return is_client(v) && v.major == 6 && v.minor == 0;
    });
}

int qx_is_win7()
{
    return cached_test(g_win7, [](const plat_os_version& v) {
        return is_client(v) && v.major == 6 && v.minor == 1;
    });
}

int qx_is_win7_or_later_client()
{
    return cached_test(g_win7_or_later_client, [](const plat_os_version& v) {
        return is_client(v) && ((v.major == 6 && v.minor > 0) || v.major > 6);
    });
}

int qx_wow64_disable_redirection(void** old_value)
{
    if (!old_value)
        return -1;
    *old_value = nullptr;
    return 0;
}

int qx_wow64_revert_redirection(void*)
{
    return 0;
}

uint32_t qx_time()
{
    return static_cast<uint32_t>(time(nullptr));
}

int qx_localtime(const int64_t* t, struct tm* out)
{
    if (!t || !out)
        return -1;
    time_t tt = static_cast<time_t>(*t);
    struct tm tmp;
    if (!localtime_r(&tt, &tmp))
        return -1;
    *out = tmp;
    return 0;
}

const char* qx_ctime(int64_t t)
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local char text[64];
    struct tm tm;
    text[0] = '\0';
    if (qx_localtime(&t, &tm) != 0 || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11)
        return text;
    snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %lld", kDays[tm.tm_wday],
             kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<long long>(tm.tm_year) + 1900);
    return text;
}

const char* qx_strftime(int64_t t, const char* format)
{
    thread_local char text[128];
    struct tm tm;
    if (!format || qx_localtime(&t, &tm) != 0)
        return nullptr;
    if (strftime(text, sizeof text, format, &tm) == 0)
        return nullptr;
    return text;
}

int qx_sleep_ms(int milliseconds)
{
    if (milliseconds < 1)
        return -1;
    sleep_for_ms(milliseconds);
    return 0;
}

int qx_sleep(int seconds)
{
    if (seconds < 1)
        return -1;
    sleep_for_ms(static_cast<int64_t>(seconds) * 1000);
    return 0;
}

int qx_sleep_remaining(int seconds)
{
    if (seconds < 1)
        return -1;
    int64_t start = monotonic_ms();
    sleep_for_ms(static_cast<int64_t>(seconds) * 1000);
    int64_t elapsed = monotonic_ms() - start;
    int64_t whole = elapsed / 1000 + ((elapsed % 1000) > 500 ? 1 : 0);
    int64_t left = static_cast<int64_t>(seconds) - whole;
    return left < INT_MIN ? INT_MIN : static_cast<int>(left);
}
