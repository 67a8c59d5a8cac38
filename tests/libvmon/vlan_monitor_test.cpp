// The VLAN monitor of the agent service against gateways in a peer namespace:
// scans of the test's own interfaces, probes that tick against the peer's
// kernel, and the DHCP release and renew through the system's client against
// dnsmasq there.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/net/net_topology.h"
#include "libtavcommon/ConfigData.h"
#include "libvmon/VlanMonitorSvc.h"
#include "messages/tav_msg_types.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/net_harness.h"

namespace {

using namespace std::chrono_literals;

const bool kIsolated = nettest::isolate();

std::string wait_up(const std::string& link)
{
    return "for i in $(seq 200); do ip -o link show " + link +
           " | grep -q 'state UP' && exit 0; sleep 0.02; done; exit 1";
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string& text, const std::string& word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

// A lease-like address (with a lifetime, as a DHCP client sets it) and a
// default route.
std::vector<std::string> leased(const std::string& dev, const std::string& address, const std::string& gateway,
                                int metric = 100)
{
    return {"ip addr add " + address + "/24 dev " + dev + " valid_lft 300 preferred_lft 300",
            "ip route add default via " + gateway + " dev " + dev + " metric " + std::to_string(metric)};
}

class Vlan : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kIsolated);
        root_ = std::make_unique<lktest::LukovaRoot>();
        ASSERT_TRUE(nettest::run({
            "ip netns add peer",
            "ip -n peer link set lo up",
            "ip link add vl0 type veth peer name vl0p netns peer",
            "ip -n peer addr add 10.40.0.1/24 dev vl0p",
            "ip -n peer link set vl0p up",
            "ip link set vl0 up",
            wait_up("vl0"),
        }));
        loop_ = std::make_unique<net::LoopThread>();
        loop_->call([] {
            lktest::capture_log();
            return 0;
        });
    }
    void TearDown() override
    {
        loop_->call([&] {
            svc_.reset();
            return 0;
        });
        loop_.reset();
        nettest::sh("kill $(cat /tmp/dnsmasq.pid 2>/dev/null) 2>/dev/null; kill $(cat /run/dhclient.vl0.pid "
                    "2>/dev/null) 2>/dev/null; for l in vl0 vl1 vl2 vpn0; do ip link del $l 2>/dev/null; done; "
                    "ip netns del peer 2>/dev/null; rm -f /tmp/dnsmasq.* /var/lib/dhcp/*");
        root_.reset();
    }

    void settings(const std::string& elements)
    {
        std::string path;
        GetKovaPostureCfgPath(path);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "<KovaPostureCFG>" << elements << "</KovaPostureCFG>\n";
    }

    // dnsmasq in the peer namespace, handing out the one address of the range
    // with the peer as the router.
    void serve(const std::string& address)
    {
        nettest::sh("kill $(cat /tmp/dnsmasq.pid 2>/dev/null) 2>/dev/null; sleep 0.2");
        ASSERT_TRUE(nettest::run({
            "ip netns exec peer /usr/sbin/dnsmasq --conf-file=/dev/null --port=0 --user=root "
            "--interface=vl0p --bind-interfaces --dhcp-authoritative --dhcp-range=" +
                address + "," + address + ",255.255.255.0,300 --dhcp-leasefile=/tmp/dnsmasq.leases "
                "--pid-file=/tmp/dnsmasq.pid --log-dhcp --log-facility=/tmp/dnsmasq.log",
        }));
    }

    VlanMonitorSvc* make()
    {
        return loop_->call([&] {
            svc_ = std::make_unique<VlanMonitorSvc>();
            return svc_.get();
        });
    }

    template <class F>
    auto on_loop(F f)
    {
        return loop_->call(std::move(f));
    }

    bool logged(uint32_t level, const std::string& text)
    {
        return loop_->call([&] { return lktest::logged(level, text); });
    }
    bool wait_logged(uint32_t level, const std::string& text, std::chrono::seconds limit)
    {
        return net::eventually([&] { return logged(level, text); }, limit);
    }

    // The watched interfaces, as "name address gateway".
    std::vector<std::string> watched()
    {
        return on_loop([&] {
            std::vector<std::string> out;
            for (const VlanProbe* p : svc_->probes())
                out.push_back(p->iface.adapterName + " " + p->iface.address + " " + p->iface.gateway);
            return out;
        });
    }

    std::unique_ptr<lktest::LukovaRoot> root_;
    std::unique_ptr<net::LoopThread> loop_;
    std::unique_ptr<VlanMonitorSvc> svc_;
};

TEST_F(Vlan, SettingsAreNormalised)
{
    struct Case {
        const char* elements;
        int interval, method, timeout;
    } cases[] = {
        {"", 0, 0, 1},
        {"<VlanDetectInterval>0</VlanDetectInterval><PingArp>1</PingArp><PingMaxTimeout>0</PingMaxTimeout>", 0, 1,
         1},
        {"<VlanDetectInterval>1</VlanDetectInterval><PingArp>2</PingArp><PingMaxTimeout>10</PingMaxTimeout>", 5, 2,
         10},
        {"<VlanDetectInterval>3</VlanDetectInterval><PingArp>3</PingArp><PingMaxTimeout>25</PingMaxTimeout>", 5, 0,
         1},
        {"<VlanDetectInterval>5</VlanDetectInterval><PingMaxTimeout>11</PingMaxTimeout>", 5, 0, 1},
        {"<VlanDetectInterval>900</VlanDetectInterval><PingMaxTimeout>4</PingMaxTimeout>", 900, 0, 4},
        {"<VlanDetectInterval>1200</VlanDetectInterval>", 900, 0, 1},
        {"<VlanDetectInterval>x</VlanDetectInterval><PingArp>-1</PingArp>", 0, 0, 1},  // unparsable: the defaults
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elements);
        settings(c.elements);
        EXPECT_EQ(VlanDetectIntervalSetting(), c.interval);
        EXPECT_EQ(PingArpSetting(), c.method);
        EXPECT_EQ(PingMaxTimeoutSetting(), c.timeout);
    }
}

TEST_F(Vlan, ScansFollowTheUsableInterfaces)
{
    settings("<VlanDetectInterval>0</VlanDetectInterval>");
    std::vector<std::string> setup = leased("vl0", "10.40.0.50", "10.40.0.1");
    for (const auto& c : std::vector<std::string>{
             "ip link add vl1 type veth peer name vl1p netns peer", "ip -n peer link set vl1p up",
             "ip link set vl1 up", "ip link add vl2 type veth peer name vl2p netns peer",
             "ip -n peer link set vl2p up", "ip link set vl2 up", wait_up("vl1"), wait_up("vl2"),
             // Static: no lease.
             "ip addr add 10.41.0.2/24 dev vl1", "ip route add default via 10.41.0.1 metric 200",
             // Link-local: no DHCP server answered.
             "ip addr add 169.254.7.2/16 dev vl2 valid_lft 300 preferred_lft 300",
             "ip route add default via 169.254.7.1 metric 300"})
        setup.push_back(c);
    ASSERT_TRUE(nettest::run(setup));

    VlanMonitorSvc* svc = make();
    EXPECT_EQ(on_loop([&] { return svc->initialize(); }), 0);
    EXPECT_EQ(on_loop([&] { return svc->interfaces().size(); }), 1u);
    EXPECT_TRUE(logged(QX_LOG_INFO, "Left to VlanMonitor 0 interface(s). Initialize"));

    // Interval 0: connecting switches nothing on.
    on_loop([&] { return svc->processMessage(MSG_PP_IPC_CONNECTED); });
    EXPECT_TRUE(logged(QX_LOG_INFO, "Kova Posture Started. VLAN detection is disabled."));
    EXPECT_FALSE(on_loop([&] { return svc->enabled(); }));
    EXPECT_EQ(on_loop([&] { return svc->updateProbes(); }), 0);
    EXPECT_EQ(watched(), std::vector<std::string>{});

    settings("<VlanDetectInterval>3</VlanDetectInterval>");
    on_loop([&] { return svc->processMessage(MSG_PP_IPC_CONNECTED); });
    EXPECT_TRUE(logged(QX_LOG_INFO, "Kova Posture Started. VLAN detection is enabled on interval 5000."));
    on_loop([&] { return svc->processMessage(MSG_PP_IPC_CONNECTED); });
    EXPECT_TRUE(logged(QX_LOG_INFO, "Kova Posture Started. VLAN detection is already enabled."));
    // Probes come with the next scan.
    EXPECT_EQ(watched(), std::vector<std::string>{});
    EXPECT_EQ(on_loop([&] { return svc->updateProbes(); }), 0);
    EXPECT_EQ(watched(), std::vector<std::string>{"vl0 10.40.0.50 10.40.0.1"});
    // The probe's vmon is bound to the adapter as it is now.
    auto bound_address = [&] {
        return on_loop([&] { return std::string(svc->probes()[0]->monitor->adapter->primary_ipv4->text); });
    };
    EXPECT_EQ(bound_address(), "10.40.0.50");

    // Network changes scan by themselves: a new address replaces the probe...
    ASSERT_TRUE(nettest::run({"ip addr del 10.40.0.50/24 dev vl0"}));
    std::vector<std::string> again = leased("vl0", "10.40.0.51", "10.40.0.1");
    ASSERT_TRUE(nettest::run(again));
    EXPECT_TRUE(net::eventually(
        [&] { return watched() == std::vector<std::string>{"vl0 10.40.0.51 10.40.0.1"}; }, 5s));
    EXPECT_EQ(bound_address(), "10.40.0.51");
    EXPECT_TRUE(logged(QX_LOG_INFO, "Left to VlanMonitor 1 interface(s). NetMon Callback"));
    // ...a gateway that goes removes it, and one that comes back brings it back.
    ASSERT_TRUE(nettest::run({"ip route del default dev vl0"}));
    EXPECT_TRUE(net::eventually([&] { return watched().empty(); }, 5s));
    ASSERT_TRUE(nettest::run({"ip route add default via 10.40.0.1 dev vl0 metric 100"}));
    EXPECT_TRUE(net::eventually([&] { return watched().size() == 1; }, 5s));

    // While a VPN adapter exists nothing is watched.
    ASSERT_TRUE(nettest::run({"ip link add vpn0 type veth peer name vpn0p netns peer", "ip -n peer link set vpn0p up",
                              "ip link set vpn0 up", wait_up("vpn0")}));
    EXPECT_TRUE(net::eventually([&] { return watched().empty(); }, 5s));
    EXPECT_TRUE(logged(QX_LOG_INFO, "Left to VlanMonitor 0 interface(s). NetMon Callback - VPN Found - "));
    EXPECT_EQ(on_loop([&] { return svc->updateProbes(); }), 1);
    ASSERT_TRUE(nettest::run({"ip link del vpn0"}));
    EXPECT_TRUE(net::eventually([&] { return watched().size() == 1; }, 5s));

    // The posture process goes: every probe with it, and scans create none.
    on_loop([&] { return svc->processMessage(MSG_PP_IPC_DISCONNECTED); });
    EXPECT_TRUE(logged(QX_LOG_INFO, "Kova Posture stopped. VLAN detection is disabled."));
    EXPECT_EQ(watched(), std::vector<std::string>{});
    EXPECT_EQ(on_loop([&] { return svc->updateProbes(); }), 0);
    EXPECT_EQ(watched(), std::vector<std::string>{});
}

TEST_F(Vlan, RefreshIpByMac)
{
    serve("10.40.0.50");
    std::vector<std::string> setup = leased("vl0", "10.40.0.77", "10.40.0.1");
    ASSERT_TRUE(nettest::run(setup));
    const std::string mac =
        nettest::str(cJSON_GetArrayItem(nettest::json("ip -j link show vl0").get(), 0), "address");
    std::string upper = mac;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    VlanMonitorSvc* svc = make();

    EXPECT_FALSE(on_loop([&] { return svc->RefreshIP("02:00:00:00:00:99"); }));
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Counldn't find the adapter to refresh IP. MAC=02:00:00:00:00:99"));

    EXPECT_TRUE(on_loop([&] { return svc->RefreshIP(upper); }));
    EXPECT_TRUE(logged(QX_LOG_INFO, "Refresh IP MAC=" + upper));
    const std::string log = slurp("/tmp/dnsmasq.log");
    EXPECT_EQ(count(log, "DHCPACK(vl0p) 10.40.0.50 " + mac), 1u) << log;
    EXPECT_NE(nettest::output("ip -4 -o addr show dev vl0").find("10.40.0.50/24"), std::string::npos);

    // With a VPN adapter up nothing is refreshed, and that counts as done:
    // one with IPv6 routes only, then one with an IPv4 route too.
    ASSERT_TRUE(nettest::run({"ip link add vpn0 type veth peer name vpn0p netns peer", "ip -n peer link set vpn0p up",
                              "ip link set vpn0 up", wait_up("vpn0"), "ip -6 route add fd00:99::/64 dev vpn0"}));
    for (const char* route : {"", "ip route add 10.99.0.0/16 dev vpn0"}) {
        SCOPED_TRACE(*route ? "IPv4 and IPv6" : "IPv6 only");
        if (*route) {
            ASSERT_TRUE(nettest::run({route}));
        }
        on_loop([] {
            lktest::log_records().clear();
            return true;
        });
        EXPECT_TRUE(on_loop([&] { return svc->RefreshIP(mac); }));
        EXPECT_TRUE(logged(QX_LOG_INFO, "VPN is enabled, ignore the IP refresh."));
        EXPECT_EQ(slurp("/tmp/dnsmasq.log"), log);
    }
}

// The gateway stops answering and the network behind the link changes (the
// switch moved the port to another VLAN): four missed pings, a release and
// renew, and the probe of the new address pings the new gateway.
TEST_F(Vlan, MissedPingsRefreshIntoTheNewNetwork)
{
    settings("<VlanDetectInterval>5</VlanDetectInterval><PingArp>0</PingArp><PingMaxTimeout>1</PingMaxTimeout>");
    serve("10.40.0.50");
    ASSERT_TRUE(nettest::run({"dhclient -4 -1 -pf /run/dhclient.vl0.pid -lf /var/lib/dhcp/dhclient.vl0.leases vl0"}));
    ASSERT_NE(nettest::output("ip route show default").find("via 10.40.0.1 dev vl0"), std::string::npos)
        << nettest::output("ip route");
    VlanMonitorSvc* svc = make();
    ASSERT_EQ(on_loop([&] {
                  svc->initialize();
                  svc->processMessage(MSG_PP_IPC_CONNECTED);
                  return svc->updateProbes();
              }),
              0);
    ASSERT_EQ(watched(), std::vector<std::string>{"vl0 10.40.0.50 10.40.0.1"});
    EXPECT_TRUE(wait_logged(QX_LOG_DEBUG, "ICMP received for 10.40.0.1", 15s));

    ASSERT_TRUE(nettest::run({"ip netns exec peer sysctl -qw net.ipv4.icmp_echo_ignore_all=1"}));
    for (int left : {3, 2, 1, 0})
        EXPECT_TRUE(wait_logged(QX_LOG_INFO, "ping timeout for 10.40.0.1, retries " + std::to_string(left), 15s))
            << left;
    // The refresh has begun; the link now leads into the other network.
    ASSERT_TRUE(nettest::run({"ip -n peer addr flush dev vl0p", "ip -n peer addr add 10.41.0.1/24 dev vl0p",
                              "ip netns exec peer sysctl -qw net.ipv4.icmp_echo_ignore_all=0"}));
    serve("10.41.0.50");
    // The refresh runs on a worker; the scans its address changes bring
    // replace the paused probe meanwhile.
    EXPECT_TRUE(net::eventually(
        [&] { return watched() == std::vector<std::string>{"vl0 10.41.0.50 10.41.0.1"}; }, 60s))
        << slurp("/tmp/dnsmasq.log");
    EXPECT_EQ(count(slurp("/tmp/dnsmasq.log"), "DHCPACK(vl0p) 10.41.0.50"), 1u);
    EXPECT_TRUE(wait_logged(QX_LOG_DEBUG, "ICMP received for 10.41.0.1", 15s));
    EXPECT_TRUE(on_loop([&] {
        const VlanProbe* p = svc->probes()[0];
        return p->pingFailures == 0 && p->kind == VLAN_PROBE_PING;
    }));
}

// Method 2: four missed pings switch the probe to ARP; an ARP answer puts it
// back to ping.
TEST_F(Vlan, PingThenArp)
{
    settings("<VlanDetectInterval>5</VlanDetectInterval><PingArp>2</PingArp><PingMaxTimeout>1</PingMaxTimeout>");
    std::vector<std::string> setup = leased("vl0", "10.40.0.50", "10.40.0.1");
    setup.push_back("ip netns exec peer sysctl -qw net.ipv4.icmp_echo_ignore_all=1");
    ASSERT_TRUE(nettest::run(setup));
    VlanMonitorSvc* svc = make();
    on_loop([&] {
        svc->initialize();
        svc->processMessage(MSG_PP_IPC_CONNECTED);
        return svc->updateProbes();
    });
    ASSERT_EQ(watched().size(), 1u);
    EXPECT_TRUE(wait_logged(QX_LOG_INFO, "ping timeout for 10.40.0.1, retries 0", 30s));
    EXPECT_EQ(on_loop([&] { return svc->probes()[0]->kind; }), VLAN_PROBE_ARP);
    EXPECT_TRUE(wait_logged(QX_LOG_DEBUG, "ARP received for 10.40.0.1", 10s));
    EXPECT_TRUE(on_loop([&] {
        const VlanProbe* p = svc->probes()[0];
        return p->kind == VLAN_PROBE_PING && p->pingFailures == 0 && p->arpFailures == 0;
    }));
}

// Method 1: four unanswered ARP requests start the release and renew.
TEST_F(Vlan, MissedArpAnswersRefresh)
{
    settings("<VlanDetectInterval>5</VlanDetectInterval><PingArp>1</PingArp><PingMaxTimeout>1</PingMaxTimeout>");
    serve("10.40.0.50");
    ASSERT_TRUE(nettest::run({"dhclient -4 -1 -pf /run/dhclient.vl0.pid -lf /var/lib/dhcp/dhclient.vl0.leases vl0"}));
    VlanMonitorSvc* svc = make();
    on_loop([&] {
        svc->initialize();
        svc->processMessage(MSG_PP_IPC_CONNECTED);
        return svc->updateProbes();
    });
    ASSERT_EQ(watched(), std::vector<std::string>{"vl0 10.40.0.50 10.40.0.1"});
    EXPECT_TRUE(wait_logged(QX_LOG_DEBUG, "ARP received for 10.40.0.1", 15s));
    ASSERT_TRUE(nettest::run({"ip netns exec peer sysctl -qw net.ipv4.conf.vl0p.arp_ignore=8"}));
    for (int left : {3, 2, 1, 0})
        EXPECT_TRUE(wait_logged(QX_LOG_INFO, "arp timeout for 10.40.0.1, retries = " + std::to_string(left), 15s))
            << left;
    // The release goes to the server's address, which needs the ARP answer that
    // no longer comes; the renew is broadcast and takes the lease again.
    // The renew takes the lease again.
    EXPECT_TRUE(net::eventually([&] { return count(slurp("/tmp/dnsmasq.log"), "DHCPACK(vl0p) 10.40.0.50") == 2; },
                                20s))
        << slurp("/tmp/dnsmasq.log");
}

}  // namespace
