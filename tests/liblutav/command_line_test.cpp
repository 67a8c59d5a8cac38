// The command line on the real host executables: the executable name given as
// argv[0] and the options choose the run mode; help, version, unknown options
// and the exit statuses as Linux reports them (-1 is 255, -3 is 253).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_process.h"
#include "liblutav/liblukova.h"
#include "support/link_stand_in.h"
#include "support/lukova_root.h"

namespace {

using lkhost::HostProcess;

const std::string kBanner = std::string(LUKOVA_DISPLAY_NAME) + " version (" + LUKOVA_PRODUCT_VERSION + ")\n" +
                            LUKOVA_LEGAL_NOTICE + "\n\n";

std::string usage(const std::string& name) { return kBanner + "usage: " + name + " [-h] [-v]\n\n"; }

const std::map<std::string, std::string> kNoServiceManager = {
    {"NOTIFY_SOCKET", ""}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};

class CommandLineTest : public ::testing::Test {
protected:
    lktest::LukovaRoot root_;

    std::string guard(const std::string& exe_and_suffix) const {
        return root_ / ("/run/lukova/{c74c645c-02de-410c-9810-6d58819b9146-" + exe_and_suffix + "}.lock");
    }
};

// Sends the signal until the process ends: one that comes before the role
// exists does nothing, as it should.
int stop(HostProcess& p, int sig) {
    for (int i = 0; i < 100; ++i) {
        p.signal(sig);
        int status = p.wait(std::chrono::milliseconds(200));
        if (status != HostProcess::kRunning) return status;
    }
    return HostProcess::kRunning;
}

// SigIgn of /proc/<pid>/status holds the signal's bit.
bool ignores(pid_t pid, int sig) {
    std::string status = lktest::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigIgn:\t");
    if (at == std::string::npos) return false;
    unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
}

TEST_F(CommandLineTest, OptionsThatPrintAndExit) {
    struct Case {
        std::string argv0;
        std::vector<std::string> options;
        int status;
        std::string output;
    } cases[] = {
        {"lukovaagent.exe", {"-h"}, 0, usage("lukovaagent.exe")},
        {"/opt/x/lukovaagent.exe", {"--help", "-v"}, 0, usage("/opt/x/lukovaagent.exe")},
        {"lukovaagent.exe", {"-v"}, 0, kBanner},
        {"lukovaagent.exe", {"--uac", "--elevated", "--version"}, 0, kBanner},
        {"other.exe", {}, 0, usage("other.exe")},
        {"other.exe", {"--FULLPOSTURE"}, 0, usage("other.exe")},  // exact: unknown
        {"lukovaagent.exe", {"--bogus"}, 0, usage("lukovaagent.exe")},
        {"lukovaagent.exe", {"--fullposture", "--Elevated"}, 0, usage("lukovaagent.exe")},
        {"LUKOVAAGENT.EXE", {}, 0, usage("LUKOVAAGENT.EXE")},  // the name's test is case-sensitive
        {"lukovawispagent.exe", {"--bogus", "-x", "-v"}, 0,
         "Ignoring unusued argument --bogus\nIgnoring unusued argument -x\n" + kBanner},
        {"lukovawispagent.exe", {"--uac", "--bogus"}, 0, usage("lukovawispagent.exe")},  // not mode 1 any more
        {"other.exe", {"--elevated"}, 253, ""},  // no run mode
        {"other.exe", {"--stealthwisp", "--ENABLELOG"}, 253, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {c.argv0};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        std::string shown;
        for (const auto& a : argv) shown += a + " ";
        SCOPED_TRACE(shown);
        HostProcess p(lkhost::host("lukovaagent.exe"), argv, kNoServiceManager);
        EXPECT_EQ(p.wait(), c.status);
        EXPECT_EQ(p.output(), c.output);
    }
}

TEST_F(CommandLineTest, AnEmptyArgumentVectorEndsWith253) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        char* argv[] = {nullptr};
        liblukova_main(0, argv);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 253);
    EXPECT_EQ(text, usage("unknown"));
}

TEST_F(CommandLineTest, ModesRunUntilASignalAndEndWithZero) {
    // What shows that a mode runs: its guard (none for the agent service)
    // and its log file.
    const std::string product = root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis";
    const std::string user_data = root_.local_data() + "/Ostrel/Ostrel Lumeno Orbis";
    struct Case {
        std::string binary;
        std::vector<std::string> argv;
        std::string guard;  // executable name and suffix; empty: none taken
        std::string log;    // a file the mode writes; empty: none
        int signal;
    } cases[] = {
        {"lukovaposture.exe", {"lukovaposture.exe", "--fullposture"}, "lukovaposture.exe",
         user_data + "/lukovaposture.log", SIGTERM},
        {"lukovaposture.exe", {"lukovaposture.exe", "--fullposture", "--elevated"},
         "lukovaposture.exe-elevated", product + "/logs/ellukovaposture.log", SIGINT},
        // The agent's executable with an option of another mode runs that mode.
        {"lukovaagent.exe", {"lukovaagent.exe", "--uac"}, "lukovaagent.exe", "", SIGTERM},
        // The guard is named after the executable file, not after argv[0].
        {"lukovaagent.exe", {"other.exe", "--fullposture"}, "lukovaagent.exe",
         user_data + "/lukovaposture.log", SIGINT},
        {"lukovawispagent.exe", {"lukovawispagent.exe", "--WISPPOSTURE"}, "lukovawispagent.exeposture", "",
         SIGTERM},
        {"lukovawispagent.exe", {"lukovawispagent.exe", "--bogus"}, "lukovawispagent.exe", "", SIGINT},
        {"lukovawispagent.exe", {"lukovawispagent.exe", "--StealthWisp", "--enablelog"}, "lukovawispagent.exe",
         "", SIGTERM},
        {"lukovauac.exe", {"lukovauac.exe", "--uac"}, "lukovauac.exe", "", SIGINT},
        {"lukovaagent.exe", {"lukovaagent.exe"}, "", "", SIGINT},
    };
    std::filesystem::create_directories(product + "/logs");
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.argv) shown += a + " ";
        SCOPED_TRACE(shown);
        std::filesystem::remove_all(root_ / "/run/lukova");
        const std::string logs[] = {user_data + "/lukovaposture.log", product + "/logs/ellukovaposture.log"};
        for (const auto& l : logs) std::filesystem::remove(l);
        // A posture process ends without its links: something must serve them.
        lktest::LinkStandIn service(lktest::served_ports_for(c.argv));
        ASSERT_TRUE(service.ready());
        HostProcess p(lkhost::host(c.binary), c.argv, kNoServiceManager);
        if (!c.guard.empty()) {
            EXPECT_TRUE(lkhost::eventually([&] { return std::filesystem::exists(guard(c.guard)); }));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        EXPECT_TRUE(p.running());
        // A peer that closes its socket must not end the process.
        EXPECT_TRUE(ignores(p.pid(), SIGPIPE));
        for (const auto& l : logs) EXPECT_EQ(std::filesystem::exists(l), l == c.log) << l;
        EXPECT_EQ(stop(p, c.signal), 0);
        if (c.guard.empty()) {  // the agent service takes no guard
            EXPECT_FALSE(std::filesystem::exists(root_ / "/run/lukova") &&
                         !std::filesystem::is_empty(root_ / "/run/lukova"));
        }
        if (shown.find("--bogus") != std::string::npos) {
            EXPECT_EQ(p.output(), "Ignoring unusued argument --bogus\n");
        }
    }
}

// FIFOs nobody writes to in place of the settings and the preferences: the
// agent starts all the same, and a Ctrl-C ends it.
TEST_F(CommandLineTest, TheAgentIsNotHeldByAFifoInPlaceOfItsSettings) {
    const std::string folder = root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture";
    std::filesystem::create_directories(folder);
    for (const char* name : {"/KovaPostureCFG.xml", "/KovaPreferences.xml"})
        ASSERT_EQ(mkfifo((folder + name).c_str(), 0644), 0);
    HostProcess p(lkhost::host("lukovaagent.exe"), {"lukovaagent.exe"}, kNoServiceManager);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(p.running());
    EXPECT_EQ(stop(p, SIGINT), 0);
}

TEST_F(CommandLineTest, WithoutItsSignalThreadAProcessStillEndsAtATerminate) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Another user with no room for one more thread: the thread that takes
    // SIGINT and SIGTERM cannot start, so they must not stay blocked.
    chmod(root_.path().c_str(), 0755);
    // Its guard in its own temporary folder (it has no runtime folder here).
    const std::string lock =
        root_ / "/var/tmp/lukova-65534/{c74c645c-02de-410c-9810-6d58819b9146-lukovaposture.exe}.lock";
    lktest::LinkStandIn service({60012, 60014});
    ASSERT_TRUE(service.ready());
    HostProcess p("/usr/bin/setpriv",
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit", "--nproc=0",
                   lkhost::open_host("lukovaposture.exe"), "--fullposture"},
                  kNoServiceManager);
    ASSERT_TRUE(lkhost::eventually([&] { return std::filesystem::exists(lock); }));
    EXPECT_TRUE(p.running());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(std::chrono::seconds(5)), -SIGTERM);
}

TEST_F(CommandLineTest, TheConsoleRunStopsAtCtrlCWithTheAgentsStatus) {
    // scripts/run-agent in a session of its own, so that a Ctrl-C (SIGINT to
    // its process group) reaches the script, the jail and the agent alike.
    const std::string build = std::filesystem::path(LUKOVA_HOSTS_DIR).parent_path();
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        setsid();
        setenv("LUKOVA_BUILD_DIR", build.c_str(), 1);
        execl("/bin/sh", "sh", LUKOVA_SOURCE_DIR "/scripts/run-agent", "--no-server", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    int st = 0;
    pid_t ended = 0;
    // A Ctrl-C that comes before the agent's role exists does nothing.
    for (int i = 0; i < 100 && ended == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(-pid, SIGINT);
        ended = waitpid(pid, &st, WNOHANG);
    }
    if (ended == 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    ASSERT_EQ(ended, pid) << text;
    ASSERT_TRUE(WIFEXITED(st)) << text;
    EXPECT_EQ(WEXITSTATUS(st), 0) << text;
    EXPECT_NE(text.find("lukovaagent.exe stopped with status 0.\n"), std::string::npos) << text;
}

}  // namespace
