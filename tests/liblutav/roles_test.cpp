// Roles: the single-instance guards between real processes, the agent role's
// message catalogue, and the wisp agent's start of its posture session.
#include "liblutav/Roles.h"

#include "SM/ModuleSM.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host_process.h"
#include "libcommon/eventloop/eventloop.h"
#include "libcommon/gettext/qx_gettext.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "module/Module.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace {

using lkhost::HostProcess;

const std::map<std::string, std::string> kConsole = {
    {"NOTIFY_SOCKET", ""}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}};

class RolesTest : public ::testing::Test {
protected:
    lktest::LukovaRoot root_;

    bool guard_taken(const std::string& exe_and_suffix) const {
        return std::filesystem::exists(
            root_ / ("/run/lukova/{c74c645c-02de-410c-9810-6d58819b9146-" + exe_and_suffix + "}.lock"));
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
