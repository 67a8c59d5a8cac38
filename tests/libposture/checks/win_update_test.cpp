// The Windows Update requirement kind against PackageKit played by
// python3-dbusmock on a private system bus, with the automatic-update level
// in the drop-in of a throw-away machine root.
#include "libposture/RqmtWinUpdate.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "libposture/PostureInfo.h"
#include "libposture/RemediationResult.h"
#include "platform/update_agent.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/packagekit_peer.h"

namespace {

using plat::upd::AutoUpdates;

void set_level(int level)
{
    AutoUpdates a;
    ASSERT_EQ(a.create(), 0);
    ASSERT_EQ(a.setNotificationLevel(level), 0);
    ASSERT_EQ(a.save(), 0);
}

int level_now()
{
    AutoUpdates a;
    int level = -1;
    if (a.create() == 0) a.notificationLevel(level);
    return level;
}

// A type 8 package whose check (a file that is not there) always fails, so
// that every remediation call remediates once.
std::unique_ptr<PostureInfo> policy(const std::string& setting)
{
    auto info = std::make_unique<PostureInfo>(nullptr, nullptr);
    std::string xml = "<package><id>8</id><name>updates</name><type>8</type><path>" + setting +
                      "</path><check><id>c1</id><category>2</category><type>201</type><operation>exists"
                      "</operation><param>/nonexistent/marker</param></check></package>";
    EXPECT_TRUE(info->PopulateData(xml, false));
    return info;
}

RqmtWinUpdate* rqmt(PostureInfo& info)
{
    return info.rqmtList.empty() ? nullptr : dynamic_cast<RqmtWinUpdate*>(info.rqmtList.front());
}

TEST(WinUpdateRemediation, TheLevelChangesOnlyWhenUnsetDisabledOrForcedThenADetectionRuns)
{
    struct Case {
        const char* setting;
        int before;  // in our drop-in; 0 none
        bool distribution;  // unattended upgrades on in the distribution's own file
        int after;
    } cases[] = {
        {"4", 1, false, 4},     // disabled: set to 4
        {"2", 4, false, 4},     // configured otherwise: left alone
        {"258", 4, false, 2},   // 0x100 forces it
        {"-1", 1, false, 1},    // never changed
        {"3", 0, false, 3},     // not configured
        {"4", 4, false, 4},     // already so
        {"2", 0, true, 4},      // configured by the distribution: left alone too
        {"258", 0, true, 2},
    };
    for (const Case& c : cases) {
        lktest::PackageKitPeer pk("{}");
        lktest::LukovaRoot root;
        root.mkdirs("/etc/apt/apt.conf.d");
        if (c.before != 0) set_level(c.before);
        // As unattended-upgrades' configuration writes it.
        if (c.distribution)
            lktest::write_file(root / "/etc/apt/apt.conf.d/20auto-upgrades",
                               "APT::Periodic::Update-Package-Lists \"1\";\nAPT::Periodic::Unattended-Upgrade \"1\";\n");
        auto info = policy(c.setting);
        RqmtWinUpdate* r = rqmt(*info);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->doSingleRemediate(""), REM_SUCCESS) << c.setting;
        EXPECT_EQ(r->remediation.setting, c.setting);
        EXPECT_EQ(level_now(), c.after) << c.setting;
        // Left alone means not written either.
        if (c.before == c.after || (c.distribution && c.after == 4)) {
            EXPECT_EQ(access(plat::upd::autoUpdateSettingsPath().c_str(), F_OK) == 0, c.before != 0) << c.setting;
        }
        EXPECT_EQ(pk.count("RefreshCache"), 1) << c.setting;
        EXPECT_EQ(pk.count("GetUpdates"), 1) << c.setting;
    }
}

TEST(WinUpdateRemediation, FailuresStopBeforeTheDetection)
{
    lktest::capture_log();
    struct Case {
        const char* scenario;
        const char* setting;
        bool readOnlyFolder;
        const char* log;
    } cases[] = {
        {"{}", "4", true, "The update settings are set to read only on this machine."},
        {"", "-1", false, "Call to EnableService failed with error code: 0x80070422"},
        {R"({"errors": {"RefreshCache": [2, "no network"]}})", "-1", false,
         "Call to DetectNow failed with error code: 0x80240002"},
    };
    for (const Case& c : cases) {
        lktest::PackageKitPeer pk(c.scenario);
        lktest::LukovaRoot root;
        root.mkdirs("/etc/apt/apt.conf.d");
        set_level(1);
        if (c.readOnlyFolder) {
            const std::string dir = root / "/etc/apt/apt.conf.d";
            ASSERT_EQ(unshare(CLONE_NEWNS), 0);
            ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
            ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        }
        auto info = policy(c.setting);
        RqmtWinUpdate* r = rqmt(*info);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->doSingleRemediate(""), REM_GENERIC_FAILURE) << c.log;
        EXPECT_FALSE(r->remediation.InvokeWindowsAutoUpdate());
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, c.log)) << c.log;
        EXPECT_EQ(level_now(), 1);
        if (c.readOnlyFolder) {
            EXPECT_EQ(pk.count("RefreshCache"), 0);
            umount((root / "/etc/apt/apt.conf.d").c_str());
        }
    }
    qx_log_free();
}

// Level 4 always goes to the elevated process; another level only for an
// administrator.
TEST(WinUpdateRemediation, WhereTheRemediationRuns)
{
    auto ask = [](const char* setting, int& module) {
        RqmtWinUpdate r;
        r.path = setting;
        std::string info;
        module = -1;
        return r.getRemProcModuleInfo(module, info);
    };
    // A workstation of version 10, as the machine's os-release tells.
    lktest::LukovaRoot root;
    lktest::write_file(root / "/etc/os-release", "ID=debian\nLUKOVA_WINDOWS_VERSION=10.0.19045\n");
    int module = -1;
    EXPECT_EQ(ask("3", module), 0);  // root is an administrator
    EXPECT_EQ(module, RQMT_MODULE_ELEVATED);
    LK_IN_CHILD({
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return "cannot become nobody";
        int m = -1;
        if (ask("3", m) != REM_REQUIRES_ADMIN || m != -1) return "level 3 was not refused";
        if (ask("260", m) != 0 || m != RQMT_MODULE_ELEVATED) return "level 4 did not go to the elevated process";
        return "";
    });
}

}  // namespace
