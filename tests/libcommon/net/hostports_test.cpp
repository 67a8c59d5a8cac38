// The host's addresses, MAC addresses, open ports and default gateway, against
// what ip and ss report for interfaces and sockets the tests make.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/net/net_topology.h"
#include "libcommon/qx_net.h"

namespace {

const bool kIsolated = nettest::isolate();

std::vector<std::string> texts(qx_list* list)
{
    std::vector<std::string> out;
    for (qx_list* n = qx_list_first(list); n; n = qx_list_next(n))
        out.push_back(static_cast<char*>(n->data));
    qx_list_free(list, qx_free);
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// A socket bound to address:port; listening for TCP.
int bound(int family, int type, const char* address, int port)
{
    int fd = socket(family, type, 0);
    int one = 1;
    if (family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        inet_pton(AF_INET, address, &sin->sin_addr);
        len = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &sin6->sin6_addr);
        len = sizeof *sin6;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << address << ":" << port;
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(fd, 4), 0);
    }
    return fd;
}

// Ports of "ss -tuln": netid tcp or udp, IPv4 (no brackets) or IPv6.
std::vector<std::string> ss_ports(const std::string& netid, bool ipv6)
{
    std::vector<std::string> ports;
    std::istringstream lines(nettest::output("ss -tulnH"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, state, rq, sq, local;
        fields >> id >> state >> rq >> sq >> local;
        if (id != netid)
            continue;
        const bool six = local.find('[') != std::string::npos;
        if (six == ipv6)
            ports.push_back(local.substr(local.rfind(':') + 1));
    }
    return ports;
}

TEST(OpenPorts, MatchSs)
{
    ASSERT_TRUE(kIsolated);
    EXPECT_EQ(get_local_open_tcp_ports(), nullptr);
    EXPECT_EQ(get_local_open_udp_ports(), nullptr);
    EXPECT_EQ(get_local_open_ports(), nullptr);

    std::vector<int> fds = {
        bound(AF_INET, SOCK_STREAM, "127.0.0.1", 5502),
        bound(AF_INET, SOCK_STREAM, "0.0.0.0", 5501),
        bound(AF_INET, SOCK_DGRAM, "127.0.0.2", 5601),
        bound(AF_INET, SOCK_DGRAM, "127.0.0.1", 5601),
        bound(AF_INET, SOCK_DGRAM, "127.0.0.1", 5602),
        bound(AF_INET6, SOCK_STREAM, "::1", 5701),
        bound(AF_INET6, SOCK_DGRAM, "::", 5702),
    };
    // A connection's ends are not listening sockets.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5502);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    int accepted = accept(fds[0], nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    const auto tcp = texts(get_local_open_tcp_ports());
    const auto udp = texts(get_local_open_udp_ports());
    EXPECT_EQ(sorted(tcp), sorted(ss_ports("tcp", false)));
    EXPECT_EQ(sorted(udp), sorted(ss_ports("udp", false)));
    EXPECT_EQ(sorted(texts(get_local_open_tcp6_ports())), sorted(ss_ports("tcp", true)));
    EXPECT_EQ(sorted(texts(get_local_open_udp6_ports())), sorted(ss_ports("udp", true)));
    // Sorted by local address, then port; a UDP port once per address.
    EXPECT_EQ(tcp, (std::vector<std::string>{"5501", "5502"}));
    EXPECT_EQ(udp, (std::vector<std::string>{"5601", "5602", "5601"}));
    std::vector<std::string> both = tcp;
    both.insert(both.end(), udp.begin(), udp.end());
    EXPECT_EQ(texts(get_local_open_ports()), both);

    for (int fd : fds)
        close(fd);
    close(client);
    close(accepted);
}

TEST(HostAddresses, MacsGatewayAndInterfaceAddresses)
{
    ASSERT_TRUE(kIsolated);
    qx_list* none = qx_net_get_mac_list();
    ASSERT_NE(none, nullptr);  // empty, not null
    EXPECT_EQ(qx_list_length(none), 0u);
    qx_list_free_nodes(none);
    EXPECT_EQ(qx_net_get_default_gateway(), nullptr);
    EXPECT_EQ(texts(get_local_ip6_addrs()), (std::vector<std::string>{"::1"}));

    // More interfaces than a fixed 16-entry answer could hold.
    std::vector<std::string> setup = {"ip netns add peer"};
    for (int i = 0; i < 10; ++i)
        setup.push_back("ip link add m" + std::to_string(i) + " type veth peer name n" + std::to_string(i));
    setup.insert(setup.end(), {
        "ip link set n0 netns peer", "ip -n peer link set n0 up", "ip link set m0 up",
        "ip -n peer addr add 10.1.0.1/24 dev n0", "ip addr add 10.1.0.2/24 dev m0",
        "ip addr add fd00:1::2/64 dev m0 nodad",
        "ip link set n1 netns peer", "ip -n peer link set n1 up", "ip link set m1 up",
        "ip -n peer addr add 10.3.0.1/24 dev n1", "ip addr add 10.3.0.2/24 dev m1",
        "ip route add default via 10.1.0.1 dev m0 metric 20",
        "ip route add default via 10.3.0.1 dev m1 metric 10",
    });
    ASSERT_TRUE(nettest::run(setup));

    std::vector<std::string> want_macs;
    auto links = nettest::json("ip -j link show");
    const cJSON* link;
    cJSON_ArrayForEach(link, links.get()) {
        if (nettest::str(link, "link_type") == "ether")
            want_macs.push_back(nettest::str(link, "address"));
    }
    EXPECT_EQ(want_macs.size(), 18u);
    std::vector<std::string> macs;
    qx_list* list = qx_net_get_mac_list();
    for (qx_list* n = qx_list_first(list); n; n = qx_list_next(n)) {
        auto* m = static_cast<uint8_t*>(n->data);
        char text[18];
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        macs.push_back(text);
    }
    qx_list_free(list, qx_free);
    EXPECT_EQ(macs, want_macs);

    char* gateway = qx_net_get_default_gateway();
    EXPECT_STREQ(gateway, "10.3.0.1");  // the lower metric
    qx_free(gateway);

    std::vector<std::string> want4, want6;
    auto addresses = nettest::json("ip -j addr show");
    cJSON_ArrayForEach(link, addresses.get()) {
        const cJSON* info;
        cJSON_ArrayForEach(info, cJSON_GetObjectItem(link, "addr_info"))
            (nettest::str(info, "family") == "inet" ? want4 : want6).push_back(nettest::str(info, "local"));
    }
    qx_list* all = qx_list_create();
    EXPECT_EQ(qx_get_interface_addrs(all, 2), 0);
    EXPECT_EQ(sorted(texts(all)), sorted(want4));
    all = qx_list_create();
    EXPECT_EQ(qx_get_interface_addrs(all, 99), 0);  // any other family: both
    std::vector<std::string> both = want4;
    both.insert(both.end(), want6.begin(), want6.end());
    EXPECT_EQ(sorted(texts(all)), sorted(both));
    EXPECT_EQ(sorted(texts(get_local_ip6_addrs())), sorted(want6));
    EXPECT_EQ(qx_get_interface_addrs(nullptr, 2), -1);
    nettest::sh("ip netns del peer");
}

TEST(HostAddresses, HostNameResolvesThroughHostsFile)
{
    ASSERT_TRUE(kIsolated);
    std::ofstream("/tmp/hosts") << "127.0.0.1 localhost\n10.9.8.7 lktest lktest.example\n";
    std::ofstream("/tmp/nsswitch.conf") << "hosts: files\n";
    ASSERT_EQ(mount("/tmp/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount("/tmp/nsswitch.conf", "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(texts(qx_net_get_host_ip_list()), (std::vector<std::string>{"10.9.8.7"}));
    ASSERT_EQ(sethostname("unknown-host", 12), 0);
    EXPECT_EQ(qx_net_get_host_ip_list(), nullptr);
}

}  // namespace
