// Processes over /proc, pidfds and the child table.
#include "libcommon/qx_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/qx_child.h"
#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommon/qx_registry.h"
#include "libcommon/qx_string.h"
#include "libcommon/qx_url.h"
#include "platform/folders.h"
#include "platform/proc.h"

namespace {

constexpr size_t kNameMax = sizeof(qx_process_info::name);
constexpr size_t kPathMax = sizeof(qx_process_info::path);

std::string proc_file(uint32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The executable's path from /proc/<pid>/exe, without the kernel's mark of a
// file that has since been removed.
bool exe_path(uint32_t pid, std::string& out)
{
    std::string link = proc_file(pid, "exe");
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        qx_save_last_error();
        return false;
    }
    out.assign(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (out.size() > deleted.size() && out.compare(out.size() - deleted.size(), deleted.size(), deleted) == 0)
        out.resize(out.size() - deleted.size());
    return !out.empty();
}

std::string base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a process whose executable cannot be read was started under: its
// short command name, or the file name of its argv[0] where the command name
// is that name cut at 15 characters.
bool started_name(uint32_t pid, std::string& out)
{
    std::string comm;
    if (!qx_child::stat_field(static_cast<pid_t>(pid), 2, comm) || comm.empty())
        return false;
    out = comm;
    if (comm.size() == 15) {
        std::string cmdline;
        plat::read_proc_file(static_cast<pid_t>(pid), "cmdline", cmdline);
        const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        std::string base = base_name(argv0);
        if (base.size() > comm.size() && base.compare(0, comm.size(), comm) == 0)
            out = base;
    }
    return true;
}

void copy_text(char* to, size_t size, const std::string& from)
{
    size_t n = from.size() < size - 1 ? from.size() : size - 1;
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

// One process's record; false when it is gone.
bool read_record(uint32_t pid, qx_process_info& rec)
{
    std::memset(&rec, 0, sizeof rec);
    rec.pid = pid;
    std::string path, name;
    if (exe_path(pid, path)) {
        name = base_name(path);
    } else if (started_name(pid, name)) {
        path = name;
    } else {
        return false;
    }
    copy_text(rec.name, kNameMax, name);
    copy_text(rec.path, kPathMax, path);
    return true;
}

// The pids of /proc in ascending order.
bool list_pids(std::vector<uint32_t>& out)
{
    DIR* dir = opendir("/proc");
    if (!dir) {
        qx_save_last_error();
        return false;
    }
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && pid > 0 && pid <= UINT32_MAX)
            out.push_back(static_cast<uint32_t>(pid));
    }
    closedir(dir);
    return true;
}

// ---- the right to inspect other users' processes ----

bool caps(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

constexpr unsigned kPtraceWord = CAP_SYS_PTRACE / 32;
constexpr unsigned kPtraceBit = 1u << (CAP_SYS_PTRACE % 32);

bool ptrace_effective()
{
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return caps(data) && (data[kPtraceWord].effective & kPtraceBit);
}

// ---- pidfds of processes that are not ours ----

int open_pidfd(uint32_t pid)
{
    if (pid == 0 || pid > INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// The result for a process that cannot be opened.
int open_failure(int err)
{
    switch (err) {
    case EPERM:
    case EACCES:
        return QX_ERR_PERMISSION;
    case ESRCH:
    case EINVAL:
        return QX_ERR_NO_ENTRY;
    default:
        return QX_ERR_GENERAL;
    }
}

bool is_zombie(uint32_t pid)
{
    std::string s;
    return !qx_child::stat_field(static_cast<pid_t>(pid), 3, s) || s == "Z" || s == "X";
}

// The exit code of a process that is a zombie now; our form of a wait status.
bool zombie_exit_code(uint32_t pid, uint32_t* code)
{
    std::string s;
    if (!is_zombie(pid) || !qx_child::stat_field(static_cast<pid_t>(pid), 52, s))
        return false;
    int status = std::atoi(s.c_str());
    if (WIFEXITED(status))
        *code = static_cast<uint32_t>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        *code = 128u + static_cast<uint32_t>(WTERMSIG(status));
    else
        return false;
    return true;
}

int signal_kill(uint32_t pid)
{
    int err = qx_child::kill(static_cast<pid_t>(pid));
    if (err == 0)
        return QX_OK;
    if (err != ECHILD) {
        qx_set_last_error(err);
        return QX_ERR_FAILED;
    }
    int fd = open_pidfd(pid);
    if (fd < 0) {
        qx_save_last_error();
        return QX_ERR_FAILED;
    }
    int rc = static_cast<int>(syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0));
    if (rc != 0)
        qx_save_last_error();
    close(fd);
    return rc == 0 ? QX_OK : QX_ERR_FAILED;
}

// ---- launching ----

// The command line as the log shows it: the executable quoted, then each
// argument and a blank; one with a blank in it quoted unless it is an option
// (always quoted, options aside, for the elevated form).
std::string command_line(const char* executable, int argc, const char* const* argv, bool admin)
{
    std::string line;
    if (!admin)
        line = std::string("\"") + executable + "\" ";
    for (int i = 0; argv && i < argc; ++i) {
        const char* a = argv[i];
        if (!a)
            continue;
        if (a[0] == '-' || (!admin && !std::strchr(a, ' ')))
            line += std::string(a) + " ";
        else
            line += std::string("\"") + a + "\" ";
    }
    return line;
}

std::vector<std::string> argument_vector(const std::string& first, int argc, const char* const* argv)
{
    std::vector<std::string> out{first};
    for (int i = 0; argv && i < argc; ++i)
        if (argv[i])
            out.emplace_back(argv[i]);
    return out;
}

// pkexec runs the file by its path, not our descriptor: it must be the file
// that was checked, and nobody but root may be able to replace it (its
// folders owned by root and writable by nobody else, or sticky).
bool only_root_may_replace(const std::string& path, int fd)
{
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0)
        return false;
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino || opened.st_uid != 0 ||
        (opened.st_mode & 022))
        return false;
    std::string dir = path;
    while (dir.size() > 1) {
        size_t slash = dir.rfind('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        struct stat d;
        if (stat(dir.c_str(), &d) != 0 || d.st_uid != 0 || ((d.st_mode & 022) && !(d.st_mode & S_ISVTX)))
            return false;
    }
    return true;
}

// Waits for pkexec to have started the program (it becomes the program) or
// to have ended: 0 when the program runs or ran, else the error to report.
int await_elevation(pid_t pid, const std::string& program)
{
    const std::string expected = base_name(program).substr(0, 15);
    for (;;) {
        int code = 0;
        qx_child::State s = qx_child::wait(pid, &code, 20);
        if (s == qx_child::State::Ended)
            // 126: the user declined or was not allowed; 127: no answer could be had.
            return code == 126 || code == 127 ? EACCES : 0;
        if (s == qx_child::State::NotChild)
            return ECHILD;
        std::string comm;
        if (qx_child::stat_field(pid, 2, comm) && comm == expected)
            return 0;
    }
}

}  // namespace

// ---- listing and look-up ------------------------------------------------------

qx_list* qx_get_process_list()
{
    // Only the calling thread's rights change (capabilities are per thread).
    const bool had = ptrace_effective();
    if (!had)
        set_debug_priv(1);
    qx_list* list = nullptr;
    std::vector<uint32_t> pids;
    if (list_pids(pids) && (list = qx_list_create())) {
        for (uint32_t pid : pids) {
            auto* rec = static_cast<qx_process_info*>(qx_malloc(sizeof(qx_process_info)));
            if (!rec)
                break;
            if (!read_record(pid, *rec) || qx_list_append(list, rec) != 0)
                qx_free(rec);
        }
        if (qx_list_is_empty(list) == 0) {
            qx_list_free_nodes(list);
            list = nullptr;
        }
    }
    if (!had)
        set_debug_priv(0);
    return list;
}

int qx_find_process(const char* name_or_path, qx_process_info* info)
{
    if (!name_or_path || !info)
        return QX_ERR_FAILED;
    qx_list* list = qx_get_process_list();
    int result = QX_ERR_FAILED;
    for (qx_list* n = qx_list_first(list); n; n = qx_list_next(n)) {
        auto* rec = static_cast<qx_process_info*>(n->data);
        if (strncasecmp(rec->name, name_or_path, kNameMax) == 0 || strncasecmp(rec->path, name_or_path, kPathMax) == 0) {
            *info = *rec;
            result = QX_OK;
            break;
        }
    }
    qx_list_free(list, qx_free);
    return result;
}

qx_list* qx_find_processes_by_name(const char* name)
{
    if (!name)
        return nullptr;
    qx_list* list = qx_get_process_list();
    if (!list)
        return nullptr;
    qx_list* found = qx_list_create();
    for (qx_list* n = qx_list_first(list); found && n; n = qx_list_next(n)) {
        auto* rec = static_cast<qx_process_info*>(n->data);
        if (std::strncmp(rec->name, name, kNameMax) != 0)
            continue;
        auto* copy = static_cast<qx_process_info*>(qx_malloc(sizeof(qx_process_info)));
        if (!copy)
            continue;
        *copy = *rec;
        if (qx_list_append(found, copy) != 0)
            qx_free(copy);
    }
    qx_list_free(list, qx_free);
    return found;
}

int qx_get_process_name(uint32_t pid, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return QX_ERR_FAILED;
    buffer[0] = '\0';
    qx_process_info rec;
    if (!read_record(pid, rec) || std::strlen(rec.name) + 1 > size)
        return QX_ERR_FAILED;
    std::memcpy(buffer, rec.name, std::strlen(rec.name) + 1);
    return QX_OK;
}

int qx_get_process_path(uint32_t pid, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return QX_ERR_FAILED;
    buffer[0] = '\0';
    qx_process_info rec;
    if (!read_record(pid, rec) || !std::strchr(rec.path, '/') || std::strlen(rec.path) + 1 > size)
        return QX_ERR_FAILED;
    std::memcpy(buffer, rec.path, std::strlen(rec.path) + 1);
    return QX_OK;
}

int64_t qx_get_parent_pid()
{
    // 0 when the parent lies outside our PID namespace: there is none to name.
    pid_t parent = getppid();
    return parent > 0 ? parent : -1;
}

int64_t qx_get_parent_pid_of(uint32_t pid)
{
    std::string s;
    if (pid > INT_MAX || !qx_child::stat_field(static_cast<pid_t>(pid), 4, s))
        return -1;
    long parent = std::strtol(s.c_str(), nullptr, 10);
    return parent > 0 ? parent : -1;
}

int qx_is_child_of_current_process(uint32_t pid)
{
    return qx_get_parent_pid_of(pid) == static_cast<int64_t>(getpid()) ? QX_OK : QX_ERR_FAILED;
}

int qx_is_name_of_this_process(const char* name)
{
    static const char* fn = "qx_is_name_of_this_process";
    if (!name) {
        QX_LOG(QX_LOG_DEBUG, fn, "Passed in process name is NULL");
        return QX_ERR_FAILED;
    }
    char own[kNameMax];
    if (qx_get_process_name(static_cast<uint32_t>(getpid()), own, sizeof own) != 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "Could not get process name");
        return QX_ERR_FAILED;
    }
    if (strcasecmp(own, name) != 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "Match Failed : Process names are '%s' and '%s'", own, name);
        return QX_ERR_FAILED;
    }
    return QX_OK;
}

int qx_is_current_process_path_match(const char* path)
{
    char own[kPathMax];
    if (qx_get_process_path(static_cast<uint32_t>(getpid()), own, sizeof own) != 0)
        own[0] = '\0';
    QX_LOG(QX_LOG_DEBUG, "qx_is_current_process_path_match", "Process name: %s.", own);
    return path && own[0] && std::strncmp(own, path, kPathMax) == 0 ? QX_OK : QX_ERR_FAILED;
}

// ---- termination and state ----------------------------------------------------

int qx_process_kill(uint32_t pid) { return signal_kill(pid); }

int qx_process_kill_by_name(const char* name)
{
    if (!name)
        return QX_ERR_FAILED;
    std::vector<uint32_t> pids;
    if (!list_pids(pids))
        return QX_ERR_FAILED;
    const uint32_t self = static_cast<uint32_t>(getpid());
    for (uint32_t pid : pids) {
        qx_process_info rec;
        if (pid == self || !read_record(pid, rec) || std::strncmp(rec.name, name, kNameMax) != 0)
            continue;
        if (qx_child::kill(static_cast<pid_t>(pid)) != ECHILD)
            continue;  // a child of ours: ended now, or already
        // Another process: held by a pidfd before its name is read once more,
        // so a pid taken over by another program in between is spared.
        int fd = open_pidfd(pid);
        if (fd < 0)
            continue;
        if (read_record(pid, rec) && std::strncmp(rec.name, name, kNameMax) == 0)
            syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        close(fd);
    }
    return QX_OK;
}

int qx_process_terminate(uint32_t pid) { return qx_process_kill(pid); }

int qx_process_terminate_by_name(const char* name) { return qx_process_kill_by_name(name); }

int qx_proc_exists(uint32_t pid)
{
    if (qx_child::state(static_cast<pid_t>(pid)) != qx_child::State::NotChild)
        return QX_OK;
    int fd = open_pidfd(pid);
    if (fd >= 0) {
        close(fd);
        return QX_OK;
    }
    int err = errno;
    qx_set_last_error(err);
    QX_LOG_LAST_ERROR(QX_LOG_WARN, "qx_proc_exists", "OpenProcess has failed. pid = %u", pid);
    return open_failure(err);
}

int qx_proc_is_running(uint32_t pid)
{
    switch (qx_child::state(static_cast<pid_t>(pid))) {
    case qx_child::State::Running:
        return QX_OK;
    case qx_child::State::Ended:
        return QX_ERR_NO_ENTRY;
    case qx_child::State::NotChild:
        break;
    }
    int fd = open_pidfd(pid);
    if (fd < 0) {
        int err = errno;
        qx_set_last_error(err);
        return open_failure(err);
    }
    close(fd);
    return is_zombie(pid) ? QX_ERR_NO_ENTRY : QX_OK;
}

int qx_try_get_process_exit_code(uint32_t pid, uint32_t* exit_code, int attempts, int delay_ms)
{
    static const char* fn = "qx_try_get_process_exit_code";
    if (attempts < 1 || !exit_code)
        return QX_ERR_FAILED;
    int result = QX_ERR_FAILED;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (qx_proc_exists(pid) != 0) {
            QX_LOG(QX_LOG_INFO, fn, " Process with pid %d doesn't exist.", static_cast<int>(pid));
            *exit_code = 0;
            return QX_OK;
        }
        QX_LOG(QX_LOG_DEBUG, fn, "Attempt(%d) to collect exitcode of process(id:%d).", attempt, static_cast<int>(pid));
        int code = 0;
        switch (qx_child::state(static_cast<pid_t>(pid), &code)) {
        case qx_child::State::Ended:
            *exit_code = static_cast<uint32_t>(code);
            result = QX_OK;
            break;
        case qx_child::State::Running:
            result = QX_ERR_FAILED;
            break;
        case qx_child::State::NotChild: {
            int fd = open_pidfd(pid);
            if (fd < 0) {
                int err = errno;
                qx_set_last_error(err);
                QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "OpenProcess has failed.pid=%u", pid);
                result = open_failure(err);
                break;
            }
            close(fd);
            if (!is_zombie(pid)) {
                result = QX_ERR_FAILED;
            } else if (zombie_exit_code(pid, exit_code)) {
                result = QX_OK;
            } else {
                qx_set_last_error(ESRCH);
                QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "GetExitCodeProcess has failed.pid=%u", pid);
                result = QX_ERR_GENERAL;
            }
            break;
        }
        }
        if (result == QX_OK) {
            QX_LOG(QX_LOG_DEBUG, fn, "Collected exitcode(%u) of process(id:%d).", *exit_code, static_cast<int>(pid));
            return QX_OK;
        }
        if (result == QX_ERR_FAILED)
            QX_LOG(QX_LOG_TRACE, fn, "Process(pid=%u) is still running.", pid);
        if (attempt < attempts && delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    return result;
}

int qx_wait_for_process(uint32_t pid, uint32_t* exit_code)
{
    static const char* fn = "qx_wait_for_process";
    int code = 0;
    switch (qx_child::state(static_cast<pid_t>(pid))) {
    case qx_child::State::Ended:
        return QX_ERR_NO_ENTRY;
    case qx_child::State::Running:
        if (qx_child::wait(static_cast<pid_t>(pid), &code) != qx_child::State::Ended) {
            qx_set_last_error(ECHILD);
            QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "WaitForSingleObject failed. hProcess=%u, pid=%u, (%d).", 0u, pid,
                              ECHILD);
            return QX_ERR_GENERAL;
        }
        if (exit_code)
            *exit_code = static_cast<uint32_t>(code);
        return QX_OK;
    case qx_child::State::NotChild:
        break;
    }
    int fd = open_pidfd(pid);
    if (fd < 0) {
        int err = errno;
        qx_set_last_error(err);
        QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "OpenProcess failed pid=%u, (%d).", pid, err);
        return open_failure(err);
    }
    const unsigned handle = static_cast<unsigned>(fd);
    if (is_zombie(pid)) {
        close(fd);
        return QX_ERR_NO_ENTRY;
    }
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int err = errno;
        qx_set_last_error(err);
        QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "WaitForSingleObject failed. hProcess=%u, pid=%u, (%d).", handle, pid, err);
        close(fd);
        return QX_ERR_GENERAL;
    }
    uint32_t collected = 0;
    // The code of another's child can be had only while it is a zombie.
    bool ok = zombie_exit_code(pid, &collected);
    close(fd);
    if (!ok) {
        qx_set_last_error(ESRCH);
        QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "GetExitCodeProcess failed after wait. hProcess=%u, pid=%u, (%d).", handle,
                          pid, ESRCH);
        return QX_ERR_GENERAL;
    }
    if (exit_code)
        *exit_code = collected;
    return QX_OK;
}

int set_debug_priv(int enable)
{
    static const char* fn = "set_debug_priv";
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        qx_save_last_error();
        QX_LOG_LAST_ERROR(QX_LOG_DEBUG, fn, "OpenProcessToken failed.");
        return QX_ERR_FAILED;
    }
    if (!(data[kPtraceWord].permitted & kPtraceBit)) {
        QX_LOG(QX_LOG_DEBUG, fn, "The token does not have the specified privilege.");
        return QX_ERR_FAILED;
    }
    if (enable)
        data[kPtraceWord].effective |= kPtraceBit;
    else
        data[kPtraceWord].effective &= ~kPtraceBit;
    if (syscall(SYS_capset, &header, data) != 0) {
        qx_save_last_error();
        QX_LOG_LAST_ERROR(QX_LOG_DEBUG, fn, "AdjustTokenPrivileges error.");
        return QX_ERR_FAILED;
    }
    return QX_OK;
}

// ---- launching -----------------------------------------------------------------

uint32_t qx_launch_process_return_pid(const char* executable, int argc, const char* const* argv, const char* signer,
                                      int hide)
{
    static const char* fn = "qx_launch_process_return_pid";
    if (!executable)
        return 0;
    int fd = -1;
    if (signer && (fd = qx_child::open_verified(executable, signer)) < 0)
        return 0;
    QX_LOG(QX_LOG_DEBUG, fn, "Launching executable (%s) with args (%s)", executable,
           command_line(executable, argc, argv, false).c_str());
    qx_child::Spec spec;
    spec.exec_fd = fd;
    spec.path = executable;
    spec.argv = argument_vector(executable, argc, argv);
    spec.new_session = hide != 0;
    pid_t pid = 0;
    int err = qx_child::spawn(spec, &pid);
    if (fd >= 0)
        close(fd);
    if (err != 0) {
        qx_set_last_error(err);
        QX_LOG(QX_LOG_DEBUG, fn, "Failed to create process");
        return 0;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "Child process created successfully");
    return static_cast<uint32_t>(pid);
}

int qx_launch_process(const char* executable, int argc, const char* const* argv, const char* signer)
{
    if (!executable || !*executable)
        return QX_ERR_INVALID;
    return qx_launch_process_return_pid(executable, argc, argv, signer, 0) != 0 ? QX_OK : QX_ERR_FAILED;
}

namespace {

// The argument line split as a command line: its first 2,047 characters into
// at most 255 arguments.
struct SplitLine {
    char text[2048] = {};
    char* argv[256] = {};
    int argc = 0;
    explicit SplitLine(const char* line)
    {
        if (!line)
            return;
        std::strncpy(text, line, sizeof text - 1);
        qx_str_tokenize(text, &argc, argv, 255);
    }
};

}  // namespace

uint32_t qx_launch_process_with_args(const char* executable, const char* argument_line, const char* signer)
{
    SplitLine split(argument_line);
    return qx_launch_process_return_pid(executable, split.argc, split.argv, signer, 0);
}

int qx_launch_process_cmdline(const char* executable, const char* argument_line, const char* signer)
{
    SplitLine split(argument_line);
    return qx_launch_process(executable, split.argc, split.argv, signer);
}

int qx_launch_process_as_admin(const char* executable, int argc, const char* const* argv, const char* signer)
{
    static const char* fn = "qx_launch_process_as_admin";
    if (!executable || !*executable)
        return QX_ERR_FAILED;
    int fd = -1;
    if (signer && (fd = qx_child::open_verified(executable, signer)) < 0)
        return QX_ERR_FAILED;
    QX_LOG(QX_LOG_DEBUG, fn, "launching executable (%s) with args (%s)", executable,
           command_line(executable, argc, argv, true).c_str());
    int err = 0;
    qx_child::Spec spec;
    if (geteuid() == 0) {
        spec.exec_fd = fd;
        spec.path = executable;
        spec.argv = argument_vector(executable, argc, argv);
        spec.new_session = true;
        pid_t pid = 0;
        err = qx_child::spawn(spec, &pid);
    } else {
        // pkexec asks the user (on the terminal or through the session's
        // agent) and then becomes the program, so the terminal stays.
        std::string pkexec, program;
        char real[PATH_MAX];
        if (!plat::under_root("/usr/bin/pkexec", pkexec)) {
            err = EINVAL;
        } else if (!realpath(executable, real)) {
            err = errno;
        } else if (fd >= 0 && !only_root_may_replace(real, fd)) {
            QX_LOG(QX_LOG_ERROR, fn, "%s may be replaced by others than root", real);
            err = EPERM;
        } else {
            program = real;
            spec.path = pkexec;
            spec.argv = argument_vector(pkexec, 0, nullptr);
            spec.argv.push_back(program);
            for (int i = 0; argv && i < argc; ++i)
                if (argv[i])
                    spec.argv.emplace_back(argv[i]);
            pid_t pid = 0;
            err = qx_child::spawn(spec, &pid);
            if (err == 0)
                err = await_elevation(pid, program);
        }
    }
    if (fd >= 0)
        close(fd);
    if (err != 0) {
        qx_set_last_error(err);
        QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "Failed to create process.");
        return QX_ERR_FAILED;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "child process created successfully with admin privs.");
    return QX_OK;
}

// ---- the default browser ---------------------------------------------------------

int qx_get_legacy_browser(char* buffer, size_t size)
{
    return qx_reg_get_value_string("\\HKEY_CLASSES_ROOT\\http\\shell\\open\\command\\", buffer, size, 0) == 0
               ? QX_OK
               : QX_ERR_FAILED;
}

namespace {

// The program of a command line: the text in its leading quotes, or up to
// the first blank.
std::string program_of(const std::string& command)
{
    size_t start = command.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::string();
    if (command[start] == '"') {
        size_t end = command.find('"', start + 1);
        return command.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    }
    size_t end = command.find_first_of(" \t", start);
    return command.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct BrowserOption {
    const char* executable;
    const char* option;
    const char* line;
};

const BrowserOption kBrowsers[] = {
    {"firefox.exe", "-new-window", "using firefox"},
    {"iexplore.exe", "-new", "using internet explorer"},
    {"chrome.exe", "--new-window", "using chrome"},
    {"opera.exe", "newwindow", "using opera"},
};

}  // namespace

int qx_launch_default_browser(const char* url, int length)
{
    static const char* fn = "qx_launch_default_browser";
    if (!url)
        return QX_ERR_FAILED;
    // Only web addresses: anything else becomes one, so the browser never
    // takes the text for an option or a local file.
    const bool complete = qx_url_is_web(url) == 0;
    std::string target = complete ? url : std::string("http://") + url;
    if (!complete)
        QX_LOG(QX_LOG_WARN, fn, "url is not complete");
    size_t limit = length > 0 ? static_cast<size_t>(length) + (complete ? 0 : 7) : (complete ? 0 : 7);
    if (limit > 2083)
        limit = 2083;
    if (target.size() > limit) {
        QX_LOG(QX_LOG_WARN, fn, "did not copy all of URL");
        target.resize(limit);
    }

    char command[QX_REG_DATA_MAX];
    char prog_id[QX_REG_DATA_MAX];
    const char* choice =
        "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice\\"
        "ProgId";
    bool found = qx_reg_get_value_string(choice, prog_id, sizeof prog_id, 0) == 0;
    if (found) {
        std::string path = std::string("HKEY_CLASSES_ROOT\\") + prog_id + "\\shell\\open\\command\\";
        found = qx_reg_get_value_string(path.c_str(), command, sizeof command, 0) == 0;
    }
    if (!found) {
        QX_LOG(QX_LOG_ERROR, fn, "qx_reg_get_value_string failed for reg_path");
        if (qx_get_legacy_browser(command, sizeof command) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "qx_get_legacy_browser failed");
            return QX_ERR_FAILED;
        }
    }
    const std::string browser = program_of(command);
    char file[QX_PATH_MAX];
    if (browser.empty() || qx_path_get_file(browser.c_str(), file, sizeof file) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "qx_path_get_file failed");
        return QX_ERR_FAILED;
    }
    const char* option = "";
    const BrowserOption* known = nullptr;
    for (const BrowserOption& b : kBrowsers)
        if (strcasecmp(file, b.executable) == 0)
            known = &b;
    if (known) {
        option = known->option;
        QX_LOG(QX_LOG_DEBUG, fn, "%s", known->line);
    } else {
        QX_LOG(QX_LOG_WARN, fn, "using unknown browser");
    }
    const char* args[] = {option, target.c_str()};
    if (qx_launch_process(browser.c_str(), 2, args, nullptr) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "qx_launch_process failed");
        return QX_ERR_FAILED;
    }
    return QX_OK;
}
