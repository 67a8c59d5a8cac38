// The process's listener on the agent service's user log-on event: calls every
// registered callback, on the event loop, each time a user logs on.
#pragma once

#include "libcommon/eventloop/eventloop.h"
#include "libcommon/qx_list.h"

namespace plat {
struct NamedEvent;
}

using UserLoginCallback = void (*)(void* context);

class UserLoginMonitor {
public:
    // Loop thread. The instance with one more reference; null (no reference
    // taken) when the log-on event does not exist or cannot be watched.
    static UserLoginMonitor* GetInstance();
    // The last reference stops listening and frees the instance.
    static void ReleaseInstance();

    // 0, or -1 out of memory. The same pair may be registered twice.
    int RegisterCallback(UserLoginCallback callback, void* context);
    // Removes the first equal pair; 0, or -1 when there is none.
    int DeRegisterCallback(UserLoginCallback callback, void* context);

private:
    struct Entry {
        UserLoginCallback callback;
        void* context;
    };

    UserLoginMonitor() = default;
    ~UserLoginMonitor();
    bool userLoginMonitorSetup();
    static void userLoginEventCallback(void* argument, int kind, loop_event* event);

    loop_event* m_loopEvent = nullptr;
    plat::NamedEvent* m_event = nullptr;
    qx_dlist* m_callbacks = nullptr;  // of Entry*
    // A callback may deregister or release during the walk: entries then
    // only empty, and the instance goes once the walk is over.
    int m_calling = 0;
    bool m_released = false;

    static UserLoginMonitor* s_instance;
    static int s_references;
};
