// Discovery time on loopback: from the agent's start (its role constructed,
// its modules created and started) to MSG_SS_NEW_SESSION, with one policy
// server at the default gateway of a namespace the benchmark builds (a veth
// pair into a peer namespace where the scripted server runs). Beside it, in
// the same run, the sum of the protocol's round trips as the server measured
// them: for each connection of the search, from its accept to its last answer
// sent. The counter "ratio" is discovery time over that sum.
//
// Run as root inside scripts/jail (it builds namespaces and binds port 80).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "liblutav/Roles.h"
#include "libtavcommon/StoragePath.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"
#include "platform/named_event.h"
#include "support/agent_network.h"
#include "support/lukova_root.h"
#include "support/policy_server.h"

namespace {

using Clock = std::chrono::steady_clock;

const bool kIsolated = nettest::isolate();

// The agent's role; the new posture session ends its run.
class TimedAgent : public AgentRole {
public:
    bool interceptMessage(uint32_t type, const std::string*) override {
        if (type == MSG_SS_NEW_SESSION && !found) {
            found = true;
            at = Clock::now();
            GlobalUtil::abortRole();
        }
        return false;
    }
    bool found = false;
    Clock::time_point at;
};

struct World {
    lktest::LukovaRoot root;
    std::unique_ptr<httptest::HttpPeer> gateway;
    plat::NamedEvent* resume = nullptr;
    plat::NamedEvent* login = nullptr;
    bool ready = false;

    World() {
        if (!kIsolated || !agentnet::up() || !agentnet::logged_on(0)) return;
        std::filesystem::create_directories(StoragePath::GetKovaPosturePath());
        lktest::write_file(StoragePath::GetProgramDataPathWithFileName("LumenoLocalPolicy.xml"),
                           "<LocalPolicy><BypassDownloader>true</BypassDownloader></LocalPolicy>");
        gateway = std::make_unique<httptest::HttpPeer>(
            policytest::discovery(agentnet::kGateway, policytest::found(agentnet::kNode)), "gw");
        // The service's named events, as the service makes them.
        resume = plat::named_event_create("Global\\{c74c645c-02de-410c-9810-6d58819b9146-SysResumeEvent}");
        login = plat::named_event_create("Global\\{c74c645c-02de-410c-9810-6d58819b9146-UserLogin}");
        ready = resume && login;
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

void BM_DiscoveryToNewSession(benchmark::State& state) {
    World& w = world();
    if (!w.ready) {
        state.SkipWithError("the namespaces could not be built (root, in the jail)");
        return;
    }
    double discovery = 0, protocol = 0;
    size_t seen = w.gateway->connections(0).size();
    for (auto _ : state) {
        GlobalUtil::release();
        // Every search alike: no server known from the one before.
        std::filesystem::remove(StoragePath::GetKovaPosturePathWithFileName("ConnectionData.xml"));
        const Clock::time_point start = Clock::now();
        double elapsed = 0;
        {
            TimedAgent agent;
            agent.run();
            if (!agent.found) {
                state.SkipWithError("no posture session");
                return;
            }
            elapsed = std::chrono::duration<double>(agent.at - start).count();
        }
        state.SetIterationTime(elapsed);
        discovery += elapsed;
        // The search's connections, as the server saw them.
        std::vector<httptest::SeenConnection> all = w.gateway->connections(seen + 1);
        for (size_t i = seen; i < all.size(); ++i)
            if (all[i].t_sent > 0) protocol += all[i].t_sent - all[i].t_accept;
        seen = all.size();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["discovery_ms"] = discovery / n * 1000;
    state.counters["protocol_ms"] = protocol / n * 1000;
    state.counters["ratio"] = protocol > 0 ? discovery / protocol : 0;
}

BENCHMARK(BM_DiscoveryToNewSession)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace
