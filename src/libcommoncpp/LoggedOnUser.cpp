#include "libcommoncpp/LoggedOnUser.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/qx_log.h"

namespace {

bool list_pids(std::vector<pid_t>& out)
{
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*e->d_name && !*end && pid > 0)
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    std::sort(out.begin(), out.end());
    return true;
}

// The base name of the process's executable, "unknown" when it cannot be read.
std::string image_name(pid_t pid)
{
    char target[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "unknown";
    std::string path(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool equals_nocase(const std::string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int open_process(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A pidfd that closes itself.
struct ProcessFd {
    int fd;
    explicit ProcessFd(int f) : fd(f) {}
    ~ProcessFd()
    {
        if (fd >= 0)
            close(fd);
    }
    ProcessFd(const ProcessFd&) = delete;
    ProcessFd& operator=(const ProcessFd&) = delete;
};

// The first qualifying process: the desktop shell first, then, unless
// explorerOnly, any process. On success *fd holds the winner's pidfd.
plat::Token* search(int forPrimaryUse, int explorerOnly, int* fd)
{
    EnablePrivilege(u"SeDebugPrivilege");
    if (forPrimaryUse == 1)
        EnablePrivilege(u"SeAssignPrimaryTokenPrivilege");
    std::vector<pid_t> pids;
    if (!list_pids(pids))
        return nullptr;
    for (int pass = 0; pass < (explorerOnly ? 1 : 2); ++pass) {
        for (pid_t pid : pids) {
            int pfd = open_process(pid);
            if (pfd < 0)
                continue;  // gone, or not ours to open
            ProcessFd process(pfd);
            if (pass == 0 && !equals_nocase(image_name(pid), "explorer.exe"))
                continue;
            if (plat::Token* token = GetInteractiveProcessToken(pfd, forPrimaryUse)) {
                if (fd) {
                    *fd = process.fd;
                    process.fd = -1;
                }
                return token;
            }
        }
    }
    return nullptr;
}

// "S-1-<authority>-<sub>-..." split into its numbers; false when malformed.
bool parse_sid(const char* sid, std::vector<unsigned long>& parts)
{
    if (!sid || (sid[0] != 'S' && sid[0] != 's') || sid[1] != '-')
        return false;
    const char* p = sid + 2;
    while (*p) {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
        char* end = nullptr;
        parts.push_back(std::strtoul(p, &end, 10));
        p = end;
        if (*p == '-' && p[1])
            ++p;
        else if (*p)
            return false;
    }
    return parts.size() >= 2 && parts[0] == 1;
}

bool sid_is(const char* sid, std::initializer_list<unsigned long> expected)
{
    std::vector<unsigned long> parts;
    return parse_sid(sid, parts) && parts == std::vector<unsigned long>(expected);
}

}  // namespace

plat::Token* GetLoggedOnUserToken(int forPrimaryUse, int explorerOnly)
{
    return search(forPrimaryUse, explorerOnly, nullptr);
}

plat::Token* GetLoggedOnUserPrimaryToken() { return GetLoggedOnUserToken(1, 0); }

plat::Token* GetInteractiveProcessToken(int processFd, int)
{
    pid_t pid;
    if (!plat::pid_of_pidfd(processFd, pid))
        return nullptr;
    auto token = std::make_unique<plat::Token>();
    uid_t login_uid;
    if (!plat::credentials_of_process(pid, token->creds) || !plat::login_uid_of_process(pid, login_uid))
        return nullptr;
    // Still the same process: the pid was not reused while it was read.
    if (syscall(SYS_pidfd_send_signal, processFd, 0, nullptr, 0) != 0)
        return nullptr;
    if (login_uid != token->creds.uid)
        return nullptr;
    return token.release();
}

bool IsInteractiveSid(const char* sid) { return sid_is(sid, {1, 5, 4}); }

bool IsLocalSid(const char* sid) { return sid_is(sid, {1, 2, 0}); }

bool IsLogonSid(const char* sid)
{
    std::vector<unsigned long> parts;
    return parse_sid(sid, parts) && parts.size() == 5 && parts[1] == 5 && parts[2] == 5;
}

bool EnablePrivilege(const std::u16string& privilege)
{
    return plat::enable_privilege(privilege) == plat::PrivilegeResult::Enabled;
}

plat::Handle* SetThreadUserToken(plat::Token* token)
{
    if (!token || !plat::impersonate(token->creds))
        return nullptr;
    auto* thread = new plat::ThreadHandle;
    thread->tid = plat::current_tid();
    return thread;
}

plat::Handle* ImpersonateLoggedOnUserOnThread()
{
    std::unique_ptr<plat::Token> token(GetLoggedOnUserToken(1, 0));
    if (!token)
        return nullptr;
    return SetThreadUserToken(token.get());
}

void VX_StopLoggedOnUserImpersonation(plat::Handle* cookie)
{
    if (!cookie)
        return;
    // Only the impersonating thread itself can give its identity back.
    auto* thread = dynamic_cast<plat::ThreadHandle*>(cookie);
    if (!thread || thread->tid != plat::current_tid() || !plat::revert_to_self())
        QX_LOG(QX_LOG_ERROR, "VX_StopLoggedOnUserImpersonation", "SetThreadToken failed");
    plat::close_handle(cookie);
}

plat::Handle* VX_ImpersonateLoggedOnUserEx()
{
    std::unique_ptr<plat::Token> token(GetLoggedOnUserToken(1, 0));
    if (!token)
        return nullptr;
    auto* duplicate = new plat::Token(*token);
    if (!plat::impersonate(duplicate->creds)) {
        QX_LOG(QX_LOG_ERROR, "VX_ImpersonateLoggedOnUserEx", "ImpersonateLoggedOnUser failed");
        plat::close_handle(duplicate);
        return nullptr;
    }
    return duplicate;
}

void VX_TerminateUserImpersonationEx(plat::Handle* cookie)
{
    if (!plat::revert_to_self())
        QX_LOG(QX_LOG_ERROR, "VX_TerminateUserImpersonationEx", "Impersonation terminate failed");
    CloseHandleIfSet(cookie);
}

void CloseHandleIfSet(plat::Handle* handle)
{
    if (handle)
        plat::close_handle(handle);
}

std::string GetLoggedOnUserName()
{
    int fd = -1;
    std::unique_ptr<plat::Token> token(search(1, 0, &fd));
    if (!token)
        return std::string();
    ProcessFd process(fd);
    return GetProcessUserName(process.fd);
}

std::string GetProcessUserName(int processFd)
{
    pid_t pid;
    plat::Credentials creds;
    if (!plat::pid_of_pidfd(processFd, pid) || !plat::credentials_of_process(pid, creds))
        return std::string();
    return creds.user;
}
