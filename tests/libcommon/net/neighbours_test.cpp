// The platform's neighbour table against "ip neigh", and its change sockets,
// on a veth pair into a peer namespace.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <linux/neighbour.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libcommon/net/net_topology.h"
#include "platform/net.h"

namespace {

const bool kIsolated = nettest::isolate();

std::string mac_text(const std::vector<uint8_t>& mac)
{
    std::string out;
    char part[4];
    for (size_t i = 0; i < mac.size(); ++i) {
        snprintf(part, sizeof part, i ? ":%02x" : "%02x", mac[i]);
        out += part;
    }
    return out;
}

class Neighbours : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kIsolated);
        ASSERT_TRUE(nettest::run({
            "ip netns add peer",
            "ip link add nb0 type veth peer name nb0p",
            "ip link set nb0p netns peer",
            "ip -n peer link set nb0p up",
            "ip -n peer addr add 10.7.0.1/24 dev nb0p",
            "ip link set nb0 up",
            "ip addr add 10.7.0.2/24 dev nb0",
        }));
        index_ = if_nametoindex("nb0");
    }
    void TearDown() override { nettest::sh("ip link del nb0 2>/dev/null; ip netns del peer 2>/dev/null"); }

    uint32_t index_ = 0;
};

TEST_F(Neighbours, TableMatchesIpAndEntriesCanBeDeleted)
{
    // A datagram to the peer makes the kernel resolve its address.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.7.0.1", &to.sin_addr);
    ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    close(fd);
    ASSERT_TRUE(nettest::run({"ip neigh add 10.7.0.9 lladdr 02:00:00:00:00:09 dev nb0 nud permanent"}));
    const std::string peer_mac = nettest::str(
        cJSON_GetArrayItem(nettest::json("ip -n peer -j link show nb0p").get(), 0), "address");
    for (int i = 0; i < 50 && nettest::output("ip neigh show 10.7.0.1").find(peer_mac) == std::string::npos; ++i)
        usleep(20000);

    std::vector<plat::net::Neighbour> table;
    ASSERT_EQ(plat::net::neighbours(AF_INET, table), 0);
    std::vector<std::string> got, want;
    for (const auto& n : table) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, n.addr, text, sizeof text);
        got.push_back(std::string(text) + " " + std::to_string(n.index) + " " + mac_text(n.lladdr));
    }
    auto ip = nettest::json("ip -4 -j neigh show");
    const cJSON* row;
    cJSON_ArrayForEach(row, ip.get()) {
        want.push_back(nettest::str(row, "dst") + " " + std::to_string(if_nametoindex(nettest::str(row, "dev").c_str())) +
                       " " + nettest::str(row, "lladdr"));
    }
    EXPECT_EQ(got, want);
    EXPECT_NE(std::find(got.begin(), got.end(), "10.7.0.1 " + std::to_string(index_) + " " + peer_mac), got.end());
    bool permanent = false;
    for (const auto& n : table)
        permanent |= n.addr[3] == 9 && n.state == NUD_PERMANENT;
    EXPECT_TRUE(permanent);

    uint8_t nine[4] = {10, 7, 0, 9};
    EXPECT_EQ(plat::net::delete_neighbour(index_, AF_INET, nine), 0);
    EXPECT_EQ(nettest::output("ip neigh show 10.7.0.9"), "");
    EXPECT_EQ(plat::net::delete_neighbour(index_, AF_INET, nine), ENOENT);
    EXPECT_EQ(plat::net::delete_neighbour(index_, AF_UNIX, nine), EINVAL);
}

TEST_F(Neighbours, ChangeSocketsWakeOnRouteAndAddressChanges)
{
    for (bool routes : {true, false}) {
        SCOPED_TRACE(routes ? "routes" : "interfaces");
        int fd = plat::net::open_change_socket(routes);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(plat::net::drain_changes(fd));
        ASSERT_TRUE(nettest::run({routes ? "ip route add 10.8.0.0/16 via 10.7.0.1" : "ip addr add 10.7.0.3/24 dev nb0"}));
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_TRUE(plat::net::drain_changes(fd));
        EXPECT_FALSE(plat::net::drain_changes(fd));
        close(fd);
    }
}

}  // namespace
