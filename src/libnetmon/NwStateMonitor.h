// The process's shared monitor of the network and of the VPN tunnel: route
// and interface changes, and the VPN module's tunnel state. Every callback
// runs on the event loop's thread; so does every call here.
#pragma once

// VPN states of NwStateMonitor::GetVPNState.
enum NwVpnState : int {
    NW_VPN_STATE_UNKNOWN = 0,
    NW_VPN_STATE_DISCONNECTED = 1,
    NW_VPN_STATE_CONNECTED = 2,
    // 3 and 4 are the VPN module's own further states, passed on.
};

// Called when the tunnel becomes connected or stops being connected.
using VpnStateListener = void (*)(void* context);
// Network changes: 0 a default gateway changed (or none is left, or a VPN
// adapter came or went), 1 only the adapters with gateways changed.
using NwStateCallback = void (*)(void* context, int code);

class NwStateMonitor {
public:
    // Takes a reference on the process's implementation; without one every
    // call below fails. *error receives the failure code (0 on success).
    explicit NwStateMonitor(int* error);
    ~NwStateMonitor();
    NwStateMonitor(const NwStateMonitor&) = delete;
    NwStateMonitor& operator=(const NwStateMonitor&) = delete;

    void AddVPNStateListener(VpnStateListener listener, void* context);
    // 0, or -3 without an implementation.
    int RegisterCallback(NwStateCallback callback, void* context);
    // Removes that pair (nothing when it is not registered); 0, or -3.
    int DeRegisterCallback(NwStateCallback callback, void* context);
    // NwVpnState (0 without an implementation).
    int GetVPNState();

    class CPrivateImpl;

private:
    CPrivateImpl* m_impl;
};
