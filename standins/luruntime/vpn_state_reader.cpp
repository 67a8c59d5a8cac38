// The inter-module VPN state reader: the state from the fixture file, and a
// thread that watches that file.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "luruntime/luruntime.h"

namespace {

// An unset variable gives an empty path, which the readers below take as "no fixture".
std::string fixture_path() {
    const char* path = std::getenv("LUKOVA_LURUNTIME_FIXTURE");
    return path != nullptr ? path : "";
}

// The value of one key of the fixture; false when the file or the key is missing.
bool fixture_value(const std::string& path, const std::string& key, std::string* value) {
    if (path.empty()) return false;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        // The whole text before '=' has to equal the key, so vpn_reader does not match a line for
        // vpn_reader2. The first matching line wins.
        if (eq != std::string::npos && line.compare(0, eq, key) == 0) {
            *value = line.substr(eq + 1);
            return true;
        }
    }
    return false;
}

// Accepts a value only if all of it is one decimal number in range: "12" passes, while "12x", an
// empty value and an overflowing one fail. On failure *value is untouched, so callers put their
// default there first and may ignore the result.
bool fixture_number(const std::string& path, const std::string& key, long* value) {
    std::string text;
    if (!fixture_value(path, key, &text)) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise spoil a good number.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *value = v;
    return true;
}

}  // namespace

IVpnStateChangeObserver::~IVpnStateChangeObserver() = default;

// State shared between the reader's callers and its thread. The path and both descriptors are set
// before the thread starts and changed again only after it is joined, so the thread reads them
// without a lock; the observer list does change while it runs and has its own. Observers are
// borrowed, not owned.
struct CInterModuleVPNStateReader::Impl {
    std::mutex observers_lock;  // held while observers are called
    std::vector<IVpnStateChangeObserver*> observers;
    std::string path;  // the fixture file watched
    pthread_t thread{};
    bool running = false;
    int stop_fd = -1;
    int watch_fd = -1;

    // The lock is not recursive, so an observer must not register or deregister from inside its
    // callback.
    void notify() {
        std::lock_guard<std::mutex> hold(observers_lock);
        for (IVpnStateChangeObserver* o : observers) o->OnVPNModuleStateChanged();
    }

    // Every change record of the fixture's folder that names the fixture file.
    bool names_fixture(const char* buffer, ssize_t length) const {
        // Records carry bare file names: for /tmp/fx/lu.txt the base is lu.txt.
        const std::string base = path.substr(path.rfind('/') + 1);
        bool hit = false;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            const ssize_t size = static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (at + size > length) break;
            // After a queue overflow records are lost, and one of them may have named the fixture,
            // so it counts as a hit. The name is padded with zero bytes, which the comparison
            // stops at.
            if ((e->mask & IN_Q_OVERFLOW) || (e->len > 0 && base == e->name)) hit = true;
            at += size;
        }
        return hit;
    }

    static void* run(void* arg) {
        auto* self = static_cast<Impl*>(arg);
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{self->stop_fd, POLLIN, 0}, {self->watch_fd, POLLIN, 0}};
            // Without a watch only the first entry is polled; the second keeps the zero revents it
            // was initialised with, and the loop just waits for the stop signal.
            int n = poll(fds, self->watch_fd >= 0 ? 2 : 1, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // The stop signal is looked at first, so changes still queued at that moment are not
            // announced.
            if (fds[0].revents != 0) break;
            if (fds[1].revents == 0) continue;
            ssize_t got = read(self->watch_fd, buffer, sizeof buffer);
            if (got <= 0) continue;
            if (self->names_fixture(buffer, got)) self->notify();
        }
        return nullptr;
    }
};

CInterModuleVPNStateReader::CInterModuleVPNStateReader(bool& success, INTER_PROCESS_ROLE role)
    : m_impl(new Impl) {
    long flag = 1;
    // The result is ignored on purpose of the default: a missing or malformed vpn_reader leaves
    // flag at 1.
    fixture_number(fixture_path(), "vpn_reader", &flag);
    success = flag != 0 && (role == INTER_PROCESS_ROLE_READER || role == INTER_PROCESS_ROLE_WRITER);
}

CInterModuleVPNStateReader::~CInterModuleVPNStateReader() {
    // The thread works on m_impl, so it has to be joined before the delete; for a reader that is
    // not running, Stop just returns.
    Stop();
    delete m_impl;
}

LU_STATUSCODE CInterModuleVPNStateReader::Start() {
    if (m_impl->running) return LU_STATUS_ALREADY_RUNNING;
    const std::string path = fixture_path();
    long status = 0;
    if (fixture_number(path, "vpn_start_status", &status) && status != 0) return static_cast<LU_STATUSCODE>(status);
    // The watched path is fixed here for this run, whereas GetVPNState looks the variable up at
    // each call.
    m_impl->path = path;
    m_impl->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (m_impl->stop_fd < 0) return LU_STATUS_RESOURCE_ERROR;
    // The folder is watched, so that a file replaced by a rename is seen too.
    const size_t slash = path.rfind('/');
    if (!path.empty() && slash != std::string::npos) {
        m_impl->watch_fd = inotify_init1(IN_CLOEXEC);
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        // A watch that cannot be set up does not fail Start; the reader then runs without
        // announcing changes.
        if (m_impl->watch_fd >= 0 &&
            inotify_add_watch(m_impl->watch_fd, folder.c_str(),
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
            close(m_impl->watch_fd);
            m_impl->watch_fd = -1;
        }
    }
    if (pthread_create(&m_impl->thread, nullptr, Impl::run, m_impl) != 0) {
        close(m_impl->stop_fd);
        if (m_impl->watch_fd >= 0) close(m_impl->watch_fd);
        // Back to -1, so that a later Start does not take a closed descriptor for a live watch.
        m_impl->stop_fd = m_impl->watch_fd = -1;
        return LU_STATUS_RESOURCE_ERROR;
    }
    m_impl->running = true;
    return LU_STATUS_SUCCESS;
}

LU_STATUSCODE CInterModuleVPNStateReader::Stop() {
    if (!m_impl->running) return LU_STATUS_NOT_RUNNING;
    uint64_t one = 1;
    // Any non-zero count makes the eventfd readable, which wakes the thread out of its endless
    // poll.
    ssize_t n = write(m_impl->stop_fd, &one, sizeof one);
    (void)n;
    // Joining comes before closing, since the thread still polls and reads these descriptors until
    // it ends.
    pthread_join(m_impl->thread, nullptr);
    close(m_impl->stop_fd);
    if (m_impl->watch_fd >= 0) close(m_impl->watch_fd);
    m_impl->stop_fd = m_impl->watch_fd = -1;
    m_impl->running = false;
    return LU_STATUS_SUCCESS;
}

LU_STATUSCODE CInterModuleVPNStateReader::GetVPNState(VPNSharedState& state) {
    long raw = VPN_TUNNEL_STATE_NONE;
    // A missing or malformed number leaves VPN_TUNNEL_STATE_NONE in place, and the call still
    // succeeds.
    fixture_number(fixture_path(), "vpn_tunnel_state", &raw);
    state.tunnelState = static_cast<int32_t>(raw);
    return LU_STATUS_SUCCESS;
}

LU_STATUSCODE CInterModuleVPNStateReader::RegisterForVpnStateChangeNotification(IVpnStateChangeObserver* observer) {
    if (observer == nullptr) return LU_STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(m_impl->observers_lock);
    // Duplicates are kept: an observer registered twice is called twice per change and has to be
    // deregistered twice.
    m_impl->observers.push_back(observer);
    return LU_STATUS_SUCCESS;
}

LU_STATUSCODE CInterModuleVPNStateReader::DeRegisterForVpnStateChangeNotification(IVpnStateChangeObserver* observer) {
    std::lock_guard<std::mutex> hold(m_impl->observers_lock);
    auto& v = m_impl->observers;
    auto it = std::find(v.begin(), v.end(), observer);
    // This also answers for a null observer, which is never in the list.
    if (it == v.end()) return LU_STATUS_INVALID_PARAMETER;
    v.erase(it);
    return LU_STATUS_SUCCESS;
}
