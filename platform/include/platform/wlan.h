// The wireless interfaces and their current connections, from NetworkManager
// on the system bus (the bus DBUS_SYSTEM_BUS_ADDRESS names, else the
// system's). Shaped after the platform's WLAN client calls: open a client,
// list the interfaces, query one interface's current connection, close.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat::wlan {

// Results: 0, ERROR_SERVICE_NOT_ACTIVE when NetworkManager is not on the bus,
// ERROR_INVALID_STATE for an interface without a current connection, or a
// positive errno value.
enum : uint32_t {
    ERROR_SERVICE_NOT_ACTIVE = 1062,
    ERROR_INVALID_STATE = 5023,
};

// Interface and connection states.
enum : uint32_t {
    STATE_NOT_READY = 0,
    STATE_CONNECTED = 1,
    STATE_DISCONNECTING = 3,
    STATE_DISCONNECTED = 4,
    STATE_ASSOCIATING = 5,
    STATE_AUTHENTICATING = 7,
};

struct Interface {
    std::string device;  // NetworkManager's object path
    std::string name;    // the kernel's interface name
    uint32_t state = STATE_NOT_READY;
};

struct Connection {
    uint32_t state = STATE_NOT_READY;
    bool security_enabled = false;  // the profile has wireless security
    bool dot1x_enabled = false;     // its key management is 802.1X (EAP)
    std::vector<uint8_t> ssid;
};

struct Client;

// True when the system bus can be reached at all, which is what makes the
// wireless interface available.
bool available();
uint32_t open(Client** out);
uint32_t enum_interfaces(Client* client, std::vector<Interface>& out);
uint32_t query_connection(Client* client, const Interface& interface, Connection& out);
void close(Client* client);

}  // namespace plat::wlan
