#include "libcommon/eventloop/CEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"

CEvent::CEvent(int* result)
{
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        qx_save_last_error();
        QX_LOG(QX_LOG_ERROR, "CEvent::CEvent", "Failed to create event: %s", strerror(errno));
    } else {
        m_handle = fd;
    }
    if (result)
        *result = fd < 0 ? -1 : 0;
}

CEvent::~CEvent()
{
    // A record of a loop that has been freed went with that loop.
    if (m_event && m_loopSerial == event_loop_serial())
        event_delete(m_event);
    m_event = nullptr;
    if (m_handle >= 0 && close(static_cast<int>(m_handle)) != 0) {
        qx_save_last_error();
        QX_LOG(QX_LOG_ERROR, "CEvent::~CEvent", "Failed to close event: %s", strerror(errno));
    }
    m_handle = -1;
}

int CEvent::SetCallback(event_callback callback, void* argument)
{
    if (m_event && m_loopSerial == event_loop_serial()) {
        QX_LOG(QX_LOG_DEBUG, "CEvent::SetCallback", "Changing callback for existing event");
        event_set_callback(m_event, callback, argument);
        return 0;
    }
    m_event = event_loop_add_event(callback, argument, m_handle);
    if (!m_event) {
        QX_LOG(QX_LOG_ERROR, "CEvent::SetCallback", "Failed to add event to loop");
        return -9;
    }
    m_loopSerial = event_loop_serial();
    event_set_flag(m_event, EV_WIN);
    return 0;
}

int CEvent::Notify()
{
    if (m_handle < 0) {
        QX_LOG(QX_LOG_ERROR, "CEvent::Notify", "Uninitialized event");
        return -1;
    }
    // Looked at before it is written, so that a stream of posts does not
    // keep taking the line away from the loop.
    // Sequentially consistent with Reset: a loop that looks for work without
    // a lock after its reset (CEventLoop::runImmediate) either sees what was
    // posted before this or makes this call find the event reset.
    if (m_signalled.load() || m_signalled.exchange(true))
        return 0;
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = write(static_cast<int>(m_handle), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // EAGAIN: the counter is full, which is signalled all the same.
    if (n < 0 && errno != EAGAIN) {
        qx_save_last_error();
        m_signalled.store(false, std::memory_order_release);
        QX_LOG(QX_LOG_ERROR, "CEvent::Notify", "Failed to set event");
        return -3;
    }
    return 0;
}

int CEvent::Reset()
{
    if (m_handle < 0) {
        QX_LOG(QX_LOG_ERROR, "CEvent::Reset", "Uninitialized event");
        return -1;
    }
    uint64_t value = 0;
    ssize_t n;
    do {
        n = read(static_cast<int>(m_handle), &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    // Cleared only after the read: a Notify that finds the flag still set has
    // its signal either consumed here or seen by whoever reset.
    m_signalled.store(false);
    if (n < 0 && errno != EAGAIN) {
        qx_save_last_error();
        QX_LOG(QX_LOG_ERROR, "CEvent::Reset", "Failed to reset event");
        return -3;
    }
    return 0;
}
