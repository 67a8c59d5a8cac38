// The host of the downloader plug-in in the posture module's process: loads
// the signed plug-in from the program's Plugins folder, starts it, hands it
// the policy server of a new session and tells it how a file it asked for
// went. The plug-in reports through callbacks that become
// MSG_SP_DOWNLOADER_PLUGIN_CALLBACK messages.
#pragma once

#include <string>

#include "libDownloaderPlugin/IDownloaderPlugin.h"
#include "libDownloaderPlugin/PluginLibrary.h"
#include "libcommon/eventloop/eventloop.h"

// The plug-in's callback object: each call posts a TavMsgDownloaderCallback.
// The calls may come on the plug-in's threads; the message is posted on the
// loop's thread.
class DownloaderPluginCallBack : public IDownloaderPluginCB {
public:
    int DownloadFile(const char* remote_url, const char* local_path) override;
    int ProgressMessage(const char* text, int value) override;
    int InvokeDownloaderComplete(int result) override;

    static void PostInterModuleMessage(const std::string& name, const std::string& remote_url,
                                       const std::string& local_path, const std::string& reason,
                                       const std::string& status_message, int result, int percent);
};

class DownloaderPluginMgr {
public:
    DownloaderPluginMgr();
    ~DownloaderPluginMgr();
    DownloaderPluginMgr(const DownloaderPluginMgr&) = delete;
    DownloaderPluginMgr& operator=(const DownloaderPluginMgr&) = delete;

    // 0, or -1 after the failing step's log line.
    int loadPlugin();
    int unloadPlugin();

    // The plug-in's operations; -8 while no plug-in is loaded.
    int invoke(const char* server, const char* session_id, const char* config_uri, const char* package_uri,
               const char* package_version);
    int completeFileDownload(int result);

private:
    int loadModule(const std::string& name);
    int DisposeInstance(IDownloaderPlugin* plugin);

    loop_event* m_timer = nullptr;  // keeps the loop turning while loaded
    IDownloaderPlugin* m_plugin = nullptr;
    DownloaderPluginCallBack m_callback;
    PluginLibrary m_library;  // the library handle and its three exports
};

class DownloaderPluginHelper {
public:
    // *status: 0, or -3 when the plug-in cannot be had (the helper must then
    // not be used further).
    explicit DownloaderPluginHelper(int* status);
    ~DownloaderPluginHelper();
    DownloaderPluginHelper(const DownloaderPluginHelper&) = delete;
    DownloaderPluginHelper& operator=(const DownloaderPluginHelper&) = delete;

    // payload: the encoded TavMsgRondoSession of MSG_SP_INVOKE_DOWNLOADER_PLUGIN.
    // 0, or -1 when it cannot be decoded or the plug-in refuses.
    int InvokeDownloader(const std::string& payload);
    // 0.
    int CompleteFileDownload(bool downloaded);

private:
    DownloaderPluginMgr* m_manager = nullptr;
};
