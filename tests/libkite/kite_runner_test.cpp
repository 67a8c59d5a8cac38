// The discovery runner in the agent's network module, on a real loop and
// router, in a network namespace of its own with gateways the test builds
// (veth pairs into a peer namespace where the scripted policy server runs):
// the back-off series, the candidates each network yields, the call-home
// candidates, which found server wins, and rounds with their triggers.
#include "libkite/KiteHttpRunner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "SM/sm_router.h"
#include "libcommon/net/net_topology.h"
#include "libkite/NetworkModule.h"
#include "libtavcommon/ConfigData.h"
#include "libtavcommon/ServerRecordManager.h"
#include "libtavcommon/StoragePath.h"
#include "libtavcommon/Target.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "platform/named_event.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/policy_server.h"
#include "support/processes.h"

namespace {

using httptest::HttpPeer;
using policytest::Answer;
using smtest::decoded;
using smtest::Received;
using smtest::Recorder;
using smtest::Router;

const bool kIsolated = nettest::isolate();

const char kResume[] = "Global\\{c74c645c-02de-410c-9810-6d58819b9146-SysResumeEvent}";
const char kLogin[] = "Global\\{c74c645c-02de-410c-9810-6d58819b9146-UserLogin}";

std::vector<std::string> descriptions(const std::list<Target*>& list) {
    std::vector<std::string> out;
    for (const Target* t : list) out.push_back(t->toString() + (t->probeType == TARGET_NG_DISCOVERY ? ":" + t->posturePort : ""));
    return out;
}

// A peer namespace "gw" joined to this one by veth pairs: lk<n> here with
// 10.5<n>.0.2/24, lk<n>p there with 10.5<n>.0.1.
void link(int n, int metric = -1, const std::string& alias = "") {
    const std::string here = "lk" + std::to_string(n), there = here + "p", net = "10.5" + std::to_string(n) + ".0.";
    std::vector<std::string> c = {"ip link add " + here + " type veth peer name " + there + " netns gw",
                                  "ip -n gw addr add " + net + "1/24 dev " + there, "ip -n gw link set " + there + " up",
                                  "ip addr add " + net + "2/24 dev " + here, "ip link set " + here + " up"};
    if (!alias.empty()) c.push_back("ip link set " + here + " alias '" + alias + "'");
    if (metric >= 0) c.push_back("ip route add default via " + net + "1 dev " + here + " metric " + std::to_string(metric));
    c.push_back("for i in $(seq 200); do ip -o link show " + here + " | grep -q 'state UP' && exit 0; sleep 0.02; done; exit 1");
    ASSERT_TRUE(nettest::run(c));
}

class KiteRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kIsolated);
        lktest::capture_log();
        ASSERT_TRUE(nettest::run({"ip netns add gw", "ip -n gw link set lo up"}));
        std::ofstream("/run/.lukova-private-run") << "private\n";
        std::filesystem::create_directories(StoragePath::GetKovaPosturePath());
        lktest::logind_session("1", 0);
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& r : lktest::log_records()) std::fprintf(stderr, "log %u: %s\n", r.first, r.second.c_str());
        nettest::sh("for l in lk1 lk2 lk3; do ip link del $l 2>/dev/null; done; ip netns del gw 2>/dev/null");
        ServerRecordManager::ReleaseInstance();
        qx_log_free();
    }
    void settings(const std::string& elements) {
        std::string path;
        GetKovaPostureCfgPath(path);
        lktest::write_file(path, "<cfg>" + elements + "</cfg>");
        chmod(path.c_str(), 0644);
    }
    static void record(const std::string& host, const std::string& port, int64_t time, const std::string& backups = "") {
        ServerRecord r(host, port, "/auth/status", "/auth/ng-discovery", time);
        r.setBackups(backups);
        ServerRecordManager::GetInstance()->AddServerRecord(r);
    }
    // Runs the steps on a loop with the agent's network module; the runner is
    // started (initialize) only when `start` is set.
    void run(int64_t until, const std::vector<std::pair<int64_t, std::function<void()>>>& steps, bool start = false) {
        sm_.received.clear();
        Router router{{{SLOT_SM, &sm_}}, [this, start] {
                          Router::Owned m;
                          auto network = std::make_unique<NetworkModule>();
                          runner_ = network->getRunner();
                          if (start) {
                              EXPECT_EQ(network->initialize(), 0);
                          }
                          m.emplace_back(SLOT_NETWORK, std::move(network));
                          return m;
                      }};
        for (const auto& [ms, step] : steps) router.at(ms, step);
        router.runUntil(until);
        runner_ = nullptr;
    }
    // Runs the started runner; the probes log on their workers, so the
    // records go to a file too, whose text comes back.
    std::string runLoggingWorkers(int64_t until) {
        plat::NamedEvent* resume = plat::named_event_create(kResume);
        const std::string file = root_ / "/var/tmp/runner.log";
        qx_log_free();
        qx_log_init_with_levels(0, QX_LOG_ALL, QX_LOG_ALL, file.c_str(), lktest::record_log, "test");
        run(until, {}, true);
        plat::named_event_close(resume);
        return lktest::read_file(file);
    }
    std::vector<std::string> searching() const {
        std::vector<std::string> out;
        for (const auto& r : sm_.of(MSG_NS_RONDO_SEARCHING)) out.push_back(r.message.payload);
        return out;
    }

    lktest::LukovaRoot root_;
    Recorder sm_;
    KiteHttpRunner* runner_ = nullptr;
};

TEST_F(KiteRunnerTest, TheBackOffSeries) {
    struct Case {
        const char* settings;
        std::vector<uint64_t> intervals;
    } cases[] = {
        {"", {6000, 7000, 8000, 9000, 13500, 20250, 1800000, 1800000}},
        {"<BackOffTimerLimit>10</BackOffTimerLimit><PeriodicProbing>1</PeriodicProbing>", {6000, 7000, 8000, 9000, 600000}},
        {"<BackOffTimerLimit>10</BackOffTimerLimit><PeriodicProbing>0</PeriodicProbing>", {6000, 7000, 8000, 9000, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        settings(c.settings);
        KiteHttpRunner runner;
        runner.resetBackoff();
        EXPECT_EQ(runner.getInterval(), 5000u);
        std::vector<uint64_t> seen;
        for (size_t i = 0; i < c.intervals.size(); ++i) {
            runner.increaseBackoffTimer();
            seen.push_back(runner.getInterval());
        }
        EXPECT_EQ(seen, c.intervals);
        EXPECT_EQ(runner.getNextRoundAt() == KiteHttpRunner::kNoMoreRounds, c.intervals.back() == 0);
    }
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Probe interval changed from 9 sec to 13 sec."));
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Probe interval changed from 20 sec to 1800 sec."));
}

TEST_F(KiteRunnerTest, TheCandidatesOfEachNetwork) {
    struct Case {
        const char* name;
        std::function<void()> build;
        std::string settings;
        int32_t result;
        std::vector<std::string> targets;
        std::vector<std::string> searching;
    } cases[] = {
        {"no gateway", [] { link(1); }, "<DiscoveryHost>10.51.0.1</DiscoveryHost>", -3, {},
         {"Limited or no connectivity."}},
        {"the gateway of the lowest metric, once",
         [] {
             link(1, 100);
             link(2, 50);
             record("psn.corp.example", "8905", 2000, "b1.corp.example");
             record("old.corp.example", "8443", 1000);
         },
         "<DiscoveryHost>10.52.0.1</DiscoveryHost>", 0,
         {"Redirection target 10.52.0.1", "Redirection target discovery.lumeno.invalid",
          "Auth-Status target psn.corp.example with path /auth/status",
          "Auth-Status target old.corp.example with path /auth/status"},
         {}},
        {"a VPN adapter's gateway only",
         [] {
             link(1, 10);
             link(2, 100, "Lumeno VPN tunnel");
         },
         "<DiscoveryHost>0.0.0.0</DiscoveryHost>", 0,
         {"Redirection target 10.52.0.1", "Redirection target discovery.lumeno.invalid"}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        lktest::log_records().clear();
        nettest::sh("for l in lk1 lk2; do ip link del $l 2>/dev/null; done");
        std::filesystem::remove(ServerRecordManager::GetInstance()->getFilePath());
        ServerRecordManager::ReleaseInstance();
        c.build();
        settings(c.settings);
        int32_t result = 1;
        std::vector<std::string> targets;
        run(50, {{0, [&] {
                      result = runner_->collectNoMntTargets();
                      targets = descriptions(runner_->getFirstStageTargets());
                  }}});
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(targets, c.targets);
        EXPECT_EQ(searching(), c.searching);
    }
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Invalid headend IP"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Active VPN found"));
}

TEST_F(KiteRunnerTest, TheSameAddressFromTwoSourcesIsProbedOnce) {
    link(1, 100);
    settings("<DiscoveryHost>10.51.0.1</DiscoveryHost>");
    std::vector<std::string> targets;
    run(50, {{0, [&] {
                  EXPECT_EQ(runner_->collectNoMntTargets(), 0);
                  targets = descriptions(runner_->getFirstStageTargets());
              }}});
    EXPECT_EQ(targets, (std::vector<std::string>{"Redirection target 10.51.0.1",
                                                 "Redirection target discovery.lumeno.invalid"}));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Discarding Redirection target 10.51.0.1 as it is already present"));
}

TEST_F(KiteRunnerTest, TheCallHomeCandidates) {
    struct Case {
        const char* list;
        std::function<void()> records;
        std::vector<std::string> targets;
    } cases[] = {
        {"h1.example:8443,h2.example", [] {},
         {"Ng-Discovery target h1.example with path /auth/ng-discovery:8443",
          "Ng-Discovery target h2.example with path /auth/ng-discovery:8905",
          "Ng-Discovery target discovery.lumeno.invalid with path /auth/ng-discovery:8905"}},
        // Without a candidate on the default port the first one is tried there
        // too. A backup of the record that is no plain host is not asked.
        {"h1.example:8443", [] { record("psn.example", "8444", 1000, "b1.example,evil.example:1/x,b2.example"); },
         {"Ng-Discovery target h1.example with path /auth/ng-discovery:8443",
          "Ng-Discovery target psn.example with path /auth/ng-discovery:8444",
          "Ng-Discovery target b1.example with path /auth/ng-discovery:8444",
          "Ng-Discovery target b2.example with path /auth/ng-discovery:8444",
          "Ng-Discovery target h1.example with path /auth/ng-discovery:8905",
          "Ng-Discovery target discovery.lumeno.invalid with path /auth/ng-discovery:8905"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.list);
        std::filesystem::remove(ServerRecordManager::GetInstance()->getFilePath());
        ServerRecordManager::ReleaseInstance();
        c.records();
        settings(std::string("<CallHomeList>") + c.list + "</CallHomeList>");
        std::vector<std::string> targets;
        run(50, {{0, [&] {
                      EXPECT_EQ(runner_->collectMntTargets(), 0);
                      targets = descriptions(runner_->getSecondStageTargets());
                  }}});
        EXPECT_EQ(targets, c.targets);
    }
}

TEST_F(KiteRunnerTest, WhichFoundServerWins) {
    auto found = [](uint32_t type, const std::string& host, int32_t status = TARGET_STATUS_FOUND) {
        auto* t = new Target(type);
        t->host = host;
        t->status = status;
        t->setPosturePort("");
        t->setPosturePath("");
        t->setStatusPath("");
        t->setNgDiscoveryPath("");
        t->setPraConfig("1");
        return t;
    };
    std::vector<int32_t> results;
    run(50, {{0, [&] {
                  for (Target* t : {found(TARGET_AUTH_STATUS, "known.example"), found(TARGET_REDIRECTION, "new.example"),
                                    found(TARGET_AUTH_STATUS, "late.example"), found(TARGET_REDIRECTION, "new.example"),
                                    found(TARGET_REDIRECTION, "x.example", TARGET_STATUS_LEGACY),
                                    found(TARGET_REDIRECTION, "x.example", TARGET_STATUS_WISP_AGENT),
                                    found(TARGET_REDIRECTION, "x.example", TARGET_STATUS_UNAUTHORIZED),
                                    found(TARGET_REDIRECTION, "x.example", TARGET_STATUS_NOT_REACHABLE)}) {
                      const int32_t r = runner_->validateTarget(t);
                      results.push_back(r);
                      if (r != 0) delete t;
                  }
                  EXPECT_EQ(runner_->getCurrentServer()->host, "new.example");
              }}});
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, -1, -1, -1, -1, -1, -8}));
    auto sessions = sm_.of(MSG_NS_RONDO_NEW_SESSION);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(decoded<TavMsgRondoSession>(sessions[0]).kova_fqdn, "known.example");
    auto s = decoded<TavMsgRondoSession>(sessions[1]);
    EXPECT_EQ(s.kova_fqdn, "new.example");
    EXPECT_EQ(s.posture_port, "8905");
    EXPECT_EQ(s.posture_path, "/auth/varlon_validate.jsp");
    EXPECT_EQ(s.pra_enabled, 1);
    EXPECT_EQ(searching(), (std::vector<std::string>{
                               "Bypassing Lumeno scan.\nYour network is configured to use Ostrel TAV Agent.",
                               "Bypassing Lumeno scan.\nYour network is configured to use Ostrel Wisp Agent.",
                               "Unauthorized policy server.\nLimited or no network access."}));
    // Both servers handed over are in the record.
    EXPECT_EQ(lktest::run("xmllint --xpath '/records/record/primary/text()' " +
                          lktest::shell_quote(ServerRecordManager::GetInstance()->getFilePath()) + " | sort"),
              "known.example\nnew.example\n");
}

TEST_F(KiteRunnerTest, RoundsAndTheirTriggers) {
    link(1, 100);
    // The gateway answers late, so a restart meets a probe under way.
    std::string config = policytest::discovery("10.51.0.1", policytest::found("10.51.0.1"));
    config.replace(config.find("\"status\": 200"), 13, "\"status\": 200, \"stall_before_head\": 0.5");
    HttpPeer gateway(config, "gw");
    plat::NamedEvent* resume = plat::named_event_create(kResume);
    plat::NamedEvent* login = plat::named_event_create(kLogin);
    lktest::logind_session(nullptr, 0);  // nobody logged on yet
    run(2700,
        {{300, [] { lktest::logind_session("1", 0); }},
         {400, [&] { plat::named_event_set(login); }},      // round at 500, found at 1000
         {1200, [] { Router::post(MSG_NS_KITE_RESTART_SEARCH, "ManualRescan"); }},  // round at 1300
         {1500, [] { Router::post(MSG_NS_KITE_RESTART_SEARCH, "ManualRescan"); }}},  // again at 1600
        true);
    plat::named_event_close(resume);
    plat::named_event_close(login);

    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Failed to obtain loggedIn user info, aborting discovery."));
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Start discovery as a result of user login notification"));
    auto changes = sm_.of(MSG_NS_INTERFACE_CHANGE);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].message.payload, "");
    EXPECT_EQ(changes[1].message.payload, "ManualRescan");
    EXPECT_EQ(changes[2].message.payload, "ManualRescan");
    // The answer to the probe of the round cut short is not taken.
    auto sessions = sm_.of(MSG_NS_RONDO_NEW_SESSION);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_LT(sessions[0].ms, 1200);
    EXPECT_GT(sessions[1].ms, 2000);
    EXPECT_EQ(decoded<TavMsgRondoSession>(sessions[1]).kova_fqdn, "10.51.0.1");
    auto seen = gateway.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/auth/discovery");
    EXPECT_FALSE(seen[0].has_header("User-Agent"));
}

TEST_F(KiteRunnerTest, BadAnswersAreRejectedAndTheNextRoundComes) {
    link(1, 100);
    ASSERT_TRUE(nettest::run({"ip -n gw addr add 10.61.0.1/32 dev lo", "ip -n gw addr add 10.61.0.2/32 dev lo",
                              "ip -n gw addr add 10.61.0.3/32 dev lo"}));
    settings("<DiscoveryHost>10.61.0.2</DiscoveryHost>");
    record("10.61.0.1", "8905", 3000);
    record("10.61.0.3", "8905", 2000);
    record("bad/host", "8905", 1000);
    // A legacy server at the gateway; a redirect to itself at the configured
    // host; a body beyond the limit; a node name with a path, in garbage.
    HttpPeer gateway(policytest::discovery("10.51.0.1", policytest::legacy("legacy.example")), "gw");
    HttpPeer loop(policytest::discovery("10.61.0.2", policytest::redirect("http://10.61.0.2/auth/discovery")), "gw");
    Answer huge;
    huge.lines = {"X-KOVA-PDP=10.61.0.1", std::string(2 << 20, 'x')};
    HttpPeer big(policytest::node("10.61.0.1", {{"/auth/status", huge}}, 8905, "node-rogue"), "gw");
    Answer garbage;
    // (The body is read up to its first NUL byte.)
    garbage.lines = {"\x01\x1b=\x7f", "X-KOVA-PDP=evil.example/x", "=", "==", std::string("\x00tail", 5)};
    HttpPeer junk(policytest::node("10.61.0.3", {{"/auth/status", garbage}}, 8905, "node-rogue"), "gw");
    const std::string logged = runLoggingWorkers(7000);

    EXPECT_TRUE(sm_.of(MSG_NS_RONDO_NEW_SESSION).empty());
    auto texts = searching();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Bypassing Lumeno scan.\nYour network is configured to use Ostrel TAV Agent."),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Unauthorized policy server.\nLimited or no network access."),
              texts.end());
    for (const char* line : {"Status of Redirection target 10.51.0.1 is 4 <Legacy headend found>",
                             "Status of Redirection target 10.61.0.2 is 6 <Not Reachable.>",
                             "Status of Auth-Status target 10.61.0.1 with path /auth/status is 6 <Not Reachable.>",
                             "Status of Auth-Status target 10.61.0.3 with path /auth/status is 3 "
                             "<Unauthorized headend found.>",
                             "Ignoring unauthorized head-end: evil.example/x",
                             "Ignoring server record bad/host, with posture port 8905, status path /auth/status, "
                             "and ng-discovery path /auth/ng-discovery"})
        EXPECT_NE(logged.find(line), std::string::npos) << line;
    // The next round came, 6 s after the first: the configured host is asked
    // again (the legacy gateway is skipped for six hours).
    ASSERT_EQ(loop.requests().size(), 2u);
    EXPECT_NEAR(loop.requests()[1].t - loop.requests()[0].t, 6.0, 0.6);
    EXPECT_EQ(gateway.requests().size(), 1u);
}

TEST_F(KiteRunnerTest, StealthWithNotificationShowsOnlyTheFirstRoundsEmptyNetwork) {
    settings("<StealthMode>1</StealthMode><StealthWithNotification>1</StealthWithNotification>");
    link(1, 100);
    HttpPeer gateway(policytest::discovery("10.51.0.1", policytest::legacy("legacy.example")), "gw");
    plat::NamedEvent* resume = plat::named_event_create(kResume);
    // A legacy server at the gateway; then the default route goes: a round
    // with nothing to probe at once (after the restart) and one 6 s later.
    run(7600, {{1000, [] { nettest::run({"ip route del default"}); }}}, true);
    plat::named_event_close(resume);

    const auto empty = std::count_if(lktest::log_records().begin(), lktest::log_records().end(), [](const auto& r) {
        return r.second.rfind("No target, #wifi=0, #nonWifi=0", 0) == 0;
    });
    EXPECT_EQ(empty, 2);
    // What a server said is always shown; why a round had nothing to probe
    // only in the first round after a restart.
    EXPECT_EQ(searching(), (std::vector<std::string>{
                               "Bypassing Lumeno scan.\nYour network is configured to use Ostrel TAV Agent.",
                               "Limited or no connectivity."}));
}

TEST_F(KiteRunnerTest, AProbePastItsLimitIsLetGoAndItsLateFindNotTaken) {
    link(1, 100);
    // The gateway names a node only after 6 s, never silent for the
    // connection's 5 s: the probe outlives its 5 s limit.
    std::string config = policytest::discovery("10.51.0.1", policytest::found("10.51.0.1"));
    config.replace(config.find("\"status\": 200"), 13,
                   "\"status\": 200, \"stall_before_head\": 3, \"stall_before_body\": 3");
    HttpPeer gateway(config, "gw");
    const std::string logged = runLoggingWorkers(7000);

    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Time out for Redirection target 10.51.0.1"));
    // The round went on without it: the second stage, then the next round.
    EXPECT_NE(logged.find("Probing MNT stage targets"), std::string::npos);
    ASSERT_EQ(gateway.requests().size(), 2u);
    EXPECT_NEAR(gateway.requests()[1].t - gateway.requests()[0].t, 6.0, 0.6);
    // The probe found the node after all, and its target went without a session.
    EXPECT_NE(logged.find("Status of Redirection target 10.51.0.1 is 1 <Server is found.>"), std::string::npos);
    EXPECT_TRUE(sm_.of(MSG_NS_RONDO_NEW_SESSION).empty());
}

TEST_F(KiteRunnerTest, ResumeAndNetworkChangesWhileTheVpnIsDownOrUp) {
    // The VPN module's state as the runtime library reads it: down at first.
    const std::string fixture = root_ / "/var/tmp/luruntime.txt";
    auto vpn = [&](int raw) {
        lktest::write_file(fixture + ".tmp", "vpn_tunnel_state=" + std::to_string(raw) + "\n");
        std::rename((fixture + ".tmp").c_str(), fixture.c_str());
    };
    vpn(0);
    setenv("LUKOVA_LURUNTIME_FIXTURE", fixture.c_str(), 1);
    link(1, 100);
    HttpPeer gateway(policytest::discovery("10.51.0.1", policytest::found("10.51.0.1")), "gw");
    plat::NamedEvent* resume = plat::named_event_create(kResume);
    run(2400,
        {// The default route goes while the tunnel is down: no search.
         {400, [] { nettest::run({"ip route del default"}); }},
         // The machine resumes from sleep: a network change, skipped as well.
         {800, [&] { plat::named_event_set(resume); }},
         // With the tunnel up, the next change searches again.
         {1200, [&] { vpn(1); }},
         {1600, [] { nettest::run({"ip route add default via 10.51.0.1 dev lk1 metric 100"}); }}},
        true);
    plat::named_event_close(resume);
    unsetenv("LUKOVA_LURUNTIME_FIXTURE");

    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "System resume notification received"));
    const auto skipped = std::count_if(lktest::log_records().begin(), lktest::log_records().end(), [](const auto& r) {
        return r.second == "VPN connecting: skip discovery until connected";
    });
    EXPECT_GE(skipped, 2);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Network Change detected"));
    // The first search at the start, the second after the change with the tunnel up.
    auto sessions = sm_.of(MSG_NS_RONDO_NEW_SESSION);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_LT(sessions[0].ms, 400);
    EXPECT_GT(sessions[1].ms, 1600);
}

}  // namespace
