#include "libvmon/vmon.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <linux/neighbour.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "platform/net.h"

namespace {

// How long an ARP request may hold the loop while it waits for the answer.
constexpr int64_t kArpAnswerLimitMs = 1000;
constexpr int64_t kArpCheckMs = 10000;

enum : uint8_t {
    kEchoReply = 0,
    kDestinationUnreachable = 3,
    kSourceQuench = 4,
    kRedirect = 5,
    kEchoRequest = 8,
    kTimeExceeded = 11,
    kParameterProblem = 12,
};

bool is_error_type(uint8_t type)
{
    return type == kDestinationUnreachable || type == kSourceQuench || type == kRedirect || type == kTimeExceeded ||
           type == kParameterProblem;
}

// RFC 1071: the ones' complement of the ones' complement sum of the 16-bit
// words, taken in the order they lie in memory (the sum does not depend on
// the byte order).
uint16_t internet_checksum(const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (; length > 1; p += 2, length -= 2) {
        uint16_t word;
        memcpy(&word, p, 2);
        sum += word;
    }
    if (length == 1) {
        uint16_t word = 0;
        memcpy(&word, p, 1);
        sum += word;
    }
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

const char* gateway_text(const qx_net_adapter* adapter)
{
    return adapter && adapter->best_ipv4_route && adapter->best_ipv4_route->next_hop ? adapter->best_ipv4_route->next_hop
                                                                                      : "";
}

// The gateway's address bytes (network order); false without one.
bool gateway_address(const qx_net_adapter* adapter, in_addr* out)
{
    const qx_net_route* route = adapter ? adapter->best_ipv4_route : nullptr;
    if (!route || !route->next_hop_addr || route->next_hop_addr->sa_family != AF_INET)
        return false;
    *out = reinterpret_cast<const sockaddr_in*>(route->next_hop_addr)->sin_addr;
    return out->s_addr != 0;
}

bool valid_state(uint16_t state)
{
    return state != NUD_NONE && (state & (NUD_INCOMPLETE | NUD_FAILED)) == 0;
}

int64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// ---- the ping probe ---------------------------------------------------------------

bool is_raw(const socket_handle* s)
{
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(static_cast<int>(s->sock), SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_RAW;
}

void ping_handle_cb(void* argument, int kind, loop_event* event);

int ping_open(vmon_ping_probe* probe, const char* host)
{
    if (!probe || !host || !*host)
        return SOCKET_ERR_INVALID_PARAM;
    probe->request = vmon_icmp_echo{kEchoRequest, 0, 0, probe->identifier, 0};
    socket_startup();
    socket_handle* s = nullptr;
    int rc = socket_create_icmp(&s);
    if (rc == SOCKET_OK)
        rc = socket_connect(s, SOCKET_FAMILY_IPV4, host, "0");
    if (rc == SOCKET_OK)
        rc = socket_set_nonblocking(s);
    if (rc == SOCKET_OK && is_raw(s)) {
        // Only answers reach the probe: never the echo requests that pass by.
        icmp_filter filter{};
        filter.data = ~((1u << kEchoReply) | (1u << kDestinationUnreachable) | (1u << kSourceQuench) |
                        (1u << kRedirect) | (1u << kTimeExceeded) | (1u << kParameterProblem));
        setsockopt(static_cast<int>(s->sock), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    loop_event* ev = nullptr;
    if (rc == SOCKET_OK) {
        ev = event_loop_add_event(ping_handle_cb, probe, socket_get_fd(s));
        if (!ev)
            rc = SOCKET_ERR_NO_MEMORY;
    }
    if (rc != SOCKET_OK) {
        if (s)
            socket_close(s);
        socket_cleanup();
        return rc;
    }
    probe->socket = s;
    probe->event = ev;
    event_set_flag(ev, EV_WRITE);
    event_set_interval(ev, -1);
    return SOCKET_OK;
}

void ping_close(vmon_ping_probe* probe)
{
    if (!probe)
        return;
    if (probe->event)
        event_delete(probe->event);
    if (probe->socket) {
        socket_close(probe->socket);
        socket_cleanup();
    }
    free(probe);
}

// Nothing may touch the probe after its callback: the owner may free it there.
int ping_send(vmon_ping_probe* probe)
{
    probe->request.sequence = htons(static_cast<uint16_t>(ntohs(probe->request.sequence) + 1));
    probe->request.checksum = 0;
    probe->request.checksum = internet_checksum(&probe->request, sizeof probe->request);
    const int n = socket_send(probe->socket, &probe->request, sizeof probe->request);
    if (n >= 0) {
        event_set_flag(probe->event, EV_READ);
        return 0;
    }
    if (n == SOCKET_ERR_AGAIN) {
        event_set_flag(probe->event, EV_WRITE);
        return n;
    }
    event_set_error(probe->event, static_cast<uint32_t>(n));
    QX_LOG(QX_LOG_ERROR, "ping_send", "socket_send error %d", n);
    probe->callback(probe->context, VMON_PROBE_ERROR);
    return n;
}

uint16_t read_u16(const uint8_t* p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// The identifier a received message carries for this probe's requests: an
// echo reply's own, an error message's from the request it quotes. False when
// the message is too short to say, or quotes something else.
bool identifier_of(const uint8_t* icmp, size_t length, uint16_t* id)
{
    if (length < 8)
        return false;
    if (!is_error_type(icmp[0])) {
        *id = read_u16(icmp + 4);
        return true;
    }
    const uint8_t* quoted = icmp + 8;
    if (length < 8 + 20)
        return false;
    const size_t header = static_cast<size_t>(quoted[0] & 0x0F) * 4;
    if (header < 20 || length < 8 + header + 8 || quoted[9] != IPPROTO_ICMP || quoted[header] != kEchoRequest)
        return false;
    *id = read_u16(quoted + header + 4);
    return true;
}

void ping_recv(vmon_ping_probe* probe)
{
    const int n = socket_recv(probe->socket, probe->buffer, sizeof probe->buffer);
    if (n == SOCKET_ERR_AGAIN)
        return;  // nothing after all; the next answer wakes the probe again
    if (n < 1) {
        event_set_error(probe->event, static_cast<uint32_t>(n < 0 ? n : SOCKET_ERR_GENERIC));
        probe->callback(probe->context, VMON_PROBE_ERROR);
        return;
    }
    const uint8_t* icmp = probe->buffer;
    size_t length = static_cast<size_t>(n);
    const bool raw = is_raw(probe->socket);
    if (raw) {
        // A raw socket hands in the IP header too, options included.
        const size_t header = static_cast<size_t>(probe->buffer[0] & 0x0F) * 4;
        if (length < 20 || header < 20 || length < header + 8)
            return;
        icmp += header;
        length -= header;
    }
    uint16_t id = 0;
    if (!identifier_of(icmp, length, &id))
        return;
    // A ping socket's requests carry the kernel's identifier, and it hands in
    // only the messages that answer them.
    if (raw && id != probe->identifier)
        return;
    probe->callback(probe->context, icmp[0] == kEchoReply ? VMON_PROBE_SUCCESS : VMON_PROBE_ERROR);
}

void ping_handle_cb(void* argument, int kind, loop_event* event)
{
    auto* probe = static_cast<vmon_ping_probe*>(argument);
    if (!probe)
        return;
    switch (kind) {
    case EV_READ:
        ping_recv(probe);
        break;
    case EV_WRITE:
        event_clear_flag(event, EV_WRITE);
        ping_send(probe);
        break;
    case EV_ERROR1:
        if (event_get_error(event) != EAGAIN && event_get_error(event) != static_cast<uint32_t>(SOCKET_ERR_AGAIN))
            probe->callback(probe->context, VMON_PROBE_ERROR);
        break;
    case EV_TIMER:
        probe->callback(probe->context, VMON_PROBE_TIMEOUT);
        break;
    default:
        break;
    }
}

// ---- the ARP probe ----------------------------------------------------------------

void arp_handle_cb(void* argument, int kind, loop_event* event);

int arp_open(vmon_arp_probe* probe, qx_net_adapter* adapter)
{
    in_addr gateway;
    if (!probe || !adapter || adapter->index == 0 || !gateway_address(adapter, &gateway) || !adapter->primary_ipv4)
        return SOCKET_ERR_INVALID_PARAM;
    socket_startup();
    socket_handle* s = nullptr;
    int rc = socket_create(SOCKET_FAMILY_IPV4, SOCKET_TYPE_DGRAM, &s);
    if (rc == SOCKET_OK)
        rc = socket_connect(s, SOCKET_FAMILY_IPV4, gateway_text(adapter), "80");
    loop_event* timer = nullptr;
    if (rc == SOCKET_OK) {
        timer = event_loop_add_timer(arp_handle_cb, probe, kArpCheckMs);
        if (!timer)
            rc = SOCKET_ERR_NO_MEMORY;
    }
    if (rc != SOCKET_OK) {
        if (s)
            socket_close(s);
        socket_cleanup();
        return rc;
    }
    probe->socket = s;
    probe->timer = timer;
    probe->word = -1;
    probe->pid = static_cast<int>(getpid());
    probe->adapter = adapter;
    return SOCKET_OK;
}

void arp_close(vmon_arp_probe* probe)
{
    if (!probe)
        return;
    if (probe->timer)
        event_delete(probe->timer);
    if (probe->socket) {
        socket_close(probe->socket);
        socket_cleanup();
    }
    free(probe);
}

// Removes the gateway's entry, so that the check sees only a fresh answer.
int arp_clear_cache(vmon_arp_probe* probe, const in_addr& gateway)
{
    const int rc = plat::net::delete_neighbour(probe->adapter->index, AF_INET,
                                               reinterpret_cast<const uint8_t*>(&gateway.s_addr));
    switch (rc) {
    case 0:
    // No entry to remove (it aged out on an idle link, or an unanswered
    // request left none): the request must still go out.
    case ENOENT:
        return 0;
    case EPERM:
    case EACCES:
        return SOCKET_ERR_ACCESS;
    case EOPNOTSUPP:
        return SOCKET_ERR_GENERIC;
    case EINVAL:
        return SOCKET_ERR_INVALID_PARAM;
    default:
        qx_set_last_error(rc);
        QX_LOG_LAST_ERROR(QX_LOG_INFO, "arp_clear_cache", "DeleteIpNetEntry");
        return SOCKET_ERR_GENERIC;
    }
}

// The gateway's entry on the adapter: 1 valid, 0 none or not (yet) valid, or
// -12 / -1 when the table cannot be read; *failed tells a finished,
// unanswered resolution.
int find_entry(const vmon_arp_probe* probe, const in_addr& gateway, bool* failed)
{
    std::vector<plat::net::Neighbour> table;
    const int rc = plat::net::neighbours(AF_INET, table);
    if (rc != 0)
        return rc == ENOMEM ? SOCKET_ERR_NO_MEMORY : SOCKET_ERR_GENERIC;
    for (const auto& n : table) {
        if (n.index != probe->adapter->index || memcmp(n.addr, &gateway.s_addr, 4) != 0)
            continue;
        if (failed)
            *failed = (n.state & NUD_FAILED) != 0;
        return valid_state(n.state) ? 1 : 0;
    }
    return 0;
}

// The kernel asks the link for the gateway, as a packet to it would make it
// do; the call waits (within a bound, since it holds the loop) for the answer.
int send_arp(vmon_arp_probe* probe, const in_addr& gateway)
{
    const char* fn = "arp_send";
    int rc = plat::net::resolve_neighbour(probe->adapter->index, AF_INET,
                                          reinterpret_cast<const uint8_t*>(&gateway.s_addr));
    if (rc == 0) {
        rc = ETIMEDOUT;
        for (const int64_t end = now_ms() + kArpAnswerLimitMs;;) {
            bool failed = false;
            const int found = find_entry(probe, gateway, &failed);
            if (found == 1) {
                rc = 0;
                break;
            }
            if (failed) {
                rc = EHOSTUNREACH;
                break;
            }
            if (now_ms() >= end)
                break;
            usleep(10000);
        }
    }
    if (rc != 0) {
        qx_set_last_error(rc);
        QX_LOG_LAST_ERROR(QX_LOG_WARN, fn, "SendArp");
        return SOCKET_ERR_INVALID_PARAM;
    }
    return 0;
}

int arp_send(vmon_arp_probe* probe)
{
    in_addr gateway;
    if (!gateway_address(probe->adapter, &gateway))
        return SOCKET_ERR_INVALID_PARAM;
    const int rc = arp_clear_cache(probe, gateway);
    if (rc != 0)
        return rc;
    return send_arp(probe, gateway);
}

// 1 when the gateway has a valid entry, 0 when not, or the failure.
int arp_check_cache(vmon_arp_probe* probe)
{
    in_addr gateway;
    if (!gateway_address(probe->adapter, &gateway))
        return SOCKET_ERR_INVALID_PARAM;
    return find_entry(probe, gateway, nullptr);
}

void arp_handle_cb(void* argument, int kind, loop_event* event)
{
    auto* probe = static_cast<vmon_arp_probe*>(argument);
    if (!probe || kind != EV_TIMER)
        return;
    const int rc = arp_check_cache(probe);
    if (rc < 0) {
        event_set_error(event, static_cast<uint32_t>(rc));
        probe->callback(probe->context, VMON_PROBE_ERROR);
    } else if (rc == 1) {
        probe->callback(probe->context, VMON_PROBE_SUCCESS);
    } else {
        QX_LOG(QX_LOG_WARN, "arp_handle_cb", "No ARP cache entry found for %s", gateway_text(probe->adapter));
        probe->callback(probe->context, VMON_PROBE_TIMEOUT);
    }
}

// ---- the vmon ---------------------------------------------------------------------

// A probe's result: the probe goes off again, and the owner hears the event.
void ping_result(void* context, int event)
{
    auto* v = static_cast<vmon*>(context);
    event_set_active(v->ping->event, 0);
    const int translated = event == VMON_PROBE_SUCCESS   ? VMON_PING_REPLY
                           : event == VMON_PROBE_TIMEOUT ? VMON_PING_TIMEOUT
                                                         : VMON_ERROR;
    v->callback(v->context, translated, v);
}

void arp_result(void* context, int event)
{
    auto* v = static_cast<vmon*>(context);
    event_set_active(v->arp->timer, 0);
    const int translated = event == VMON_PROBE_SUCCESS   ? VMON_ARP_FOUND
                           : event == VMON_PROBE_TIMEOUT ? VMON_ARP_MISSING
                                                         : VMON_ERROR;
    v->callback(v->context, translated, v);
}

void tick_cb(void* argument, int kind, loop_event*)
{
    auto* v = static_cast<vmon*>(argument);
    if (v && kind == EV_TIMER)
        v->callback(v->context, VMON_TICK, v);
}

// A new request forgets what the record saw while its probe was off (a late
// answer's wake-up, an error the socket reported meanwhile).
void arm(loop_event* ev, int64_t limit)
{
    ev->occurred = 0;
    event_set_interval(ev, limit);
    event_set_active(ev, 1);
}

}  // namespace

vmon* vmon_new(vmon_callback_fn callback, void* context)
{
    auto* v = static_cast<vmon*>(calloc(1, sizeof(vmon)));
    if (!v)
        return nullptr;
    v->callback = callback;
    v->context = context;
    return v;
}

int vmon_init(vmon* v, const char* adapter_name)
{
    if (!v)
        return VMON_NO_PROBE;
    if (v->ping || v->arp)
        return VMON_BOUND;
    qx_net_adapter* adapter = qx_net_get_adapter_by_name(adapter_name);
    in_addr gateway;
    if (!adapter || !gateway_address(adapter, &gateway)) {
        qx_net_adapter_free(adapter);
        vmon_stop(v);
        return VMON_NO_GATEWAY;
    }
    v->adapter = adapter;
    v->ping = static_cast<vmon_ping_probe*>(calloc(1, sizeof(vmon_ping_probe)));
    v->arp = static_cast<vmon_arp_probe*>(calloc(1, sizeof(vmon_arp_probe)));
    if (!v->ping || !v->arp) {
        vmon_stop(v);
        return VMON_NO_MEMORY;
    }
    v->ping->identifier = static_cast<uint16_t>(getpid() & 0xFFFF);
    v->ping->callback = ping_result;
    v->ping->context = v;
    v->arp->callback = arp_result;
    v->arp->context = v;
    if (ping_open(v->ping, gateway_text(adapter)) != SOCKET_OK) {
        vmon_stop(v);
        return VMON_PING_FAILED;
    }
    event_set_active(v->ping->event, 0);
    if (arp_open(v->arp, adapter) != SOCKET_OK) {
        vmon_stop(v);
        return VMON_ARP_FAILED;
    }
    event_set_active(v->arp->timer, 0);
    v->tick = event_loop_add_timer(tick_cb, v, -1);
    if (!v->tick) {
        // Unbound again: the caller must not take it for a working probe.
        vmon_stop(v);
        return VMON_NO_MEMORY;
    }
    return VMON_OK;
}

int vmon_start(vmon* v, int64_t interval)
{
    if (!v || !v->tick)
        return VMON_NO_PROBE;
    event_set_interval(v->tick, interval);
    return VMON_OK;
}

int vmon_ping(vmon* v, int64_t time_limit)
{
    if (!v || !v->ping || !v->ping->event)
        return VMON_NO_PROBE;
    arm(v->ping->event, time_limit);
    const int rc = ping_send(v->ping);
    return rc == 0 ? VMON_OK : rc == SOCKET_ERR_AGAIN ? VMON_TRY_AGAIN : VMON_SEND_FAILED;
}

int vmon_arp(vmon* v, int64_t delay)
{
    if (!v || !v->arp || !v->arp->timer)
        return VMON_NO_PROBE;
    arm(v->arp->timer, delay);
    const int rc = arp_send(v->arp);
    return rc == 0 ? VMON_OK : rc == SOCKET_ERR_AGAIN ? VMON_TRY_AGAIN : VMON_SEND_FAILED;
}

void vmon_pause(vmon* v, int on)
{
    if (!v)
        return;
    if (v->arp)
        event_set_active(v->arp->timer, on);
    if (v->ping)
        event_set_active(v->ping->event, on);
    event_set_active(v->tick, on);
}

int vmon_stop(vmon* v)
{
    if (!v)
        return VMON_OK;
    ping_close(v->ping);
    arp_close(v->arp);
    v->ping = nullptr;
    v->arp = nullptr;
    if (v->tick)
        event_delete(v->tick);
    v->tick = nullptr;
    qx_net_adapter_free(v->adapter);
    v->adapter = nullptr;
    return VMON_OK;
}

void vmon_free(vmon* v)
{
    vmon_stop(v);
    free(v);
}

int64_t vmon_ping_error(const vmon* v)
{
    // The loop keeps the word unsigned; the probe's codes are negative.
    return v && v->ping ? static_cast<int32_t>(event_get_error(v->ping->event)) : -8;
}

int64_t vmon_arp_error(const vmon* v)
{
    return v && v->arp ? static_cast<int32_t>(event_get_error(v->arp->timer)) : -8;
}
