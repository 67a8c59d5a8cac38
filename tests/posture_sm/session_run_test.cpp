// Whole posture sessions driven through the engine with messages: the real
// state-machine and timer modules on the loop, a scripted policy server that
// opens the wrapped key and the reports with openssl and encrypts the policy
// with it, a scripted posture process and a user interface that answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "posture_sm/Authenticator.h"
#include "posture_sm/session_harness.h"
#include "posture_sm/session_script.h"
#include "posture_sm/session_support.h"

using namespace session_test;

namespace {

// Registered while statics are initialised, so before RUN_ALL_TESTS, as googletest requires. The
// framework takes ownership of the environment and deletes it; kEnv merely gives the call a place
// to run and must not be deleted.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new GlobalEnv);

}  // namespace

// Follows one keyed session from login to a single reassessment. The scripts copy what they see
// into locals, and the expectations read them after the run has returned.
TEST(SessionRunTest, LoginCheckReportAndOneReassessment)
{
    SessionRun run;
    std::string key, clientIV, decryptedReport, policySeen;
    std::vector<int64_t> praAt;
    std::string praKey;
    standardPosture(run, [&](const TavMsg& m) {
        // Captured from the start command, so the later comparison with kPolicy covers what the
        // session passes on after decrypting, not what the server sent.
        if (m.type == MSG_SP_START_CHK)
            policySeen = decodedAs<TavMsgPostureCommand>(m.payload).str;
        compliantCheck(m);
    });
    // Sixteen bytes, the AES block size, which is the length an IV must have.
    const std::string serverIV = "S3rv3rIV-16bytes";
    run.server.script = [&](const Request& r, int32_t&) -> std::string {
        if (r.cm() == kCmLogin) {
            // The session sends its key wrapped, and the script keeps it for the later answers.
            // at() throws if the field is absent, so a login without a key cannot go on with an
            // empty one.
            key = unwrapKey(r.fields.at("symmetric_key"));
            // The policy is encrypted under the session's own key, while the server's IV travels
            // beside it in base64. The session needs both to recover kPolicy.
            return answer("<!--error=1010--><!--X-Varlon-UserKey=UK77--><!--X-KOVA-IV=" + b64encode(serverIV) +
                          "--><!--X-Varlon-DM-Software-List=" + aesEncrypt(kPolicy, key, serverIV) + "-->");
        }
        if (r.cm() == kCmPostureReport) {
            // The report uses the same key as the policy but an IV chosen by the client and sent
            // along with it. Decryption relies on the login branch having filled key first.
            clientIV = b64decode(r.fields.at("dm_report_client_IV"));
            bool ok = false;
            decryptedReport = aesDecrypt(r.fields.at("dm_report"), key, clientIV, &ok);
            return answer("<!--error=0--><!--X-Varlon-Session=12-->");
        }
        if (r.cm() == kCmPraRequest) {
            praAt.push_back(CEventLoop::now() - smtest::g_runStart);
            praKey = unwrapKey(r.fields.at("symmetric_key"));
            return answer("<!--error=0-->");
        }
        return answer("<!--error=5000-->");
    };
    // The run lasts past two one-second periods: a reassessment that wrongly repeated would come
    // soon after 2000 ms, within the 2600 ms, and make praAt hold two entries.
    run.run(2600, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(true, true)); }}});

    EXPECT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7", "ujuczhxc"}));
    for (const auto& r : run.server.requests) {
        EXPECT_EQ(r.http.url, kDynUrl);
        EXPECT_EQ(r.http.method, "post");
    }
    // 32 bytes is a 256-bit AES key.
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(policySeen, kPolicy);
    EXPECT_EQ(decryptedReport, "<report>compliant</report>");
    EXPECT_EQ(praKey, key);  // the reassessment wraps the session's key again
    // A reassessment due at once is armed for one second, and after it the
    // interval of 0 leaves nothing to repeat.
    ASSERT_EQ(praAt.size(), 1u);
    // The lower bound shows that the request waited for its timer, with 100 ms of slack; the upper
    // one rules out a wait of two periods.
    EXPECT_GE(praAt[0], 900);
    EXPECT_LT(praAt[0], 2000);

    ASSERT_NE(run.sm.getAuthenticator(), nullptr);
    EXPECT_EQ(run.sm.getAuthenticator()->getState(), PM_EXIT);
    EXPECT_FALSE(run.sm.getAuthenticator()->hasFlag(SF_PRA_RUNNING));
    // An ASSERT, because exits[0] is read next. exitStatuses() has one entry per recorded exit, so
    // a match proves that the element exists.
    ASSERT_EQ(run.sm.exitStatuses(), std::vector<std::string>{"authorized"});
    // The user key comes from the login answer and the duration below from the report answer
    // (X-Varlon-Session=12), so the outcome joins data from two replies.
    EXPECT_EQ(run.sm.exits[0].user_info, "UK77");
    EXPECT_EQ(run.sm.exits[0].duration, 12u);
    EXPECT_EQ(run.sm.exits[0].pra_enabled, 1);

    // The whole sequence is compared, so an additional, lost or reordered command to the posture
    // process fails here.
    EXPECT_EQ(run.posture.types(),
              (std::vector<uint32_t>{MSG_SP_AV_QUERY_INFO, MSG_SP_START_CHK, MSG_SP_RECYCLE_POSTURE,
                                     MSG_SP_AV_QUERY_INFO}));
    EXPECT_TRUE(run.shown("Scanning system ..."));
    EXPECT_TRUE(run.shown("Checking requirement 1 of 1."));
    EXPECT_TRUE(run.shown("Network access allowed."));
    EXPECT_FALSE(run.ui.of(MSG_SU_AVASLIST).empty());
    EXPECT_FALSE(run.ui.of(MSG_SU_FULL_POSTURE_LIST).empty());
}

// One item fails its check, its first remediation fails too, the user chooses to retry, the second
// succeeds, and a re-check of that item alone leads to the report.
TEST(SessionRunTest, RemediationRetriedThenRechecked)
{
    SessionRun run;
    int remediations = 0;
    standardPosture(run, [&](const TavMsg& m) {
        if (m.type == MSG_SP_START_CHK) {
            const auto command = decodedAs<TavMsgPostureCommand>(m.payload);
            // Item 0 asks for the full check, answered with CHK_DONE. A command with an item
            // number re-checks that item and is answered with CHK_UPDATE.
            if (command.item == 0) {
                // Item 1 passes with status 0 and item 5 fails with 3, so the remediation list
                // holds item 5 alone and the progress text counts 1 of 1.
                postTo(MSG_PS_CHK_DONE, checkResult({item(1, 0), item(5, 3)}, "<report>failing</report>"));
            } else {
                // The re-check of the remediated item.
                postTo(MSG_PS_CHK_UPDATE, checkResult({item(5, 0)}, "<report>fixed</report>", 5));
            }
        } else if (m.type == MSG_SP_RMD) {
            TavMsgRemediationUpdate update;
            // The id is taken from the command, so the update names the item the session asked to
            // have remediated.
            update.id = decodedAs<TavMsgPostureCommand>(m.payload).item;
            // The bitwise or binds tighter than the conditional: the first attempt reports
            // 0x100000C, a failure, and later ones report 0.
            update.status = ++remediations == 1 ? 0x1000000 | 12 : 0;
            postTo(MSG_PS_RMD_UPDATE, encoded(update));
        }
    });
    std::string report;
    run.server.script = [&](const Request& r, int32_t&) -> std::string {
        // This session starts without a key, so the policy is sent in plain text with no IV field.
        if (r.cm() == kCmLogin)
            return answer("<!--error=1010--><!--X-Varlon-UserKey=UK1--><!--X-Varlon-DM-Software-List=" + kPolicy +
                          "-->");
        // Runs for each request other than the login. A missing field leaves the string empty,
        // which the expectation after the run reports, where at() alone would throw.
        report = r.fields.count("dm_report") ? r.fields.at("dm_report") : "";
        return answer("<!--error=0-->");
    };
    // The user answers the retry pop-up as soon as it shows.
    bool answered = false;
    // The second step looks once, at 300 ms, so the check and the failed remediation must have led
    // to the pop-up by then. The remaining 3200 ms are for the second attempt, the re-check and
    // the report.
    run.run(3500, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }},
                   {300, [&] {
                        for (const auto& p : run.popups())
                            if (p.Style == 1 && !answered) {
                                TavMsgPopupReply reply;
                                // 2 is the value of the Retry button, as the expectations on
                                // ButtonValues and ButtonLabels confirm.
                                reply.ButtonValue = 2;
                                postTo(MSG_US_POPUP_REPLY, encoded(reply));
                                // Keeps the loop from replying again if popups() holds more than
                                // one pop-up of this style.
                                answered = true;
                            }
                    }}});

    EXPECT_TRUE(answered);
    EXPECT_EQ(remediations, 2);
    EXPECT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
    EXPECT_FALSE(report.empty());
    EXPECT_EQ(run.sm.exitStatuses(), std::vector<std::string>{"authorized"});
    ASSERT_NE(run.sm.getAuthenticator(), nullptr);
    // The step list ends up with the report of the re-check, not the failing one from the full
    // check.
    EXPECT_EQ(run.sm.getAuthenticator()->stepList.report(), "<report>fixed</report>");

    // Keeps the last pop-up of the style. If there was none, the default object has no buttons and
    // the comparisons below fail.
    TavMsgPopup retry;
    for (const auto& p : run.popups())
        if (p.Style == 1)
            retry = p;
    EXPECT_EQ(retry.ButtonValues, (std::vector<int32_t>{2, 8}));
    EXPECT_EQ(retry.ButtonLabels, (std::vector<std::string>{"Retry", "Cancel"}));
    EXPECT_EQ(retry.DefaultButton, 1u);
    EXPECT_FALSE(retry.Text.empty());
    EXPECT_TRUE(run.shown("Updating requirement 1 of 1."));
    EXPECT_TRUE(run.shown("Update your system."));
    const auto lists = run.ui.of(MSG_SU_RMD_LIST);
    ASSERT_FALSE(lists.empty());
    // The first list is the one sent before any remediation succeeded, so it still has to contain
    // item 5.
    const auto first = decodedAs<TavMsgRemediationList>(lists[0].message.payload);
    ASSERT_EQ(first.Items.size(), 1u);
    EXPECT_EQ(first.Items[0].id, 5);
    EXPECT_EQ(first.TimeLimit, 900);
}

// The first login is authorized; the reassessment answer 1040 then brings a policy to check again,
// and answering its report with 1010 makes the session log out.
TEST(SessionRunTest, ReassessmentRecheckEndsInLogout)
{
    SessionRun run;
    standardPosture(run, [](const TavMsg& m) { compliantCheck(m); });
    run.server.script = [&](const Request& r, int32_t&) -> std::string {
        const std::string cm = r.fields.count("cm") ? r.cm() : "logout";
        if (cm == kCmLogin)
            return answer("<!--error=1010--><!--X-Varlon-UserKey=UK2--><!--X-Varlon-Client-MAC=AA-BB-CC-->"
                          "<!--X-Varlon-DM-Software-List=" +
                          kPolicy + "-->");
        if (cm == kCmPraRequest)
            return answer("<!--error=1040--><!--X-Varlon-Passive-Reassessment-Software-List=" + kPolicy + "-->");
        if (cm == kCmPraReport)
            return answer("<!--error=1010-->");
        return answer("<!--error=0-->");
    };
    run.run(2600, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, true)); }}});

    EXPECT_EQ(run.server.tags(),
              (std::vector<std::string>{"n71nqjyw", "wgw8vdl7", "ujuczhxc", "xtvd5lhf", "logout"}));
    // back() on an empty vector is undefined, so the count is asserted first.
    ASSERT_EQ(run.server.requests.size(), 5u);
    const Request& logout = run.server.requests.back();
    EXPECT_EQ(logout.http.url, "https://127.0.0.1/auth/client_logout.jsp");
    // rfind with position 0 tests for a prefix; the host name after it depends on the machine. The
    // MAC from the login answer is form-encoded with lower-case hex, so AA-BB-CC becomes
    // AA%2dBB%2dCC.
    EXPECT_EQ(logout.http.pkt.rfind("&user_key=UK2 &mac_list=AA%2dBB%2dCC&hostname=", 0), 0u) << logout.http.pkt;

    ASSERT_NE(run.sm.getAuthenticator(), nullptr);
    EXPECT_EQ(run.sm.getAuthenticator()->getState(), PM_EXIT);
    EXPECT_EQ(run.sm.getAuthenticator()->authStatus, AUTH_LOGGED_OUT);
    EXPECT_EQ(run.sm.exitStatuses(), (std::vector<std::string>{"authorized", "exited", "exited"}));
    bool notice = false;
    for (const auto& p : run.popups())
        notice = notice || (p.Style == 4 && p.Text == "Internal system error." && p.ButtonValues == std::vector<int32_t>{2});
    EXPECT_TRUE(notice);
}

// Answer 1030 carries a usage policy in place of a software list. The user accepts it, and the
// next answer asks for a delay while the VLAN changes.
TEST(SessionRunTest, UsagePolicyAcceptedThenVlanDelay)
{
    SessionRun run;
    standardPosture(run);
    run.server.script = [&](const Request& r, int32_t&) -> std::string {
        if (r.cm() == kCmLogin)
            return answer("<!--error=1030--><!--X-Varlon-UserKey=UK3--><!--X-Varlon-DM-Policy=Be nice.-->");
        return answer("<!--error=0--><!--X-Varlon-VLAN-Change-Delay=1-->");
    };
    // The reply is posted at 200 ms without looking for the pop-up, which must be up by then. The
    // run continues to 2000 ms so that the delay can end and detection be enabled again.
    run.run(2000, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }},
                   {200, [] {
                        TavMsgPopupReply reply;
                        reply.ButtonValue = 3;
                        postTo(MSG_US_POPUP_REPLY, encoded(reply));
                    }}});

    EXPECT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "r47qiw1h"}));
    TavMsgPopup policy;
    for (const auto& p : run.popups())
        if (p.Style == 6)
            policy = p;
    EXPECT_EQ(policy.Text, "Be nice.");
    EXPECT_EQ(policy.ButtonValues, (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(policy.ButtonLabels, (std::vector<std::string>{"Accept", "Reject"}));
    // Detection is off while the VLAN change settles.
    std::vector<std::string> detection;
    // others keeps messages of all types sent to the network slot in order of arrival, so
    // filtering by type gives the true sequence of switches.
    for (const auto& m : run.server.others)
        if (m.type == MSG_SN_NW_STATUS)
            detection.push_back(m.payload);
    EXPECT_EQ(detection, (std::vector<std::string>{"enable", "disable", "enable"}));
    EXPECT_EQ(run.sm.exitStatuses(), std::vector<std::string>{"authorized"});
    EXPECT_TRUE(run.shown("Updating network settings ..."));
}

TEST(SessionRunTest, FailuresNotifyTheUser)
{
    struct Case {
        const char* name;
        std::string sdk;
        std::function<std::string(const Request&, int32_t&)> server;
        uint32_t endState;
        const char* line1;
        const char* line2;
        int32_t restartable;
        // Off by default, so the cases that need no encryption leave it out; the last one sets it
        // because its policy is encrypted.
        bool withKey = false;
    } cases[] = {
        {"no compliance module", "", nullptr, PM_TERM, "Failed to load compliance module.",
         "Contact your system administrator.", 0},
        {"client too old", "4.3.1",
         [](const Request&, int32_t&) { return answer("<!--error=5011-->"); }, PM_ERROR_TERM,
         "This client version is incompatible with the server.",
         "Please contact your system administrator to update to a newer version.", 1},
        {"server misconfigured", "4.3.1",
         [](const Request&, int32_t&) { return answer("<!--X-Varlon-UserKey=u-->"); }, PM_EXIT,
         "Posture failed due to server issues", "Contact your system administrator.", 0},
        // A policy under another key than the one the agent sent: no check runs.
        {"policy that does not decrypt", "4.3.1",
         [](const Request&, int32_t&) {
             // The key has the right length and the IV sent is the one used, so the differing key
             // alone makes the policy unreadable.
             return answer("<!--error=1010--><!--X-Varlon-UserKey=u--><!--X-KOVA-IV=" + b64encode("S3rv3rIV-16bytes") +
                           "--><!--X-Varlon-DM-Software-List=" +
                           aesEncrypt(kPolicy, std::string(32, 'k'), "S3rv3rIV-16bytes") + "-->");
         },
         PM_EXIT, "Posture failed due to server issues", "Contact your system administrator.", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh run per case, so no recorded message or session state carries over.
        SessionRun run;
        standardPosture(run, nullptr, c.sdk);
        run.server.script = c.server;
        const bool withKey = c.withKey;
        run.run(300, {{0, [withKey] { postTo(MSG_SS_NEW_SESSION, newSession(withKey, false)); }}});
        // A failed ASSERT leaves the whole test body, so the cases after it are not run.
        ASSERT_NE(run.sm.getAuthenticator(), nullptr);
        EXPECT_EQ(run.sm.getAuthenticator()->getState(), c.endState);
        // In the last case the server did send a policy, so this also shows that text which failed
        // to decrypt is not kept.
        EXPECT_EQ(run.sm.getAuthenticator()->authInfo.policy, "");
        for (const auto& m : run.posture.received)
            EXPECT_NE(m.type, MSG_SP_START_CHK);
        bool found = false;
        // The other fields are compared only on a matching status line; found catches the case
        // where no line matched and nothing was compared.
        for (const auto& s : run.statuses())
            if (s.Status == 7 && s.Description1 == c.line1) {
                found = true;
                EXPECT_EQ(s.Description2, c.line2);
                EXPECT_EQ(s.Restartable, c.restartable);
                EXPECT_EQ(s.ErrorMessage, 1);
            }
        EXPECT_TRUE(found);
    }
}

TEST(SessionRunTest, UnreachableServerRestartsDiscovery)
{
    SessionRun run;
    standardPosture(run);
    run.server.script = [](const Request&, int32_t& success) {
        // 0 tells the session that the server was not reached, so the empty body is not a reply to
        // interpret.
        success = 0;
        return std::string();
    };
    run.run(300, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }}});
    bool restarted = false;
    // The restart request is addressed to the network module, so the scripted server records it
    // among its other messages.
    for (const auto& m : run.server.others)
        restarted = restarted || m.type == MSG_NS_KITE_RESTART_SEARCH;
    EXPECT_TRUE(restarted);
    ASSERT_NE(run.sm.getAuthenticator(), nullptr);
    // The session goes back to its initial state instead of ending, ready for discovery to start
    // it again.
    EXPECT_EQ(run.sm.getAuthenticator()->getState(), PM_INIT);
}

TEST(SessionRunTest, CertificatePrompt)
{
    SessionRun run;
    standardPosture(run);
    run.server.script = [](const Request&, int32_t& success) {
        success = -1;
        return std::string();
    };
    TavMsgCertReply refuse;
    refuse.type = 1;
    TavMsgCertRequest prompt;
    prompt.ServerName = kHost;
    prompt.CertProblems = {"The certificate is not trusted."};
    uint32_t afterStrayReply = 0;
    // The same refusal is posted twice, at 100 ms with no prompt open and at 250 ms after one was
    // shown. It may end the session only the second time.
    run.run(400, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }},
                  // The certificate failure of the login answer restarted
                  // discovery; the session waits as if for a login answer.
                  {100, [&] {
                       EXPECT_EQ(run.sm.getAuthenticator()->getState(), PM_INIT);
                       run.sm.getAuthenticator()->setState(PM_WAIT_LOGINPKT_RSP);
                       // A reply to a prompt the session never showed (discovery's) is not its own.
                       postTo(MSG_US_CERT_REPLY, encoded(refuse));
                   }},
                  {150, [&] {
                       // Copied here, 50 ms after the stray reply was posted, because the later
                       // steps move the state on and the final value could not show that the reply
                       // was ignored.
                       afterStrayReply = run.sm.getAuthenticator()->getState();
                       postTo(MSG_NS_HTTP_CERT_REQUEST, encoded(prompt));
                   }},
                  {250, [&] { postTo(MSG_US_CERT_REPLY, encoded(refuse)); }}});
    EXPECT_EQ(afterStrayReply, PM_WAIT_LOGINPKT_RSP);
    ASSERT_EQ(run.ui.of(MSG_SU_CERT_REQUEST).size(), 1u);
    EXPECT_EQ(decodedAs<TavMsgCertRequest>(run.ui.of(MSG_SU_CERT_REQUEST)[0].message.payload).ServerName, kHost);
    EXPECT_EQ(run.sm.getAuthenticator()->getState(), PM_ERROR_TERM);
    EXPECT_FALSE(run.sm.getAuthenticator()->hasFlag(SF_CERT_PROMPT));
}
