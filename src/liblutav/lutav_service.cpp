// The agent as a service, and the signals that end a process.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_sysinfo.h"
#include "liblutav/lutav.h"
#include "module/GlobalUtil.h"
#include "platform/eventlog.h"
#include "platform/named_event.h"
#include "platform/service.h"

namespace svc = plat::svc;

namespace {

const char kServiceName[] = "lukovaagent";
const char kSysResumeEventName[] = "Global\\{c74c645c-02de-410c-9810-6d58819b9146-SysResumeEvent}";
const char kUserLoginEventName[] = "Global\\{c74c645c-02de-410c-9810-6d58819b9146-UserLogin}";

std::mutex g_status_lock;  // the status record is reported from two threads
svc::Status g_status = {};
svc::StatusHandle* g_status_handle = nullptr;
// The process's status: the agent's once it ran, -3 for a service that could
// not start it.
int g_run_result = -3;
uint32_t g_checkpoint = 1;  // never reset

// The control handler sets the events on the dispatcher's thread while the
// service's thread may be closing them.
std::mutex g_events_lock;
plat::NamedEvent* s_hSysResumeEvent = nullptr;
plat::NamedEvent* s_hUserLoggedIn = nullptr;

void set_event(plat::NamedEvent* const& event) {
    std::lock_guard<std::mutex> hold(g_events_lock);
    plat::named_event_set(event);
}

void report_service_error(const char* step) {
    const int error = qx_get_last_error();
    char text[512];
    std::snprintf(text, sizeof text, "%s error: %d\n%s", kServiceName, error, step);
    plat_eventlog_report(kServiceName, PLAT_EVENTLOG_ERROR, text);
}

bool set_service_status(uint32_t state, uint32_t exit_code, uint32_t wait_hint) {
    std::lock_guard<std::mutex> hold(g_status_lock);
    g_status.current_state = state;
    g_status.win32_exit_code = exit_code;
    g_status.wait_hint = wait_hint;
    g_status.controls_accepted =
        state == svc::SERVICE_START_PENDING
            ? 0
            : svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_POWEREVENT | svc::SERVICE_ACCEPT_SESSIONCHANGE;
    if (state == svc::SERVICE_RUNNING || state == svc::SERVICE_STOPPED) {
        g_status.checkpoint = 0;
    } else {
        g_status.checkpoint = g_checkpoint++;
    }
    if (!svc::set_status(g_status_handle, g_status)) {
        qx_save_last_error();
        report_service_error("SetServiceStatus");
        return false;
    }
    return true;
}

uint32_t current_state() {
    std::lock_guard<std::mutex> hold(g_status_lock);
    return g_status.current_state;
}

uint32_t service_control_handler(uint32_t control, uint32_t event_type, void*, void*) {
    if (control == svc::SERVICE_CONTROL_STOP) {
        set_service_status(svc::SERVICE_STOP_PENDING, 0, 0);
        GlobalUtil::abortRole();
        return 0;
    }
    if (control == svc::SERVICE_CONTROL_POWEREVENT && event_type == svc::PBT_APMRESUMEAUTOMATIC)
        set_event(s_hSysResumeEvent);
    else if (control == svc::SERVICE_CONTROL_SESSIONCHANGE && event_type == svc::WTS_SESSION_LOGON)
        set_event(s_hUserLoggedIn);
    set_service_status(current_state(), 0, 0);
    return 0;
}

void service_run() {
    if (set_service_status(svc::SERVICE_START_PENDING, 0, 3000)) {
        // The events live in this process only; no other user can reach them.
        s_hSysResumeEvent = plat::named_event_create(kSysResumeEventName);
        if (s_hSysResumeEvent == nullptr) {
            qx_save_last_error();
            report_service_error("CreateEvent of s_hSysResumeEvent");
        } else {
            s_hUserLoggedIn = plat::named_event_create(kUserLoginEventName);
            if (s_hUserLoggedIn == nullptr) {
                qx_save_last_error();
                report_service_error("CreateEvent of s_hUserLoggedIn");
            } else if (set_service_status(svc::SERVICE_START_PENDING, 0, 3000) &&
                       set_service_status(svc::SERVICE_RUNNING, 0, 0)) {
                g_run_result = tav_run_agent();
            }
        }
    }
    std::lock_guard<std::mutex> hold(g_events_lock);
    plat::named_event_close(s_hSysResumeEvent);
    plat::named_event_close(s_hUserLoggedIn);
    s_hSysResumeEvent = s_hUserLoggedIn = nullptr;
}

void service_main(int, char**) {
    g_status_handle = svc::register_handler(kServiceName, service_control_handler, nullptr);
    if (g_status_handle == nullptr) return;
    g_status.service_type = svc::SERVICE_WIN32_OWN_PROCESS;
    g_status.service_specific_exit_code = 0;
    if (set_service_status(svc::SERVICE_START_PENDING, 0, 3000)) service_run();
    set_service_status(svc::SERVICE_STOPPED, 0, 0);
}

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void* signal_thread(void*) {
    sigset_t set = ending_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        // Under the service manager a terminate is its stop request.
        if (sig == SIGTERM && svc::post_control(svc::SERVICE_CONTROL_STOP, 0)) continue;
        signal_handler(sig);
    }
    return nullptr;
}

}  // namespace

int become_service() {
    // Outside a service manager, or not as root, the agent runs in the
    // console: it reports its state to no one, and hears stop, resume and
    // log-on as the service does.
    if (qx_is_local_system() != 0 || !svc::under_service_manager()) {
        if (svc::dispatch_console(kServiceName, service_main)) return g_run_result;
        QX_LOG(QX_LOG_ERROR, "become_service", "Failed to start the console dispatcher.");
        return tav_run_agent();
    }
    if (!svc::dispatch(kServiceName, service_main)) {
        QX_LOG(QX_LOG_ERROR, "become_service", "StartServiceCtrlDispatcher failed.");
        return -3;
    }
    return g_run_result;
}

int install_signal_handlers() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = ending_signals();
    sigset_t before;
    if (pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return -1;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, signal_thread, nullptr) != 0) {
        // Blocked with nobody to take them, they would never end the process:
        // their default action ends it instead.
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return -1;
    }
    pthread_detach(thread);
    return 0;
}

void signal_handler(int) {
    // Does nothing before a role exists or after it has gone.
    GlobalUtil::abortRole();
}
