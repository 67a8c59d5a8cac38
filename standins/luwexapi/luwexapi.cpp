// The network-access plug-in stand-in. Its fixture file (the path in
// LUKOVA_LUWEXAPI_FIXTURE) holds "key=value" lines:
//   journal=<path>        every call is appended there, one line each
//   create=0              CreatePlugin gives null
//   cast=0                the object is not the interface asked for
//   register=, unregister=, flag=, unload=, saved_call=, dispose=  <result>
//   saved=<ssid> <security mode>            one saved network each
//   event=state <state> <media type> <secure> <eapIn> <eapOut> <ssid> <name>
//   event=broken-state <getter>             a state whose getter fails
//   event=system <kind> <value 0> [<value 1>]
//   event=current <index>
//   event=wait <ms>
// Once a callback is registered, the events are delivered in order on a
// thread of the plug-in, each answer journalled as "<event> -> <result>";
// UnregisterCallback stops that thread and waits for it.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libkite/IL2Api.h"

namespace {

// One reading of the fixture file. It is parsed afresh wherever it is needed, so an edit made
// between two calls takes effect at the next one. The saved and event lines may repeat and keep
// their file order; for other keys the last line wins.
struct Fixture {
    std::map<std::string, std::string> values;
    std::vector<std::string> saved;
    std::vector<std::string> events;

    static Fixture read() {
        Fixture f;
        const char* path = std::getenv("LUKOVA_LUWEXAPI_FIXTURE");
        if (path == nullptr) return f;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "saved") f.saved.push_back(value);
            else if (key == "event") f.events.push_back(value);
            else f.values[key] = value;
        }
        return f;
    }
    // A missing key, like a value that is no number, gives 0, the success result.
    int result(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? 0 : std::atoi(it->second.c_str());
    }
    // On unless the value is exactly "0"; a missing key therefore means yes.
    bool flag(const std::string& key) const { return values.count(key) == 0 || values.at(key) != "0"; }
};

// The caller's thread and the event thread both write the journal; the lock keeps their lines
// whole.
std::mutex g_journal_lock;

void journal(const std::string& line) {
    Fixture f = Fixture::read();
    auto it = f.values.find("journal");
    if (it == f.values.end()) return;
    std::lock_guard<std::mutex> hold(g_journal_lock);
    // The stream is a temporary that closes at the end of the statement, so the line has left the
    // process's buffers when the call returns.
    std::ofstream(it->second, std::ios::app) << line << "\n";
}

std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

// Two-step text answer: a null buffer asks for the size, terminator included, so "home" gives 5. A
// buffer that is too small gives -1 and leaves both the buffer and *size unchanged.
int put_text(const std::string& value, char* buffer, uint32_t* size) {
    if (size == nullptr) return -1;
    if (buffer == nullptr) {
        *size = static_cast<uint32_t>(value.size() + 1);
        return 0;
    }
    if (*size < value.size() + 1) return -1;
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return 0;
}

// A network state as the callback sees it. broken holds the name of the one getter that is to
// fail; left empty, it matches none of them. The object lives on the stack of deliver, so a
// callback must not keep the pointer.
class StateEvent final : public IL2StateEvent {
public:
    uint32_t state = 0, media = 0, secure = 0, eapIn = 0, eapOut = 0;
    std::string ssid, name, broken;

    int GetNetworkState(uint32_t* v) override { return get("state", state, v); }
    int GetMediaType(uint32_t* v) override { return get("media", media, v); }
    int GetSecure(uint32_t* v) override { return get("secure", secure, v); }
    int GetNetworkName(char* b, uint32_t* s) override { return broken == "name" ? -1 : put_text(name, b, s); }
    int GetSsid(char* b, uint32_t* s) override { return broken == "ssid" ? -1 : put_text(ssid, b, s); }
    int GetEapIn(uint32_t* v) override { return get("eapIn", eapIn, v); }
    int GetEapOut(uint32_t* v) override { return get("eapOut", eapOut, v); }

private:
    int get(const char* which, uint32_t value, uint32_t* out) const {
        if (broken == which || out == nullptr) return -1;
        *out = value;
        return 0;
    }
};

class SystemState final : public IL2SystemState {
public:
    uint32_t kind = 0;
    std::vector<uint32_t> values;
    int GetKind(uint32_t* k) override {
        if (k == nullptr) return -1;
        *k = kind;
        return 0;
    }
    int GetValue(uint32_t index, uint32_t* v) override {
        // There are as many values as the event line held; an index past them fails, which lets a
        // reader find the end.
        if (v == nullptr || index >= values.size()) return -1;
        *v = values[index];
        return 0;
    }
};

class CurrentNetwork final : public IL2CurrentNetwork {
public:
    uint32_t index = 0;
    int GetIndex(uint32_t* i) override {
        if (i == nullptr) return -1;
        *i = index;
        return 0;
    }
};

// The plug-in object with its event thread. lock_ guards stop_ but not worker_, so calls that
// start or stop the thread must not overlap on different threads.
class WexApi final : public IL2Api {
public:
    // Destroying a std::thread that is still joinable ends the process, so the worker is stopped
    // first.
    ~WexApi() { stopEvents(); }

    void* Cast(const char* name, int) override {
        // Journalled before the fixture decides, so a refused cast is recorded too.
        journal("cast " + text(name));
        return Fixture::read().flag("cast") && text(name) == LUWEXAPI_INTERFACE ? this : nullptr;
    }
    int RegisterCallback(IL2ApiCB* cb) override {
        journal("register");
        Fixture f = Fixture::read();
        int rc = f.result("register");
        // A scripted failure or a null callback returns before anything is stopped: an earlier
        // registration keeps delivering.
        if (rc != 0 || cb == nullptr) return rc;
        // The old worker has to be gone before stop_ is reset, or it could miss the request and go
        // on. It also has to be joined before worker_ is assigned, because assigning over a
        // joinable thread ends the process.
        stopEvents();
        stop_ = false;
        // The events are copied into the thread, so later edits of the fixture do not alter a run
        // under way. The callback is borrowed and must stay alive until the thread is stopped.
        worker_ = std::thread([this, cb, events = f.events] { deliver(cb, events); });
        return 0;
    }
    int UnregisterCallback(IL2ApiCB*) override {
        journal("unregister");
        // Delivery ends whatever result the fixture holds; a scripted failure changes the answer,
        // not the effect.
        stopEvents();
        return Fixture::read().result("unregister");
    }
    int GetSavedNetworks(void* buffer, uint32_t* size) override {
        journal(buffer == nullptr ? "saved null" : "saved " + std::to_string(size != nullptr ? *size : 0));
        Fixture f = Fixture::read();
        // A scripted failure comes before the size check, so it shows for a size query as well.
        if (int failure = f.result("saved_call"); failure != 0) return failure;
        if (size == nullptr) return -1;
        std::vector<L2SavedNetwork> records;
        for (const std::string& line : f.saved) {
            std::istringstream in(line);
            std::string ssid;
            int mode = 0;
            in >> ssid >> mode;
            // The zeroed record and the copy of one byte less than the field keep a long name cut
            // but terminated. A line "cafe 3" gives the name cafe and mode 3; a name ends at its
            // first blank.
            L2SavedNetwork r{};
            std::strncpy(r.ssid, ssid.c_str(), sizeof r.ssid - 1);
            r.securityMode = mode;
            records.push_back(r);
        }
        // Sizes are in bytes, not records: two networks need 2 * sizeof(L2SavedNetwork).
        uint32_t needed = static_cast<uint32_t>(records.size() * sizeof(L2SavedNetwork));
        if (buffer == nullptr) {
            *size = needed;
            return 0;
        }
        if (*size < needed) return -1;
        // With no networks data() may be null, which memcpy must not be given.
        if (needed > 0) std::memcpy(buffer, records.data(), needed);
        *size = needed;
        return 0;
    }
    int PrepareUnload() override {
        journal("unload");
        return Fixture::read().result("unload");
    }
    int SetParseAllNetworkGroups(int flag) override {
        journal("flag " + std::to_string(flag));
        return Fixture::read().result("flag");
    }

private:
    void stopEvents() {
        {
            // Setting the flag under the lock keeps the wake-up from falling between a waiting
            // worker's test of stop_ and its sleep.
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        // A callback that unregisters runs on the worker itself, which cannot join itself; the
        // worker then leaves at its next look at stop_.
        if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    }

    void deliver(IL2ApiCB* cb, const std::vector<std::string>& events) {
        for (const std::string& line : events) {
            std::istringstream in(line);
            std::string what;
            in >> what;
            if (what == "wait") {
                int ms = 0;
                in >> ms;
                std::unique_lock<std::mutex> hold(lock_);
                // True means that stop_ was set during the pause, so the rest of the script is
                // dropped; a plain timeout goes on to the next event.
                if (wake_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stop_; })) return;
                continue;
            }
            {
                // The lock is released before the callback runs, because the callback may call
                // UnregisterCallback, which takes it again.
                std::lock_guard<std::mutex> hold(lock_);
                if (stop_) return;
            }
            int rc = 0;
            if (what == "state" || what == "broken-state") {
                StateEvent e;
                if (what == "state") {
                    in >> e.state >> e.media >> e.secure >> e.eapIn >> e.eapOut >> e.ssid;
                    // The name is the rest of the line and may contain blanks: "state 4 1 0 2 3
                    // cafe Cafe Net" gives the ssid cafe and the name Cafe Net.
                    std::getline(in >> std::ws, e.name);
                } else {
                    in >> e.broken;
                }
                rc = cb->StateEventNotification(&e);
            } else if (what == "system") {
                SystemState s;
                in >> s.kind;
                // Reads numbers up to the end of the line: "system 2 7 9" gives kind 2 and the
                // values 7 and 9.
                for (uint32_t v; in >> v;) s.values.push_back(v);
                rc = cb->SystemStateNotification(&s);
            } else if (what == "current") {
                CurrentNetwork c;
                in >> c.index;
                rc = cb->CurrentNetworkNotification(&c);
            } else {
                // An unknown event is passed over without a journal line.
                continue;
            }
            journal(what + " -> " + std::to_string(rc));
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetAvailableInterfaces(const char** names, int capacity) {
    // The count is returned even when nothing can be stored, so a caller may ask for it with a
    // null array.
    if (names != nullptr && capacity > 0) names[0] = LUWEXAPI_INTERFACE;
    return 1;
}

__attribute__((visibility("default"))) IL2Api* CreatePlugin(const char* name) {
    journal("create " + text(name));
    if (!Fixture::read().flag("create")) return nullptr;
    // The caller owns the object and gives it back through DisposePlugin.
    return new WexApi();
}

__attribute__((visibility("default"))) int DisposePlugin(IL2Api* plugin) {
    journal("dispose");
    int rc = Fixture::read().result("dispose");
    // A scripted failure leaves the object alive, its event thread included. The cast makes the
    // delete run WexApi's destructor, which stops that thread; a null plugin is harmless here.
    if (rc == 0) delete static_cast<WexApi*>(plugin);
    return rc;
}
}
