// The machine's interfaces, addresses, routes and neighbours as the kernel's
// routing socket (rtnetlink) reports them, in the kernel's own order, and the
// system DHCP client driven for one interface.
//
// Everything is read from the network namespace of the calling process.
// Functions return 0 or a positive errno value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat::net {

struct Link {
    uint32_t index = 0;
    std::string name;
    std::string alias;        // the administrator's description ("ip link set ... alias")
    uint16_t type = 0;        // ARPHRD_*
    uint32_t flags = 0;       // IFF_*
    uint8_t operstate = 0;    // IF_OPER_*
    std::vector<uint8_t> mac; // empty when the link has no hardware address
    bool wireless = false;
};

struct Address {
    uint32_t index = 0;
    int family = 0;           // AF_INET or AF_INET6
    uint8_t addr[16] = {};
    uint8_t prefix_len = 0;
    uint32_t flags = 0;       // IFA_F_*; without IFA_F_PERMANENT the address holds a lease
};

struct Route {
    int family = 0;
    uint8_t dst[16] = {};
    uint8_t dst_len = 0;
    uint8_t gateway[16] = {}; // all zero for a route on the link
    uint32_t index = 0;       // outgoing interface
    uint32_t metric = 0;      // the route's priority
};

struct Neighbour {
    uint32_t index = 0;
    int family = 0;
    uint8_t addr[16] = {};
    std::vector<uint8_t> lladdr;
    uint16_t state = 0;       // NUD_*
};

int links(std::vector<Link>& out);
// family: AF_UNSPEC for both.
int addresses(int family, std::vector<Address>& out);
// The unicast routes of the main table; a route over several next hops gives
// one entry per next hop.
int routes(int family, std::vector<Route>& out);
int neighbours(int family, std::vector<Neighbour>& out);
int delete_neighbour(uint32_t index, int family, const uint8_t* addr);
// Has the kernel resolve the neighbour on the link (its own ARP request or
// neighbour solicitation), making an entry for it when there is none. Returns
// once the request is under way; the entry's state tells the outcome.
int resolve_neighbour(uint32_t index, int family, const uint8_t* addr);

// A routing socket that becomes readable when a route (routes = true) or an
// interface or its addresses change; the caller reads and discards the
// messages (drain_changes) and closes it. -1 with errno on failure.
int open_change_socket(bool routes);
// Reads every waiting message without blocking; true when one was a change.
bool drain_changes(int fd);
// The same for a route change socket; *default_route (when given) tells
// whether one of the messages was about a default route (destination prefix
// 0), or whether messages were lost, which may have hidden one.
bool drain_route_changes(int fd, bool* default_route);

// The system DHCP client (/sbin/dhclient), run for one interface with the
// pid and lease files the system's own interface scripts use. release lets the
// lease go and stops the client that keeps it; renew asks for a lease once and
// leaves the client running to keep it. 0, ENOENT when the client is not
// installed, EINVAL for a name that is no interface, or EIO when the client
// reports failure.
int dhcp_release(const char* ifname);
int dhcp_renew(const char* ifname);

}  // namespace plat::net
