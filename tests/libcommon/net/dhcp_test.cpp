// DHCP release and renew through the system DHCP client: against dnsmasq in a
// peer namespace, and against a stand-in client for the failure branches.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "libcommon/net/net_topology.h"
#include "libcommon/qx_net.h"
#include "support/log_records.h"

namespace {

const bool kIsolated = nettest::isolate();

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

class Dhcp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kIsolated);
        ASSERT_TRUE(nettest::run({
            "ip netns add peer",
            "ip link add dh0 type veth peer name dh0p",
            "ip link set dh0p netns peer",
            "ip -n peer link set lo up",
            "ip -n peer link set dh0p up",
            "ip -n peer addr add 10.5.0.1/24 dev dh0p",
            "ip link set dh0 up",
        }));
    }
    void TearDown() override { nettest::sh("ip link del dh0 2>/dev/null; ip netns del peer 2>/dev/null"); }

    // The adapter record, with the lease flag its addresses give it.
    qx_net_adapter* adapter(const char* address_options)
    {
        nettest::sh(std::string("ip addr add 10.5.0.77/24 dev dh0 ") + address_options);
        return qx_net_get_adapter_by_name("dh0");
    }

    // Puts a script in the place of the DHCP client.
    void stand_in_client(const std::string& body)
    {
        std::ofstream("/tmp/dhclient") << "#!/bin/sh\necho \"$*\" >> /tmp/dhclient.calls\n" << body << "\n";
        chmod("/tmp/dhclient", 0755);
        ASSERT_EQ(mount("/tmp/dhclient", "/sbin/dhclient", nullptr, MS_BIND, nullptr), 0);
    }
};

TEST_F(Dhcp, ReleaseAndRenewAgainstDnsmasq)
{
    ASSERT_EQ(access("/sbin/dhclient", X_OK), 0) << "isc-dhcp-client is not installed";
    ASSERT_TRUE(nettest::run({
        "ip netns exec peer /usr/sbin/dnsmasq --conf-file=/dev/null --port=0 --user=root "
        "--interface=dh0p --bind-interfaces --dhcp-authoritative "
        "--dhcp-range=10.5.0.50,10.5.0.50,255.255.255.0,300 --dhcp-leasefile=/tmp/dnsmasq.leases "
        "--pid-file=/tmp/dnsmasq.pid --log-dhcp --log-facility=/tmp/dnsmasq.log",
    }));
    qx_net_adapter* a = adapter("valid_lft 100 preferred_lft 100");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->dhcp, 1u);
    const std::string mac = a->mac_text;

    ASSERT_EQ(qx_net_dhcp_refresh_adapter(a), 0) << slurp("/tmp/dnsmasq.log");
    EXPECT_NE(slurp("/tmp/dnsmasq.leases").find(mac + " 10.5.0.50"), std::string::npos);
    EXPECT_NE(nettest::output("ip -4 -o addr show dev dh0").find("10.5.0.50/24"), std::string::npos);
    qx_net_adapter_free(a);

    // The leased adapter: the client lets the lease go, then takes it again.
    a = qx_net_get_adapter_by_name("dh0");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->dhcp, 1u);
    ASSERT_EQ(qx_net_dhcp_refresh_adapter(a), 0);
    qx_net_adapter_free(a);
    const std::string log = slurp("/tmp/dnsmasq.log");
    EXPECT_EQ(count(log, "DHCPRELEASE(dh0p) 10.5.0.50 " + mac), 1u) << log;
    EXPECT_EQ(count(log, "DHCPACK(dh0p) 10.5.0.50 " + mac), 2u) << log;
    EXPECT_NE(nettest::output("ip -4 -o addr show dev dh0").find("10.5.0.50/24"), std::string::npos);
    // The client stays to keep the lease.
    EXPECT_EQ(nettest::sh("kill -0 $(cat /run/dhclient.dh0.pid)"), 0);
}

TEST_F(Dhcp, StaticAdapterAndBadInputAreLeftAlone)
{
    stand_in_client("exit 0");
    lktest::capture_log();
    qx_net_adapter* a = adapter("");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->dhcp, 0u);
    EXPECT_EQ(qx_net_dhcp_refresh_adapter(a), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "adapter (dh0) is not configured for DHCP\n"));
    EXPECT_EQ(access("/tmp/dhclient.calls", F_OK), -1);  // the client never ran

    EXPECT_EQ(qx_net_dhcp_refresh_adapter(nullptr), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "invalid input\n"));
    qx_net_if_map* map = a->if_map;
    a->if_map = nullptr;
    EXPECT_EQ(qx_net_dhcp_refresh_adapter(a), -1);
    a->if_map = map;

    qx_dlist* list = qx_dlist_prepend(nullptr, a);
    EXPECT_EQ(qx_net_dhcp_refresh_adapters(list), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "adapter is not configured for DHCP\n"));
    EXPECT_EQ(qx_net_dhcp_refresh_adapters(nullptr), -1);
    list = qx_dlist_prepend(list, nullptr);
    EXPECT_EQ(qx_net_dhcp_refresh_adapters(list), -1);
    qx_dlist_free(list);
    qx_net_adapter_free(a);
}

TEST_F(Dhcp, ClientFailures)
{
    struct Case {
        const char* client;  // null: no client installed
        const char* logged;
        const char* calls;
    } cases[] = {
        {nullptr, "IpReleaseAddress failed (2l)\n", ""},
        {"exit 1", "IpReleaseAddress failed (5l)\n",
         "-4 -r -pf /run/dhclient.dh0.pid -lf /var/lib/dhcp/dhclient.dh0.leases dh0\n"},
        {"case \"$*\" in *' -r '*) exit 0;; esac; exit 2", "IpRenewAddress failed (5l)\n",
         "-4 -r -pf /run/dhclient.dh0.pid -lf /var/lib/dhcp/dhclient.dh0.leases dh0\n"
         "-4 -1 -pf /run/dhclient.dh0.pid -lf /var/lib/dhcp/dhclient.dh0.leases dh0\n"},
    };
    qx_net_adapter* a = adapter("valid_lft 100 preferred_lft 100");
    ASSERT_TRUE(a && a->dhcp == 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        unlink("/tmp/dhclient.calls");
        if (c.client) {
            stand_in_client(c.client);
        } else {
            ASSERT_EQ(mount("/dev/null", "/sbin/dhclient", nullptr, MS_BIND, nullptr), 0);
        }
        lktest::capture_log();
        EXPECT_EQ(qx_net_dhcp_refresh_adapter(a), -1);
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, c.logged));
        EXPECT_EQ(slurp("/tmp/dhclient.calls"), c.calls);
        umount("/sbin/dhclient");
    }
    qx_dlist* list = qx_dlist_prepend(nullptr, a);
    ASSERT_EQ(mount("/dev/null", "/sbin/dhclient", nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(qx_net_dhcp_refresh_adapters(list), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "qx_net_dhcp_refresh_adapter failed\n"));
    umount("/sbin/dhclient");
    qx_dlist_free(list);
    qx_net_adapter_free(a);
}

}  // namespace
