// The library of one of the product family's plug-ins (the downloader, the
// network-access module's API): a ".dll" file in the program's Plugins
// folder, loaded only when its signature names the maker, and its three
// exports GetAvailableInterfaces, CreatePlugin and DisposePlugin. The hosts
// keep the plug-in object; this keeps the library.
#pragma once

#include <string>

// What differs between the hosts: their log texts and how hard they try.
struct PluginLibraryKind {
    const char* function;      // the host's loader, for its log lines
    const char* title;         // the plug-in's name at the start of a sentence
    const char* word;          // the plug-in's name inside a sentence
    int retries;               // further attempts after a failed load, one second apart
    const char* notInstalled;  // logged (with the path) when the file is absent; null: no such check
};

class PluginLibrary {
public:
    enum Export { kGetAvailableInterfaces, kCreatePlugin, kDisposePlugin, kExportCount };

    explicit PluginLibrary(const PluginLibraryKind& kind) : m_kind(kind) {}
    ~PluginLibrary() { free(); }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads "<Plugins folder>/<name>" and resolves the exports: 0 (also when
    // already loaded); -8 for a name that is not "<something>.dll"; -1 when
    // the file is absent, refused or lacks an export (nothing then stays loaded).
    int load(const std::string& name);
    void free();
    bool loaded() const { return m_handle != nullptr; }

    // An export as the host's function type; null while not loaded.
    template <class Fn>
    Fn get(Export which) const {
        return reinterpret_cast<Fn>(m_exports[which]);
    }

private:
    PluginLibraryKind m_kind;
    void* m_handle = nullptr;
    void* m_exports[kExportCount] = {};
};
