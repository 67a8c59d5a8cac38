// Launching: the argument vector the child gets, what it inherits, the
// publisher-signature check on the file that runs, and the elevated launch,
// with real children read back through /proc.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_process.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/processes.h"
#include "support/testpki.h"

namespace {

using Strings = std::vector<std::string>;

std::vector<std::string> fds_of(pid_t pid)
{
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

uint32_t only_process(const std::string& name)
{
    uint32_t pid = 0;
    lktest::wait_until([&] {
        qx_list* list = qx_find_processes_by_name(name.c_str());
        if (list && qx_list_length(list) == 1)
            pid = static_cast<qx_process_info*>(qx_list_nth(list, 0))->pid;
        qx_list_free(list, qx_free);
        return pid != 0;
    });
    return pid;
}

class Launch : public ::testing::Test {
protected:
    void SetUp() override { plat::sig::set_trust_dir(testpki::trust_dir()); }
    void TearDown() override
    {
        for (uint32_t pid : started_)
            qx_process_kill(pid);
        plat::sig::set_trust_dir("");
        qx_log_free();
    }
    uint32_t keep(uint32_t pid)
    {
        if (pid)
            started_.push_back(pid);
        return pid;
    }
    std::string probe(const std::string& name)
    {
        std::string exe = root_ / ("/" + name);
        lktest::copy_program(CHILD_PROBE, exe);
        return exe;
    }

    lktest::LukovaRoot root_;
    std::vector<uint32_t> started_;
};

TEST_F(Launch, ArgumentsReachTheChildUnchangedAndTheLogQuotesThem)
{
    lktest::capture_log();
    const std::string exe = probe("lk-probe-args");
    const char* args[] = {"-o", "two words", nullptr, "plain"};
    const uint32_t pid = keep(qx_launch_process_return_pid(exe.c_str(), 4, args, nullptr, 0));
    ASSERT_NE(pid, 0u);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Launching executable (" + exe + ") with args (\"" + exe +
                                                 "\" -o \"two words\" plain )"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Child process created successfully"));
    EXPECT_EQ(lktest::started_cmdline(pid), (Strings{exe, "-o", "two words", "plain"}));
    EXPECT_NE(lktest::stat_field(pid, 6), std::to_string(pid));  // shown: the caller's session

    // The elevated form quotes every argument that is not an option; the
    // caller is root, so the program starts directly, in a session of its own.
    const std::string admin = probe("lk-probe-admin");
    const char* admin_args[] = {"-o", "two words", "plain"};
    ASSERT_EQ(qx_launch_process_as_admin(admin.c_str(), 3, admin_args, nullptr), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "launching executable (" + admin +
                                                 ") with args (-o \"two words\" \"plain\" )"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "child process created successfully with admin privs."));
    const uint32_t admin_pid = keep(only_process("lk-probe-admin"));
    ASSERT_NE(admin_pid, 0u);
    EXPECT_EQ(lktest::started_cmdline(admin_pid), (Strings{admin, "-o", "two words", "plain"}));
    EXPECT_EQ(lktest::stat_field(admin_pid, 6), std::to_string(admin_pid));

    // An argument line is split as a command line; quotes keep blanks.
    const uint32_t line_pid = keep(qx_launch_process_with_args(exe.c_str(), "-a \"b c\"  d", nullptr));
    ASSERT_NE(line_pid, 0u);
    EXPECT_EQ(lktest::started_cmdline(line_pid), (Strings{exe, "-a", "b c", "d"}));
    EXPECT_EQ(qx_launch_process_cmdline(exe.c_str(), "exit=0", nullptr), 0);
    // A bare name is looked up in PATH.
    const char* sh_args[] = {"-c", "exit 4"};
    const uint32_t sh = qx_launch_process_return_pid("sh", 2, sh_args, nullptr, 1);
    uint32_t code = 0;
    ASSERT_NE(sh, 0u);
    EXPECT_EQ(qx_try_get_process_exit_code(sh, &code, 200, 10), 0);
    EXPECT_EQ(code, 4u);
}

TEST_F(Launch, TheChildStartsCleanAndFailuresStartNothing)
{
    // What a launch must not hand on: a descriptor opened without
    // close-on-exec, blocked or ignored signals of the caller's thread.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    setenv("LK_LAUNCH_MARK", "inherited", 1);
    const std::string exe = probe("lk-probe-clean");
    const std::string mark = root_ / "/mark", mark_arg = "mark=" + mark;
    const char* args[] = {mark_arg.c_str()};
    const uint32_t pid = keep(qx_launch_process_return_pid(exe.c_str(), 1, args, nullptr, 0));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);
    close(leaked);
    ASSERT_NE(pid, 0u);
    // Read once the child's own start-up (the sanitizer's) is over.
    ASSERT_TRUE(lktest::wait_until([&] { return std::filesystem::exists(mark); }));
    EXPECT_EQ(fds_of(pid), (Strings{"0", "1", "2"}));
    EXPECT_EQ(lktest::status_line(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(lktest::status_line(pid, "SigIgn"), "0000000000000000");
    const Strings env = lktest::proc_strings(pid, "environ");
    EXPECT_NE(std::find(env.begin(), env.end(), "LK_LAUNCH_MARK=inherited"), env.end());
    unsetenv("LK_LAUNCH_MARK");

    lktest::capture_log();
    EXPECT_EQ(qx_launch_process(nullptr, 0, nullptr, nullptr), -8);
    EXPECT_EQ(qx_launch_process("", 0, nullptr, nullptr), -8);
    EXPECT_EQ(qx_launch_process_return_pid(nullptr, 0, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(qx_launch_process((root_ / "/missing").c_str(), 0, nullptr, nullptr), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Failed to create process"));
    const std::string text = root_ / "/not-a-program";
    lktest::write_file(text, "plain text\n");
    chmod(text.c_str(), 0755);
    EXPECT_EQ(qx_launch_process(text.c_str(), 0, nullptr, nullptr), -1);
    EXPECT_EQ(qx_launch_process_as_admin(nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(qx_launch_process_as_admin((root_ / "/missing").c_str(), 0, nullptr, nullptr), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to create process.: No such file or directory"));
}

TEST_F(Launch, OnlyASignatureOfTheSignerLetsTheFileRun)
{
    struct Case {
        const char* name;
        const char* signer;  // certificate of the test PKI; null: none
        bool tamper;
        const char* required;
        bool runs;
    };
    const Case cases[] = {
        {"signed", "maker", false, QX_MAKER_SIGNER, true},
        {"tampered", "maker", true, QX_MAKER_SIGNER, false},
        {"unsigned", nullptr, false, QX_MAKER_SIGNER, false},
        {"other publisher", "msft", false, QX_MAKER_SIGNER, false},
        {"untrusted chain", "rogue-maker", false, QX_MAKER_SIGNER, false},
        {"no signer asked", nullptr, false, nullptr, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string exe = probe("lk-probe-sig-" + std::to_string(++n));
        if (c.signer) {
            ASSERT_TRUE(testpki::sign(exe, c.signer));
        }
        if (c.tamper) {
            testpki::write_file(exe, testpki::read_file(exe) + "tail");
        }
        const std::string mark = root_ / ("/mark-" + std::to_string(n));
        const std::string mark_arg = "mark=" + mark;
        const char* args[] = {mark_arg.c_str()};
        lktest::capture_log();
        const uint32_t pid = keep(qx_launch_process_return_pid(exe.c_str(), 1, args, c.required, 1));
        EXPECT_EQ(pid != 0, c.runs);
        if (c.runs) {
            EXPECT_TRUE(lktest::wait_until([&] { return std::filesystem::exists(mark); }));
            continue;
        }
        // Refused before anything started.
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "unable to verify file signature: (" + exe + ")"));
        EXPECT_EQ(qx_launch_process(exe.c_str(), 1, args, c.required), -1);
        EXPECT_EQ(qx_launch_process_as_admin(exe.c_str(), 1, args, c.required), -1);
        EXPECT_EQ(qx_launch_process_with_args(exe.c_str(), mark_arg.c_str(), c.required), 0u);
        qx_list* list = qx_find_processes_by_name(("lk-probe-sig-" + std::to_string(n)).c_str());
        EXPECT_EQ(qx_list_length(list), 0u);
        qx_list_free(list, qx_free);
        EXPECT_FALSE(std::filesystem::exists(mark));
    }
}

TEST_F(Launch, AFileSwappedAfterItsCheckIsNotTheFileThatRuns)
{
    const std::string exe = probe("lk-probe-swap");
    ASSERT_TRUE(testpki::sign(exe));
    const std::string evil = root_ / "/evil";
    lktest::copy_program(CHILD_PROBE, evil);
    testpki::write_file(evil, testpki::read_file(evil) + "evil");
    struct stat checked {}, other {};
    ASSERT_EQ(stat(exe.c_str(), &checked), 0);
    ASSERT_EQ(stat(evil.c_str(), &other), 0);

    // The check's opening of the signature is held until the program's name
    // has been given to another file: the check itself still sees a good
    // signature over the file it opened.
    int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fan < 0 ||
        fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, (exe + ".sig").c_str()) != 0) {
        GTEST_SKIP() << "fanotify permission events: " << strerror(errno);
    }
    std::atomic<bool> stop{false}, swapped{false};
    std::thread listener([&] {
        pollfd p{fan, POLLIN, 0};
        while (!stop) {
            if (poll(&p, 1, 20) <= 0)
                continue;
            alignas(fanotify_event_metadata) char buf[4096];
            ssize_t n = read(fan, buf, sizeof buf);
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
                if (!swapped && rename(evil.c_str(), exe.c_str()) == 0)
                    swapped = true;
                fanotify_response allow{m->fd, FAN_ALLOW};
                if (write(fan, &allow, sizeof allow) < 0) {
                }
                close(m->fd);
            }
        }
    });
    const uint32_t pid = keep(qx_launch_process_return_pid(exe.c_str(), 0, nullptr, QX_MAKER_SIGNER, 0));
    stop = true;
    listener.join();
    close(fan);
    ASSERT_TRUE(swapped);
    ASSERT_NE(pid, 0u);
    struct stat running {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running), 0);
    EXPECT_EQ(running.st_ino, checked.st_ino);  // the checked file runs
    EXPECT_NE(running.st_ino, other.st_ino);
    // The file that now has the name is refused on its own.
    EXPECT_EQ(qx_launch_process_return_pid(exe.c_str(), 0, nullptr, QX_MAKER_SIGNER, 0), 0u);
}

TEST_F(Launch, AsAdminFromAnotherUserGoesThroughPkexec)
{
    // A tree that nobody may read: the root folder opened up, pkexec our
    // stand-in that logs its arguments and then either runs the program
    // (as the caller, here) or declines as polkit does.
    chmod(root_.path().c_str(), 0755);
    root_.mkdirs("/usr/bin", 0755);
    root_.mkdirs("/etc/lukova/trust", 0755);
    root_.mkdirs("/opt/bin", 0755);
    root_.mkdirs("/opt/open", 0777);
    root_.mkdirs("/log", 0777);
    std::filesystem::copy_file(testpki::trust_dir() + "/ca.pem", root_ / "/etc/lukova/trust/ca.pem");
    chmod((root_ / "/etc/lukova/trust/ca.pem").c_str(), 0644);
    const std::string pkexec = root_ / "/usr/bin/pkexec";
    lktest::write_file(pkexec,
                       "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$LK_PKEXEC_LOG\"\n"
                       "[ \"$LK_PKEXEC_ANSWER\" = yes ] || exit 126\nexec \"$@\"\n");
    chmod(pkexec.c_str(), 0755);
    auto signed_program = [&](const std::string& rel) {
        std::string exe = root_ / rel;
        lktest::copy_program(CHILD_PROBE, exe);
        EXPECT_TRUE(testpki::sign(exe));
        chmod((exe + ".sig").c_str(), 0644);
        return exe;
    };
    const std::string good = signed_program("/opt/bin/lk-uac");
    const std::string exposed = signed_program("/opt/open/lk-uac-open");
    const std::string tampered = signed_program("/opt/bin/lk-uac-bad");
    testpki::write_file(tampered, testpki::read_file(tampered) + "tail");
    plat::sig::set_trust_dir("");  // the default: the tree's trust folder

    struct Case {
        const char* name;
        std::string exe;
        const char* answer;
        int result;
        bool asked;  // pkexec ran
        std::string line;  // logged at error level
    };
    const Case cases[] = {
        {"accepted", good, "yes", 0, true, ""},
        {"declined", good, "no", -1, true, "Failed to create process.: Permission denied"},
        {"folder others may write", exposed, "yes", -1, false, exposed + " may be replaced by others than root"},
        {"tampered", tampered, "yes", -1, false, "unable to verify file signature: (" + tampered + ")"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = root_ / ("/log/pkexec-" + std::to_string(++n));
        setenv("LK_PKEXEC_LOG", log.c_str(), 1);
        setenv("LK_PKEXEC_ANSWER", c.answer, 1);
        const std::string exe = c.exe;
        const int expected = c.result;
        const std::string line = c.line;
        LK_IN_CHILD({
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                return std::string("cannot become nobody");
            lktest::capture_log();
            const char* args[] = {"--uac"};
            int rc = qx_launch_process_as_admin(exe.c_str(), 1, args, QX_MAKER_SIGNER);
            if (rc != expected)
                return "result " + std::to_string(rc);
            if (!line.empty() && !lktest::logged(QX_LOG_ERROR, line))
                return "not logged: " + line;
            return std::string();
        });
        EXPECT_EQ(std::filesystem::exists(log), c.asked);
        if (c.asked) {
            EXPECT_EQ(lktest::read_file(log), exe + "\n--uac\n");
        }
        if (c.result == 0) {
            // The program runs, as the caller: pkexec became it.
            uint32_t pid = only_process("lk-uac");
            ASSERT_NE(pid, 0u);
            EXPECT_EQ(lktest::started_cmdline(pid), (Strings{exe, "--uac"}));
            EXPECT_EQ(lktest::status_line(pid, "Uid"), "65534 65534 65534 65534");
            // Orphaned by the finished child, it is the test's (the first
            // process of the namespace) to end and collect.
            kill(static_cast<pid_t>(pid), SIGKILL);
            waitpid(static_cast<pid_t>(pid), nullptr, 0);
        }
    }
    unsetenv("LK_PKEXEC_LOG");
    unsetenv("LK_PKEXEC_ANSWER");
}

}  // namespace
