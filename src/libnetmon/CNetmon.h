// Route and interface change notifications of the system, condensed into
// change codes of the default gateways.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libcommon/eventloop/eventloop.h"

// Change codes of CNetmon::checkDefaultRoute.
enum NetmonChangeCode : int {
    NETMON_GATEWAY_CHANGED = 1,  // a default gateway or the VPN-adapter flag changed
    NETMON_ADAPTERS_CHANGED = 2, // same gateways, another set of adapters with gateways
    NETMON_NO_CHANGE = 3,
    NETMON_NO_GATEWAY = 4,       // no default gateway is left
};

// The owner hears 0 for codes 1 and 4 and 1 for code 2; code 3 is not reported.
using NetmonCallback = void (*)(void* owner, int code);

class CNetmon {
public:
    // Loop thread. With *error already non-zero only logs; otherwise sets it
    // to -3 when the notifications cannot be had, and on success records the
    // starting state.
    CNetmon(int* error, NetmonCallback callback, void* owner);
    ~CNetmon();
    CNetmon(const CNetmon&) = delete;
    CNetmon& operator=(const CNetmon&) = delete;

    int checkDefaultRoute();

    struct AdapterGateways {
        uint32_t index;
        std::string ipv4;
        std::string ipv6;
        bool operator==(const AdapterGateways&) const = default;
    };

private:
    static void routeChangeCB(void* argument, int kind, loop_event* event);
    static void interfaceChangeCB(void* argument, int kind, loop_event* event);
    void evaluate();

    NetmonCallback m_callback;
    void* m_owner;
    uint8_t m_vpn = 0;
    uint32_t m_reserved = 0;
    std::string m_gateway4;
    std::string m_gateway6;
    std::vector<AdapterGateways> m_adapters;
    // The notification handles: change sockets of the routing socket family,
    // watched by the loop.
    int m_routeSocket = -1;
    int m_interfaceSocket = -1;
    loop_event* m_routeEvent = nullptr;
    loop_event* m_interfaceEvent = nullptr;
};
