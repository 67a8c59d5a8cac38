// The discovery and certificate mutexes of the HTTP connection.
#include <atomic>
#include <cerrno>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_thread.h"
#include "libtavcommon/HttpConnection.h"

namespace {

qx_mutex g_discovery_mutex = {nullptr};
qx_mutex g_cert_mutex = {nullptr};

int checked(int rc, const char* function, const char* failure) {
    if (rc != 0) QX_LOG_LAST_ERROR(QX_LOG_ERROR, function, "%s", failure);
    return rc;
}

// The mutex layer answers a missing mutex without touching errno.
int with_mutex(qx_mutex* m, int (*op)(qx_mutex*)) {
    if (m->handle == nullptr) {
        qx_set_last_error(EINVAL);
        return -1;
    }
    return op(m);
}

// Several owners open a mutex (the discovery runner, the network modules, the
// wisp agent's one probe): each close gives back one open, and the last one
// closes the mutex.
std::atomic<int> g_discovery_opens{0};
std::atomic<int> g_cert_opens{0};

int open_counted(qx_mutex* m, std::atomic<int>& opens, const char* function, const char* failure) {
    const int rc = checked(qx_mutex_create(m), function, failure);
    if (rc == 0) ++opens;
    return rc;
}

int close_counted(qx_mutex* m, std::atomic<int>& opens, const char* function, const char* failure) {
    if (opens > 1) {
        --opens;
        return 0;
    }
    const int rc = checked(qx_mutex_destroy(m), function, failure);
    if (rc == 0) opens = 0;
    return rc;
}

}  // namespace

int discovery_mutex_open() {
    return open_counted(&g_discovery_mutex, g_discovery_opens, "discovery_mutex_open", "CreateDiscoveryMutex");
}

int cert_mutex_open() { return open_counted(&g_cert_mutex, g_cert_opens, "cert_mutex_open", "OpenCertMutex"); }

int discovery_mutex_lock() {
    return checked(with_mutex(&g_discovery_mutex, qx_mutex_lock), "discovery_mutex_lock",
                   "LockDiscoveryMutex Failed.");
}

int cert_mutex_lock() {
    return checked(with_mutex(&g_cert_mutex, qx_mutex_lock), "cert_mutex_lock", "LockCertMutex");
}

int discovery_mutex_release() {
    return checked(with_mutex(&g_discovery_mutex, qx_mutex_unlock), "discovery_mutex_release",
                   "ReleaseDiscoveryMutex");
}

int cert_mutex_release() {
    return checked(with_mutex(&g_cert_mutex, qx_mutex_unlock), "cert_mutex_release", "ReleaseCertMutex");
}

int discovery_mutex_close() {
    return close_counted(&g_discovery_mutex, g_discovery_opens, "discovery_mutex_close", "ClosingDiscoveryMutex");
}

int cert_mutex_close() { return close_counted(&g_cert_mutex, g_cert_opens, "cert_mutex_close", "CloseCertMutex"); }
