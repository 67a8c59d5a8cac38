// The service control manager in its systemd form.
//
// A service is a Type=notify unit. Its status reports become sd_notify
// messages: start pending with its checkpoint ("STATUS=Start pending,
// checkpoint N" and EXTEND_TIMEOUT_USEC from the wait hint), running
// ("READY=1"), stop pending ("STOPPING=1") and stopped. Its controls come
// from the service manager and the system: stop is SIGTERM (handed in with
// post_control by whoever takes the signal), resume from suspend and a user's
// log-on are logind's PrepareForSleep(false) and SessionNew signals on the
// system bus.
#pragma once

#include <cstdint>

namespace plat::svc {

enum : uint32_t { SERVICE_WIN32_OWN_PROCESS = 0x10 };

enum : uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
};

enum : uint32_t {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_POWEREVENT = 13,
    SERVICE_CONTROL_SESSIONCHANGE = 14,
};

enum : uint32_t {
    SERVICE_ACCEPT_STOP = 0x1,
    SERVICE_ACCEPT_POWEREVENT = 0x40,
    SERVICE_ACCEPT_SESSIONCHANGE = 0x80,
};

// Event types of the power and session controls.
enum : uint32_t {
    PBT_APMRESUMEAUTOMATIC = 18,
    WTS_SESSION_LOGON = 5,
};

struct Status {
    uint32_t service_type;
    uint32_t current_state;
    uint32_t controls_accepted;
    uint32_t win32_exit_code;
    uint32_t service_specific_exit_code;
    uint32_t checkpoint;
    uint32_t wait_hint;  // milliseconds
};

using MainFunction = void (*)(int argc, char** argv);
using HandlerFunction = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data,
                                     void* context);

struct StatusHandle;

// True when a service manager started this process (NOTIFY_SOCKET is set).
bool under_service_manager();

// Runs main(1, {name}) on a new thread while the calling thread delivers the
// controls to the handler that main registers, one at a time; returns once
// main has returned. False (errno set) when no service manager started the
// process or the thread cannot be started. The system bus is the one
// DBUS_SYSTEM_BUS_ADDRESS names, else the system's; without a bus only stop
// requests arrive.
bool dispatch(const char* name, MainFunction main);

// As dispatch, for a process that no service manager started (a console
// run): the same controls reach the handler (stop as it is posted, resume and
// log-on from logind), and status reports are taken but sent to no one.
bool dispatch_console(const char* name, MainFunction main);

// Registers the control handler of the running dispatch; null (errno set)
// outside one.
StatusHandle* register_handler(const char* name, HandlerFunction handler, void* context);

// Reports the status to the service manager; false (errno set) when the
// report cannot be sent.
bool set_status(StatusHandle* handle, const Status& status);

// Any thread: queues a control for the handler of the running dispatch.
// False when there is none, no handler is registered yet, or the last status
// report did not accept the control (logind's signals are dropped alike).
bool post_control(uint32_t control, uint32_t event_type);

}  // namespace plat::svc
