#include "libvmon/VlanMonitorSvc.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "libcommon/libat/at_simple.h"
#include "libcommon/qx_list.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_net.h"
#include "libtavcommon/ConfigData.h"
#include "messages/tav_msg_types.h"

namespace {

constexpr int64_t kBackupScanMs = 60000;
constexpr uint64_t kRefreshLimitMs = 1000;
constexpr int kMaxFailures = 4;

// What a refresh task holds: its own copy of the adapter's name, so that the
// loop may replace or free the probe meanwhile.
struct RefreshTask {
    std::weak_ptr<VlanMonitorSvc*> owner;
    std::string adapterName;
};

int first_kind(int method)
{
    return method == 1 ? VLAN_PROBE_ARP : VLAN_PROBE_PING;
}

void reset(VlanProbe* probe)
{
    probe->pingFailures = 0;
    probe->arpFailures = 0;
    probe->kind = first_kind(probe->method);
}

bool has_next_hop(const qx_net_route* route)
{
    return route && route->next_hop && route->next_hop[0] && strcmp(route->next_hop, "0.0.0.0") != 0;
}

bool usable(const qx_net_adapter* a)
{
    const char* address = a->primary_ipv4 ? a->primary_ipv4->text : nullptr;
    return a->kind == QX_NET_KIND_ETHERNET && a->dhcp == 1 && address && strncmp(address, "0.", 2) != 0 &&
           strncmp(address, "169.254.", 8) != 0;
}

void free_probe(VlanProbe* probe)
{
    if (!probe)
        return;
    vmon_free(probe->monitor);
    delete probe;
}

}  // namespace

// ---- settings ---------------------------------------------------------------------

int VlanDetectIntervalSetting()
{
    ConfigData config;
    int value = 0;
    if (config.GetConfigData(kCfgVlanDetectInterval, &value) < 0 || value > 900)
        return 900;
    if (value >= 1 && value <= 4)
        return 5;
    return value;
}

int PingArpSetting()
{
    ConfigData config;
    int value = 0;
    if (config.GetConfigData(kCfgPingArp, &value) < 0 || value > 2)
        return 0;
    return value;
}

int PingMaxTimeoutSetting()
{
    ConfigData config;
    int value = 0;
    if (config.GetConfigData(kCfgPingMaxTimeout, &value) < 0 || value == 0 || value > 10)
        return 1;
    return value;
}

// ---- probes -----------------------------------------------------------------------

VlanProbe* vmon_setup(VlanMonitorSvc* owner, const VlanInterface& iface)
{
    const char* fn = "vmon_setup";
    const int interval = VlanDetectIntervalSetting();
    if (interval == 0 || !owner || !owner->enabled())
        return nullptr;
    const char* name = iface.adapterName.c_str();
    const char* gw = iface.gateway.c_str();
    auto* probe = new (std::nothrow) VlanProbe{};
    if (!probe) {
        QX_LOG(QX_LOG_ERROR, fn, "Failure to create vmon_struct for %s gw=%s%s", name, gw, "");
        return nullptr;
    }
    probe->monitor = vmon_new(vmon_callback, probe);
    if (!probe->monitor) {
        QX_LOG(QX_LOG_ERROR, fn, "Failure to create vmon_new for %s gw=%s%s", name, gw, "");
        delete probe;
        return nullptr;
    }
    probe->iface = iface;
    probe->method = PingArpSetting();
    probe->owner = owner;
    const int rc = vmon_init(probe->monitor, name);
    if (rc != VMON_OK) {
        QX_LOG(QX_LOG_ERROR, fn, "Error initializing vmon lib code=%d adapter=%s gw=%s%s", rc, name, gw, "");
        free_probe(probe);
        return nullptr;
    }
    vmon_start(probe->monitor, static_cast<int64_t>(interval) * 1000);
    reset(probe);
    return probe;
}

void vmon_callback(void* context, int event, vmon* v)
{
    const char* fn = "vmon_callback";
    auto* probe = static_cast<VlanProbe*>(context);
    if (!probe)
        return;
    const char* gw = probe->iface.gateway.c_str();
    switch (event) {
    case VMON_TICK: {
        const int64_t limit = static_cast<int64_t>(PingMaxTimeoutSetting()) * 1000;
        if (probe->kind == VLAN_PROBE_PING)
            vmon_ping(v, limit);
        else if (probe->kind == VLAN_PROBE_ARP)
            vmon_arp(v, limit);
        break;
    }
    case VMON_PING_REPLY:
        QX_LOG(QX_LOG_DEBUG, fn, "ICMP received for %s", gw);
        reset(probe);
        break;
    case VMON_ARP_FOUND:
        QX_LOG(QX_LOG_DEBUG, fn, "ARP received for %s", gw);
        reset(probe);
        break;
    case VMON_PING_TIMEOUT:
        ++probe->pingFailures;
        QX_LOG(QX_LOG_INFO, fn, "ping timeout for %s, retries %d", gw, kMaxFailures - probe->pingFailures);
        if (probe->pingFailures < kMaxFailures)
            break;
        if (probe->method == 0) {
            probe->owner->startRefresh(probe);
        } else if (probe->method == 2) {
            probe->kind = VLAN_PROBE_ARP;
            probe->arpFailures = 0;
        }
        break;
    case VMON_ARP_MISSING:
        ++probe->arpFailures;
        QX_LOG(QX_LOG_INFO, fn, "arp timeout for %s, retries = %d", gw, kMaxFailures - probe->arpFailures);
        if (probe->arpFailures >= kMaxFailures)
            probe->owner->startRefresh(probe);
        break;
    case VMON_ERROR: {
        QX_LOG(QX_LOG_ERROR, fn, "V-Error gw=%s", gw);
        vmon_stop(v);
        const int interval = VlanDetectIntervalSetting();
        if (interval == 0) {
            QX_LOG(QX_LOG_INFO, fn, "Vlan monitoring is disabled");
            break;
        }
        const int rc = vmon_init(v, probe->iface.adapterName.c_str());
        if (rc != VMON_OK)
            QX_LOG(QX_LOG_ERROR, fn, "Error initializing vmon lib code=%d adapter=%s gw=%s%s", rc,
                   probe->iface.adapterName.c_str(), gw, "");
        vmon_start(v, static_cast<int64_t>(interval) * 1000);
        break;
    }
    default:
        QX_LOG(QX_LOG_DEBUG, fn, "V-Default gw=%s", gw);
        break;
    }
}

// ---- the monitor ------------------------------------------------------------------

VlanMonitorSvc::VlanMonitorSvc() : m_self(std::make_shared<VlanMonitorSvc*>(this)) {}

VlanMonitorSvc::~VlanMonitorSvc()
{
    cleanup();
}

void VlanMonitorSvc::cleanup()
{
    m_interfaces.clear();
    if (m_monitor) {
        m_monitor->DeRegisterCallback(netmon_callback, this);
        delete m_monitor;
        m_monitor = nullptr;
    }
    if (m_backupTimer)
        event_delete(m_backupTimer);
    m_backupTimer = nullptr;
    freeProbes();
}

void VlanMonitorSvc::freeProbes()
{
    for (VlanProbe* p : m_probes)
        free_probe(p);
    m_probes.clear();
}

int VlanMonitorSvc::initialize()
{
    const char* fn = "VlanMonitorSvc::initialize";
    int status = 0;
    m_monitor = new (std::nothrow) NwStateMonitor(&status);
    if (!m_monitor || status != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to create Network State monitor");
        const bool made = m_monitor != nullptr;
        delete m_monitor;
        m_monitor = nullptr;
        return made ? status : -9;
    }
    m_monitor->RegisterCallback(netmon_callback, this);
    m_backupTimer = event_loop_add_timer(netmon_backup_callback, this, kBackupScanMs);
    if (!m_backupTimer)
        return -2;
    return scan("Initialize");
}

int VlanMonitorSvc::scan(const char* when)
{
    const int rc = updateProbes();
    const char* vpn = rc == 1 ? " - VPN Found - " : "";
    const int n = static_cast<int>(m_probes.size());
    std::printf("Left to VlanMonitor %d interface(s). %s%s%s", n, when, vpn, "\n");
    std::fflush(stdout);
    QX_LOG(QX_LOG_INFO, "VlanMonitorSvc::scan", "Left to VlanMonitor %d interface(s). %s%s%s", n, when, vpn, "");
    return rc;
}

int VlanMonitorSvc::processMessage(uint32_t type)
{
    if (type == MSG_PP_IPC_CONNECTED) {
        enable();
    } else if (type == MSG_PP_IPC_DISCONNECTED) {
        QX_LOG(QX_LOG_INFO, "VlanMonitorSvc::processMessage", "Kova Posture stopped. VLAN detection is disabled.");
        freeProbes();
        m_enabled = false;
    }
    return 0;
}

void VlanMonitorSvc::enable()
{
    const char* fn = "VlanMonitorSvc::enable";
    if (m_enabled) {
        QX_LOG(QX_LOG_INFO, fn, "Kova Posture Started. VLAN detection is already enabled.");
        return;
    }
    const int interval = VlanDetectIntervalSetting();
    if (interval != 0) {
        QX_LOG(QX_LOG_INFO, fn, "Kova Posture Started. VLAN detection is enabled on interval %d.", interval * 1000);
        m_enabled = true;
    } else {
        QX_LOG(QX_LOG_INFO, fn, "Kova Posture Started. VLAN detection is disabled.");
    }
}

int VlanMonitorSvc::collectInterfaces()
{
    m_interfaces.clear();
    qx_dlist* list = qx_net_adapter_list_with_routes(true);
    if (!list)
        return 2;
    int result = 0;
    for (qx_dlist* n = list; n; n = n->next) {
        auto* a = static_cast<qx_net_adapter*>(n->data);
        if (!a)
            continue;
        if (qx_net_is_vpn_adapter(a)) {
            // While a VPN adapter exists nothing is watched.
            m_interfaces.clear();
            result = 1;
            break;
        }
        if (!a->primary_ipv4 || !a->best_ipv4_route || !a->routes)
            continue;
        for (qx_dlist* r = a->routes; r; r = r->next) {
            if (!has_next_hop(static_cast<qx_net_route*>(r->data)) || !usable(a))
                continue;
            m_interfaces.push_back({a->name, "", a->primary_ipv4->text, a->best_ipv4_route->next_hop});
        }
    }
    qx_net_adapter_list_free(list);
    if (result == 0 && m_interfaces.empty())
        result = 2;
    return result;
}

int VlanMonitorSvc::updateProbes()
{
    const int rc = collectInterfaces();
    for (const VlanInterface& iface : m_interfaces) {
        auto it = m_probes.begin();
        while (it != m_probes.end() && (*it)->iface.adapterName != iface.adapterName)
            ++it;
        if (it != m_probes.end()) {
            if ((*it)->iface.address == iface.address)
                continue;
            free_probe(*it);
            m_probes.erase(it);
        }
        if (VlanProbe* p = vmon_setup(this, iface))
            m_probes.push_back(p);
    }
    for (auto it = m_probes.begin(); it != m_probes.end();) {
        bool listed = false;
        for (const VlanInterface& iface : m_interfaces)
            listed = listed || iface.adapterName == (*it)->iface.adapterName;
        if (listed) {
            ++it;
        } else {
            free_probe(*it);
            it = m_probes.erase(it);
        }
    }
    return rc;
}

void VlanMonitorSvc::startRefresh(VlanProbe* probe)
{
    // Paused until a scan replaces it: the refresh itself changes the network.
    vmon_pause(probe->monitor, 0);
    auto* task = new (std::nothrow) RefreshTask{m_self, probe->iface.adapterName};
    const int rc = task ? ats_spawn(refreshDone, performRefresh, task, kRefreshLimitMs) : ATS_ERR_NO_MEMORY;
    if (rc < 0) {
        std::printf("IP REFRESH AT_START Failed with code=%d\n", rc);
        std::fflush(stdout);
        delete task;
    }
}

void* VlanMonitorSvc::performRefresh(void* argument)
{
    const char* fn = "VlanMonitorSvc::performRefresh";
    auto* task = static_cast<RefreshTask*>(argument);
    QX_LOG(QX_LOG_INFO, fn, "IP Refresh for interface %s ...", task->adapterName.c_str());
    qx_dlist* list = qx_net_adapter_list_with_routes(true);
    int rc = -1;
    for (qx_dlist* n = list; n; n = n->next) {
        auto* a = static_cast<qx_net_adapter*>(n->data);
        if (a && a->name && task->adapterName == a->name) {
            rc = qx_net_dhcp_refresh_adapter(a);
            break;
        }
    }
    qx_net_adapter_list_free(list);
    if (rc == 0)
        QX_LOG(QX_LOG_INFO, fn, "!!! IP Refresh succeeded. Code = %d !!!", rc);
    else
        QX_LOG(QX_LOG_ERROR, fn, "!!! IP Refresh failed. Code = %d !!!", rc);
    return nullptr;
}

// The loop, once the work has returned: the counters of the adapter's probe
// (if there still is one) start again.
void VlanMonitorSvc::refreshDone(void* context, int event, void*)
{
    if (event != ATS_DONE && event != ATS_DONE_AFTER_CANCEL)
        return;
    auto* task = static_cast<RefreshTask*>(context);
    if (auto self = task->owner.lock())
        (*self)->resetProbe(task->adapterName);
    delete task;
}

void VlanMonitorSvc::resetProbe(const std::string& adapterName)
{
    for (VlanProbe* p : m_probes)
        if (p->iface.adapterName == adapterName)
            reset(p);
}

void VlanMonitorSvc::netmon_callback(void* context, int)
{
    if (context)
        static_cast<VlanMonitorSvc*>(context)->scan("NetMon Callback");
}

void VlanMonitorSvc::netmon_backup_callback(void* argument, int kind, loop_event*)
{
    if (argument && kind == EV_TIMER)
        static_cast<VlanMonitorSvc*>(argument)->scan("NetMon Backup");
}

bool VlanMonitorSvc::RefreshIP(const std::string& mac)
{
    const char* fn = "VlanMonitorSvc::RefreshIP";
    qx_dlist* list = qx_net_adapter_list_with_routes(false);
    if (!list) {
        QX_LOG(QX_LOG_ERROR, fn, "No adapter found to refresh IP.");
        return false;
    }
    // The IPv4 table above knows no IPv6 route: a VPN that carries only
    // IPv6 is seen in the list of both families.
    qx_dlist* both = qx_net_adapter_list_with_routes2(QX_NET_FAMILY_ANY, false);
    for (qx_dlist* l : {list, both}) {
        for (qx_dlist* n = l; n; n = n->next) {
            auto* a = static_cast<qx_net_adapter*>(n->data);
            if (a && (a->best_ipv4_route || a->best_ipv6_route) && qx_net_is_vpn_adapter(a)) {
                QX_LOG(QX_LOG_INFO, fn, "VPN is enabled, ignore the IP refresh.");
                qx_net_adapter_list_free(both);
                qx_net_adapter_list_free(list);
                return true;
            }
        }
    }
    qx_net_adapter_list_free(both);
    for (qx_dlist* n = list; n; n = n->next) {
        auto* a = static_cast<qx_net_adapter*>(n->data);
        if (!a || !a->mac_text || strncasecmp(a->mac_text, mac.c_str(), 19) != 0)
            continue;
        qx_net_dhcp_refresh_adapter(a);
        QX_LOG(QX_LOG_INFO, fn, "Refresh IP MAC=%s", mac.c_str());
        qx_net_adapter_list_free(list);
        return true;
    }
    QX_LOG(QX_LOG_ERROR, fn, "Counldn't find the adapter to refresh IP. MAC=%s", mac.c_str());
    qx_net_adapter_list_free(list);
    return false;
}
