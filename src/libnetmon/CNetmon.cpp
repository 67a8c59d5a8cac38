#include "libnetmon/CNetmon.h"

#include <unistd.h>

#include <cerrno>

#include "libcommon/qx_list.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_net.h"
#include "platform/net.h"

namespace {

// A change socket watched by the loop as a handle; null (errno set) on failure.
loop_event* watch(int* fd, bool routes, event_callback callback, void* argument)
{
    *fd = plat::net::open_change_socket(routes);
    if (*fd < 0)
        return nullptr;
    loop_event* ev = event_loop_add_event(callback, argument, *fd);
    if (!ev) {
        close(*fd);
        *fd = -1;
        errno = ENOMEM;
        return nullptr;
    }
    event_set_flag(ev, EV_WIN);
    return ev;
}

void unwatch(int* fd, loop_event** ev)
{
    if (*ev)
        event_delete(*ev);
    *ev = nullptr;
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

std::string next_hop(const qx_net_route* route)
{
    return route && route->next_hop ? route->next_hop : "";
}

}  // namespace

CNetmon::CNetmon(int* error, NetmonCallback callback, void* owner) : m_callback(callback), m_owner(owner)
{
    const char* fn = "CNetmon::CNetmon";
    if (error && *error != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in constructing netmon");
        return;
    }
    m_routeEvent = watch(&m_routeSocket, true, routeChangeCB, this);
    if (!m_routeEvent) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to register for route changes: %d", errno);
        if (error)
            *error = -3;
        return;
    }
    m_interfaceEvent = watch(&m_interfaceSocket, false, interfaceChangeCB, this);
    if (!m_interfaceEvent) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to register for interface changes: %d", errno);
        unwatch(&m_routeSocket, &m_routeEvent);
        if (error)
            *error = -3;
        return;
    }
    checkDefaultRoute();
}

CNetmon::~CNetmon()
{
    // The loop forgets a deleted record at once: nothing fires afterwards.
    unwatch(&m_routeSocket, &m_routeEvent);
    unwatch(&m_interfaceSocket, &m_interfaceEvent);
}

void CNetmon::routeChangeCB(void* argument, int kind, loop_event* event)
{
    auto* self = static_cast<CNetmon*>(argument);
    if (!self || (kind != EV_WIN && kind != EV_ERROR1))
        return;
    bool defaultRoute = false;
    plat::net::drain_route_changes(static_cast<int>(event_get_fd(event)), &defaultRoute);
    // A lost message (the error kind) may have been about a default route.
    if (defaultRoute || kind == EV_ERROR1)
        self->evaluate();
}

void CNetmon::interfaceChangeCB(void* argument, int kind, loop_event* event)
{
    auto* self = static_cast<CNetmon*>(argument);
    if (!self || (kind != EV_WIN && kind != EV_ERROR1))
        return;
    if (plat::net::drain_changes(static_cast<int>(event_get_fd(event))) || kind == EV_ERROR1)
        self->evaluate();
}

void CNetmon::evaluate()
{
    const int code = checkDefaultRoute();
    // The owner may end this object in its callback: nothing may follow it.
    if (!m_callback)
        return;
    if (code == NETMON_GATEWAY_CHANGED || code == NETMON_NO_GATEWAY)
        m_callback(m_owner, 0);
    else if (code == NETMON_ADAPTERS_CHANGED)
        m_callback(m_owner, 1);
}

int CNetmon::checkDefaultRoute()
{
    const char* fn = "CNetmon::checkDefaultRoute";
    qx_dlist* list = qx_net_adapter_list_with_routes2(QX_NET_FAMILY_ANY, true);
    const qx_net_route* best4 = nullptr;
    const qx_net_route* best6 = nullptr;
    bool vpn = false;
    std::vector<AdapterGateways> adapters;
    for (qx_dlist* n = list; n; n = n->next) {
        auto* a = static_cast<qx_net_adapter*>(n->data);
        if (!a)
            continue;
        QX_LOG(QX_LOG_TRACE, fn, "adapter %s, operStatus=%d, wifi=%s", a->name ? a->name : "",
               static_cast<int>(a->oper_status), a->wireless ? "yes" : "no");
        if (a->oper_status == QX_NET_OPER_UP) {
            for (qx_dlist* r = a->routes; r; r = r->next) {
                auto* route = static_cast<const qx_net_route*>(r->data);
                if (!route)
                    continue;
                const qx_net_route** best = route->family == QX_NET_FAMILY_INET    ? &best4
                                            : route->family == QX_NET_FAMILY_INET6 ? &best6
                                                                                   : nullptr;
                if (best && (!*best || route->metric < (*best)->metric))
                    *best = route;
            }
            if (qx_net_is_vpn_adapter(a))
                vpn = true;
        }
        if (a->best_ipv4_route || a->best_ipv6_route)
            adapters.push_back({a->index, next_hop(a->best_ipv4_route), next_hop(a->best_ipv6_route)});
    }
    const std::string gateway4 = next_hop(best4);
    const std::string gateway6 = next_hop(best6);

    int code;
    if (static_cast<uint8_t>(vpn) != m_vpn) {
        QX_LOG(QX_LOG_DEBUG, fn, "VPN interface changed, status = %s", vpn ? "on" : "off");
        m_vpn = vpn;
        code = NETMON_GATEWAY_CHANGED;
    } else if (gateway4 == m_gateway4 && gateway6 == m_gateway6) {
        code = adapters == m_adapters ? NETMON_NO_CHANGE : NETMON_ADAPTERS_CHANGED;
    } else {
        code = gateway4.empty() && gateway6.empty() ? NETMON_NO_GATEWAY : NETMON_GATEWAY_CHANGED;
    }
    // Kept on every evaluation: a list left over from before a gateway change
    // would make the next unrelated notification look like an adapter change.
    m_adapters = std::move(adapters);
    QX_LOG(QX_LOG_DEBUG, fn, "Network monitoring. IPv4 [%s] ==> [%s], IPv6 [%s] ==> [%s] change code=[%d]",
           m_gateway4.c_str(), gateway4.c_str(), m_gateway6.c_str(), gateway6.c_str(), code);
    m_gateway4 = gateway4;
    m_gateway6 = gateway6;
    qx_net_adapter_list_free(list);
    return code;
}
