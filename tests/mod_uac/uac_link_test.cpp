// The elevation link with real processes: the helper's end in this process
// with a peer under the posture process's file name (peers/frame_peer.cpp,
// signed, which the helper also starts as the elevated posture process), and
// the posture process's end with a listener of the test or the real helper
// program beside the test, started on demand.
#include "mod_uac/ModuleUac.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <memory>
#include <string>

#include "libcommon/qx_process.h"
#include "messages/tav_msg_types.h"
#include "module/PostureLauncher.h"
#include "platform/sig.h"
#include "support/link_harness.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/processes.h"
#include "support/testpki.h"

namespace {

using lklink::Peer;

const std::string kPort = std::to_string(60015);

std::string send(uint32_t type)
{
    return "send " + std::to_string(type) + " ";
}

std::vector<std::string> posture_peer(int uid = -1)
{
    std::vector<std::string> argv;
    if (uid >= 0)
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                "--clear-groups"};
    argv.push_back(FRAME_PEER);
    argv.push_back("peer");
    return argv;
}

using lktest::processes_with;

class UacLinkTest : public ::testing::Test {
protected:
    void SetUp() override { plat::sig::set_trust_dir(testpki::trust_dir()); }
    void TearDown() override
    {
        if (loop_)
            loop_->call([] {
                if (posture_process_id(true))
                    terminate_posture(true);
                return 0;
            });
        loop_.reset();
        role_.reset();
        qx_process_kill_by_name("lukovauac.exe");
        plat::sig::set_trust_dir("");
    }

    int start(int run_mode)
    {
        role_ = std::make_unique<lklink::TestRole>(
            run_mode, std::initializer_list<std::pair<int, Module*>>{{SLOT_ELEVATION, new ModuleUac()}},
            std::set<uint32_t>{TAV_MODULE_SM, TAV_MODULE_AGENT});
        loop_ = std::make_unique<lklink::LoopThread>();
        return loop_->call([&] {
            lktest::capture_log();
            return role_->start()[SLOT_ELEVATION];
        });
    }

    size_t logged_count(uint32_t level, const std::string& text)
    {
        return loop_->call([&] {
            size_t n = 0;
            for (const auto& r : lktest::log_records())
                n += r.first == level && r.second == text;
            return n;
        });
    }
    uint32_t elevated_pid()
    {
        return loop_->call([] { return posture_process_id(true); });
    }

    lktest::LukovaRoot root_;
    std::unique_ptr<lklink::TestRole> role_;
    std::unique_ptr<lklink::LoopThread> loop_;
};

TEST_F(UacLinkTest, TheHelperStartsAndStopsTheElevatedProcessForOnePostureProcessAtATime)
{
    ASSERT_EQ(start(4), 0);
    Peer first(posture_peer());
    ASSERT_EQ(first.ask("connect " + kPort), "ok");
    ASSERT_EQ(first.ask(send(MSG_PC_START_POSTURE_ELEVATED)), "ok");
    ASSERT_TRUE(lktest::wait_until([&] { return elevated_pid() != 0; }));
    const pid_t elevated = static_cast<pid_t>(elevated_pid());
    EXPECT_EQ(lktest::started_cmdline(elevated),
              (std::vector<std::string>{FRAME_PEER, "--fullposture", "--elevated"}));

    // A request for the agent service is not the helper's; it changes nothing.
    ASSERT_EQ(first.ask(send(MSG_PA_STOP_POSTURE_ELEVATED)), "ok");
    ASSERT_TRUE(lktest::wait_until([&] {
        return logged_count(QX_LOG_ERROR, "Dropped MSG_PA_STOP_POSTURE_ELEVATED (0x0b070002) received on the "
                                          "elevation link: not a message of its direction") == 1;
    }));
    EXPECT_EQ(elevated_pid(), static_cast<uint32_t>(elevated));
    EXPECT_TRUE(lktest::alive(elevated));

    // A second posture process waits until the first has gone.
    Peer second(posture_peer());
    ASSERT_EQ(second.ask("connect " + kPort), "ok");
    ASSERT_EQ(second.ask(send(MSG_PC_STOP_POSTURE_ELEVATED)), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(elevated_pid(), static_cast<uint32_t>(elevated));
    ASSERT_EQ(first.ask("close"), "ok");
    ASSERT_TRUE(lktest::wait_until([&] { return elevated_pid() == 0; }, 10000));
    EXPECT_FALSE(lktest::alive(elevated) && lktest::stat_field(elevated, 3) != "Z");
    EXPECT_EQ(logged_count(QX_LOG_INFO, "UAC ipc server up again."), 1u);
    EXPECT_TRUE(role_->all().size() >= 2u);
}

TEST_F(UacLinkTest, TheHelperRefusesOtherProgramsAndAccounts)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(lktest::private_run());
    lktest::logind_session(nullptr, 0);
    ASSERT_EQ(start(4), 0);
    for (auto argv : {lklink::python_peer(), posture_peer(65534)}) {
        Peer peer(argv);
        ASSERT_EQ(peer.ask("connect " + kPort), "ok");
        EXPECT_EQ(peer.ask("recv 3000"), "eof");
    }
    EXPECT_TRUE(role_->all().empty());
    EXPECT_EQ(elevated_pid(), 0u);
}

TEST_F(UacLinkTest, WhileConnectingThePostureProcessKeepsOnlyTheLatestMessage)
{
    // The helper's guard, held here: it counts as running and is not started.
    const std::string guards = root_ / "/run/lukova";
    std::filesystem::create_directories(guards);
    const int guard = open((guards + "/{c74c645c-02de-410c-9810-6d58819b9146-lukovauac.exe}.lock").c_str(),
                           O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(guard, 0);
    ASSERT_EQ(flock(guard, LOCK_EX), 0);

    Peer helper(lklink::python_peer());
    ASSERT_EQ(helper.ask("listen " + kPort), "ok");
    ASSERT_EQ(start(3), 0);
    loop_->call([] {
        GlobalUtil::postMessage(TavMsg(MSG_PC_START_POSTURE_ELEVATED, "start"));
        GlobalUtil::postMessage(TavMsg(MSG_PC_STOP_POSTURE_ELEVATED, "stop"));
        return 0;
    });
    ASSERT_EQ(helper.ask("accept 5000"), "ok");
    EXPECT_EQ(helper.ask("recv 5000"), "frame " + std::to_string(MSG_PC_STOP_POSTURE_ELEVATED) + " - " +
                                           lklink::hex("stop"));
    EXPECT_EQ(helper.ask("quiet 300"), "quiet");
    EXPECT_EQ(logged_count(QX_LOG_INFO, "launching UAC master process."), 0u);

    // Once connected, messages go straight out; the helper's own are not taken.
    loop_->post(TavMsg(MSG_PC_START_POSTURE_ELEVATED, "again"));
    EXPECT_EQ(helper.ask("recv 5000"), "frame " + std::to_string(MSG_PC_START_POSTURE_ELEVATED) + " - " +
                                           lklink::hex("again"));
    ASSERT_EQ(helper.ask("send_raw " + std::to_string(MSG_SP_RMD)), "ok");

    // After the loss of the connection, the next message starts the link again.
    ASSERT_EQ(helper.ask("close"), "ok");
    ASSERT_TRUE(lktest::wait_until([&] { return logged_count(QX_LOG_ERROR, "connection to UAC server is lost.") == 1; }));
    loop_->post(TavMsg(MSG_PC_STOP_POSTURE_ELEVATED, "after"));
    ASSERT_EQ(helper.ask("accept 5000"), "ok");
    EXPECT_EQ(helper.ask("recv 5000"), "frame " + std::to_string(MSG_PC_STOP_POSTURE_ELEVATED) + " - " +
                                           lklink::hex("after"));
    EXPECT_EQ(logged_count(QX_LOG_ERROR, "Dropped MSG_SP_RMD (0x07092003) received on the elevation link: not a "
                                         "message of its direction"),
              1u);
    EXPECT_TRUE(role_->seen(MSG_SP_RMD).empty());
    close(guard);
}

TEST_F(UacLinkTest, TheFirstRequestStartsTheHelperThatThenRefusesAProgramNotThePostureProcess)
{
    ASSERT_EQ(start(3), 0);
    EXPECT_FALSE(ModuleUac::is_uacmaster_running());
    loop_->post(TavMsg(MSG_PC_START_POSTURE_ELEVATED, ""));
    const std::vector<std::string> helper_argv = {UAC_HELPER, "--uac"};
    ASSERT_TRUE(lktest::wait_until([&] { return processes_with(helper_argv).size() == 1; }));
    ASSERT_TRUE(lktest::wait_until([] { return ModuleUac::is_uacmaster_running(); }));
    // This test program is not the posture process: the helper closes each
    // attempt, and the attempts come at a growing pace, not at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t retries = logged_count(QX_LOG_ERROR, "connection attempt to UAC server failed. Retry..");
    EXPECT_GE(retries, 1u);
    EXPECT_LE(retries, 5u);
    EXPECT_FALSE(loop_->call([] { return uac_ipc_connected(); }));
    EXPECT_EQ(logged_count(QX_LOG_INFO, "launching UAC master process."), 1u);
    EXPECT_EQ(processes_with(helper_argv).size(), 1u);
}

}  // namespace
