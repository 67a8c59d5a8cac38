// The UI link with a user-interface peer of its own (peers/link_peer.py,
// which encodes and decodes the payloads on its own reading of the format):
// the preference list, step status and pop-ups to the UI, the user's
// actions and replies to the state machines, the stealth modes answering in
// the user's place, and the peers that are refused.
#include "mod_ui/ModuleUI.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "libcommon/gettext/qx_gettext.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "support/link_harness.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/payloads.h"
#include "support/processes.h"

namespace {

using lklink::Frame;
using lklink::parse_frame;
using lklink::Peer;

// Kept as text because the tests only join it to the peer's "connect " command.
const std::string kPort = std::to_string(60010);

using lktest::decoded;
using lktest::encoded;

// Builds one command line for Peer::ask(): the type in decimal, the payload name that the peer
// encodes by, then the JSON. The JSON comes last because it is the one part that may contain
// spaces.
std::string send(uint32_t type, const std::string& name, const std::string& json)
{
    return "send " + std::to_string(type) + " " + name + " " + json;
}

// Nothing runs until a test calls start(), so catalogues, settings and sessions can be laid out
// under the root first. After that the test thread talks to the module in two ways: over the
// socket through a Peer, and by posting to the loop thread.
class UiLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        product_ = root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis";
        std::filesystem::create_directories(product_ + "/Kova Posture");
    }
    // The loop thread goes first, because its callbacks run in the module that the role holds. The
    // text domain bindings are not held by the fixture, so they are undone here and do not carry
    // over into the next test.
    void TearDown() override
    {
        loop_.reset();
        role_.reset();
        qx_unbind_textdomains();
    }

    // The elements go between the cfg tags as they are, without escaping, so callers pass finished
    // XML.
    void settings(const std::string& elements)
    {
        lktest::write_file(product_ + "/Kova Posture/KovaPostureCFG.xml", "<cfg>" + elements + "</cfg>");
    }

    void start()
    {
        // The UI module is the only real module in the role. The set names the destinations whose
        // messages are recorded, and the tests read these back with wait_for(), seen() and all().
        role_ = std::make_unique<lklink::TestRole>(
            5, std::initializer_list<std::pair<int, Module*>>{{SLOT_UI, new ModuleUI()}},
            std::set<uint32_t>{TAV_MODULE_SM, TAV_MODULE_NETWORK, TAV_MODULE_POSTURE});
        loop_ = std::make_unique<lklink::LoopThread>();
        // The log is captured on the loop thread and before the role starts, so that start-up
        // records are caught too. A failed ASSERT here leaves only start(), not the test that
        // called it.
        ASSERT_EQ(loop_->call([this] {
            lktest::capture_log();
            return role_->start()[SLOT_UI];
        }),
                  0);
    }

    bool logged(uint32_t level, const std::string& text)
    {
        // The records are read on the loop thread, which also writes them, so the two cannot
        // overlap. The call waits for its result, which keeps the captured references valid.
        return loop_->call([&] { return lktest::logged(level, text); });
    }

    // A UI peer connected and past the preference list it is sent first.
    std::unique_ptr<Peer> connected_ui()
    {
        auto ui = std::make_unique<Peer>(lklink::python_peer());
        // EXPECT is used because ASSERT cannot be used in a function that returns a value. On a
        // failure the peer is still returned and the test goes on with the failure recorded.
        EXPECT_EQ(ui->ask("connect " + kPort), "ok");
        // Reading the list here means that the next "recv" in a test yields the message which that
        // test caused.
        EXPECT_EQ(parse_frame(ui->ask("recv 5000")).type, MSG_SU_PREF_LIST);
        return ui;
    }

    // Members are destroyed in reverse order, so the files outlive the role and the role outlives
    // the loop thread, even when TearDown() has not reset them.
    lktest::LukovaRoot root_;
    std::string product_;
    std::unique_ptr<lklink::TestRole> role_;
    std::unique_ptr<lklink::LoopThread> loop_;
};

// Only the text and the check mark vary between the tests; the ID and the other fields are
// expected as they stand.
const char kPreference[] =
    "{PreferenceVector:[{Type:0,ID:\"KovaBlockUntrustedCerts\",Text:\"%s\",Checked:%d,Disabled:0}]}";

std::string preference_list(const std::string& text, int checked)
{
    // The longest text used here, the German one, gives about 145 characters. snprintf would cut a
    // list that did not fit, and the comparison would then fail.
    char buf[256];
    snprintf(buf, sizeof buf, kPreference, text.c_str(), checked);
    return buf;
}

TEST_F(UiLinkTest, OneUiAtATimeGetsThePreferenceListInItsLanguage)
{
    // A catalogue that real gettext tools made.
    const std::string dir = product_ + "/l10n/de/LC_MESSAGES";
    std::filesystem::create_directories(dir);
    lktest::write_file(root_ / "/de.po",
                       "msgid \"Block connections to untrusted servers\"\n"
                       "msgstr \"Verbindungen zu nicht vertrauenswuerdigen Servern sperren\"\n");
    // Starts as a failure, so the assertion below cannot pass unless run() has stored a real
    // status.
    int status = -1;
    lktest::run("msgfmt -o " + lktest::shell_quote(dir + "/Lumeno.mo") + " " + lktest::shell_quote(root_ / "/de.po"),
                &status);
    ASSERT_EQ(status, 0);
    // gettext looks for <folder>/de/LC_MESSAGES/Lumeno.mo, so the domain name must match the name
    // that the catalogue was compiled to above.
    qx_bindtextdomain("Lumeno", (product_ + "/l10n").c_str());
    qx_textdomain("Lumeno");
    start();

    Peer first(lklink::python_peer());
    ASSERT_EQ(first.ask("connect " + kPort), "ok");
    Frame f = parse_frame(first.ask("recv 5000"));
    ASSERT_EQ(f.type, MSG_SU_PREF_LIST);
    // The catalogue is bound, but the UI has not named a language yet, so the untranslated text is
    // expected. With no preferences file written, the box counts as checked.
    EXPECT_EQ(f.body, preference_list("Block connections to untrusted servers", 1));
    // The peer has sent nothing so far: connecting alone makes the link announce the UI to the
    // state machines.
    ASSERT_EQ(role_->wait_for(MSG_US_NEW_CONNECTION).type, MSG_US_NEW_CONNECTION);

    // The UI's own connection message sets the language and repeats both.
    ASSERT_EQ(first.ask(send(MSG_US_NEW_CONNECTION, "TavMsgLocale", R"({"m_strLocale":"de"})")), "ok");
    f = parse_frame(first.ask("recv 5000"));
    EXPECT_EQ(f.body, preference_list("Verbindungen zu nicht vertrauenswuerdigen Servern sperren", 1));
    // The second argument of wait_for() is the running number of the message of that type. The
    // connection gave the first, the locale message gives the second, and the second UI below
    // gives the third.
    EXPECT_EQ(role_->wait_for(MSG_US_NEW_CONNECTION, 2).type, MSG_US_NEW_CONNECTION);

    // A second UI waits until the first has gone.
    Peer second(lklink::python_peer());
    // Connecting succeeds even while another UI is being served, so waiting shows only as silence
    // on the socket, not as a failed connect.
    ASSERT_EQ(second.ask("connect " + kPort), "ok");
    EXPECT_EQ(second.ask("quiet 500"), "quiet");
    ASSERT_EQ(first.ask("close"), "ok");
    // The second peer has sent nothing in between; the end of the first connection is enough for
    // it to be served.
    EXPECT_EQ(parse_frame(second.ask("recv 5000")).type, MSG_SU_PREF_LIST);
    EXPECT_EQ(role_->wait_for(MSG_US_NEW_CONNECTION, 3).type, MSG_US_NEW_CONNECTION);
}

TEST_F(UiLinkTest, StepStatusPopupsAndTheUsersAnswers)
{
    start();
    auto ui = connected_ui();

    // To the UI, as the state machines built them.
    TavMsgStepStatus step;
    step.Status = 2;
    step.StepNumber = 4;
    step.Description1 = "Checking";
    // Fields that are not set above must still appear in the text, as 0 or as an empty string; the
    // UI gets every field by name.
    loop_->post(TavMsg(MSG_SU_STEP_STATUS, encoded(step)));
    Frame f = parse_frame(ui->ask("recv 5000"));
    EXPECT_EQ(f.type, MSG_SU_STEP_STATUS);
    EXPECT_EQ(f.body, "{Status:2,Compliant:0,Phase:0,StepNumber:4,Progress:0,Attention:0,Cancellable:0,"
                      "Restartable:0,ErrorMessage:0,Description1:\"Checking\",Description2:\"\"}");
    TavMsgPopup popup;
    popup.Style = 1;
    popup.StepNumber = 4;
    popup.ButtonCount = 2;
    popup.Text = "Accept?";
    popup.ButtonValues = {1, 2};
    popup.ButtonLabels = {"Yes", "No"};
    loop_->post(TavMsg(MSG_SU_POPUP, encoded(popup)));
    f = parse_frame(ui->ask("recv 5000"));
    EXPECT_EQ(f.body, "{Style:1,StepNumber:4,DefaultButton:0,ButtonCount:2,Text:\"Accept?\",ButtonValues:[1,2],"
                      "ButtonLabels:[\"Yes\",\"No\"]}");
    // Not stealth: the pop-up is the user's to answer.
    EXPECT_TRUE(role_->seen(MSG_US_POPUP_REPLY).empty());

    // From the UI.
    ASSERT_EQ(ui->ask(send(MSG_US_POPUP_REPLY, "TavMsgPopupReply", R"({"ButtonValue":2,"StepNumber":4})")), "ok");
    TavMsgPopupReply reply = decoded<TavMsgPopupReply>(role_->wait_for(MSG_US_POPUP_REPLY));
    EXPECT_EQ(reply.ButtonValue, 2);
    EXPECT_EQ(reply.StepNumber, 4);

    // Not every action is passed on as it came. Action 7 becomes a discovery restart with
    // "ManualRescan" and action 14 becomes a posture recycle with "terminate", while action 3
    // reaches the state machines unchanged.
    ASSERT_EQ(ui->ask(send(MSG_US_ACTION, "TavMsgAction", R"({"Action":7,"StepNumber":1})")), "ok");
    EXPECT_EQ(role_->wait_for(MSG_NS_KITE_RESTART_SEARCH).payload, "ManualRescan");
    ASSERT_EQ(ui->ask(send(MSG_US_ACTION, "TavMsgAction", R"({"Action":3,"StepNumber":1})")), "ok");
    EXPECT_EQ(decoded<TavMsgAction>(role_->wait_for(MSG_US_ACTION)).Action, 3);
    ASSERT_EQ(ui->ask(send(MSG_US_ACTION, "TavMsgAction", R"({"Action":14,"StepNumber":1})")), "ok");
    EXPECT_EQ(role_->wait_for(MSG_SP_RECYCLE_POSTURE).payload, "terminate");
    // Rescan resets the certificate decision first, then restarts discovery.
    auto all = role_->all();
    // all.size() stands for "not found", since no index can reach it. If the reset were missing,
    // it would keep this largest value and the comparison below would fail.
    size_t reset = all.size(), restart = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        // The second condition keeps the first occurrence; later messages of the same type do not
        // move the index.
        if (all[i].type == MSG_SN_RESET_KEEPMESAFE && reset == all.size())
            reset = i;
        if (all[i].type == MSG_NS_KITE_RESTART_SEARCH && restart == all.size())
            restart = i;
    }
    EXPECT_LT(reset, restart);
    // Of the three actions sent, only action 3 may arrive as an action; 7 and 14 were replaced by
    // their own messages.
    EXPECT_EQ(role_->seen(MSG_US_ACTION).size(), 1u);

    // A certificate refused by the user is explained to the user first; the
    // flags reach the state machines as 0 or 1.
    ASSERT_EQ(ui->ask(send(MSG_US_CERT_REPLY, "TavMsgCertReply",
                           R"({"type":1,"bConnect":0,"bImportCert":7,"bUnblock":0})")),
              "ok");
    // The refusal lies in bConnect being 0. The status comes from the link itself, as no state
    // machine runs in this role.
    f = parse_frame(ui->ask("recv 5000"));
    EXPECT_EQ(f.type, MSG_SU_STEP_STATUS);
    EXPECT_EQ(f.body, "{Status:1,Compliant:3,Phase:-1,StepNumber:-1,Progress:-1,Attention:0,Cancellable:0,"
                      "Restartable:1,ErrorMessage:0,Description1:\"Untrusted Policy Server\","
                      "Description2:\"Cancelled by the user.\"}");
    // The values 1, 0, 7, 0 arrive as 1, 0, 1, 0: each flag is reduced to 0 or 1, so the 7 becomes
    // 1.
    TavMsgCertReply cert = decoded<TavMsgCertReply>(role_->wait_for(MSG_US_CERT_REPLY));
    EXPECT_EQ((std::vector<int>{cert.type, cert.bConnect, cert.bImportCert, cert.bUnblock}),
              (std::vector<int>{1, 0, 1, 0}));
    // The two flags left out of the JSON do not matter here. A bConnect of 5 counts as accepted
    // and arrives as 1.
    ASSERT_EQ(ui->ask(send(MSG_US_CERT_REPLY, "TavMsgCertReply", R"({"type":1,"bConnect":5})")), "ok");
    cert = decoded<TavMsgCertReply>(role_->wait_for(MSG_US_CERT_REPLY, 2));
    EXPECT_EQ(cert.bConnect, 1);
    EXPECT_EQ(ui->ask("quiet 300"), "quiet");  // accepted: nothing to explain

    // Messages of the other direction, and payloads that do not decode, are
    // dropped; the link stays up.
    role_->clear();
    // The payload itself is valid, so only the direction of its type can be the reason for
    // dropping it. The record was cleared just before, so the count below covers these four
    // messages alone.
    ASSERT_EQ(ui->ask("send_raw " + std::to_string(MSG_SU_POPUP) + " " + lklink::hex(encoded(popup))), "ok");
    // The link makes this very type itself out of action 14, but does not pass it on when it comes
    // from the UI.
    ASSERT_EQ(ui->ask("send_raw " + std::to_string(MSG_SP_RECYCLE_POSTURE) + " 7465726d696e617465"), "ok");
    // Here the type is allowed, but two bytes do not make a whole action payload.
    ASSERT_EQ(ui->ask("send_raw " + std::to_string(MSG_US_ACTION) + " 0102"), "ok");
    // This valid reply is sent last on purpose. One connection delivers in order, so its arrival
    // shows that the three messages before it have been handled, and the total of one is final
    // without a delay.
    ASSERT_EQ(ui->ask(send(MSG_US_POPUP_REPLY, "TavMsgPopupReply", R"({"ButtonValue":9})")), "ok");
    EXPECT_EQ(decoded<TavMsgPopupReply>(role_->wait_for(MSG_US_POPUP_REPLY)).ButtonValue, 9);
    EXPECT_EQ(role_->all().size(), 1u);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Unexpected TavMsg type " + std::to_string(static_cast<int>(MSG_SU_POPUP))));
    EXPECT_TRUE(logged(QX_LOG_ERROR, "failed to parse Action message from UI"));
}

TEST_F(UiLinkTest, InStealthModeTheAgentAnswersInTheUsersPlace)
{
    // Both switches are on: the first makes the agent answer for the user, the second still lets
    // error notices through.
    settings("<StealthMode>1</StealthMode><StealthWithNotification>1</StealthWithNotification>");
    start();
    auto ui = connected_ui();

    // Only error statuses reach the user, as notices.
    TavMsgStepStatus step;
    // The two statuses differ only in ErrorMessage. The first comes out as a pop-up without
    // buttons, with both descriptions joined by a line break; the second must produce nothing.
    step.ErrorMessage = 1;
    step.Description1 = "No server";
    step.Description2 = "Try again";
    loop_->post(TavMsg(MSG_SU_STEP_STATUS, encoded(step)));
    step.ErrorMessage = 0;
    loop_->post(TavMsg(MSG_SU_STEP_STATUS, encoded(step)));
    Frame f = parse_frame(ui->ask("recv 5000"));
    EXPECT_EQ(f.type, MSG_SU_POPUP);
    EXPECT_EQ(f.body, "{Style:9,StepNumber:-1,DefaultButton:0,ButtonCount:0,Text:\"No server\nTry again\","
                      "ButtonValues:[],ButtonLabels:[]}");
    EXPECT_EQ(ui->ask("quiet 300"), "quiet");

    // Pop-ups are answered with their default button (never with a value
    // they do not carry) and not shown.
    struct Case {
        // defaultButton is an index into values, so {3, 1, {10, 20, 30}} gives 20. Index 5 is out
        // of range and falls back to the first value, 10. In the last case index 2 is below the
        // count of 3 but past the two values present, so 10 again. Without buttons or without
        // values there is nothing to answer with.
        uint32_t buttons, defaultButton;
        std::vector<int32_t> values;
        int answer;  // -1: not answered
    } cases[] = {
        {3, 1, {10, 20, 30}, 20},
        {3, 5, {10, 20, 30}, 10},
        {0, 0, {10}, -1},
        {3, 2, {}, -1},
        {3, 2, {10, 20}, 10},
    };
    // Each pop-up has its own step number, which ties a reply to its question. The answered ones
    // are counted separately, because wait_for() numbers only replies that really came.
    int step_number = 0, answered = 0;
    for (const Case& c : cases) {
        TavMsgPopup popup;
        popup.StepNumber = ++step_number;
        popup.ButtonCount = c.buttons;
        popup.DefaultButton = c.defaultButton;
        popup.ButtonValues = c.values;
        loop_->post(TavMsg(MSG_SU_POPUP, encoded(popup)));
        // No wait is needed to catch a wrong reply here. It would take the place of the next
        // expected one, where the step number would not match, and it would raise the final count.
        if (c.answer < 0)
            continue;
        TavMsgPopupReply reply = decoded<TavMsgPopupReply>(role_->wait_for(MSG_US_POPUP_REPLY, ++answered));
        EXPECT_EQ(reply.ButtonValue, c.answer) << step_number;
        EXPECT_EQ(reply.StepNumber, step_number);
        EXPECT_EQ(reply.String, "");
    }
    // Certificate questions are refused.
    loop_->post(TavMsg(MSG_SU_CERT_REQUEST, encoded(TavMsgCertRequest{})));
    // All zeros is a refusal: do not connect, do not import, do not unblock. The type is that of
    // the default-made request.
    TavMsgCertReply cert = decoded<TavMsgCertReply>(role_->wait_for(MSG_US_CERT_REPLY));
    EXPECT_EQ((std::vector<int>{cert.type, cert.bConnect, cert.bImportCert, cert.bUnblock}),
              (std::vector<int>{0, 0, 0, 0}));
    loop_->call([] { return 0; });  // the last posts have been handled
    // Three of the five cases have an answer, so any further reply came from a pop-up that should
    // have had none.
    EXPECT_EQ(role_->seen(MSG_US_POPUP_REPLY).size(), 3u);
    EXPECT_EQ(ui->ask("quiet 300"), "quiet");
}

TEST_F(UiLinkTest, APreferenceActionWritesThePreferencesFile)
{
    start();
    auto ui = connected_ui();
    // The ID is written in lower case here, while the list shows it as KovaBlockUntrustedCerts, so
    // the match must ignore case.
    ASSERT_EQ(ui->ask(send(MSG_US_PREFERENCE_ACTION, "TavMsgPreferenceAction",
                           R"({"ID":"kovablockuntrustedcerts","Checked":0})")),
              "ok");
    // A changed preference has the same effect as a manual rescan: the certificate decision is
    // reset and discovery restarts.
    EXPECT_EQ(role_->wait_for(MSG_NS_KITE_RESTART_SEARCH).payload, "ManualRescan");
    EXPECT_EQ(role_->seen(MSG_SN_RESET_KEEPMESAFE).size(), 1u);
    const std::string file = product_ + "/Kova Posture/KovaPreferences.xml";
    // The element in the file has a different name from the preference ID. If it were missing,
    // string() would give an empty line and not "false".
    EXPECT_EQ(lktest::run("xmllint --xpath 'string(/KovaPreferences/BlockUntrustedCertificates)' " +
                          lktest::shell_quote(file)),
              "false\n");
    // An unknown ID is only logged. The count at the end of the test shows that it caused no
    // second restart.
    ASSERT_EQ(ui->ask(send(MSG_US_PREFERENCE_ACTION, "TavMsgPreferenceAction", R"({"ID":"Other","Checked":1})")),
              "ok");
    ASSERT_EQ(ui->ask("close"), "ok");

    // The next UI sees the saved value; with strict certificate trust it
    // gets an empty list.
    ui = std::make_unique<Peer>(lklink::python_peer());
    ASSERT_EQ(ui->ask("connect " + kPort), "ok");
    EXPECT_EQ(parse_frame(ui->ask("recv 5000")).body,
              preference_list("Block connections to untrusted servers", 0));
    // The policy is written while the module is already running, so it has to be read when a list
    // is built and not just at start-up.
    lktest::write_file(product_ + "/LumenoLocalPolicy.xml",
                       "<LumenoLocalPolicy><StrictCertificateTrust>TRUE</StrictCertificateTrust></LumenoLocalPolicy>");
    // The empty payload is not what the UI receives: this type asks the module to build the
    // current list and send it.
    loop_->post(TavMsg(MSG_SU_PREF_LIST, ""));
    EXPECT_EQ(parse_frame(ui->ask("recv 5000")).body, "{PreferenceVector:[]}");
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Received unrecognized Preference Action: Other"));
    EXPECT_EQ(role_->seen(MSG_NS_KITE_RESTART_SEARCH).size(), 1u);
}

TEST_F(UiLinkTest, OnlyTheSessionsUserOrRootMayConnect)
{
    // The peer has to run under another account, and only root can switch to one.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(lktest::private_run());
    lktest::logind_session(nullptr, 0);  // nobody is logged on
    start();
    {
        Peer other(lklink::python_peer(65534));
        // The connection itself succeeds; the refusal comes afterwards, as an end of file with no
        // preference list before it.
        ASSERT_EQ(other.ask("connect " + kPort), "ok");
        EXPECT_EQ(other.ask("recv 3000"), "eof");
    }
    EXPECT_TRUE(role_->seen(MSG_US_NEW_CONNECTION).empty());
    // The same account once it is the session's user.
    lktest::logind_session("3", 65534);
    // The account and the running module are the same as before and only the session has changed,
    // so the user must be looked up for each connection.
    Peer user(lklink::python_peer(65534));
    ASSERT_EQ(user.ask("connect " + kPort), "ok");
    EXPECT_EQ(parse_frame(user.ask("recv 5000")).type, MSG_SU_PREF_LIST);
    EXPECT_EQ(role_->wait_for(MSG_US_NEW_CONNECTION).type, MSG_US_NEW_CONNECTION);
}

}  // namespace
