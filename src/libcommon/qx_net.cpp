// Adapter lists with addresses and routes, the DHCP refresh and the host name.
#include "libcommon/qx_net.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"
#include "platform/net.h"

namespace {

// The platform's interface types, from which kind and wireless flag follow.
enum : uint32_t {
    IF_TYPE_OTHER = 1,
    IF_TYPE_ETHERNET = 6,
    IF_TYPE_PPP = 23,
    IF_TYPE_LOOPBACK = 24,
    IF_TYPE_PROP_VIRTUAL = 53,
    IF_TYPE_IEEE80211 = 71,
    IF_TYPE_TUNNEL = 131,
};

constexpr uint32_t kNoData = 232;  // the interface table is empty

uint32_t interface_type(const plat::net::Link& link) {
    switch (link.type) {
        case ARPHRD_ETHER: return link.wireless ? IF_TYPE_IEEE80211 : IF_TYPE_ETHERNET;
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_RADIOTAP: return IF_TYPE_IEEE80211;
        case ARPHRD_PPP: return IF_TYPE_PPP;
        case ARPHRD_LOOPBACK: return IF_TYPE_LOOPBACK;
        case ARPHRD_NONE: return IF_TYPE_PROP_VIRTUAL;  // tun, wireguard
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE: return IF_TYPE_TUNNEL;
        default: return IF_TYPE_OTHER;
    }
}

uint32_t kind_of(uint32_t if_type) {
    switch (if_type) {
        case IF_TYPE_ETHERNET:
        case IF_TYPE_IEEE80211: return QX_NET_KIND_ETHERNET;
        case IF_TYPE_PPP: return QX_NET_KIND_PPP;
        case IF_TYPE_LOOPBACK: return QX_NET_KIND_LOOPBACK;
        default: return QX_NET_KIND_OTHER;
    }
}

uint32_t oper_status(const plat::net::Link& link) {
    switch (link.operstate) {
        case IF_OPER_UP: return QX_NET_OPER_UP;
        case IF_OPER_DOWN: return QX_NET_OPER_DOWN;
        case IF_OPER_TESTING: return QX_NET_OPER_TESTING;
        case IF_OPER_DORMANT: return QX_NET_OPER_DORMANT;
        case IF_OPER_NOTPRESENT: return QX_NET_OPER_NOT_PRESENT;
        case IF_OPER_LOWERLAYERDOWN: return QX_NET_OPER_LOWER_LAYER_DOWN;
        default:
            // Drivers without carrier reporting (tun, dummy) stay "unknown"
            // while they carry traffic.
            return (link.flags & IFF_RUNNING) != 0 ? QX_NET_OPER_UP : QX_NET_OPER_UNKNOWN;
    }
}

uint32_t wire_family(int af) { return af == AF_INET ? QX_NET_FAMILY_INET : QX_NET_FAMILY_INET6; }

bool family_wanted(uint32_t family, int af) {
    if (family == QX_NET_FAMILY_INET) return af == AF_INET;
    if (family == QX_NET_FAMILY_INET6) return af == AF_INET6;
    return true;
}

bool is_link_local6(const uint8_t* a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

// The dotted form of a heap-allocated IPv4 or IPv6 text.
char* text_of(int af, const uint8_t* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(af, bytes, text, sizeof text) == nullptr) return nullptr;
    return qx_strdup(text);
}

sockaddr* make_sockaddr(int af, const uint8_t* bytes, uint32_t scope, uint32_t* length) {
    if (af == AF_INET) {
        auto* sin = static_cast<sockaddr_in*>(qx_malloc(sizeof(sockaddr_in)));
        if (sin == nullptr) return nullptr;
        memset(sin, 0, sizeof *sin);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, bytes, 4);
        *length = sizeof *sin;
        return reinterpret_cast<sockaddr*>(sin);
    }
    auto* sin6 = static_cast<sockaddr_in6*>(qx_malloc(sizeof(sockaddr_in6)));
    if (sin6 == nullptr) return nullptr;
    memset(sin6, 0, sizeof *sin6);
    sin6->sin6_family = AF_INET6;
    memcpy(&sin6->sin6_addr, bytes, 16);
    sin6->sin6_scope_id = is_link_local6(bytes) ? scope : 0;
    *length = sizeof *sin6;
    return reinterpret_cast<sockaddr*>(sin6);
}

void free_address(qx_net_address* a) {
    if (a == nullptr) return;
    qx_free(a->addr);
    qx_free(a->text);
    qx_free(a->mask);
    qx_free(a);
}

void free_route(qx_net_route* r) {
    if (r == nullptr) return;
    qx_free(r->destination);
    qx_free(r->next_hop);
    qx_free(r->mask);
    qx_free(r->next_hop_addr);
    qx_free(r);
}

template <typename T>
T* zalloc() {
    void* p = qx_malloc(sizeof(T));
    if (p != nullptr) memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}

// Prepends, or frees the element and says so when the node cannot be had.
template <typename T>
bool prepend(qx_dlist** list, T* element) {
    qx_dlist* before = *list;
    qx_dlist* after = qx_dlist_prepend(before, element);
    if (after == before) return false;
    *list = after;
    return true;
}

// The interface table: every interface but the loopback, in the kernel's order.
struct InterfaceTable {
    std::vector<plat::net::Link> links;
    uint32_t status = 0;
};

InterfaceTable interface_table() {
    InterfaceTable t;
    int rc = plat::net::links(t.links);
    if (rc != 0) {
        t.status = static_cast<uint32_t>(rc);
        t.links.clear();
        return t;
    }
    t.links.erase(std::remove_if(t.links.begin(), t.links.end(),
                                 [](const plat::net::Link& l) { return l.type == ARPHRD_LOOPBACK; }),
                  t.links.end());
    if (t.links.empty()) t.status = kNoData;
    return t;
}

qx_net_if_map* make_if_map(const InterfaceTable& table, uint32_t index) {
    auto* map = zalloc<qx_net_if_map>();
    if (map == nullptr) return nullptr;
    for (const auto& link : table.links) {
        if (link.index != index) continue;
        map->index = link.index;
        qx_mb_to_wide(map->name, link.name.c_str(), 128);
        break;
    }
    return map;
}

bool has_lease(const std::vector<plat::net::Address>& addresses, uint32_t index) {
    // DHCP clients install their leases with a lifetime; the kernel marks
    // every address configured without one as permanent.
    for (const auto& a : addresses)
        if (a.index == index && a.family == AF_INET && (a.flags & IFA_F_PERMANENT) == 0) return true;
    return false;
}

// A record with the fields common to both builders; null on allocation failure.
qx_net_adapter* new_record(const plat::net::Link& link, bool dhcp) {
    auto* r = zalloc<qx_net_adapter>();
    if (r == nullptr) return nullptr;
    const uint32_t type = interface_type(link);
    r->index = link.index;
    r->kind = kind_of(type);
    r->wireless = type == IF_TYPE_IEEE80211 ? 1 : 0;
    r->name = qx_strdup(link.name.c_str());
    std::string description = link.alias.empty() ? link.name : link.alias;
    if (description.size() > 1023) description.resize(1023);
    r->description = qx_strdup(description.c_str());
    r->dhcp = dhcp ? 1 : 0;
    bool ok = r->name != nullptr && r->description != nullptr;
    if (ok && !link.mac.empty()) {
        r->mac = static_cast<uint8_t*>(qx_malloc(link.mac.size()));
        r->mac_text = static_cast<char*>(qx_malloc(link.mac.size() * 3));
        if (r->mac != nullptr && r->mac_text != nullptr) {
            memcpy(r->mac, link.mac.data(), link.mac.size());
            r->mac_length = static_cast<uint32_t>(link.mac.size());
            for (size_t i = 0; i < link.mac.size(); ++i)
                snprintf(r->mac_text + i * 3, 4, i + 1 < link.mac.size() ? "%02x:" : "%02x", link.mac[i]);
        } else {
            ok = false;
        }
    }
    if (!ok) {
        qx_net_adapter_free(r);
        return nullptr;
    }
    return r;
}

qx_net_address* new_address(const plat::net::Address& a, bool with_mask) {
    auto* out = zalloc<qx_net_address>();
    if (out == nullptr) return nullptr;
    out->family = wire_family(a.family);
    char text[1024];
    if (a.family == AF_INET) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        memcpy(&sin.sin_addr, a.addr, 4);
        qx_net_sockaddr_to_text(reinterpret_cast<sockaddr*>(&sin), text, sizeof text);
        in_addr parsed{};
        inet_pton(AF_INET, text, &parsed);
        out->addr = make_sockaddr(AF_INET, reinterpret_cast<const uint8_t*>(&parsed), 0, &out->addr_length);
    } else {
        out->addr = make_sockaddr(AF_INET6, a.addr, a.index, &out->addr_length);
        if (out->addr != nullptr) qx_net_sockaddr_to_text(out->addr, text, sizeof text);
    }
    out->text = qx_strdup(text);
    if (with_mask) out->mask = qx_net_prefix_to_mask(a.prefix_len);
    if (out->addr == nullptr || out->text == nullptr || (with_mask && out->mask == nullptr)) {
        free_address(out);
        return nullptr;
    }
    return out;
}

qx_net_route* new_route(const plat::net::Route& row, bool windows_metric, bool with_prefix) {
    auto* r = zalloc<qx_net_route>();
    if (r == nullptr) return nullptr;
    r->family = wire_family(row.family);
    r->destination = text_of(row.family, row.dst);
    r->next_hop = text_of(row.family, row.gateway);
    r->metric = row.metric;
    // A metric with every bit set stands for "none".
    if (windows_metric && r->metric == 0xFFFFFFFFu) r->metric = 0;
    r->next_hop_addr = make_sockaddr(row.family, row.gateway, row.index, &r->next_hop_addr_length);
    if (with_prefix) r->prefix_length = row.dst_len;
    bool ok = r->destination != nullptr && r->next_hop != nullptr && r->next_hop_addr != nullptr;
    if (ok && row.family == AF_INET) {
        r->mask = qx_net_prefix_to_mask(row.dst_len);
        ok = r->mask != nullptr;
    }
    if (!ok) {
        free_route(r);
        return nullptr;
    }
    return r;
}

// Attaches every row to the records of its interface; false on allocation failure.
bool attach_routes(qx_dlist* list, const std::vector<plat::net::Route>& rows, bool windows_metric,
                   bool with_prefix, const std::function<bool(const plat::net::Route&)>& keep) {
    for (const auto& row : rows) {
        if (!keep(row)) continue;
        for (qx_dlist* n = list; n != nullptr; n = n->next) {
            auto* adapter = static_cast<qx_net_adapter*>(n->data);
            if (adapter->index != row.index) continue;
            qx_net_route* route = new_route(row, windows_metric, with_prefix);
            if (route == nullptr || !prepend(&adapter->routes, route)) {
                free_route(route);
                return false;
            }
        }
    }
    return true;
}

void select_all(qx_dlist* list) {
    for (qx_dlist* n = list; n != nullptr; n = n->next)
        qx_net_select_defaults(static_cast<qx_net_adapter*>(n->data));
}

std::string lower(const char* text, size_t limit) {
    std::string s(text, strnlen(text, limit));
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string if_map_name(const qx_net_if_map* map) {
    char name[512];
    qx_wide_to_mb(name, map->name, sizeof name);
    return name;
}

}  // namespace

qx_dlist* get_adapter_addresses_list(uint32_t family) {
    const char* fn = "get_adapter_addresses_list";
    InterfaceTable table = interface_table();
    if (table.status != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "GetInterfaceInfo failed (%ul)", table.status);
        return nullptr;
    }
    std::vector<plat::net::Link> links;
    std::vector<plat::net::Address> addresses;
    int rc = plat::net::links(links);
    if (rc == 0) rc = plat::net::addresses(AF_UNSPEC, addresses);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "GetAdaptersAddresses failed (%ul)", static_cast<unsigned>(rc));
        return nullptr;
    }
    qx_dlist* list = nullptr;
    for (const auto& link : links) {
        if (link.type == ARPHRD_LOOPBACK) continue;
        qx_net_adapter* r = new_record(link, has_lease(addresses, link.index));
        bool ok = r != nullptr && prepend(&list, r);
        if (ok) {
            r->ipv6_index = link.index;
            r->oper_status = oper_status(link);
            for (const auto& a : addresses) {
                if (a.index != link.index || !family_wanted(family, a.family)) continue;
                qx_net_address* address = new_address(a, false);
                if (address == nullptr || !prepend(&r->addresses, address)) {
                    free_address(address);
                    ok = false;
                    break;
                }
            }
        } else {
            qx_net_adapter_free(r);
        }
        if (ok) {
            r->if_map = make_if_map(table, link.index);
            ok = r->if_map != nullptr;
        }
        if (!ok) {
            QX_LOG(QX_LOG_WARN, fn, "malloc failed");
            qx_net_adapter_list_free(list);
            return nullptr;
        }
    }
    return list;
}

qx_dlist* qx_net_adapter_list_with_routes2(uint32_t family, bool default_only) {
    qx_dlist* list = get_adapter_addresses_list(family);
    if (list == nullptr) return nullptr;
    const int af = family == QX_NET_FAMILY_INET ? AF_INET : family == QX_NET_FAMILY_INET6 ? AF_INET6 : AF_UNSPEC;
    std::vector<plat::net::Route> rows;
    // Without a routing table the adapters still come back, without routes.
    if (plat::net::routes(af, rows) == 0) {
        bool ok = attach_routes(list, rows, true, true, [&](const plat::net::Route& row) {
            return !default_only || row.dst_len == 0;
        });
        if (!ok) {
            QX_LOG(QX_LOG_WARN, "qx_net_adapter_list_with_routes2", "malloc failed");
            qx_net_adapter_list_free(list);
            return nullptr;
        }
    }
    select_all(list);
    return list;
}

qx_dlist* qx_net_adapter_list_with_routes(bool default_only) {
    const char* fn = "qx_net_adapter_list_with_routes";
    InterfaceTable table = interface_table();
    if (table.status != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "GetInterfaceInfo failed (%ul)", table.status);
        return nullptr;
    }
    std::vector<plat::net::Address> addresses;
    if (plat::net::addresses(AF_INET, addresses) != 0) return nullptr;
    qx_dlist* list = nullptr;
    for (const auto& link : table.links) {
        qx_net_adapter* r = new_record(link, has_lease(addresses, link.index));
        if (r == nullptr || !prepend(&list, r)) {
            qx_net_adapter_free(r);
            QX_LOG(QX_LOG_WARN, fn, "malloc failed");
            qx_net_adapter_list_free(list);
            return nullptr;
        }
        bool ok = true;
        for (const auto& a : addresses) {
            if (a.index != link.index) continue;
            qx_net_address* address = new_address(a, true);
            if (address == nullptr || !prepend(&r->addresses, address)) {
                free_address(address);
                ok = false;
                break;
            }
        }
        if (ok) {
            r->if_map = make_if_map(table, link.index);
            ok = r->if_map != nullptr;
        }
        if (!ok) {
            QX_LOG(QX_LOG_WARN, fn, "malloc failed");
            qx_net_adapter_list_free(list);
            return nullptr;
        }
    }
    std::vector<plat::net::Route> rows;
    int rc = plat::net::routes(AF_INET, rows);
    if (rc != 0) {
        qx_set_last_error(rc);
        QX_LOG_LAST_ERROR(QX_LOG_WARN, fn, "GetIpForwardTable");
    } else {
        // The table comes sorted: destination, prefix, next hop.
        auto key = [](const plat::net::Route& r) {
            uint32_t dst, gw;
            memcpy(&dst, r.dst, 4);
            memcpy(&gw, r.gateway, 4);
            return std::make_tuple(ntohl(dst), r.dst_len, ntohl(gw));
        };
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const plat::net::Route& a, const plat::net::Route& b) { return key(a) < key(b); });
        bool ok = attach_routes(list, rows, false, false, [&](const plat::net::Route& row) {
            static const uint8_t zero[4] = {};
            return !default_only || memcmp(row.dst, zero, 4) == 0;
        });
        if (!ok) {
            QX_LOG(QX_LOG_WARN, fn, "malloc failed");
            qx_net_adapter_list_free(list);
            return nullptr;
        }
    }
    select_all(list);
    return list;
}

void qx_net_select_defaults(qx_net_adapter* adapter) {
    if (adapter == nullptr) return;
    adapter->best_ipv4_route = nullptr;
    adapter->best_ipv6_route = nullptr;
    adapter->primary_ipv4 = nullptr;
    for (qx_dlist* n = adapter->routes; n != nullptr; n = n->next) {
        auto* r = static_cast<qx_net_route*>(n->data);
        if (r == nullptr || r->next_hop_addr == nullptr) continue;
        qx_net_route** best = r->family == QX_NET_FAMILY_INET    ? &adapter->best_ipv4_route
                              : r->family == QX_NET_FAMILY_INET6 ? &adapter->best_ipv6_route
                                                                 : nullptr;
        if (best != nullptr && (*best == nullptr || r->metric < (*best)->metric)) *best = r;
    }
    for (qx_dlist* n = adapter->addresses; n != nullptr; n = n->next) {
        auto* a = static_cast<qx_net_address*>(n->data);
        if (a != nullptr && a->family == QX_NET_FAMILY_INET && a->addr != nullptr) adapter->primary_ipv4 = a;
    }
}

int qx_net_adapter_free(qx_net_adapter* adapter) {
    if (adapter == nullptr) return 0;
    for (qx_dlist* n = adapter->addresses; n != nullptr; n = n->next)
        free_address(static_cast<qx_net_address*>(n->data));
    qx_dlist_free(adapter->addresses);
    for (qx_dlist* n = adapter->routes; n != nullptr; n = n->next) free_route(static_cast<qx_net_route*>(n->data));
    qx_dlist_free(adapter->routes);
    qx_free(adapter->name);
    qx_free(adapter->description);
    qx_free(adapter->mac);
    qx_free(adapter->mac_text);
    qx_free(adapter->if_map);
    qx_free(adapter);
    return 0;
}

void qx_net_adapter_list_free(qx_dlist* list) {
    for (qx_dlist* n = list; n != nullptr; n = n->next) qx_net_adapter_free(static_cast<qx_net_adapter*>(n->data));
    qx_dlist_free(list);
}

qx_net_adapter* qx_net_get_adapter_by_name(const char* name) {
    if (name == nullptr) return nullptr;
    qx_dlist* list = qx_net_adapter_list_with_routes(true);
    qx_net_adapter* found = nullptr;
    for (qx_dlist* n = list; n != nullptr; n = n->next) {
        auto* a = static_cast<qx_net_adapter*>(n->data);
        if (a != nullptr && a->name != nullptr && strcmp(a->name, name) == 0) {
            found = a;
            list = qx_dlist_remove(list, a);
            break;
        }
    }
    qx_net_adapter_list_free(list);
    return found;
}

bool qx_net_is_vpn_adapter(const qx_net_adapter* adapter) {
    if (adapter == nullptr || adapter->description == nullptr) return false;
    const std::string d = lower(adapter->description, 255);
    for (const char* word : {"lumeno", "vpn", "ipsec", "nortel", "noc extranet"})
        if (d.find(word) != std::string::npos) return true;
    return false;
}

int qx_net_dhcp_refresh_adapter(qx_net_adapter* adapter) {
    const char* fn = "qx_net_dhcp_refresh_adapter";
    if (adapter == nullptr || adapter->if_map == nullptr || adapter->name == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input\n");
        return -1;
    }
    if (adapter->dhcp != 1) {
        QX_LOG(QX_LOG_WARN, fn, "adapter (%s) is not configured for DHCP\n", adapter->name);
        return 0;
    }
    // The interface table's entry names the interface whose lease is renewed.
    const std::string ifname = if_map_name(adapter->if_map);
    int rc = plat::net::dhcp_release(ifname.c_str());
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "IpReleaseAddress failed (%ul)\n", static_cast<unsigned>(rc));
        return -1;
    }
    rc = plat::net::dhcp_renew(ifname.c_str());
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "IpRenewAddress failed (%ul)\n", static_cast<unsigned>(rc));
        return -1;
    }
    return 0;
}

int qx_net_dhcp_refresh_adapters(qx_dlist* list) {
    const char* fn = "qx_net_dhcp_refresh_adapters";
    if (list == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input\n");
        return -1;
    }
    for (qx_dlist* n = list; n != nullptr; n = n->next) {
        auto* a = static_cast<qx_net_adapter*>(n->data);
        if (a == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "invalid input\n");
            return -1;
        }
        if (a->dhcp != 1) {
            QX_LOG(QX_LOG_WARN, fn, "adapter is not configured for DHCP\n");
            continue;
        }
        if (qx_net_dhcp_refresh_adapter(a) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "qx_net_dhcp_refresh_adapter failed\n");
            return -1;
        }
    }
    return 0;
}

int qx_gethostname(char* buffer, int size) {
    if (buffer == nullptr || size < 1) return -1;
    if (gethostname(buffer, static_cast<size_t>(size)) != 0) {
        qx_save_last_error();
        return -1;
    }
    return 0;
}

char* qx_net_prefix_to_mask(uint32_t prefix_length) {
    if (prefix_length > 32) return nullptr;
    const uint32_t mask = prefix_length == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix_length);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF);
    return qx_strdup(text);
}

char* qx_net_sockaddr_to_text(const sockaddr* addr, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    memset(buffer, 0, size);
    if (addr == nullptr) return buffer;
    const socklen_t room = static_cast<socklen_t>(std::min<size_t>(size, 0x7FFFFFFF));
    if (addr->sa_family == AF_INET) {
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buffer, room) == nullptr)
            buffer[0] = '\0';
    } else if (addr->sa_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buffer, room) == nullptr)
            buffer[0] = '\0';
    }
    return buffer;
}
