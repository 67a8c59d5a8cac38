// The state-machine module in a router on the real loop: which machine each
// message reaches with which event (seen in the first step the navigation
// logs), the payload kept for the actions, and the posture session object's
// life.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SM/ModuleSM.h"
#include "SM/sm_router.h"
#include "support/log_records.h"

namespace {

using smtest::Router;

// The first step of every navigation, in order: "<state> <event>".
std::vector<std::string> steps()
{
    const std::string prefix = "Cur State = ";
    std::vector<std::string> out;
    for (const auto& [level, text] : lktest::log_records()) {
        if (level != QX_LOG_INFO || text.rfind(prefix, 0) != 0 ||
            text.find("Unexpected Event Rcvd") != std::string::npos)
            continue;
        // "Cur State = PM_INIT, Event = EV_UI_RESYNC  "
        const size_t comma = text.find(", Event = ");
        std::string event = text.substr(comma + 10);
        event.erase(event.find_last_not_of(' ') + 1);
        out.push_back(text.substr(prefix.size(), comma - prefix.size()) + " " + event);
    }
    return out;
}

class ModuleSMTest : public ::testing::Test {
protected:
    void SetUp() override { lktest::capture_log(); }
    void TearDown() override { qx_log_free(); }

    // Posts the messages through the router and lets the loop deliver them.
    void deliver(std::vector<TavMsg> messages)
    {
        Router router{{SLOT_SM, &sm}};
        router.at(0, [&] {
            for (const auto& m : messages)
                GlobalUtil::postMessage(m);
        });
        router.runUntil(50);
    }

    ModuleSM sm;
};

TEST_F(ModuleSMTest, InitializeStartsTheDiscoveryMachine)
{
    {
        Router router{{SLOT_SM, &sm}};
        EXPECT_EQ(sm.initialize(), 0);
    }
    ASSERT_NE(sm.getKiteManager(), nullptr);
    EXPECT_EQ(sm.getKiteManager()->getState(), KT_UNKNOWN);
    EXPECT_EQ(sm.getKiteManager()->getKind(), SM_KIND_KITE);
    EXPECT_EQ(sm.getAuthenticator(), nullptr);
    EXPECT_EQ(steps(), std::vector<std::string>{"KT_UNKNOWN EV_NO_EVENT"});
    EXPECT_EQ(sm.uninitialize(), 0);
}

TEST_F(ModuleSMTest, SubUnitChoosesTheMachines)
{
    struct Case {
        uint32_t type;
        std::vector<std::string> steps;
        const char* warning;  // logged by the module, or null
        uint32_t level;
    } cases[] = {
        // Sub-unit 0: posture first, then discovery.
        {MSG_US_NEW_CONNECTION, {"PM_INIT EV_UI_RESYNC", "KT_UNKNOWN EV_UI_RESYNC"}, nullptr, 0},
        {MSG_PS_HTTP_RESPONSE, {"PM_INIT EV_HTTP_RES", "KT_UNKNOWN EV_KT_RCVD_PKT"}, nullptr, 0},
        {MSG_NS_INTERFACE_CHANGE,
         {"PM_INIT EV_INTERFACE_CHANGE", "KT_UNKNOWN EV_INTERFACE_CHANGE"}, nullptr, 0},
        // Taken by one machine only.
        {MSG_AS_IPCONFIG_RESP, {"PM_INIT EV_RCVD_IPCONFIG_RESP"},
         "Unexpected msg received (MSG_AS_IPCONFIG_RESP)", QX_LOG_WARN},
        // Sub-unit 1: discovery.
        {MSG_HS_S_TIMER, {"KT_UNKNOWN EV_TIMEOUT"}, nullptr, 0},
        {MSG_NS_RONDO_NEW_SESSION, {"KT_UNKNOWN EV_KT_NEW_SESSION"}, nullptr, 0},
        // Sub-unit 2: posture.
        {MSG_HS_P_TIMER, {"PM_INIT EV_TIMEOUT"}, nullptr, 0},
        {MSG_PS_RMD_DONE, {}, "Unexpected msg received (MSG_PS_RMD_DONE)", QX_LOG_WARN},
        // Sub-unit 3: discovery.
        {0x09300001, {}, "Unexpected msg received (Undefined message type)", QX_LOG_WARN},
        // Any other sub-unit.
        {0x09400001, {}, "Received unexpected message Undefined message type.", QX_LOG_ERROR},
    };

    {
        Router router{{SLOT_SM, &sm}};
        ASSERT_EQ(sm.initialize(), 0);
        // Gives the posture machine its session object.
        GlobalUtil::postMessage(TavMsg(MSG_PS_READY, ""));
        router.runUntil(50);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(msgTypeToString(c.type));
        lktest::log_records().clear();
        deliver({TavMsg(c.type, "")});
        EXPECT_EQ(steps(), c.steps);
        if (c.warning) {
            EXPECT_TRUE(lktest::logged(c.level, c.warning));
        }
    }
}

TEST_F(ModuleSMTest, PayloadIsKeptForTheActions)
{
    {
        Router router{{SLOT_SM, &sm}};
        ASSERT_EQ(sm.initialize(), 0);
    }
    deliver({TavMsg(MSG_US_CERT_REPLY, "both"), TavMsg(MSG_PS_CHK_UPDATE, "posture")});
    ASSERT_NE(sm.getAuthenticator(), nullptr);
    EXPECT_EQ(sm.getAuthenticator()->getMessageData(), "posture");
    EXPECT_EQ(sm.getKiteManager()->getPayload(), "both");
    deliver({TavMsg(MSG_SS_POSTURE_EXIT, "discovery")});
    EXPECT_EQ(sm.getKiteManager()->getPayload(), "discovery");
    EXPECT_EQ(sm.getAuthenticator()->getMessageData(), "posture");
}

TEST_F(ModuleSMTest, MessagesOfOtherClassesAreLeftAlone)
{
    // Only a misdirected post can bring one; it is removed unhandled.
    Router router{{SLOT_SM, &sm}};
    ASSERT_EQ(sm.initialize(), 0);
    lktest::log_records().clear();
    Module::post(&sm, TavMsg(MSG_SP_START_CHK, ""));
    router.runUntil(50);
    EXPECT_EQ(sm.queuedMessages(), 0u);
    EXPECT_TRUE(lktest::log_records().empty());
    EXPECT_EQ(sm.getAuthenticator(), nullptr);
}

TEST_F(ModuleSMTest, InterfaceChangeWithoutASessionCreatesNone)
{
    {
        Router router{{SLOT_SM, &sm}};
        ASSERT_EQ(sm.initialize(), 0);
    }
    lktest::log_records().clear();
    deliver({TavMsg(MSG_NS_INTERFACE_CHANGE, "")});
    EXPECT_EQ(sm.getAuthenticator(), nullptr);
    EXPECT_EQ(steps(), std::vector<std::string>{"KT_UNKNOWN EV_INTERFACE_CHANGE"});
    // Any other posture message starts one.
    deliver({TavMsg(MSG_PS_ERROR, "boom")});
    ASSERT_NE(sm.getAuthenticator(), nullptr);
    EXPECT_EQ(sm.getAuthenticator()->getKind(), SM_KIND_POSTURE);
}

TEST_F(ModuleSMTest, NewSessionStartsAFreshAuthenticatorThatKnowsTheProducts)
{
    deliver({TavMsg(MSG_SS_NEW_SESSION, "first")});
    Authenticator* first = sm.getAuthenticator();
    ASSERT_NE(first, nullptr);
    // The session began in PM_INIT; a payload that is no session ends the
    // login there with an internal error.
    EXPECT_EQ(steps(), std::vector<std::string>{"PM_INIT EV_NEW_SESSION"});
    EXPECT_EQ(first->getState(), PM_TERM);

    std::vector<TavMsgProduct> products(2);
    products[0].name = "AV one";
    products[0].version = "1.2";
    products[1].name = "Firewall";
    products[1].def_date = "2024-01-02";
    first->setProductList(products);
    first->setState(PM_EXIT);  // where an ended session would be

    lktest::log_records().clear();
    deliver({TavMsg(MSG_SS_NEW_SESSION, "second")});
    Authenticator* second = sm.getAuthenticator();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getState(), PM_TERM);
    EXPECT_EQ(second->getProductList(), products);
    EXPECT_EQ(second->getMessageData(), "second");
    EXPECT_EQ(steps(), std::vector<std::string>{"PM_INIT EV_NEW_SESSION"});

    // Other posture messages keep the session object.
    deliver({TavMsg(MSG_PS_CHK_DONE, "")});
    EXPECT_EQ(sm.getAuthenticator(), second);
}

}  // namespace
