// The session functions read systemd-logind's state through sd-login and, on
// machines without systemd, the utmp records. The test gives its process a
// mount namespace of its own with an empty /run, and writes there the files
// logind or the C library's utmp writer would leave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utmpx.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "libcommoncpp/UserSession.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace fs = std::filesystem;

namespace {

// Left in the private /run only; nothing is ever removed from a /run without it.
const char kMarker[] = "/run/.lukova-private-run";

class PrivateRun : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        std::ofstream(kMarker) << "private\n";
    }
};

[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateRun);

struct LogindSession {
    const char* name;
    const char* uid;
    const char* state;
    const char* cls;
};

void clear_run()
{
    struct statfs st {};
    if (statfs("/run", &st) != 0 || st.f_type != TMPFS_MAGIC || !fs::exists(kMarker))
        std::abort();
    for (const auto& e : fs::directory_iterator("/run"))
        if (e.path() != kMarker)
            fs::remove_all(e.path());
}

// The state files that logind keeps for its sessions.
void logind(std::initializer_list<LogindSession> sessions)
{
    clear_run();
    fs::create_directories("/run/systemd/system");
    fs::create_directories("/run/systemd/sessions");
    for (const auto& s : sessions) {
        std::ofstream f(std::string("/run/systemd/sessions/") + s.name);
        f << "# This is private data. Do not parse.\n"
          << "UID=" << s.uid << "\nUSER=x\nACTIVE=" << (std::strcmp(s.state, "active") == 0)
          << "\nSTATE=" << s.state << "\nREMOTE=0\nTYPE=tty\nCLASS=" << s.cls << "\nSCOPE=session-" << s.name
          << ".scope\nSERVICE=login\n";
    }
}

struct UtmpRecord {
    const char* user;
    pid_t pid;
    const char* line;
};

// utmp records as the C library writes them, on a machine without systemd.
void write_utmp(std::initializer_list<UtmpRecord> records)
{
    clear_run();
    int fd = open("/run/utmp", O_CREAT | O_WRONLY | O_TRUNC, 0664);
    ASSERT_GE(fd, 0);
    close(fd);
    setutxent();
    for (const auto& r : records) {
        utmpx u{};
        u.ut_type = USER_PROCESS;
        u.ut_pid = r.pid;
        std::strncpy(u.ut_line, r.line, sizeof u.ut_line);
        std::strncpy(u.ut_id, r.line + std::strlen(r.line) - 2, sizeof u.ut_id);
        std::strncpy(u.ut_user, r.user, sizeof u.ut_user);
        ASSERT_NE(pututxline(&u), nullptr) << strerror(errno);
    }
    endutxent();
}

pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::vector<std::string> getent_passwd(const std::string& user)
{
    std::string line = lktest::run("getent passwd " + user);
    std::vector<std::string> fields;
    std::stringstream s(line.substr(0, line.find('\n')));
    std::string f;
    while (std::getline(s, f, ':'))
        fields.push_back(f);
    return fields;
}

std::string owner_of(const std::string& path)
{
    std::string out = lktest::run("stat -c %U " + lktest::shell_quote(path));
    return out.substr(0, out.find('\n'));
}

bool real_root()
{
    std::ifstream map("/proc/self/uid_map");
    unsigned inside, outside, count;
    return geteuid() == 0 && (map >> inside >> outside >> count) && outside == 0 && count > 65535;
}

}  // namespace

TEST(UserSession, FirstActiveLogindSession)
{
    // Listed by number: 2 comes before 10 and the "c" sessions last.
    logind({{"10", "65534", "active", "user"},
            {"c1", "65534", "active", "user"},
            {"2", "65534", "active", "user"},
            {"1", "65534", "online", "user"}});
    uint32_t id = 0;
    ASSERT_EQ(getFirstActiveSession(&id), 0);
    EXPECT_EQ(id, 2u);

    std::string name = "old";
    ASSERT_EQ(GetCurrentUserName(name), 0);
    EXPECT_EQ(name, getent_passwd("65534").at(0));
    bool on = false;
    EXPECT_EQ(IsUserLoggedOn(&on), 0);
    EXPECT_TRUE(on);

    // A greeter or a background session is no interactive user's.
    logind({{"3", "0", "active", "background"}, {"4", "65534", "active", "greeter"}, {"c7", "65534", "active", "user"}});
    ASSERT_EQ(getFirstActiveSession(&id), 0);
    EXPECT_EQ(id, 0x80000007u);
}

TEST(UserSession, NobodyLoggedOn)
{
    for (int backend = 0; backend < 2; ++backend) {
        if (backend == 0)
            logind({{"1", "0", "active", "background"}, {"2", "65534", "closing", "user"}});
        else
            write_utmp({});
        uint32_t id = 77;
        EXPECT_EQ(getFirstActiveSession(&id), -3);
        EXPECT_EQ(id, 77u);
        std::string name = "kept";
        EXPECT_EQ(GetCurrentUserName(name), -1);
        EXPECT_EQ(name, "kept");
        plat::Token* token = nullptr;
        EXPECT_EQ(GetUserToken(&token), -1);
        EXPECT_EQ(token, nullptr);
        bool on = true;
        EXPECT_EQ(IsUserLoggedOn(&on), -1);
        EXPECT_TRUE(on);  // left as it was
        EXPECT_EQ(ImpersonateUser(), -1);
    }
}

TEST(UserSession, UserWithoutAccountCannotBeNamed)
{
    logind({{"1", "3999999", "active", "user"}});
    std::string name = "kept";
    EXPECT_EQ(GetCurrentUserName(name), -3);
    EXPECT_EQ(name, "kept");
    plat::Token* token = nullptr;
    EXPECT_EQ(GetUserToken(&token), -1);
}

TEST(UserSession, UtmpWhereLogindDoesNotRun)
{
    // A record whose log-in process is gone is not active.
    write_utmp({{"nobody", dead_pid(), "pts/1"}, {"nobody", getpid(), "pts/2"}});
    uint32_t id = 0;
    ASSERT_EQ(getFirstActiveSession(&id), 0);
    EXPECT_EQ(id, 2u);
    std::string name;
    ASSERT_EQ(GetCurrentUserName(name), 0);
    EXPECT_EQ(name, "nobody");

    // An active session with an empty user name: nobody is logged on.
    write_utmp({{"", getpid(), "tty1"}});
    bool on = true;
    EXPECT_EQ(IsUserLoggedOn(&on), 0);
    EXPECT_FALSE(on);
}

// The token carries what the user database says of the user.
TEST(UserSession, TokenIsTheSessionUsersCredentials)
{
    logind({{"5", "65534", "active", "user"}});
    plat::Token* token = nullptr;
    ASSERT_EQ(GetUserToken(&token), 0);
    ASSERT_NE(token, nullptr);
    auto pw = getent_passwd("65534");
    ASSERT_GE(pw.size(), 6u);
    EXPECT_EQ(token->creds.user, pw[0]);
    EXPECT_EQ(std::to_string(token->creds.uid), pw[2]);
    EXPECT_EQ(std::to_string(token->creds.gid), pw[3]);
    EXPECT_EQ(token->creds.home, pw[5]);
    EXPECT_EQ(token->session, "5");
    std::string groups;
    for (gid_t g : token->creds.groups)
        groups += (groups.empty() ? "" : " ") + std::to_string(g);
    std::string id_groups = lktest::run("id -G " + pw[0]);
    EXPECT_EQ(groups + "\n", id_groups);
    plat::close_handle(token);
}

// A thread that impersonates creates files as the user; a sibling thread at
// the same moment, and the thread itself after reverting, create them as root.
TEST(UserSession, ImpersonationBelongsToTheCallingThread)
{
    if (!real_root())
        GTEST_SKIP() << "needs root with every uid mapped";
    logind({{"1", "65534", "active", "user"}});
    const std::string user = getent_passwd("65534").at(0);

    char templ[] = "/tmp/impersonation-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    chmod(dir.c_str(), 0777);
    lktest::write_file(dir + "/secret", "root only");
    chmod((dir + "/secret").c_str(), 0600);

    std::atomic<int> step{0};
    bool secret_readable = true;
    uid_t impersonated_euid = 0;
    std::thread worker([&] {
        ASSERT_EQ(ImpersonateUser(), 0);
        impersonated_euid = static_cast<uid_t>(syscall(SYS_geteuid));
        lktest::write_file(dir + "/as-user", "x");
        int fd = open((dir + "/secret").c_str(), O_RDONLY | O_CLOEXEC);
        secret_readable = fd >= 0;
        if (fd >= 0)
            close(fd);
        step = 1;
        while (step != 2)
            std::this_thread::yield();
        EXPECT_TRUE(plat::revert_to_self());
        EXPECT_EQ(plat::thread_impersonation(), nullptr);
        lktest::write_file(dir + "/after-revert", "x");
    });
    while (step != 1)
        std::this_thread::yield();
    // The worker still impersonates while this thread writes.
    lktest::write_file(dir + "/sibling", "x");
    EXPECT_EQ(geteuid(), 0u);
    step = 2;
    worker.join();

    EXPECT_EQ(impersonated_euid, 65534u);
    EXPECT_FALSE(secret_readable);
    EXPECT_EQ(owner_of(dir + "/as-user"), user);
    EXPECT_EQ(owner_of(dir + "/sibling"), "root");
    EXPECT_EQ(owner_of(dir + "/after-revert"), "root");
    fs::remove_all(dir);
}

TEST(UserSession, PrivilegesAsCapabilities)
{
    EXPECT_EQ(SetPrivileges(u"SeNoSuchPrivilege"), -1);
    EXPECT_EQ(SetPrivileges(u""), -1);
    // Capabilities are per thread: drop one from this thread's effective set
    // and have the privilege bring it back.
    std::thread([] {
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct d[2] = {};
        ASSERT_EQ(syscall(SYS_capget, &h, d), 0);
        if (!(d[0].permitted & (1u << CAP_DAC_READ_SEARCH)))
            GTEST_SKIP() << "CAP_DAC_READ_SEARCH is not held";
        d[0].effective &= ~(1u << CAP_DAC_READ_SEARCH);
        ASSERT_EQ(syscall(SYS_capset, &h, d), 0);
        EXPECT_EQ(SetPrivileges(u"sebackupprivilege"), 0);
        ASSERT_EQ(syscall(SYS_capget, &h, d), 0);
        EXPECT_TRUE(d[0].effective & (1u << CAP_DAC_READ_SEARCH));
    }).join();
}

TEST(UserSession, LocaleText)
{
    SetLULocale("de-de");
    EXPECT_EQ(GetLULocale(), "de-de");
    SetLULocale("");
    EXPECT_EQ(GetLULocale(), "");

    lktest::LukovaRoot root;
    struct {
        const char* locale_conf;   // systemd's file, or null
        const char* default_file;  // Debian's file, or null
        const char* env;           // LANG, or null
        const char* code;
    } cases[] = {
        {"LANG=de_DE.UTF-8\n", "LANG=fr_FR.UTF-8\n", "it_IT.UTF-8", "de-de"},
        {nullptr, "# set by the installer\nLANG=\"pt_BR.UTF-8\"\n", "it_IT", "pt-br"},
        {nullptr, nullptr, "it_IT.UTF-8@euro", "it-it"},
        {nullptr, nullptr, "fr.UTF-8", "fr"},
        {nullptr, nullptr, "C.UTF-8", "en-us"},
        {nullptr, nullptr, "POSIX", "en-us"},
        {nullptr, nullptr, nullptr, "en-us"},
        {nullptr, nullptr, "1x_2y", "en-us"},
    };
    for (const auto& c : cases) {
        fs::remove_all(root / "/etc");
        if (c.locale_conf)
            lktest::write_file(root / "/etc/locale.conf", c.locale_conf);
        if (c.default_file)
            lktest::write_file(root / "/etc/default/locale", c.default_file);
        if (c.env)
            setenv("LANG", c.env, 1);
        else
            unsetenv("LANG");
        std::string code = "x";
        getLangCode(code);
        EXPECT_EQ(code, c.code) << (c.env ? c.env : "(no LANG)");
        EXPECT_EQ(GetDefaultLocale(), c.code);
    }
    unsetenv("LANG");
}

TEST(UserSession, ManualLockCountsHolds)
{
    CManualLock lock(500);
    EXPECT_EQ(lock.Unlock(), 0);
    lock.Lock();
    lock.Lock();
    EXPECT_TRUE(lock.TryLock());  // recursive for its holder
    EXPECT_EQ(lock.Unlock(), 2);

    bool other_got_it = true;
    int other_unlock = -1;
    std::thread([&] {
        other_got_it = lock.TryLock();
        other_unlock = lock.Unlock();  // holds nothing: no effect
    }).join();
    EXPECT_FALSE(other_got_it);
    EXPECT_EQ(other_unlock, 0);

    EXPECT_EQ(lock.Unlock(), 1);
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_EQ(lock.Unlock(), 0);
    std::thread([&] {
        other_got_it = lock.TryLock();
        lock.Unlock();
    }).join();
    EXPECT_TRUE(other_got_it);

    // The destructor releases its own thread's holds.
    auto* held = new CManualLock(0);
    held->Lock();
    held->Lock();
    delete held;
}

TEST(UserSession, PathHelpers)
{
    EXPECT_EQ(JoinPath("f.txt", "/a/b"), "/a/b/f.txt");
    EXPECT_THROW(JoinPath(std::string(5000, 'f'), "/a"), std::invalid_argument);

    EXPECT_EQ(GetDirectoryPart("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(GetDirectoryPart("a/"), "a");
    EXPECT_EQ(GetDirectoryPart("/x"), "");
    EXPECT_THROW(GetDirectoryPart("name"), std::invalid_argument);
    EXPECT_THROW(GetDirectoryPart("/" + std::string(5000, 'd') + "/f"), std::invalid_argument);

    std::string dir = "d0", file = "f0";
    SplitPath("name", dir, file);
    EXPECT_EQ(dir, "d0");
    EXPECT_EQ(file, "f0");
    SplitPath("/a/b/c.txt", dir, file);
    EXPECT_EQ(dir, "/a/b");
    EXPECT_EQ(file, "c.txt");
}

TEST(UserSession, TemporaryFileAndFolder)
{
    lktest::LukovaRoot root;
    std::string file = GetTempFilePath();
    EXPECT_TRUE(root.contains(file)) << file;
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);

    std::string a = CreateTempFolder(), b = CreateTempFolder();
    EXPECT_NE(a, b);
    for (const auto& d : {a, b}) {
        EXPECT_TRUE(root.contains(d)) << d;
        struct stat st {};
        ASSERT_EQ(lstat(d.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_TRUE(fs::is_empty(d));
    }

    // Without a usable root nothing can be made.
    setenv("LUKOVA_ROOT", "relative/root", 1);
    EXPECT_THROW(GetTempFilePath(), std::runtime_error);
    EXPECT_THROW(CreateTempFolder(), std::runtime_error);
}

TEST(UserSession, LogLines)
{
    lktest::capture_log();
    logind({{"1", "65534", "online", "user"}, {"2", "65534", "active", "user"}});
    std::string name;
    ASSERT_EQ(GetCurrentUserName(name), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "Number of sessions enumerated: 2"));
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "Session: Index: 0, ID: 1, direct state: 4, indirect state: 4"));
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "Session: Index: 1, ID: 2, direct state: 0, indirect state: 0"));
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Username of the currently logged in user is " + name));

    logind({});
    EXPECT_EQ(GetCurrentUserName(name), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to find an active session."));
    plat::Token* token = nullptr;
    EXPECT_EQ(GetUserToken(&token), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Failed to find an active session"));
    EXPECT_EQ(ImpersonateUser(), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to get the user token"));

    SetLULocale("fr-fr");
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Locale is set to fr-fr."));
    EXPECT_EQ(SetPrivileges(u"SeNoSuchPrivilege"), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "LookupPrivilegeValue failed with error 16"));
    qx_log_free();
}
