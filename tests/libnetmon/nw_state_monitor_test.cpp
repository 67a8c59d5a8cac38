// The shared network and VPN state monitor on the real loop: route and link
// changes made with "ip" in the test's own namespace, and VPN states written to
// the runtime library's fixture file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/net/net_topology.h"
#include "libnetmon/NwStateMonitor.h"
#include "libnetmon/NwStateMonitorImpl.h"
#include "support/log_records.h"
#include "support/net_harness.h"

namespace {

using namespace std::chrono_literals;

const bool kIsolated = nettest::isolate();

// A command that waits until the link is operationally up (the kernel takes a
// moment after "ip link set up").
std::string wait_up(const std::string& link)
{
    return "for i in $(seq 200); do ip -o link show " + link +
           " | grep -q 'state UP' && exit 0; sleep 0.02; done; exit 1";
}

class NwState : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kIsolated);
        char dir[] = "/tmp/nwstate-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        fixture_ = dir_ + "/luruntime.txt";
        setenv("LUKOVA_LURUNTIME_FIXTURE", fixture_.c_str(), 1);
        write_fixture("vpn_tunnel_state=0\n");
        ASSERT_TRUE(nettest::run({
            "ip netns add peer",
            "ip -n peer link set lo up",
            "ip link add nm0 type veth peer name nm0p netns peer",
            "ip -n peer addr add 10.20.0.1/24 dev nm0p",
            "ip -n peer link set nm0p up",
            "ip addr add 10.20.0.2/24 dev nm0",
            "ip link set nm0 up",
            wait_up("nm0"),
        }));
        loop_ = std::make_unique<net::LoopThread>();
        loop_->call([] {
            lktest::capture_log();
            return 0;
        });
    }
    void TearDown() override
    {
        // Every monitor of the test is gone, and its implementation with it.
        EXPECT_EQ(loop_->call([] { return NwStateMonitor::CPrivateImpl::Instance(); }), nullptr);
        loop_.reset();
        nettest::sh("ip link del nm0 2>/dev/null; ip link del nm1 2>/dev/null; ip link del vpn0 2>/dev/null;"
                    "ip netns del peer 2>/dev/null; rm -rf " + dir_);
        unsetenv("LUKOVA_LURUNTIME_FIXTURE");
    }

    // Replaced in one step, as a writer that renames over the file does.
    void write_fixture(const std::string& text)
    {
        const std::string tmp = dir_ + "/.fixture.tmp";
        std::ofstream(tmp) << text;
        ASSERT_EQ(rename(tmp.c_str(), fixture_.c_str()), 0);
    }

    bool logged(uint32_t level, const std::string& text)
    {
        return loop_->call([&] { return lktest::logged(level, text); });
    }

    static void record_code(void* context, int code)
    {
        static_cast<net::Journal<int>*>(context)->add(code);
    }
    static void record_vpn(void* context) { static_cast<net::Journal<int>*>(context)->add(1); }

    // The codes seen once the changes have settled.
    std::vector<int> settle(net::Journal<int>& journal, size_t expected)
    {
        journal.wait([&](const std::vector<int>& e) { return e.size() >= expected; }, 5s);
        std::this_thread::sleep_for(300ms);  // nothing more may follow
        std::vector<int> seen = journal.entries();
        journal.clear();
        return seen;
    }

    std::string dir_;
    std::string fixture_;
    std::unique_ptr<net::LoopThread> loop_;
};

TEST_F(NwState, DefaultRouteAndLinkChangesReachTheCallbacks)
{
    net::Journal<int> codes;
    NwStateMonitor* monitor = loop_->call([&] {
        int error = -1;
        auto* m = new NwStateMonitor(&error);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(m->RegisterCallback(record_code, &codes), 0);
        return m;
    });

    struct Step {
        const char* what;
        std::vector<std::string> commands;
        std::vector<int> codes;
    } steps[] = {
        {"a subnet route", {"ip route add 10.1.0.0/16 via 10.20.0.1"}, {}},
        {"the first default route", {"ip route add default via 10.20.0.1 metric 100"}, {0}},
        {"a second adapter with a worse default route",
         {"ip link add nm1 type veth peer name nm1p netns peer", "ip -n peer addr add 10.21.0.1/24 dev nm1p",
          "ip -n peer link set nm1p up", "ip addr add 10.21.0.2/24 dev nm1", "ip link set nm1 up", wait_up("nm1"),
          "ip route add default via 10.21.0.1 metric 200"},
         {1}},
        {"an address beside the gateway", {"ip addr add 10.20.0.9/24 dev nm0"}, {}},
        {"the second adapter's default route goes", {"ip route del default via 10.21.0.1"}, {1}},
        {"the gateway's link drops", {"ip -n peer link set nm0p down"}, {0}},
        {"a VPN adapter comes up", {"ip link add vpn0 type veth peer name vpn0p netns peer", "ip -n peer link set vpn0p up", "ip link set vpn0 up",
          wait_up("vpn0")},
         {0}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(nettest::run(s.commands));
        EXPECT_EQ(settle(codes, s.codes.size()), s.codes);
    }
    EXPECT_TRUE(logged(QX_LOG_DEBUG, "VPN interface changed, status = on"));
    EXPECT_TRUE(logged(QX_LOG_DEBUG,
                       "Network monitoring. IPv4 [] ==> [10.20.0.1], IPv6 [] ==> [] change code=[1]"));

    // A deregistered callback hears nothing more.
    loop_->call([&] { return monitor->DeRegisterCallback(record_code, &codes); });
    ASSERT_TRUE(nettest::run({"ip link del vpn0"}));
    EXPECT_EQ(settle(codes, 0), std::vector<int>{});
    loop_->call([&] {
        delete monitor;
        return 0;
    });
}

TEST_F(NwState, VpnStateComesFromTheRuntimeLibrary)
{
    net::Journal<int> calls;
    NwStateMonitor* monitor = loop_->call([&] {
        int error = -1;
        auto* m = new NwStateMonitor(&error);
        m->AddVPNStateListener(record_vpn, &calls);
        return m;
    });
    auto state = [&] { return loop_->call([&] { return monitor->GetVPNState(); }); };
    EXPECT_EQ(state(), NW_VPN_STATE_DISCONNECTED);

    struct Step {
        const char* fixture;
        size_t calls;  // listener calls the write brings
        int state;
    } steps[] = {
        {"vpn_tunnel_state=1\n", 1, NW_VPN_STATE_CONNECTED},
        {"vpn_tunnel_state=1\nother=x\n", 0, NW_VPN_STATE_CONNECTED},
        {"vpn_tunnel_state=2\n", 1, NW_VPN_STATE_DISCONNECTED},
        {"vpn_tunnel_state=3\n", 0, 3},
        {"vpn_tunnel_state=4\n", 0, 4},
        {"vpn_tunnel_state=1\n", 1, NW_VPN_STATE_CONNECTED},
        {"vpn_tunnel_state=9\n", 1, NW_VPN_STATE_UNKNOWN},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.fixture);
        write_fixture(s.fixture);
        // The state is read on the loop once the notification has come.
        EXPECT_TRUE(net::eventually([&] { return state() == s.state; }, 5s));
        EXPECT_EQ(settle(calls, s.calls).size(), s.calls);
    }
    EXPECT_TRUE(logged(QX_LOG_DEBUG, "VPN connection state unchanged: connected"));
    EXPECT_TRUE(logged(QX_LOG_DEBUG, "VPN connection state unchanged: disconnected"));

    // Without the file no VPN module reports: unknown.
    write_fixture("vpn_tunnel_state=0\n");
    EXPECT_TRUE(net::eventually([&] { return state() == NW_VPN_STATE_DISCONNECTED; }, 5s));
    ASSERT_EQ(unlink(fixture_.c_str()), 0);
    EXPECT_TRUE(net::eventually([&] { return state() == NW_VPN_STATE_UNKNOWN; }, 5s));
    loop_->call([&] {
        delete monitor;
        return 0;
    });
}

TEST_F(NwState, MonitorsShareOneImplementation)
{
    using Impl = NwStateMonitor::CPrivateImpl;
    net::Journal<int> calls;
    NwStateMonitor* survivor = loop_->call([&] {
        int e1 = -1, e2 = -1, e3 = -1;
        auto* a = new NwStateMonitor(&e1);
        auto* b = new NwStateMonitor(&e2);
        auto* c = new NwStateMonitor(&e3);
        EXPECT_EQ(e1 | e2 | e3, 0);
        Impl* shared = Impl::Instance();
        EXPECT_NE(shared, nullptr);
        EXPECT_EQ(Impl::References(), 3);
        c->AddVPNStateListener(record_vpn, &calls);
        delete a;
        delete b;
        EXPECT_EQ(Impl::Instance(), shared);
        EXPECT_EQ(Impl::References(), 1);
        return c;
    });
    // The survivor still hears the VPN.
    write_fixture("vpn_tunnel_state=1\n");
    EXPECT_EQ(settle(calls, 1).size(), 1u);
    loop_->call([&] {
        EXPECT_EQ(Impl::References(), 1);
        delete survivor;
        EXPECT_EQ(Impl::Instance(), nullptr);
        Impl::ReleaseInstance();
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "No instance to release"));
        return 0;
    });
}

// The last monitor may go from inside its own callback.
TEST_F(NwState, ReleasedFromItsOwnCallback)
{
    struct Owner {
        NwStateMonitor* monitor = nullptr;
        net::Journal<int> done;
        static void onChange(void* context, int)
        {
            auto* self = static_cast<Owner*>(context);
            delete self->monitor;
            self->monitor = nullptr;
            self->done.add(1);
        }
        static void later(void* context, int) { static_cast<Owner*>(context)->done.add(2); }
    } owner;
    loop_->call([&] {
        int error = 0;
        owner.monitor = new NwStateMonitor(&error);
        owner.monitor->RegisterCallback(Owner::onChange, &owner);
        owner.monitor->RegisterCallback(Owner::later, &owner);
        return 0;
    });
    ASSERT_TRUE(nettest::run({"ip route add default via 10.20.0.1"}));
    // The walk goes on to the second callback; the implementation ends after it.
    EXPECT_EQ(settle(owner.done, 2), (std::vector<int>{1, 2}));
    EXPECT_EQ(loop_->call([] { return NwStateMonitor::CPrivateImpl::Instance(); }), nullptr);
}

TEST_F(NwState, WithoutTheVpnReaderNothingIsAvailable)
{
    struct Case {
        const char* fixture;
        const char* logged;
    } cases[] = {
        {"vpn_reader=0\n", "Failed to create VPN State reader"},
        {"vpn_start_status=5\n", "Not able to start network state change detector"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        write_fixture(c.fixture);
        loop_->call([&] {
            lktest::capture_log();
            int error = 0;
            NwStateMonitor monitor(&error);
            EXPECT_EQ(error, -1);
            EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, c.logged));
            EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to construct implementation"));
            EXPECT_EQ(monitor.RegisterCallback(record_code, nullptr), -3);
            EXPECT_EQ(monitor.DeRegisterCallback(record_code, nullptr), -3);
            EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "No implementation available."));
            EXPECT_EQ(monitor.GetVPNState(), NW_VPN_STATE_UNKNOWN);
            EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "No implementation available. Using defaults"));
            EXPECT_EQ(NwStateMonitor::CPrivateImpl::Instance(), nullptr);
            return 0;
        });
    }
}

}  // namespace
