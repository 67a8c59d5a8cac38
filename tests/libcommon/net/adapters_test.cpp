// Adapter lists against what "ip -j" reports for interfaces, addresses and
// routes that each test builds: a veth pair into a peer namespace with a
// default gateway there, a second pair whose address has a lease time.
#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcommon/net/net_topology.h"
#include "libcommon/qx_net.h"
#include "libcommon/qx_string.h"
#include "support/log_records.h"

namespace {

// Builds veth links with ip commands, runs the adapter list functions over them and compares the
// results with ip's JSON or with values the topology fixes. kIsolated is set during static
// initialization, and the Adapters fixture refuses to touch links unless it is true. The fixture
// rebuilds the links for each of its tests and removes them afterwards. Small helpers flatten or
// search a returned list without owning it, and Row values hold the expected routes. The tests
// without the fixture cover a loopback-only system, hand-filled structs and text conversion.
const bool kIsolated = nettest::isolate();

using nettest::str;

// The vector holds the pointers stored in the nodes, not copies, so its entries must not be used
// once the list is freed. A null list gives an empty vector.
std::vector<qx_net_adapter*> records(qx_dlist* list)
{
    std::vector<qx_net_adapter*> out;
    for (qx_dlist* n = list; n; n = n->next)
        out.push_back(static_cast<qx_net_adapter*>(n->data));
    return out;
}

qx_net_adapter* find(qx_dlist* list, const std::string& name)
{
    for (auto* a : records(list))
        if (name == a->name)
            return a;
    return nullptr;
}

template <class T>
std::vector<T*> items(qx_dlist* list)
{
    std::vector<T*> out;
    for (qx_dlist* n = list; n; n = n->next)
        out.push_back(static_cast<T*>(n->data));
    return out;
}

// One expected route in the library's terms: family is 2 for IPv4 and 23 for IPv6, which is not
// Linux's own AF_INET6 value.
struct Row {
    uint32_t family;
    std::string destination;
    uint32_t prefix;
    std::string next_hop;
    long metric;
};

// The main table's unicast routes of one interface as "ip -j route" lists them.
std::vector<Row> ip_routes(const std::string& dev, bool ipv6)
{
    std::vector<Row> rows;
    auto routes = nettest::json(std::string("ip -j ") + (ipv6 ? "-6" : "-4") + " route show table main");
    const cJSON* r;
    cJSON_ArrayForEach(r, routes.get()) {
        // ip leaves out the type of an ordinary unicast route, so an empty type is kept and other
        // named types are skipped.
        if (str(r, "dev") != dev || (!str(r, "type").empty() && str(r, "type") != "unicast"))
            continue;
        Row row{ipv6 ? 23u : 2u, "", 0, str(r, "gateway"), nettest::num(r, "metric")};
        std::string dst = str(r, "dst");
        if (dst == "default") {
            row.destination = ipv6 ? "::" : "0.0.0.0";
        } else if (auto slash = dst.find('/'); slash != std::string::npos) {
            row.destination = dst.substr(0, slash);
            row.prefix = std::stoul(dst.substr(slash + 1));
        } else {
            row.destination = dst;
            row.prefix = ipv6 ? 128 : 32;
        }
        // An on-link route has no gateway; the list reports the unspecified address for it, so the
        // expected row must too.
        if (row.next_hop.empty())
            row.next_hop = ipv6 ? "::" : "0.0.0.0";
        rows.push_back(row);
    }
    return rows;
}

// The route that must be best: lowest metric, and of equal ones the one the
// system listed last.
const Row* best_of(const std::vector<Row>& rows, uint32_t family)
{
    // The <= lets a later row replace an equal one: metrics 5 and 5 give the second. The result
    // points into rows, so the vector must outlive it, and it is null when the family has no row.
    const Row* best = nullptr;
    for (const auto& r : rows)
        if (r.family == family && (!best || r.metric <= best->metric))
            best = &r;
    return best;
}

class Adapters : public ::testing::Test {
protected:
    // The order matters: a gateway route is accepted only once lk0 is up and has an address in the
    // gateway's subnet. Both peer ends are brought up as well, because a veth end has no carrier
    // while its peer is down and the tests expect lk0 and lk1 to be up. nodad makes the fd00
    // addresses usable at once instead of leaving them tentative.
    void SetUp() override
    {
        // Checked first so that no link command runs when isolation failed.
        ASSERT_TRUE(kIsolated);
        ASSERT_TRUE(nettest::run({
            "ip netns add peer",
            "ip link add lk0 type veth peer name lk0p",
            "ip link set lk0p netns peer",
            "ip -n peer link set lo up",
            "ip -n peer link set lk0p up",
            "ip -n peer addr add 10.1.0.1/24 dev lk0p",
            "ip -n peer addr add 10.1.0.4/24 dev lk0p",
            "ip -n peer addr add fd00:1::1/64 dev lk0p nodad",
            "ip link set lk0 up",
            "ip addr add 10.1.0.2/24 dev lk0",
            "ip addr add 10.1.0.3/24 dev lk0",
            "ip addr add fd00:1::2/64 dev lk0 nodad",
            "ip route add default via 10.1.0.1 dev lk0 metric 5",
            "ip route add 10.9.0.0/16 via 10.1.0.4 dev lk0 metric 4294967295",
            "ip -6 route add default via fd00:1::1 dev lk0 metric 300",
            "ip link add lk1 type veth peer name lk1p",
            "ip link set lk1p netns peer",
            "ip -n peer link set lk1p up",
            "ip link set lk1 alias 'Corp VPN link'",
            "ip link set lk1 up",
            "ip addr add 10.2.0.2/24 dev lk1 valid_lft 600 preferred_lft 600",
        }));
    }
    // Also runs after a SetUp that stopped halfway, so the commands are separated by semicolons
    // and their errors dropped: a missing link does not keep the rest from being deleted. Deleting
    // one end of a veth pair removes the other too.
    void TearDown() override
    {
        nettest::sh("ip link del lk0 2>/dev/null; ip link del lk1 2>/dev/null; ip netns del peer 2>/dev/null");
    }
};

TEST_F(Adapters, ListWithRoutesMatchesIp)
{
    qx_dlist* list = qx_net_adapter_list_with_routes2(0, false);
    ASSERT_NE(list, nullptr);
    auto links = nettest::json("ip -j addr show");

    // Adapters in the reverse of the system's order, the loopback left out.
    std::vector<std::string> expected;
    const cJSON* link;
    cJSON_ArrayForEach(link, links.get()) {
        if (str(link, "link_type") != "loopback")
            expected.insert(expected.begin(), str(link, "ifname"));
    }
    std::vector<std::string> got;
    for (auto* a : records(list))
        got.push_back(a->name);
    EXPECT_EQ(got, expected);

    cJSON_ArrayForEach(link, links.get()) {
        const std::string name = str(link, "ifname");
        if (str(link, "link_type") == "loopback")
            continue;
        SCOPED_TRACE(name);
        qx_net_adapter* a = find(list, name);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->index, static_cast<uint32_t>(nettest::num(link, "ifindex")));
        EXPECT_EQ(a->ipv6_index, a->index);
        EXPECT_EQ(a->kind, QX_NET_KIND_ETHERNET);
        EXPECT_EQ(a->wireless, 0u);
        EXPECT_EQ(a->oper_status, QX_NET_OPER_UP);
        ASSERT_NE(a->mac_text, nullptr);
        EXPECT_EQ(a->mac_text, str(link, "address"));
        EXPECT_EQ(strlen(a->mac_text), 17u);
        EXPECT_EQ(a->mac_length, 6u);
        ASSERT_NE(a->if_map, nullptr);
        EXPECT_EQ(a->if_map->index, a->index);
        char map_name[64];
        EXPECT_EQ(std::string(qx_wide_to_mb(map_name, a->if_map->name, sizeof map_name)), name);

        // Addresses, both families, in reverse.
        std::vector<std::string> want_addresses;
        const cJSON* info;
        cJSON_ArrayForEach(info, cJSON_GetObjectItem(link, "addr_info"))
            want_addresses.insert(want_addresses.begin(), str(info, "local"));
        std::vector<std::string> got_addresses;
        for (auto* addr : items<qx_net_address>(a->addresses)) {
            got_addresses.push_back(addr->text);
            char text[64];
            EXPECT_EQ(std::string(qx_net_sockaddr_to_text(addr->addr, text, sizeof text)), addr->text);
            EXPECT_EQ(addr->mask, nullptr);
            EXPECT_EQ(addr->family == 2 ? AF_INET : AF_INET6, addr->addr->sa_family);
        }
        EXPECT_EQ(got_addresses, want_addresses);

        // Routes: the IPv4 table, then the IPv6 table, in reverse.
        std::vector<Row> rows = ip_routes(name, false);
        for (const auto& r : ip_routes(name, true))
            rows.push_back(r);
        auto routes = items<qx_net_route>(a->routes);
        // Must stop here on a mismatch, since the loop below indexes routes by the size of rows.
        ASSERT_EQ(routes.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& want = rows[rows.size() - 1 - i];
            const qx_net_route* r = routes[i];
            SCOPED_TRACE(want.destination);
            EXPECT_EQ(r->family, want.family);
            EXPECT_EQ(r->destination, want.destination);
            EXPECT_EQ(r->prefix_length, want.prefix);
            EXPECT_EQ(r->next_hop, want.next_hop);
            // All 32 bits set is "no metric".
            EXPECT_EQ(r->metric, want.metric == 4294967295L ? 0u : static_cast<uint32_t>(want.metric));
            if (r->family == 2) {
                char* mask = qx_net_prefix_to_mask(want.prefix);
                EXPECT_STREQ(r->mask, mask);
                qx_free(mask);
            } else {
                EXPECT_EQ(r->mask, nullptr);
            }
            char text[64];
            EXPECT_EQ(std::string(qx_net_sockaddr_to_text(r->next_hop_addr, text, sizeof text)), want.next_hop);
        }
        for (uint32_t family : {2u, 23u}) {
            for (auto& row : rows)
                if (row.metric == 4294967295L)
                    row.metric = 0;
            const Row* best = best_of(rows, family);
            qx_net_route* got_best = family == 2 ? a->best_ipv4_route : a->best_ipv6_route;
            if (!best) {
                EXPECT_EQ(got_best, nullptr);
                continue;
            }
            ASSERT_NE(got_best, nullptr);
            EXPECT_EQ(got_best->destination, best->destination);
            EXPECT_EQ(got_best->next_hop, best->next_hop);
        }
    }

    // The details the topology fixes.
    qx_net_adapter* lk0 = find(list, "lk0");
    qx_net_adapter* lk1 = find(list, "lk1");
    ASSERT_TRUE(lk0 && lk1);
    // The address list is reversed, so the primary address is its last IPv4 entry, not its first.
    ASSERT_NE(lk0->primary_ipv4, nullptr);
    EXPECT_STREQ(lk0->primary_ipv4->text, "10.1.0.2");  // the first one reported
    EXPECT_EQ(lk0->dhcp, 0u);
    EXPECT_EQ(lk1->dhcp, 1u);  // holds an address with a lease time
    EXPECT_STREQ(lk0->description, "lk0");
    EXPECT_STREQ(lk1->description, "Corp VPN link");
    EXPECT_FALSE(qx_net_is_vpn_adapter(lk0));
    EXPECT_TRUE(qx_net_is_vpn_adapter(lk1));
    qx_net_adapter_list_free(list);
}

TEST_F(Adapters, DefaultRoutesOnlyAndFamilies)
{
    qx_dlist* list = qx_net_adapter_list_with_routes2(0, true);
    ASSERT_NE(list, nullptr);
    qx_net_adapter* lk0 = find(list, "lk0");
    ASSERT_NE(lk0, nullptr);
    ASSERT_EQ(qx_dlist_length(lk0->routes), 2u);
    ASSERT_TRUE(lk0->best_ipv4_route && lk0->best_ipv6_route);
    EXPECT_STREQ(lk0->best_ipv4_route->next_hop, "10.1.0.1");
    EXPECT_EQ(lk0->best_ipv4_route->metric, 5u);
    EXPECT_STREQ(lk0->best_ipv6_route->next_hop, "fd00:1::1");
    EXPECT_EQ(lk0->best_ipv6_route->metric, 300u);
    // No default route on the second pair: no best route at all.
    qx_net_adapter* lk1 = find(list, "lk1");
    ASSERT_NE(lk1, nullptr);
    EXPECT_EQ(lk1->routes, nullptr);
    EXPECT_EQ(lk1->best_ipv4_route, nullptr);
    qx_net_adapter_list_free(list);

    for (uint32_t family : {2u, 23u}) {
        list = qx_net_adapter_list_with_routes2(family, false);
        ASSERT_NE(list, nullptr);
        for (auto* a : records(list)) {
            for (auto* addr : items<qx_net_address>(a->addresses))
                EXPECT_EQ(addr->family, family);
            for (auto* r : items<qx_net_route>(a->routes))
                EXPECT_EQ(r->family, family);
        }
        qx_net_adapter_list_free(list);
    }
    list = get_adapter_addresses_list(0);
    ASSERT_NE(list, nullptr);
    for (auto* a : records(list))
        EXPECT_EQ(a->routes, nullptr);
    qx_net_adapter_list_free(list);
}

TEST_F(Adapters, OlderListIsIpv4WithMasksAndSortedRoutes)
{
    qx_dlist* list = qx_net_adapter_list_with_routes(false);
    ASSERT_NE(list, nullptr);
    qx_net_adapter* lk0 = find(list, "lk0");
    ASSERT_NE(lk0, nullptr);
    EXPECT_EQ(lk0->ipv6_index, 0u);
    EXPECT_EQ(lk0->oper_status, 0u);
    std::vector<std::string> addresses;
    for (auto* a : items<qx_net_address>(lk0->addresses)) {
        addresses.push_back(std::string(a->text) + "/" + a->mask);
        EXPECT_EQ(a->family, 2u);
    }
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.1.0.3/255.255.255.0", "10.1.0.2/255.255.255.0"}));
    std::vector<std::string> routes;
    for (auto* r : items<qx_net_route>(lk0->routes)) {
        routes.push_back(std::string(r->destination) + "/" + r->mask + " " + r->next_hop + " " +
                         std::to_string(r->metric));
        // The mask alone gives a route's length here; prefix_length stays 0 even for the /24 and
        // /16 routes.
        EXPECT_EQ(r->prefix_length, 0u);
    }
    // Destination order, reversed; the metric as the table gives it.
    EXPECT_EQ(routes, (std::vector<std::string>{"10.9.0.0/255.255.0.0 10.1.0.4 4294967295",
                                                "10.1.0.0/255.255.255.0 0.0.0.0 0",
                                                "0.0.0.0/0.0.0.0 10.1.0.1 5"}));
    ASSERT_NE(lk0->best_ipv4_route, nullptr);
    EXPECT_STREQ(lk0->best_ipv4_route->destination, "10.1.0.0");  // on-link routes count too
    EXPECT_EQ(lk0->best_ipv6_route, nullptr);
    qx_net_adapter_list_free(list);
}

TEST_F(Adapters, EqualDefaultRoutesPreferTheLaterOne)
{
    ASSERT_TRUE(nettest::run({"ip route append default via 10.1.0.4 dev lk0 metric 5"}));
    std::vector<Row> rows;
    for (const auto& r : ip_routes("lk0", false))
        if (r.prefix == 0)
            rows.push_back(r);
    ASSERT_EQ(rows.size(), 2u);
    const Row* later = best_of(rows, 2);
    ASSERT_NE(later, nullptr);

    qx_dlist* list = qx_net_adapter_list_with_routes2(2, true);
    qx_net_adapter* lk0 = find(list, "lk0");
    ASSERT_TRUE(lk0 && lk0->best_ipv4_route);
    EXPECT_EQ(qx_dlist_length(lk0->routes), 2u);
    EXPECT_EQ(lk0->best_ipv4_route->next_hop, later->next_hop);
    qx_net_adapter_list_free(list);

    qx_net_adapter* by_name = qx_net_get_adapter_by_name("lk0");
    ASSERT_TRUE(by_name && by_name->best_ipv4_route);
    EXPECT_STREQ(by_name->best_ipv4_route->next_hop, "10.1.0.4");  // sorted by next hop
    EXPECT_EQ(qx_net_adapter_free(by_name), 0);
}

TEST_F(Adapters, ByNameIsExact)
{
    qx_net_adapter* a = qx_net_get_adapter_by_name("lk0");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "lk0");
    ASSERT_NE(a->best_ipv4_route, nullptr);
    // The on-link route with metric 0, which the older list picks as best, is not chosen here: the
    // lookup gives the default route.
    EXPECT_STREQ(a->best_ipv4_route->next_hop, "10.1.0.1");
    ASSERT_NE(a->primary_ipv4, nullptr);
    EXPECT_STREQ(a->primary_ipv4->text, "10.1.0.2");
    qx_net_adapter_free(a);
    EXPECT_EQ(qx_net_get_adapter_by_name("LK0"), nullptr);
    EXPECT_EQ(qx_net_get_adapter_by_name("lk"), nullptr);
    EXPECT_EQ(qx_net_get_adapter_by_name(nullptr), nullptr);
}

// Every allocation of a build failing in turn: each gives null with the
// warning and leaves nothing behind (the leak checker sees the rest).
int g_allocations = 0;
int g_fail_at = 0;
// Fails exactly one call and lets later ones succeed, so the cleanup after a failure runs with
// working memory. With g_fail_at at 3, calls 1 and 2 succeed and the third returns null.
void* failing_malloc(size_t size)
{
    return ++g_allocations == g_fail_at ? nullptr : malloc(size);
}
// Shares the counter with failing_malloc, so both kinds of allocation form one numbered sequence.
char* failing_strdup(const char* text)
{
    return ++g_allocations == g_fail_at ? nullptr : strdup(text);
}

TEST_F(Adapters, AllocationFailuresFreeEverything)
{
    // The unary plus turns each lambda into a function pointer; two lambdas have different types
    // and could not share one initializer list otherwise.
    for (auto build : {+[] { return qx_net_adapter_list_with_routes2(0, false); },
                       +[] { return qx_net_adapter_list_with_routes(false); }}) {
        // Has no end condition: a build that makes 30 allocations is failed at 1 to 30, and at 31
        // no call is hit, so it succeeds and the loop breaks.
        for (g_fail_at = 1;; ++g_fail_at) {
            g_allocations = 0;
            lktest::capture_log();
            // The failing hooks are in place for the build alone; the normal ones are back before
            // the result is checked and freed.
            qx_set_allocator(failing_malloc, free, failing_strdup);
            qx_dlist* list = build();
            qx_set_allocator(malloc, free, strdup);
            if (g_allocations < g_fail_at) {
                ASSERT_NE(list, nullptr);
                qx_net_adapter_list_free(list);
                break;
            }
            EXPECT_EQ(list, nullptr) << "allocation " << g_fail_at;
            EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "malloc failed")) << "allocation " << g_fail_at;
            qx_net_adapter_list_free(list);
        }
        // After the loop the counter is one past the number of allocations, so this demands at
        // least 20 failure points and keeps the test from passing on a build that hardly
        // allocates.
        EXPECT_GT(g_fail_at, 20);
    }
}

// Uses no fixture, so no veth pair exists and there is nothing but loopback, which the lists leave
// out. The builders then return null instead of an empty list, and looking up lo by name finds
// nothing either.
TEST(AdaptersLoopbackOnly, GivesNoList)
{
    lktest::capture_log();
    EXPECT_EQ(get_adapter_addresses_list(0), nullptr);
    EXPECT_EQ(qx_net_adapter_list_with_routes2(0, true), nullptr);
    EXPECT_EQ(qx_net_adapter_list_with_routes(false), nullptr);
    EXPECT_EQ(qx_net_get_adapter_by_name("lo"), nullptr);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "GetInterfaceInfo failed (232l)"));
}

// A keyword may stand anywhere in the description and in any letter case, so myvpn0 matches, but V
// P N with spaces does not. A null description is not a VPN.
TEST(AdapterHelpers, VpnDescriptions)
{
    struct Case {
        const char* description;
        bool vpn;
    } cases[] = {
        {"Lumeno Secure Client", true}, {"LuMeNo", true},     {"Cisco AnyConnect VPN", true},
        {"myvpn0", true},               {"IPSec tunnel", true}, {"Nortel Extranet", true},
        {"NOC Extranet Access", true},  {"Intel Ethernet", false}, {"V P N", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        qx_net_adapter a{};
        a.description = const_cast<char*>(c.description);
        EXPECT_EQ(qx_net_is_vpn_adapter(&a), c.vpn) << (c.description ? c.description : "(null)");
    }
    // Only the first 255 characters are looked at.
    std::string tail = std::string(255, 'x') + "vpn";
    qx_net_adapter a{};
    // The keyword starts at index 255, just past the last character examined, so it must go
    // unseen.
    a.description = tail.data();
    EXPECT_FALSE(qx_net_is_vpn_adapter(&a));
    EXPECT_FALSE(qx_net_is_vpn_adapter(nullptr));
}

// A prefix of 9 fills the first byte and one bit of the second, which gives 255.128.0.0. Lengths
// above 32 give null, and qx_free is then called with null.
TEST(AdapterHelpers, MasksAndTexts)
{
    struct Case {
        uint32_t prefix;
        const char* mask;
    } cases[] = {{0, "0.0.0.0"},          {1, "128.0.0.0"},       {9, "255.128.0.0"},
                 {24, "255.255.255.0"},   {31, "255.255.255.254"}, {32, "255.255.255.255"},
                 {33, nullptr},           {0xFFFFFFFF, nullptr}};
    for (const auto& c : cases) {
        char* mask = qx_net_prefix_to_mask(c.prefix);
        if (c.mask)
            EXPECT_STREQ(mask, c.mask) << c.prefix;
        else
            EXPECT_EQ(mask, nullptr) << c.prefix;
        qx_free(mask);
    }

    char buffer[64] = "junk";
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &six.sin6_addr);
    six.sin6_scope_id = 3;
    EXPECT_STREQ(qx_net_sockaddr_to_text(reinterpret_cast<sockaddr*>(&six), buffer, sizeof buffer), "fe80::1");
    // buffer still holds fe80::1 from the call above, so the empty string proves that an unknown
    // family clears it.
    sockaddr unknown{};
    unknown.sa_family = AF_UNIX;
    EXPECT_STREQ(qx_net_sockaddr_to_text(&unknown, buffer, sizeof buffer), "");
    EXPECT_EQ(qx_net_sockaddr_to_text(&unknown, nullptr, 10), nullptr);

    char host[256];
    EXPECT_EQ(qx_gethostname(host, sizeof host), 0);
    EXPECT_STREQ(host, "lktest");
    EXPECT_EQ(qx_gethostname(nullptr, 10), -1);
    EXPECT_EQ(qx_gethostname(host, 0), -1);
}

}  // namespace
