// The discovery machine in the real state-machine module, on a real loop and
// router: what it shows the user while searching, how a found server becomes
// a posture session (with the downloader decision), what the posture
// session's end leaves, and the certificate prompts of the downloader. The
// user interface, the timer module, the posture module and the network module
// are recorders; the posture machine is the real one beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SM/ModuleSM.h"
#include "SM/sm_router.h"
#include "libtavcommon/StoragePath.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace {

using smtest::decoded;
using smtest::encoded;
using smtest::Received;
using smtest::Recorder;
using smtest::Router;

std::string rondo(const std::string& host) {
    TavMsgRondoSession s;
    s.kova_fqdn = host;
    s.posture_port = "8905";
    s.posture_path = "/auth/varlon_validate.jsp";
    s.session_id = "S-" + host;
    s.config_uri = "/cfg";
    s.lupack_uri = "/pkg";
    s.lupack_ver = "5";
    return encoded(s);
}

std::string timer(int32_t code) {
    TavMsgTimer t;
    t.return_code = code;
    t.ev_str = "SM_RC_TMO_SEARCHING";
    return encoded(t);
}

std::string posture_exit(const std::string& status) {
    TavMsgPostureExit e;
    e.status = status;
    return encoded(e);
}

std::string command(int32_t item) {
    TavMsgPostureCommand c;
    c.item = item;
    return encoded(c);
}

std::string downloader(const std::string& name, int32_t result, const std::string& path = "") {
    TavMsgDownloaderCallback c;
    c.name = name;
    c.result = result;
    c.local_path = path;
    return encoded(c);
}

std::string cert_reply(int connect) {
    TavMsgCertReply r;
    r.bConnect = connect;
    r.bImportCert = 1;
    return encoded(r);
}

class KiteMachineTest : public ::testing::Test {
protected:
    void SetUp() override { lktest::capture_log(); }
    void TearDown() override {
        if (HasFailure())
            for (const auto& r : lktest::log_records()) std::fprintf(stderr, "log %u: %s\n", r.first, r.second.c_str());
        qx_log_free();
    }
    void bypassDownloader() {
        lktest::write_file(StoragePath::GetProgramDataPathWithFileName("LumenoLocalPolicy.xml"),
                           "<LocalPolicy><BypassDownloader>true</BypassDownloader></LocalPolicy>");
    }

    // Delivers the messages, 10 ms apart, to a fresh discovery machine
    // (started as the agent's module starts it) and returns its state.
    uint32_t drive(const std::vector<TavMsg>& messages) {
        for (Recorder* r : {&ui_, &timers_, &posture_, &network_}) r->received.clear();
        sm_ = std::make_unique<ModuleSM>();
        Router router{{SLOT_SM, sm_.get()}, {SLOT_UI, &ui_}, {SLOT_SM_TIMERS, &timers_},
                      {SLOT_POSTURE, &posture_}, {SLOT_NETWORK, &network_}};
        EXPECT_EQ(sm_->initialize(), 0);
        int64_t at = 0;
        for (const auto& m : messages) router.at(at += 10, [m] { GlobalUtil::postMessage(m); });
        router.runUntil(at + 30);
        return sm_->getKiteManager()->getState();
    }
    std::vector<TavMsgStepStatus> statuses() const {
        std::vector<TavMsgStepStatus> out;
        for (const auto& r : ui_.of(MSG_SU_STEP_STATUS)) out.push_back(decoded<TavMsgStepStatus>(r));
        return out;
    }
    // The step statuses of kind 3, 6 and 7 (not the server's name or the
    // module's version) as "status: first line / second line".
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto& s : statuses())
            if (s.Status != 12 && s.Status != 13)
                out.push_back(std::to_string(s.Status) + ": " + s.Description1 + " / " + s.Description2);
        return out;
    }

    lktest::LukovaRoot root_;
    std::unique_ptr<ModuleSM> sm_;
    Recorder ui_, timers_, posture_, network_;
};

TEST_F(KiteMachineTest, AFoundServerBecomesAPostureSessionAndItsEndIsRecorded) {
    bypassDownloader();
    const uint32_t state = drive({
        TavMsg(MSG_NS_INTERFACE_CHANGE, ""),
        TavMsg(MSG_NS_RONDO_SEARCHING, "Unauthorized policy server.\nLimited or no network access."),
        TavMsg(MSG_NS_RONDO_NEW_SESSION, rondo("psn.corp.example")),
        TavMsg(MSG_SS_POSTURE_EXIT, posture_exit("authorized")),
    });
    EXPECT_EQ(state, KT_AUTHORIZED);

    // The search starts with its timer and the searching status.
    auto setups = timers_.of(MSG_SH_S_SETUP_TIMER);
    ASSERT_EQ(setups.size(), 1u);
    auto t = decoded<TavMsgTimer>(setups[0]);
    EXPECT_EQ(t.return_code, 509);
    EXPECT_EQ(t.interval, 30u);
    EXPECT_EQ(t.ev_str, "SM_RC_TMO_SEARCHING");
    // Deleted for the runner's status text and for the new session.
    EXPECT_EQ(timers_.of(MSG_SH_S_DEL_TIMER).size(), 2u);
    EXPECT_EQ(ui_.of(MSG_SU_FULL_POSTURE_LIST).size(), 1u);
    EXPECT_EQ(ui_.of(MSG_SU_RMD_LIST).size(), 1u);
    auto s = shown();
    ASSERT_GE(s.size(), 2u);  // then the posture session's own
    EXPECT_EQ(s[0], "3: Searching for policy server. / This could take up to 30 seconds.");
    EXPECT_EQ(s[1], "6: Unauthorized policy server. / Limited or no network access.");
    std::vector<std::string> names;
    for (const auto& s : statuses())
        if (s.Status == 12) names.push_back(s.Description1);
    EXPECT_EQ(names, (std::vector<std::string>{"", "psn.corp.example"}));

    // The posture machine received the session.
    ASSERT_NE(sm_->getAuthenticator(), nullptr);
    EXPECT_EQ(sm_->getAuthenticator()->dynUrl, "https://psn.corp.example:8905/auth/varlon_validate.jsp");
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "MSG_SS_NEW_SESSION, New Posture Session"));
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Bypass downloader, set in LU local policy file"));
    EXPECT_TRUE(posture_.of(MSG_SP_INVOKE_DOWNLOADER_PLUGIN).empty());
}

TEST_F(KiteMachineTest, NoServerInTime) {
    bypassDownloader();
    EXPECT_EQ(drive({TavMsg(MSG_NS_INTERFACE_CHANGE, ""), TavMsg(MSG_HS_S_TIMER, timer(509)),
                     TavMsg(MSG_NS_RONDO_SEARCHING, "")}),
              KT_SEARCHING);
    EXPECT_EQ(shown().back(), "6: No policy server detected. / Default network access is in effect.");
    EXPECT_EQ(statuses().back().ErrorMessage, 1);

    // A server found later is still taken.
    EXPECT_EQ(drive({TavMsg(MSG_NS_INTERFACE_CHANGE, ""), TavMsg(MSG_HS_S_TIMER, timer(509)),
                     TavMsg(MSG_NS_RONDO_NEW_SESSION, rondo("late.example"))}),
              KT_HANDSHAKE);
    ASSERT_NE(sm_->getAuthenticator(), nullptr);
    EXPECT_EQ(sm_->getAuthenticator()->dynUrl, "https://late.example:8905/auth/varlon_validate.jsp");
}

TEST_F(KiteMachineTest, TheDownloaderRunsFirstAndANewerSessionIsTakenAfterIt) {
    EXPECT_EQ(drive({TavMsg(MSG_NS_INTERFACE_CHANGE, ""), TavMsg(MSG_NS_RONDO_NEW_SESSION, rondo("first.example")),
                     TavMsg(MSG_PS_INVOKE_DOWNLOADER_PLUGIN_COMPLETE, command(0)),
                     TavMsg(MSG_NS_RONDO_NEW_SESSION, rondo("second.example")),
                     TavMsg(MSG_PS_DOWNLOADER_PLUGIN_CALLBACK, downloader("InvokeDownloaderComplete", 0)),
                     TavMsg(MSG_PS_DOWNLOADER_PLUGIN_CALLBACK, downloader("InvokeDownloaderComplete", 0))}),
              KT_HANDSHAKE);
    auto invocations = posture_.of(MSG_SP_INVOKE_DOWNLOADER_PLUGIN);
    ASSERT_EQ(invocations.size(), 2u);  // the decision is taken again with the newest session
    EXPECT_EQ(decoded<TavMsgRondoSession>(invocations[0]).kova_fqdn, "first.example");
    EXPECT_EQ(decoded<TavMsgRondoSession>(invocations[1]).kova_fqdn, "second.example");
    ASSERT_NE(sm_->getAuthenticator(), nullptr);
    EXPECT_EQ(sm_->getAuthenticator()->dynUrl, "https://second.example:8905/auth/varlon_validate.jsp");
    auto s = shown();
    EXPECT_NE(std::find(s.begin(), s.end(), "3: Checking for product updates... / "), s.end());
    EXPECT_NE(std::find(s.begin(), s.end(), "3: Update complete. / "), s.end());
}

TEST_F(KiteMachineTest, ANetworkChangeDuringTheDownloaderRestartsTheSearch) {
    EXPECT_EQ(drive({TavMsg(MSG_NS_INTERFACE_CHANGE, ""), TavMsg(MSG_NS_RONDO_NEW_SESSION, rondo("a.example")),
                     TavMsg(MSG_NS_INTERFACE_CHANGE, ""),
                     TavMsg(MSG_PS_DOWNLOADER_PLUGIN_CALLBACK, downloader("InvokeDownloaderComplete", 0))}),
              KT_UNKNOWN);
    EXPECT_EQ(network_.of(MSG_NS_KITE_RESTART_SEARCH).size(), 1u);
    EXPECT_EQ(sm_->getAuthenticator() ? sm_->getAuthenticator()->dynUrl : "", "");
}

TEST_F(KiteMachineTest, ADownloaderThatDoesNotLoadLeavesTheNetworkOpen) {
    EXPECT_EQ(drive({TavMsg(MSG_NS_INTERFACE_CHANGE, ""), TavMsg(MSG_NS_RONDO_NEW_SESSION, rondo("a.example")),
                     TavMsg(MSG_PS_INVOKE_DOWNLOADER_PLUGIN_COMPLETE, command(-3)),
                     // Nothing moves it any more.
                     TavMsg(MSG_NS_INTERFACE_CHANGE, ""), TavMsg(MSG_NS_RONDO_NEW_SESSION, rondo("b.example"))}),
              KT_FAILOPEN);
    EXPECT_EQ(shown().back(), "7: Failed to load downloader plugin. / ");
}

TEST_F(KiteMachineTest, TheDownloadersCertificatePromptAndItsAnswers) {
    TavMsgCertRequest prompt;
    prompt.Style = 1;
    prompt.ServerName = "a.example";
    prompt.Destination = "posture";
    const TavMsg ask(MSG_PS_HTTP_CERT_REQUEST, encoded(prompt));
    drive({TavMsg(MSG_NS_INTERFACE_CHANGE, ""), TavMsg(MSG_NS_RONDO_NEW_SESSION, rondo("a.example")),
           TavMsg(MSG_PS_DOWNLOADER_PLUGIN_CALLBACK, downloader("DownloadFile", 0, "/tmp/x")), ask,
           TavMsg(MSG_US_CERT_REPLY, cert_reply(1)),
           // A second answer without a prompt is not the downloader's.
           TavMsg(MSG_US_CERT_REPLY, cert_reply(1)), ask, TavMsg(MSG_US_CERT_REPLY, cert_reply(0))});
    auto prompts = ui_.of(MSG_SU_CERT_REQUEST);
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(decoded<TavMsgCertRequest>(prompts[0]).ServerName, "a.example");
    EXPECT_EQ(posture_.of(MSG_SP_HTTP_CERT_RESPONSE).size(), 1u);
    auto completions = posture_.of(MSG_SP_DOWNLOADER_COMPLETE_FILE_DOWNLOAD);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(decoded<TavMsgPostureCommand>(completions[0]).item, 0);
    EXPECT_EQ(sm_->getKiteManager()->requestedFile, "/tmp/x");
}

TEST_F(KiteMachineTest, HowAPostureSessionEnded) {
    bypassDownloader();
    struct Case {
        const char* status;
        uint32_t state;
    } cases[] = {
        {"authorized", KT_AUTHORIZED},  {"auth_failed", KT_BLOCKED}, {"cancelled", KT_BLOCKED},
        {"auth_pralogoff", KT_BLOCKED}, {"intf_changed", KT_HANDSHAKE}, {"exited", KT_HANDSHAKE},
        {"unknown", KT_UNKNOWN},        {"garbage", KT_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(drive({TavMsg(MSG_NS_INTERFACE_CHANGE, ""), TavMsg(MSG_NS_RONDO_NEW_SESSION, rondo("a.example")),
                         TavMsg(MSG_SS_POSTURE_EXIT, posture_exit(c.status))}),
                  c.state);
    }
    // After the end the next network change searches again.
    EXPECT_EQ(drive({TavMsg(MSG_NS_INTERFACE_CHANGE, ""), TavMsg(MSG_NS_RONDO_NEW_SESSION, rondo("a.example")),
                     TavMsg(MSG_SS_POSTURE_EXIT, posture_exit("auth_failed")), TavMsg(MSG_NS_INTERFACE_CHANGE, "")}),
              KT_UNKNOWN);
    EXPECT_EQ(timers_.of(MSG_SH_S_SETUP_TIMER).size(), 2u);
}

TEST_F(KiteMachineTest, AReconnectingUserInterfaceIsShownWhatItMissed) {
    drive({TavMsg(MSG_NS_INTERFACE_CHANGE, ""), TavMsg(MSG_US_NEW_CONNECTION, "")});
    auto s = shown();
    EXPECT_EQ(std::count(s.begin(), s.end(), "3: Searching for policy server. / This could take up to 30 seconds."), 2);
    EXPECT_GE(ui_.of(MSG_SU_FULL_POSTURE_LIST).size(), 2u);
}

}  // namespace
