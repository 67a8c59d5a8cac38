// Roles: the single-instance guards between real processes, the agent role's
// message catalogue, and the wisp agent's start of its posture session.
#include "liblutav/Roles.h"

#include "SM/ModuleSM.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "host_process.h"
#include "libcommon/eventloop/eventloop.h"
#include "libcommon/gettext/qx_gettext.h"
#include "liblutav/liblukova.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "module/Module.h"
#include "support/link_stand_in.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace {

using lkhost::HostProcess;

const std::map<std::string, std::string> kConsole = {
    {"NOTIFY_SOCKET", ""}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}};

class RolesTest : public ::testing::Test {
protected:
    lktest::LukovaRoot root_;

    std::string guard_file(const std::string& exe_and_suffix) const {
        return root_ / ("/run/lukova/{c74c645c-02de-410c-9810-6d58819b9146-" + exe_and_suffix + "}.lock");
    }
    bool guard_taken(const std::string& exe_and_suffix) const {
        return std::filesystem::exists(guard_file(exe_and_suffix));
    }
    // Some process holds the guard now.
    bool guard_held(const std::string& exe_and_suffix) const {
        int fd = open(guard_file(exe_and_suffix).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        return held;
    }
};

int stop(HostProcess& p) {
    for (int i = 0; i < 100; ++i) {
        p.signal(SIGTERM);
        int status = p.wait(std::chrono::milliseconds(200));
        if (status != HostProcess::kRunning) return status;
    }
    return HostProcess::kRunning;
}

TEST_F(RolesTest, ASecondInstanceOfAGuardedRoleEndsAtOnce) {
    struct Case {
        std::string binary;
        std::vector<std::string> argv;
        std::string guard;
        int second_status;
    } cases[] = {
        {"lukovaposture.exe", {"lukovaposture.exe", "--fullposture"}, "lukovaposture.exe", 255},
        {"lukovaposture.exe", {"lukovaposture.exe", "--fullposture", "--elevated"}, "lukovaposture.exe-elevated",
         255},
        {"lukovauac.exe", {"lukovauac.exe", "--uac"}, "lukovauac.exe", 255},
        {"lukovawispagent.exe", {"lukovawispagent.exe", "--wispposture"}, "lukovawispagent.exeposture", 255},
        // The wisp agent's status never carries its role's result.
        {"lukovawispagent.exe", {"lukovawispagent.exe"}, "lukovawispagent.exe", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guard);
        // A posture process ends without its links: something must serve them.
        lktest::LinkStandIn service(lktest::served_ports_for(c.argv));
        ASSERT_TRUE(service.ready());
        HostProcess first(lkhost::host(c.binary), c.argv, kConsole);
        ASSERT_TRUE(lkhost::eventually([&] { return guard_taken(c.guard); }));
        HostProcess second(lkhost::host(c.binary), c.argv, kConsole);
        EXPECT_EQ(second.wait(), c.second_status);
        EXPECT_TRUE(first.running());
        EXPECT_EQ(stop(first), 0);
        // Released with its holder: the next one runs.
        HostProcess third(lkhost::host(c.binary), c.argv, kConsole);
        EXPECT_EQ(third.wait(std::chrono::milliseconds(500)), HostProcess::kRunning);
        EXPECT_EQ(stop(third), 0);
    }
}

TEST_F(RolesTest, TheUserAndTheElevatedPostureProcessesDoNotShareAGuard) {
    lktest::LinkStandIn service({60012, 60014});
    ASSERT_TRUE(service.ready());
    HostProcess user(lkhost::host("lukovaposture.exe"), {"lukovaposture.exe", "--fullposture"}, kConsole);
    ASSERT_TRUE(lkhost::eventually([&] { return guard_taken("lukovaposture.exe"); }));
    HostProcess elevated(lkhost::host("lukovaposture.exe"), {"lukovaposture.exe", "--fullposture", "--elevated"},
                         kConsole);
    ASSERT_TRUE(lkhost::eventually([&] { return guard_taken("lukovaposture.exe-elevated"); }));
    EXPECT_TRUE(user.running());
    EXPECT_TRUE(elevated.running());
    EXPECT_EQ(stop(elevated), 0);
    EXPECT_EQ(stop(user), 0);
}

TEST_F(RolesTest, TheSecondWispAgentSaysSoInItsLog) {
    // The wisp agent logs in plain text to its logs folder.
    const std::string logs = root_.runtime() + "/lukova/WispAgent/WispAgentLogs";
    std::filesystem::create_directories(logs);
    HostProcess first(lkhost::host("lukovawispagent.exe"), {"lukovawispagent.exe"}, kConsole);
    ASSERT_TRUE(lkhost::eventually([&] { return guard_taken("lukovawispagent.exe"); }));
    HostProcess second(lkhost::host("lukovawispagent.exe"), {"lukovawispagent.exe"}, kConsole);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(stop(first), 0);
    std::string log = lktest::read_file(logs + "/lukovawispagent.log");
    EXPECT_NE(log.find("Level: warn :Another lukovaweb.exe instance is running\n"), std::string::npos) << log;
    EXPECT_NE(log.find(":Wisp Stealth mode 0\n"), std::string::npos);
    EXPECT_NE(log.find(":goodbye (pid: "), std::string::npos);
}

// In stealth mode with logging asked for, the wisp agent zips its log folder
// into the user's profile folder on its way out.
TEST_F(RolesTest, TheStealthWispAgentZipsItsLogsAtExit) {
    const std::string logs = root_.runtime() + "/lukova/WispAgent/WispAgentLogs";
    std::filesystem::create_directories(logs);
    const std::string zip = root_.home() + "/WispAgentLogs.zip";
    for (bool enablelog : {false, true}) {
        SCOPED_TRACE(enablelog);
        std::vector<std::string> argv = {"lukovawispagent.exe", "--stealthwisp"};
        if (enablelog) argv.push_back("--enablelog");
        HostProcess p(lkhost::host("lukovawispagent.exe"), argv, kConsole);
        ASSERT_TRUE(lkhost::eventually([&] { return guard_held("lukovawispagent.exe"); }));
        EXPECT_EQ(stop(p), 0);
        EXPECT_EQ(std::filesystem::exists(zip), enablelog);
    }
    const std::string check = "import sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1])\n"
                              "print(z.testzip(), sorted(z.namelist()))\n"
                              "print(b'goodbye (pid: ' in z.read('lukovawispagent.log'))\n";
    lktest::write_file(root_ / "/check.py", check);
    EXPECT_EQ(lktest::run("/usr/bin/python3 " + lktest::shell_quote(root_ / "/check.py") + " " +
                          lktest::shell_quote(zip)),
              "None ['lukovawispagent.log']\nTrue\n");
}

// The crash handler is installed at the entry: a host that crashes leaves a
// dump in its temporary folder and ends with the signal.
TEST_F(RolesTest, ACrashingHostLeavesItsDump) {
    auto env = kConsole;
    // The sanitizer (of whichever build) would report it instead.
    env["ASAN_OPTIONS"] = "handle_segv=0:detect_leaks=0";
    env["TSAN_OPTIONS"] = "handle_segv=0";
    lktest::LinkStandIn service({60012, 60014});
    ASSERT_TRUE(service.ready());
    HostProcess p(lkhost::host("lukovaposture.exe"), {"lukovaposture.exe", "--fullposture"}, env);
    ASSERT_TRUE(lkhost::eventually([&] { return guard_held("lukovaposture.exe"); }));
    p.signal(SIGSEGV);
    EXPECT_EQ(p.wait(), -SIGSEGV);
    const std::regex name("lukovaposture\\.exe_" + std::regex_replace(std::string(LUKOVA_PRODUCT_VERSION),
                                                                         std::regex("\\."), "\\.") +
                          "_\\d{14}\\.mdmp");
    int dumps = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_.runtime() + "/lukova"))
        if (std::regex_match(e.path().filename().string(), name)) ++dumps;
    EXPECT_EQ(dumps, 1);
}

TEST_F(RolesTest, TheAgentRoleBindsItsCatalogueForItsLife) {
    const std::string dir = root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis/l10n/de/LC_MESSAGES";
    std::filesystem::create_directories(dir);
    const std::string po = root_ / "/de.po";
    lktest::write_file(po, "msgid \"Not Found\"\nmsgstr \"Nicht gefunden\"\n");
    int status = -1;
    lktest::run("msgfmt -o " + lktest::shell_quote(dir + "/Lumeno.mo") + " " + lktest::shell_quote(po), &status);
    ASSERT_EQ(status, 0);
    {
        AgentRole role;
        EXPECT_STREQ(qx_textdomain(nullptr), "Lumeno");
        EXPECT_STREQ(qx_gettext_locale("Not Found", "de"), "Nicht gefunden");
    }
    EXPECT_STREQ(qx_gettext_locale("Not Found", "de"), "Not Found");
}

// Exposes the slots the role filled, to look at the queues.
class TestWebClientRole : public WebClientRole {
public:
    using WebClientRole::WebClientRole;
    Module* slot(int i) const { return m_modules[i]; }
};

void abort_loop(void*, int, loop_event*) { event_loop_abort(); }

TEST_F(RolesTest, TheWispAgentStartsOnePostureSessionAtTheFirstReadyMessage) {
    lktest::capture_log();
    TestWebClientRole role(false);
    ASSERT_EQ(role.prerun(), 0);
    auto* sm = dynamic_cast<ModuleSM*>(role.slot(SLOT_SM));
    ASSERT_NE(sm, nullptr);
    // The parent of this test is no wisp package: discovery fails, and the
    // session goes out with its defaults all the same, next to the message
    // it rode in on; a second ready message starts nothing.
    GlobalUtil::postMessage(TavMsg(MSG_PS_READY, ""));
    GlobalUtil::postMessage(TavMsg(MSG_PS_READY, ""));
    EXPECT_EQ(sm->queuedMessages(), 3u);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to extract Kova discovery attributes from package name"));
    size_t sessions = 0;
    for (const auto& r : lktest::log_records()) sessions += r.second == "MSG_SS_NEW_SESSION, New Posture Session";
    EXPECT_EQ(sessions, 1u);

    // The posture machine takes the session up when the module drains.
    EXPECT_EQ(sm->getAuthenticator(), nullptr);
    event_loop_add_immediate(abort_loop, nullptr);  // after the module's drain
    event_loop_run();
    EXPECT_EQ(sm->queuedMessages(), 0u);
    EXPECT_NE(sm->getAuthenticator(), nullptr);
    role.postrun();
    qx_log_free();
}

}  // namespace

namespace {

// The wisp agent's host entry: in a child process that calls the library's
// entry itself, with an entry that reports on a pipe that it ran.
int g_ui_pipe = -1;
void ui_entry() {
    ssize_t n = write(g_ui_pipe, "ui", 2);
    (void)n;
}

struct WispRun {
    pid_t pid;
    int ui;  // read end
};

WispRun start_wisp(std::vector<std::string> options, bool starve_threads) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        g_ui_pipe = p[1];
        if (starve_threads) {
            // Another user with no room for one more thread or process.
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(90);
            rlimit none = {0, 0};
            setrlimit(RLIMIT_NPROC, &none);
        }
        std::vector<std::string> args = {"lukovawispagent.exe"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        SetUIInvoke(ui_entry);
        GlobalUtil::release();  // what earlier tests of this program left
        liblukova_main(static_cast<int>(args.size()), argv.data());
    }
    close(p[1]);
    return {pid, p[0]};
}

std::string ui_calls(int fd) {
    std::string s;
    char buf[16];
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

int end_of(pid_t pid, bool signal_it) {
    for (int i = 0; i < 100; ++i) {
        if (signal_it) kill(pid, SIGTERM);
        int st = 0;
        usleep(200000);
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The guard of a wisp agent run in this test program is named after it.
std::string fs_exe() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

TEST_F(RolesTest, TheWispHostEntryRunsOnceUnlessStealth) {
    setenv("NOTIFY_SOCKET", "", 1);
    WispRun normal = start_wisp({}, false);
    ASSERT_TRUE(lkhost::eventually([&] { return guard_held(fs_exe()); }));
    EXPECT_EQ(end_of(normal.pid, true), 0);
    EXPECT_EQ(ui_calls(normal.ui), "ui");
    close(normal.ui);

    WispRun stealth = start_wisp({"--stealthwisp"}, false);
    ASSERT_TRUE(lkhost::eventually([&] { return guard_held(fs_exe()); }));
    EXPECT_EQ(end_of(stealth.pid, true), 0);
    EXPECT_EQ(ui_calls(stealth.ui), "");
    close(stealth.ui);
}

TEST_F(RolesTest, WithoutItsWorkerThreadTheWispAgentStillCallsTheEntryAndEndsWith253) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The other user's folders: the root tree and a runtime folder of its own.
    chmod(root_.path().c_str(), 0755);
    std::string runtime = root_ / "/run/user/65534";
    std::filesystem::create_directories(runtime);
    chown(runtime.c_str(), 65534, 65534);
    chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    WispRun starved = start_wisp({}, true);
    EXPECT_EQ(end_of(starved.pid, false), 253);
    EXPECT_EQ(ui_calls(starved.ui), "ui");
    close(starved.ui);
}

}  // namespace
