// Named events: a process-wide registry of eventfds.
#include "platform/named_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace plat {

struct NamedEvent {
    std::string name;
    int fd = -1;
    int holders = 0;
    bool set = false;
};

namespace {

std::mutex g_lock;
std::map<std::string, NamedEvent*>& registry() {
    static auto* r = new std::map<std::string, NamedEvent*>();  // lives as long as the process
    return *r;
}

}  // namespace

NamedEvent* named_event_create(const char* name, bool* existed) {
    if (name == nullptr || name[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    auto& r = registry();
    auto it = r.find(name);
    if (existed != nullptr) *existed = it != r.end();
    if (it != r.end()) {
        ++it->second->holders;
        return it->second;
    }
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    auto* e = new NamedEvent{name, fd, 1, false};
    r.emplace(e->name, e);
    return e;
}

NamedEvent* named_event_open(const char* name) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto& r = registry();
    auto it = name != nullptr ? r.find(name) : r.end();
    if (it == r.end()) {
        errno = ENOENT;
        return nullptr;
    }
    ++it->second->holders;
    return it->second;
}

void named_event_close(NamedEvent* event) {
    if (event == nullptr) return;
    std::lock_guard<std::mutex> hold(g_lock);
    if (--event->holders > 0) return;
    registry().erase(event->name);
    close(event->fd);
    delete event;
}

bool named_event_set(NamedEvent* event) {
    if (event == nullptr) return false;
    std::lock_guard<std::mutex> hold(g_lock);
    if (event->set) return true;
    uint64_t one = 1;
    if (write(event->fd, &one, sizeof one) != sizeof one) return false;
    event->set = true;
    return true;
}

bool named_event_reset(NamedEvent* event) {
    if (event == nullptr) return false;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!event->set) return true;
    uint64_t count;
    if (read(event->fd, &count, sizeof count) != sizeof count) return false;
    event->set = false;
    return true;
}

bool named_event_is_set(NamedEvent* event) {
    if (event == nullptr) return false;
    std::lock_guard<std::mutex> hold(g_lock);
    return event->set;
}

int named_event_fd(NamedEvent* event) { return event != nullptr ? event->fd : -1; }

}  // namespace plat
