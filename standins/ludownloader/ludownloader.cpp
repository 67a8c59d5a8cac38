// The downloader plug-in stand-in. Its fixture file (the path in
// LUKOVA_LUDOWNLOADER_FIXTURE, or else etc/lukova/ludownloader.fixture under
// the machine root, for the user's posture process, which gets no such
// variable) holds "key=value" lines:
//   journal=<path>        every call is appended there, one line each
//   create=0              CreatePlugin gives null
//   cast=0                the object is not the downloader interface
//   register=, start=, invoke=, stop=, unregister=, dispose=  <result>
//   callback=download <remote url> <local path>
//   callback=progress <value> <text>
//   callback=complete <result>
//   callback=pause <milliseconds>
// The callback lines run, in order, on a thread of the plug-in after each
// invocation; Stop waits for that thread.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libDownloaderPlugin/IDownloaderPlugin.h"

namespace {

struct Fixture {
    std::map<std::string, std::string> values;
    std::vector<std::string> callbacks;

    static Fixture read() {
        Fixture f;
        std::string path;
        if (const char* named = std::getenv("LUKOVA_LUDOWNLOADER_FIXTURE")) {
            path = named;
        } else if (const char* root = std::getenv("LUKOVA_ROOT")) {
            path = std::string(root) + "/etc/lukova/ludownloader.fixture";
        } else {
            return f;
        }
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "callback") f.callbacks.push_back(value);
            else f.values[key] = value;
        }
        return f;
    }
    int result(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? 0 : std::atoi(it->second.c_str());
    }
    bool flag(const std::string& key) const { return values.count(key) == 0 || values.at(key) != "0"; }
};

std::mutex g_journal_lock;

void journal(const std::string& line) {
    Fixture f = Fixture::read();
    auto it = f.values.find("journal");
    if (it == f.values.end()) return;
    std::lock_guard<std::mutex> hold(g_journal_lock);
    std::ofstream(it->second, std::ios::app) << line << "\n";
}

std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

class Downloader final : public IDownloaderPlugin {
public:
    void* Cast(const char* name, int) override {
        journal("cast " + text(name));
        return Fixture::read().flag("cast") && text(name) == LUDOWNLOADER_INTERFACE ? this : nullptr;
    }
    int Version() override { return 1; }
    int RegisterCallback(IDownloaderPluginCB* cb) override {
        journal("register");
        callback_ = cb;
        return Fixture::read().result("register");
    }
    int UnregisterCallback(IDownloaderPluginCB*) override {
        journal("unregister");
        callback_ = nullptr;
        return Fixture::read().result("unregister");
    }
    int Start() override {
        journal("start");
        return Fixture::read().result("start");
    }
    int Stop() override {
        journal("stop");
        if (worker_.joinable()) worker_.join();
        return Fixture::read().result("stop");
    }
    int Invoke(int kind, const char* mode, const char* server, const char* session, const char* config,
               const char* package, const char* version) override {
        journal("invoke " + std::to_string(kind) + " " + text(mode) + " " + text(server) + " " + text(session) +
                " " + text(config) + " " + text(package) + " " + text(version));
        Fixture f = Fixture::read();
        if (worker_.joinable()) worker_.join();
        IDownloaderPluginCB* cb = callback_;
        worker_ = std::thread([cb, calls = f.callbacks] {
            for (const std::string& call : calls) {
                std::istringstream in(call);
                std::string what;
                in >> what;
                if (cb == nullptr) continue;
                if (what == "download") {
                    std::string remote, local;
                    in >> remote >> local;
                    cb->DownloadFile(remote.c_str(), local.c_str());
                } else if (what == "progress") {
                    int value = 0;
                    in >> value;
                    std::string rest;
                    std::getline(in >> std::ws, rest);
                    cb->ProgressMessage(rest.c_str(), value);
                } else if (what == "pause") {
                    int ms = 0;
                    in >> ms;
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                } else if (what == "complete") {
                    int result = 0;
                    in >> result;
                    cb->InvokeDownloaderComplete(result);
                }
            }
        });
        return f.result("invoke");
    }
    int State() override { return 0; }
    int CompleteFileDownload(int result) override {
        journal("complete_file_download " + std::to_string(result));
        return 0;
    }

private:
    IDownloaderPluginCB* callback_ = nullptr;
    std::thread worker_;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetAvailableInterfaces(const char** names, int capacity) {
    if (names != nullptr && capacity > 0) names[0] = LUDOWNLOADER_INTERFACE;
    return 1;
}

__attribute__((visibility("default"))) IDownloaderPlugin* CreatePlugin(const char* name) {
    journal("create " + text(name));
    if (!Fixture::read().flag("create")) return nullptr;
    return new Downloader();
}

__attribute__((visibility("default"))) int DisposePlugin(IDownloaderPlugin* plugin) {
    journal("dispose");
    int rc = Fixture::read().result("dispose");
    if (rc == 0) delete static_cast<Downloader*>(plugin);
    return rc;
}
}
