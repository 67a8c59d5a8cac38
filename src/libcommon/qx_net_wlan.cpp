// 802.1X state and SSID of the connected wireless interfaces.
#include <atomic>
#include <cstring>
#include <vector>

#include "libcommon/qx_log.h"
#include "libcommon/qx_net.h"
#include "platform/wlan.h"

namespace {

// Each function keeps its own "library": whether the wireless interface was
// found once, after which it is not looked for again.
struct Library {
    std::atomic<bool> loaded{false};
};

Library g_dot1x_library;
Library g_ssid_library;

bool load(Library& library, const char* fn) {
    if (library.loaded.load()) return true;
    if (!plat::wlan::available()) {
        QX_LOG(QX_LOG_TRACE, fn, "Error loading wlanapi.dll");
        return false;
    }
    library.loaded.store(true);
    return true;
}

// Opens a client: 0, or the function's result for the failure.
int open_client(const char* fn, plat::wlan::Client** client) {
    uint32_t rc = plat::wlan::open(client);
    if (rc == plat::wlan::ERROR_SERVICE_NOT_ACTIVE) {
        QX_LOG(QX_LOG_INFO, fn,
               "Unable to detect security settings. Wireless Zero Configuration (WZC) service has not been started");
        return -2;
    }
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "WlanOpenHandle failed with error: %u", rc);
        return -2;
    }
    return 0;
}

// Walks the connected wireless interfaces until visit returns true; the
// result is 0 when one did, 1 when none did, or a failure code.
template <typename Visit>
int walk(Library& library, const char* fn, Visit visit) {
    if (!load(library, fn)) return -1;
    plat::wlan::Client* client = nullptr;
    int result = open_client(fn, &client);
    if (result != 0) return result;
    std::vector<plat::wlan::Interface> interfaces;
    uint32_t rc = plat::wlan::enum_interfaces(client, interfaces);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "WlanEnumInterfaces failed with error: %u", rc);
        plat::wlan::close(client);
        return -3;
    }
    result = 1;
    for (const auto& i : interfaces) {
        if (i.state != plat::wlan::STATE_CONNECTED) continue;
        plat::wlan::Connection connection;
        const bool queried = plat::wlan::query_connection(client, i, connection) == 0;
        if (visit(queried, connection)) {
            result = 0;
            break;
        }
    }
    plat::wlan::close(client);
    return result;
}

}  // namespace

int qx_net_wlan_dot1x_active(int* count) {
    const char* fn = "qx_net_wlan_dot1x_active";
    if (count == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid parameter");
        return -1;
    }
    *count = 0;
    return walk(g_dot1x_library, fn, [&](bool queried, const plat::wlan::Connection& c) {
        ++*count;
        return queried && c.state == plat::wlan::STATE_CONNECTED && c.security_enabled && c.dot1x_enabled;
    });
}

int qx_net_get_dot1x_state(const char*, int*, int*) { return -1; }

int qx_net_get_ssid(char* buffer, size_t size) {
    const char* fn = "qx_net_get_ssid";
    if (buffer == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid parameter");
        return -1;
    }
    if (size < 32) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid buffer size");
        return -1;
    }
    return walk(g_ssid_library, fn, [&](bool queried, const plat::wlan::Connection& c) {
        if (!queried || c.state != plat::wlan::STATE_CONNECTED) return false;
        size_t n = c.ssid.size() < 32 ? c.ssid.size() : 32;
        if (n > size - 1) n = size - 1;
        if (n > 0) memcpy(buffer, c.ssid.data(), n);
        buffer[n] = '\0';
        return true;
    });
}
