// Discovery probes against a test policy server on loopback addresses: the
// first-stage GET, the status and call-home POSTs with their backups, the
// provisioning probe with its certificate re-check, the answers' lines and
// headers in each form, the legacy list, the host-facts query and the record
// of a found server.
#include "libtavcommon/Target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/ConfigData.h"
#include "libtavcommon/HttpConnection.h"
#include "libtavcommon/ServerRecordManager.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/policy_server.h"

namespace {

using httptest::HttpPeer;
using policytest::Answer;

const uint32_t kRejected = static_cast<uint32_t>(-1);

uint64_t g_now = 1000;
uint64_t fake_clock() { return g_now; }

class TargetProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        lktest::capture_log();
        httptest::trust_test_ca();
        ASSERT_EQ(discovery_mutex_open(), 0);
        ASSERT_EQ(cert_mutex_open(), 0);
        LegacyHeadend::clock = fake_clock;
        g_now = 1000;
        Target::refreshProbeQuery();
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& r : lktest::log_records()) std::fprintf(stderr, "log %u: %s\n", r.first, r.second.c_str());
        LegacyHeadend::ClearLegacyHeadends();
        discovery_mutex_lock();
        discovery_probe_map_clear();
        discovery_mutex_release();
        discovery_mutex_close();
        cert_mutex_close();
        ServerRecordManager::ReleaseInstance();
        qx_log_free();
    }
    void settings(const std::string& elements) {
        std::string path;
        GetKovaPostureCfgPath(path);
        lktest::write_file(path, "<cfg>" + elements + "</cfg>");
        chmod(path.c_str(), 0644);
    }
    // A new round: every URL may be probed again.
    static void newRound() {
        discovery_mutex_lock();
        discovery_probe_map_clear();
        discovery_mutex_release();
    }
    lktest::LukovaRoot root_;
};

std::unique_ptr<Target> first_stage(const std::string& address) {
    auto t = std::make_unique<Target>(TARGET_REDIRECTION);
    t->address = address;
    return t;
}

TEST_F(TargetProbeTest, FirstStageAnswerFillsTheTarget) {
    Answer a = policytest::found("psn1.corp.example", {{"X-KOVA-PostureDomain", "corp"},
                                                      {"X-KOVA-SessionId", "HEADER-SESSION"},
                                                      {"X-KOVA-LU_CONFIG_URI", "/cfg"},
                                                      {"X-KOVA-LU_PKG_URI", "/pkg"},
                                                      {"X-KOVA-LU_PKG_PORT", "8443"},
                                                      {"X-KOVA-LU_PKG_VER", "4.1"},
                                                      {"X-KOVA-POSTURE_STATUS", "Compliant"},
                                                      {"X-KOVA-POSTURE_PORT", "8906"},
                                                      {"X-KOVA-STATUS_PATH", "/st"},
                                                      {"X-KOVA-BACKUP_SERVERS", "b1.corp.example,b2.corp.example"}});
    a.lines = {"junk line", "X-KOVA-PDP = first.corp.example", " X-KOVA-PDP = psn1.corp.example \r"};
    HttpPeer peer(policytest::discovery("127.0.0.1", a));
    auto t_owner = first_stage("127.0.0.1");
    Target& t = *t_owner;
    EXPECT_EQ(t.Probe(), 0u);
    EXPECT_EQ(t.status, TARGET_STATUS_FOUND);
    EXPECT_EQ(t.requestFlags, 15u);
    EXPECT_EQ(t.getHost(), "psn1.corp.example");  // the last line wins, without blanks or CR
    EXPECT_EQ(t.getPostureDomain(), "corp");
    EXPECT_EQ(t.getSessionId(), "HEADER-SESSION");
    EXPECT_EQ(t.getConfigUri(), "/cfg");
    EXPECT_EQ(t.getPackageUri(), "/pkg");
    EXPECT_EQ(t.getPackagePort(), "8443");
    EXPECT_EQ(t.getPackageVersion(), "4.1");
    EXPECT_EQ(t.getPostureStatus(), "");  // only status probes take it
    EXPECT_EQ(t.getPraConfig(), "");
    EXPECT_EQ(t.getPosturePort(), "8906");
    EXPECT_EQ(t.getPosturePath(), "/auth/varlon_validate.jsp");
    EXPECT_EQ(t.getStatusPath(), "/st");
    EXPECT_EQ(t.getNgDiscoveryPath(), "/auth/ng-discovery");
    EXPECT_EQ(t.getBackupServers(), "b1.corp.example,b2.corp.example");
    EXPECT_EQ(t.connection->getTimeout(), 5u);

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/auth/discovery");
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "GET request to URL (http://127.0.0.1/auth/discovery), returned status 0 <" +
                                                 std::string(qx_strerror(0)) + ">"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Status of Redirection target 127.0.0.1 is 1 <Server is found.>"));

    // The same address again in this round is not sent.
    t.status = 0;
    EXPECT_EQ(t.Probe(), kRejected);
    EXPECT_EQ(t.status, TARGET_STATUS_NOT_REACHABLE);
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(TargetProbeTest, RejectedAnswersLeaveTheirStatus) {
    Answer no_node;
    no_node.lines = {"X-KOVA-SOMETHING=1"};
    no_node.headers = {{"X-KOVA-POSTURE_PORT", "8905"}, {"X-KOVA-SessionId", "S"}, {"X-KOVA-PostureDomain", "d"}};
    Answer wisp_no = policytest::found("psn.corp.example");
    wisp_no.lines.insert(wisp_no.lines.begin(), "X-Varlon-WispAgent=no");
    struct Case {
        const char* name;
        Answer answer;
        const char* rules;
        int32_t status;
        uint32_t result;
    } cases[] = {
        {"no node line", no_node, "", TARGET_STATUS_INVALID, kRejected},
        {"wisp agent", policytest::wisp(), "", TARGET_STATUS_WISP_AGENT, kRejected},
        {"wisp line with another value", wisp_no, "", TARGET_STATUS_FOUND, 0},
        {"refused by the rules", policytest::found("psn.other.example"), "*.corp.example", TARGET_STATUS_UNAUTHORIZED,
         kRejected},
        {"allowed by the rules", policytest::found("PSN.Corp.Example"), "*.corp.example", TARGET_STATUS_FOUND, 0},
        {"a path in the name", policytest::found("evil.example/x.corp.example"), "*.corp.example",
         TARGET_STATUS_UNAUTHORIZED, kRejected},
        {"a user part in the name", policytest::found("evil.example@psn.corp.example"), "",
         TARGET_STATUS_UNAUTHORIZED, kRejected},
        {"a port in the name", policytest::found("psn.corp.example:444"), "", TARGET_STATUS_UNAUTHORIZED, kRejected},
        {"an IPv6 node", policytest::found("fd00::5"), "", TARGET_STATUS_FOUND, 0},
        {"a port with more than digits", policytest::found("psn.corp.example", {{"X-KOVA-POSTURE_PORT", "8905@evil"}}),
         "", TARGET_STATUS_INVALID, kRejected},
        {"a package port with more than digits",
         policytest::found("psn.corp.example", {{"X-KOVA-LU_PKG_PORT", "443@evil.example"}}), "",
         TARGET_STATUS_INVALID, kRejected},
        {"a status path of another host", policytest::found("psn.corp.example", {{"X-KOVA-STATUS_PATH", "@evil/x"}}),
         "", TARGET_STATUS_INVALID, kRejected},
        {"a posture URL of an allowed host",
         policytest::found("psn.corp.example", {{"X-KOVA-POSTURE", "https://other.corp.example:8443/auth/v"}}),
         "*.corp.example", TARGET_STATUS_FOUND, 0},
        {"a posture URL of a refused host",
         policytest::found("psn.corp.example", {{"X-KOVA-POSTURE", "https://evil.example/auth/v"}}), "*.corp.example",
         TARGET_STATUS_INVALID, kRejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings(std::string("<ServerNameRules>") + c.rules + "</ServerNameRules>");
        HttpPeer peer(policytest::discovery("127.0.0.1", c.answer));
        newRound();
        auto t_owner = first_stage("127.0.0.1");
    Target& t = *t_owner;
        EXPECT_EQ(t.Probe(), c.result);
        EXPECT_EQ(t.status, c.status);
        if (c.status != TARGET_STATUS_FOUND) {
            EXPECT_EQ(t.getHost(), "");
        }
    }
    // Nothing answers at that address.
    auto t_owner = first_stage("127.0.0.2");
    Target& t = *t_owner;
    EXPECT_EQ(t.Probe(), kRejected);
    EXPECT_EQ(t.status, TARGET_STATUS_NOT_REACHABLE);
    // The backup list keeps only the names the rules allow.
    settings("<ServerNameRules>*.corp.example</ServerNameRules>");
    HttpPeer peer(policytest::discovery(
        "127.0.0.1", policytest::found("psn.corp.example",
                                       {{"X-KOVA-BACKUP_SERVERS", "b1.corp.example,evil.example,b2.corp.example:1"}})));
    newRound();
    auto kept_owner = first_stage("127.0.0.1");
    Target& kept = *kept_owner;
    ASSERT_EQ(kept.Probe(), 0u);
    EXPECT_EQ(kept.getBackupServers(), "b1.corp.example");
}

TEST_F(TargetProbeTest, LegacyServerIsSkippedForSixHours) {
    HttpPeer peer(policytest::discovery("127.0.0.1", policytest::legacy("127.0.0.9")));
    auto t_owner = first_stage("127.0.0.1");
    Target& t = *t_owner;
    EXPECT_EQ(t.Probe(), kRejected);
    EXPECT_EQ(t.status, TARGET_STATUS_LEGACY);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Ignoring KOVA head-end: 127.0.0.9 provisioned for TAV Agent"));
    EXPECT_EQ(LegacyHeadend::IsLegacyHeadend("127.0.0.9"), 0);
    EXPECT_EQ(LegacyHeadend::IsLegacyHeadend("127.0.0.1"), 0);
    EXPECT_EQ(peer.requests().size(), 1u);

    // Within six hours both are skipped without a request, by either probe kind.
    newRound();
    g_now += LegacyHeadend::kIgnoreMs;
    auto again_owner = first_stage("127.0.0.1");
    Target& again = *again_owner;
    EXPECT_EQ(again.Probe(), kRejected);
    EXPECT_EQ(again.status, TARGET_STATUS_LEGACY);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Skip probing for legacy TAV Redirection target 127.0.0.1"));
    Target status(TARGET_AUTH_STATUS);
    status.host = "127.0.0.9";
    status.setPosturePort("");
    status.setStatusPath("");
    EXPECT_EQ(status.Probe(), kRejected);
    EXPECT_EQ(status.status, TARGET_STATUS_LEGACY);
    EXPECT_EQ(peer.requests().size(), 1u);

    // After that the address is probed again (and still answers as legacy).
    g_now += 1;
    EXPECT_EQ(LegacyHeadend::IsLegacyHeadend("127.0.0.9"), -1);
    auto later_owner = first_stage("127.0.0.1");
    Target& later = *later_owner;
    EXPECT_EQ(later.Probe(), kRejected);
    EXPECT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(LegacyHeadend::ClearLegacyHeadends(), 0);
    EXPECT_EQ(LegacyHeadend::IsLegacyHeadend("127.0.0.1"), -1);
    EXPECT_EQ(LegacyHeadend::AddLegacyHeadend(""), 0);
    EXPECT_EQ(LegacyHeadend::IsLegacyHeadend(""), -1);
}

TEST_F(TargetProbeTest, SessionIdOfARedirectWinsOverTheHeader) {
    HttpPeer peer(policytest::discovery(
        "127.0.0.1", policytest::redirect("http://127.0.0.1/portal?sessionId=REDIRECTED1&x=1"),
        {{"/portal", policytest::found("psn.corp.example", {{"X-KOVA-SessionId", "FROM-HEADER"}})}}));
    auto t_owner = first_stage("127.0.0.1");
    Target& t = *t_owner;
    ASSERT_EQ(t.Probe(), 0u);
    EXPECT_EQ(t.getSessionId(), "REDIRECTED1");
}

TEST_F(TargetProbeTest, StatusProbePostsTheHostFactsAndJudgesThePostureStatus) {
    struct Case {
        const char* posture_status;
        int32_t status;
        uint32_t result;
    } cases[] = {
        {"Invalid", TARGET_STATUS_INVALID, kRejected},
        {"Compliant", TARGET_STATUS_FOUND, 0},
        {"NonCompliant", TARGET_STATUS_FOUND, 0},
        {"", TARGET_STATUS_FOUND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.posture_status);
        newRound();
        HttpPeer peer(policytest::node(
            "127.0.0.1", {{"/auth/status", policytest::found("127.0.0.1", {{"X-KOVA-POSTURE_STATUS", c.posture_status},
                                                                            {"X-KOVA-PRA_CONFIG", "1"}})}}));
        Target t(TARGET_AUTH_STATUS);
        t.host = "127.0.0.1";
        t.setPosturePort("");
        t.setStatusPath("");
        t.setNgDiscoveryPath("");
        EXPECT_EQ(t.Probe(), c.result);
        EXPECT_EQ(t.status, c.status);
        EXPECT_EQ(t.requestFlags, 12u);
        EXPECT_EQ(t.getPostureStatus(), c.posture_status);
        EXPECT_EQ(t.getPraConfig(), "1");
        auto seen = peer.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].target, "/auth/status");
        EXPECT_EQ(seen[0].body, Target::getProbeQuery());
        EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(seen[0].header("User-Agent"), t.connection->userAgent);
        EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, std::string("Posture status for Auth-Status target 127.0.0.1 with "
                                                             "path /auth/status is (") +
                                                     c.posture_status + ")."));
    }
}

TEST_F(TargetProbeTest, CallHomeTriesTheBackupsInOrderThenTheNodeWithSession) {
    settings("<ServerNameRules>127.0.0.1,127.0.0.4,127.0.0.5,*.corp.example</ServerNameRules>");
    // 127.0.0.3 (the host) and 127.0.0.4 listen nowhere; 127.0.0.1 answers
    // and names a node with the session, which answers in its turn.
    HttpPeer backup(policytest::node(
        "127.0.0.1", {{"/auth/ng-discovery", policytest::found("127.0.0.1", {{"X-KOVA-PDP-WITH-SESSION", "127.0.0.5"}})}}));
    HttpPeer psn(policytest::node(
        "127.0.0.5", {{"/auth/status", policytest::found("psn5.corp.example", {{"X-KOVA-POSTURE_STATUS", "Unknown"}})}}));
    Target t(TARGET_NG_DISCOVERY);
    t.host = "127.0.0.3";
    t.setPosturePort("");
    t.setStatusPath("");
    t.setNgDiscoveryPath("");
    t.setBackupServers({"evil.example", "127.0.0.4", "127.0.0.1"});
    EXPECT_EQ(t.Probe(), 0u);
    EXPECT_EQ(t.requestFlags, 5u);
    EXPECT_EQ(t.connection->getTimeout(), 10u);
    EXPECT_EQ(t.getHost(), "psn5.corp.example");
    EXPECT_EQ(t.getPostureStatus(), "Unknown");
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Ignoring backup server evil.example"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Probing PSN with session ID 127.0.0.5"));
    std::vector<std::string> urls;
    for (const auto& r : lktest::log_records())
        if (r.second.rfind("POST request to URL (", 0) == 0) urls.push_back(r.second.substr(21, r.second.find(')') - 21));
    EXPECT_EQ(urls, (std::vector<std::string>{"https://127.0.0.3:8905/auth/ng-discovery",
                                              "https://127.0.0.4:8905/auth/ng-discovery",
                                              "https://127.0.0.1:8905/auth/ng-discovery",
                                              "https://127.0.0.5:8905/auth/status"}));
    ASSERT_EQ(backup.requests().size(), 1u);
    ASSERT_EQ(psn.requests().size(), 1u);
    EXPECT_EQ(psn.requests()[0].body, Target::getProbeQuery());

    // None of them answers: not reachable, with the last failure.
    Target none(TARGET_NG_DISCOVERY);
    none.host = "127.0.0.3";
    none.setPosturePort("");
    none.setNgDiscoveryPath("");
    none.setBackupServers({"127.0.0.4"});
    EXPECT_EQ(none.Probe(), kRejected);
    EXPECT_EQ(none.status, TARGET_STATUS_NOT_REACHABLE);
}

TEST_F(TargetProbeTest, NodeWithSessionMustBeAHostTheRulesAllow) {
    settings("<ServerNameRules>127.0.0.1</ServerNameRules>");
    HttpPeer peer(policytest::node(
        "127.0.0.1", {{"/auth/ng-discovery", policytest::found("127.0.0.1", {{"X-KOVA-PDP-WITH-SESSION", "127.0.0.5"}})}}));
    Target t(TARGET_NG_DISCOVERY);
    t.host = "127.0.0.1";
    t.setPosturePort("");
    t.setStatusPath("");
    t.setNgDiscoveryPath("");
    EXPECT_EQ(t.Probe(), kRejected);
    EXPECT_EQ(t.status, TARGET_STATUS_UNAUTHORIZED);
}

TEST_F(TargetProbeTest, ProvisioningProbeChecksTheCertificateAgain) {
    struct Case {
        const char* cert;
        int32_t status;
    } cases[] = {{"good", TARGET_STATUS_FOUND}, {"untrusted", TARGET_STATUS_INVALID_CERT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        HttpPeer peer(policytest::node(
            "127.0.0.1",
            {{"/auth/lu-provisioning", policytest::found("127.0.0.1", {{"X-KOVA-PublicKey", "KEY"},
                                                                       {"X-KOVA-SessionId", "AbCdEfGhIjKlMnOpQrStUv"}})}},
            8905, c.cert));
        newRound();
        Target t(TARGET_PROVISIONING);
        t.host = "127.0.0.1";
        t.setPosturePort("8905");
        t.sessionId = "AbCdEfGhIjKlMnOpQrStUv";
        t.verifyServer = true;
        EXPECT_EQ(t.Probe(), 0u);
        EXPECT_EQ(t.status, c.status);
        EXPECT_EQ(t.getPublicKey(), "KEY");
        EXPECT_EQ(t.getSessionId(), "AbCdEfGhIjKlMnOpQrStUv");
        // The checked request reaches the server only when its certificate passes.
        auto seen = peer.requests();
        ASSERT_EQ(seen.size(), c.status == TARGET_STATUS_FOUND ? 2u : 1u);
        for (const auto& r : seen) EXPECT_EQ(r.target, "/auth/lu-provisioning?portal-session-id=AbCdEfGhIjKlMnOpQrStUv");
    }
    // Without the re-check the first answer decides.
    HttpPeer peer(policytest::node("127.0.0.1", {{"/auth/lu-provisioning", policytest::found("127.0.0.1")}}));
    Target t(TARGET_PROVISIONING);
    t.host = "127.0.0.1";
    t.setPosturePort("8905");
    t.sessionId = "S";
    newRound();
    EXPECT_EQ(t.Probe(), 0u);  // no check asked for
    EXPECT_EQ(t.status, TARGET_STATUS_FOUND);
}

TEST_F(TargetProbeTest, HostFactsQuery) {
    const std::string query = Target::getProbeQuery();
    // No device identifier on this machine root: no udid part.
    EXPECT_EQ(query.find("&udid="), std::string::npos);
    ASSERT_EQ(query.rfind("mac_list=", 0), 0u);
    const size_t ip = query.find("&ip_list=");
    const size_t name = query.find("&hostname=");
    ASSERT_NE(ip, std::string::npos);
    ASSERT_NE(name, std::string::npos);
    EXPECT_LT(ip, name);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(UrlDecode(query.substr(name + 10)), host);
    for (char c : query.substr(9)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '&' || c == '=' || c == '_');

    const std::string fixture = root_ / "/luruntime";
    lktest::write_file(fixture, "udid=DEV-1:2\n");
    setenv("LUKOVA_LURUNTIME_FIXTURE", fixture.c_str(), 1);
    Target::refreshProbeQuery();
    unsetenv("LUKOVA_LURUNTIME_FIXTURE");
    EXPECT_EQ(Target::getProbeQuery(), query + "&udid=DEV-1:2");
}

TEST_F(TargetProbeTest, FoundServerGoesToTheRecord) {
    settings("");  // the product's folder exists
    Target t(TARGET_AUTH_STATUS);
    t.host = "psn.corp.example";
    t.setPosturePort("8443");
    t.setStatusPath("/st");
    t.setNgDiscoveryPath("");
    t.backupServers = "b1,b2";
    t.SaveTargetToServerRecord();
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Updated server record psn.corp.example, with posture port 8443, status "
                                            "path /st, and ng-discovery path /auth/ng-discovery"));
    ServerRecordManager::ReleaseInstance();
    const auto& records = ServerRecordManager::GetInstance()->getRecords();  // read back from the file
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().getPrimary(), "psn.corp.example");
    EXPECT_EQ(records.front().getBackups(), (std::list<std::string>{"b1", "b2"}));
    EXPECT_NEAR(static_cast<double>(records.front().getTime()), static_cast<double>(time(nullptr)), 5.0);
}

TEST(TargetHosts, AcceptableHostsAndPorts) {
    lktest::LukovaRoot root;
    for (const char* good : {"psn.corp.example", "PSN-1.corp_x.example", "10.1.2.3", "fd00::1", "[fd00::1]", "h"})
        EXPECT_TRUE(Target::isAcceptableHost(good)) << good;
    for (const char* bad : {"", "a..b", ".a", "a/b", "a@b", "a:80", "[fd00::1]:80", "fd00::1%eth0", "a b", "a?b",
                            "a#b", "\xc3\xa9.example"})
        EXPECT_FALSE(Target::isAcceptableHost(bad)) << bad;
    EXPECT_FALSE(Target::isAcceptableHost(std::string(64, 'a') + ".example"));
    for (const char* good : {"1", "8905", "65535"}) EXPECT_TRUE(Target::isValidPort(good)) << good;
    for (const char* bad : {"", "0", "65536", "89a5", "+80", "123456", " 80"}) EXPECT_FALSE(Target::isValidPort(bad)) << bad;
}

}  // namespace
