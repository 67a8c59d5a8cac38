// The policy server's answers as the network module hands them over, and the
// new session as the discovery machine hands it over.
#include <gtest/gtest.h>

#include <string>

#include "SM/sm_router.h"
#include "libcommon/qx_log.h"
#include "messages/tav_msg_types.h"
#include "posture_sm/Authenticator.h"
#include "posture_sm/session_support.h"
#include "support/log_records.h"

using namespace session_test;

namespace {

// GoogleTest takes ownership of the environment and deletes it itself. Registering it from a
// static initialiser puts it in place before the tests start; the pointer is kept only so that the
// call can stand at namespace scope.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new GlobalEnv);

// Encodes an answer in the form setMessageData expects. In the cases below, success 1 means a body
// arrived, 0 that the server was not reached and -1 that the certificate failed. Type 1 marks a
// monitor answer; the default 0 is an ordinary one.
std::string response(int32_t success, const std::string& body, int32_t type = 0)
{
    TavMsgHttpResponse r;
    r.success = success;
    r.pkt = body;
    r.type = type;
    std::string out;
    r.Encode(out);
    return out;
}

}  // namespace

TEST(AnswersTest, ParseResultsAndPacketTypes)
{
    lktest::capture_log();
    // One row per answer. The failing rows expect packet type 0, so a rejected answer must not
    // leave a type behind. A null log means that the row makes no claim about the log, not that
    // nothing was logged.
    struct Case {
        const char* name;
        std::string data;
        int32_t result;
        int32_t packetType;
        const char* log;
    } cases[] = {
        {"not a response", "garbage", PARSE_BAD_ANSWER, 0, nullptr},
        {"server not reached", response(0, ""), PARSE_NO_SERVER, 0, "Failed to communicate with KOVA server."},
        {"certificate", response(-1, ""), PARSE_CERT_FAILURE, 0,
         "Cert failure - failed to communicate with the policy server"},
        {"empty body", response(1, ""), PARSE_BAD_ANSWER, 0, "Failed to parse HTTP Resp msg: No data found."},
        {"no error", response(1, "<!--X-Varlon-UserKey=u-->"), PARSE_BAD_ANSWER, 0, nullptr},
        {"too deep", response(1, std::string(200, '<')), PARSE_BAD_ANSWER, 0, nullptr},
        {"1010", response(1, "<!--error=1010-->"), PARSE_OK, PKT_REQUIREMENTS, nullptr},
        {"1020", response(1, "<!--error=1020-->"), PARSE_OK, PKT_1020, nullptr},
        {"1030", response(1, "<!--error=1030-->"), PARSE_OK, PKT_USAGE_POLICY, nullptr},
        {"0", response(1, "<x><!--error=0--></x>"), PARSE_OK, PKT_ACCESS, nullptr},
        {"1040", response(1, "<!--error=1040-->"), PARSE_OK, PKT_RECHECK, nullptr},
        {"5072", response(1, "<!--error=5072-->"), PARSE_OK, PKT_GRACE, nullptr},
        {"5008", response(1, "<!--error=5008-->"), PARSE_OK, PKT_ERROR, nullptr},
        {"1", response(1, "<!--error=1-->"), PARSE_OK, PKT_ERROR, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, an error logged by an earlier row could satisfy the check of a later one.
        lktest::log_records().clear();
        // A new object for each row, so that neither the packet type nor the attributes of the
        // previous answer carry over.
        Authenticator a;
        a.setMessageData(c.data);
        EXPECT_EQ(a.parsePostureData(), c.result);
        EXPECT_EQ(a.packetType, c.packetType);
        if (c.log) {
            EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, c.log));
        }
    }
    qx_log_free();
}

TEST(AnswersTest, GracePeriodComesAndGoes)
{
    // The recorders and the session are declared outside the router's block because the router
    // holds pointers to the recorders, and both recorders are read after it is gone.
    smtest::Recorder ui, timers;
    Authenticator a;
    {
        smtest::Router router{{SLOT_UI, &ui}, {SLOT_SM_TIMERS, &timers}};
        router.at(0, [&] {
            // Without a period of one second or more there is no grace.
            a.setMessageData(response(1, "<!--error=5072--><!--X-Varlon-Grace-Period=0-->"));
            EXPECT_EQ(a.parsePostureData(), PARSE_OK);
            EXPECT_EQ(a.packetType, PKT_GRACE);
            EXPECT_FALSE(a.hasFlag(SF_GRACE));

            a.setMessageData(response(1, "<!--error=5072--><!--X-Varlon-Grace-Period=5-->"));
            EXPECT_EQ(a.parsePostureData(), PARSE_OK);
            EXPECT_TRUE(a.hasFlag(SF_GRACE));
            // The header counts minutes and the field holds seconds: 5 * 60 = 300.
            EXPECT_EQ(a.authInfo.gracePeriod, 300);

            // A monitor answer and a requirements answer leave it.
            a.setMessageData(response(1, "<!--error=0-->", 1));
            // This body is the same error=0 that ends the grace period further down; only type 1,
            // the monitor answer, makes the difference.
            EXPECT_EQ(a.parsePostureData(), PARSE_OK);
            a.setMessageData(response(1, "<!--error=1010-->"));
            EXPECT_EQ(a.parsePostureData(), PARSE_OK);
            EXPECT_TRUE(a.hasFlag(SF_GRACE));
            // Nothing has reached the user interface so far, so the one status message counted
            // after the run must come from the end of the grace period.
            EXPECT_TRUE(ui.received.empty());

            // Any other answer ends it.
            a.setMessageData(response(1, "<!--error=0-->"));
            EXPECT_EQ(a.parsePostureData(), PARSE_OK);
            EXPECT_FALSE(a.hasFlag(SF_GRACE));
            EXPECT_EQ(a.authInfo.gracePeriod, 0);
        });
        router.runUntil(30);
    }
    const auto status = ui.of(MSG_SU_STEP_STATUS);
    ASSERT_EQ(status.size(), 1u);
    TavMsgStepStatus s;
    ASSERT_EQ(s.Decode(status[0].message.payload), 0);
    EXPECT_EQ(s.Status, 16);
    EXPECT_EQ(s.Description1, "");
    EXPECT_EQ(s.Description2, "");
    // The grace timers go with it.
    std::vector<int32_t> deleted;
    // The codes are collected in order of arrival and compared as a vector, so a missing, extra or
    // reordered timer deletion fails the test.
    for (const auto& m : timers.of(MSG_SH_P_DEL_TIMER)) {
        TavMsgTimer t;
        ASSERT_EQ(t.Decode(m.message.payload), 0);
        EXPECT_EQ(t.sm, 1);
        deleted.push_back(t.return_code);
    }
    EXPECT_EQ(deleted, (std::vector<int32_t>{513, 514, 515}));
}

TEST(AnswersTest, RequestTypeOfTheAnswer)
{
    Authenticator a;
    // A start value that differs from the type sent, so that reading 1 afterwards proves the call
    // wrote it. The body is empty on purpose: the type is available even from an answer that
    // parsePostureData rejects.
    int32_t type = -5;
    a.setMessageData(response(1, "", 1));
    ASSERT_TRUE(a.GetHttpReqType(type));
    EXPECT_EQ(type, 1);
    a.setMessageData("nope");
    EXPECT_FALSE(a.GetHttpReqType(type));
}

TEST(AnswersTest, NewSessionHandOver)
{
    TavMsgNewSession s;
    s.login_mode = 3;
    s.vok_name = "kova.example";
    s.dyn_url = "https://kova.example:8905/auth/varlon_validate.jsp";
    s.session_id = "ABCDE";
    s.posture_domain = "corp";
    s.strPublicKey = "MIIB";
    s.posture_port = "8905";
    s.pra_enabled = 1;
    s.posture_status = "NonCompliant";
    std::string payload;
    ASSERT_EQ(s.Encode(payload), 0);

    Authenticator a;
    a.setMessageData(payload);
    ASSERT_TRUE(a.parseNewSession());
    EXPECT_EQ(a.loginMode, 3);
    EXPECT_EQ(a.serverHost, "kova.example");
    EXPECT_EQ(a.dynUrl, s.dyn_url);
    EXPECT_EQ(a.sessionId, "ABCDE");
    EXPECT_EQ(a.postureDomain, "corp");
    EXPECT_EQ(a.serverPublicKey, "MIIB");
    EXPECT_EQ(a.posturePort, "8905");
    EXPECT_EQ(a.authInfo.praInterval, 0);  // enabled: reassess at once
    // "NonCompliant" gives no authorisation of its own; compare the second hand-over, where
    // "Compliant" does.
    EXPECT_EQ(a.authStatus, AUTH_NONE);

    // Mode 5 is not kept: it makes the session a logoff quarantine.
    s.login_mode = 5;
    s.posture_status = "Compliant";
    ASSERT_EQ(s.Encode(payload), 0);
    // The message still has pra_enabled set to 1, but an interval that is already there must
    // survive the hand-over instead of going back to 0.
    a.authInfo.praInterval = 600;
    a.setMessageData(payload);
    ASSERT_TRUE(a.parseNewSession());
    // The 3 comes from the first hand-over, as the same session object parses both messages.
    EXPECT_EQ(a.loginMode, 3);
    EXPECT_EQ(a.authInfo.praInterval, 600);
    EXPECT_EQ(a.authStatus, AUTH_AUTHORIZED);  // compliant wins: it is set last

    a.setMessageData("not a session");
    EXPECT_FALSE(a.parseNewSession());
}
