// The update agent's version is asked once per process: without PackageKit on
// the bus the search is not made, and stays so.
#include <gtest/gtest.h>

#include "WSUSChecks/WSUSChecks.h"
#include "support/log_records.h"
#include "support/packagekit_peer.h"

namespace {

TEST(WSUSAgentVersion, AnOldAgentMakesNoSearch)
{
    lktest::capture_log();
    {
        lktest::PackageKitPeer bare("");
        WSUSChecks s;
        s.SetPkgPath("5#4");
        EXPECT_EQ(s.WSUSSearch(), WSUS_OUTCOME_NONE);
        EXPECT_EQ(s.status, WSUS_AGENT_VERSION);
        EXPECT_EQ(s.getErrorText(), "Windows Update Agent is not the correct version");
        EXPECT_FALSE(s.session);
        EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Windows Update Agent(org.freedesktop.PackageKit) version: 0.0.0.0"));
    }
    lktest::PackageKitPeer pk(R"({"updates": []})");
    WSUSChecks s;
    EXPECT_FALSE(s.checkWindowsUpdateAgentVersion());
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "Cached version: 0.0.0.0 for Windows update agent"));
    EXPECT_EQ(pk.count("GetUpdates"), 0);
    qx_log_free();
}

}  // namespace
