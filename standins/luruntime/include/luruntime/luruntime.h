// The product family's runtime library, as the agent imports it.
#pragma once

#include <cstdint>
#include <string>

typedef int32_t LU_STATUSCODE;

#define LU_STATUS_SUCCESS ((LU_STATUSCODE)0)
#define LU_STATUS_BUFFER_TOO_SMALL ((LU_STATUSCODE)-9992)
#define LU_STATUS_INVALID_PARAMETER ((LU_STATUSCODE)-9993)
#define LU_STATUS_FILE_ERROR ((LU_STATUSCODE)-9994)

#define LURUNTIME_EXPORT __attribute__((visibility("default")))

// The device identifier: a stable text per machine, asked for in two steps
// (the size, then the text).
//
// The identifier is the SHA-256 of the machine id ($LUKOVA_ROOT/etc/machine-id,
// else $LUKOVA_ROOT/var/lib/dbus/machine-id) in upper-case hexadecimal. A
// fixture file (the path in LUKOVA_LURUNTIME_FIXTURE) can set it and the
// answers, as "key=value" lines:
//   udid=<text>              the identifier
//   udid_size_status=<n>     the answer to a call without a big enough buffer
//   udid_status=<n>          the answer to a call with one
class LURUNTIME_EXPORT CDeviceInfo {
public:
    CDeviceInfo();
    ~CDeviceInfo();

    // LU_STATUS_BUFFER_TOO_SMALL, with size set to the UTF-16 units needed
    // (terminator included), when buffer is null or size is below that;
    // LU_STATUS_SUCCESS with the terminated identifier in buffer; or
    // LU_STATUS_FILE_ERROR when the machine has no identifier.
    LU_STATUSCODE GetUDID(char16_t*& buffer, uint32_t& size);

private:
    std::u16string m_udid;
    bool m_have = false;
};

// SHA-256 of files.
class LURUNTIME_EXPORT CSha256HashManagerImpl {
public:
    // The process-wide manager.
    static CSha256HashManagerImpl* AcquireInstance();

    // The 32-byte SHA-256 digest of the file's contents at the UTF-16 path.
    // LU_STATUS_SUCCESS; LU_STATUS_BUFFER_TOO_SMALL when size is below 32;
    // LU_STATUS_INVALID_PARAMETER for a null path or buffer, or flags other
    // than 0; LU_STATUS_FILE_ERROR when the file cannot be opened or read.
    LU_STATUSCODE GetHashSHA256(const char16_t* path, unsigned char* hash, uint32_t size, uint32_t flags);

private:
    CSha256HashManagerImpl() = default;
};

// ---- the inter-module VPN state -------------------------------------------------
//
// The VPN module of the product family publishes its tunnel state; other
// modules read it and are told when it may have changed. Here the state comes
// from the fixture file (the path in LUKOVA_LURUNTIME_FIXTURE), re-read at
// every GetVPNState:
//   vpn_tunnel_state=<n>   the raw tunnel state; without it VPN_TUNNEL_STATE_NONE
//   vpn_reader=0           the constructor reports failure
//   vpn_start_status=<n>   what Start answers (0 runs the reader)
// A thread of the reader watches the fixture file and tells every registered
// observer whenever the file is written, replaced or removed.

enum INTER_PROCESS_ROLE : int32_t {
    INTER_PROCESS_ROLE_WRITER = 1,  // the VPN module itself
    INTER_PROCESS_ROLE_READER = 2,
};

// Raw tunnel states of the VPN module; 3 and 4 are further states of the
// module that readers pass on.
enum : int32_t {
    VPN_TUNNEL_STATE_NONE = -1,  // no VPN module reports on this machine
    VPN_TUNNEL_STATE_DOWN = 0,
    VPN_TUNNEL_STATE_UP = 1,
    VPN_TUNNEL_STATE_CONNECTING = 2,
};

#define LU_STATUS_NOT_RUNNING ((LU_STATUSCODE)-9995)
#define LU_STATUS_ALREADY_RUNNING ((LU_STATUSCODE)-9996)
#define LU_STATUS_RESOURCE_ERROR ((LU_STATUSCODE)-9997)

struct VPNSharedState {
    int32_t tunnelState = VPN_TUNNEL_STATE_DOWN;
};

class LURUNTIME_EXPORT IVpnStateChangeObserver {
public:
    // On the reader's thread.
    virtual void OnVPNModuleStateChanged() = 0;
    virtual ~IVpnStateChangeObserver();
};

class LURUNTIME_EXPORT CInterModuleVPNStateReader {
public:
    CInterModuleVPNStateReader(bool& success, INTER_PROCESS_ROLE role);
    // Stops the reader when it still runs.
    ~CInterModuleVPNStateReader();
    CInterModuleVPNStateReader(const CInterModuleVPNStateReader&) = delete;
    CInterModuleVPNStateReader& operator=(const CInterModuleVPNStateReader&) = delete;

    // Starts the watching thread.
    LU_STATUSCODE Start();
    // Ends and joins the thread: no observer is called once it returns.
    LU_STATUSCODE Stop();
    LU_STATUSCODE GetVPNState(VPNSharedState& state);
    // A registered observer is called until it is deregistered; deregistering
    // waits for a call in progress.
    LU_STATUSCODE RegisterForVpnStateChangeNotification(IVpnStateChangeObserver* observer);
    LU_STATUSCODE DeRegisterForVpnStateChangeNotification(IVpnStateChangeObserver* observer);

private:
    struct Impl;
    Impl* m_impl;
};
