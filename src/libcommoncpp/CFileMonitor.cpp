#include "libcommoncpp/CFileMonitor.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libcommon/qx_log.h"

namespace {

constexpr size_t kBufferSize = 16384;

// File name, size and last-write changes of the folder's entries; the time
// stamp change of a touch comes as an attribute change.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB;

int action_of(uint32_t mask)
{
    if (mask & IN_CREATE)
        return CFileMonitor::kAdded;
    if (mask & IN_DELETE)
        return CFileMonitor::kRemoved;
    if (mask & IN_MOVED_FROM)
        return CFileMonitor::kRenamedOldName;
    if (mask & IN_MOVED_TO)
        return CFileMonitor::kRenamedNewName;
    return CFileMonitor::kModified;
}

}  // namespace

CFileMonitor::CFileMonitor(const std::string& path, FileChangeCallback callback, void* context)
    : m_callback(callback), m_context(context), m_buffer(kBufferSize, 0)
{
    const size_t at = path.rfind('/');
    if (at != std::string::npos) {
        m_folder = path.substr(0, at);
        m_fileName = path.substr(at + 1);
    }
}

CFileMonitor::~CFileMonitor()
{
    if (m_folderHandle >= 0 && close(m_folderHandle) != 0)
        QX_LOG(QX_LOG_ERROR, "CFileMonitor::~CFileMonitor", "CloseHandle error 0x%x", errno);
    m_folderHandle = -1;
    if (m_event)
        event_delete(m_event);
    m_event = nullptr;
}

int CFileMonitor::Start()
{
    const char* fn = "CFileMonitor::Start";
    if (m_event) {
        QX_LOG(QX_LOG_ERROR, fn, "Already monitoring");
        return -1;
    }
    if (m_folder.empty() || m_fileName.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Folder or file path is empty");
        return -8;
    }
    m_folderHandle = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_folderHandle < 0 || inotify_add_watch(m_folderHandle, m_folder.c_str(), kWatchMask | IN_ONLYDIR) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "CreateFile error 0x%x", errno);
        if (m_folderHandle >= 0)
            close(m_folderHandle);
        m_folderHandle = -1;
        return -3;
    }
    int rc = activateListener();
    if (rc == 0) {
        m_event = event_loop_add_event(monitorEventCB, this, m_folderHandle);
        if (!m_event)
            rc = -3;
        else
            event_set_flag(m_event, EV_WIN);
    }
    if (rc != 0) {
        close(m_folderHandle);
        m_folderHandle = -1;
    }
    return rc;
}

int CFileMonitor::activateListener()
{
    // The kernel queues the folder's changes for as long as the watch exists:
    // there is no request to renew, only the buffer to clear.
    std::memset(m_buffer.data(), 0, m_buffer.size());
    QX_LOG(QX_LOG_TRACE, "CFileMonitor::activateListener", "calling ReadDirectoryChangesW - capacity = %d",
           static_cast<int>(m_buffer.size()));
    QX_LOG(QX_LOG_TRACE, "CFileMonitor::activateListener", "called ReadDirectoryChangesW");
    return 0;
}

void CFileMonitor::monitorEventCB(void* argument, int, loop_event*)
{
    const char* fn = "CFileMonitor::monitorEventCB";
    QX_LOG(QX_LOG_TRACE, fn, "callback received");
    auto* self = static_cast<CFileMonitor*>(argument);
    if (!self) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to get context");
        return;
    }
    self->handleChangeEvent();
}

void CFileMonitor::handleChangeEvent()
{
    const char* fn = "CFileMonitor::handleChangeEvent";
    QX_LOG(QX_LOG_TRACE, fn, "Read the events and register event again");
    for (;;) {
        const ssize_t got = read(m_folderHandle, m_buffer.data(), m_buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // The walk never leaves the bytes read.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event e;
            std::memcpy(&e, m_buffer.data() + at, sizeof e);
            const ssize_t size = static_cast<ssize_t>(sizeof(inotify_event) + e.len);
            if (size > got - at)
                break;
            const char* name = m_buffer.data() + at + sizeof(inotify_event);
            const std::string changed(name, strnlen(name, e.len));
            at += size;
            if (e.mask & IN_Q_OVERFLOW) {
                // Records were lost; the file may be among them.
                QX_LOG(QX_LOG_WARN, fn, "change records lost; taking them as a change of %s", m_fileName.c_str());
                if (m_callback)
                    m_callback(m_context);
                continue;
            }
            if (e.mask & IN_IGNORED) {
                QX_LOG(QX_LOG_ERROR, fn, "the folder %s is no longer watched", m_folder.c_str());
                continue;
            }
            const int action = action_of(e.mask);
            QX_LOG(QX_LOG_TRACE, fn, "changed file name = %s action = %d", changed.c_str(), action);
            if (changed == m_fileName && m_callback)
                m_callback(m_context);
        }
    }
    activateListener();
}
