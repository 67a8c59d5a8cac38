// Listings, look-ups, kills, states and exit codes, against real processes in
// the test's own PID namespace, checked against ps and /proc.
#include "libcommon/qx_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/processes.h"

namespace {

uint32_t launch(const std::string& exe, std::vector<const char*> args = {})
{
    return qx_launch_process_return_pid(exe.c_str(), static_cast<int>(args.size()), args.data(), nullptr, 0);
}

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string own_name()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(path.rfind('/') + 1);
}

std::vector<qx_process_info> records(qx_list* list)
{
    std::vector<qx_process_info> out;
    for (qx_list* n = qx_list_first(list); n; n = qx_list_next(n))
        out.push_back(*static_cast<qx_process_info*>(n->data));
    qx_list_free(list, qx_free);
    return out;
}

TEST(ProcessList, AgreesWithPsAndNamesExecutablesInFull)
{
    lktest::LukovaRoot root;
    // Longer than the kernel's 15-character command name.
    const std::string name = "lk-probe-long-name-wispagent.exe";
    const std::string exe = root / ("/" + name);
    lktest::copy_program(CHILD_PROBE, exe);
    const uint32_t a = launch(exe), b = launch(exe);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);

    // ps reads the same kernel tables: every process it saw that still runs
    // is listed, under the name ps shows cut at 15 characters.
    std::map<uint32_t, std::string> ps;
    std::istringstream out(lktest::run("ps -e -o pid=,comm="));
    uint32_t pid;
    std::string comm;
    while (out >> pid >> comm)
        ps[pid] = comm;
    std::vector<qx_process_info> list = records(qx_get_process_list());
    std::set<uint32_t> listed;
    for (const auto& r : list)
        listed.insert(r.pid);
    for (const auto& [p, c] : ps) {
        if (lktest::alive(static_cast<pid_t>(p))) {
            EXPECT_TRUE(listed.count(p)) << p << " " << c;
        }
    }
    for (const auto& r : list) {
        if (r.pid != a && r.pid != b)
            continue;
        EXPECT_EQ(r.name, name);
        EXPECT_EQ(r.path, exe);
        EXPECT_EQ(ps[r.pid], name.substr(0, 15));
    }
    EXPECT_TRUE(listed.count(a) && listed.count(b) && listed.count(static_cast<uint32_t>(getpid())));

    qx_process_info info;
    EXPECT_EQ(qx_find_process(upper(name).c_str(), &info), 0);  // names ignore case
    EXPECT_TRUE(info.pid == a || info.pid == b);
    EXPECT_EQ(qx_find_process(exe.c_str(), &info), 0);
    EXPECT_EQ(qx_find_process("lk-no-such-program", &info), -1);
    EXPECT_EQ(qx_find_process(nullptr, &info), -1);
    EXPECT_EQ(records(qx_find_processes_by_name(name.c_str())).size(), 2u);
    qx_list* none = qx_find_processes_by_name(upper(name).c_str());  // exact case here
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(qx_list_length(none), 0u);
    qx_list_free(none, qx_free);

    char buf[4096];
    ASSERT_EQ(qx_get_process_path(a, buf, sizeof buf), 0);
    EXPECT_EQ(exe, buf);
    EXPECT_EQ(qx_get_process_path(a, buf, 8), -1);
    ASSERT_EQ(qx_get_process_name(a, buf, sizeof buf), 0);
    EXPECT_EQ(name, buf);
    EXPECT_EQ(qx_get_process_name(a, buf, 5), -1);  // does not fit
    EXPECT_EQ(qx_get_process_name(0x7ffffff0, buf, sizeof buf), -1);

    EXPECT_EQ(qx_get_parent_pid_of(a), getpid());
    EXPECT_EQ(qx_is_child_of_current_process(a), 0);
    EXPECT_EQ(qx_is_child_of_current_process(static_cast<uint32_t>(getpid())), -1);
    EXPECT_EQ(qx_get_parent_pid_of(0x7ffffff0), -1);
    // The test is the first process of its namespace: its parent is outside.
    EXPECT_EQ(qx_get_parent_pid(), getppid() > 0 ? getppid() : -1);

    lktest::capture_log();
    EXPECT_EQ(qx_is_name_of_this_process(upper(own_name()).c_str()), 0);
    EXPECT_EQ(qx_is_name_of_this_process("other.exe"), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Match Failed : Process names are '" + own_name() + "' and 'other.exe'"));
    EXPECT_EQ(qx_is_name_of_this_process(nullptr), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Passed in process name is NULL"));
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    EXPECT_EQ(qx_is_current_process_path_match(buf), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, std::string("Process name: ") + buf + "."));
    EXPECT_EQ(qx_is_current_process_path_match(exe.c_str()), -1);
    EXPECT_EQ(qx_is_current_process_path_match(nullptr), -1);
    qx_log_free();

    // Kill by name: exact case only, never the caller itself.
    EXPECT_EQ(qx_process_kill_by_name(upper(name).c_str()), 0);
    EXPECT_EQ(qx_process_kill_by_name(own_name().c_str()), 0);
    EXPECT_EQ(qx_process_kill_by_name("lk-no-such-process.exe"), 0);
    EXPECT_EQ(qx_process_kill_by_name(nullptr), -1);
    EXPECT_EQ(qx_proc_is_running(a), 0);
    EXPECT_EQ(qx_process_kill_by_name(name.c_str()), 0);
    for (uint32_t p : {a, b}) {
        uint32_t code = 99;
        EXPECT_EQ(qx_try_get_process_exit_code(p, &code, 200, 10), 0);
        EXPECT_EQ(code, 1u);  // ended as a terminated process reports it
    }
}

TEST(ProcessList, AProcessWhoseExecutableCannotBeReadKeepsItsNameButNoPath)
{
    lktest::LukovaRoot root;
    const std::string name = "lk-probe-unreadable-exe";
    const std::string exe = root / ("/" + name);
    lktest::copy_program(CHILD_PROBE, exe);
    const uint32_t pid = launch(exe);
    ASSERT_NE(pid, 0u);
    // Another user without the right to inspect root's processes.
    LK_IN_CHILD({
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return std::string("cannot become nobody");
        char buf[4096];
        if (qx_get_process_name(pid, buf, sizeof buf) != 0 || name != buf)
            return std::string("name: ") + buf;
        if (qx_get_process_path(pid, buf, sizeof buf) != -1)
            return std::string("path: ") + buf;
        qx_process_info info;
        if (qx_find_process(name.c_str(), &info) != 0 || std::string(info.path) != name || info.pid != pid)
            return std::string("record");
        lktest::capture_log();
        if (set_debug_priv(1) != -1 ||
            !lktest::logged(QX_LOG_DEBUG, "The token does not have the specified privilege."))
            return std::string("debug privilege");
        return std::string();
    });
    EXPECT_EQ(qx_process_kill(pid), 0);
}

TEST(ProcessList, TheDebugPrivilegeIsTheCallingThreadsRightToInspect)
{
    // Capabilities belong to each thread: this thread's own status.
    auto effective = [] {
        std::ifstream in("/proc/thread-self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("CapEff:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> 19) & 1;  // CAP_SYS_PTRACE
        return 2ull;
    };
    ASSERT_EQ(effective(), 1u);
    EXPECT_EQ(set_debug_priv(0), 0);
    EXPECT_EQ(effective(), 0u);
    // A listing raises it for its own time only.
    qx_list_free(qx_get_process_list(), qx_free);
    EXPECT_EQ(effective(), 0u);
    EXPECT_EQ(set_debug_priv(1), 0);
    EXPECT_EQ(effective(), 1u);
}

// ---- states and exit codes --------------------------------------------------

TEST(ProcessState, ExitCodesOfChildrenStayReadableAfterTheyEnded)
{
    // A child that ends on its own does so well after the wait has begun, so
    // the wait collects its code. One ended by qx_process_kill may already be
    // over when a wait would begin (then the wait rightly answers -4): its
    // code is read by the polling call.
    struct Case {
        const char* name;
        std::vector<const char*> args;
        bool killed;  // by qx_process_kill, else ends by itself
        uint32_t code;
    };
    const Case cases[] = {
        {"exits 0", {"sleepms=500"}, false, 0},
        {"exits 3", {"sleepms=500", "exit=3"}, false, 3},
        {"signalled", {"sleepms=500", "raise=15"}, false, 128 + SIGTERM},
        {"terminated", {}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t pid = launch(CHILD_PROBE, c.args);
        ASSERT_NE(pid, 0u);
        EXPECT_EQ(qx_proc_is_running(pid), 0);
        uint32_t code = 77;
        if (c.killed) {
            EXPECT_EQ(qx_process_kill(pid), 0);
            ASSERT_EQ(qx_try_get_process_exit_code(pid, &code, 250, 20), 0);
        } else {
            EXPECT_EQ(qx_try_get_process_exit_code(pid, &code, 1, 0), -1);  // still running
            ASSERT_EQ(qx_wait_for_process(pid, &code), 0);
        }
        EXPECT_EQ(code, c.code);
        // Ended, and its status still held: it exists, runs no more, and
        // its code can be read again.
        EXPECT_EQ(qx_wait_for_process(pid, &code), -4);
        EXPECT_EQ(qx_proc_is_running(pid), -4);
        EXPECT_EQ(qx_proc_exists(pid), 0);
        code = 77;
        EXPECT_EQ(qx_try_get_process_exit_code(pid, &code, 1, 0), 0);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(qx_process_kill(pid), -1);  // nothing left to end
        EXPECT_FALSE(lktest::stat_field(static_cast<pid_t>(pid), 3) == "Z");
    }
}

TEST(ProcessState, ProcessesThatAreNotOurChildren)
{
    lktest::capture_log();
    const uint32_t gone = 0x7ffffff0;
    EXPECT_EQ(qx_proc_exists(gone), -4);
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "OpenProcess has failed. pid = 2147483632: No such process"));
    EXPECT_EQ(qx_proc_is_running(gone), -4);
    uint32_t code = 77;
    EXPECT_EQ(qx_try_get_process_exit_code(gone, &code, 3, 10), 0);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, " Process with pid 2147483632 doesn't exist."));
    EXPECT_EQ(qx_wait_for_process(gone, &code), -4);
    EXPECT_EQ(qx_process_kill(gone), -1);
    EXPECT_EQ(qx_proc_exists(0), -4);
    EXPECT_EQ(qx_try_get_process_exit_code(gone, &code, 0, 0), -1);
    EXPECT_EQ(qx_try_get_process_exit_code(gone, nullptr, 1, 0), -1);
    qx_log_free();

    // A zombie of a child the test forked itself has ended, and the test
    // still collects it: the table never waits for children it did not start.
    pid_t zombie = fork();
    if (zombie == 0)
        _exit(5);
    ASSERT_TRUE(lktest::wait_until([&] { return lktest::stat_field(zombie, 3) == "Z"; }));
    EXPECT_EQ(qx_proc_is_running(static_cast<uint32_t>(zombie)), -4);
    EXPECT_EQ(qx_proc_exists(static_cast<uint32_t>(zombie)), 0);
    EXPECT_EQ(qx_try_get_process_exit_code(static_cast<uint32_t>(zombie), &code, 1, 0), 0);
    EXPECT_EQ(code, 5u);
    EXPECT_EQ(qx_wait_for_process(static_cast<uint32_t>(zombie), &code), -4);
    int status = 0;
    ASSERT_EQ(waitpid(zombie, &status, 0), zombie);
    EXPECT_EQ(WEXITSTATUS(status), 5);

    // One that runs: waited for through its pidfd, its code read while it
    // is a zombie.
    pid_t running = fork();
    if (running == 0) {
        usleep(300000);
        _exit(6);
    }
    code = 0;
    EXPECT_EQ(qx_proc_is_running(static_cast<uint32_t>(running)), 0);
    EXPECT_EQ(qx_try_get_process_exit_code(static_cast<uint32_t>(running), &code, 1, 0), -1);
    EXPECT_EQ(qx_wait_for_process(static_cast<uint32_t>(running), &code), 0);
    EXPECT_EQ(code, 6u);
    ASSERT_EQ(waitpid(running, &status, 0), running);
}

TEST(ChildTable, ManyChildrenAtOnceLoseNoStatusAndLeaveNoZombie)
{
    constexpr int kThreads = 8, kEach = 40;
    std::atomic<int> wrong{0}, foreign_lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::pair<uint32_t, uint32_t>> started;  // pid, expected code
            for (int i = 0; i < kEach; ++i) {
                const int n = t * kEach + i;
                // Every fifth waits until it is ended, the others exit by themselves.
                const bool killed = n % 5 == 0;
                const std::string script = "exit " + std::to_string(n % 200);
                const char* args[] = {"-c", script.c_str()};
                uint32_t pid = killed ? qx_launch_process_return_pid(CHILD_PROBE, 0, nullptr, nullptr, 0)
                                      : qx_launch_process_return_pid("sh", 2, args, nullptr, 0);
                if (pid == 0 || (killed && qx_process_kill(pid) != 0)) {
                    ++wrong;
                    continue;
                }
                started.emplace_back(pid, killed ? 1u : static_cast<uint32_t>(n % 200));
                // A child the test forks itself meanwhile stays the test's.
                if (i % 10 == 0) {
                    pid_t own = fork();
                    if (own == 0)
                        _exit(42);
                    int st = 0;
                    if (waitpid(own, &st, 0) != own || WEXITSTATUS(st) != 42)
                        ++foreign_lost;
                }
            }
            for (auto [pid, expected] : started) {
                uint32_t code = 999;
                if (qx_try_get_process_exit_code(pid, &code, 500, 10) != 0 || code != expected)
                    ++wrong;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(foreign_lost.load(), 0);
    // Children nobody asks about are collected too: ps soon names no child
    // of ours that is a zombie.
    for (int i = 0; i < 20; ++i) {
        const char* args[] = {"-c", "exit 0"};
        EXPECT_NE(qx_launch_process_return_pid("sh", 2, args, nullptr, 0), 0u);
    }
    const std::string zombies = "ps -o pid=,stat= --ppid " + std::to_string(getpid()) + " | awk '$2 ~ /^Z/'";
    EXPECT_TRUE(lktest::wait_until([&] { return lktest::run(zombies).empty(); })) << lktest::run(zombies);
}

}  // namespace
