#include "libcommoncpp/UserLoginMonitor.h"

#include <cerrno>
#include <new>

#include "libcommon/qx_log.h"
#include "platform/named_event.h"

namespace {

// Created by the agent service, which sets it whenever a user logs on.
const char kUserLoginEventName[] = "Global\\{c74c645c-02de-410c-9810-6d58819b9146-UserLogin}";

}  // namespace

UserLoginMonitor* UserLoginMonitor::s_instance = nullptr;
int UserLoginMonitor::s_references = 0;

UserLoginMonitor* UserLoginMonitor::GetInstance()
{
    if (!s_instance) {
        auto* made = new (std::nothrow) UserLoginMonitor;
        if (!made)
            return nullptr;
        if (!made->userLoginMonitorSetup()) {
            delete made;
            return nullptr;
        }
        s_instance = made;
    }
    ++s_references;
    return s_instance;
}

void UserLoginMonitor::ReleaseInstance()
{
    if (!s_instance || s_references <= 0)
        return;
    if (--s_references > 0)
        return;
    UserLoginMonitor* gone = s_instance;
    s_instance = nullptr;
    if (gone->m_calling > 0)
        gone->m_released = true;
    else
        delete gone;
}

UserLoginMonitor::~UserLoginMonitor()
{
    if (m_loopEvent)
        event_delete(m_loopEvent);
    plat::named_event_close(m_event);
    for (qx_dlist* n = m_callbacks; n; n = n->next)
        delete static_cast<Entry*>(n->data);
    qx_dlist_free(m_callbacks);
}

bool UserLoginMonitor::userLoginMonitorSetup()
{
    const char* fn = "UserLoginMonitor::userLoginMonitorSetup";
    m_event = plat::named_event_open(kUserLoginEventName);
    if (!m_event) {
        QX_LOG(QX_LOG_ERROR, fn, "OpenEvent failed with error %0x", errno);
        return false;
    }
    m_loopEvent = event_loop_add_event(userLoginEventCallback, this, plat::named_event_fd(m_event));
    if (!m_loopEvent) {
        QX_LOG(QX_LOG_ERROR, fn, "Memory allocation failure in event_loop_add_event");
        return false;
    }
    event_set_flag(m_loopEvent, EV_WIN);
    QX_LOG(QX_LOG_INFO, fn, "Listening for User Login Event");
    return true;
}

int UserLoginMonitor::RegisterCallback(UserLoginCallback callback, void* context)
{
    auto* entry = new (std::nothrow) Entry{callback, context};
    qx_dlist* list = entry ? qx_dlist_append(m_callbacks, entry) : nullptr;
    // The list comes back unchanged when its node cannot be had.
    if (!list || !qx_dlist_find(list, entry)) {
        delete entry;
        return -1;
    }
    m_callbacks = list;
    return 0;
}

int UserLoginMonitor::DeRegisterCallback(UserLoginCallback callback, void* context)
{
    for (qx_dlist* n = m_callbacks; n; n = n->next) {
        auto* entry = static_cast<Entry*>(n->data);
        if (!entry->callback || entry->callback != callback || entry->context != context)
            continue;
        if (m_calling > 0) {
            entry->callback = nullptr;
        } else {
            m_callbacks = qx_dlist_remove(m_callbacks, entry);
            delete entry;
        }
        QX_LOG(QX_LOG_INFO, "UserLoginMonitor::DeRegisterCallback",
               "De-registered the callback for user login notification.");
        return 0;
    }
    return -1;
}

void UserLoginMonitor::userLoginEventCallback(void* argument, int, loop_event*)
{
    const char* fn = "UserLoginMonitor::userLoginEventCallback";
    auto* self = static_cast<UserLoginMonitor*>(argument);
    if (!self)
        return;
    QX_LOG(QX_LOG_INFO, fn, "User login notification received");
    if (!plat::named_event_reset(self->m_event))
        QX_LOG(QX_LOG_ERROR, fn, "ResetEvent failed with error %0x", errno);
    ++self->m_calling;
    // Callbacks registered during the walk are called too: the list grows at its end.
    for (qx_dlist* n = self->m_callbacks; n; n = n->next) {
        auto* entry = static_cast<Entry*>(n->data);
        if (entry->callback)
            entry->callback(entry->context);
    }
    if (--self->m_calling > 0)
        return;
    for (qx_dlist* n = self->m_callbacks; n;) {
        qx_dlist* next = n->next;
        auto* entry = static_cast<Entry*>(n->data);
        if (!entry->callback) {
            self->m_callbacks = qx_dlist_remove(self->m_callbacks, entry);
            delete entry;
        }
        n = next;
    }
    if (self->m_released)
        delete self;
}
