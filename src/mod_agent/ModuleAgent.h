// The agent module (slot 4, message class 0xB) and the agent link,
// 127.0.0.1:60014.
//
// In the user posture process (run mode 3) it only carries the messages for
// the agent service over the link (starting and stopping the elevated posture
// process, usage records). In the agent service (run mode 5) it serves the
// link and does what the posture process and the state machines ask of the
// service itself: start or stop the elevated posture process, release and
// renew an address, write usage records; and it owns the service's
// monitors: the VLAN monitor, the network state monitor with its VPN
// listener and the profile monitor on the posture settings file.
//
// Who may be at the other end: the agent service takes connections of root or
// the session's user running the product's "lukovaposture.exe", and from
// them only MSG_PA_*; the posture process takes a listener of root, and
// nothing from it (the service sends nothing on this link). Anything else is
// logged and dropped.
//
// Loop thread only.
#pragma once

#include <cstdint>

#include "libcommon/libipc/ipc.h"
#include "module/Module.h"
#include "module/TavMsg.h"

class CFileMonitor;
class NwStateMonitor;
class VlanMonitorSvc;

class ModuleAgent : public Module {
public:
    ModuleAgent();
    ~ModuleAgent() override;

    // 0, or 1 for run mode 0, a link that cannot be set up and monitors that
    // cannot be created.
    int initialize() override;
    int uninitialize() override;
    int handleMessage() override;

    // The profile monitor's callback: posts MSG_AU_PROFILE_CHANGED with the
    // settings keys (9 StealthMode, 11 EnableRescanButton) whose switch
    // changed since it last looked; nothing when neither did.
    static void handleProfileChange(void* context);
    // The network state monitor's VPN listener: discovery starts again.
    static void vpnStateChangeCallback(void* context);

private:
    uint32_t m_runMode = 0;
    VlanMonitorSvc* m_vlanMonitor;                // initialised in the agent service only
    NwStateMonitor* m_networkMonitor = nullptr;  // agent service
    CFileMonitor* m_profileMonitor = nullptr;    // agent service
};

// The agent link. setup: 0 or -1.
int agent_ipc_setup(uint32_t run_mode);
void agent_ipc_send(const TavMsg& message);
void agent_ipc_close();
// The connections the agent service holds (for tests and logs).
size_t agent_ipc_connection_count();
