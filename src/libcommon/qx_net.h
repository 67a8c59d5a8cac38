// The machine's network adapters with their addresses and routes, the DHCP
// refresh of an adapter, wireless and 802.1X state, address tests and
// conversions, the host's addresses, MAC addresses and open ports.
//
// Families in records and arguments are 2 (IPv4) and 23 (IPv6). Socket
// addresses in records are native (sockaddr_in / sockaddr_in6), usable with
// the socket calls as they stand. Adapters are the kernel's interfaces: the
// name is the interface name ("eth0"), the description the interface's alias
// when the administrator set one, else its name; the loopback interface is
// never listed.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "libcommon/qx_list.h"

enum : uint32_t {
    QX_NET_FAMILY_ANY = 0,
    QX_NET_FAMILY_INET = 2,
    QX_NET_FAMILY_INET6 = 23,
};

// Adapter kinds.
enum : uint32_t {
    QX_NET_KIND_OTHER = 0,
    QX_NET_KIND_LOOPBACK = 1,
    QX_NET_KIND_ETHERNET = 2,  // Ethernet and IEEE 802.11
    QX_NET_KIND_PPP = 3,
};

// Operational status of an interface.
enum : uint32_t {
    QX_NET_OPER_UP = 1,
    QX_NET_OPER_DOWN = 2,
    QX_NET_OPER_TESTING = 3,
    QX_NET_OPER_UNKNOWN = 4,
    QX_NET_OPER_DORMANT = 5,
    QX_NET_OPER_NOT_PRESENT = 6,
    QX_NET_OPER_LOWER_LAYER_DOWN = 7,
};

// One entry of the interface table: the handle by which an adapter's DHCP
// lease is released and renewed.
struct qx_net_if_map {
    uint32_t index;
    char16_t name[128];
};
static_assert(sizeof(qx_net_if_map) == 260);

struct qx_net_address {
    uint32_t family;
    sockaddr* addr;        // heap
    uint32_t addr_length;
    char* text;            // without scope
    char* mask;            // only in qx_net_adapter_list_with_routes' records
};

struct qx_net_route {
    uint32_t family;
    char* destination;
    char* next_hop;        // "0.0.0.0" or "::" for a route on the link
    char* mask;            // IPv4 routes only
    uint32_t metric;
    sockaddr* next_hop_addr;  // heap
    uint32_t next_hop_addr_length;
    uint32_t prefix_length;   // 0 in qx_net_adapter_list_with_routes' records
};

struct qx_net_adapter {
    uint32_t index;
    uint32_t ipv6_index;   // 0 in qx_net_adapter_list_with_routes' records
    uint32_t kind;
    char* name;
    char* description;
    uint8_t* mac;          // null when the interface has no hardware address
    uint32_t mac_length;
    char* mac_text;        // "aa:bb:..." lower case
    uint32_t dhcp;         // 1 when an IPv4 address of the adapter is a DHCP lease
    uint32_t wireless;
    qx_net_address* primary_ipv4;   // not owned: one of addresses
    qx_net_route* best_ipv4_route;  // not owned: one of routes
    qx_net_route* best_ipv6_route;
    qx_dlist* addresses;   // of qx_net_address*
    qx_dlist* routes;      // of qx_net_route*
    qx_net_if_map* if_map; // all zero when the interface table has no entry for it
    uint32_t oper_status;  // 0 in qx_net_adapter_list_with_routes' records
};

// ---- adapter lists --------------------------------------------------------------
// Each list holds qx_net_adapter* in the reverse of the kernel's order (every
// element is put in front), and so do the address and route lists of a record.
// Null when there is no adapter or the listing failed.

// family: 0 both, 2 IPv4, 23 IPv6; with default_only only routes of prefix 0.
qx_dlist* qx_net_adapter_list_with_routes2(uint32_t family, bool default_only);
// IPv4 only, with masks; routes in destination order; default_only keeps the
// routes whose destination is 0.0.0.0.
qx_dlist* qx_net_adapter_list_with_routes(bool default_only);
qx_dlist* get_adapter_addresses_list(uint32_t family);
void qx_net_adapter_list_free(qx_dlist* list);
int qx_net_adapter_free(qx_net_adapter* adapter);
// Best routes and primary address of a record, from its lists.
void qx_net_select_defaults(qx_net_adapter* adapter);
// A record of qx_net_adapter_list_with_routes(true) whose name equals `name`
// exactly; the caller frees it with qx_net_adapter_free.
qx_net_adapter* qx_net_get_adapter_by_name(const char* name);
bool qx_net_is_vpn_adapter(const qx_net_adapter* adapter);

// Release then renew the adapter's DHCP lease through the system DHCP client.
// 0 (also for an adapter without DHCP, which is left alone), or -1.
int qx_net_dhcp_refresh_adapter(qx_net_adapter* adapter);
int qx_net_dhcp_refresh_adapters(qx_dlist* list);

int qx_gethostname(char* buffer, int size);
// A heap text (qx_free) of the dotted mask for prefix lengths 0 to 32, else null.
char* qx_net_prefix_to_mask(uint32_t prefix_length);
// AF_INET or AF_INET6 address as text; any other family leaves the buffer
// empty. Returns the buffer.
char* qx_net_sockaddr_to_text(const sockaddr* addr, char* buffer, size_t size);

// ---- wireless -------------------------------------------------------------------
// Over NetworkManager on the system bus. Failures: -1 no system bus (the
// wireless interface cannot be loaded), -2 NetworkManager cannot be reached
// (logged at info level when it is not running), -3 its devices cannot be
// listed.

// 0 when a connected wireless interface uses 802.1X, else 1; count gets the
// number of connected wireless interfaces looked at.
int qx_net_wlan_dot1x_active(int* count);
// Not supported here: -1, outputs untouched.
int qx_net_get_dot1x_state(const char* interface_name, int* wireless, int* dot1x);
// 0 with the SSID of the first connected wireless interface (size at least
// 32), 1 when there is none.
int qx_net_get_ssid(char* buffer, size_t size);

// ---- address tests and conversions ----------------------------------------------
// 0 for yes, -1 for no or unparsable input.
int ip_is_within_range(const char* host, const char* start, const char* end);
int ip_matches_net(const char* address, const char* network, const char* mask);
int ip_is_within_range6(const char* host, const char* start, const char* end);
int ip_matches_net6(const char* address, const char* network, const char* mask);
// Also takes "[addr]", "[addr]:port" and "addr%scope".
int qx_inet_pton6(const char* text, uint8_t* out16);
// family 2 (4 bytes) or 23 (16 bytes); 0 or -1.
int qx_inet_ntop(uint32_t family, const void* address, char* buffer, size_t size);

// ---- host addresses and ports ---------------------------------------------------
// Lists are qx_list lists of heap elements (qx_free), null when empty.

// Appends the text (256-byte element) of every interface address of the
// family (2, 23, anything else both), loopback included; 0 when one was added.
int qx_get_interface_addrs(qx_list* list, uint32_t family);
qx_list* get_local_ip6_addrs();
// The IPv4 addresses the host name resolves to.
qx_list* qx_net_get_host_ip_list();
// 6-byte MAC copies of every Ethernet or wireless interface; an empty list
// when there is none.
qx_list* qx_net_get_mac_list();
// Port texts (6-byte elements) of listening TCP and bound UDP sockets, in
// local address and port order; a UDP port appears once per local address.
qx_list* get_local_open_ports();  // TCP then UDP, IPv4
qx_list* get_local_open_tcp_ports();
qx_list* get_local_open_udp_ports();
qx_list* get_local_open_tcp6_ports();
qx_list* get_local_open_udp6_ports();
// Heap text (qx_free) of the next hop of the lowest-metric IPv4 default route.
char* qx_net_get_default_gateway();
