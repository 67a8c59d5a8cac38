// A user interface that comes while the session runs, as one started again
// after the one before crashed: once the old connection is gone the agent
// takes it, shows it the step of that moment, and it carries the session on.
#include <gtest/gtest.h>

#include "posture_run/stage_harness.h"

namespace {

using namespace std::chrono_literals;

TEST(LateUserInterface, IsShownTheStepOfThatMomentAndCarriesTheSessionOn)
{
    lkrun::Stage stage(R"({"ui": ["--no-remediate", "--save-to", "{root}/opt/App"]})");
    const int waiting = stage.wait_for("status: Update your system. (30%)");
    ASSERT_GE(waiting, 0);
    stage.command("ui restart");
    const int connected = stage.wait_for("connected to the agent", 60s, waiting + 1);
    ASSERT_GE(connected, 0);
    const int again = stage.wait_for("status: Update your system. (30%)", 60s, connected);
    ASSERT_GE(again, 0);
    stage.command("ui action 1 4");
    ASSERT_GE(stage.wait_for("verdict: access granted", 60s, again), 0);
    EXPECT_EQ(stage.stop(), 0);
}

}  // namespace
