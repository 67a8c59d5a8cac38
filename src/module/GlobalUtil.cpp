#include "module/GlobalUtil.h"

#include <pthread.h>
#include <unistd.h>

#include "libcommon/qx_log.h"
#include "messages/tav_msg_types.h"
#include "module/Module.h"

namespace {

// Guards the holder, the implementation's role and module pointers against
// the threads that abort the role (signals, the service's control handler).
// Re-entrant, since a role's abort may come back here. Never destroyed.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
GlobalUtil* g_instance = nullptr;

struct Locked {
    Locked() { pthread_mutex_lock(&g_lock); }
    ~Locked() { pthread_mutex_unlock(&g_lock); }
};

// Destination class (bits 24 to 27) to module slot; -1 for a class that no
// module serves.
int slot_of_class(uint32_t cls)
{
    switch (cls) {
    case TAV_MODULE_UI:
        return SLOT_UI;
    case TAV_MODULE_POSTURE:
        return SLOT_POSTURE;
    case TAV_MODULE_SM:
        return SLOT_SM;
    case TAV_MODULE_NETWORK:
        return SLOT_NETWORK;
    case TAV_MODULE_AGENT:
        return SLOT_AGENT;
    case TAV_MODULE_SM_TIMERS:
        return SLOT_SM_TIMERS;
    case TAV_MODULE_ELEVATION:
        return SLOT_ELEVATION;
    default:
        return -1;
    }
}

void deferred_abort_cb(void*, int, loop_event*)
{
    GlobalUtil::abortRole();
}

}  // namespace

GlobalUtilImpl::GlobalUtilImpl(Module* const modules[MODULE_SLOT_COUNT], BaseRole* role, int runMode)
    : m_modules{}, m_role(role), m_runMode(runMode)
{
    for (int i = 0; i < MODULE_SLOT_COUNT; ++i)
        m_modules[i] = modules ? modules[i] : nullptr;
}

void GlobalUtilImpl::postMessage(const TavMsg& message)
{
    if (m_role && m_role->interceptMessage(message.type, &message.payload))
        return;
    const int32_t dest = msgDestModule(message.type);
    const int slot = dest < 0 ? -1 : slot_of_class(static_cast<uint32_t>(dest) >> 24);
    if (slot < 0) {
        QX_LOG(QX_LOG_ERROR, "GlobalUtilImpl::postMessage", "Unroutable message %s", msgTypeToString(message.type));
        return;
    }
    // A process without that module ignores the message.
    if (Module* module = m_modules[slot])
        Module::post(module, message);
}

GlobalUtil::~GlobalUtil()
{
    delete m_impl;
}

GlobalUtil* GlobalUtil::init(GlobalUtilImpl* impl)
{
    Locked lock;
    if (!g_instance) {
        g_instance = new GlobalUtil(impl);
    } else if (g_instance->m_impl != impl) {
        delete g_instance->m_impl;
        g_instance->m_impl = impl;
    }
    return g_instance;
}

GlobalUtil* GlobalUtil::getInstance()
{
    Locked lock;
    return g_instance;
}

void GlobalUtil::release()
{
    Locked lock;
    delete g_instance;
    g_instance = nullptr;
}

void GlobalUtil::postMessage(const TavMsg& message)
{
    // The loop thread is the only one that registers and releases, so the
    // holder cannot change under this call (and the role may post from its
    // interceptor without a lock in the way).
    if (g_instance && g_instance->m_impl)
        g_instance->m_impl->postMessage(message);
}

void GlobalUtil::abortRole()
{
    Locked lock;
    if (g_instance && g_instance->m_impl && g_instance->m_impl->m_role)
        g_instance->m_impl->m_role->abort();
}

loop_event* GlobalUtil::DeferredAbort()
{
    QX_LOG(QX_LOG_TRACE, "GlobalUtil::DeferredAbort", "Deferred abort called for the process (pid: %d)",
           static_cast<int>(getpid()));
    return event_loop_add_immediate(deferred_abort_cb, nullptr);
}

int GlobalUtil::getRunMode()
{
    Locked lock;
    return (g_instance && g_instance->m_impl) ? g_instance->m_impl->m_runMode : 0;
}

void GlobalUtil::unregisterRole(BaseRole* role)
{
    Locked lock;
    if (!role || !g_instance || !g_instance->m_impl || g_instance->m_impl->m_role != role)
        return;
    GlobalUtilImpl* impl = g_instance->m_impl;
    impl->m_role = nullptr;
    for (Module*& m : impl->m_modules)
        m = nullptr;
}

void GlobalUtil::unregisterModule(Module* module)
{
    Locked lock;
    if (!module || !g_instance || !g_instance->m_impl)
        return;
    for (Module*& m : g_instance->m_impl->m_modules)
        if (m == module)
            m = nullptr;
}
