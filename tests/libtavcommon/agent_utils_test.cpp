// Agent utilities: the settings-backed switches, the mode file, the log
// start-up, the package name of a real parent process, and the guard.
#include "libtavcommon/AgentUtils.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "libcommon/qx_log.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace {

using lktest::logged;

class AgentUtilsTest : public ::testing::Test {
protected:
    void SetUp() override { lktest::capture_log(); }
    void TearDown() override { qx_log_free(); }

    void settings(const std::string& body) {
        lktest::write_file(cfg_, "<c>" + body + "</c>");
        chmod(cfg_.c_str(), 0644);
    }

    lktest::LukovaRoot root_;
    const std::string product_ = root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis";
    const std::string cfg_ = product_ + "/Kova Posture/KovaPostureCFG.xml";
};

TEST_F(AgentUtilsTest, FlagsStartAsDocumented) {
    EXPECT_TRUE(IsServerTrusted());
    EXPECT_FALSE(IsStealthWispAgent());
    EXPECT_FALSE(IsElevatedPosture());
    SetServerTrusted(false);
    SetStealthWispAgent(true);
    SetElevatedPosture(true);
    EXPECT_FALSE(IsServerTrusted());
    EXPECT_TRUE(IsStealthWispAgent());
    EXPECT_TRUE(IsElevatedPosture());
    SetServerTrusted(true);
    SetStealthWispAgent(false);
    SetElevatedPosture(false);
}

TEST_F(AgentUtilsTest, SwitchesFollowTheSettingsFileAtEveryCall) {
    EXPECT_FALSE(IsStealthMode());
    EXPECT_FALSE(IsStealthWithNotification());
    EXPECT_FALSE(IsRescanButtonEnabled());
    EXPECT_FALSE(IsUACDisabled());
    EXPECT_EQ(GetPublicKey(), "");

    settings("<StealthMode>1</StealthMode><StealthWithNotification>1</StealthWithNotification>"
             "<EnableRescanButton>1</EnableRescanButton><DisableUAC>1</DisableUAC>"
             "<PublicKey> MIIBIjANBg </PublicKey>");
    EXPECT_TRUE(IsStealthMode());
    EXPECT_TRUE(logged(QX_LOG_TRACE, "Stealth mode is on"));
    EXPECT_TRUE(IsStealthWithNotification());
    EXPECT_TRUE(logged(QX_LOG_TRACE, "Stealth with notification  is enabled"));
    EXPECT_TRUE(IsRescanButtonEnabled());
    EXPECT_TRUE(IsUACDisabled());
    EXPECT_TRUE(logged(QX_LOG_INFO, "Disable the use of UAC incase of admin users."));
    EXPECT_EQ(GetPublicKey(), "-----BEGIN PUBLIC KEY-----\nMIIBIjANBg\n-----END PUBLIC KEY-----\n");

    // Notification needs stealth mode too; any value but 1 is off.
    settings("<StealthMode>2</StealthMode><StealthWithNotification>1</StealthWithNotification>");
    EXPECT_FALSE(IsStealthMode());
    EXPECT_FALSE(IsStealthWithNotification());
}

TEST_F(AgentUtilsTest, ModeFile) {
    const std::string mode = product_ + "/logs/luasmode.config";
    EXPECT_TRUE(IsLUASModeEnabled());  // no file
    EXPECT_TRUE(logged(QX_LOG_VERBOSE, "LUAS: Could not open LUAS config mode file"));
    struct Case {
        const char* text;
        bool enabled;
    } cases[] = {
        {"ASMode=0", false},           {"ASMode=0\nASMode=1\n", false}, {"ASMode=0 \n", true},
        {"asmode=0", true},            {"", true},                      {"ASMode=1", true},
        {"ASMode=0\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        lktest::write_file(mode, c.text);
        EXPECT_EQ(IsLUASModeEnabled(), c.enabled);
    }
    lktest::write_file(mode, "ASMode=1\nmore text that is longer\n");
    DisableLUASMode();
    EXPECT_EQ(lktest::read_file(mode), "ASMode=0");
    EXPECT_FALSE(IsLUASModeEnabled());

    // A link in the file's place is not followed.
    std::filesystem::remove(mode);
    std::string elsewhere = root_ / "/elsewhere";
    lktest::write_file(elsewhere, "keep");
    std::filesystem::create_symlink(elsewhere, mode);
    DisableLUASMode();
    EXPECT_EQ(lktest::read_file(elsewhere), "keep");
    EXPECT_TRUE(logged(QX_LOG_VERBOSE, "LUAS: Error while writting to file"));
}

TEST_F(AgentUtilsTest, LogStartUpNarrowsTheMasksBySetting) {
    const std::string log = root_ / "/agent.log";
    struct Case {
        const char* trace;  // null: no setting
        uint32_t eventlog;
        uint32_t file;
    } cases[] = {
        {nullptr, 95 & ~80u, 127 & ~80u},
        {"0", 95 & ~80u, 127 & ~80u},
        {"1", 95 & ~64u, 127 & ~64u},
        {"2", 95, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace ? c.trace : "default");
        qx_log_free();
        settings(c.trace ? std::string("<LogTrace>") + c.trace + "</LogTrace>" : "");
        ASSERT_EQ(tav_log_init(95, 127, log.c_str(), "lukovaposture"), 0);
        EXPECT_EQ(qx_log_get_eventlog_level(), c.eventlog);
        EXPECT_EQ(qx_log_get_file_level(), c.file);  // the encrypt bit is kept
        EXPECT_EQ(qx_log_get_max_file_size(), 5242880u);
        char app[64];
        ASSERT_EQ(qx_log_get_app_name(app, sizeof app), 0);
        EXPECT_STREQ(app, "lukovaposture");
    }
    qx_log_free();
}

TEST_F(AgentUtilsTest, LogStartUpRotationSizeAndFirstLines) {
    const std::string log = root_ / "/plain.log";
    struct Case {
        const char* mib;
        uint32_t bytes;
    } cases[] = {
        {"12", 12u << 20},
        {"4095", 4095u << 20},
        {"4096", 4095u << 20},  // would wrap to 0 in 32 bits
        {"5000", 4095u << 20},  // would wrap to 904 MiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mib);
        qx_log_free();
        settings(std::string("<LogFileSize>") + c.mib + "</LogFileSize>");
        ASSERT_EQ(tav_log_init(0, 95, log.c_str(), nullptr), 0);
        EXPECT_EQ(qx_log_get_max_file_size(), c.bytes);
    }
    qx_log_free();
    std::string text = lktest::read_file(log);
    EXPECT_NE(text.find(":hello\n"), std::string::npos);
    EXPECT_NE(text.find(std::string(":version ") + LUKOVA_PRODUCT_VERSION + "\n"), std::string::npos);
    EXPECT_NE(text.find("LogFileSize 5000 MiB is above 4095 MiB, using 4095 MiB"), std::string::npos);

    EXPECT_LT(tav_log_init(0, 95, "", nullptr), 0);  // the logger refuses an empty path
}

TEST_F(AgentUtilsTest, RedirectLogsAgainAsSensitiveOnly) {
    const std::string log = root_ / "/plain.log";
    qx_log_free();
    ASSERT_EQ(qx_log_init_with_levels(0, 95, 0, log.c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(tav_log_init_callback(95, tav_log_redirect), 0);
    EXPECT_EQ(qx_log_get_callback_level(), 95u);
    // The record reaches the plain file and the callback; what the callback
    // logs again is sensitive, so the plain file never sees a second copy.
    QX_LOG(QX_LOG_INFO, "test", "the %s", "record");
    tav_log_redirect(QX_LOG_INFO, "%s%n not a format");
    qx_log_free();
    std::string text = lktest::read_file(log);
    size_t first = text.find(":the record\n");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(":the record\n", first + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("not a format"), std::string::npos);
}

std::string probe_under(const lktest::LukovaRoot& root, const std::string& parent_name) {
    std::string parent = root / ("/" + parent_name);
    std::filesystem::copy_file("/bin/dash", parent, std::filesystem::copy_options::overwrite_existing);
    chmod(parent.c_str(), 0755);
    // "; exit" keeps the shell as the probe's parent instead of exec'ing it.
    std::string out = lktest::run(lktest::shell_quote(parent) + " -c " +
                                  lktest::shell_quote(std::string(PACKAGE_PROBE) + "; exit $?"));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST_F(AgentUtilsTest, DiscoveryAttributesFromTheParentsImageName) {
    const std::string id = "AbCdEfGhIjKlMnOpQrStUv";  // 22 characters
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"Pkg_kova.example.test_8905_" + id + ".exe", "0|kova.example.test|8905|" + id},
        {"Pkg_127.0.0.1__" + id + "1234", "0|127.0.0.1||" + id},  // empty port accepted
        {"Pkg_h_8905_" + id + ".exe_more", "-8|||"},               // a fifth part
        {"Pkg_h_8905", "-8|||"},                                   // three parts
        {"Pkg_h_8905_" + id + "123", "-8|||"},                     // last part of 25
        {"Pkg_h_89a5_" + id + ".exe", "-8|||" + id},  // the session id is set first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe_under(root_, c.name), c.expected);
    }
}

TEST_F(AgentUtilsTest, GuardAnswersPerExecutableAndSuffix) {
    bool first = false;
    auto a = std::make_unique<CFirstInstance>(&first, "");
    EXPECT_TRUE(first);
    EXPECT_EQ(a->name().rfind("Global\\{c74c645c-02de-410c-9810-6d58819b9146-", 0), 0u);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename();
    EXPECT_EQ(a->name(), "Global\\{c74c645c-02de-410c-9810-6d58819b9146-" + exe + "}");
    {
        bool second = true;
        CFirstInstance b(&second, "");
        EXPECT_FALSE(second);
        bool elevated = false;
        CFirstInstance c(&elevated, "-elevated");
        EXPECT_TRUE(elevated);
        EXPECT_EQ(c.name(), "Global\\{c74c645c-02de-410c-9810-6d58819b9146-" + exe + "-elevated}");
    }
    a.reset();
    bool again = false;
    CFirstInstance d(&again, "");
    EXPECT_TRUE(again);
    EXPECT_TRUE(std::filesystem::exists(root_ / ("/run/lukova/{c74c645c-02de-410c-9810-6d58819b9146-" +
                                                 exe + "}.lock")));
}

// Another user's guard lies in that user's own runtime folder: a third user
// holding a lock of the same name in the shared temporary folder first, and
// the folder the guard falls back to, keeps nobody's program from starting.
TEST_F(AgentUtilsTest, GuardOfAnotherUserCannotBeTakenFirstByAThird) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename();
    const std::string name = "{c74c645c-02de-410c-9810-6d58819b9146-" + exe + "posture}.lock";
    chmod(root_.path().c_str(), 0755);
    // The squatter's lock in the shared folder, held all along, and its
    // folder under the name of nobody's fallback.
    const std::string shared = root_ / ("/var/tmp/" + name);
    const int squat = open(shared.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(squat, 0);
    ASSERT_EQ(fchown(squat, 65533, 65533), 0);
    ASSERT_EQ(flock(squat, LOCK_EX | LOCK_NB), 0);
    root_.mkdirs("/var/tmp/lukova-65534", 0777);
    ASSERT_EQ(chown((root_ / "/var/tmp/lukova-65534").c_str(), 65533, 65533), 0);
    root_.mkdirs("/run/user/65534", 0700);
    ASSERT_EQ(chown((root_ / "/run/user/65534").c_str(), 65534, 65534), 0);
    const std::string own = root_ / ("/run/user/65534/lukova/" + name);
    for (bool runtime : {true, false}) {
        SCOPED_TRACE(runtime ? "with its runtime folder" : "without");
        if (runtime)
            setenv("XDG_RUNTIME_DIR", (root_ / "/run/user/65534").c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        LK_IN_CHILD({
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return "setuid";
            prctl(PR_SET_DUMPABLE, 1);  // lets the process read its own /proc entries again
            bool first = false;
            CFirstInstance a(&first, "posture");
            if (!first) return "a third user's lock kept the guard from being first";
            bool second = true;
            CFirstInstance b(&second, "posture");
            if (second) return "second guard first";
            if (runtime && access(own.c_str(), F_OK) != 0) return "no lock file in the runtime folder";
            return "";
        });
    }
    close(squat);
}

}  // namespace

namespace {

// The manifest's path is fixed at its first use, so one test walks every form
// of the file under one machine root.
TEST_F(AgentUtilsTest, ComplianceModuleVersionFromTheManifest) {
    const std::string manifest = product_ + "/LUManifestKovaCompliance.xml";
    EXPECT_EQ(GetInstalledComplianceModuleVersion(), "") << "no manifest";
    EXPECT_FALSE(IsComplianceModuleV3());

    struct Case {
        const char* text;
        const char* version;
        bool logged;
    };
    const Case cases[] = {
        {"<vpn><module version=\"3.6.10\"/></vpn>", "3.6.10", true},
        {"<?xml version=\"1.0\"?>\n<vpn>\n <x/><y version=\"9\"/></vpn>", "", true},  // first child only
        {"<vpn><cm name=\"a\" version=\"4.3.1\">t</cm></vpn>", "4.3.1", true},
        {"<vpn/>", "", false},
        {"<other><m version=\"3.1\"/></other>", "", false},
        {"<vpn><m version=\"3.1\"/>", "", false},  // malformed
    };
    for (const Case& c : cases) {
        lktest::write_file(manifest, c.text);
        chmod(manifest.c_str(), 0644);
        lktest::capture_log();
        EXPECT_EQ(GetInstalledComplianceModuleVersion(), c.version) << c.text;
        EXPECT_EQ(logged(QX_LOG_DEBUG, "The OPSWAT module version is " + std::string(c.version)), c.logged) << c.text;
        EXPECT_EQ(IsComplianceModuleV3(), std::string(c.version).rfind("3.", 0) == 0) << c.text;
    }
}

TEST(FormatDuration, HoursMinutesSeconds) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "00:00:00"},        {59, "00:00:59"},           {61, "00:01:01"},
        {3600, "01:00:00"},     {36000 + 62, "10:01:02"},   {360000 * 3 + 5, "300:00:05"},
        {-1, ""},               {INT64_MAX, "2562047788015215:30:07"},
    };
    for (const auto& [seconds, text] : cases) {
        std::string out = "old";
        EXPECT_EQ(FormatDuration(out, seconds), text) << seconds;
        EXPECT_EQ(out, text);
    }
}

}  // namespace
