// Address tests and conversions, the host's addresses and MAC addresses, the
// open ports and the default gateway.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_net.h"
#include "libcommon/qx_string.h"
#include "platform/net.h"

namespace {

bool parse4(const char* text, uint32_t* out) {
    if (text == nullptr) return false;
    in_addr_t a = inet_addr(text);
    // The parser answers the broadcast address and an error alike.
    if (a == INADDR_NONE) return false;
    *out = a;
    return true;
}

void halves(const uint8_t* a, uint64_t* high, uint64_t* low) {
    *high = 0;
    *low = 0;
    for (int i = 0; i < 8; ++i) *high = (*high << 8) | a[i];
    for (int i = 8; i < 16; ++i) *low = (*low << 8) | a[i];
}

bool all_zero(const uint8_t* a) {
    for (int i = 0; i < 16; ++i)
        if (a[i] != 0) return false;
    return true;
}

// ---- /proc/net socket tables ----

struct SocketRow {
    uint8_t local[16];
    uint16_t local_port;
    uint8_t remote[16];
    uint16_t remote_port;
    unsigned state;
};

// The kernel prints each 32-bit word of an address as the hex of its value
// in memory order.
bool parse_address(const char* hex, size_t words, uint8_t* out) {
    for (size_t w = 0; w < words; ++w) {
        char part[9] = {};
        memcpy(part, hex + w * 8, 8);
        char* end = nullptr;
        uint32_t value = static_cast<uint32_t>(strtoul(part, &end, 16));
        if (end != part + 8) return false;
        memcpy(out + w * 4, &value, 4);
    }
    return true;
}

bool read_table(const char* path, size_t words, std::vector<SocketRow>& rows) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) {
        qx_save_last_error();
        return false;
    }
    char line[512];
    bool header = true;
    const size_t hex = words * 8;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (header) {
            header = false;
            continue;
        }
        char local[40] = {}, remote[40] = {};
        unsigned lport = 0, rport = 0, state = 0;
        if (sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x", local, &lport, remote, &rport, &state) != 5)
            continue;
        if (strlen(local) != hex || strlen(remote) != hex) continue;
        SocketRow row{};
        if (!parse_address(local, words, row.local) || !parse_address(remote, words, row.remote)) continue;
        row.local_port = static_cast<uint16_t>(lport);
        row.remote_port = static_cast<uint16_t>(rport);
        row.state = state;
        rows.push_back(row);
    }
    fclose(f);
    // The platform's tables come sorted: local address and port, then remote.
    std::stable_sort(rows.begin(), rows.end(), [](const SocketRow& a, const SocketRow& b) {
        int c = memcmp(a.local, b.local, 16);
        if (c != 0) return c < 0;
        if (a.local_port != b.local_port) return a.local_port < b.local_port;
        c = memcmp(a.remote, b.remote, 16);
        if (c != 0) return c < 0;
        return a.remote_port < b.remote_port;
    });
    return true;
}

constexpr unsigned kTcpListen = 0x0A;

// The port texts of the rows; listening ones only for TCP. Null when empty.
qx_list* port_list(const std::vector<SocketRow>& rows, bool tcp) {
    qx_list* list = qx_list_create();
    if (list == nullptr) return nullptr;
    for (const auto& row : rows) {
        if (tcp && (row.state != kTcpListen || row.local_port == 0)) continue;
        auto* text = static_cast<char*>(qx_malloc(6));
        if (text == nullptr) break;
        snprintf(text, 6, "%d", row.local_port);
        if (qx_list_append(list, text) != 0) {
            qx_free(text);
            break;
        }
    }
    if (qx_list_length(list) == 0) {
        qx_list_free_nodes(list);
        return nullptr;
    }
    return list;
}

qx_list* ports(const char* path, size_t words, bool tcp, const char* failure) {
    std::vector<SocketRow> rows;
    if (!read_table(path, words, rows)) {
        if (failure != nullptr) QX_LOG(QX_LOG_ERROR, "get_local_open_ports", "%s", failure);
        return nullptr;
    }
    return port_list(rows, tcp);
}

}  // namespace

int ip_is_within_range(const char* host, const char* start, const char* end) {
    uint32_t h, s, e;
    if (!parse4(host, &h) || !parse4(start, &s) || !parse4(end, &e)) return -1;
    h = ntohl(h);
    s = ntohl(s);
    e = ntohl(e);
    return s <= h && h <= e ? 0 : -1;
}

int ip_matches_net(const char* address, const char* network, const char* mask) {
    uint32_t a, n;
    if (!parse4(address, &a) || !parse4(network, &n)) return -1;
    // An unparsable mask reads as all ones, as the parser answers for it.
    const uint32_t m = mask == nullptr ? INADDR_NONE : inet_addr(mask);
    return (a & m) == (n & m) ? 0 : -1;
}

int ip_is_within_range6(const char* host, const char* start, const char* end) {
    const char* fn = "ip_is_within_range6";
    if (host == nullptr || start == nullptr || end == nullptr) return -1;
    uint8_t h[16], s[16], e[16];
    if (qx_inet_pton6(host, h) != 0) {
        QX_LOG(QX_LOG_WARN, fn, "Failed to get the numeric format of the host '%s'", host);
        return -1;
    }
    if (qx_inet_pton6(start, s) != 0) {
        QX_LOG(QX_LOG_WARN, fn, "Failed to get the numeric format of the start '%s'", start);
        return -1;
    }
    if (qx_inet_pton6(end, e) != 0) {
        QX_LOG(QX_LOG_WARN, fn, "Failed to get the numeric format of the end '%s'", end);
        return -1;
    }
    uint64_t hh, hl, sh, sl, eh, el;
    halves(h, &hh, &hl);
    halves(s, &sh, &sl);
    halves(e, &eh, &el);
    if (hh > sh && hh < eh) {
        QX_LOG(QX_LOG_DEBUG, fn, "Most significant bits in range");
        return 0;
    }
    if (hh < sh || hh > eh) {
        QX_LOG(QX_LOG_DEBUG, fn, "Most Significant 64 bits don't match");
        return -1;
    }
    const bool above_start = hh > sh || hl >= sl;
    const bool below_end = hh < eh || hl <= el;
    if (above_start && below_end) return 0;
    QX_LOG(QX_LOG_DEBUG, fn, "Bytes not in range");
    return -1;
}

int ip_matches_net6(const char* address, const char* network, const char* mask) {
    const char* fn = "ip_matches_net6";
    if (address == nullptr || network == nullptr || mask == nullptr) return -1;
    QX_LOG(QX_LOG_DEBUG, fn, "Addr : %s ; Network : %s ; Mask : %s", address, network, mask);
    uint8_t a[16] = {}, n[16] = {}, m[16] = {};
    const bool a_ok = qx_inet_pton6(address, a) == 0;
    const bool n_ok = qx_inet_pton6(network, n) == 0;
    const bool m_ok = qx_inet_pton6(mask, m) == 0;
    // The unspecified network matches any address; a network text that does
    // not parse is no network at all.
    if (n_ok && all_zero(n)) {
        QX_LOG(QX_LOG_DEBUG, fn, "Returning success because network address passed in is all zeroes");
        return 0;
    }
    if (!a_ok || !n_ok || !m_ok) {
        QX_LOG(QX_LOG_WARN, fn, "Failed to get numeric version of IPV6");
        return -1;
    }
    for (int i = 0; i < 16; ++i) {
        if ((a[i] & m[i]) != (n[i] & m[i])) {
            QX_LOG(QX_LOG_DEBUG, fn, "Mask check failure");
            return -1;
        }
    }
    return 0;
}

int qx_inet_pton6(const char* text, uint8_t* out16) {
    const char* fn = "qx_inet_pton6";
    if (text == nullptr || out16 == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Null inputs");
        return -1;
    }
    // The socket-address forms: "[addr]", "[addr]:port", "addr%scope".
    std::string s(text);
    bool ok = true;
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find(']');
        if (close == std::string::npos) {
            ok = false;
        } else {
            const std::string rest = s.substr(close + 1);
            if (!rest.empty()) {
                ok = rest.size() > 1 && rest.size() <= 6 && rest[0] == ':' &&
                     rest.find_first_not_of("0123456789", 1) == std::string::npos && std::stoul(rest.substr(1)) <= 65535;
            }
            s = s.substr(1, close - 1);
        }
    }
    if (const size_t pct = s.find('%'); ok && pct != std::string::npos) {
        ok = pct + 1 < s.size();
        s.resize(pct);
    }
    in6_addr a{};
    if (ok && inet_pton(AF_INET6, s.c_str(), &a) == 1) {
        memcpy(out16, &a, 16);
        return 0;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "WSAStringToAddress failed for %s.  Code %d", text, EINVAL);
    QX_LOG(QX_LOG_DEBUG, fn, "The returned size of addr is : %d", static_cast<int>(sizeof(sockaddr_in6)));
    return -1;
}

int qx_inet_ntop(uint32_t family, const void* address, char* buffer, size_t size) {
    const char* fn = "qx_inet_ntop";
    if (address == nullptr || buffer == nullptr || size == 0) return -1;
    if (family == QX_NET_FAMILY_INET) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, address, text, sizeof text) == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "inet_ntoa failed");
            return -1;
        }
        qx_strlcpy(buffer, text, size);
        return 0;
    }
    if (family == QX_NET_FAMILY_INET6) {
        const socklen_t room = static_cast<socklen_t>(std::min<size_t>(size, 0x7FFFFFFF));
        if (inet_ntop(AF_INET6, address, buffer, room) == nullptr) {
            QX_LOG(QX_LOG_DEBUG, fn, "inet_ntop failed");
            buffer[0] = '\0';
            return -1;
        }
        return 0;
    }
    return -1;
}

int qx_get_interface_addrs(qx_list* list, uint32_t family) {
    const char* fn = "qx_get_interface_addrs";
    if (list == nullptr) {
        QX_LOG(QX_LOG_DEBUG, fn, "Improper inputs");
        return -1;
    }
    if (family != QX_NET_FAMILY_INET && family != QX_NET_FAMILY_INET6) family = QX_NET_FAMILY_ANY;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        qx_save_last_error();
        QX_LOG(QX_LOG_DEBUG, fn, "GetAdapterAdresses failed");
        return -1;
    }
    int added = 0;
    int result = 0;
    for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) {
            QX_LOG(QX_LOG_DEBUG, fn, "Socket address is improper");
            continue;
        }
        const int af = i->ifa_addr->sa_family;
        if (af == AF_PACKET) continue;  // the link itself, not one of its addresses
        if (af != AF_INET && af != AF_INET6) {
            QX_LOG(QX_LOG_WARN, fn, "address null");
            continue;
        }
        const uint32_t wire = af == AF_INET ? QX_NET_FAMILY_INET : QX_NET_FAMILY_INET6;
        if (family != QX_NET_FAMILY_ANY && wire != family) continue;
        const void* bytes = af == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
        auto* element = static_cast<char*>(qx_malloc(256));
        if (element == nullptr) {
            QX_LOG(QX_LOG_DEBUG, fn, "Memory allocation failure");
            result = -1;
            break;
        }
        if (qx_inet_ntop(wire, bytes, element, 256) != 0 || qx_list_append(list, element) != 0) {
            qx_free(element);
            continue;
        }
        ++added;
    }
    freeifaddrs(all);
    if (result != 0) return result;
    return added > 0 ? 0 : -1;
}

qx_list* get_local_ip6_addrs() {
    const char* fn = "get_local_ip6_addrs";
    qx_list* list = qx_list_create();
    if (list == nullptr) {
        QX_LOG(QX_LOG_DEBUG, fn, "ip list is null");
        return nullptr;
    }
    if (qx_get_interface_addrs(list, QX_NET_FAMILY_INET6) != 0 || qx_list_length(list) == 0) {
        QX_LOG(QX_LOG_WARN, fn, "Could not obtain adapter addresses");
        qx_list_free(list, qx_free);
        return nullptr;
    }
    return list;
}

qx_list* qx_net_get_host_ip_list() {
    char name[255];
    if (qx_gethostname(name, sizeof name) != 0) return nullptr;
    hostent entry{}, *answer = nullptr;
    std::vector<char> work(8192);
    int err = 0;
    while (gethostbyname_r(name, &entry, work.data(), work.size(), &answer, &err) == ERANGE && work.size() < 1 << 20)
        work.resize(work.size() * 2);
    if (answer == nullptr || answer->h_addrtype != AF_INET) return nullptr;
    qx_list* list = qx_list_create();
    if (list == nullptr) return nullptr;
    for (char** a = answer->h_addr_list; *a != nullptr; ++a) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, *a, text, sizeof text) == nullptr) continue;
        char* copy = qx_strdup(text);
        if (copy == nullptr || qx_list_append(list, copy) != 0) {
            qx_free(copy);
            break;
        }
    }
    if (qx_list_length(list) == 0) {
        qx_list_free_nodes(list);
        return nullptr;
    }
    return list;
}

qx_list* qx_net_get_mac_list() {
    std::vector<plat::net::Link> links;
    if (plat::net::links(links) != 0) return nullptr;
    qx_list* list = qx_list_create();
    if (list == nullptr) return nullptr;
    for (const auto& link : links) {
        // Ethernet and wireless interfaces both have Ethernet framing here.
        if (link.type != ARPHRD_ETHER || link.mac.size() != 6) continue;
        auto* mac = static_cast<uint8_t*>(qx_malloc(6));
        if (mac == nullptr) break;
        memcpy(mac, link.mac.data(), 6);
        if (qx_list_append(list, mac) != 0) {
            qx_free(mac);
            break;
        }
    }
    return list;
}

qx_list* get_local_open_tcp_ports() { return ports("/proc/net/tcp", 1, true, nullptr); }
qx_list* get_local_open_udp_ports() { return ports("/proc/net/udp", 1, false, nullptr); }
qx_list* get_local_open_tcp6_ports() { return ports("/proc/net/tcp6", 4, true, "unable to retrieve tcp6 ports."); }
qx_list* get_local_open_udp6_ports() { return ports("/proc/net/udp6", 4, false, "unable to retrieve tcp6 ports."); }

qx_list* get_local_open_ports() {
    qx_list* tcp = get_local_open_tcp_ports();
    qx_list* udp = get_local_open_udp_ports();
    if (tcp == nullptr && udp == nullptr) return nullptr;
    qx_list* all = qx_list_merge(tcp, udp);
    if (all == nullptr) {
        qx_list_free(tcp, qx_free);
        qx_list_free(udp, qx_free);
    }
    return all;
}

char* qx_net_get_default_gateway() {
    std::vector<plat::net::Route> rows;
    if (plat::net::routes(AF_INET, rows) != 0) return nullptr;
    const plat::net::Route* best = nullptr;
    for (const auto& r : rows)
        if (r.dst_len == 0 && (best == nullptr || r.metric < best->metric)) best = &r;
    if (best == nullptr) return nullptr;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, best->gateway, text, sizeof text) == nullptr) return nullptr;
    return qx_strdup(text);
}
