// The interactive user from the process list. The test runs in a PID
// namespace of its own, so the list holds only the processes it starts: real
// processes under other uids, with or without a log-in's login uid.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libcommoncpp/LoggedOnUser.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNoLogin = static_cast<uid_t>(-1);

uid_t uid_of(const char* name)
{
    passwd* pw = getpwnam(name);
    return pw ? pw->pw_uid : kNoLogin;
}

std::string ps_user(pid_t pid)
{
    std::string out = lktest::run("ps -o user= -p " + std::to_string(pid));
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string owner_of(const std::string& path)
{
    std::string out = lktest::run("stat -c %U " + lktest::shell_quote(path));
    return out.substr(0, out.find('\n'));
}

class LoggedOnUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "starts processes as other users";
        // This process is no log-in's, whatever started the test run.
        std::ofstream("/proc/self/loginuid") << "4294967295";
        char templ[] = "/tmp/logged-on-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        chmod(dir_.c_str(), 0777);
    }

    void TearDown() override
    {
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Starts a program named image as the user, with the log-in's login uid
    // (or none), and waits until it runs under that name.
    pid_t start(const std::string& image, const char* user, uid_t login_uid)
    {
        std::string path = dir_ + "/" + image;
        if (!fs::exists(path)) {
            fs::copy_file("/bin/sleep", path);
            chmod(path.c_str(), 0755);
        }
        passwd* pw = getpwnam(user);
        EXPECT_NE(pw, nullptr) << user;
        uid_t uid = pw->pw_uid;
        gid_t gid = pw->pw_gid;
        pid_t pid = fork();
        if (pid == 0) {
            if (login_uid != kNoLogin) {
                int fd = open("/proc/self/loginuid", O_WRONLY);
                std::string v = std::to_string(login_uid);
                if (fd < 0 || write(fd, v.data(), v.size()) != static_cast<ssize_t>(v.size()))
                    _exit(101);
                close(fd);
            }
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(102);
            execl(path.c_str(), image.c_str(), "300", static_cast<char*>(nullptr));
            _exit(103);
        }
        children_.push_back(pid);
        std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            if (fs::read_symlink(exe, ec) == path)
                return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "did not start: " << image;
        return pid;
    }

    std::string dir_;
    std::vector<pid_t> children_;
};

uid_t token_uid(plat::Token* token)
{
    uid_t uid = token ? token->creds.uid : kNoLogin;
    CloseHandleIfSet(token);
    return uid;
}

}  // namespace

TEST_F(LoggedOnUserTest, NobodyLoggedOn)
{
    // Services have no log-in; a process started from a log-in but running
    // as another user (as by su) is not that user's.
    start("explorer.exe", "daemon", kNoLogin);
    start("worker", "nobody", kNoLogin);
    start("elevated", "daemon", uid_of("nobody"));
    EXPECT_EQ(GetLoggedOnUserToken(1, 0), nullptr);
    EXPECT_EQ(GetLoggedOnUserPrimaryToken(), nullptr);
    EXPECT_EQ(GetLoggedOnUserName(), "");
    EXPECT_EQ(ImpersonateLoggedOnUserOnThread(), nullptr);
    EXPECT_EQ(VX_ImpersonateLoggedOnUserEx(), nullptr);
}

TEST_F(LoggedOnUserTest, FirstExplorerDecides)
{
    // A qualifying process with a lower pid, then two desktop shells.
    start("session-daemon", "daemon", uid_of("daemon"));
    pid_t first = start("Explorer.EXE", "nobody", uid_of("nobody"));
    start("explorer.exe", "daemon", uid_of("daemon"));

    EXPECT_EQ(token_uid(GetLoggedOnUserToken(1, 0)), uid_of("nobody"));
    EXPECT_EQ(token_uid(GetLoggedOnUserToken(0, 1)), uid_of("nobody"));
    EXPECT_EQ(GetLoggedOnUserName(), ps_user(first));
    EXPECT_EQ(GetLoggedOnUserName(), "nobody");
}

TEST_F(LoggedOnUserTest, OtherDesktopShellFoundInTheSecondPass)
{
    start("service", "nobody", kNoLogin);
    pid_t shell = start("plasmashell", "daemon", uid_of("daemon"));
    EXPECT_EQ(GetLoggedOnUserToken(1, 1), nullptr);
    plat::Token* token = GetLoggedOnUserToken(1, 0);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->creds.uid, uid_of("daemon"));
    EXPECT_EQ(token->creds.user, "daemon");
    CloseHandleIfSet(token);
    EXPECT_EQ(GetLoggedOnUserName(), ps_user(shell));
}

TEST_F(LoggedOnUserTest, ProcessHandles)
{
    EXPECT_EQ(GetInteractiveProcessToken(-1, 1), nullptr);
    EXPECT_EQ(GetProcessUserName(-1), "");

    int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    ASSERT_GE(self, 0);
    EXPECT_EQ(GetProcessUserName(self), ps_user(getpid()));
    EXPECT_EQ(GetInteractiveProcessToken(self, 1), nullptr);  // no log-in
    close(self);

    pid_t user = start("explorer.exe", "nobody", uid_of("nobody"));
    int fd = static_cast<int>(syscall(SYS_pidfd_open, user, 0));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(token_uid(GetInteractiveProcessToken(fd, 0)), uid_of("nobody"));
    // Once the process is gone its handle answers nothing.
    kill(user, SIGKILL);
    waitpid(user, nullptr, 0);
    EXPECT_EQ(GetInteractiveProcessToken(fd, 0), nullptr);
    EXPECT_EQ(GetProcessUserName(fd), "");
    close(fd);
}

// Both impersonation pairs act on the calling thread only.
TEST_F(LoggedOnUserTest, ImpersonationOnTheThread)
{
    start("explorer.exe", "nobody", uid_of("nobody"));
    const std::string dir = dir_;
    std::thread([&] {
        plat::Handle* cookie = ImpersonateLoggedOnUserOnThread();
        ASSERT_NE(cookie, nullptr);
        lktest::write_file(dir + "/on-thread", "x");
        std::thread([&] { lktest::write_file(dir + "/sibling", "x"); }).join();
        VX_StopLoggedOnUserImpersonation(cookie);
        lktest::write_file(dir + "/stopped", "x");

        plat::Handle* token = VX_ImpersonateLoggedOnUserEx();
        ASSERT_NE(token, nullptr);
        lktest::write_file(dir + "/ex", "x");
        VX_TerminateUserImpersonationEx(token);
        lktest::write_file(dir + "/terminated", "x");
    }).join();
    EXPECT_EQ(owner_of(dir + "/on-thread"), "nobody");
    EXPECT_EQ(owner_of(dir + "/sibling"), "nobody") << "a thread started while impersonating inherits it";
    EXPECT_EQ(owner_of(dir + "/stopped"), "root");
    EXPECT_EQ(owner_of(dir + "/ex"), "nobody");
    EXPECT_EQ(owner_of(dir + "/terminated"), "root");

    // A cookie handed to another thread cannot end the impersonation there.
    plat::Handle* cookie = nullptr;
    std::atomic<int> step{0};
    std::thread worker([&] {
        cookie = ImpersonateLoggedOnUserOnThread();
        step = 1;
        while (step != 2)
            std::this_thread::yield();
        lktest::write_file(dir + "/still", "x");
        plat::revert_to_self();
    });
    while (step != 1)
        std::this_thread::yield();
    ASSERT_NE(cookie, nullptr);
    lktest::capture_log();
    VX_StopLoggedOnUserImpersonation(cookie);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "SetThreadToken failed"));
    qx_log_free();
    step = 2;
    worker.join();
    EXPECT_EQ(owner_of(dir + "/still"), "nobody");
    EXPECT_EQ(geteuid(), 0u);
}

TEST(LoggedOnUserSids, Texts)
{
    struct {
        const char* sid;
        bool interactive, local, logon;
    } cases[] = {
        {"S-1-5-4", true, false, false},      {"s-1-5-4", true, false, false},
        {"S-1-2-0", false, true, false},      {"S-1-5-5-0-71234", false, false, true},
        {"S-1-5-5-0", false, false, false},   {"S-1-5-5-1-2-3", false, false, false},
        {"S-1-5-6-0-1", false, false, false}, {"S-1-5-4-", false, false, false},
        {"S-1-5-32-544", false, false, false}, {"", false, false, false},
        {nullptr, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid ? c.sid : "(null)");
        EXPECT_EQ(IsInteractiveSid(c.sid), c.interactive);
        EXPECT_EQ(IsLocalSid(c.sid), c.local);
        EXPECT_EQ(IsLogonSid(c.sid), c.logon);
    }
    EXPECT_TRUE(EnablePrivilege(u"SeDebugPrivilege"));
    EXPECT_FALSE(EnablePrivilege(u"SeNoSuchPrivilege"));
}
