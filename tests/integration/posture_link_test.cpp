// The posture link between real processes: the agent role in this process,
// the real posture program and elevation helper beside the test (built from
// the hosts' sources, signed as the product's). The agent starts the user
// posture process in the logged-on user's session, relays the posture
// commands and results, starts the elevated posture process itself or has
// the helper start it, and starts the user posture process again when it
// goes.
#include "liblutav/Roles.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "integration/agent_harness.h"
#include "libcommon/qx_process.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "mod_posture/ModulePosture.h"
#include "module/PostureLauncher.h"
#include "platform/named_event.h"
#include "libposture/products/opswat_support.h"
#include "support/link_harness.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/open_stage.h"
#include "support/packagekit_peer.h"
#include "support/processes.h"
#include "support/reg_import.h"
#include "support/testpki.h"

namespace {

using lklink::Peer;
using lkagent::command;
using lkagent::decoded;
using lkagent::processes_with;
using lkagent::RecordingAgent;
using namespace std::chrono_literals;

const char kPolicy[] =
    "<dovivuzededar><version>1</version><key>K1</key>"
    "<package><id>1</id><name>Plain</name><type>15</type></package>"
    "<package><id>2</id><name>File</name><type>3</type>"
    "<check><id>c2</id><category>2</category><type>201</type></check></package>"
    "<package><id>3</id><name>Patches</name><type>4</type>"
    "<check><id>c3</id><category>9</category><type>902</type></check></package>"
    "</dovivuzededar>";

// The agent starts the programs beside it (the test program); it runs from a
// folder open to the session's user (main, below).
const std::string kPostureProgram = lktest::own_folder() + "/lukovaposture.exe";
const std::string kUacProgram = lktest::own_folder() + "/lukovauac.exe";
const char* const POSTURE_PROGRAM = kPostureProgram.c_str();
const char* const UAC_PROGRAM = kUacProgram.c_str();
const std::vector<std::string> kUserPosture = {POSTURE_PROGRAM, "--fullposture"};
const std::vector<std::string> kElevatedPosture = {POSTURE_PROGRAM, "--fullposture", "--elevated"};

class PostureLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the agent service runs as root";
        // The machine's trust folder holds the build's test CA, for the
        // posture processes and the helper, which check what they start too.
        const std::string trust = root_ / "/etc/lukova/trust";
        std::filesystem::create_directories(trust);
        std::filesystem::copy(testpki::trust_dir(), trust, std::filesystem::copy_options::recursive);
        chmod(root_.path().c_str(), 0755);  // the session's user reaches its folders
        ASSERT_TRUE(lktest::private_run());
    }
    void TearDown() override { lkagent::stop_agent(agent_, loop_); }

    // The user of the session: a user without administrator rights
    // (nobody), or root, whose home then lies in a folder of the test's own.
    void session(uid_t uid)
    {
        if (uid == 0) {
            ASSERT_EQ(mount("tmpfs", "/root", "tmpfs", 0, "mode=0700"), 0);
        }
        lktest::logind_session("1", uid);
    }

    void start_agent() { ASSERT_EQ(lkagent::start_agent(agent_, loop_), 0); }

    lklink::Recorder& seen() { return agent_->recorder(); }

    uint32_t recorded(bool elevated)
    {
        return loop_->call([elevated] { return posture_process_id(elevated); });
    }
    bool logged(uint32_t level, const std::string& text)
    {
        return loop_->call([&] { return lktest::logged(level, text); });
    }

    lktest::LukovaRoot root_;
    std::unique_ptr<RecordingAgent> agent_;
    std::unique_ptr<lklink::LoopThread> loop_;
};

TEST_F(PostureLinkTest, ACheckPassRunsInTheUsersProcessAndItsAdministratorWorkInTheElevatedOne)
{
    session(65534);
    start_agent();
    ASSERT_EQ(seen().wait_for(MSG_PS_READY).payload, "");
    const pid_t user = static_cast<pid_t>(recorded(false));
    ASSERT_NE(user, 0);
    EXPECT_EQ(lktest::started_cmdline(user), kUserPosture);
    EXPECT_EQ(lktest::status_line(user, "Uid"), "65534 65534 65534 65534");

    loop_->post(TavMsg(MSG_SP_START_CHK, command(0, kPolicy)));
    const TavMsgPostureResult done = decoded<TavMsgPostureResult>(seen().wait_for(MSG_PS_CHK_DONE));
    // One progress report per requirement, then the pass.
    const auto updates = seen().seen(MSG_PS_CHK_UPDATE);
    ASSERT_EQ(updates.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const TavMsgPostureResult u = decoded<TavMsgPostureResult>(updates[i]);
        EXPECT_EQ(u.id, i + 1);
        EXPECT_EQ(u.index, i);
        EXPECT_EQ(u.count, 3);
        EXPECT_EQ(u.report, "");
    }
    EXPECT_EQ(done.id, 0);
    ASSERT_EQ(done.items.size(), 3u);
    EXPECT_EQ(done.items[0].status, 0);
    EXPECT_EQ(done.items[1].status, 0x1000002);
    EXPECT_EQ(done.report.rfind("<report><version>1000</version><encryption>0</encryption><key>K1</key><os_type>", 0),
              0u)
        << done.report;
    const std::string packages = "<package><id>1</id><status>1</status></package>"
                                 "<package><id>2</id><status>0</status><check><chk_id>c2</chk_id>"
                                 "<chk_status>0</chk_status></check></package>"
                                 "<package><id>3</id><status>0</status><check><chk_id>c3</chk_id>"
                                 "<chk_status>0</chk_status></check></package></report>";
    ASSERT_GE(done.report.size(), packages.size());
    EXPECT_EQ(done.report.substr(done.report.size() - packages.size()), packages) << done.report;

    // The patch requirement went to the elevated process, which the user
    // (no administrator) had the agent start, and came back through the relay.
    const pid_t elevated = static_cast<pid_t>(recorded(true));
    ASSERT_NE(elevated, 0);
    EXPECT_EQ(lktest::started_cmdline(elevated), kElevatedPosture);
    EXPECT_EQ(lktest::status_line(elevated, "Uid"), "0 0 0 0");
    EXPECT_EQ(seen().seen(MSG_PA_START_POSTURE_ELEVATED).size(), 1u);
    EXPECT_EQ(seen().seen(MSG_EP_READY).size(), 1u);
    ASSERT_EQ(seen().seen(MSG_PE_CHK).size(), 1u);
    EXPECT_EQ(decoded<TavMsgPostureCommand>(seen().seen(MSG_PE_CHK)[0]).item, 3);
    ASSERT_EQ(seen().seen(MSG_EP_CHK_UPDATE).size(), 1u);
    EXPECT_EQ(decoded<TavMsgPostureResult>(seen().seen(MSG_EP_CHK_UPDATE)[0]).id, 3);

    // One requirement again, on the policy already loaded.
    loop_->post(TavMsg(MSG_SP_START_CHK, command(2)));
    const TavMsgPostureResult again = decoded<TavMsgPostureResult>(seen().wait_for(MSG_PS_CHK_UPDATE, 4));
    EXPECT_EQ(again.id, 2);
    ASSERT_EQ(again.items.size(), 1u);
    EXPECT_EQ(again.items[0].name, "File");
    EXPECT_NE(again.report.find("<package><id>2</id>"), std::string::npos);

    // A command that does not decode is reported, not acted on.
    loop_->post(TavMsg(MSG_SP_START_CHK, "xx"));
    EXPECT_EQ(seen().wait_for(MSG_PS_ERROR).payload,
              "Failed to decode the posture message " + std::to_string(MSG_SP_START_CHK) + ", err=-1");

    // A soft reset stops the elevated process; the user's answers ready.
    loop_->post(TavMsg(MSG_SP_RECYCLE_POSTURE, "soft_reset"));
    EXPECT_EQ(seen().wait_for(MSG_PS_READY, 2).payload, "soft_reset");
    ASSERT_TRUE(lktest::wait_until([&] { return recorded(true) == 0; }, 15000));
    EXPECT_FALSE(lktest::alive(elevated) && lktest::stat_field(elevated, 3) != "Z");
    EXPECT_EQ(recorded(false), static_cast<uint32_t>(user));
}

// The elevated process is lost with work it was given (stopped before it
// reads the work, then killed): the waiting task ends failed at once, and the
// next work has a new elevated process started.
TEST_F(PostureLinkTest, WorkOfAnElevatedProcessThatIsLostEndsFailedAndTheNextHasANewOne)
{
    session(65534);
    start_agent();
    ASSERT_EQ(seen().wait_for(MSG_PS_READY).payload, "");
    loop_->post(TavMsg(MSG_SP_START_CHK, command(0, kPolicy)));
    ASSERT_EQ(seen().wait_for(MSG_PS_CHK_DONE).type, MSG_PS_CHK_DONE);
    ASSERT_EQ(seen().seen(MSG_EP_CHK_UPDATE).size(), 1u);
    auto lose_with = [&](const TavMsg& work, uint32_t relayed, size_t count) {
        const pid_t elevated = static_cast<pid_t>(recorded(true));
        ASSERT_NE(elevated, 0);
        ASSERT_EQ(kill(elevated, SIGSTOP), 0);
        loop_->post(work);
        ASSERT_EQ(seen().wait_for(relayed, count).type, relayed);
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(kill(elevated, SIGKILL), 0);
    };

    // A remediation: "launched" at once, then failed.
    lose_with(TavMsg(MSG_SP_RMD, command(3)), MSG_PE_RMD, 1);
    EXPECT_EQ(decoded<TavMsgRemediationUpdate>(seen().wait_for(MSG_PS_RMD_UPDATE, 1)).status, 25);
    const TavMsgRemediationUpdate failed = decoded<TavMsgRemediationUpdate>(seen().wait_for(MSG_PS_RMD_UPDATE, 2));
    EXPECT_EQ(failed.id, 3);
    EXPECT_EQ(failed.status, 0x1000002);
    EXPECT_TRUE(seen().seen(MSG_EP_RMD_UPDATE).empty());

    // The next pass starts a new one, which answers.
    auto pass_answered = [&](size_t n) {
        loop_->post(TavMsg(MSG_SP_START_CHK, command(0, kPolicy)));
        ASSERT_EQ(seen().wait_for(MSG_PS_CHK_DONE, n).type, MSG_PS_CHK_DONE);
        EXPECT_EQ(seen().seen(MSG_PA_START_POSTURE_ELEVATED).size(), n);
        EXPECT_EQ(seen().seen(MSG_EP_CHK_UPDATE).size(), n);
    };
    pass_answered(2);
    // A remediation that it answers is done with: losing the process
    // afterwards fails nothing.
    loop_->post(TavMsg(MSG_SP_RMD, command(3)));
    ASSERT_EQ(seen().wait_for(MSG_PS_RMD_UPDATE, 4).type, MSG_PS_RMD_UPDATE);
    ASSERT_EQ(seen().seen(MSG_EP_RMD_UPDATE).size(), 1u);
    loop_->call([] {
        lktest::log_records().clear();
        return 0;
    });
    ASSERT_EQ(kill(static_cast<pid_t>(recorded(true)), SIGKILL), 0);
    ASSERT_TRUE(lktest::wait_until(
        [&] { return logged(QX_LOG_ERROR, "The elevated posture process has left its link"); }));
    pass_answered(3);
    EXPECT_EQ(seen().seen(MSG_PS_RMD_UPDATE).size(), 4u);

    // A pass: it ends with the requirement failed, unanswered.
    lose_with(TavMsg(MSG_SP_START_CHK, command(0, kPolicy)), MSG_PE_CHK, 4);
    const TavMsg done = seen().wait_for(MSG_PS_CHK_DONE, 4);
    ASSERT_EQ(done.type, MSG_PS_CHK_DONE);
    const TavMsgPostureResult pass = decoded<TavMsgPostureResult>(done);
    ASSERT_EQ(pass.items.size(), 3u);
    EXPECT_EQ(pass.items[2].status, 0x1000002);
    EXPECT_NE(pass.report.find("<package><id>3</id><status>0</status>"), std::string::npos) << pass.report;
    EXPECT_EQ(seen().seen(MSG_EP_CHK_UPDATE).size(), 3u);
}

TEST_F(PostureLinkTest, TheTenthSoftResetInARowIsAFullRecycle)
{
    session(65534);
    start_agent();
    ASSERT_EQ(seen().wait_for(MSG_PS_READY).payload, "");
    const uint32_t first = recorded(false);
    for (int i = 1; i <= 9; ++i) {
        loop_->post(TavMsg(MSG_SP_RECYCLE_POSTURE, "soft_reset"));
        ASSERT_EQ(seen().wait_for(MSG_PS_READY, static_cast<size_t>(i) + 1).payload, "soft_reset") << i;
    }
    EXPECT_EQ(recorded(false), first);
    loop_->post(TavMsg(MSG_SP_RECYCLE_POSTURE, "soft_reset"));
    // A new user posture process, whose first answer is a plain ready.
    ASSERT_EQ(seen().wait_for(MSG_PS_READY, 11).payload, "");
    EXPECT_NE(recorded(false), first);
    EXPECT_FALSE(lktest::alive(static_cast<pid_t>(first)) && lktest::stat_field(static_cast<pid_t>(first), 3) != "Z");
    // The count starts again.
    loop_->post(TavMsg(MSG_SP_RECYCLE_POSTURE, "soft_reset"));
    EXPECT_EQ(seen().wait_for(MSG_PS_READY, 12).payload, "soft_reset");
    EXPECT_EQ(loop_->call([] { return posture_soft_reset_count(); }), 1u);
}

TEST_F(PostureLinkTest, TerminateEndsThePostureProcessAndThenTheService)
{
    session(65534);
    start_agent();
    ASSERT_EQ(seen().wait_for(MSG_PS_READY).type, MSG_PS_READY);
    const pid_t user = static_cast<pid_t>(recorded(false));
    loop_->post(TavMsg(MSG_SP_RECYCLE_POSTURE, "terminate"));
    EXPECT_TRUE(loop_->wait_ended(30s));
    EXPECT_FALSE(lktest::alive(user) && lktest::stat_field(user, 3) != "Z");
    EXPECT_EQ(posture_process_id(false), 0u);
    EXPECT_TRUE(processes_with(kUserPosture).empty());
    loop_.reset();
}

TEST_F(PostureLinkTest, AUserPostureProcessThatGoesIsStartedAgain)
{
    session(65534);
    start_agent();
    ASSERT_EQ(seen().wait_for(MSG_PS_READY).type, MSG_PS_READY);
    size_t ready = 1;
    // Killed, or ending by itself (its link closes before it has exited).
    for (int sig : {SIGKILL, SIGTERM}) {
        const pid_t before = static_cast<pid_t>(recorded(false));
        ASSERT_NE(before, 0);
        kill(before, sig);
        ASSERT_EQ(seen().wait_for(MSG_PS_READY, ++ready).type, MSG_PS_READY) << sig;
        const pid_t after = static_cast<pid_t>(recorded(false));
        EXPECT_NE(after, before);
        EXPECT_EQ(lktest::started_cmdline(after), kUserPosture);
    }
    EXPECT_EQ(processes_with(kUserPosture).size(), 1u);
}

// A user posture process that ends before its link is up (here: its guard
// is held, so it takes itself for a second copy), and one that cannot be
// started at all (its signature is away), are started again, ever later,
// until one has its link.
TEST_F(PostureLinkTest, AUserPostureProcessThatEndsBeforeItsLinkOrDoesNotStartIsStartedAgain)
{
    // The user has no runtime folder here: its guards lie in its own
    // temporary folder.
    const std::string own = root_ / "/var/tmp/lukova-65534";
    root_.mkdirs("/var/tmp/lukova-65534", 0700);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    const int guard = open((own + "/{c74c645c-02de-410c-9810-6d58819b9146-lukovaposture.exe}.lock").c_str(),
                           O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(guard, 0);
    ASSERT_EQ(flock(guard, LOCK_EX | LOCK_NB), 0);
    session(65534);
    start_agent();
    ASSERT_TRUE(lktest::wait_until([&] {
        return logged(QX_LOG_ERROR, "The user posture process ended before its link was up; launching it again in 2 s");
    }, 20000));
    EXPECT_TRUE(logged(QX_LOG_ERROR, "The user posture process ended before its link was up; launching it again in 1 s"));
    EXPECT_TRUE(seen().seen(MSG_PS_READY).empty());
    close(guard);
    EXPECT_EQ(seen().wait_for(MSG_PS_READY).type, MSG_PS_READY);
    const pid_t user = static_cast<pid_t>(recorded(false));
    EXPECT_EQ(lktest::started_cmdline(user), kUserPosture);
    loop_.reset();
    agent_->postrun();
    agent_.reset();

    // The first launch fails: the link stays, and the launch is tried again.
    qx_process_kill_by_name("lukovaposture.exe");
    const std::string sig = kPostureProgram + ".sig";
    ASSERT_EQ(rename(sig.c_str(), (sig + ".away").c_str()), 0);
    start_agent();
    ASSERT_TRUE(lktest::wait_until([&] {
        return logged(QX_LOG_ERROR, "The user posture process did not start; launching it again in 2 s");
    }, 20000));
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Failed to launch lukovaposture"));
    ASSERT_EQ(rename((sig + ".away").c_str(), sig.c_str()), 0);
    EXPECT_EQ(seen().wait_for(MSG_PS_READY).type, MSG_PS_READY);
}

// Another user who holds a guard of the posture program's name in the
// machine's shared temporary folder first keeps nothing from starting.
TEST_F(PostureLinkTest, AnotherUsersLockDoesNotKeepTheUsersPostureProcessFromStarting)
{
    const std::string shared = root_ / "/var/tmp/{c74c645c-02de-410c-9810-6d58819b9146-lukovaposture.exe}.lock";
    const int squat = open(shared.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(squat, 0);
    ASSERT_EQ(fchown(squat, 65533, 65533), 0);
    ASSERT_EQ(flock(squat, LOCK_EX | LOCK_NB), 0);
    session(65534);
    start_agent();
    EXPECT_EQ(seen().wait_for(MSG_PS_READY).type, MSG_PS_READY);
    close(squat);
}

TEST_F(PostureLinkTest, AnElevatedProcessThatConnectsFirstEnds)
{
    // The service's log-on event, which the agent's log-on listener watches.
    plat::NamedEvent* logon = plat::named_event_create("Global\\{c74c645c-02de-410c-9810-6d58819b9146-UserLogin}");
    ASSERT_NE(logon, nullptr);
    // Nobody is logged on: the agent starts no user posture process.
    lktest::logind_session(nullptr, 0);
    start_agent();
    pid_t disguised = fork();
    if (disguised == 0) {
        execv(POSTURE_PROGRAM, const_cast<char* const*>(std::vector<const char*>{
                                   POSTURE_PROGRAM, "--fullposture", "--elevated", nullptr}
                                                            .data()));
        _exit(127);
    }
    int status = -1;
    for (int i = 0; i < 200 && waitpid(disguised, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(seen().seen(MSG_PS_READY).empty());
    ASSERT_TRUE(lktest::wait_until([&] { return logged(QX_LOG_ERROR, "Failed to launch lukovaposture"); }));

    // The next log-on starts the user posture process.
    session(65534);
    ASSERT_TRUE(plat::named_event_set(logon));
    EXPECT_EQ(seen().wait_for(MSG_PS_READY).payload, "");
    EXPECT_TRUE(logged(QX_LOG_INFO, "Start Posture as a result of user login notification"));
    loop_.reset();
    agent_->postrun();
    agent_.reset();
    plat::named_event_close(logon);
}

TEST_F(PostureLinkTest, TheAdministratorsPostureProcessHasTheHelperStartTheElevatedOne)
{
    // A workstation of a version that has the elevation prompt.
    lktest::write_file(root_ / "/etc/os-release", "ID=debian\nLUKOVA_WINDOWS_VERSION=10.0.19045\n");
    session(0);
    start_agent();
    ASSERT_EQ(seen().wait_for(MSG_PS_READY).payload, "");
    loop_->post(TavMsg(MSG_SP_START_CHK, command(0, kPolicy)));
    ASSERT_EQ(seen().wait_for(MSG_PS_CHK_DONE).type, MSG_PS_CHK_DONE);
    EXPECT_TRUE(seen().seen(MSG_PA_START_POSTURE_ELEVATED).empty());

    const std::vector<pid_t> helpers = processes_with({UAC_PROGRAM, "--uac"});
    ASSERT_EQ(helpers.size(), 1u);
    const std::vector<pid_t> elevated = processes_with(kElevatedPosture);
    ASSERT_EQ(elevated.size(), 1u);
    EXPECT_EQ(lktest::stat_field(elevated[0], 4), std::to_string(helpers[0]));  // the helper's child
    EXPECT_EQ(recorded(true), 0u);  // not the agent's

    // The soft reset has the helper stop it; the helper stays.
    loop_->post(TavMsg(MSG_SP_RECYCLE_POSTURE, "soft_reset"));
    EXPECT_EQ(seen().wait_for(MSG_PS_READY, 2).payload, "soft_reset");
    ASSERT_TRUE(lktest::wait_until([&] { return processes_with(kElevatedPosture).empty(); }, 15000));
    EXPECT_EQ(processes_with({UAC_PROGRAM, "--uac"}), helpers);
}

TEST_F(PostureLinkTest, OnlyTheProductsPostureProgramOfTheSessionsUserIsTaken)
{
    lktest::logind_session(nullptr, 0);
    start_agent();
    for (int uid : {-1, 65534}) {  // root's Python, nobody's Python
        Peer peer(lklink::python_peer(uid));
        ASSERT_EQ(peer.ask("connect 60012"), "ok");
        EXPECT_EQ(peer.ask("recv 3000"), "eof") << uid;
    }
    // Nobody's posture program, while nobody is not logged on: refused, it ends.
    pid_t other = fork();
    if (other == 0) {
        execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", POSTURE_PROGRAM,
              "--fullposture", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    for (int i = 0; i < 200 && waitpid(other, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(seen().seen(MSG_PS_READY).empty());
}

// ---- security products through the posture processes -------------------------------

// A policy of file and registry conditions beside security product ones,
// on a described machine with the signed SDK stand-in beside the posture
// program: the user's process (no administrator) checks what it may, the
// elevated one the patch and encryption states, and every remediation the
// SDK carries out goes to the elevated process, which changes the machine
// so that the next pass finds it compliant.
TEST_F(PostureLinkTest, SecurityProductsAreCheckedAndRemediatedWhereTheirWorkBelongs)
{
    int status = -1;
    lktest::run("/usr/bin/python3 " + lktest::shell_quote(std::string(LUKOVA_SOURCE_DIR) + "/tests/peers/machine/make_machine.py") +
                    " " + lktest::shell_quote(root_.path()),
                &status);
    ASSERT_EQ(status, 0);
    chmod(root_.path().c_str(), 0755);
    // No device node is open to the session's user.
    for (const char* node : {"/dev/sdb1", "/dev/sdc1", "/dev/vda1", "/dev/vda2"}) {
        ASSERT_EQ(chown((root_ / node).c_str(), 0, 6), 0);
        ASSERT_EQ(chmod((root_ / node).c_str(), 0660), 0);
    }
    opswat_test::install_standin("libwaapi.dll", lktest::own_folder() + "/opswat/libwaapi.dll");
    const std::string product = root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis";
    lktest::write_file(product + "/LUManifestKovaCompliance.xml", "<vpn><compliance version=\"4.3.1\"/></vpn>");
    lktest::write_file(product + "/Kova Posture/KovaPostureCFG.xml", "<cfg><ASMode>0</ASMode></cfg>");
    lktest::write_file(root_ / "/opt/App/present.cfg", "on\n");
    lktest::import_reg_text("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Test]\n"
                            "\"Mode\"=\"strict\"\n");

    // The editor runs, as root.
    const std::string editor = root_ / "/opt/editor/editor";
    lktest::copy_program("/bin/sleep", editor);
    const pid_t running = fork();
    if (running == 0) {
        execl(editor.c_str(), editor.c_str(), "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(lktest::wait_until([&] {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(running) + "/exe", ec) == editor;
    }));
    const std::string journal = root_ / "/var/lib/standins/journal";
    lktest::write_file(journal, "");
    chmod(journal.c_str(), 0666);
    const std::string now = std::to_string(time(nullptr));
    const std::string apps = R"("journal": ")" + journal + R"(", "applications": [{"signature": 31,
        "product": {"id": 501, "name": "Editor"}, "vendor": {"id": 5, "name": "Ink"}, "version": "2.0",
        "running": true, "running_processes": [{"process_id": )" +
                             std::to_string(running) + R"(, "file_path": ")" + editor + R"("}]}])";
    lktest::write_file(root_ / "/var/lib/standins/waapi.json", "{" + lktest::sdk4_members(now, now, apps) + "}");

    const std::string policy =
        "<dovivuzededar><version>1</version>"
        "<package><id>1</id><name>Config</name><type>15</type><optional>0</optional><check><id>f</id>"
        "<category>2</category><type>201</type><operation>exists</operation><param>" +
        root_.path() +
        "/opt/App/present.cfg</param></check></package>"
        "<package><id>2</id><name>Registry</name><type>15</type><optional>0</optional><check><id>r</id>"
        "<category>1</category><type>101</type><operation>exists</operation>"
        "<param>HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Test</param></check></package>"
        "<package><id>3</id><name>Definitions</name><type>4</type><optional>0</optional><check><id>d</id>"
        "<category>5</category><type>502</type><operation>later than or same as</operation><param>1001</param>"
        "<value>1.3</value><value_type>3</value_type></check></package>"
        "<package><id>4</id><name>Firewall</name><type>18</type><optional>0</optional><vendorId>any</vendorId>"
        "<check><id>w</id><category>13</category><type>1301</type><productId>1003</productId></check></package>"
        "<package><id>5</id><name>Patches</name><type>11</type><optional>0</optional><path>2002</path>"
        "<check><id>p</id><category>9</category><type>902</type><operation>later than or same as</operation>"
        "<param>2002</param><value>7.0</value><value_type>3</value_type></check></package>"
        "<package><id>6</id><name>Encryption</name><type>15</type><optional>0</optional><check><id>e</id>"
        "<category>10</category><type>1002</type><param>3003</param><value>full</value><value_type>2</value_type>"
        "<path>%SYSTEM%</path></check></package>"
        "<package><id>7</id><name>No USB storage</name><type>14</type><optional>0</optional>"
        "<check><id>u</id><category>11</category><type>1101</type></check></package>"
        "<package><id>8</id><name>No editor</name><type>17</type><optional>0</optional><productId>501</productId>"
        "<version>.*</version><check><id>a</id><category>12</category><type>1202</type>"
        "<productId>501</productId><version>.*</version></check></package>"
        "</dovivuzededar>";
    const std::vector<int> failing = {3, 4, 5, 7, 8};

    session(65534);
    start_agent();
    ASSERT_EQ(seen().wait_for(MSG_PS_READY).payload, "");
    // A pass of the static requirements and one of the dynamic (USB)
    // requirement: the statuses of the checks in the report after both.
    auto verdict = [&](size_t pass) {
        std::string out;
        for (uint32_t type : {MSG_SP_START_CHK, MSG_SP_START_DYN_CHK}) {
            loop_->post(TavMsg(type, command(0, policy)));
            const TavMsgPostureResult done =
                decoded<TavMsgPostureResult>(seen().wait_for(MSG_PS_CHK_DONE, 2 * pass - (type == MSG_SP_START_CHK), 60s));
            const std::regex check("<check><chk_id>(\\w+)</chk_id><chk_status>(-?\\d+)</chk_status>");
            out.clear();
            for (std::sregex_iterator m(done.report.begin(), done.report.end(), check), end; m != end; ++m)
                out += (*m)[1].str() + "=" + (*m)[2].str() + " ";
        }
        return out;
    };
    // The USB volumes are seen by the user's process, which may open no
    // device node.
    EXPECT_EQ(verdict(1), "f=1 r=1 d=0 w=0 p=0 e=1 u=0 a=0 ");
    // Only the patch and encryption conditions were the elevated process's.
    std::vector<int> elevatedChecks;
    for (const TavMsg& m : seen().seen(MSG_PE_CHK)) elevatedChecks.push_back(decoded<TavMsgPostureCommand>(m).item);
    EXPECT_EQ(elevatedChecks, (std::vector<int>{5, 6}));

    // Remediation, requirement by requirement in the server's order: each is
    // handed to the elevated process, whose outcome comes back.
    for (size_t k = 0; k < failing.size(); ++k) {
        loop_->post(TavMsg(MSG_SP_RMD, command(failing[k])));
        const TavMsgRemediationUpdate handed =
            decoded<TavMsgRemediationUpdate>(seen().wait_for(MSG_PS_RMD_UPDATE, 2 * k + 1, 60s));
        EXPECT_EQ(handed.id, failing[k]);
        EXPECT_EQ(handed.status, 25) << failing[k];
        const TavMsgRemediationUpdate outcome =
            decoded<TavMsgRemediationUpdate>(seen().wait_for(MSG_PS_RMD_UPDATE, 2 * k + 2, 60s));
        EXPECT_EQ(outcome.id, failing[k]);
        EXPECT_EQ(outcome.status, 0) << failing[k];
    }
    std::vector<int> elevatedRemediations;
    for (const TavMsg& m : seen().seen(MSG_PE_RMD)) elevatedRemediations.push_back(decoded<TavMsgPostureCommand>(m).item);
    EXPECT_EQ(elevatedRemediations, failing);
    // What the SDK was asked to do, in order (its other calls read the machine).
    std::vector<std::string> actions;
    static const std::regex call(R"re("method":(1003|1014|1015|29015|103)(?:,"signature":(\d+))?)re");
    std::istringstream lines(lktest::read_file(journal));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, call)) actions.push_back(m[1].str() + (m[2].matched ? ":" + m[2].str() : ""));
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"1003:11", "1015:13", "1015:17", "1014:14", "29015", "29015",
                                                 "103:31"}));
    // Work only root could do: the editor is gone, the USB storage deauthorized.
    EXPECT_EQ(waitpid(running, &status, 0), running);
    EXPECT_TRUE(WIFSIGNALED(status));
    for (const char* device : {"1-1", "1-2"})
        EXPECT_EQ(lktest::read_file(root_ / "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + device + "/authorized"),
                  "0\n");

    EXPECT_EQ(verdict(2), "f=1 r=1 d=1 w=1 p=1 e=1 u=1 a=1 ");
}

// ---- the posture process's end, against listeners of the test --------------------

TEST_F(PostureLinkTest, APostureProcessTakesOnlyItsMessagesAndEndsWithoutItsLinks)
{
    for (int lost : {60012, 60014}) {
        SCOPED_TRACE(lost);
        Peer posture_link(lklink::python_peer()), agent_link(lklink::python_peer());
        ASSERT_EQ(posture_link.ask("listen 60012"), "ok");
        ASSERT_EQ(agent_link.ask("listen 60014"), "ok");
        pid_t p = fork();
        if (p == 0) {
            execl(POSTURE_PROGRAM, POSTURE_PROGRAM, "--fullposture", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_EQ(posture_link.ask("accept 10000"), "ok");
        ASSERT_EQ(agent_link.ask("accept 10000"), "ok");
        ASSERT_EQ(posture_link.ask("send_raw " + std::to_string(MSG_PP_CHECK_IF_NOT_ELEVATED)), "ok");
        EXPECT_EQ(posture_link.ask("recv 5000"), "frame " + std::to_string(MSG_PS_READY) + " - ");

        // Work for the elevated process, a download, a command on the agent
        // link: none is the user posture process's to take from there. (Taken,
        // the first would come straight back, the last would answer.)
        ASSERT_EQ(posture_link.ask("send " + std::to_string(MSG_PE_CHK) +
                                   " TavMsgPostureCommand {\"item\":3,\"str\":\"<package><id>3</id></package>\"}"),
                  "ok");
        ASSERT_EQ(posture_link.ask("send " + std::to_string(MSG_PN_HTTP_REQUEST) +
                                   " TavMsgHttpRequest {\"url\":\"http://127.0.0.1:1/\",\"method\":\"get\"}"),
                  "ok");
        ASSERT_EQ(agent_link.ask("send_raw " + std::to_string(MSG_SP_AV_QUERY_INFO)), "ok");
        EXPECT_EQ(posture_link.ask("quiet 500"), "quiet");
        ASSERT_EQ(posture_link.ask("send_raw " + std::to_string(MSG_SP_AV_QUERY_INFO)), "ok");
        EXPECT_EQ(lklink::parse_frame(posture_link.ask("recv 5000")).type, MSG_PS_AV_QUERY_INFO);

        // Losing either link ends it.
        ASSERT_EQ((lost == 60012 ? posture_link : agent_link).ask("close"), "ok");
        int status = -1;
        for (int i = 0; i < 200 && waitpid(p, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A WSUS requirement is searched in the elevated process, on the system's
// update agent (PackageKit played on a private system bus, which only the
// root processes are given), and the missing updates it selected reach the
// user's process and its posture report.
TEST_F(PostureLinkTest, AWSUSRequirementIsSearchedInTheElevatedProcessAndItsTitlesReachTheReport)
{
    lktest::PackageKitPeer pk(R"({"updates": [[8, "openssl;3.0.11;amd64;d", "Secure Sockets Layer toolkit"],
                                              [3, "nano;7.2;amd64;d", "text editor"]]})");
    ASSERT_TRUE(pk.up());
    session(65534);
    start_agent();
    ASSERT_EQ(seen().wait_for(MSG_PS_READY).payload, "");
    const char policy[] = "<dovivuzededar><version>1</version><key>K1</key>"
                          "<package><id>7</id><name>Updates</name><type>10</type><path>5#1</path></package>"
                          "</dovivuzededar>";
    loop_->post(TavMsg(MSG_SP_START_CHK, command(0, policy)));
    const TavMsgPostureResult done = decoded<TavMsgPostureResult>(seen().wait_for(MSG_PS_CHK_DONE));
    ASSERT_EQ(seen().seen(MSG_PE_CHK).size(), 1u) << done.report;
    EXPECT_EQ(decoded<TavMsgPostureCommand>(seen().seen(MSG_PE_CHK)[0]).item, 7);
    EXPECT_EQ(pk.count("GetUpdates"), 1);
    EXPECT_NE(done.report.find("<package><id>7</id><status>0</status>"
                               "<req_error>Updates available for installation</req_error><req_description>"
                               "<wsus_text>Missing windows updates: 1</wsus_text>"
                               "<wsus_text>Secure Sockets Layer toolkit (openssl 3.0.11)</wsus_text>"
                               "</req_description></package>"),
              std::string::npos)
        << done.report;
    ASSERT_EQ(done.items.size(), 1u);
    EXPECT_EQ(done.items[0].status, 0x1000002);
}

}  // namespace

int main(int argc, char** argv)
{
    // The session's user runs the posture program: from a checkout under a
    // folder closed to that user, it could not.
    lktest::run_from_open_stage(argv, {"lukovaposture.exe", "lukovaposture.exe.sig", "lukovauac.exe", "lukovauac.exe.sig",
                                       LUKOVA_BINARY_DIR "/standins/bin/libluruntime.so"});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
