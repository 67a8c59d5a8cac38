#include "platform/identity.h"

#include "platform/proc.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace plat {
namespace {

// What a thread gives up while it impersonates, to take it back after.
struct ThreadIdentity {
    bool active = false;
    uid_t euid = 0;
    gid_t egid = 0;
    std::vector<gid_t> groups;
    int dumpable = 1;
    Credentials creds;
};

thread_local ThreadIdentity t_identity;

// The C library's set*id functions change every thread of the process; the
// raw system calls change only the calling one.
long sys_setresuid(uid_t e) { return syscall(SYS_setresuid, static_cast<uid_t>(-1), e, static_cast<uid_t>(-1)); }
long sys_setresgid(gid_t e) { return syscall(SYS_setresgid, static_cast<gid_t>(-1), e, static_cast<gid_t>(-1)); }
long sys_setgroups(const std::vector<gid_t>& g) { return syscall(SYS_setgroups, g.size(), g.data()); }

bool thread_groups(std::vector<gid_t>& out)
{
    int n = static_cast<int>(syscall(SYS_getgroups, 0, nullptr));
    if (n < 0)
        return false;
    out.resize(static_cast<size_t>(n));
    if (n && syscall(SYS_getgroups, n, out.data()) != n)
        return false;
    return true;
}

void fill_account(uid_t uid, Credentials& out)
{
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) {
        out.user = pw.pw_name;
        out.home = pw.pw_dir;
    }
}

struct PrivilegeCaps {
    const char16_t* name;
    unsigned caps[3];
    int count;
};

// Each Windows privilege the system asks for, as the capabilities that grant
// the same on Linux.
const PrivilegeCaps kPrivileges[] = {
    {u"SeDebugPrivilege", {CAP_SYS_PTRACE}, 1},
    {u"SeAssignPrimaryTokenPrivilege", {CAP_SETUID, CAP_SETGID}, 2},
    {u"SeImpersonatePrivilege", {CAP_SETUID, CAP_SETGID}, 2},
    {u"SeTcbPrivilege", {CAP_SETUID, CAP_SETGID}, 2},
    {u"SeBackupPrivilege", {CAP_DAC_READ_SEARCH}, 1},
    {u"SeRestorePrivilege", {CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER}, 3},
    {u"SeTakeOwnershipPrivilege", {CAP_FOWNER, CAP_CHOWN}, 2},
    {u"SeShutdownPrivilege", {CAP_SYS_BOOT}, 1},
    {u"SeSystemtimePrivilege", {CAP_SYS_TIME}, 1},
    {u"SeLoadDriverPrivilege", {CAP_SYS_MODULE}, 1},
};

bool same_name(std::u16string_view a, const char16_t* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z')
            y = static_cast<char16_t>(y + 32);
        if (x != y)
            return false;
    }
    return i == a.size() && !b[i];
}

}  // namespace

void close_handle(Handle* handle) { delete handle; }

bool credentials_of_uid(uid_t uid, Credentials& out)
{
    passwd pw{}, *found = nullptr;
    char buf[4096];
    int rc = getpwuid_r(uid, &pw, buf, sizeof buf, &found);
    if (rc != 0 || !found) {
        errno = rc ? rc : ENOENT;
        return false;
    }
    out = Credentials{};
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    out.user = pw.pw_name;
    out.home = pw.pw_dir;
    int n = 32;
    for (int tries = 0; tries < 8; ++tries) {
        out.groups.resize(static_cast<size_t>(n));
        int want = n;
        if (getgrouplist(pw.pw_name, pw.pw_gid, out.groups.data(), &want) >= 0) {
            out.groups.resize(static_cast<size_t>(want));
            return true;
        }
        n = want > n ? want : n * 2;
    }
    out.groups.assign(1, pw.pw_gid);
    return true;
}

bool credentials_of_process(pid_t pid, Credentials& out)
{
    std::string text;
    if (!read_proc_file(pid, "status", text)) {
        errno = ESRCH;
        return false;
    }
    std::istringstream status(text);
    out = Credentials{};
    bool uid = false, gid = false;
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
        if (line.rfind("Uid:", 0) == 0) {
            uid = static_cast<bool>(fields >> out.uid);
        } else if (line.rfind("Gid:", 0) == 0) {
            gid = static_cast<bool>(fields >> out.gid);
        } else if (line.rfind("Groups:", 0) == 0) {
            gid_t g;
            while (fields >> g)
                out.groups.push_back(g);
        }
    }
    if (!uid || !gid) {
        errno = ESRCH;
        return false;
    }
    fill_account(out.uid, out);
    return true;
}

bool login_uid_of_process(pid_t pid, uid_t& out)
{
    std::string text;
    if (!read_proc_file(pid, "loginuid", text))
        return false;
    std::istringstream in(text);
    unsigned long v;
    if (!(in >> v) || v == 4294967295UL)
        return false;
    out = static_cast<uid_t>(v);
    return true;
}

bool pid_of_pidfd(int pidfd, pid_t& out)
{
    if (pidfd < 0) {
        errno = EBADF;
        return false;
    }
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            long pid = std::strtol(line.c_str() + 4, nullptr, 10);
            if (pid <= 0) {  // -1: the process has exited
                errno = ESRCH;
                return false;
            }
            out = static_cast<pid_t>(pid);
            return true;
        }
    }
    errno = EBADF;
    return false;
}

bool impersonate(const Credentials& creds)
{
    if (!revert_to_self())
        return false;
    ThreadIdentity saved;
    saved.euid = static_cast<uid_t>(syscall(SYS_geteuid));
    saved.egid = static_cast<gid_t>(syscall(SYS_getegid));
    if (!thread_groups(saved.groups))
        return false;
    saved.dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);

    // Groups and gid first: once the uid is the user's, the thread has lost
    // the right to set them.
    if (sys_setgroups(creds.groups) != 0)
        return false;
    if (sys_setresgid(creds.gid) != 0) {
        int e = errno;
        sys_setgroups(saved.groups);
        errno = e;
        return false;
    }
    if (sys_setresuid(creds.uid) != 0) {
        int e = errno;
        sys_setresgid(saved.egid);
        sys_setgroups(saved.groups);
        errno = e;
        return false;
    }
    saved.active = true;
    saved.creds = creds;
    t_identity = std::move(saved);
    return true;
}

bool revert_to_self()
{
    ThreadIdentity& t = t_identity;
    if (!t.active)
        return true;
    if (sys_setresuid(t.euid) != 0 || sys_setresgid(t.egid) != 0 || sys_setgroups(t.groups) != 0)
        return false;
    // A change of effective ids clears the dumpable flag for the whole
    // process; give it back.
    if (t.dumpable >= 0)
        prctl(PR_SET_DUMPABLE, t.dumpable, 0, 0, 0);
    t = ThreadIdentity{};
    return true;
}

const Credentials* thread_impersonation() { return t_identity.active ? &t_identity.creds : nullptr; }

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

PrivilegeResult enable_privilege(std::u16string_view name)
{
    const PrivilegeCaps* p = nullptr;
    for (const auto& entry : kPrivileges)
        if (same_name(name, entry.name))
            p = &entry;
    if (!p) {
        errno = EINVAL;
        return PrivilegeResult::UnknownName;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return PrivilegeResult::QueryFailed;
    bool change = false;
    for (int i = 0; i < p->count; ++i) {
        unsigned cap = p->caps[i];
        unsigned word = cap / 32, bit = 1u << (cap % 32);
        if ((data[word].permitted & bit) && !(data[word].effective & bit)) {
            data[word].effective |= bit;
            change = true;
        }
    }
    if (change && syscall(SYS_capset, &header, data) != 0)
        return PrivilegeResult::AdjustFailed;
    return PrivilegeResult::Enabled;
}

}  // namespace plat
