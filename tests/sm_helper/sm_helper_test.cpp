// The state machines' timers on the real loop: requests reach the timer
// module through the router, expiries come back to the state-machine slot as
// timeout messages. Intervals are whole seconds, so the checks leave half a
// second of slack on either side of every expected expiry.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "SM/sm_router.h"
#include "kite_sm/KiteManager.h"
#include "posture_sm/Authenticator.h"
#include "sm_helper/SMHelper.h"
#include "support/log_records.h"

namespace {

using smtest::Received;
using smtest::Recorder;
using smtest::Router;

constexpr int32_t POSTURE = 1;
constexpr int32_t DISCOVERY = 0;

TavMsgTimer timer(int32_t sm, int32_t code, uint32_t interval, const char* name = "t")
{
    TavMsgTimer t;
    t.sm = sm;
    t.return_code = code;
    t.ev_str = name;
    t.interval = interval;
    return t;
}

std::string encoded(const TavMsgTimer& t)
{
    std::string out;
    t.Encode(out);
    return out;
}

void request(uint32_t type, const TavMsgTimer& t)
{
    Router::post(type, encoded(t));
}

TavMsgTimer decoded(const Received& r)
{
    TavMsgTimer t;
    EXPECT_EQ(t.Decode(r.message.payload), 0);
    return t;
}

// The arrival times of the expiries of one machine's timer with that code.
std::vector<int64_t> expiries(const Recorder& rec, int32_t sm, int32_t code)
{
    std::vector<int64_t> times;
    for (const auto& r : rec.of(sm == POSTURE ? MSG_HS_P_TIMER : MSG_HS_S_TIMER)) {
        const TavMsgTimer t = decoded(r);
        EXPECT_EQ(t.sm, sm);
        if (t.return_code == code)
            times.push_back(r.ms);
    }
    return times;
}

void expectNear(const std::vector<int64_t>& times, const std::vector<int64_t>& expected)
{
    ASSERT_EQ(times.size(), expected.size()) << testing::PrintToString(times);
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_GE(times[i], expected[i] - 50) << i;
        EXPECT_LT(times[i], expected[i] + 450) << i;
    }
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override { lktest::capture_log(); }
    void TearDown() override { qx_log_free(); }

    Recorder machines;
    SMHelper helper;
};

TEST_F(Timers, ExpiresEveryIntervalUntilDeleted)
{
    Router router{{SLOT_SM, &machines}, {SLOT_SM_TIMERS, &helper}};
    router.at(0, [] {
        request(MSG_SH_P_SETUP_TIMER, timer(POSTURE, 508, 1, "SM_RC_TMO_REM_CHECK"));
        request(MSG_SH_S_SETUP_TIMER, timer(DISCOVERY, 509, 1, "SM_RC_TMO_SEARCHING"));
    });
    router.at(2500, [] { request(MSG_SH_P_DEL_TIMER, timer(POSTURE, 508, 0)); });
    router.runUntil(3600);

    expectNear(expiries(machines, POSTURE, 508), {1000, 2000});
    expectNear(expiries(machines, DISCOVERY, 509), {1000, 2000, 3000});
    // The expiry carries the request as it was made.
    const auto first = machines.of(MSG_HS_P_TIMER).at(0);
    EXPECT_EQ(decoded(first), timer(POSTURE, 508, 1, "SM_RC_TMO_REM_CHECK"));
    EXPECT_TRUE(lktest::logged(
        QX_LOG_DEBUG,
        "MSG_HS_P_TIMER, {sm:1,return_code:508,ev_str:\"SM_RC_TMO_REM_CHECK\",interval:1}"));
    EXPECT_TRUE(lktest::logged(
        QX_LOG_DEBUG,
        "MSG_HS_S_TIMER, {sm:0,return_code:509,ev_str:\"SM_RC_TMO_SEARCHING\",interval:1}"));
}

// A 0-second timer expires at once and then once a second, as often as the
// shortest period the machines can ask for; the other timers, and the rest
// of the loop, go on beside it.
TEST_F(Timers, AZeroSecondTimerStarvesNothing)
{
    Router router{{SLOT_SM, &machines}, {SLOT_SM_TIMERS, &helper}};
    router.at(0, [] {
        request(MSG_SH_P_SETUP_TIMER, timer(POSTURE, 507, 0, "SM_RC_TMO_VLAN_DELAY"));
        request(MSG_SH_S_SETUP_TIMER, timer(DISCOVERY, 509, 1, "SM_RC_TMO_SEARCHING"));
    });
    router.runUntil(2600);
    expectNear(expiries(machines, DISCOVERY, 509), {1000, 2000});
    expectNear(expiries(machines, POSTURE, 507), {0, 1000, 2000});
    // The expiry still carries the request as it was made.
    EXPECT_EQ(decoded(machines.of(MSG_HS_P_TIMER).at(0)), timer(POSTURE, 507, 0, "SM_RC_TMO_VLAN_DELAY"));
}

TEST_F(Timers, SetupWithTheSameIdentityReplacesAndRestarts)
{
    Router router{{SLOT_SM, &machines}, {SLOT_SM_TIMERS, &helper}};
    router.at(0, [] {
        request(MSG_SH_P_SETUP_TIMER, timer(POSTURE, 503, 2, "first"));
        request(MSG_SH_S_SETUP_TIMER, timer(DISCOVERY, 503, 2, "other machine"));
    });
    router.at(1200, [] { request(MSG_SH_P_SETUP_TIMER, timer(POSTURE, 503, 2, "second")); });
    router.runUntil(3700);

    // One posture timer, started again by the second request.
    expectNear(expiries(machines, POSTURE, 503), {3200});
    EXPECT_EQ(decoded(machines.of(MSG_HS_P_TIMER).at(0)).ev_str, "second");
    // The same code of the other machine is another timer.
    expectNear(expiries(machines, DISCOVERY, 503), {2000});
}

TEST_F(Timers, DeleteByCodeAndDeleteAllStayWithinTheirMachine)
{
    Router router{{SLOT_SM, &machines}, {SLOT_SM_TIMERS, &helper}};
    router.at(0, [] {
        for (int32_t code : {501, 503, 512, 509})
            request(MSG_SH_P_SETUP_TIMER, timer(POSTURE, code, 1));
        for (int32_t code : {509, 512})
            request(MSG_SH_S_SETUP_TIMER, timer(DISCOVERY, code, 1));
    });
    // Discovery's 509 goes; posture's 509 stays.
    router.at(500, [] { request(MSG_SH_S_DEL_TIMER, timer(DISCOVERY, 509, 0)); });
    // Every posture timer goes; discovery's 512 stays.
    router.at(1500, [] { request(MSG_SH_P_DEL_TIMER, timer(POSTURE, 0, 0)); });
    // Deleting what is not there changes nothing.
    router.at(1600, [] { request(MSG_SH_S_DEL_TIMER, timer(DISCOVERY, 501, 0)); });
    router.runUntil(2700);

    for (int32_t code : {501, 503, 512, 509}) {
        SCOPED_TRACE(code);
        expectNear(expiries(machines, POSTURE, code), {1000});
    }
    EXPECT_TRUE(expiries(machines, DISCOVERY, 509).empty());
    expectNear(expiries(machines, DISCOVERY, 512), {1000, 2000});
}

TEST_F(Timers, UninitializeDeletesEveryTimer)
{
    Router router{{SLOT_SM, &machines}, {SLOT_SM_TIMERS, &helper}};
    router.at(0, [] {
        request(MSG_SH_P_SETUP_TIMER, timer(POSTURE, 503, 1));
        request(MSG_SH_S_SETUP_TIMER, timer(DISCOVERY, 509, 1));
    });
    router.at(300, [this] { EXPECT_EQ(helper.uninitialize(), 0); });
    router.runUntil(1500);
    EXPECT_TRUE(machines.received.empty());
}

TEST_F(Timers, BadRequestsAreDropped)
{
    Router router{{SLOT_SM, &machines}, {SLOT_SM_TIMERS, &helper}};
    router.at(0, [] {
        Router::post(MSG_SH_P_SETUP_TIMER, "");
        TavMsgTimer t = timer(POSTURE, 503, 1);
        std::string other;
        TavMsgProduct().Encode(other);
        Router::post(MSG_SH_S_SETUP_TIMER, other);
        Router::post(MSG_SH_S_SETUP_TIMER, encoded(t) + "x");
        // A type of the timer module that is neither setup nor delete.
        Router::post(0x0C092003, encoded(t));
    });
    router.runUntil(1500);
    EXPECT_TRUE(machines.received.empty());
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to decode timer: -2"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to decode timer: -1"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to decode timer: -3"));
}

// The machines' own timer procedures, through the timer module and back.
TEST_F(Timers, SessionObjectsAskForTheirMachinesTimers)
{
    Authenticator posture;
    KiteManager discovery;
    Router router{{SLOT_SM, &machines}, {SLOT_SM_TIMERS, &helper}};
    router.at(0, [&] {
        posture.timerPrc(MSG_SH_P_SETUP_TIMER, SM_RC_TMO_REM_CHECK, 1, "SM_RC_TMO_REM_CHECK");
        posture.timerPrc(MSG_SH_P_SETUP_TIMER, SM_RC_TMO_MONITOR, 1, "SM_RC_TMO_MONITOR");
        discovery.timerPrc(MSG_SH_S_SETUP_TIMER, SM_RC_TMO_SEARCHING, 1, "SM_RC_TMO_SEARCHING");
    });
    router.at(1500, [&] {
        posture.timerPrc(MSG_SH_P_DEL_TIMER, 0, 0, "all");
        discovery.timerPrc(MSG_SH_S_DEL_TIMER, SM_RC_TMO_SEARCHING, 0, "delete searching timer");
    });
    router.runUntil(2600);

    auto p = machines.of(MSG_HS_P_TIMER);
    auto s = machines.of(MSG_HS_S_TIMER);
    ASSERT_EQ(p.size(), 2u);
    // Both fall due in the same turn; their order is the loop's.
    if (decoded(p[0]).return_code > decoded(p[1]).return_code)
        std::swap(p[0], p[1]);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(decoded(p[0]), timer(POSTURE, 508, 1, "SM_RC_TMO_REM_CHECK"));
    EXPECT_EQ(decoded(p[1]), timer(POSTURE, 512, 1, "SM_RC_TMO_MONITOR"));
    EXPECT_EQ(decoded(s[0]), timer(DISCOVERY, 509, 1, "SM_RC_TMO_SEARCHING"));
    EXPECT_TRUE(lktest::logged(
        QX_LOG_DEBUG,
        "MSG_SH_P_SETUP_TIMER, {sm:1,return_code:508,ev_str:\"SM_RC_TMO_REM_CHECK\",interval:1}"));
    EXPECT_TRUE(lktest::logged(
        QX_LOG_DEBUG,
        "MSG_SH_S_DEL_TIMER, {sm:0,return_code:509,ev_str:\"delete searching timer\",interval:0}"));
}

}  // namespace
