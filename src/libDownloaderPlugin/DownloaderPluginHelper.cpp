#include "libDownloaderPlugin/DownloaderPluginHelper.h"

#include <unistd.h>

#include <new>

#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_log.h"
#include "libtavcommon/StoragePath.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "module/TavMsg.h"

namespace {

const char kPluginFile[] = "ludownloader.dll";
const int kNotLoaded = -8;

void keep_awake(void*, int, loop_event*) {}

void post_on_loop(void* argument, int, loop_event*) {
    auto* message = static_cast<TavMsg*>(argument);
    GlobalUtil::postMessage(*message);
    delete message;
}

}  // namespace

// ---- callbacks ----

void DownloaderPluginCallBack::PostInterModuleMessage(const std::string& name, const std::string& remote_url,
                                                      const std::string& local_path, const std::string& reason,
                                                      const std::string& status_message, int result,
                                                      int percent) {
    TavMsgDownloaderCallback cb;
    cb.name = name;
    cb.remote_url = remote_url;
    cb.local_path = local_path;
    cb.reason = reason;
    cb.status_message = status_message;
    cb.result = result;
    cb.percent = percent;
    std::string payload;
    int rc = cb.Encode(payload);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "DownloaderPluginCallBack::PostInterModuleMessage",
               "Failed to encode MSG_SP_DOWNLOADER_PLUGIN_CALLBACK: %d", rc);
        return;
    }
    std::string text;
    cb.ToText(text);
    QX_LOG(QX_LOG_DEBUG, "DownloaderPluginCallBack::PostInterModuleMessage", "%s, %s",
           msgTypeToString(MSG_SP_DOWNLOADER_PLUGIN_CALLBACK), text.c_str());
    // The router belongs to the loop's thread; the plug-in may call from its own.
    auto* message = new (std::nothrow) TavMsg(MSG_SP_DOWNLOADER_PLUGIN_CALLBACK, payload);
    if (message != nullptr && event_loop_add_immediate(post_on_loop, message) == nullptr) delete message;
}

int DownloaderPluginCallBack::DownloadFile(const char* remote_url, const char* local_path) {
    PostInterModuleMessage("DownloadFile", remote_url ? remote_url : "", local_path ? local_path : "", "", "", 0,
                           -1);
    return 0;
}

int DownloaderPluginCallBack::ProgressMessage(const char* text, int value) {
    PostInterModuleMessage("ProgressMessage", "", "", "", text ? text : "", 0, value / 10);
    return 0;
}

int DownloaderPluginCallBack::InvokeDownloaderComplete(int result) {
    PostInterModuleMessage("InvokeDownloaderComplete", "", "", "", "", result, -1);
    return 0;
}

// ---- manager ----

DownloaderPluginMgr::DownloaderPluginMgr() {
    m_timer = event_loop_add_timer(keep_awake, nullptr, 100);
    if (m_timer != nullptr) event_set_active(m_timer, 1);
}

DownloaderPluginMgr::~DownloaderPluginMgr() {
    if (m_timer != nullptr) event_delete(m_timer);
}

int DownloaderPluginMgr::loadModule(const std::string& name) {
    const char* fn = "DownloaderPluginMgr::loadModule";
    if (m_library != nullptr) {
        QX_LOG(QX_LOG_DEBUG, fn, "Downloader plugin is already loaded - %s", name.c_str());
        return 0;
    }
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".dll") != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Downloader plugin file name is invalid %s", name.c_str());
        return kNotLoaded;
    }
    std::string path = StoragePath::GetPluginsPathWithFileName(kStorageModuleLibraryFolder, name);
    for (int count = 3;; --count) {
        m_library = qx_dl_load(path.c_str(), QX_MAKER_SIGNER);
        if (m_library != nullptr) break;
        if (count == 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to load downloader plugin %s", path.c_str());
            return -1;
        }
        QX_LOG(QX_LOG_WARN, fn, "Failed to load downloader plugin %s, count = %d", path.c_str(), count);
        sleep(1);
    }
    struct Export {
        const char* name;
        void** slot;
    } exports[] = {
        {"GetAvailableInterfaces", reinterpret_cast<void**>(&m_getAvailableInterfaces)},
        {"CreatePlugin", reinterpret_cast<void**>(&m_createPlugin)},
        {"DisposePlugin", reinterpret_cast<void**>(&m_disposePlugin)},
    };
    for (const Export& e : exports) {
        *e.slot = qx_dl_getfunc(m_library, e.name);
        if (*e.slot == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "Couldn't find proc %s from downloader plugin %s", e.name, path.c_str());
            freeModule();
            return -1;
        }
    }
    return 0;
}

void DownloaderPluginMgr::freeModule() {
    if (m_library != nullptr) qx_dl_free(m_library);
    m_library = nullptr;
    m_getAvailableInterfaces = nullptr;
    m_createPlugin = nullptr;
    m_disposePlugin = nullptr;
}

int DownloaderPluginMgr::DisposeInstance(IDownloaderPlugin* plugin) {
    if (m_library == nullptr || m_disposePlugin == nullptr) {
        QX_LOG(QX_LOG_ERROR, "DownloaderPluginMgr::DisposeInstance", "Downloader plugin is not loaded");
        return -1;
    }
    if (m_disposePlugin(plugin) != 0) {
        QX_LOG(QX_LOG_ERROR, "DownloaderPluginMgr::DisposeInstance", "Failed to dispose the downloader plugin");
        return -1;
    }
    return 0;
}

int DownloaderPluginMgr::loadPlugin() {
    const char* fn = "DownloaderPluginMgr::loadPlugin";
    if (m_plugin != nullptr) return 0;
    if (loadModule(kPluginFile) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to load downloader plugin module, %s", kPluginFile);
        return -1;
    }
    IDownloaderPlugin* created = m_createPlugin(LUDOWNLOADER_INTERFACE);
    if (created == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Loaded plugin: CreatePlugin returned NULL, interface %s", LUDOWNLOADER_INTERFACE);
        freeModule();
        return -1;
    }
    const char* failure = nullptr;
    if (created->Cast(LUDOWNLOADER_INTERFACE, 0) == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to dynamic cast the downloader plugin interface %s", LUDOWNLOADER_INTERFACE);
        if (m_disposePlugin(created) != 0)
            QX_LOG(QX_LOG_ERROR, fn, "Failed to dispose the un-cast downloader plugin interface");
        freeModule();
        return -1;
    }
    m_plugin = created;
    if (m_plugin->RegisterCallback(&m_callback) != 0)
        failure = "Failed to register downloader plugin callback class";
    else if (m_plugin->Start() != 0)
        failure = "Failed to start downloader plugin";
    if (failure != nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "%s", failure);
        unloadPlugin();
        m_plugin = nullptr;
        freeModule();
        return -1;
    }
    return 0;
}

int DownloaderPluginMgr::unloadPlugin() {
    const char* fn = "DownloaderPluginMgr::unloadPlugin";
    if (m_plugin == nullptr) return -1;
    if (m_plugin->Stop() != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to stop the downloader plugin");
        return -1;
    }
    if (m_plugin->UnregisterCallback(&m_callback) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to unregister the downloader plugin");
        return -1;
    }
    if (DisposeInstance(m_plugin) != 0) return -1;
    m_plugin = nullptr;
    freeModule();
    QX_LOG(QX_LOG_DEBUG, fn, "Unloaded downloader plugin ret=%d", 0);
    return 0;
}

int DownloaderPluginMgr::invoke(const char* server, const char* session_id, const char* config_uri,
                                const char* package_uri, const char* package_version) {
    if (m_plugin == nullptr) return kNotLoaded;
    return m_plugin->Invoke(1, "gc", server, session_id, config_uri, package_uri, package_version);
}

int DownloaderPluginMgr::completeFileDownload(int result) {
    if (m_plugin == nullptr) return kNotLoaded;
    return m_plugin->CompleteFileDownload(result);
}

// ---- helper ----

DownloaderPluginHelper::DownloaderPluginHelper(int* status) {
    int scratch = 0;
    int& result = status != nullptr ? *status : scratch;
    m_manager = new (std::nothrow) DownloaderPluginMgr();
    if (m_manager == nullptr) {
        QX_LOG(QX_LOG_ERROR, "DownloaderPluginHelper::DownloaderPluginHelper",
               "Failed to create downloader plugin Manager");
        result = -3;
        return;
    }
    if (m_manager->loadPlugin() != 0) {
        QX_LOG(QX_LOG_WARN, "DownloaderPluginHelper::DownloaderPluginHelper", "Failed to load downloader plugin");
        m_manager->unloadPlugin();
        delete m_manager;
        m_manager = nullptr;
        result = -3;
        return;
    }
    result = 0;
}

DownloaderPluginHelper::~DownloaderPluginHelper() {
    if (m_manager == nullptr) return;
    if (m_manager->unloadPlugin() != 0)
        QX_LOG(QX_LOG_ERROR, "DownloaderPluginHelper::~DownloaderPluginHelper", "Failed to unload downloader plugin");
    delete m_manager;
}

int DownloaderPluginHelper::InvokeDownloader(const std::string& payload) {
    const char* fn = "DownloaderPluginHelper::InvokeDownloader";
    TavMsgRondoSession session;
    if (session.Decode(payload) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to decode ipc message.");
        return -1;
    }
    int rc = m_manager != nullptr
                 ? m_manager->invoke(session.kova_fqdn.c_str(), session.session_id.c_str(),
                                     session.config_uri.c_str(), session.lupack_uri.c_str(),
                                     session.lupack_ver.c_str())
                 : kNotLoaded;
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to invoke downloader plugin, [h=%s, s=%s, config=%s, pack=%s, v=%s]",
               session.kova_fqdn.c_str(), session.session_id.c_str(), session.config_uri.c_str(),
               session.lupack_uri.c_str(), session.lupack_ver.c_str());
        return -1;
    }
    return 0;
}

int DownloaderPluginHelper::CompleteFileDownload(bool downloaded) {
    if (m_manager != nullptr) m_manager->completeFileDownload(downloaded ? 0 : -6);
    return 0;
}
