// The interface of the product family's downloader plug-in (ludownloader),
// a library outside this system: the three exports, the plug-in object and
// the callback object the host registers with it. The order of the virtual
// operations is the contract; texts are UTF-8.
#pragma once

class IDownloaderPluginCB {
public:
    // slot 0: the plug-in wants a file of the server at the local path.
    virtual int DownloadFile(const char* remote_url, const char* local_path) = 0;
    // slot 1: progress in tenths of a per cent.
    virtual int ProgressMessage(const char* text, int value) = 0;
    // slot 2: the invocation is over.
    virtual int InvokeDownloaderComplete(int result) = 0;
    // slot 3
    virtual ~IDownloaderPluginCB() = default;
};

class IDownloaderPlugin {
public:
    // slot 0: this object as the named interface, or null when it is not one.
    virtual void* Cast(const char* interface_name, int reserved) = 0;
    // slot 1: the plug-in's version (not used by the host).
    virtual int Version() = 0;
    virtual int RegisterCallback(IDownloaderPluginCB* callback) = 0;    // slot 2
    virtual int UnregisterCallback(IDownloaderPluginCB* callback) = 0;  // slot 3
    virtual int Start() = 0;                                            // slot 4
    virtual int Stop() = 0;                                             // slot 5
    // slot 6: checks the server for a newer configuration and package.
    virtual int Invoke(int kind, const char* mode, const char* server, const char* session_id,
                       const char* config_uri, const char* package_uri, const char* package_version) = 0;
    // slot 7: the plug-in's state (not used by the host).
    virtual int State() = 0;
    // slot 8: the file asked for by DownloadFile arrived (0) or not.
    virtual int CompleteFileDownload(int result) = 0;

protected:
    ~IDownloaderPlugin() = default;  // given back through DisposePlugin
};

extern "C" {
// The names of the interfaces the library offers, and how many there are.
typedef int (*GetAvailableInterfacesFn)(const char** names, int capacity);
typedef IDownloaderPlugin* (*CreatePluginFn)(const char* interface_name);
typedef int (*DisposePluginFn)(IDownloaderPlugin* plugin);
}

#define LUDOWNLOADER_INTERFACE "com.ostrel.lumeno.downloader"
