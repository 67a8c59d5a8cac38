// A probe bound to one adapter that checks whether its default IPv4 gateway
// answers: an ICMP echo request, or an ARP check through the adapter's
// neighbour table, and a tick timer of its own. Results come to the owner's
// callback as events, on the loop thread; the owner decides what to do.
//
// Loop thread only.
#pragma once

#include <cstdint>

#include "libcommon/eventloop/eventloop.h"
#include "libcommon/libsocket/qx_socket.h"
#include "libcommon/qx_net.h"

// Events to the owner.
enum vmon_event : int {
    VMON_ARP_FOUND = 0,    // the gateway has a valid entry in the adapter's neighbour table
    VMON_ARP_MISSING = 1,  // no entry after the check delay
    VMON_PING_REPLY = 2,   // an echo reply with this probe's identifier came
    VMON_PING_TIMEOUT = 3, // no reply within the time limit
    VMON_TICK = 4,
    VMON_ERROR = 5,        // the code is in the probe's error word
};

// Results of the calls.
enum vmon_result : int {
    VMON_OK = 0,
    VMON_BOUND = 1,         // vmon_init: bound already
    VMON_NO_PROBE = 2,      // the probe (or timer) asked for is not there
    VMON_NO_MEMORY = 3,     // vmon_init: a probe or the tick timer cannot be had
    VMON_PING_FAILED = 4,   // vmon_init: the ping probe cannot be opened
    VMON_ARP_FAILED = 5,    // vmon_init: the ARP probe cannot be opened
    VMON_TRY_AGAIN = 6,     // the send would block; it goes when the socket can take it
    VMON_SEND_FAILED = 7,
    VMON_NO_GATEWAY = 8,    // vmon_init: no such adapter, or no default IPv4 gateway on it
};

// Events of a probe to its vmon.
enum vmon_probe_event : int {
    VMON_PROBE_SUCCESS = 1,
    VMON_PROBE_ERROR = 3,
    VMON_PROBE_TIMEOUT = 4,  // the ping's time limit, or the ARP entry is missing
};

struct vmon;
using vmon_callback_fn = void (*)(void* context, int event, vmon* v);
using vmon_probe_fn = void (*)(void* context, int event);

// The echo request: the ICMP header alone.
struct vmon_icmp_echo {
    uint8_t type;
    uint8_t code;
    uint16_t checksum;
    uint16_t identifier;  // machine byte order
    uint16_t sequence;    // network byte order
};
static_assert(sizeof(vmon_icmp_echo) == 8);

struct vmon_ping_probe {
    socket_handle* socket;  // ICMP, connected to the gateway
    loop_event* event;      // its error word is the probe's
    uint16_t identifier;    // the low 16 bits of the process id
    uint8_t buffer[512];
    vmon_icmp_echo request;
    vmon_probe_fn callback;
    void* context;
};

struct vmon_arp_probe {
    loop_event* timer;      // the check; its error word is the probe's
    socket_handle* socket;  // UDP, connected to the gateway (nothing is sent on it)
    int word;
    int pid;
    qx_net_adapter* adapter;  // the vmon's
    vmon_probe_fn callback;
    void* context;
};

struct vmon {
    vmon_ping_probe* ping;
    vmon_arp_probe* arp;
    qx_net_adapter* adapter;
    void* context;
    loop_event* tick;
    vmon_callback_fn callback;
};

// Null when memory runs out.
vmon* vmon_new(vmon_callback_fn callback, void* context);
// Binds the vmon to the adapter and its default gateway (vmon_result).
int vmon_init(vmon* v, const char* adapter_name);
// The tick interval in ms; -1 disarms it. 0, or 2 without a timer.
int vmon_start(vmon* v, int64_t interval);
// One echo request with its time limit in ms: 0, 6, 7, or 2 without a ping probe.
int vmon_ping(vmon* v, int64_t time_limit);
// One ARP request, checked after the delay in ms: 0, 6, 7, or 2.
int vmon_arp(vmon* v, int64_t delay);
// The probes and the tick timer on (1) or off (0) together.
void vmon_pause(vmon* v, int on);
// Unbinds: frees both probes, the tick timer and the adapter record. 0.
int vmon_stop(vmon* v);
void vmon_free(vmon* v);

// The probe's error word of a VMON_ERROR event.
int64_t vmon_ping_error(const vmon* v);
int64_t vmon_arp_error(const vmon* v);
