// The posture session's roads beside the main one, each driven through the
// engine with messages as in session_run_test: audit requirements, the
// mandatory reboot, remediation cancelled, skipped or downloaded, the IP
// refresh the server asks for, the session time-out and its warnings, the
// failed logout, the usage policy rejected, a reassessment policy that
// cannot be decrypted, periodic monitoring and the grace period.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "posture_sm/Authenticator.h"
#include "posture_sm/session_harness.h"
#include "posture_sm/session_script.h"
#include "posture_sm/session_support.h"

using namespace session_test;

namespace {

const auto* kEnv = ::testing::AddGlobalTestEnvironment(new GlobalEnv);

std::string login(const std::string& more = "")
{
    return answer("<!--error=1010--><!--X-Varlon-UserKey=UK9--><!--X-Varlon-DM-Software-List=" + kPolicy + "-->" +
                  more);
}

std::string cmOf(const Request& r) { return r.fields.count("cm") ? r.cm() : "logout"; }

// The server of a plain session: requirements at the login, access to all else.
std::string loginThenAccess(const Request& r, int32_t&)
{
    return r.cm() == kCmLogin ? login() : answer("<!--error=0-->");
}

TavMsgPopupReply reply(int32_t button, int32_t step = -1, const std::string& text = "")
{
    TavMsgPopupReply r;
    r.ButtonValue = button;
    r.StepNumber = step;
    r.String = text;
    return r;
}

// The posture process's first check fails the items; a remediation answers
// with the status the test gives for it, a re-check passes the item.
void remediatingPosture(SessionRun& run, std::vector<TavMsgRqmtItem> failing, std::function<int32_t()> status,
                        const std::string& url = "")
{
    standardPosture(run, [failing, status, url](const TavMsg& m) {
        if (m.type == MSG_SP_START_CHK) {
            const auto command = decodedAs<TavMsgPostureCommand>(m.payload);
            if (command.item == 0) {
                auto items = failing;
                items.insert(items.begin(), item(1, 0));
                postTo(MSG_PS_CHK_DONE, checkResult(items, "<report>failing</report>"));
            } else {
                postTo(MSG_PS_CHK_UPDATE, checkResult({item(command.item, 0)}, "<report>fixed</report>", command.item));
            }
        } else if (m.type == MSG_SP_RMD) {
            TavMsgRemediationUpdate update;
            update.id = decodedAs<TavMsgPostureCommand>(m.payload).item;
            update.status = status();
            update.url = url;
            postTo(MSG_PS_RMD_UPDATE, encoded(update));
        }
    });
}

const TavMsgPopup* popupOf(const std::vector<TavMsgPopup>& popups, int32_t style)
{
    for (const auto& p : popups)
        if (p.Style == style)
            return &p;
    return nullptr;
}

}  // namespace

TEST(SessionActionsTest, AuditRequirementsAreCheckedAfterTheOthersAndReported)
{
    SessionRun run;
    standardPosture(run, [](const TavMsg& m) {
        if (m.type == MSG_SP_START_CHK)
            postTo(MSG_PS_CHK_DONE, checkResult({item(1, 0), item(2, 0, RQMT_AUDIT)}, "<report>checked</report>"));
        else if (m.type == MSG_SP_START_AUDIT)
            postTo(MSG_PS_CHK_DONE, checkResult({item(1, 0), item(2, 0, RQMT_AUDIT)}, "<report>audited</report>"));
    });
    run.server.script = loginThenAccess;
    run.run(500, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }}});

    EXPECT_EQ(run.posture.types(), (std::vector<uint32_t>{MSG_SP_AV_QUERY_INFO, MSG_SP_START_CHK, MSG_SP_START_AUDIT,
                                                          MSG_SP_RECYCLE_POSTURE}));
    EXPECT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
    ASSERT_NE(run.sm.getAuthenticator(), nullptr);
    EXPECT_EQ(run.sm.getAuthenticator()->stepList.report(), "<report>audited</report>");
    std::vector<int32_t> progress;
    for (const auto& s : run.statuses())
        if (s.Description1 == "Prepare posture report ...")
            progress.push_back(s.Progress);
    EXPECT_EQ(progress, (std::vector<int32_t>{90, 92}));
    // The audit item is not one the user sees.
    const auto lists = run.ui.of(MSG_SU_FULL_POSTURE_LIST);
    ASSERT_FALSE(lists.empty());
    for (const auto& i : decodedAs<TavMsgRemediationList>(lists.back().message.payload).Items)
        EXPECT_NE(i.enforce, RQMT_AUDIT);
    EXPECT_EQ(run.sm.exitStatuses(), std::vector<std::string>{"authorized"});
}

TEST(SessionActionsTest, ARemediationThatNeedsARebootLogsOutAndAsksForIt)
{
    SessionRun run;
    remediatingPosture(run, {item(5, 3)}, [] { return 0x4000000; });
    run.server.script = loginThenAccess;
    run.run(500, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }}});

    EXPECT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "logout"}));
    EXPECT_EQ(run.server.requests.back().http.url, "https://127.0.0.1/auth/client_logout.jsp");
    const auto popups = run.popups();
    const TavMsgPopup* reboot = popupOf(popups, 2);
    ASSERT_NE(reboot, nullptr);
    EXPECT_EQ(reboot->Text, "Please reboot to finish the remediation process.");
    ASSERT_NE(run.sm.getAuthenticator(), nullptr);
    EXPECT_EQ(run.sm.getAuthenticator()->getState(), PM_MAND_REBOOT);
}

// The retry pop-up of a failed remediation: Cancel for a mandatory item ends
// remediation as the user's cancel, Skip for an optional one goes on; either
// way the report follows.
TEST(SessionActionsTest, AFailedRemediationCancelledOrSkipped)
{
    struct Case {
        const char* name;
        TavMsgRqmtItem failing;
        std::vector<int32_t> buttons;
        int32_t answer;
        uint32_t status;  // the session's authorisation before the verdict
    } cases[] = {
        {"mandatory, cancelled", item(5, 3), {2, 8}, 8, AUTH_CANCELLED},
        {"optional, skipped", item(6, 3, RQMT_OPTIONAL), {2, 9}, 9, AUTH_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun run;
        remediatingPosture(run, {c.failing}, [] { return 0x1000000 | 12; });
        uint32_t before = 0;
        run.server.script = [&](const Request& r, int32_t&) {
            if (r.cm() == kCmLogin)
                return login();
            before = run.sm.getAuthenticator()->authStatus;
            return answer("<!--error=0-->");
        };
        const int32_t button = c.answer;
        run.run(600, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }},
                      {300, [button] { postTo(MSG_US_POPUP_REPLY, encoded(reply(button))); }}});
        const auto popups = run.popups();
        const TavMsgPopup* retry = popupOf(popups, 1);
        ASSERT_NE(retry, nullptr);
        EXPECT_EQ(retry->ButtonValues, c.buttons);
        EXPECT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
        EXPECT_EQ(before, c.status);
        const TavMsgRqmtItem* left = run.sm.getAuthenticator()->stepList.findRemediationItem(c.failing.id);
        ASSERT_NE(left, nullptr);
        EXPECT_EQ(left->status, 2);
        EXPECT_EQ(run.sm.getAuthenticator()->stepList.report(), "<report>failing</report>");
    }
}

// A remediation that needs a file: the user names where to save it, the
// posture process downloads it, and the item is checked again.
TEST(SessionActionsTest, AFileTheUserSavesIsDownloadedThenTheItemRechecked)
{
    SessionRun run;
    TavMsgHttpRequest download;
    remediatingPosture(run, {item(5, 3)}, [] { return 14; }, "https://127.0.0.1:8905/files/fix.bin");
    auto posture = run.posture.script;
    run.posture.script = [&, posture](const TavMsg& m) {
        if (m.type == MSG_SP_HTTP_REQUEST) {
            download = decodedAs<TavMsgHttpRequest>(m.payload);
            TavMsgHttpResponse done;
            done.success = 1;
            postTo(MSG_PS_HTTP_RESPONSE, encoded(done));
            return;
        }
        posture(m);
    };
    run.server.script = loginThenAccess;
    run.run(3000, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }},
                   {300, [] { postTo(MSG_US_POPUP_REPLY, encoded(reply(1, 5, "/home/user/fix.bin"))); }}});

    const auto popups = run.popups();
    ASSERT_NE(popupOf(popups, 7), nullptr);  // save as
    EXPECT_EQ(popupOf(popups, 7)->ButtonValues, (std::vector<int32_t>{1, 8}));
    ASSERT_NE(popupOf(popups, 8), nullptr);  // downloaded
    EXPECT_EQ(download.url, "https://127.0.0.1:8905/files/fix.bin");
    EXPECT_EQ(download.path, "/home/user/fix.bin");
    EXPECT_EQ(download.method, "get");
    EXPECT_TRUE(run.shown("Downloading file ..."));
    EXPECT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
    EXPECT_EQ(run.sm.getAuthenticator()->stepList.report(), "<report>fixed</report>");
    EXPECT_EQ(run.sm.exitStatuses(), std::vector<std::string>{"authorized"});
}

// The server's verdict asks for an IP release: detection goes off, the agent
// module refreshes the address after the delay, and access follows whether
// the refresh worked or not (a failure is told to the user).
TEST(SessionActionsTest, IpRefreshAfterTheVerdict)
{
    struct Case {
        const char* name;
        const char* mac;
        const char* refresh;  // the agent module's answer; null: never asked
        bool failureShown;
    } cases[] = {
        {"refreshed", "AA-BB-CC-DD-EE-FF", "success", false},
        {"refresh failed", "AA-BB-CC-DD-EE-FF", "failure", true},
        {"no client MAC", "", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun run;
        standardPosture(run, [](const TavMsg& m) { compliantCheck(m); });
        std::vector<TavMsgIpConfigRequest> asked;
        const std::string refresh = c.refresh ? c.refresh : "";
        run.agent.script = [&](const TavMsg& m) {
            if (m.type != MSG_SA_IPCONFIG_REQ)
                return;
            asked.push_back(decodedAs<TavMsgIpConfigRequest>(m.payload));
            postTo(MSG_AS_IPCONFIG_RESP, refresh);
        };
        const std::string mac = c.mac;
        run.server.script = [mac](const Request& r, int32_t&) {
            if (r.cm() == kCmLogin)
                return login();
            return answer("<!--error=0--><!--X-Varlon-DHCP-Release-Delay=1--><!--X-Varlon-Client-MAC=" + mac + "-->");
        };
        run.run(1800, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }}});

        if (c.refresh) {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].op, "release_renew");
            EXPECT_EQ(asked[0].mac, c.mac);
            EXPECT_EQ(asked[0].release_delay, 1);
            std::vector<std::string> detection;
            for (const auto& m : run.server.others)
                if (m.type == MSG_SN_NW_STATUS)
                    detection.push_back(m.payload);
            EXPECT_EQ(detection.front(), "enable");
            EXPECT_EQ(detection[1], "disable");
            EXPECT_TRUE(run.shown("Updating network settings ..."));
        } else {
            EXPECT_TRUE(asked.empty());
        }
        EXPECT_EQ(run.shown("Failed to refresh IP"), c.failureShown);
        EXPECT_EQ(run.sm.exitStatuses(), std::vector<std::string>{"authorized"});
    }
}

// The session time the server gives: remediation that waits on the user
// ends when it runs out and the report goes as it stands; a longer time
// first warns the user ten minutes before its end.
TEST(SessionActionsTest, SessionTimeRunsOutOrWarns)
{
    struct Case {
        const char* name;
        int seconds;
        int64_t runMs;
        bool reported;
        const char* warning;
    } cases[] = {
        {"runs out", 2, 2800, true, nullptr},
        {"ten minutes left", 601, 1800, false, "Less than 10 minutes left to make updates."},
        {"five minutes left", 301, 1800, false, "Less than 5 minutes left to make updates."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun run;
        // The item waits on the user (it is neither to be remediated nor manual).
        remediatingPosture(run, {item(5, 1)}, [] { return 0; });
        const std::string time = std::to_string(c.seconds);
        run.server.script = [time](const Request& r, int32_t&) {
            return r.cm() == kCmLogin ? login("<!--X-Varlon-DM-Session-Time=" + time + "-->") : answer("<!--error=0-->");
        };
        run.run(c.runMs, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }}});

        EXPECT_TRUE(run.shown("Update your system."));
        const auto lists = run.ui.of(MSG_SU_RMD_LIST);
        ASSERT_FALSE(lists.empty());
        EXPECT_EQ(decodedAs<TavMsgRemediationList>(lists[0].message.payload).TimeLimit, c.seconds);
        if (c.reported) {
            ASSERT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
            EXPECT_GE(run.server.requests[1].ms, 1900);
            EXPECT_TRUE(run.sm.getAuthenticator()->hasFlag(SF_SESSION_EXPIRED));
            EXPECT_EQ(run.sm.getAuthenticator()->stepList.report(), "<report>failing</report>");
        } else {
            EXPECT_EQ(run.server.tags(), std::vector<std::string>{"n71nqjyw"});
        }
        if (c.warning) {
            bool warned = false;
            for (const auto& s : run.statuses())
                if (s.Description1 == c.warning) {
                    warned = true;
                    EXPECT_EQ(s.Status, 10);
                    EXPECT_EQ(s.StepNumber, 5);
                }
            EXPECT_TRUE(warned);
            bool slide = false;
            for (const auto& p : run.popups())
                slide = slide || (p.Style == 9 && p.Text == c.warning);
            EXPECT_TRUE(slide);
        }
    }
}

// The report of a reassessment is still unanswered when the user dismisses
// the session: the session ends without access, the logout goes, and the
// server refuses it; the user acknowledges and the session completes.
TEST(SessionActionsTest, ALogoutTheServerRefuses)
{
    SessionRun run;
    standardPosture(run, [](const TavMsg& m) { compliantCheck(m); });
    run.server.script = [](const Request& r, int32_t& success) -> std::string {
        const std::string cm = cmOf(r);
        if (cm == kCmLogin)
            return login();
        if (cm == kCmPraRequest)
            return answer("<!--error=1040-->");
        if (cm == kCmPraReport) {
            success = kHoldAnswer;
            return "";
        }
        if (cm == "logout")
            return answer("<!--error=5000-->");
        return answer("<!--error=0-->");
    };
    run.run(3000, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, true)); }},
                   {1800, [] { postTo(MSG_US_POPUP_REPLY, encoded(reply(1))); }},
                   {2300, [] { postTo(MSG_US_POPUP_REPLY, encoded(reply(2))); }}});

    EXPECT_EQ(run.server.tags(),
              (std::vector<std::string>{"n71nqjyw", "wgw8vdl7", "ujuczhxc", "xtvd5lhf", "logout"}));
    ASSERT_NE(run.sm.getAuthenticator(), nullptr);
    EXPECT_EQ(run.sm.getAuthenticator()->getState(), PM_EXIT);
    EXPECT_EQ(run.sm.getAuthenticator()->authStatus, AUTH_LOGGED_OUT);
    EXPECT_EQ(run.sm.exitStatuses(), (std::vector<std::string>{"authorized", "exited"}));
    const auto popups = run.popups();
    const TavMsgPopup* notice = popupOf(popups, 4);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->Text, "Internal system error.");
}

TEST(SessionActionsTest, TheUsagePolicyRejected)
{
    SessionRun run;
    standardPosture(run);
    run.server.script = [](const Request& r, int32_t&) {
        if (r.cm() == kCmLogin)
            return answer("<!--error=1030--><!--X-Varlon-UserKey=UK3--><!--X-Varlon-DM-Policy=Be nice.-->");
        return answer("<!--error=5015-->");
    };
    // The user looks at the policy first (nothing changes), then rejects it.
    run.run(600, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }},
                  {150, [] { postTo(MSG_US_POPUP_REPLY, encoded(reply(5))); }},
                  {250, [] { postTo(MSG_US_POPUP_REPLY, encoded(reply(4))); }}});

    EXPECT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "rh1qqrr6"}));
    ASSERT_NE(run.sm.getAuthenticator(), nullptr);
    EXPECT_EQ(run.sm.getAuthenticator()->getState(), PM_TERM);
    EXPECT_EQ(run.sm.getAuthenticator()->authStatus, AUTH_POLICY_REJECTED);
    std::vector<std::string> notices;
    for (const auto& s : run.statuses())
        if (s.Status == 7)
            notices.push_back(s.Description1);
    EXPECT_EQ(notices, (std::vector<std::string>{"Declined Network Acceptable Use Policy", "Restricted network access"}));
    EXPECT_TRUE(run.posture.types() == std::vector<uint32_t>{MSG_SP_AV_QUERY_INFO});
}

// A reassessment whose policy does not decrypt checks nothing: the session
// logs out instead of checking an earlier policy.
TEST(SessionActionsTest, AReassessmentPolicyThatDoesNotDecryptLogsOut)
{
    SessionRun run;
    int checks = 0;
    standardPosture(run, [&](const TavMsg& m) {
        checks += m.type == MSG_SP_START_CHK;
        compliantCheck(m);
    });
    const std::string serverIV = "S3rv3rIV-16bytes";
    std::string key;
    run.server.script = [&](const Request& r, int32_t&) -> std::string {
        const std::string cm = cmOf(r);
        if (cm == kCmLogin) {
            key = unwrapKey(r.fields.at("symmetric_key"));
            return answer("<!--error=1010--><!--X-Varlon-UserKey=UK4--><!--X-KOVA-IV=" + b64encode(serverIV) +
                          "--><!--X-Varlon-DM-Software-List=" + aesEncrypt(kPolicy, key, serverIV) + "-->");
        }
        if (cm == kCmPraRequest)
            return answer("<!--error=1040--><!--X-Varlon-Passive-Reassessment-Software-List=" +
                          aesEncrypt(kPolicy, std::string(32, 'x'), serverIV) + "-->");
        return answer("<!--error=0-->");
    };
    run.run(2000, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(true, true)); }}});

    EXPECT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7", "ujuczhxc", "logout"}));
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(run.shown("Posture failed due to server issues"));
}

// Monitoring as the checked policy asks for it: the first monitor report
// right after access, the next one a monitoring interval later; an answer
// that cannot be read slows monitoring down by half.
TEST(SessionActionsTest, MonitorReportsEveryInterval)
{
    SessionRun run;
    int monitors = 0;
    standardPosture(run, [&](const TavMsg& m) {
        if (m.type == MSG_SP_START_CHK) {
            TavMsgPostureResult r;
            r.items = {item(1, 0)};
            r.report = "<report>compliant</report>";
            r.isMonitorReq = 1;
            postTo(MSG_PS_CHK_DONE, encoded(r));
        } else if (m.type == MSG_SP_START_MONITOR) {
            TavMsgPostureResult r;
            r.report = "<monitor>" + std::to_string(++monitors) + "</monitor>";
            postTo(MSG_PS_MONITOR_DONE, encoded(r));
        }
    });
    run.server.script = [](const Request& r, int32_t&) {
        if (r.cm() == kCmLogin)
            return login("<!--X-Varlon-Monitoring-Interval=1-->");
        if (r.cm() == kCmMonitorReport && r.http.type == 1 && r.ms > 30000)
            return std::string("not an answer");
        return answer("<!--error=0-->");
    };
    run.run(64000, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }}});

    std::vector<int64_t> at;
    for (const auto& r : run.server.requests)
        if (r.cm() == kCmMonitorReport) {
            EXPECT_EQ(r.http.type, 1);
            EXPECT_EQ(r.http.url, kDynUrl);
            at.push_back(r.ms);
        }
    ASSERT_EQ(at.size(), 2u);
    EXPECT_LT(at[0], 1000);
    EXPECT_GE(at[1] - at[0], 58000);
    EXPECT_LE(at[1] - at[0], 62000);
    EXPECT_EQ(run.sm.getAuthenticator()->authInfo.monitoringInterval, 90);
    EXPECT_EQ(run.sm.exitStatuses(), std::vector<std::string>{"authorized"});
}

// A server's monitoring interval of the longest there is: a monitor answer
// that cannot be read leaves it there instead of running past it.
TEST(SessionActionsTest, MonitoringSlowsDownNoFurtherThanTheLongestInterval)
{
    SessionRun run;
    standardPosture(run, [&](const TavMsg& m) {
        TavMsgPostureResult r;
        if (m.type == MSG_SP_START_CHK) {
            r.items = {item(1, 0)};
            r.report = "<report>compliant</report>";
            r.isMonitorReq = 1;
            postTo(MSG_PS_CHK_DONE, encoded(r));
        } else if (m.type == MSG_SP_START_MONITOR) {
            r.report = "<monitor/>";
            postTo(MSG_PS_MONITOR_DONE, encoded(r));
        }
    });
    run.server.script = [](const Request& r, int32_t&) {
        if (r.cm() == kCmLogin)
            return login("<!--X-Varlon-Monitoring-Interval=99999999-->");
        return r.cm() == kCmMonitorReport ? std::string("not an answer") : answer("<!--error=0-->");
    };
    run.run(1500, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }}});

    int monitors = 0;
    for (const auto& r : run.server.requests)
        monitors += r.cm() == kCmMonitorReport;
    EXPECT_EQ(monitors, 1);
    ASSERT_NE(run.sm.getAuthenticator(), nullptr);
    EXPECT_EQ(run.sm.getAuthenticator()->authInfo.monitoringInterval, INT32_MAX);
    EXPECT_EQ(run.sm.exitStatuses(), std::vector<std::string>{"authorized"});
}

// The grace period the server grants when the report finds the endpoint not
// compliant: access for a limited time, then a new login and report once it
// (or its warning, or its notification delay) runs out.
struct GraceCase {
    const char* name;
    std::string answer;    // the report's answer
    std::string settings;  // the agent's settings
    bool warnedAtOnce;     // the warning pop-up at the start
    bool notified;         // the grace notification at the start
};

void PrintTo(const GraceCase& c, std::ostream* os) { *os << c.name; }

class GracePeriodTest : public ::testing::TestWithParam<GraceCase> {};

TEST_P(GracePeriodTest, EndsInANewLoginAndReport)
{
    const GraceCase& c = GetParam();
    writeSettings(c.settings);
    SessionRun run;
    standardPosture(run, [](const TavMsg& m) { compliantCheck(m); });
    int reports = 0;
    run.server.script = [&](const Request& r, int32_t&) {
        if (r.cm() == kCmLogin)
            return login();
        return ++reports == 1 ? answer(c.answer) : answer("<!--error=0-->");
    };
    run.run(63000, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }}});
    removeSettings();

    std::vector<std::string> tags;
    std::vector<int64_t> logins;
    for (const auto& r : run.server.requests) {
        tags.push_back(cmOf(r));
        if (r.cm() == kCmLogin)
            logins.push_back(r.ms);
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"n71nqjyw", "wgw8vdl7", "n71nqjyw", "wgw8vdl7"}));
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_GE(logins[1], 59000);
    EXPECT_LE(logins[1], 62000);
    bool limited = false;
    for (const auto& s : run.statuses())
        limited = limited || (s.Status == 17 && s.Description1 == "Network access allowed for limited period." &&
                              s.Description2 == "In grace period.");
    EXPECT_TRUE(limited);
    const auto popups = run.popups();
    EXPECT_EQ(popupOf(popups, 3) != nullptr, c.warnedAtOnce);
    EXPECT_EQ(!run.ui.of(MSG_SU_NOTIFICATION_DATA).empty(), c.notified);
    // Access came with the second report; the grace state is gone.
    EXPECT_EQ(run.sm.exitStatuses(), std::vector<std::string>{"authorized"});
    EXPECT_FALSE(run.sm.getAuthenticator()->hasFlag(SF_GRACE));
    EXPECT_EQ(run.sm.getAuthenticator()->authInfo.gracePeriod, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Grace, GracePeriodTest,
    ::testing::Values(
        // One minute with a warning of one minute: warned at once, over at its end.
        GraceCase{"Expiry", "<!--error=5072--><!--X-Varlon-Grace-Period=1-->", "<WarningTimer>1</WarningTimer>", true,
                  true},
        // Two minutes with a warning of one: the warning ends the first minute.
        GraceCase{"Warning", "<!--error=5072--><!--X-Varlon-Grace-Period=2-->", "<WarningTimer>1</WarningTimer>", false,
                  true},
        // A notification delay of one minute ends the first phase.
        GraceCase{"NotificationDelay",
                  "<!--error=5072--><!--X-Varlon-Grace-Period=2--><!--X-Varlon-Grace-Period-Delay=1-->", "", false,
                  false}),
    [](const ::testing::TestParamInfo<GraceCase>& info) { return std::string(info.param.name); });

namespace {

std::string praLogin(const std::string& more = "")
{
    return login("<!--X-Varlon-Passive-Reassessment-Interval=-->" + more);
}

// The posture process's check: the first pass as given, each later one (a
// reassessment's) as given after it.
void checks(SessionRun& run, std::vector<std::vector<TavMsgRqmtItem>> passes)
{
    auto n = std::make_shared<size_t>(0);
    standardPosture(run, [n, passes](const TavMsg& m) {
        if (m.type != MSG_SP_START_CHK)
            return;
        const auto& items = passes[std::min(*n, passes.size() - 1)];
        ++*n;
        postTo(MSG_PS_CHK_DONE, checkResult(items, "<report>pass " + std::to_string(*n) + "</report>"));
    });
}

}  // namespace

// A reassessment that does not go as the session hoped: a server error to
// its request, a failing re-check the policy says to let pass, a failed
// report with the failure action to log off.
TEST(SessionActionsTest, ReassessmentsThatFail)
{
    struct Case {
        const char* name;
        std::string loginMore;
        std::string praAnswer;     // to the reassessment request
        std::string reportAnswer;  // to the reassessment report
        std::vector<std::string> tags;
        const char* notice;  // a failure notice the user sees, if any
        int32_t status;      // the authorisation at the end
        const char* exit;    // the last outcome the session reported
    } cases[] = {
        {"server error to the request", "", answer("<!--error=5071-->"), "",
         {"n71nqjyw", "wgw8vdl7", "ujuczhxc"}, "Reassessment failed", AUTH_FAILED, "authorized"},
        {"server asks to stop", "", answer("<!--error=5070-->"), "", {"n71nqjyw", "wgw8vdl7", "ujuczhxc"}, nullptr,
         AUTH_AUTHORIZED, "authorized"},
        {"failing re-check let pass",
         "<!--X-Varlon-Passive-Reassessment-Action-On-Failure=continue-->",
         answer("<!--error=1040--><!--X-Varlon-Passive-Reassessment-Software-List=" + kPolicy + "-->"),
         answer("<!--error=0-->"), {"n71nqjyw", "wgw8vdl7", "ujuczhxc", "xtvd5lhf"}, nullptr, AUTH_AUTHORIZED,
         "authorized"},
        {"failed report, log off",
         "<!--X-Varlon-Passive-Reassessment-Action-On-Failure=logoff-->",
         answer("<!--error=1040--><!--X-Varlon-Passive-Reassessment-Software-List=" + kPolicy + "-->"),
         answer("<!--error=5009-->"), {"n71nqjyw", "wgw8vdl7", "ujuczhxc", "xtvd5lhf"}, "PRA Logoff.",
         AUTH_PRA_LOGOFF, "auth_pralogoff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun run;
        checks(run, {{item(1, 0)}, {item(1, 0), item(2, 0x1000002)}});
        run.server.script = [&c](const Request& r, int32_t&) {
            const std::string cm = cmOf(r);
            if (cm == kCmLogin)
                return praLogin(c.loginMore);
            if (cm == kCmPraRequest)
                return c.praAnswer;
            if (cm == kCmPraReport)
                return c.reportAnswer;
            return answer("<!--error=0-->");
        };
        run.run(2500, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, true)); }}});

        // (A reassessment that ends with access is armed again: with an
        // interval of nothing, at once; only the first one counts here.)
        std::vector<std::string> tags;
        for (const auto& r : run.server.requests)
            if (tags.size() < c.tags.size())
                tags.push_back(cmOf(r));
        EXPECT_EQ(tags, c.tags);
        ASSERT_NE(run.sm.getAuthenticator(), nullptr);
        EXPECT_EQ(run.sm.getAuthenticator()->authStatus, c.status);
        EXPECT_FALSE(run.sm.getAuthenticator()->hasFlag(SF_PRA_RUNNING));
        if (c.notice) {
            bool shown = false;
            for (const auto& s : run.statuses())
                shown = shown || (s.Description1 == c.notice && s.ErrorMessage == 1);
            EXPECT_TRUE(shown);
        }
        ASSERT_FALSE(run.sm.exitStatuses().empty());
        EXPECT_EQ(run.sm.exitStatuses().back(), c.exit);
        // A re-check that fails is not remediated when the policy lets it pass.
        for (const auto& m : run.posture.received)
            EXPECT_NE(m.type, MSG_SP_RMD);
    }
}

// What the user does in the window, and a network change, each in a session
// of its own: a new user-interface connection during remediation, updating
// the chosen requirement, scan again, the notification's rescan, saving the
// report, exit.
TEST(SessionActionsTest, TheUsersActionsAndANetworkChange)
{
    auto action = [](int32_t a, int32_t step = -1) {
        TavMsgAction act;
        act.Action = a;
        act.StepNumber = step;
        return encoded(act);
    };
    struct Case {
        const char* name;
        bool waiting;  // the first check leaves an item for the user
        uint32_t type;
        std::string payload;
        std::function<void(SessionRun&)> check;
    } cases[] = {
        {"a user interface comes during remediation", true, MSG_US_NEW_CONNECTION, "",
         [](SessionRun& run) {
             EXPECT_GE(run.ui.of(MSG_SU_RMD_LIST).size(), 2u);
             int waiting = 0;
             for (const auto& s : run.statuses())
                 waiting += s.Description1 == "Update your system." && s.Status == 1;
             EXPECT_EQ(waiting, 2);  // shown, then shown again
             EXPECT_FALSE(run.ui.of(MSG_SU_AVASLIST).empty());
         }},
        {"the user updates the requirement", true, MSG_US_ACTION, action(1, 5),
         [](SessionRun& run) {
             bool asked = false;
             for (const auto& m : run.posture.received)
                 asked = asked || (m.type == MSG_SP_RMD && decodedAs<TavMsgPostureCommand>(m.payload).item == 5);
             EXPECT_TRUE(asked);
         }},
        {"scan again", false, MSG_US_ACTION, action(11),
         [](SessionRun& run) {
             int passes = 0;
             for (const auto& m : run.posture.received)
                 passes += m.type == MSG_SP_START_CHK;
             EXPECT_EQ(passes, 2);
             EXPECT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7", "wgw8vdl7"}));
         }},
        {"the notification's rescan", false, MSG_US_ACTION, action(8),
         [](SessionRun& run) {
             EXPECT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7", "n71nqjyw", "wgw8vdl7"}));
         }},
        {"save the report", false, MSG_US_ACTION, action(12),
         [](SessionRun& run) {
             const auto popups = run.popups();
             const TavMsgPopup* saved = popupOf(popups, 13);
             ASSERT_NE(saved, nullptr);
             EXPECT_TRUE(saved->Text.rfind("Report saved at ", 0) == 0 || saved->Text == "Failed to save report.")
                 << saved->Text;
         }},
        {"exit", false, MSG_US_ACTION, action(13),
         [](SessionRun& run) {
             bool terminated = false;
             for (const auto& m : run.posture.received)
                 terminated = terminated || (m.type == MSG_SP_RECYCLE_POSTURE && m.payload == "terminate");
             EXPECT_TRUE(terminated);
             EXPECT_TRUE(run.sm.getAuthenticator()->hasFlag(SF_EXIT_REQUESTED));
         }},
        {"a network change", true, MSG_NS_INTERFACE_CHANGE, "",
         [](SessionRun& run) {
             EXPECT_EQ(run.sm.getAuthenticator()->getState(), PM_INIT);
             bool recycled = false;
             for (const auto& m : run.posture.received)
                 recycled = recycled || (m.type == MSG_SP_RECYCLE_POSTURE && m.payload.empty());
             EXPECT_TRUE(recycled);
             EXPECT_FALSE(run.ui.of(MSG_SU_CLOSE_POPUPS).empty());
             bool cleared = false;
             for (const auto& m : run.server.others)
                 cleared = cleared || m.type == MSG_SN_CLEAR_CERTIFICATES;
             EXPECT_TRUE(cleared);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun run;
        if (c.waiting)
            remediatingPosture(run, {item(5, 1)}, [] { return 0; });
        else
            standardPosture(run, [](const TavMsg& m) { compliantCheck(m); });
        run.server.script = loginThenAccess;
        const uint32_t type = c.type;
        const std::string payload = c.payload;
        run.run(1200, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }},
                       {400, [type, payload] { postTo(type, payload); }}});
        ASSERT_NE(run.sm.getAuthenticator(), nullptr);
        c.check(run);
    }
}

// Dynamic requirements: after the first pass the dynamic one is checked on
// its own; once access is granted the posture process listens for changes,
// and a change that fails the requirement starts its remediation.
TEST(SessionActionsTest, DynamicRequirementsAndTheirChanges)
{
    SessionRun run;
    TavMsgRqmtItem dynamic = item(6, 0);
    dynamic.isDynamic = 1;
    dynamic.manual = 1;
    standardPosture(run, [dynamic](const TavMsg& m) {
        if (m.type == MSG_SP_START_CHK || m.type == MSG_SP_START_DYN_CHK)
            postTo(MSG_PS_CHK_DONE, checkResult({item(1, 0), dynamic}, "<report>dynamic</report>"));
    });
    run.server.script = loginThenAccess;
    TavMsgRqmtItem failing = dynamic;
    failing.status = 0x1000002;
    run.run(1500, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }},
                   // The stick goes in.
                   {800, [failing] { postTo(MSG_PS_CHK_DONE, checkResult({item(1, 0), failing}, "<report>usb</report>")); }}});

    const auto types = run.posture.types();
    auto has = [&](uint32_t t) { return std::find(types.begin(), types.end(), t) != types.end(); };
    EXPECT_TRUE(has(MSG_SP_START_DYN_CHK));
    EXPECT_TRUE(has(MSG_SP_START_DYN_LSN));
    bool remediated = false;
    for (const auto& m : run.posture.received)
        remediated = remediated || (m.type == MSG_SP_RMD && decodedAs<TavMsgPostureCommand>(m.payload).item == 6);
    EXPECT_TRUE(remediated);
    ASSERT_NE(run.sm.getAuthenticator(), nullptr);
    // The change is handled as a reassessment that remediates.
    EXPECT_TRUE(run.sm.getAuthenticator()->hasFlag(SF_PRA_RUNNING));
    EXPECT_EQ(run.sm.getAuthenticator()->authInfo.praFailureAction, PRA_ACTION_REMEDIATE);
}

// The assessment library takes over a requirement's remediation: the item is
// checked again and the session goes on.
TEST(SessionActionsTest, ARemediationTheAssessmentLibraryTakesOver)
{
    SessionRun run;
    remediatingPosture(run, {item(5, 3)}, [] { return 32; });
    run.server.script = loginThenAccess;
    run.run(3200, {{0, [] { postTo(MSG_SS_NEW_SESSION, newSession(false, false)); }}});
    EXPECT_EQ(run.server.tags(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
    ASSERT_NE(run.sm.getAuthenticator(), nullptr);
    EXPECT_FALSE(run.sm.getAuthenticator()->luasRemediating);  // done, so the mark is gone
    EXPECT_EQ(run.sm.getAuthenticator()->stepList.report(), "<report>fixed</report>");
    EXPECT_EQ(run.sm.exitStatuses(), std::vector<std::string>{"authorized"});
}
