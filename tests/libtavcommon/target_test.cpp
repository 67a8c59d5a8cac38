// Discovery targets: texts, defaults, descriptions and the probe's checks
// before its exchange.
#include "libtavcommon/Target.h"

#include <gtest/gtest.h>

#include "libcommon/qx_log.h"
#include "support/log_records.h"

namespace {

TEST(Target, StatusTextsFlagsAndDescriptions) {
    const char* texts[] = {"Unknown.", "Server is found.", "Found server with invalid certificate",
                           "Unauthorized headend found.", "Legacy headend found", "Invalid server.",
                           "Not Reachable.", "Wisp agent is configured at server.", "General Error."};
    for (int i = 0; i <= 8; ++i) EXPECT_STREQ(Target::statusText(i), texts[i]);
    EXPECT_STREQ(Target::statusText(9), "Error mapping target error code to string");
    EXPECT_STREQ(Target::statusText(-1), "Error mapping target error code to string");

    EXPECT_EQ(Target::requestFlagsFor(1), 12u);
    EXPECT_EQ(Target::requestFlagsFor(10), 12u);
    EXPECT_EQ(Target::requestFlagsFor(5), 5u);
    EXPECT_EQ(Target::requestFlagsFor(15), 15u);
    EXPECT_EQ(Target::requestFlagsFor(2), 0u);

    Target t(TARGET_PROVISIONING);
    t.host = "kova.example.test";
    t.sessionId = "S";
    t.setPosturePort("");
    EXPECT_EQ(t.toString(), "Provisioning target kova.example.test with sessionID (S) and port (8905)");
    t.setPosturePath("");
    t.setStatusPath("");
    t.setNgDiscoveryPath("");
    t.setPraConfig("");
    EXPECT_EQ(t.getPosturePath(), "/auth/varlon_validate.jsp");
    EXPECT_EQ(t.getStatusPath(), "/auth/status");
    EXPECT_EQ(t.getNgDiscoveryPath(), "/auth/ng-discovery");
    EXPECT_EQ(t.getPraConfig(), "0");
    t.setPosturePort("8443");
    EXPECT_EQ(t.getPosturePort(), "8443");
    t.setBackupServers({"a", "b", "c"});
    EXPECT_EQ(t.getBackupServers(), "a,b,c");

    Target r(TARGET_REDIRECTION);
    r.address = "10.0.0.1";
    EXPECT_EQ(r.toString(), "Redirection target 10.0.0.1");
    Target s(TARGET_AUTH_STATUS);
    s.host = "h";
    s.setStatusPath("/p");
    EXPECT_EQ(s.toString(), "Auth-Status target h with path /p");
    Target n(TARGET_NG_DISCOVERY);
    n.host = "h";
    n.setNgDiscoveryPath("");
    EXPECT_EQ(n.toString(), "Ng-Discovery target h with path /auth/ng-discovery");
    EXPECT_EQ(Target(3).toString(), "Invalid probe type");
}

TEST(Target, ProvisioningProbeNeedsHostPortAndSession) {
    lktest::capture_log();
    struct Case {
        const char* host;
        const char* port;
        const char* session;
        int32_t status;
        const char* error;
    } cases[] = {
        {"", "8905", "S", TARGET_STATUS_GENERAL_ERROR, "Empty headend"},
        {"h", "", "S", TARGET_STATUS_GENERAL_ERROR, "Empty posture port or session ID"},
        {"h", "8905", "", TARGET_STATUS_GENERAL_ERROR, "Empty posture port or session ID"},
    };
    for (const Case& c : cases) {
        lktest::log_records().clear();
        Target t(TARGET_PROVISIONING);
        t.host = c.host;
        t.posturePort = c.port;
        t.sessionId = c.session;
        EXPECT_EQ(t.Probe(), static_cast<uint32_t>(-1));
        EXPECT_EQ(t.status, c.status);
        EXPECT_EQ(t.requestFlags, 12u);
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, c.error));
        EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Status of " + t.toString() + " is 8 <General Error.>"));
    }
    qx_log_free();
}

}  // namespace
