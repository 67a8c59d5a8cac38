// Interfaces, addresses, routes and neighbours over rtnetlink; the DHCP client.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>  // before the kernel headers, which then defer to it
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

extern char** environ;

namespace plat::net {

namespace {

constexpr size_t kRecvSize = 65536;  // above the largest dump message the kernel sends

int open_socket() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Sends one request (header + body + attributes already laid out) and hands
// every answer message to fn until the kernel says done or acknowledges.
int transact(const void* request, size_t length, const std::function<void(nlmsghdr*)>& fn) {
    int fd = open_socket();
    if (fd < 0) return errno;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        int e = errno;
        close(fd);
        return e;
    }
    const uint32_t seq = static_cast<const nlmsghdr*>(request)->nlmsg_seq;
    std::vector<char> buffer(kRecvSize);
    int result = 0;
    bool done = false;
    while (!done) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = errno;
            break;
        }
        if (n == 0) {
            result = EIO;
            break;
        }
        auto* h = reinterpret_cast<nlmsghdr*>(buffer.data());
        int left = static_cast<int>(n);
        for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
                result = err->error < 0 ? -err->error : 0;
                done = true;
                break;
            }
            fn(h);
            if ((h->nlmsg_flags & NLM_F_MULTI) == 0) {
                done = true;
                break;
            }
        }
    }
    close(fd);
    return result;
}

template <typename Body>
struct Request {
    nlmsghdr header;
    Body body;
    char attributes[64];
};

template <typename Body>
Request<Body> make_request(uint16_t type, uint16_t flags, const Body& body) {
    Request<Body> r{};
    r.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    r.header.nlmsg_type = type;
    r.header.nlmsg_flags = NLM_F_REQUEST | flags;
    static uint32_t seq = 0;
    r.header.nlmsg_seq = __atomic_add_fetch(&seq, 1, __ATOMIC_RELAXED);
    r.body = body;
    return r;
}

template <typename Body>
void add_attribute(Request<Body>& r, uint16_t type, const void* data, size_t size) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&r) + NLMSG_ALIGN(r.header.nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    memcpy(RTA_DATA(a), data, size);
    r.header.nlmsg_len = NLMSG_ALIGN(r.header.nlmsg_len) + RTA_ALIGN(a->rta_len);
}

size_t address_size(int family) { return family == AF_INET ? 4 : 16; }

bool is_wireless(const std::string& name, uint32_t index) {
    // sysfs shows the namespace it was mounted in: only trust it when the
    // interface there is the one we were told about.
    char path[128];
    snprintf(path, sizeof path, "/sys/class/net/%s/ifindex", name.c_str());
    FILE* f = fopen(path, "re");
    if (f == nullptr) return false;
    unsigned long sys_index = 0;
    bool same = fscanf(f, "%lu", &sys_index) == 1 && sys_index == index;
    fclose(f);
    if (!same) return false;
    struct stat st;
    snprintf(path, sizeof path, "/sys/class/net/%s/wireless", name.c_str());
    if (stat(path, &st) == 0) return true;
    snprintf(path, sizeof path, "/sys/class/net/%s/phy80211", name.c_str());
    return stat(path, &st) == 0;
}

}  // namespace

int links(std::vector<Link>& out) {
    out.clear();
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    auto request = make_request(RTM_GETLINK, NLM_F_DUMP, body);
    return transact(&request, request.header.nlmsg_len, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK) return;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        Link link;
        link.index = static_cast<uint32_t>(info->ifi_index);
        link.type = info->ifi_type;
        link.flags = info->ifi_flags;
        int len = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            const auto* data = static_cast<const char*>(RTA_DATA(a));
            const size_t size = RTA_PAYLOAD(a);
            switch (a->rta_type) {
                case IFLA_IFNAME: link.name.assign(data, strnlen(data, size)); break;
                case IFLA_IFALIAS: link.alias.assign(data, strnlen(data, size)); break;
                case IFLA_ADDRESS: link.mac.assign(data, data + size); break;
                case IFLA_OPERSTATE:
                    if (size >= 1) link.operstate = static_cast<uint8_t>(data[0]);
                    break;
                default: break;
            }
        }
        link.wireless = link.type == ARPHRD_ETHER && is_wireless(link.name, link.index);
        out.push_back(std::move(link));
    });
}

int addresses(int family, std::vector<Address>& out) {
    out.clear();
    ifaddrmsg body{};
    body.ifa_family = static_cast<uint8_t>(family);
    auto request = make_request(RTM_GETADDR, NLM_F_DUMP, body);
    return transact(&request, request.header.nlmsg_len, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
        if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
        if (family != AF_UNSPEC && info->ifa_family != family) return;
        Address address;
        address.index = info->ifa_index;
        address.family = info->ifa_family;
        address.prefix_len = info->ifa_prefixlen;
        address.flags = info->ifa_flags;
        const size_t want = address_size(address.family);
        bool have_local = false, have_address = false;
        uint8_t peer[16] = {};
        int len = static_cast<int>(IFA_PAYLOAD(h));
        for (auto* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            const size_t size = RTA_PAYLOAD(a);
            if (a->rta_type == IFA_LOCAL && size >= want) {
                memcpy(address.addr, RTA_DATA(a), want);
                have_local = true;
            } else if (a->rta_type == IFA_ADDRESS && size >= want) {
                memcpy(peer, RTA_DATA(a), want);
                have_address = true;
            } else if (a->rta_type == IFA_FLAGS && size >= 4) {
                memcpy(&address.flags, RTA_DATA(a), 4);
            }
        }
        // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
        if (!have_local) {
            if (!have_address) return;
            memcpy(address.addr, peer, want);
        }
        out.push_back(address);
    });
}

int routes(int family, std::vector<Route>& out) {
    out.clear();
    rtmsg body{};
    body.rtm_family = static_cast<uint8_t>(family);
    body.rtm_table = RT_TABLE_MAIN;
    auto request = make_request(RTM_GETROUTE, NLM_F_DUMP, body);
    return transact(&request, request.header.nlmsg_len, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE) return;
        auto* info = static_cast<rtmsg*>(NLMSG_DATA(h));
        if (info->rtm_family != AF_INET && info->rtm_family != AF_INET6) return;
        if (family != AF_UNSPEC && info->rtm_family != family) return;
        if (info->rtm_type != RTN_UNICAST) return;
        Route route;
        route.family = info->rtm_family;
        route.dst_len = info->rtm_dst_len;
        const size_t want = address_size(route.family);
        uint32_t table = info->rtm_table;
        const rtattr* multipath = nullptr;
        int len = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            const size_t size = RTA_PAYLOAD(a);
            switch (a->rta_type) {
                case RTA_DST:
                    if (size >= want) memcpy(route.dst, RTA_DATA(a), want);
                    break;
                case RTA_GATEWAY:
                    if (size >= want) memcpy(route.gateway, RTA_DATA(a), want);
                    break;
                case RTA_OIF:
                    if (size >= 4) memcpy(&route.index, RTA_DATA(a), 4);
                    break;
                case RTA_PRIORITY:
                    if (size >= 4) memcpy(&route.metric, RTA_DATA(a), 4);
                    break;
                case RTA_TABLE:
                    if (size >= 4) memcpy(&table, RTA_DATA(a), 4);
                    break;
                case RTA_MULTIPATH: multipath = a; break;
                default: break;
            }
        }
        if (table != RT_TABLE_MAIN) return;
        if (multipath == nullptr) {
            out.push_back(route);
            return;
        }
        int left = static_cast<int>(RTA_PAYLOAD(multipath));
        auto* hop = static_cast<const rtnexthop*>(RTA_DATA(multipath));
        while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
               hop->rtnh_len <= left) {
            Route one = route;
            one.index = static_cast<uint32_t>(hop->rtnh_ifindex);
            memset(one.gateway, 0, sizeof one.gateway);
            int alen = hop->rtnh_len - static_cast<int>(sizeof(rtnexthop));
            for (auto* a = reinterpret_cast<const rtattr*>(RTNH_DATA(hop)); RTA_OK(a, alen);
                 a = RTA_NEXT(a, alen)) {
                if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) >= want)
                    memcpy(one.gateway, RTA_DATA(a), want);
            }
            out.push_back(one);
            left -= RTNH_ALIGN(hop->rtnh_len);
            hop = RTNH_NEXT(hop);
        }
    });
}

int neighbours(int family, std::vector<Neighbour>& out) {
    out.clear();
    ndmsg body{};
    body.ndm_family = static_cast<uint8_t>(family);
    auto request = make_request(RTM_GETNEIGH, NLM_F_DUMP, body);
    return transact(&request, request.header.nlmsg_len, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWNEIGH) return;
        auto* info = static_cast<ndmsg*>(NLMSG_DATA(h));
        if (info->ndm_family != AF_INET && info->ndm_family != AF_INET6) return;
        if (family != AF_UNSPEC && info->ndm_family != family) return;
        Neighbour n;
        n.index = static_cast<uint32_t>(info->ndm_ifindex);
        n.family = info->ndm_family;
        n.state = info->ndm_state;
        const size_t want = address_size(n.family);
        bool have_dst = false;
        int len = static_cast<int>(NLMSG_PAYLOAD(h, sizeof(ndmsg)));
        for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(info) + NLMSG_ALIGN(sizeof(ndmsg)));
             RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            const auto* data = static_cast<const uint8_t*>(RTA_DATA(a));
            if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) >= want) {
                memcpy(n.addr, data, want);
                have_dst = true;
            } else if (a->rta_type == NDA_LLADDR) {
                n.lladdr.assign(data, data + RTA_PAYLOAD(a));
            }
        }
        if (have_dst) out.push_back(std::move(n));
    });
}

int delete_neighbour(uint32_t index, int family, const uint8_t* addr) {
    if (addr == nullptr || (family != AF_INET && family != AF_INET6)) return EINVAL;
    ndmsg body{};
    body.ndm_family = static_cast<uint8_t>(family);
    body.ndm_ifindex = static_cast<int>(index);
    auto request = make_request(RTM_DELNEIGH, NLM_F_ACK, body);
    add_attribute(request, NDA_DST, addr, address_size(family));
    return transact(&request, request.header.nlmsg_len, [](nlmsghdr*) {});
}

int resolve_neighbour(uint32_t index, int family, const uint8_t* addr) {
    if (addr == nullptr || (family != AF_INET && family != AF_INET6)) return EINVAL;
    ndmsg body{};
    body.ndm_family = static_cast<uint8_t>(family);
    body.ndm_ifindex = static_cast<int>(index);
    // NTF_USE: the kernel treats the entry as used by outgoing traffic and
    // solicits the neighbour, as a packet to it would.
    body.ndm_flags = NTF_USE;
    auto request = make_request(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE, body);
    add_attribute(request, NDA_DST, addr, address_size(family));
    return transact(&request, request.header.nlmsg_len, [](nlmsghdr*) {});
}

int open_change_socket(bool routes) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = routes ? (RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE)
                             : (RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool drain_changes(int fd) { return drain_route_changes(fd, nullptr); }

bool drain_route_changes(int fd, bool* default_route) {
    std::vector<char> buffer(kRecvSize);
    bool change = false;
    if (default_route != nullptr) *default_route = false;
    for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // An overrun means messages were lost: some change happened.
            if (errno == ENOBUFS) {
                change = true;
                if (default_route != nullptr) *default_route = true;
                continue;
            }
            return change;
        }
        if (n == 0) return change;
        auto* h = reinterpret_cast<nlmsghdr*>(buffer.data());
        int left = static_cast<int>(n);
        for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP)
                continue;
            change = true;
            if (default_route != nullptr && (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)) &&
                static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_dst_len == 0)
                *default_route = true;
        }
    }
}

// ---- DHCP ---------------------------------------------------------------------

namespace {

constexpr const char* kDhclient = "/sbin/dhclient";

// An interface name the kernel knows; it can never start with '-', so it
// cannot turn into an option of the client.
bool valid_interface(const char* ifname) {
    if (ifname == nullptr || ifname[0] == '\0' || ifname[0] == '-') return false;
    const size_t n = strnlen(ifname, IFNAMSIZ);
    if (n >= IFNAMSIZ || strchr(ifname, '/') != nullptr) return false;
    return if_nametoindex(ifname) != 0;
}

int run_dhclient(const char* ifname, bool release) {
    if (!valid_interface(ifname)) return EINVAL;
    if (access(kDhclient, X_OK) != 0) return ENOENT;
    const std::string pid_file = std::string("/run/dhclient.") + ifname + ".pid";
    const std::string lease_file = std::string("/var/lib/dhcp/dhclient.") + ifname + ".leases";
    std::vector<const char*> argv = {kDhclient, "-4"};
    // -1: one attempt; the client gives up (and fails) when no server answers.
    argv.push_back(release ? "-r" : "-1");
    argv.insert(argv.end(), {"-pf", pid_file.c_str(), "-lf", lease_file.c_str(), ifname, nullptr});
    // The client's script needs a plain path; nothing else of ours goes along.
    const char* envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kDhclient, &actions, nullptr, const_cast<char* const*>(argv.data()),
                         const_cast<char* const*>(envp));
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return rc;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

}  // namespace

int dhcp_release(const char* ifname) { return run_dhclient(ifname, true); }
int dhcp_renew(const char* ifname) { return run_dhclient(ifname, false); }

}  // namespace plat::net
