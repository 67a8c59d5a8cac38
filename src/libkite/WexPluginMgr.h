// The host of the network-access module's plug-in (luwexapi): when the module
// is installed, its plug-in tells the discovery runner whether the module is
// running and enabled, and whether the network in use is an open wireless
// network. The plug-in's notifications arrive on its own threads; the values
// they carry are kept under a lock that the loop thread's questions take too,
// so each value is read and written whole.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "libDownloaderPlugin/PluginLibrary.h"
#include "libkite/IL2Api.h"

class WexPluginMgr;

class WexPluginCallback : public IL2ApiCB {
public:
    explicit WexPluginCallback(WexPluginMgr* manager) : m_manager(manager) {}
    // 0, or -1 when one of the notification's values cannot be read (nothing
    // of it is then kept).
    int StateEventNotification(IL2StateEvent* event) override;
    int SystemStateNotification(IL2SystemState* state) override;
    int CurrentNetworkNotification(IL2CurrentNetwork* network) override;

private:
    WexPluginMgr* m_manager;
};

class WexPluginMgr {
public:
    WexPluginMgr();
    ~WexPluginMgr();
    WexPluginMgr(const WexPluginMgr&) = delete;
    WexPluginMgr& operator=(const WexPluginMgr&) = delete;

    // 0, or -1 (also the normal answer when the module is not installed).
    int loadPlugin();
    // 0, or -1 when there is no plug-in or it could not be given back.
    int unloadPlugin();
    bool isLoaded() const { return m_plugin != nullptr; }

    bool isWexRunningAndEnabled() const;
    bool isOpenWifi() const;

    // The saved network of that ssid: 0, or -1 when there is none or no plug-in.
    int GetSavedNetwork(const std::string& ssid, L2SavedNetwork* out);

private:
    friend class WexPluginCallback;

    int loadModule(const std::string& name);
    int DisposeInstance(IL2Api* plugin);

    IL2Api* m_plugin = nullptr;
    PluginLibrary m_library;  // the library handle and its three exports
    WexPluginCallback* m_callback = nullptr;

    // Written by the notifications, read by the questions; all under m_lock.
    mutable std::mutex m_lock;
    uint32_t networkState = 0;
    bool clientEnabled = true;
    bool sccEnabled = false;
    bool ipcConnected = false;
    bool serviceRunning = false;
    uint32_t mediaType = 3;
    uint32_t secure = 0;
    std::string name;
    uint32_t eapIn = 0;
    uint32_t eapOut = 0;
    std::string ssid;
    bool haveSsid = false;
    int32_t securityMode = -1;
};
