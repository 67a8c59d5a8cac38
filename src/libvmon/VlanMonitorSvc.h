// The agent service's VLAN monitor: while a posture process is connected, one
// gateway probe per usable wired or wireless DHCP interface; a gateway that
// stops answering (the interface was most likely moved to another VLAN) has
// the interface's DHCP address released and renewed. Also the one-shot
// release and renew by MAC address.
//
// Loop thread only, but for the refresh work of a worker task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/eventloop/eventloop.h"
#include "libnetmon/NwStateMonitor.h"
#include "libvmon/vmon.h"

class VlanMonitorSvc;

struct VlanInterface {
    std::string adapterName;
    std::string label;    // left empty
    std::string address;  // the adapter's primary IPv4 address
    std::string gateway;  // the next hop of its best IPv4 default route
};

// Probe kinds.
enum : int {
    VLAN_PROBE_PING = 1,
    VLAN_PROBE_ARP = 2,
};

struct VlanProbe {
    vmon* monitor;
    VlanInterface iface;
    int pingFailures;
    int arpFailures;
    int method;  // PingArp: 0 ping, 1 ARP, 2 ping then ARP
    int kind;    // the probe sent next: VLAN_PROBE_PING or VLAN_PROBE_ARP
    VlanMonitorSvc* owner;
};

// The settings, read afresh and normalised: seconds between probes (0 off),
// the method, and seconds to wait for an answer.
int VlanDetectIntervalSetting();
int PingArpSetting();
int PingMaxTimeoutSetting();

class VlanMonitorSvc {
public:
    VlanMonitorSvc();
    ~VlanMonitorSvc();
    VlanMonitorSvc(const VlanMonitorSvc&) = delete;
    VlanMonitorSvc& operator=(const VlanMonitorSvc&) = delete;

    // The network monitor, the one-minute backup scan and a first scan: the
    // scan's result; the monitor's status when it cannot be had; -2 when the
    // backup timer cannot be.
    int initialize();
    // MSG_PP_IPC_CONNECTED switches the monitor on (with a non-zero interval),
    // MSG_PP_IPC_DISCONNECTED off; 0.
    int processMessage(uint32_t type);
    // Releases and renews the DHCP address of the adapter of that MAC address;
    // true also when a VPN adapter is up (nothing is done then).
    static bool RefreshIP(const std::string& mac);

    // 0 usable interfaces found; 1 a VPN adapter exists (nothing is watched);
    // 2 none, or no adapter list.
    int collectInterfaces();
    // Brings the probes in line with the interfaces; collectInterfaces' result.
    int updateProbes();
    void startRefresh(VlanProbe* probe);
    // The refresh work (a worker); the argument is the task's own record.
    static void* performRefresh(void* argument);
    void cleanup();

    bool enabled() const { return m_enabled; }
    const std::vector<VlanInterface>& interfaces() const { return m_interfaces; }
    const std::vector<VlanProbe*>& probes() const { return m_probes; }

private:
    void enable();
    void freeProbes();
    // A scan, reported on the standard output and in the log; its result.
    int scan(const char* when);
    void resetProbe(const std::string& adapterName);
    static void netmon_callback(void* context, int code);
    static void netmon_backup_callback(void* argument, int kind, loop_event* event);
    static void refreshDone(void* context, int event, void* data);

    bool m_enabled = false;
    std::vector<VlanInterface> m_interfaces;
    std::vector<VlanProbe*> m_probes;
    NwStateMonitor* m_monitor = nullptr;
    loop_event* m_backupTimer = nullptr;
    // Refresh tasks hold a weak reference: one that ends after this object
    // finds it gone.
    std::shared_ptr<VlanMonitorSvc*> m_self;
};

// Reaches the monitor's probes' creation from scans and probe errors.
VlanProbe* vmon_setup(VlanMonitorSvc* owner, const VlanInterface& iface);
void vmon_callback(void* context, int event, vmon* v);
