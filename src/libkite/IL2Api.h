// The interface of the network-access module's plug-in (luwexapi), a library
// outside this system: the plug-in object, the callback object the host
// registers with it, and the notification objects it hands to the callbacks.
// The order of the virtual operations is the contract (the slot numbers
// below); slots the host never calls are kept as placeholders. Results are
// 0 for success unless said otherwise; texts are UTF-8.
#pragma once

#include <cstdint>

// A network of the module's profile, as slot 8 of the plug-in lists them.
struct L2SavedNetwork {
    char ssid[33];  // terminated
    int32_t securityMode;
};

// The state of the network in use (StateEventNotification).
class IL2StateEvent {
public:
    virtual int GetNetworkState(uint32_t* state) = 0;
    virtual int GetMediaType(uint32_t* type) = 0;
    virtual int GetSecure(uint32_t* secure) = 0;
    // Texts: with a null buffer, *size becomes the bytes needed (terminator
    // included); with a buffer of *size bytes, the terminated text.
    virtual int GetNetworkName(char* buffer, uint32_t* size) = 0;
    virtual int GetSsid(char* buffer, uint32_t* size) = 0;
    virtual int GetEapIn(uint32_t* value) = 0;
    virtual int GetEapOut(uint32_t* value) = 0;

protected:
    ~IL2StateEvent() = default;
};

enum L2SystemStateKind : uint32_t {
    L2_SYSTEM_SCC = 0,      // value 0: SCC enabled; value 1: packet capture
    L2_SYSTEM_SERVICE = 1,  // value 0: IPC connected; value 1: service running
    L2_SYSTEM_OTHER = 2,    // value 0
    L2_SYSTEM_CLIENT = 3,   // value 0: client enabled
};

// One part of the module's own state (SystemStateNotification).
class IL2SystemState {
public:
    virtual int GetKind(uint32_t* kind) = 0;
    virtual int GetValue(uint32_t index, uint32_t* value) = 0;

protected:
    ~IL2SystemState() = default;
};

// The module switched to another of its networks (CurrentNetworkNotification).
class IL2CurrentNetwork {
public:
    virtual int GetIndex(uint32_t* index) = 0;

protected:
    ~IL2CurrentNetwork() = default;
};

// The host's callback object, 13 slots. The plug-in calls it on its own
// threads, never after UnregisterCallback has returned. A notification the
// host does not handle answers 0.
class IL2ApiCB {
public:
    virtual ~IL2ApiCB() = default;                                     // slot 0
    virtual int StateEventNotification(IL2StateEvent* event) = 0;      // slot 1
    virtual int Notification2(void*) { return 0; }                     // slot 2
    virtual int Notification3(void*) { return 0; }                     // slot 3
    virtual int SystemStateNotification(IL2SystemState* state) = 0;    // slot 4
    virtual int Notification5(void*) { return 0; }                     // slot 5
    virtual int Notification6(void*) { return 0; }                     // slot 6
    virtual int Notification7(void*) { return 0; }                     // slot 7
    virtual int Notification8(void*) { return 0; }                     // slot 8
    virtual int CurrentNetworkNotification(IL2CurrentNetwork* net) = 0;  // slot 9
    virtual int Notification10(void*) { return 0; }                    // slot 10
    virtual int Notification11(void*) { return 0; }                    // slot 11
    virtual int Notification12(void*) { return 0; }                    // slot 12
};

class IL2Api {
public:
    // slot 0: this object as the named interface, or null when it is not one.
    virtual void* Cast(const char* interface_name, int reserved) = 0;
    virtual int Version() { return -1; }                            // slot 1
    virtual int RegisterCallback(IL2ApiCB* callback) = 0;           // slot 2
    virtual int UnregisterCallback(IL2ApiCB* callback) = 0;         // slot 3
    virtual int Operation4() { return -1; }                         // slot 4
    virtual int Operation5() { return -1; }                         // slot 5
    virtual int Operation6() { return -1; }                         // slot 6
    virtual int Operation7() { return -1; }                         // slot 7
    // slot 8: the saved networks as L2SavedNetwork records. With a null
    // buffer, *size becomes the bytes needed; with a buffer of *size bytes,
    // the records, and *size the bytes written.
    virtual int GetSavedNetworks(void* buffer, uint32_t* size) = 0;
    virtual int Operation9() { return -1; }                         // slot 9
    virtual int Operation10() { return -1; }                        // slot 10
    virtual int Operation11() { return -1; }                        // slot 11
    // slot 12: the host is about to give the plug-in back.
    virtual int PrepareUnload() = 0;
    virtual int Operation13() { return -1; }                        // slot 13
    virtual int Operation14() { return -1; }                        // slot 14
    virtual int Operation15() { return -1; }                        // slot 15
    virtual int Operation16() { return -1; }                        // slot 16
    virtual int Operation17() { return -1; }                        // slot 17
    virtual int Operation18() { return -1; }                        // slot 18
    // slot 19: whether the plug-in parses every network group of the profile.
    virtual int SetParseAllNetworkGroups(int flag) = 0;

protected:
    ~IL2Api() = default;  // given back through DisposePlugin
};

extern "C" {
// The names of the interfaces the library offers, and how many there are.
typedef int (*L2GetAvailableInterfacesFn)(const char** names, int capacity);
typedef IL2Api* (*L2CreatePluginFn)(const char* interface_name);
typedef int (*L2DisposePluginFn)(IL2Api* plugin);
}

#define LUWEXAPI_INTERFACE "com.ostrel.lumeno.wex.api"
