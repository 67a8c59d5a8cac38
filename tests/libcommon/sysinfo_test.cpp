#include "libcommon/qx_sysinfo.h"

#include "libcommon/fs_fixture.h"

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

using fsfix::in_child;
using fsfix::run;
using fsfix::TempDir;
using fsfix::trim;

namespace {

std::set<long> numbers(const std::string& text)
{
    std::set<long> out;
    std::istringstream in(text);
    long n;
    while (in >> n)
        out.insert(n);
    return out;
}

bool sudo_gid(gid_t& gid)
{
    struct group* g = getgrnam("sudo");
    if (!g)
        return false;
    gid = g->gr_gid;
    return true;
}

// Points LUKOVA_ROOT at a fresh tree with the given os-release text.
class OsRelease {
public:
    explicit OsRelease(const std::string& text, const char* rel = "etc/os-release")
    {
        if (!text.empty())
            fsfix::write_file(dir_ / rel, text);
        setenv("LUKOVA_ROOT", dir_.path().c_str(), 1);
    }
    ~OsRelease() { unsetenv("LUKOVA_ROOT"); }
    void rewrite(const std::string& text) { fsfix::write_file(dir_ / "etc/os-release", text); }

private:
    TempDir dir_;
};

std::string release(const std::string& version, int platform, int product, const std::string& sp = "")
{
    std::string s = "NAME=\"Debian GNU/Linux\"\nID=debian\n";
    s += "LUKOVA_WINDOWS_VERSION=\"" + version + "\"\n";
    s += "LUKOVA_WINDOWS_PLATFORM=" + std::to_string(platform) + "\n";
    s += "LUKOVA_WINDOWS_PRODUCT_TYPE=" + std::to_string(product) + "\n";
    if (!sp.empty())
        s += "LUKOVA_WINDOWS_SERVICE_PACK=\"" + sp + "\"\n";
    return s;
}

bool native_x64()
{
    return trim(run("uname -m")) == "x86_64";
}

}  // namespace

// --- Account ---------------------------------------------------------------

TEST(SysInfoAccount, AdminAgreesWithIdAndGetent)
{
    bool expected = trim(run("id -u")) == "0";
    std::set<long> mine = numbers(run("id -G"));
    // getent prints name:x:gid:members for each admin group that exists.
    std::string groups = run("getent group sudo wheel || true");
    std::istringstream lines(groups);
    std::string line;
    while (std::getline(lines, line)) {
        size_t a = line.find(':'), b = line.find(':', a + 1), c = line.find(':', b + 1);
        if (c != std::string::npos && mine.count(std::stol(line.substr(b + 1, c - b - 1))))
            expected = true;
    }
    EXPECT_EQ(qx_is_admin(), expected ? 0 : -1);
    EXPECT_EQ(qx_is_local_system(), trim(run("id -ru")) == "0" ? 0 : -1);
}

TEST(SysInfoAccount, GroupOrUidMakesAnAdministrator)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take other credentials";
    gid_t sudo = 0;
    bool have_sudo = sudo_gid(sudo);
    const gid_t nobody = 65534;
    struct Case {
        const char* what;
        bool needs_sudo;
        gid_t primary;
        bool supplementary_sudo;
        int admin;
    };
    const Case cases[] = {
        {"plain user", false, nobody, false, -1},
        {"sudo as a supplementary group", true, nobody, true, 0},
        {"sudo as the primary group", true, sudo, false, 0},
    };
    for (const Case& c : cases) {
        if (c.needs_sudo && !have_sudo)
            continue;
        int r = in_child([&] {
            gid_t primary = c.primary;
            if (setgroups(c.supplementary_sudo ? 1 : 0, &sudo) != 0 ||
                setresgid(primary, primary, primary) != 0 || setresuid(nobody, nobody, nobody) != 0)
                return 100;
            return (qx_is_admin() == 0 ? 1 : 0) | (qx_is_local_system() == 0 ? 2 : 0);
        });
        EXPECT_EQ(r, c.admin == 0 ? 1 : 0) << c.what;
    }
    EXPECT_EQ(in_child([] { return qx_is_admin() == 0 && qx_is_local_system() == 0 ? 0 : 1; }), 0)
        << "root is an administrator and the system account";
}

TEST(SysInfoAccount, JudgesTheCallingThreadsCredentials)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to impersonate";
    int r = in_child([] {
        if (setgroups(0, nullptr) != 0)
            return 100;
        int thread_admin = 9, thread_system = 9, name_ok = 0;
        std::thread t([&] {
            // The raw call changes this thread's effective uid only, as an
            // impersonating thread does.
            if (syscall(SYS_setresuid, -1, 65534, -1) != 0)
                return;
            thread_admin = qx_is_admin();
            thread_system = qx_is_local_system();
            char name[64];
            uint32_t size = sizeof name;
            struct passwd* pw = getpwuid(65534);
            name_ok = qx_get_user_name(name, &size) == 0 && pw && strcmp(name, pw->pw_name) == 0;
            syscall(SYS_setresuid, -1, 0, -1);
        });
        t.join();
        return (thread_admin == -1 ? 1 : 0) | (thread_system == 0 ? 2 : 0) | (name_ok ? 4 : 0) |
               (qx_is_admin() == 0 ? 8 : 0);
    });
    EXPECT_EQ(r, 1 | 2 | 4 | 8);
}

TEST(SysInfoAccount, UserNameAndBufferSize)
{
    std::string expected = trim(run("id -un"));
    char name[256];
    uint32_t size = sizeof name;
    ASSERT_EQ(qx_get_user_name(name, &size), 0);
    EXPECT_EQ(name, expected);
    EXPECT_EQ(size, expected.size() + 1);

    uint32_t small = static_cast<uint32_t>(expected.size());  // no room for the terminator
    EXPECT_EQ(qx_get_user_name(name, &small), -1);
    EXPECT_EQ(small, expected.size() + 1);

    EXPECT_EQ(qx_get_user_name(nullptr, &size), -1);
    EXPECT_EQ(qx_get_user_name(name, nullptr), -1);
}

// --- Operating system ------------------------------------------------------

TEST(SysInfoOs, NameTableFromTheMachinesVersion)
{
    const bool x64 = native_x64();
    struct Row {
        const char* version;
        int platform, product;
        const char* name;
    };
    const Row rows[] = {
        {"3.51", 2, 1, "Windows NT"},
        {"4.0", 2, 1, "Windows NT"},
        {"4.0", 1, 1, "Windows 95"},
        {"4.10", 1, 1, "Windows 98"},
        {"4.90", 1, 1, "Windows ME"},
        {"4.20", 1, 1, ""},
        {"5.0.2195", 2, 1, "Windows 2000"},
        {"5.1.2600", 2, 1, "Windows XP"},
        {"5.2", 2, 1, x64 ? "Windows XP" : "Windows Server 2003"},
        {"5.2", 2, 3, "Windows Server 2003"},
        {"6.0", 2, 3, "Windows Server 2008"},
        {"6.1", 2, 3, "Windows Server 2008 R2"},
        {"6.1", 2, 2, "Windows Server 2008 R2"},
        {"6.0", 2, 1, "Windows Vista"},
        {"6.1.7601", 2, 1, "Windows 7"},
        {"6.2", 2, 1, "Windows 8"},
        {"6.3", 2, 1, "Windows 8.1"},
        {"6.4", 2, 1, "Windows 7"},
        {"10.0.19045", 2, 1, "Windows 10"},
        {"10.1", 2, 1, "Windows Unknown"},
        {"10.0", 2, 3, ""},
        {"11.0", 2, 1, ""},
    };
    for (const Row& r : rows) {
        OsRelease fixture(release(r.version, r.platform, r.product, "Service Pack 1"));
        qx_os_info info;
        ASSERT_EQ(qx_get_os_info(&info), 0);
        EXPECT_STREQ(info.name, r.name) << r.version << " " << r.platform << " " << r.product;
        EXPECT_STREQ(info.service_pack, "Service Pack 1");
        EXPECT_STREQ(info.architecture, x64 ? "x64" : "unknown");
    }
}

TEST(SysInfoOs, ReadsTheOsReleaseForms)
{
    struct Row {
        const char* what;
        const char* text;
        const char* rel;
        const char* name;
        const char* sp;
    };
    const Row rows[] = {
        {"single quotes, comment, blank line",
         "# machine\n\nLUKOVA_WINDOWS_VERSION='6.1'\nLUKOVA_WINDOWS_SERVICE_PACK='SP 1'\n",
         "etc/os-release", "Windows 7", "SP 1"},
        {"bare word and escaped quotes", "LUKOVA_WINDOWS_VERSION=6.0\nLUKOVA_WINDOWS_SERVICE_PACK=\"a \\\"b\\\" \\$c\"\n",
         "etc/os-release", "Windows Vista", "a \"b\" $c"},
        {"the last assignment wins", "LUKOVA_WINDOWS_VERSION=5.0\nLUKOVA_WINDOWS_VERSION=6.2\n",
         "etc/os-release", "Windows 8", ""},
        {"usr/lib when etc has none", "LUKOVA_WINDOWS_VERSION=6.3\n", "usr/lib/os-release",
         "Windows 8.1", ""},
        {"no version key", "NAME=Debian\nLUKOVA_WINDOWS_SERVICE_PACK=x\n", "etc/os-release", "", ""},
        {"version without minor", "LUKOVA_WINDOWS_VERSION=6\n", "etc/os-release", "", ""},
        {"version with junk", "LUKOVA_WINDOWS_VERSION=6.1x\n", "etc/os-release", "", ""},
        {"platform not a number", "LUKOVA_WINDOWS_VERSION=6.1\nLUKOVA_WINDOWS_PLATFORM=nt\n",
         "etc/os-release", "", ""},
        {"no file at all", "", "etc/os-release", "", ""},
    };
    for (const Row& r : rows) {
        OsRelease fixture(r.text, r.rel);
        qx_os_info info;
        memset(&info, 'x', sizeof info);
        ASSERT_EQ(qx_get_os_info(&info), 0) << r.what;
        EXPECT_STREQ(info.name, r.name) << r.what;
        EXPECT_STREQ(info.service_pack, r.sp) << r.what;
        EXPECT_NE(info.architecture[0], '\0') << r.what;
    }
    EXPECT_EQ(qx_get_os_info(nullptr), -1);
}

TEST(SysInfoOs, VersionTestsPerVersion)
{
    // Bits: win2000, winxp, xp_or_later, xp_sp_or_later, vista_or_later_client,
    // vista, win7, win7_or_later_client.
    struct Row {
        const char* version;
        int platform, product;
        const char* sp;
        int bits;
    };
    const Row rows[] = {
        {"5.0", 2, 1, "", 0b00000001},
        {"5.1", 2, 1, "", 0b00000110},
        {"5.1", 2, 1, "Service Pack 2", 0b00001110},
        {"5.2", 2, 3, "", 0b00001100},
        {"6.0", 2, 1, "", 0b00111100},
        {"6.0", 2, 3, "", 0b00001100},
        {"6.1", 2, 1, "", 0b11011100},
        {"6.2", 2, 1, "", 0b10011100},
        {"10.0", 2, 1, "", 0b10011100},
        {"4.10", 1, 1, "", 0},
    };
    for (const Row& r : rows) {
        // Each child starts with no answer kept.
        int bits = in_child([&] {
            OsRelease fixture(release(r.version, r.platform, r.product, r.sp));
            int (*const tests[])() = {qx_is_win2000, qx_is_winxp, qx_is_xp_or_later,
                                      qx_is_xp_sp_or_later, qx_is_vista_or_later_client,
                                      qx_is_vista, qx_is_win7, qx_is_win7_or_later_client};
            int out = 0;
            for (int i = 0; i < 8; ++i)
                out |= (tests[i]() == 0 ? 1 : 0) << i;
            return out;
        });
        EXPECT_EQ(bits, r.bits) << r.version << " product " << r.product << " sp '" << r.sp << "'";
    }
}

TEST(SysInfoOs, AnswersAreKeptButFailuresAreNot)
{
    int r = in_child([] {
        OsRelease fixture("NAME=Debian\n");
        int steps = 0;
        if (qx_is_win7() == -1)
            steps |= 1;  // no version: no answer kept
        fixture.rewrite(release("6.1", 2, 1));
        if (qx_is_win7() == 0)
            steps |= 2;  // the fixture now takes effect
        fixture.rewrite(release("6.0", 2, 1));
        if (qx_is_win7() == 0)
            steps |= 4;  // kept from the first answer
        if (qx_is_vista() == 0)
            steps |= 8;  // a test asked first now reads the new version
        return steps;
    });
    EXPECT_EQ(r, 15);
}

TEST(SysInfoOs, ArchitectureIsTheKernels)
{
    const std::string machine = trim(run("uname -m"));
    qx_os_info info;
    ASSERT_EQ(qx_get_os_info(&info), 0);
    if (machine == "x86_64") {
        EXPECT_STREQ(info.architecture, "x64");
        EXPECT_EQ(qx_is_64bit_os(), 1);
        EXPECT_EQ(qx_is_x64_os(), 1);
    }
    // A 32-bit personality (what setarch i686 gives) sees an i686 kernel.
    int r = in_child([] {
        if (personality(PER_LINUX32) == -1)
            return 100;
        OsRelease fixture(release("5.2", 2, 1));
        qx_os_info i32;
        qx_get_os_info(&i32);
        return (strcmp(i32.architecture, "x86") == 0 ? 1 : 0) |
               (strcmp(i32.name, "Windows Server 2003") == 0 ? 2 : 0) |
               (qx_is_64bit_os() == 0 ? 4 : 0) | (qx_is_x64_os() == 0 ? 8 : 0) |
               (qx_is_winxp() == -1 ? 16 : 0);
    });
    if (machine == "x86_64") {
        EXPECT_EQ(r, 31);
    }
}

// --- Time and sleep --------------------------------------------------------

class SysInfoTime : public ::testing::Test {
protected:
    static constexpr const char* kZone = "EST5EDT,M3.2.0,M11.1.0";
    void SetUp() override
    {
        setenv("TZ", kZone, 1);
        tzset();
    }
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }
};

TEST_F(SysInfoTime, CtimeAndStrftimeMatchPython)
{
    const int64_t times[] = {0, 86399, 951782400, 2147483647, 2147483648LL, 4102444800LL, -86400,
                             1710054000 /* the spring change */};
    const char* fmt = "%m/%d/%Y %H:%M:%S %a %j %Z";
    std::string script = "import sys,time\nfor t in sys.argv[1:]:\n"
                         "    t=int(t); print(time.ctime(t)); print(time.strftime('" +
                         std::string(fmt) + "', time.localtime(t)))\n";
    TempDir dir;
    fsfix::write_file(dir / "t.py", script);
    std::string cmd = std::string("TZ='") + kZone + "' /usr/bin/python3 " + (dir / "t.py");
    for (int64_t t : times)
        cmd += " " + std::to_string(t);
    std::istringstream out(run(cmd));
    for (int64_t t : times) {
        std::string ctime_line, strftime_line;
        std::getline(out, ctime_line);
        std::getline(out, strftime_line);
        EXPECT_EQ(qx_ctime(t), ctime_line) << t;
        const char* s = qx_strftime(t, fmt);
        ASSERT_NE(s, nullptr) << t;
        EXPECT_EQ(s, strftime_line) << t;
    }
}

TEST_F(SysInfoTime, StrftimeLimitsAndLocaltime)
{
    std::string fits(127, 'x'), too_long(128, 'x');
    ASSERT_NE(qx_strftime(0, fits.c_str()), nullptr);
    EXPECT_EQ(qx_strftime(0, fits.c_str()), fits);
    EXPECT_EQ(qx_strftime(0, too_long.c_str()), nullptr);
    EXPECT_EQ(qx_strftime(0, ""), nullptr);
    EXPECT_EQ(qx_strftime(0, nullptr), nullptr);

    struct tm tm;
    int64_t t = 2147483648LL;  // past the 32-bit limit
    ASSERT_EQ(qx_localtime(&t, &tm), 0);
    EXPECT_EQ(tm.tm_year + 1900, 2038);
    EXPECT_EQ(qx_localtime(nullptr, &tm), -1);
    EXPECT_EQ(qx_localtime(&t, nullptr), -1);

    uint32_t now = static_cast<uint32_t>(time(nullptr));
    EXPECT_LE(static_cast<uint32_t>(qx_time() - now), 2u);
}

TEST(SysInfoSleep, CountsBelowOneAreRefused)
{
    EXPECT_EQ(qx_sleep_ms(0), -1);
    EXPECT_EQ(qx_sleep_ms(-5), -1);
    EXPECT_EQ(qx_sleep(0), -1);
    EXPECT_EQ(qx_sleep_remaining(0), -1);
    EXPECT_EQ(qx_sleep_remaining(-1), -1);
    void* old = reinterpret_cast<void*>(1);
    EXPECT_EQ(qx_wow64_disable_redirection(nullptr), -1);
    EXPECT_EQ(qx_wow64_disable_redirection(&old), 0);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(qx_wow64_revert_redirection(old), 0);
}

namespace {
void on_usr1(int) {}
}  // namespace

TEST(SysInfoSleep, SignalsDoNotCutASleepShort)
{
    struct sigaction sa {};
    sa.sa_handler = on_usr1;  // no SA_RESTART: the signal interrupts the sleep
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    pthread_t self = pthread_self();
    std::thread poke([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(self, SIGUSR1);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qx_sleep_ms(400), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    poke.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(ms, 400);
}

TEST(SysInfoSleep, RemainingCountsAnOverlongSleep)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qx_sleep_remaining(1), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // Stopping the sleeper for about two seconds makes a one-second sleep take
    // about two: one whole second and a remainder above 500 ms, so 1 - 2 = -1.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(qx_sleep_remaining(1) & 0xFF);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    kill(pid, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0xFF) << "expected -1";
}
