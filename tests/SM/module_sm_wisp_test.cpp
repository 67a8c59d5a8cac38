// The state-machine module in the wisp agent (the folder tree in wisp mode):
// there is no discovery machine, so its messages go nowhere and say nothing.
#include <gtest/gtest.h>

#include "SM/ModuleSM.h"
#include "SM/sm_router.h"
#include "libcommon/qx_path.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

TEST(ModuleSMWisp, NoDiscoveryMachine)
{
    lktest::LukovaRoot root;
    ASSERT_EQ(qx_path_init("lukovawispagent", QX_PATH_MODE_WISP), 0);
    ASSERT_TRUE(qx_path_is_wisp_agent());
    lktest::capture_log();

    ModuleSM sm;
    {
        smtest::Router router{{SLOT_SM, &sm}};
        EXPECT_EQ(sm.initialize(), 0);
        EXPECT_EQ(sm.getKiteManager(), nullptr);
        EXPECT_TRUE(
            lktest::logged(QX_LOG_INFO, "Skipping KiteManager initialization for Wisp Agent"));

        lktest::log_records().clear();
        router.at(0, [] {
            // Discovery only: dropped without a line.
            GlobalUtil::postMessage(TavMsg(MSG_HS_S_TIMER, ""));
            GlobalUtil::postMessage(TavMsg(MSG_NS_RONDO_NEW_SESSION, ""));
            GlobalUtil::postMessage(TavMsg(0x09300001, ""));
        });
        router.runUntil(50);
        EXPECT_TRUE(lktest::log_records().empty());
    }
    {
        // For both machines: the posture machine still gets it.
        smtest::Router router{{SLOT_SM, &sm}};
        router.at(0, [] { GlobalUtil::postMessage(TavMsg(MSG_US_NEW_CONNECTION, "")); });
        router.runUntil(50);
    }
    ASSERT_NE(sm.getAuthenticator(), nullptr);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Cur State = PM_INIT, Event = EV_UI_RESYNC  "));
    for (const auto& r : lktest::log_records())
        EXPECT_EQ(r.second.find("KT_"), std::string::npos) << r.second;
    qx_log_free();
}
