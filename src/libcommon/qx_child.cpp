// The process-wide table of our children and its reaper.
#include "libcommon/qx_child.h"

#include "platform/proc.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_file_verify.h"

extern char** environ;

namespace qx_child {
namespace {

// Ended children whose status stays readable; the oldest goes first beyond it.
constexpr size_t kEndedKept = 1024;

struct Entry {
    int pidfd = -1;  // closed once the child is collected
    bool ended = false;
    bool killed = false;  // ended by kill(): it reports exit code 1
    int exit_code = 0;
    uint64_t order = 0;  // when it ended, for the eviction
};

struct Table {
    std::mutex mu;
    std::condition_variable ended;
    std::unordered_map<pid_t, Entry> children;
    int wake = -1;  // eventfd: the reaper's set of pidfds changed
    bool reaper_started = false;
    uint64_t ended_order = 0;
    size_t ended_count = 0;
};

// Never freed: the reaper may run until the process's last instruction.
std::atomic<Table*> g_table{nullptr};

// A forked child that goes on without exec starts with no children of its
// own; the parent's table (and its lock, perhaps held by a thread that the
// fork did not copy) is left behind untouched.
void forget_table_in_child() { g_table.store(nullptr, std::memory_order_relaxed); }

Table* table()
{
    Table* t = g_table.load(std::memory_order_acquire);
    if (t)
        return t;
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_table_in_child); });
    auto* fresh = new Table;
    fresh->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_table.compare_exchange_strong(t, fresh, std::memory_order_acq_rel))
        return fresh;
    if (fresh->wake >= 0)
        close(fresh->wake);
    delete fresh;
    return t;
}

void wake_reaper(Table* t)
{
    uint64_t one = 1;
    if (t->wake >= 0 && write(t->wake, &one, sizeof one) < 0) {
        // The counter is far from full; nothing is lost when it is.
    }
}

// Under the lock.
void record_end(Table* t, Entry& e, const siginfo_t& info)
{
    if (e.pidfd >= 0)
        close(e.pidfd);
    e.pidfd = -1;
    e.ended = true;
    if (info.si_code == CLD_EXITED)
        e.exit_code = info.si_status;
    else if (e.killed && info.si_status == SIGKILL)
        e.exit_code = 1;
    else
        e.exit_code = 128 + info.si_status;
    e.order = ++t->ended_order;
    if (++t->ended_count > kEndedKept) {
        auto oldest = t->children.end();
        for (auto it = t->children.begin(); it != t->children.end(); ++it)
            if (it->second.ended && (oldest == t->children.end() || it->second.order < oldest->second.order))
                oldest = it;
        t->children.erase(oldest);
        --t->ended_count;
    }
    t->ended.notify_all();
}

// Collects the child when it has ended (a zombie); under the lock.
void try_collect(Table* t, Entry& e)
{
    if (e.ended || e.pidfd < 0)
        return;
    siginfo_t info{};
    int rc;
    do {
        rc = waitid(P_PIDFD, static_cast<id_t>(e.pidfd), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid != 0) {
        record_end(t, e, info);
    } else if (rc < 0 && errno == ECHILD) {
        // Someone waited for it against the rule: it has ended, its code is lost.
        info.si_code = CLD_EXITED;
        info.si_status = -1;
        record_end(t, e, info);
    }
}

void reaper(Table* t)
{
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    for (;;) {
        fds.assign(1, pollfd{t->wake, POLLIN, 0});
        pids.assign(1, 0);
        {
            std::lock_guard<std::mutex> lock(t->mu);
            for (auto& [pid, e] : t->children)
                if (!e.ended && e.pidfd >= 0) {
                    fds.push_back(pollfd{e.pidfd, POLLIN, 0});
                    pids.push_back(pid);
                }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (fds[0].revents) {
            uint64_t count;
            while (read(t->wake, &count, sizeof count) > 0) {
            }
        }
        std::lock_guard<std::mutex> lock(t->mu);
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            auto it = t->children.find(pids[i]);
            // The descriptor may have been closed and reused meanwhile.
            if (it != t->children.end() && it->second.pidfd == fds[i].fd)
                try_collect(t, it->second);
        }
    }
}

// Under the lock.
void start_reaper(Table* t)
{
    if (t->reaper_started)
        return;
    // The reaper takes no signal meant for the process's own threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(reaper, t).detach();
        t->reaper_started = true;
    } catch (const std::system_error&) {
        // Without a reaper children are still collected when asked about.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool pid_in_use(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The entry of a child in the table, or end(); an ended child whose pid now
// belongs to another process is dropped. Under the lock.
std::unordered_map<pid_t, Entry>::iterator find(Table* t, pid_t pid)
{
    auto it = t->children.find(pid);
    if (it == t->children.end())
        return it;
    try_collect(t, it->second);
    if (it->second.ended && pid_in_use(pid)) {
        t->children.erase(it);
        --t->ended_count;
        return t->children.end();
    }
    return it;
}

struct Prepared {
    std::vector<char*> argv;
    char** envp = nullptr;
    std::vector<char*> env_storage;
    std::vector<std::string> candidates;  // paths to try, for a launch by name
    std::vector<gid_t> groups;
};

[[noreturn]] void run_child(const Spec& spec, Prepared& p, int report)
{
    // Only system calls from here on: the other threads' locks were copied
    // in whatever state they had.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (spec.new_session)
        setsid();
    int err = 0;
    if (spec.creds) {
        const plat::Credentials& c = *spec.creds;
        if (syscall(SYS_setgroups, p.groups.size(), p.groups.data()) != 0 ||
            syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0 || syscall(SYS_setresuid, c.uid, c.uid, c.uid) != 0)
            err = errno;
    }
    for (int i = 0; i < 3 && err == 0; ++i)
        if (spec.stdio[i] >= 0 && dup2(spec.stdio[i], i) < 0)
            err = errno;
    if (err == 0) {
        syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        if (spec.exec_fd >= 0) {
            syscall(SYS_execveat, spec.exec_fd, "", p.argv.data(), p.envp, AT_EMPTY_PATH);
            err = errno;
        } else {
            err = ENOENT;
            for (const std::string& c : p.candidates) {
                execve(c.c_str(), p.argv.data(), p.envp);
                if (errno == EACCES)
                    err = EACCES;  // kept unless a later candidate runs
                else if (errno != ENOENT && errno != ENOTDIR) {
                    err = errno;
                    break;
                }
            }
        }
    }
    ssize_t ignored = write(report, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

}  // namespace

int spawn(const Spec& spec, pid_t* out)
{
    if (!out || spec.argv.empty() || (spec.exec_fd < 0 && spec.path.empty()))
        return EINVAL;
    // Everything the child needs is made before the fork.
    Prepared p;
    for (const std::string& a : spec.argv)
        p.argv.push_back(const_cast<char*>(a.c_str()));
    p.argv.push_back(nullptr);
    if (spec.env) {
        for (const std::string& v : *spec.env)
            p.env_storage.push_back(const_cast<char*>(v.c_str()));
        p.env_storage.push_back(nullptr);
        p.envp = p.env_storage.data();
    } else {
        p.envp = environ;
    }
    if (spec.exec_fd < 0) {
        if (spec.path.find('/') != std::string::npos) {
            p.candidates.push_back(spec.path);
        } else {
            const char* path = std::getenv("PATH");
            std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
            size_t start = 0;
            for (;;) {
                size_t colon = dirs.find(':', start);
                std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
                p.candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + spec.path);
                if (colon == std::string::npos)
                    break;
                start = colon + 1;
            }
        }
    }
    if (spec.creds)
        p.groups = spec.creds->groups;

    Table* t = table();
    {
        std::lock_guard<std::mutex> lock(t->mu);
        start_reaper(t);
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(report[0]);
        close(report[1]);
        return err;
    }
    if (pid == 0)
        run_child(spec, p, report[1]);
    close(report[1]);
    // Our child, not yet collected by anyone: the pid cannot name another.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int pidfd_err = pidfd < 0 ? errno : 0;
    int child_err = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_err) || pidfd < 0) {
        if (n != static_cast<ssize_t>(sizeof child_err))
            ::kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0)
            close(pidfd);
        if (n == static_cast<ssize_t>(sizeof child_err))
            return child_err ? child_err : ENOEXEC;
        return pidfd_err;
    }
    {
        std::lock_guard<std::mutex> lock(t->mu);
        auto it = t->children.find(pid);
        if (it != t->children.end() && it->second.ended)
            --t->ended_count;
        t->children[pid] = Entry{pidfd};
    }
    wake_reaper(t);
    *out = pid;
    return 0;
}

State state(pid_t pid, int* exit_code)
{
    Table* t = g_table.load(std::memory_order_acquire);
    if (!t || pid <= 0)
        return State::NotChild;
    std::lock_guard<std::mutex> lock(t->mu);
    auto it = find(t, pid);
    if (it == t->children.end())
        return State::NotChild;
    if (!it->second.ended)
        return State::Running;
    if (exit_code)
        *exit_code = it->second.exit_code;
    return State::Ended;
}

State wait(pid_t pid, int* exit_code, int timeout_ms)
{
    Table* t = g_table.load(std::memory_order_acquire);
    if (!t || pid <= 0)
        return State::NotChild;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    std::unique_lock<std::mutex> lock(t->mu);
    for (;;) {
        auto it = find(t, pid);
        if (it == t->children.end())
            return State::NotChild;
        if (it->second.ended) {
            if (exit_code)
                *exit_code = it->second.exit_code;
            return State::Ended;
        }
        // Woken by the reaper; the look at the child again every so often
        // collects it even if the reaper could not be started.
        if (timeout_ms < 0)
            t->ended.wait_for(lock, std::chrono::milliseconds(200));
        else if (t->ended.wait_until(lock, deadline) == std::cv_status::timeout) {
            it = find(t, pid);
            if (it == t->children.end())
                return State::NotChild;
            if (!it->second.ended)
                return State::Running;
        }
    }
}

int kill(pid_t pid)
{
    Table* t = g_table.load(std::memory_order_acquire);
    if (!t || pid <= 0)
        return ECHILD;
    std::lock_guard<std::mutex> lock(t->mu);
    auto it = find(t, pid);
    if (it == t->children.end())
        return ECHILD;
    Entry& e = it->second;
    if (e.ended)
        return ESRCH;
    e.killed = true;
    if (syscall(SYS_pidfd_send_signal, e.pidfd, SIGKILL, nullptr, 0) != 0) {
        int err = errno;
        e.killed = false;
        return err;
    }
    return 0;
}

int open_verified(const char* path, const char* signer)
{
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EACCES;
    }
    if (fd < 0)
        qx_save_last_error();
    if (qx_file_verify_fd(fd, path, signer, QX_SIGNATURE_TYPE, QX_DEFAULT_KILLDATE) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool stat_field(pid_t pid, int field, std::string& out)
{
    if (pid <= 0 || field < 1)
        return false;
    std::string text;
    if (!plat::read_proc_file(pid, "stat", text))
        return false;
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    if (field == 1) {
        out = text.substr(0, open > 0 ? open - 1 : 0);
        return !out.empty();
    }
    if (field == 2) {
        out = text.substr(open + 1, close - open - 1);
        return true;
    }
    // Fields 3 onwards follow the command name, one blank apart.
    size_t pos = close + 2;
    for (int f = 3; pos <= text.size(); ++f) {
        size_t end = text.find_first_of(" \n", pos);
        if (end == std::string::npos)
            end = text.size();
        if (f == field) {
            out = text.substr(pos, end - pos);
            return !out.empty();
        }
        pos = end + 1;
    }
    return false;
}

bool start_time(pid_t pid, uint64_t* ticks)
{
    std::string v;
    if (!ticks || !stat_field(pid, 22, v))
        return false;
    char* end = nullptr;
    *ticks = std::strtoull(v.c_str(), &end, 10);
    return end && *end == '\0';
}

int watch_end(pid_t pid, uint64_t started)
{
    if (pid <= 0)
        return -1;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return -1;
    // The descriptor holds the process it was opened on: its start time,
    // read after the open, tells whether that is the one meant.
    uint64_t now = 0;
    std::string state;
    if (!start_time(pid, &now) || now != started || !stat_field(pid, 3, state) || state == "Z" || state == "X") {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace qx_child
