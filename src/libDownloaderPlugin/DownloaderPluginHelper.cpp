/*
 * Hosts the downloader plug-in and carries calls both ways. Downwards, the helper decodes a
 * session message and the manager forwards its fields to the plug-in object. Upwards, the
 * plug-in's callbacks are encoded as one message type and handed to the event loop for posting.
 * Loading goes library, create, cast, register callback, start; unloading goes stop, unregister,
 * dispose, free library, because the object's code lives in the library.
 */
#include "libDownloaderPlugin/DownloaderPluginHelper.h"

#include <new>

#include "libcommon/qx_log.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "module/TavMsg.h"

namespace {

const char kPluginFile[] = "ludownloader.dll";
const int kNotLoaded = -8;
// The null last field switches off the check for a missing file, so an absent plug-in goes through
// the same retries as any other failed load.
const PluginLibraryKind kLibraryKind = {"DownloaderPluginMgr::loadModule", "Downloader", "downloader", 3, nullptr};

// Does nothing on purpose: the timer is there to wake the loop, not to do work.
void keep_awake(void*, int, loop_event*) {}

// Runs on the loop's thread and owns the message it is given, so it deletes it after posting.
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
    // A message that cannot be encoded is logged and dropped. The plug-in does not learn of it, as
    // the callbacks below return 0 regardless.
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
    // Once the loop has accepted the event, post_on_loop owns the message; if the loop refuses it,
    // it must be deleted here or it leaks.
    if (message != nullptr && event_loop_add_immediate(post_on_loop, message) == nullptr) delete message;
}

// Null texts become empty strings because a std::string must not be built from a null pointer. The
// percent of -1 marks a message that carries no progress. The 0 returned does not mean that the
// file has arrived; that answer goes back later through completeFileDownload.
int DownloaderPluginCallBack::DownloadFile(const char* remote_url, const char* local_path) {
    PostInterModuleMessage("DownloadFile", remote_url ? remote_url : "", local_path ? local_path : "", "", "", 0,
                           -1);
    return 0;
}

int DownloaderPluginCallBack::ProgressMessage(const char* text, int value) {
    // The value comes in tenths of a per cent and integer division drops the rest: 455 is reported
    // as 45, 1000 as 100.
    PostInterModuleMessage("ProgressMessage", "", "", "", text ? text : "", 0, value / 10);
    return 0;
}

int DownloaderPluginCallBack::InvokeDownloaderComplete(int result) {
    PostInterModuleMessage("InvokeDownloaderComplete", "", "", "", "", result, -1);
    return 0;
}

// ---- manager ----

DownloaderPluginMgr::DownloaderPluginMgr() : m_library(kLibraryKind) {
    // The timer exists from construction, before any plug-in is loaded, until the destructor.
    // Failing to create it is tolerated.
    m_timer = event_loop_add_timer(keep_awake, nullptr, 100);
    if (m_timer != nullptr) event_set_active(m_timer, 1);
}

// Does not stop or dispose the plug-in, so unloadPlugin has to come first. The library itself is
// released afterwards by the destructor of m_library.
DownloaderPluginMgr::~DownloaderPluginMgr() {
    if (m_timer != nullptr) event_delete(m_timer);
}

// Up to four attempts, one second apart (kLibraryKind).
int DownloaderPluginMgr::loadModule(const std::string& name) { return m_library.load(name); }

int DownloaderPluginMgr::DisposeInstance(IDownloaderPlugin* plugin) {
    // Without a loaded library the export pointer is null, and the call below would jump to it.
    if (!m_library.loaded()) {
        QX_LOG(QX_LOG_ERROR, "DownloaderPluginMgr::DisposeInstance", "Downloader plugin is not loaded");
        return -1;
    }
    if (m_library.get<DisposePluginFn>(PluginLibrary::kDisposePlugin)(plugin) != 0) {
        QX_LOG(QX_LOG_ERROR, "DownloaderPluginMgr::DisposeInstance", "Failed to dispose the downloader plugin");
        return -1;
    }
    return 0;
}

int DownloaderPluginMgr::loadPlugin() {
    const char* fn = "DownloaderPluginMgr::loadPlugin";
    // Repeated calls succeed without creating a second plug-in object.
    if (m_plugin != nullptr) return 0;
    if (loadModule(kPluginFile) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to load downloader plugin module, %s", kPluginFile);
        return -1;
    }
    IDownloaderPlugin* created =
        m_library.get<CreatePluginFn>(PluginLibrary::kCreatePlugin)(LUDOWNLOADER_INTERFACE);
    if (created == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Loaded plugin: CreatePlugin returned NULL, interface %s", LUDOWNLOADER_INTERFACE);
        m_library.free();
        return -1;
    }
    const char* failure = nullptr;
    // The result of Cast serves only as a test that the object offers the interface; the pointer
    // from CreatePlugin is the one that is kept.
    if (created->Cast(LUDOWNLOADER_INTERFACE, 0) == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to dynamic cast the downloader plugin interface %s", LUDOWNLOADER_INTERFACE);
        // The object must be disposed of while the library is still loaded, since both its code
        // and DisposePlugin live there.
        if (m_library.get<DisposePluginFn>(PluginLibrary::kDisposePlugin)(created) != 0)
            QX_LOG(QX_LOG_ERROR, fn, "Failed to dispose the un-cast downloader plugin interface");
        m_library.free();
        return -1;
    }
    m_plugin = created;
    // The callback is registered before Start, so that a plug-in which reports as soon as it runs
    // already has a receiver.
    if (m_plugin->RegisterCallback(&m_callback) != 0)
        failure = "Failed to register downloader plugin callback class";
    else if (m_plugin->Start() != 0)
        failure = "Failed to start downloader plugin";
    if (failure != nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "%s", failure);
        unloadPlugin();
        m_plugin = nullptr;
        m_library.free();
        return -1;
    }
    return 0;
}

// Takes the steps of loadPlugin back in reverse. The first step that fails returns -1 and leaves
// m_plugin set and the library loaded, so another call begins again at Stop. Without a plug-in it
// also returns -1, which callers must not read as a failed stop.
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
    m_library.free();
    QX_LOG(QX_LOG_DEBUG, fn, "Unloaded downloader plugin ret=%d", 0);
    return 0;
}

int DownloaderPluginMgr::invoke(const char* server, const char* session_id, const char* config_uri,
                                const char* package_uri, const char* package_version) {
    // Any other value is the plug-in's own result, passed on unchanged.
    if (m_plugin == nullptr) return kNotLoaded;
    return m_plugin->Invoke(1, "gc", server, session_id, config_uri, package_uri, package_version);
}

int DownloaderPluginMgr::completeFileDownload(int result) {
    if (m_plugin == nullptr) return kNotLoaded;
    return m_plugin->CompleteFileDownload(result);
}

// ---- helper ----

DownloaderPluginHelper::DownloaderPluginHelper(int* status) {
    // Gives the result somewhere to go when the caller passes a null status.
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
        // With a null manager, InvokeDownloader returns -1, CompleteFileDownload does nothing and
        // the destructor returns at once.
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
    // The texts belong to the local session, so the pointers are valid only during this call. The
    // lupack fields are passed as the package's address and version.
    int rc = m_manager != nullptr
                 ? m_manager->invoke(session.kova_fqdn.c_str(), session.session_id.c_str(),
                                     session.config_uri.c_str(), session.lupack_uri.c_str(),
                                     session.lupack_ver.c_str())
                 : kNotLoaded;
    // The plug-in's own codes and kNotLoaded all become -1 for the caller.
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to invoke downloader plugin, [h=%s, s=%s, config=%s, pack=%s, v=%s]",
               session.kova_fqdn.c_str(), session.session_id.c_str(), session.config_uri.c_str(),
               session.lupack_uri.c_str(), session.lupack_ver.c_str());
        return -1;
    }
    return 0;
}

int DownloaderPluginHelper::CompleteFileDownload(bool downloaded) {
    // The plug-in receives 0 for a file that arrived and -6 for one that did not. Its answer is
    // not passed on; the caller gets 0 either way.
    if (m_manager != nullptr) m_manager->completeFileDownload(downloaded ? 0 : -6);
    return 0;
}
