#include "libcommon/qx_thread.h"

#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

// ---- manual-reset events ----------------------------------------------------------

struct qx_event {
    pthread_mutex_t mu;
    pthread_cond_t cv;  // on CLOCK_MONOTONIC: waits ignore changes of the wall clock
    bool set;
};

qx_event* qx_event_create()
{
    auto* ev = new (std::nothrow) qx_event;
    if (!ev)
        return nullptr;
    ev->set = false;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        delete ev;
        return nullptr;
    }
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&ev->cv, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        qx_set_last_error(rc);
        delete ev;
        return nullptr;
    }
    if ((rc = pthread_mutex_init(&ev->mu, nullptr)) != 0) {
        qx_set_last_error(rc);
        pthread_cond_destroy(&ev->cv);
        delete ev;
        return nullptr;
    }
    return ev;
}

void qx_event_close(qx_event* ev)
{
    if (!ev)
        return;
    pthread_cond_destroy(&ev->cv);
    pthread_mutex_destroy(&ev->mu);
    delete ev;
}

int qx_event_set(qx_event* ev)
{
    if (!ev)
        return QX_ERR_FAILED;
    pthread_mutex_lock(&ev->mu);
    ev->set = true;
    pthread_cond_broadcast(&ev->cv);
    pthread_mutex_unlock(&ev->mu);
    return QX_OK;
}

int qx_event_reset(qx_event* ev)
{
    if (!ev)
        return QX_ERR_FAILED;
    pthread_mutex_lock(&ev->mu);
    ev->set = false;
    pthread_mutex_unlock(&ev->mu);
    return QX_OK;
}

int qx_event_wait(qx_event* ev, int64_t timeout_ms)
{
    if (!ev)
        return QX_ERR_FAILED;
    timespec deadline{};
    if (timeout_ms > 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
    }
    pthread_mutex_lock(&ev->mu);
    int rc = 0;
    while (!ev->set && rc != ETIMEDOUT) {
        if (timeout_ms == 0)
            rc = ETIMEDOUT;
        else if (timeout_ms < 0)
            pthread_cond_wait(&ev->cv, &ev->mu);
        else
            rc = pthread_cond_timedwait(&ev->cv, &ev->mu, &deadline);
    }
    bool set = ev->set;
    pthread_mutex_unlock(&ev->mu);
    return set ? QX_OK : -2;
}

// ---- threads --------------------------------------------------------------------------

struct qx_thread_ctl {
    std::atomic<int> refs;
    qx_event* stop_ack;
    qx_event* stop;
    qx_thread* record;  // the record it was made for
    qx_thread_fn fn;
    void* arg;
};

namespace {

thread_local qx_thread_ctl* t_self = nullptr;

void ctl_release(qx_thread_ctl* ctl)
{
    if (ctl && ctl->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        qx_event_close(ctl->stop_ack);
        qx_event_close(ctl->stop);
        delete ctl;
    }
}

qx_thread_ctl* record_ctl(qx_thread* t) { return __atomic_load_n(&t->ctl, __ATOMIC_ACQUIRE); }

// The running thread looks at its own events (which it keeps alive) when it
// asks about its own record; anyone else reads the record.
qx_thread_ctl* resolve(qx_thread* t)
{
    if (!t)
        return nullptr;
    if (t_self && t_self->record == t)
        return t_self;
    return record_ctl(t);
}

// Lets go of the thread's share of its events also when it ends through
// qx_thread_exit, whose unwinding runs this destructor.
struct SelfGuard {
    qx_thread_ctl* ctl;
    ~SelfGuard()
    {
        t_self = nullptr;
        ctl_release(ctl);
    }
};

void* thread_main(void* p)
{
    auto* ctl = static_cast<qx_thread_ctl*>(p);
    SelfGuard guard{ctl};
    t_self = ctl;
    ctl->fn(ctl->arg);
    return nullptr;
}

}  // namespace

int qx_thread_create(qx_thread* t, qx_thread_fn fn, void* arg)
{
    if (!t || !fn)
        return QX_ERR_FAILED;
    auto* ctl = new (std::nothrow) qx_thread_ctl;
    if (!ctl)
        return QX_ERR_FAILED;
    // A missing event is not fatal: the thread runs with the events that exist.
    ctl->stop_ack = qx_event_create();
    ctl->stop = qx_event_create();
    ctl->record = t;
    ctl->fn = fn;
    ctl->arg = arg;
    ctl->refs.store(2, std::memory_order_relaxed);  // the record and the thread

    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, thread_main, ctl);
    if (rc != 0) {
        qx_set_last_error(rc);
        ctl->refs.store(1, std::memory_order_relaxed);
        ctl_release(ctl);
        return QX_ERR_FAILED;
    }
    t->thread = tid;
    t->has_thread = 1;
    t->joined = 0;
    __atomic_store_n(&t->ctl, ctl, __ATOMIC_RELEASE);
    return QX_OK;
}

int qx_thread_stop(qx_thread* t)
{
    if (!t || !t->has_thread)
        return QX_ERR_FAILED;
    qx_thread_ctl* ctl = record_ctl(t);
    if (!ctl || qx_event_set(ctl->stop) != 0)
        return QX_ERR_FAILED;
    if (!t->joined)
        pthread_detach(t->thread);
    t->has_thread = 0;
    t->joined = 0;
    __atomic_store_n(&t->ctl, static_cast<qx_thread_ctl*>(nullptr), __ATOMIC_RELEASE);
    ctl_release(ctl);
    return QX_OK;
}

int qx_thread_join(qx_thread* t)
{
    if (!t || !t->has_thread)
        return QX_ERR_FAILED;
    if (t->joined)
        return QX_OK;
    if (pthread_equal(t->thread, pthread_self()))
        return QX_ERR_FAILED;
    int rc = pthread_join(t->thread, nullptr);
    if (rc != 0) {
        qx_set_last_error(rc);
        return QX_ERR_FAILED;
    }
    t->joined = 1;
    return QX_OK;
}

int qx_thread_wait_stop(qx_thread* t, uint32_t seconds)
{
    qx_thread_ctl* ctl = resolve(t);
    if (!ctl || !ctl->stop)
        return QX_ERR_FAILED;
    int rc = qx_event_wait(ctl->stop, static_cast<int64_t>(seconds) * 1000);
    if (rc == 0) {
        qx_event_set(ctl->stop_ack);
        return QX_OK;
    }
    return rc == -2 ? -2 : QX_ERR_FAILED;
}

qx_event* qx_thread_stop_event(qx_thread* t)
{
    qx_thread_ctl* ctl = resolve(t);
    return ctl ? ctl->stop : nullptr;
}

qx_event* qx_thread_stop_ack_event(qx_thread* t)
{
    qx_thread_ctl* ctl = resolve(t);
    return ctl ? ctl->stop_ack : nullptr;
}

qx_thread_id qx_thread_current_id() { return static_cast<qx_thread_id>(gettid()); }

int qx_thread_is_current(qx_thread_id id)
{
    return (id != 0 && id == qx_thread_current_id()) ? QX_OK : QX_ERR_FAILED;
}

void qx_thread_exit() { pthread_exit(nullptr); }

// ---- mutexes ------------------------------------------------------------------------

namespace {

// A recursive, robust pthread mutex (robust: the kernel hands it on when its
// holder dies) with its holder and depth, which only the holder changes. They
// let unlock refuse a non-holder and destroy release exactly the levels held
// without asking the mutex to fail.
struct Mutex {
    pthread_mutex_t mu;
    std::atomic<qx_thread_id> owner{0};
    int depth = 0;
};

enum class Lock { kAcquired, kAbandoned, kFailed };

Mutex* impl(qx_mutex* m) { return static_cast<Mutex*>(m->handle); }

Lock after_lock(Mutex* mx, int rc)
{
    if (rc == 0) {
        if (mx->depth++ == 0)
            mx->owner.store(qx_thread_current_id(), std::memory_order_relaxed);
        return Lock::kAcquired;
    }
    if (rc == EOWNERDEAD) {
        // The holder ended without unlocking: the mutex is ours now, one level
        // deep, and must be marked consistent to stay usable.
        pthread_mutex_consistent(&mx->mu);
        mx->depth = 1;
        mx->owner.store(qx_thread_current_id(), std::memory_order_relaxed);
        return Lock::kAbandoned;
    }
    qx_set_last_error(rc);
    return Lock::kFailed;
}

Lock lock_mutex(qx_mutex* m)
{
    if (!m || !m->handle)
        return Lock::kFailed;
    Mutex* mx = impl(m);
    return after_lock(mx, pthread_mutex_lock(&mx->mu));
}

int unlock_mutex(Mutex* mx)
{
    // Only the holder ever stores its own id here, so this test is exact.
    if (mx->owner.load(std::memory_order_relaxed) != qx_thread_current_id()) {
        qx_set_last_error(EPERM);
        return QX_ERR_FAILED;
    }
    if (--mx->depth == 0)
        mx->owner.store(0, std::memory_order_relaxed);
    int rc = pthread_mutex_unlock(&mx->mu);
    if (rc != 0) {
        qx_set_last_error(rc);
        return QX_ERR_FAILED;
    }
    return QX_OK;
}

}  // namespace

int qx_mutex_create(qx_mutex* m)
{
    if (!m)
        return QX_ERR_FAILED;
    if (m->handle)
        return QX_OK;
    auto* mx = new (std::nothrow) Mutex;
    if (!mx)
        return QX_ERR_FAILED;
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        rc = pthread_mutex_init(&mx->mu, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    if (rc != 0) {
        qx_set_last_error(rc);
        delete mx;
        return QX_ERR_FAILED;
    }
    m->handle = mx;
    return QX_OK;
}

int qx_mutex_lock(qx_mutex* m) { return lock_mutex(m) == Lock::kFailed ? QX_ERR_FAILED : QX_OK; }

int qx_mutex_unlock(qx_mutex* m)
{
    if (!m || !m->handle)
        return QX_ERR_FAILED;
    return unlock_mutex(impl(m));
}

int qx_mutex_destroy(qx_mutex* m)
{
    if (!m)
        return QX_ERR_FAILED;
    Mutex* mx = impl(m);
    m->handle = nullptr;
    if (!mx)
        return QX_OK;
    // A robust mutex sits in its holder's robust list until unlocked, so it may
    // only be freed once nobody holds it. Held by another thread: leave it be.
    int rc = pthread_mutex_trylock(&mx->mu);
    if (rc == EBUSY) {
        qx_set_last_error(rc);
        return QX_ERR_FAILED;
    }
    if (after_lock(mx, rc) != Lock::kFailed) {
        while (mx->depth > 0)  // every level, the callers' included
            unlock_mutex(mx);
    }
    rc = pthread_mutex_destroy(&mx->mu);
    delete mx;
    if (rc != 0) {
        qx_set_last_error(rc);
        return QX_ERR_FAILED;
    }
    return QX_OK;
}

// ---- conditions -------------------------------------------------------------------------

namespace {
// The condition's own lock counts an abandoned mutex as a failure: whoever held
// it died in the middle of the guarded work.
bool cond_lock(qx_thread_cond* c, const char* func, const char* failure)
{
    Lock r = lock_mutex(&c->lock);
    if (r == Lock::kAcquired)
        return true;
    QX_LOG(QX_LOG_WARN, func, "%s", failure);
    if (r == Lock::kAbandoned)
        qx_mutex_unlock(&c->lock);  // held by us now; keep it free for the others
    return false;
}
}  // namespace

int qx_thread_cond_init(qx_thread_cond* c)
{
    static const char* const kFunc = "qx_thread_cond_init";
    if (!c) {
        QX_LOG(QX_LOG_DEBUG, kFunc, "Improper inputs");
        return QX_ERR_FAILED;
    }
    c->event = nullptr;
    c->lock.handle = nullptr;
    c->signalled = 0;
    c->initialised = 0;
    if (qx_mutex_create(&c->lock) != 0) {
        QX_LOG(QX_LOG_DEBUG, kFunc, "Could not allocate memory for critical section");
        QX_LOG(QX_LOG_DEBUG, kFunc, "Conditional variabled initialization failed");
        return QX_ERR_FAILED;
    }
    c->event = qx_event_create();
    if (!c->event) {
        QX_LOG(QX_LOG_DEBUG, kFunc, "Could not allocate memory for conditional variable");
        QX_LOG(QX_LOG_DEBUG, kFunc, "Conditional variabled initialization failed");
        qx_mutex_destroy(&c->lock);
        return QX_ERR_FAILED;
    }
    c->initialised = 1;
    return QX_OK;
}

int qx_thread_cond_free(qx_thread_cond* c)
{
    if (!c) {
        QX_LOG(QX_LOG_DEBUG, "qx_thread_cond_free", "Invalid inputs");
        return QX_ERR_FAILED;
    }
    qx_mutex_destroy(&c->lock);
    qx_event_close(c->event);
    c->event = nullptr;
    c->signalled = 0;
    return QX_OK;
}

int qx_thread_cond_signal(qx_thread_cond* c)
{
    static const char* const kFunc = "qx_thread_cond_signal";
    if (!c || !c->event || !c->lock.handle) {
        QX_LOG(QX_LOG_DEBUG, kFunc, "Improper inputs");
        return QX_ERR_FAILED;
    }
    bool locked = cond_lock(c, kFunc, "Could not get a lock");
    c->signalled = 1;
    if (locked && qx_mutex_unlock(&c->lock) != 0)
        QX_LOG(QX_LOG_WARN, kFunc, "Could not relinquish lock");
    if (qx_event_set(c->event) != 0) {
        QX_LOG(QX_LOG_DEBUG, kFunc, "Could not signal");
        return QX_ERR_FAILED;
    }
    return QX_OK;
}

int qx_thread_cond_wait_and_call(qx_thread_cond* c, qx_thread_fn fn, void* arg)
{
    static const char* const kFunc = "qx_thread_cond_wait_and_call";
    if (!c || !c->lock.handle || !c->event || !fn) {
        QX_LOG(QX_LOG_DEBUG, kFunc, "Invalid inputs");
        return QX_ERR_FAILED;
    }
    if (!cond_lock(c, kFunc, "Could not lock critical section."))
        return QX_ERR_FAILED;

    int result = QX_ERR_FAILED;
    if (!c->signalled) {
        for (;;) {
            if (qx_mutex_unlock(&c->lock) != 0) {
                QX_LOG(QX_LOG_WARN, kFunc, "Could not unlock critical section. Possible deadlock situation");
                return QX_ERR_FAILED;
            }
            QX_LOG(QX_LOG_DEBUG, kFunc, "Waiting for signal");
            int wait = qx_event_wait(c->event, c->interval);
            if (!cond_lock(c, kFunc, "Could not lock critical section."))
                return QX_ERR_FAILED;
            if (wait == QX_ERR_FAILED) {
                QX_LOG(QX_LOG_DEBUG, kFunc, "Conditional wait failed : '%d'", wait);
                result = QX_ERR_FAILED;
                break;
            }
            if (wait == 0 && c->signalled == 1) {
                QX_LOG(QX_LOG_DEBUG, kFunc, "Received signal to exit thread");
                result = QX_OK;
                break;
            }
            // The lock stays held while fn runs, so a signal waits for it.
            int r = fn(arg);
            if (r == -1) {
                QX_LOG(QX_LOG_DEBUG, kFunc, "Callback failed");
                result = QX_ERR_FAILED;
                break;
            }
            if (c->signalled) {
                result = r;
                break;
            }
        }
    }
    c->signalled = 0;
    if (qx_mutex_unlock(&c->lock) != 0) {
        QX_LOG(QX_LOG_WARN, kFunc, "Could not unlock 2nd critical section. Possible deadlock situation");
        return QX_ERR_FAILED;
    }
    return result;
}

int qx_thread_cond_is_initialized(qx_thread_cond* c) { return (c && c->initialised) ? QX_OK : QX_ERR_FAILED; }
