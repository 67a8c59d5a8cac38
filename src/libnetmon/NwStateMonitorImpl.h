// The implementation shared by every NwStateMonitor of the process.
#pragma once

#include <utility>
#include <vector>

#include "libcommon/eventloop/CEvent.h"
#include "libnetmon/CNetmon.h"
#include "libnetmon/NwStateMonitor.h"
#include "luruntime/luruntime.h"

class NwStateMonitor::CPrivateImpl : public IVpnStateChangeObserver {
public:
    // Loop thread. The shared instance with one more reference; null (and
    // *error set: -9 out of memory, else the constructor's code) on failure.
    static CPrivateImpl* AcquireInstance(int* error);
    static void ReleaseInstance();
    // The shared instance and its references (for checks).
    static CPrivateImpl* Instance() { return s_instance; }
    static int References() { return s_references; }

    explicit CPrivateImpl(int* error);
    ~CPrivateImpl() override;

    // The runtime library's thread: hands the notification to the loop.
    void OnVPNModuleStateChanged() override;

    void addVpnListener(VpnStateListener listener, void* context);
    void addCallback(NwStateCallback callback, void* context);
    void removeCallback(NwStateCallback callback, void* context);
    int vpnState();

private:
    static void handleChangeCallback(void* argument, int kind, loop_event* event);
    static void netmonCallback(void* owner, int code);
    // Listener calls may release the last reference: the instance then goes
    // once the calls are over.
    void beginCalls() { ++m_calling; }
    bool endCalls();
    static int mapState(int raw);

    std::vector<std::pair<VpnStateListener, void*>> m_vpnListeners;
    std::vector<std::pair<NwStateCallback, void*>> m_callbacks;
    CNetmon m_netmon;
    int m_eventStatus = 0;  // the CEvent's construction result
    CEvent m_event;
    VPNSharedState m_state{};
    CInterModuleVPNStateReader* m_reader = nullptr;
    int m_calling = 0;
    bool m_released = false;

    static CPrivateImpl* s_instance;
    static int s_references;
};
