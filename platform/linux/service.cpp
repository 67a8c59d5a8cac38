// The service dispatcher over sd_notify and logind's signals (sd-bus).
#include "platform/service.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace plat::svc {

struct StatusHandle {
    std::string name;
    bool console = false;  // no service manager: reports go to no one
};

namespace {

struct Dispatcher {
    std::mutex lock;
    std::deque<std::pair<uint32_t, uint32_t>> controls;
    int wake = -1;  // eventfd: a control queued, or main returned
    HandlerFunction handler = nullptr;
    void* context = nullptr;
    bool main_done = false;
    uint32_t accepted = 0;  // controls the last status report accepts
    StatusHandle handle;
    MainFunction main = nullptr;
};

std::mutex g_lock;  // guards g_dispatcher
Dispatcher* g_dispatcher = nullptr;

void wake(Dispatcher* d) {
    uint64_t one = 1;
    ssize_t n = write(d->wake, &one, sizeof one);
    (void)n;
}

uint32_t accept_bit(uint32_t control) {
    switch (control) {
        case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
        case SERVICE_CONTROL_POWEREVENT: return SERVICE_ACCEPT_POWEREVENT;
        case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
        default: return 0;  // always delivered
    }
}

// Queues the control unless the service does not take it (yet), as the
// service manager refuses a control the last status did not accept.
bool queue(Dispatcher* d, uint32_t control, uint32_t event_type) {
    {
        std::lock_guard<std::mutex> hold(d->lock);
        const uint32_t bit = accept_bit(control);
        if (d->handler == nullptr || (bit != 0 && (d->accepted & bit) == 0)) return false;
        d->controls.emplace_back(control, event_type);
    }
    wake(d);
    return true;
}

void* main_thread(void* arg) {
    auto* d = static_cast<Dispatcher*>(arg);
    char* argv[] = {d->handle.name.data(), nullptr};
    d->main(1, argv);
    {
        std::lock_guard<std::mutex> hold(d->lock);
        d->main_done = true;
    }
    wake(d);
    return nullptr;
}

int on_prepare_for_sleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) >= 0 && !start)
        queue(static_cast<Dispatcher*>(userdata), SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC);
    return 0;
}

int on_session_new(sd_bus_message*, void* userdata, sd_bus_error*) {
    queue(static_cast<Dispatcher*>(userdata), SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON);
    return 0;
}

// The system bus with the two logind signals matched; null without a bus.
sd_bus* open_bus(Dispatcher* d) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    const char* sender = "org.freedesktop.login1";
    const char* path = "/org/freedesktop/login1";
    const char* iface = "org.freedesktop.login1.Manager";
    if (sd_bus_match_signal(bus, nullptr, sender, path, iface, "PrepareForSleep", on_prepare_for_sleep, d) < 0 ||
        sd_bus_match_signal(bus, nullptr, sender, path, iface, "SessionNew", on_session_new, d) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return bus;
}

}  // namespace

bool under_service_manager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && socket[0] != '\0';
}

namespace {

bool run_dispatcher(const char* name, MainFunction main, bool console) {
    if (name == nullptr || main == nullptr) {
        errno = EINVAL;
        return false;
    }
    Dispatcher d;
    d.handle.name = name;
    d.handle.console = console;
    d.main = main;
    d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wake < 0) return false;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_dispatcher != nullptr) {
            close(d.wake);
            errno = EBUSY;
            return false;
        }
        g_dispatcher = &d;
    }
    sd_bus* bus = open_bus(&d);

    pthread_t thread;
    if (pthread_create(&thread, nullptr, main_thread, &d) != 0) {
        std::lock_guard<std::mutex> hold(g_lock);
        g_dispatcher = nullptr;
        if (bus != nullptr) sd_bus_flush_close_unref(bus);
        close(d.wake);
        errno = EAGAIN;
        return false;
    }

    for (;;) {
        if (bus != nullptr)
            while (sd_bus_process(bus, nullptr) > 0) {
            }
        std::deque<std::pair<uint32_t, uint32_t>> pending;
        bool done;
        HandlerFunction handler;
        void* context;
        {
            std::lock_guard<std::mutex> hold(d.lock);
            pending.swap(d.controls);
            done = d.main_done;
            handler = d.handler;
            context = d.context;
        }
        for (const auto& c : pending) handler(c.first, c.second, nullptr, context);
        if (done) break;

        pollfd fds[2] = {{d.wake, POLLIN, 0}, {-1, 0, 0}};
        int timeout = -1;
        if (bus != nullptr) {
            fds[1].fd = sd_bus_get_fd(bus);
            int events = sd_bus_get_events(bus);
            fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
            uint64_t usec = 0;
            if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX) {
                struct timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                uint64_t now_us = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
                timeout = usec > now_us ? static_cast<int>((usec - now_us + 999) / 1000) : 0;
            }
        }
        if (poll(fds, bus != nullptr ? 2 : 1, timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t n = read(d.wake, &count, sizeof count);
            (void)n;
        }
        if (bus != nullptr && (fds[1].revents & (POLLERR | POLLHUP))) {
            // The bus went away: stop requests still come as signals.
            sd_bus_flush_close_unref(bus);
            bus = nullptr;
        }
    }

    pthread_join(thread, nullptr);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_dispatcher = nullptr;
    }
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    close(d.wake);
    return true;
}

}  // namespace

bool dispatch(const char* name, MainFunction main) {
    if (!under_service_manager()) {
        errno = ENOTSUP;  // not started by a service manager
        return false;
    }
    return run_dispatcher(name, main, false);
}

bool dispatch_console(const char* name, MainFunction main) { return run_dispatcher(name, main, true); }

StatusHandle* register_handler(const char* name, HandlerFunction handler, void* context) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_dispatcher == nullptr || name == nullptr || g_dispatcher->handle.name != name) {
        errno = g_dispatcher == nullptr ? ENOTSUP : EINVAL;
        return nullptr;
    }
    std::lock_guard<std::mutex> inner(g_dispatcher->lock);
    g_dispatcher->handler = handler;
    g_dispatcher->context = context;
    return &g_dispatcher->handle;
}

bool set_status(StatusHandle* handle, const Status& status) {
    if (handle == nullptr) {
        errno = EINVAL;
        return false;
    }
    char text[256];
    const unsigned long long extend = static_cast<unsigned long long>(status.wait_hint) * 1000;
    switch (status.current_state) {
        case SERVICE_START_PENDING:
            std::snprintf(text, sizeof text, "STATUS=Start pending, checkpoint %u%s", status.checkpoint,
                          extend ? "\nEXTEND_TIMEOUT_USEC=" : "");
            break;
        case SERVICE_RUNNING:
            std::snprintf(text, sizeof text, "READY=1\nSTATUS=Running");
            break;
        case SERVICE_STOP_PENDING:
            std::snprintf(text, sizeof text, "STOPPING=1\nSTATUS=Stop pending, checkpoint %u%s",
                          status.checkpoint, extend ? "\nEXTEND_TIMEOUT_USEC=" : "");
            break;
        case SERVICE_STOPPED:
            std::snprintf(text, sizeof text, "STATUS=Stopped, exit code %u", status.win32_exit_code);
            break;
        default:
            errno = EINVAL;
            return false;
    }
    {
        // In force before the report leaves: whoever reads it may send a
        // control at once.
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_dispatcher != nullptr && handle == &g_dispatcher->handle) {
            std::lock_guard<std::mutex> inner(g_dispatcher->lock);
            g_dispatcher->accepted = status.controls_accepted;
        }
    }
    if (handle->console) return true;
    std::string message = text;
    if (extend != 0 && (status.current_state == SERVICE_START_PENDING ||
                        status.current_state == SERVICE_STOP_PENDING))
        message += std::to_string(extend);
    int rc = sd_notify(0, message.c_str());
    if (rc > 0) return true;
    errno = rc < 0 ? -rc : ENOTCONN;
    return false;
}

bool post_control(uint32_t control, uint32_t event_type) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_dispatcher != nullptr && queue(g_dispatcher, control, event_type);
}

}  // namespace plat::svc
