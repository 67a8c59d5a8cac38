// Wireless interfaces and connections from NetworkManager over sd-bus.
#include "platform/wlan.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace plat::wlan {

// Owns its connection: open() creates the pair and close() releases both.
struct Client {
    sd_bus* bus = nullptr;
};

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kSettings = "org.freedesktop.NetworkManager.Settings.Connection";

constexpr uint32_t kDeviceTypeWifi = 2;
constexpr uint32_t kActiveActivated = 2;

// sd-bus reports failure as a negative errno, so -13 becomes 13. A value that carries no error
// turns into EIO, which keeps a failure from being returned as 0.
uint32_t code(int r) { return r < 0 ? static_cast<uint32_t>(-r) : EIO; }

// NetworkManager's device states in the platform's interface states.
uint32_t interface_state(uint32_t nm) {
    if (nm == 100) return STATE_CONNECTED;
    if (nm == 110) return STATE_DISCONNECTING;
    // The ranges take in the steps between: 40 and 50 are associating, 60, 70, 80 and 90
    // authenticating. States outside the listed values, such as 20, fall through to not ready.
    if (nm >= 40 && nm <= 50) return STATE_ASSOCIATING;
    if (nm >= 60 && nm <= 90) return STATE_AUTHENTICATING;
    if (nm == 30 || nm == 120) return STATE_DISCONNECTED;
    return STATE_NOT_READY;
}

// Fits fixed-size values, which sd-bus copies straight into out, so there is no reply to release.
// The error text is dropped; callers work with the negative code.
int get_u32(sd_bus* bus, const char* path, const char* iface, const char* name, uint32_t* out) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_trivial(bus, kService, path, iface, name, &error, 'u', out);
    sd_bus_error_free(&error);
    return r;
}

// type is "s" for a string or "o" for an object path, and its first character selects the basic
// type to read. On failure out keeps its old content.
int get_string(sd_bus* bus, const char* path, const char* iface, const char* name, const char* type,
               std::string* out) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus, kService, path, iface, name, &error, &reply, type);
    sd_bus_error_free(&error);
    if (r < 0) return r;
    const char* value = nullptr;
    r = sd_bus_message_read_basic(reply, type[0], &value);
    // value points into the reply, so it is copied before the message is released.
    if (r > 0 && value != nullptr) out->assign(value);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 0;
}

// Reads the byte array of a variant the cursor stands on.
int read_bytes_variant(sd_bus_message* m, std::vector<uint8_t>* out) {
    int r = sd_bus_message_enter_container(m, 'v', "ay");
    // Zero means that the cursor is at the end of its container. It becomes an error here, since
    // the caller expects a value.
    if (r <= 0) return r < 0 ? r : -EINVAL;
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_read_array(m, 'y', &data, &size);
    // An SSID is raw bytes, may hold zeros and need not be text, hence a copy by length into a
    // vector.
    if (r >= 0) out->assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // The variant is left even after a failed read, but the read's own error is the one passed on.
    int e = sd_bus_message_exit_container(m);
    return r < 0 ? r : e;
}

int read_string_variant(sd_bus_message* m, std::string* out) {
    int r = sd_bus_message_enter_container(m, 'v', "s");
    if (r <= 0) return r < 0 ? r : -EINVAL;
    const char* value = nullptr;
    r = sd_bus_message_read_basic(m, 's', &value);
    if (r > 0) out->assign(value);
    int e = sd_bus_message_exit_container(m);
    return r < 0 ? r : e;
}

// The parts of a connection profile (a{sa{sv}}) that tell its security.
struct Profile {
    // Kept apart from key_mgmt because the security group can be present without that key.
    bool has_security = false;
    std::string key_mgmt;
    std::vector<uint8_t> ssid;
};

// Walks the outer map of groups and the inner map of keys in step with the message. An entered
// container must be left before the next entry can be read. An error returns with the cursor
// midway, so the message is of no further use and the caller just releases it.
int read_profile(sd_bus_message* m, Profile* p) {
    int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
    if (r < 0) return r;
    // A result of 0 ends the loop at the end of the array; a negative one also ends it and is
    // caught by the test after the loop.
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
        const char* group = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &group)) < 0) return r;
        const bool security = strcmp(group, "802-11-wireless-security") == 0;
        const bool wireless = strcmp(group, "802-11-wireless") == 0;
        if (security) p->has_security = true;
        if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
        while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0) return r;
            if (security && strcmp(key, "key-mgmt") == 0)
                r = read_string_variant(m, &p->key_mgmt);
            else if (wireless && strcmp(key, "ssid") == 0)
                r = read_bytes_variant(m, &p->ssid);
            else
                r = sd_bus_message_skip(m, "v");
            if (r < 0) return r;
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        }
        if (r < 0) return r;
        // Two exits in this order: first the array of keys, then the group's entry.
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

}  // namespace

bool available() {
    // Success is remembered for the life of the process, while a failure is tried again on the
    // next call. This tells that the system bus can be reached, not that NetworkManager runs.
    static std::atomic<bool> reached{false};
    if (reached.load()) return true;
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    sd_bus_flush_close_unref(bus);
    reached.store(true);
    return true;
}

uint32_t open(Client** out) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) return code(r);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Asking the bus for the owner of the name doesn't start the service, so a stopped
    // NetworkManager is reported as ERROR_SERVICE_NOT_ACTIVE.
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", kService);
    sd_bus_error_free(&error);
    // sd-bus stores a "b" value as an int, so a bool here would be overwritten past its end.
    int owned = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    if (r < 0) {
        sd_bus_flush_close_unref(bus);
        return code(r);
    }
    if (!owned) {
        sd_bus_flush_close_unref(bus);
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    *out = new Client{bus};
    return 0;
}

uint32_t enum_interfaces(Client* client, std::vector<Interface>& out) {
    out.clear();
    if (client == nullptr) return EINVAL;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(client->bus, kService, kManagerPath, kManager, "GetDevices", &error, &reply, "");
    sd_bus_error_free(&error);
    if (r < 0) return code(r);
    // The paths are copied out so that the reply can be released before the further calls for each
    // device.
    std::vector<std::string> devices;
    r = sd_bus_message_enter_container(reply, 'a', "o");
    const char* path = nullptr;
    while (r >= 0 && (r = sd_bus_message_read_basic(reply, 'o', &path)) > 0) devices.emplace_back(path);
    sd_bus_message_unref(reply);
    if (r < 0) return code(r);
    for (const auto& device : devices) {
        uint32_t type = 0, state = 0;
        // A device that went away between the calls is simply not listed.
        if (get_u32(client->bus, device.c_str(), kDevice, "DeviceType", &type) < 0 || type != kDeviceTypeWifi)
            continue;
        if (get_u32(client->bus, device.c_str(), kDevice, "State", &state) < 0) continue;
        Interface i;
        i.device = device;
        i.state = interface_state(state);
        // The result isn't checked: a device whose name can't be read is still listed.
        get_string(client->bus, device.c_str(), kDevice, "Interface", "s", &i.name);
        out.push_back(std::move(i));
    }
    return 0;
}

// Follows three links: the device to its active connection, that to its settings object, and that
// to the stored profile. out is reset first and filled after the last call succeeded, so an error
// leaves it at its defaults.
uint32_t query_connection(Client* client, const Interface& interface, Connection& out) {
    out = Connection{};
    if (client == nullptr) return EINVAL;
    std::string active;
    int r = get_string(client->bus, interface.device.c_str(), kDevice, "ActiveConnection", "o", &active);
    if (r < 0) return code(r);
    // NetworkManager gives the path "/" when a device has no active connection.
    if (active.empty() || active == "/") return ERROR_INVALID_STATE;
    uint32_t state = 0;
    std::string settings;
    if ((r = get_u32(client->bus, active.c_str(), kActive, "State", &state)) < 0) return code(r);
    if ((r = get_string(client->bus, active.c_str(), kActive, "Connection", "o", &settings)) < 0) return code(r);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(client->bus, kService, settings.c_str(), kSettings, "GetSettings", &error, &reply, "");
    sd_bus_error_free(&error);
    if (r < 0) return code(r);
    Profile profile;
    r = read_profile(reply, &profile);
    sd_bus_message_unref(reply);
    if (r < 0) return code(r);
    out.state = state == kActiveActivated ? STATE_CONNECTED : STATE_DISCONNECTED;
    // Needs both the group and a key management value. With "wpa-psk" security is on and 802.1X
    // off; "wpa-eap" sets both.
    out.security_enabled = profile.has_security && !profile.key_mgmt.empty();
    out.dot1x_enabled = profile.key_mgmt == "wpa-eap" || profile.key_mgmt == "wpa-eap-suite-b-192" ||
                        profile.key_mgmt == "ieee8021x";
    out.ssid = std::move(profile.ssid);
    return 0;
}

// Null is accepted. Otherwise pending messages are sent before the connection closes, and the
// handle must not be used again.
void close(Client* client) {
    if (client == nullptr) return;
    sd_bus_flush_close_unref(client->bus);
    delete client;
}

}  // namespace plat::wlan
