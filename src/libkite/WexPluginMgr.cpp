#include "libkite/WexPluginMgr.h"

#include <cstring>
#include <new>
#include <vector>

#include "libcommon/qx_log.h"

namespace {

const char kPluginFile[] = "luwexapi.dll";
const PluginLibraryKind kLibraryKind = {"WexPluginMgr::loadModule", "Wex", "Wex", 0, "WEX plugin is not installed"};

// Bounds on what the plug-in may hand over: a network name, and the list of
// saved networks.
const uint32_t kMaxText = 4096;
const uint32_t kMaxSavedNetworks = 4096;

typedef int (IL2StateEvent::*TextGetter)(char*, uint32_t*);

// A text of the notification, its size asked first.
bool read_text(IL2StateEvent* event, TextGetter getter, std::string& out) {
    uint32_t size = 0;
    if ((event->*getter)(nullptr, &size) != 0 || size == 0 || size > kMaxText) return false;
    std::vector<char> buffer(size + 1, '\0');
    if ((event->*getter)(buffer.data(), &size) != 0) return false;
    out.assign(buffer.data(), strnlen(buffer.data(), buffer.size() - 1));
    return true;
}

}  // namespace

// ---- notifications (the plug-in's threads) ----

int WexPluginCallback::StateEventNotification(IL2StateEvent* event) {
    if (event == nullptr) return -1;
    uint32_t state = 0, media = 0, isSecure = 0, in = 0, out = 0;
    std::string networkName, networkSsid;
    if (event->GetNetworkState(&state) != 0 || event->GetMediaType(&media) != 0 || event->GetSecure(&isSecure) != 0 ||
        !read_text(event, &IL2StateEvent::GetNetworkName, networkName) ||
        !read_text(event, &IL2StateEvent::GetSsid, networkSsid))
        return -1;
    // The EAP values mean something only on wired and wireless media.
    const bool eap = media < 2;
    if (eap && (event->GetEapIn(&in) != 0 || event->GetEapOut(&out) != 0)) return -1;

    bool replaced;
    {
        std::lock_guard<std::mutex> hold(m_manager->m_lock);
        replaced = !m_manager->haveSsid || m_manager->ssid != networkSsid;
    }
    int32_t mode = -1;
    if (replaced) {
        L2SavedNetwork saved{};
        if (m_manager->GetSavedNetwork(networkSsid, &saved) == 0) mode = saved.securityMode;
    }

    std::lock_guard<std::mutex> hold(m_manager->m_lock);
    m_manager->networkState = state;
    m_manager->mediaType = media;
    m_manager->secure = isSecure;
    m_manager->name = networkName;
    if (replaced) {
        m_manager->ssid = networkSsid;
        m_manager->haveSsid = true;
        m_manager->securityMode = mode;
    }
    if (eap) {
        m_manager->eapIn = in;
        m_manager->eapOut = out;
    }
    QX_LOG(QX_LOG_DEBUG, "WexPluginCallback::StateEventNotification",
           "name=%s, ssid=%s, state=%d, media type=%d, secure=%d, eapIn=%d, eapOut=%d, securityMode=%d",
           m_manager->name.c_str(), m_manager->ssid.c_str(), static_cast<int>(m_manager->networkState),
           static_cast<int>(m_manager->mediaType), static_cast<int>(m_manager->secure),
           static_cast<int>(m_manager->eapIn), static_cast<int>(m_manager->eapOut), m_manager->securityMode);
    return 0;
}

int WexPluginCallback::SystemStateNotification(IL2SystemState* state) {
    const char* fn = "WexPluginCallback::SystemStateNotification";
    uint32_t kind = 0, first = 0, second = 0;
    if (state == nullptr || state->GetKind(&kind) != 0) return -1;
    switch (kind) {
        case L2_SYSTEM_SCC: {
            if (state->GetValue(0, &first) != 0 || state->GetValue(1, &second) != 0) return -1;
            std::lock_guard<std::mutex> hold(m_manager->m_lock);
            m_manager->sccEnabled = first != 0;
            QX_LOG(QX_LOG_DEBUG, fn, "SCC enabled=%u, packet capture=%u", first, second);
            return 0;
        }
        case L2_SYSTEM_SERVICE: {
            if (state->GetValue(0, &first) != 0 || state->GetValue(1, &second) != 0) return -1;
            std::lock_guard<std::mutex> hold(m_manager->m_lock);
            m_manager->ipcConnected = first != 0;
            m_manager->serviceRunning = second != 0;
            QX_LOG(QX_LOG_DEBUG, fn, "IPC connected=%u, service running=%u", first, second);
            return 0;
        }
        case L2_SYSTEM_OTHER:
            if (state->GetValue(0, &first) != 0) return -1;
            QX_LOG(QX_LOG_DEBUG, fn, "System state value=%u", first);
            return 0;
        case L2_SYSTEM_CLIENT: {
            if (state->GetValue(0, &first) != 0) return -1;
            std::lock_guard<std::mutex> hold(m_manager->m_lock);
            m_manager->clientEnabled = first != 0;
            QX_LOG(QX_LOG_DEBUG, fn, "Client enabled=%u", first);
            return 0;
        }
        default:
            QX_LOG(QX_LOG_DEBUG, fn, "System state of kind %u ignored", kind);
            return 0;
    }
}

int WexPluginCallback::CurrentNetworkNotification(IL2CurrentNetwork* network) {
    uint32_t index = 0;
    if (network == nullptr || network->GetIndex(&index) != 0) return -1;
    QX_LOG(QX_LOG_DEBUG, "WexPluginCallback::CurrentNetworkNotification", "Current network index=%u", index);
    return 0;
}

// ---- manager ----

WexPluginMgr::WexPluginMgr() : m_library(kLibraryKind) {}

WexPluginMgr::~WexPluginMgr() {
    if (m_plugin != nullptr) unloadPlugin();
    m_library.free();
}

int WexPluginMgr::loadModule(const std::string& name) { return m_library.load(name); }

int WexPluginMgr::DisposeInstance(IL2Api* plugin) {
    if (!m_library.loaded()) {
        QX_LOG(QX_LOG_ERROR, "WexPluginMgr::DisposeInstance", "Wex plugin is not loaded");
        return -1;
    }
    if (m_library.get<L2DisposePluginFn>(PluginLibrary::kDisposePlugin)(plugin) != 0) {
        QX_LOG(QX_LOG_ERROR, "WexPluginMgr::DisposeInstance", "Failed to dispose the WEX plugin");
        return -1;
    }
    return 0;
}

int WexPluginMgr::loadPlugin() {
    const char* fn = "WexPluginMgr::loadPlugin";
    if (m_plugin != nullptr) return 0;
    if (loadModule(kPluginFile) != 0) return -1;
    IL2Api* created = m_library.get<L2CreatePluginFn>(PluginLibrary::kCreatePlugin)(LUWEXAPI_INTERFACE);
    if (created == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Loaded plugin: CreatePlugin returned NULL, interface %s", LUWEXAPI_INTERFACE);
        m_library.free();
        return -1;
    }
    if (created->Cast(LUWEXAPI_INTERFACE, 0) == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to dynamic cast the Wex plugin interface %s", LUWEXAPI_INTERFACE);
        if (m_library.get<L2DisposePluginFn>(PluginLibrary::kDisposePlugin)(created) != 0) {
            // Its threads may still run: the library stays mapped.
            QX_LOG(QX_LOG_ERROR, fn, "Failed to dispose the un-cast Wex plugin interface");
            return -1;
        }
        m_library.free();
        return -1;
    }
    m_plugin = created;
    const char* failure = nullptr;
    if (m_plugin->SetParseAllNetworkGroups(0) != 0) {
        failure = "Failed to set flag to parse all network groups";
    } else {
        m_callback = new (std::nothrow) WexPluginCallback(this);
        if (m_callback == nullptr || m_plugin->RegisterCallback(m_callback) != 0)
            failure = "Failed to register Wex plugin callback class";
    }
    if (failure != nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "%s", failure);
        unloadPlugin();
        return -1;
    }
    return 0;
}

int WexPluginMgr::unloadPlugin() {
    const char* fn = "WexPluginMgr::unloadPlugin";
    if (m_plugin == nullptr) return -1;
    // No notification arrives once the callback is unregistered.
    int unregistered = m_callback != nullptr ? m_plugin->UnregisterCallback(m_callback) : 0;
    int prepared = m_plugin->PrepareUnload();
    if (unregistered != 0)
        QX_LOG(QX_LOG_ERROR, fn, "Failed to un register the WEX plugin callback, success=%s",
               prepared == 0 ? "true" : "false");
    IL2Api* plugin = m_plugin;
    m_plugin = nullptr;
    if (DisposeInstance(plugin) != 0) {
        // The plug-in was not given back and may still hold the callback and
        // run its threads: both the callback and the library stay.
        m_callback = nullptr;
        return -1;
    }
    delete m_callback;
    m_callback = nullptr;
    m_library.free();
    return 0;
}

bool WexPluginMgr::isWexRunningAndEnabled() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return clientEnabled && ipcConnected && serviceRunning && networkState != 1;
}

bool WexPluginMgr::isOpenWifi() const {
    std::lock_guard<std::mutex> hold(m_lock);
    if (mediaType != 1 || eapIn != 0 || eapOut != 0) return false;
    switch (securityMode) {
        case -1:
            return true;
        case 2:
        case 3:
        case 6:
        case 7:
        case 10:
        case 11:
        case 13:
            return false;
        default:
            return true;
    }
}

int WexPluginMgr::GetSavedNetwork(const std::string& wanted, L2SavedNetwork* out) {
    const char* fn = "WexPluginMgr::GetSavedNetwork";
    if (m_plugin == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Wex plugin is not loaded");
        return -1;
    }
    uint32_t size = 0;
    if (m_plugin->GetSavedNetworks(nullptr, &size) != 0 || size == 0) return -1;
    if (size % sizeof(L2SavedNetwork) != 0 || size / sizeof(L2SavedNetwork) > kMaxSavedNetworks) {
        QX_LOG(QX_LOG_ERROR, fn, "Saved networks of an unexpected size %u", size);
        return -1;
    }
    std::vector<L2SavedNetwork> networks(size / sizeof(L2SavedNetwork));
    uint32_t filled = size;
    if (m_plugin->GetSavedNetworks(networks.data(), &filled) != 0) return -1;
    size_t count = (filled < size ? filled : size) / sizeof(L2SavedNetwork);
    for (size_t i = 0; i < count; ++i) {
        const L2SavedNetwork& n = networks[i];
        if (std::string(n.ssid, strnlen(n.ssid, sizeof n.ssid)) != wanted) continue;
        if (out != nullptr) *out = n;
        return 0;
    }
    return -1;
}
