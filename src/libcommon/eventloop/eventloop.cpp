#include "libcommon/eventloop/eventloop.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcommon/eventloop/CEventLoop.h"
#include "libcommon/qx_clock.h"
#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"

namespace {

// The process-wide loop. A post announces itself in g_posting before it looks
// at g_loop, and event_loop_free takes the loop away before it waits for the
// posts under way to finish: a post either finds the loop and is done with it
// before the loop goes, or finds none and is dropped. g_lifetime serialises
// the loop's coming and going with the abort. Never destroyed, so both outlive
// every thread that might post during process exit.
pthread_mutex_t g_lifetime = PTHREAD_MUTEX_INITIALIZER;
std::atomic<CEventLoop*> g_loop{nullptr};
// On a line of its own: every post touches it, the loop thread never.
alignas(64) std::atomic<int> g_posting{0};
std::atomic<uint64_t> g_serial{0};
uint64_t g_serialCounter = 0;  // under g_lifetime

std::atomic<int64_t (*)()> g_clock{nullptr};

int64_t add_saturated(int64_t a, int64_t b)
{
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

uint32_t flag_of(int kind)
{
    return (kind >= 0 && kind < 32) ? (1u << kind) : 0u;
}

const char* const kFlagNames[] = {"IMMEDIATE", "READ", "WRITE", "ERROR1", "TIMER", "WIN", "ACCEPT"};

std::string flag_names(uint32_t flags)
{
    std::string out;
    for (int k = 0; k < 7; ++k) {
        if (flags & (1u << k)) {
            out += '|';
            out += kFlagNames[k];
        }
    }
    return out;
}

int socket_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno == ENOTSOCK ? EPIPE : errno;
    return err;
}

// Data waiting on an fd that also reports the peer's close. Windows reports
// such a socket as readable only while data is left; poll also calls the bare
// end of the stream readable.
bool has_pending_data(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0)
        return true;
    return n > 0;
}

// Turns what poll reported for a socket record into occurred flags and the
// error word, in the order read, connect, accept, close, write.
void socket_events(loop_event* ev, short revents)
{
    const int fd = static_cast<int>(ev->fd);
    const bool wantRead = ev->expected & READ;
    const bool wantWrite = ev->expected & WRITE;
    const uint32_t before = ev->occurred;

    if (revents & POLLNVAL) {
        QX_LOG(QX_LOG_WARN, "CEventLoop::runPoll", "WSAEnumNetworkEvents failed with error %d", EBADF);
        ev->occurred |= ERROR1;
        ev->error = EBADF;
        return;
    }
    const bool closed = revents & (POLLHUP | POLLRDHUP);
    const int err = (revents & POLLERR) ? socket_error(fd) : 0;

    if (wantRead && (revents & POLLIN) && (!closed || has_pending_data(fd)))
        ev->occurred |= READ;
    if (wantWrite && (revents & (POLLOUT | POLLERR))) {
        if (err != 0) {
            ev->occurred |= ERROR1;
            ev->error = static_cast<uint32_t>(err);
        } else if (revents & POLLOUT) {
            ev->occurred |= WRITE;
        }
    }
    if (wantRead && (closed || err != 0)) {
        QX_LOG(QX_LOG_WARN, "CEventLoop::runPoll", "handle closed");
        ev->occurred |= ERROR1;
        ev->error = static_cast<uint32_t>(err);
    }
    // poll reports a hang-up even when it was not asked for; one that maps to
    // nothing would come back at once on every wait.
    if (ev->occurred == before && (revents & (POLLHUP | POLLERR))) {
        ev->occurred |= ERROR1;
        ev->error = static_cast<uint32_t>(err);
    }
}

short poll_mask(const loop_event* ev)
{
    if (ev->expected & WIN)
        return POLLIN;
    short mask = 0;
    if (ev->expected & READ)
        mask |= POLLIN | POLLRDHUP;
    if (ev->expected & WRITE)
        mask |= POLLOUT;
    return mask;
}

}  // namespace

// ---------------------------------------------------------------------------
// CEventLoop

int64_t CEventLoop::now()
{
    auto clock = g_clock.load(std::memory_order_relaxed);
    return clock ? clock() : static_cast<int64_t>(qx_tick_count_ms());
}

void CEventLoop::setClockForTesting(int64_t (*clock)())
{
    g_clock.store(clock, std::memory_order_relaxed);
}

CEventLoop::CEventLoop(bool* ok)
{
    bool good = true;
    if (m_wake.GetHandle() < 0) {
        QX_LOG(QX_LOG_ERROR, "CEventLoop::CEventLoop", "Failed to initialize members");
        good = false;
    } else if (pthread_mutex_init(&m_immediateMutex, nullptr) != 0) {
        QX_LOG(QX_LOG_ERROR, "CEventLoop::CEventLoop", "Failed to create immediate mutex");
        good = false;
    } else {
        m_mutexMade = true;
    }
    if (ok)
        *ok = good;
}

CEventLoop::~CEventLoop()
{
    if (m_mutexMade && pthread_mutex_destroy(&m_immediateMutex) != 0)
        QX_LOG(QX_LOG_ERROR, "CEventLoop::~CEventLoop", "Failed to close immediate mutex");
    // The wake event's record is one of ours and goes with the list below.
    for (loop_event* ev = m_eventsHead; ev;) {
        loop_event* next = ev->next;
        free(ev);
        ev = next;
    }
    for (loop_event* list : {m_ready, m_immediateHead, m_done, m_spare}) {
        for (loop_event* ev = list; ev;) {
            loop_event* next = ev->next;
            free(ev);
            ev = next;
        }
    }
}

loop_event* CEventLoop::addEvent(event_callback callback, void* argument, int64_t fd)
{
    auto* ev = static_cast<loop_event*>(calloc(1, sizeof(loop_event)));
    if (!ev)
        return nullptr;
    ev->fd = fd;
    ev->active = 1;
    ev->callback = callback;
    ev->argument = argument;
    ev->prev = m_eventsTail;
    if (m_eventsTail)
        m_eventsTail->next = ev;
    else
        m_eventsHead = ev;
    m_eventsTail = ev;
    ++m_eventCount;
    return ev;
}

loop_event* CEventLoop::addImmediate(event_callback callback, void* argument)
{
    if (pthread_mutex_lock(&m_immediateMutex) != 0)
        QX_LOG(QX_LOG_ERROR, "CEventLoop::addImmediate", "failed to lock immediate mutex");
    loop_event* ev = m_spare;
    if (ev) {
        m_spare = ev->next;
        --m_spareCount;
        *ev = loop_event{};
    } else {
        ev = static_cast<loop_event*>(calloc(1, sizeof(loop_event)));
    }
    if (ev) {
        ev->callback = callback;
        ev->argument = argument;
        if (m_immediateTail)
            m_immediateTail->next = ev;
        else
            m_immediateHead = ev;
        m_immediateTail = ev;
        ++m_immediateCount;
        m_immediatePending.store(true);
    }
    if (pthread_mutex_unlock(&m_immediateMutex) != 0)
        QX_LOG(QX_LOG_ERROR, "CEventLoop::addImmediate", "failed to release immediate mutex");
    if (ev)
        m_wake.Notify();
    return ev;
}

int CEventLoop::immediateCount()
{
    pthread_mutex_lock(&m_immediateMutex);
    int n = m_immediateCount + m_readyCount;
    pthread_mutex_unlock(&m_immediateMutex);
    return n;
}

bool CEventLoop::runImmediate()
{
    // Takes everything queued so far in one go, so the posting threads and the
    // loop meet at the mutex once per batch rather than once per immediate;
    // the batch then runs one per turn, oldest first, as if taken singly. The
    // records of the batch before go back for reuse at the same time.
    // Nothing posted since the last batch: no need to meet the posters at the
    // mutex. A post that is not seen here is not missed: the flag and the wake
    // event's signalled state are sequentially consistent, so the post either
    // shows here or finds the wake event reset and signals it, and the wait
    // that follows returns at once.
    if (!m_ready && !m_immediatePending.load())
        return false;
    if (!m_ready) {
        // The spare list keeps about kMaxSpare records; more are freed, and
        // outside the lock.
        while (m_doneCount > kMaxSpare) {
            loop_event* ev = m_done;
            m_done = ev->next;
            --m_doneCount;
            free(ev);
        }
        if (pthread_mutex_lock(&m_immediateMutex) != 0)
            QX_LOG(QX_LOG_ERROR, "CEventLoop::runImmediate", "failed to lock immediate mutex");
        m_ready = m_immediateHead;
        m_readyCount = m_immediateCount;
        m_immediateHead = m_immediateTail = nullptr;
        m_immediateCount = 0;
        m_immediatePending.store(false, std::memory_order_relaxed);
        if (m_done) {
            m_doneTail->next = m_spare;
            m_spare = m_done;
            m_spareCount += m_doneCount;
        }
        if (pthread_mutex_unlock(&m_immediateMutex) != 0)
            QX_LOG(QX_LOG_ERROR, "CEventLoop::runImmediate", "failed to release immediate mutex");
        m_done = m_doneTail = nullptr;
        m_doneCount = 0;
    }
    loop_event* ev = m_ready;
    if (!ev)
        return false;
    m_ready = ev->next;
    --m_readyCount;
    loop_event copy = *ev;
    copy.next = copy.prev = nullptr;
    ev->next = m_done;
    m_done = ev;
    if (!m_doneTail)
        m_doneTail = ev;
    ++m_doneCount;
    copy.callback(copy.argument, EV_IMMEDIATE, &copy);
    return true;
}

void CEventLoop::purgeDeleted()
{
    for (loop_event* ev = m_eventsHead; ev;) {
        loop_event* next = ev->next;
        if (ev->deleted) {
            if (ev->prev)
                ev->prev->next = ev->next;
            else
                m_eventsHead = ev->next;
            if (ev->next)
                ev->next->prev = ev->prev;
            else
                m_eventsTail = ev->prev;
            --m_eventCount;
            free(ev);
        }
        ev = next;
    }
}

void CEventLoop::dump()
{
    std::string text;
    char line[256];
    for (loop_event* ev = m_eventsHead; ev; ev = ev->next) {
        snprintf(line, sizeof line, "Event %p fd %lld obj %p %c%c%c%lld ", static_cast<void*>(ev),
                 static_cast<long long>(ev->fd), ev->argument, ev->active ? '+' : ' ',
                 ev->deleted ? 'x' : ' ', ev->error ? '!' : ' ', static_cast<long long>(ev->interval));
        text += line;
        text += " expected:" + flag_names(ev->expected);
        text += " occurred:" + flag_names(ev->occurred);
        text += '\n';
    }
    QX_LOG(QX_LOG_DEBUG, "CEventLoop::fireCallback", "%s", text.c_str());
}

bool CEventLoop::fireCallback()
{
    if (m_debug)
        dump();
    for (loop_event* ev = m_eventsHead; ev; ev = ev->next) {
        if (!ev->active)
            continue;
        const uint32_t pending = ev->occurred & 0x7E;  // bits 1 to 6
        if (!pending)
            continue;
        const int kind = __builtin_ctz(pending);
        if (m_debug)
            QX_LOG(QX_LOG_DEBUG, "CEventLoop::fireCallback", "sending %d to %p", kind, ev->argument);
        // The record outlives its callback: event_delete only marks it, and
        // only purgeDeleted frees.
        ev->callback(ev->argument, kind, ev);
        ev->occurred &= ~(1u << kind);
        ev->error = 0;
        return true;
    }
    return false;
}

// The zero-time look at a due timer's fd.
void CEventLoop::checkNow(loop_event* ev)
{
    const short mask = poll_mask(ev);
    if (!mask)
        return;
    pollfd p{static_cast<int>(ev->fd), mask, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        ev->occurred |= ERROR1;
        ev->error = static_cast<uint32_t>(errno);
        return;
    }
    if (r == 0)
        return;
    if (p.revents & POLLNVAL) {
        ev->occurred |= ERROR1;
        ev->error = EBADF;
        return;
    }
    if (ev->expected & WIN) {
        if (p.revents & POLLIN)
            ev->occurred |= WIN;
        else if (p.revents & POLLERR) {
            ev->occurred |= ERROR1;
            ev->error = EIO;
        }
        return;
    }
    if ((ev->expected & READ) && (p.revents & POLLIN))
        ev->occurred |= READ;
    if ((ev->expected & WRITE) && (p.revents & POLLOUT))
        ev->occurred |= WRITE;
    if (p.revents & POLLERR) {
        ev->occurred |= ERROR1;
        ev->error = static_cast<uint32_t>(socket_error(static_cast<int>(ev->fd)));
    }
}

bool CEventLoop::runTimers(int64_t* timeLeft)
{
    loop_event* due = nullptr;
    for (loop_event* ev = m_eventsHead; ev; ev = ev->next) {
        if (!ev->active || ev->deadline == 0)
            continue;
        if (!due || ev->deadline < due->deadline)
            due = ev;
    }
    if (!due) {
        *timeLeft = -1;
        return false;
    }
    if (due->deadline > m_turnNow) {
        *timeLeft = due->deadline - m_turnNow;
        return false;
    }
    if (due->fd != -1)
        checkNow(due);
    if (due->occurred == 0)
        due->occurred = TIMER;
    due->callback(due->argument, EV_TIMER, due);
    due->occurred = 0;
    due->error = 0;
    if (due->interval != 0)
        due->deadline = add_saturated(now(), due->interval);
    return true;
}

int CEventLoop::runPoll(int64_t timeLeft)
{
    int withFd = 0;
    for (loop_event* ev = m_eventsHead; ev; ev = ev->next)
        if (ev->active && ev->fd != -1)
            ++withFd;

    const int timeout = timeLeft < 0 ? -1 : (timeLeft > INT_MAX ? INT_MAX : static_cast<int>(timeLeft));
    if (withFd == 0) {
        if (timeLeft < 0)
            return -2;
        // A sleep cut short by a signal is only a shorter turn.
        poll(nullptr, 0, timeout);
        return 0;
    }

    m_pollFds.clear();
    m_pollEvents.clear();
    for (loop_event* ev = m_eventsHead; ev; ev = ev->next) {
        if (!ev->active || ev->fd == -1)
            continue;
        const short mask = poll_mask(ev);
        // A record that expects nothing still counts, but poll must not see
        // its fd: it would report a hang-up that nobody asked for.
        m_pollFds.push_back(pollfd{mask ? static_cast<int>(ev->fd) : -1, mask, 0});
        m_pollEvents.push_back(ev);
    }
    if (m_debug)
        QX_LOG(QX_LOG_TRACE, "CEventLoop::runPoll", "Number of events to wait for : %d",
               static_cast<int>(m_pollFds.size()));
    if (m_pollFds.empty()) {
        if (m_debug)
            QX_LOG(QX_LOG_DEBUG, "CEventLoop::runPoll", "Failed to convert our events to WSA");
        return -5;
    }

    const int r = poll(m_pollFds.data(), m_pollFds.size(), timeout);
    if (r == 0)
        return 0;
    if (r < 0) {
        // A signal is not a failure of the wait: the next turn waits again.
        if (errno == EINTR)
            return 0;
        qx_save_last_error();
        QX_LOG(QX_LOG_INFO, "CEventLoop::runPoll", "WSA_WAIT_FAILED: %s", strerror(errno));
        return -1;
    }
    for (size_t i = 0; i < m_pollFds.size(); ++i) {
        const short revents = m_pollFds[i].revents;
        if (!revents)
            continue;
        loop_event* ev = m_pollEvents[i];
        if (ev->expected & WIN) {
            if (revents & POLLIN) {
                ev->occurred |= WIN;
            } else {
                ev->occurred |= ERROR1;
                ev->error = (revents & POLLNVAL) ? EBADF : EIO;
            }
        } else {
            socket_events(ev, revents);
        }
    }
    return 0;
}

void CEventLoop::beginTurn()
{
    const int64_t reading = now();
    if (reading < m_lastReading) {
        // The clock stepped back: move every armed deadline with it, so that
        // each timer keeps the time it had left.
        const int64_t diff = reading - m_lastReading;
        for (loop_event* ev = m_eventsHead; ev; ev = ev->next) {
            if (ev->deadline == 0)
                continue;
            ev->deadline = add_saturated(ev->deadline, diff);
            if (ev->deadline == 0)
                ev->deadline = -1;  // still armed (and long due)
        }
    }
    m_lastReading = reading;
    m_turnNow = reading;
}

void CEventLoop::wakeCallback(void* argument, int, loop_event*)
{
    static_cast<CEventLoop*>(argument)->m_wake.Reset();
}

int CEventLoop::run()
{
    if (getenv("EVENTDEBUG"))
        m_debug = true;
    m_wake.SetCallback(&CEventLoop::wakeCallback, this);
    if (stopped())
        return 0;
    for (;;) {
        // Immediates taken in one batch run without a look at the clock: a
        // turn that runs one needs no time, and the next turn that does reads
        // the clock afresh.
        if (!m_ready)
            beginTurn();
        if (!runImmediate()) {
            purgeDeleted();
            if (!m_eventsHead)
                return 0;
            if (!fireCallback()) {
                int64_t timeLeft = -1;
                if (!runTimers(&timeLeft)) {
                    const int r = runPoll(timeLeft);
                    if (r != 0)
                        return r;
                }
            }
        }
        if (stopped())
            return 0;
    }
}

void CEventLoop::abort()
{
    m_stop.store(true);
    m_wake.Notify();
}

// ---------------------------------------------------------------------------
// The procedural interface

int event_loop_init()
{
    if (g_loop.load()) {
        QX_LOG(QX_LOG_ERROR, "event_loop_init", "Failed to initialize main loop");
        return -1;
    }
    bool ok = false;
    auto* loop = new (std::nothrow) CEventLoop(&ok);
    if (!loop || !ok) {
        QX_LOG(QX_LOG_ERROR, "event_loop_init", "Failed to initialize main loop");
        delete loop;
        return -1;
    }
    pthread_mutex_lock(&g_lifetime);
    g_loop.store(loop);
    g_serial.store(++g_serialCounter);
    pthread_mutex_unlock(&g_lifetime);
    return 0;
}

void event_loop_free()
{
    pthread_mutex_lock(&g_lifetime);
    CEventLoop* loop = g_loop.exchange(nullptr);
    g_serial.store(0);
    pthread_mutex_unlock(&g_lifetime);
    while (g_posting.load() != 0)
        sched_yield();
    delete loop;
}

int event_loop_run()
{
    CEventLoop* loop = g_loop.load();
    if (!loop) {
        QX_LOG(QX_LOG_ERROR, "event_loop_run", "Main loop not initialized");
        return -1;
    }
    return loop->run();
}

int event_loop_abort()
{
    pthread_mutex_lock(&g_lifetime);
    CEventLoop* loop = g_loop.load();
    if (loop)
        loop->abort();
    pthread_mutex_unlock(&g_lifetime);
    if (!loop) {
        QX_LOG(QX_LOG_ERROR, "event_loop_abort", "Main loop not initialized");
        return -1;
    }
    return 0;
}

uint64_t event_loop_serial()
{
    return g_serial.load();
}

loop_event* event_loop_add_event(event_callback callback, void* argument, int64_t fd)
{
    CEventLoop* loop = g_loop.load();
    if (!loop || !callback || fd < 0 || fd > INT_MAX)
        return nullptr;
    return loop->addEvent(callback, argument, fd);
}

loop_event* event_loop_add_timer(event_callback callback, void* argument, int64_t interval)
{
    CEventLoop* loop = g_loop.load();
    if (!loop || !callback || interval < -1)
        return nullptr;
    loop_event* ev = loop->addEvent(callback, argument, -1);
    if (!ev)
        return nullptr;
    ev->fd = -1;
    ev->expected = TIMER;
    event_set_interval(ev, interval);
    return ev;
}

loop_event* event_loop_add_immediate(event_callback callback, void* argument)
{
    if (!callback)
        return nullptr;
    g_posting.fetch_add(1);
    CEventLoop* loop = g_loop.load();
    loop_event* ev = loop ? loop->addImmediate(callback, argument) : nullptr;
    g_posting.fetch_sub(1, std::memory_order_release);
    return ev;
}

void* event_delete(loop_event* event)
{
    if (!event) {
        QX_LOG(QX_LOG_TRACE, "event_delete", "event %p object is released.", static_cast<void*>(event));
        return nullptr;
    }
    void* old = event->argument;
    event->deleted = 1;
    event->expected = 0;
    event->occurred = 0;
    event->active = 0;
    event->argument = nullptr;
    return old;
}

void event_set_active(loop_event* event, int on)
{
    if (!event)
        return;
    event->active = on ? 1 : 0;
    if (on && event->interval != 0)
        event->deadline = add_saturated(CEventLoop::now(), event->interval);
}

void event_set_flag(loop_event* event, int kind)
{
    if (!event)
        return;
    event->expected |= flag_of(kind);
    if (event->deadline != 0)
        event->deadline = add_saturated(CEventLoop::now(), event->interval);
}

void event_clear_flag(loop_event* event, int kind)
{
    if (!event)
        return;
    event->expected &= ~flag_of(kind);
}

void event_set_interval(loop_event* event, int64_t interval)
{
    if (!event)
        return;
    if (interval == -1) {
        event->interval = 0;
        event->deadline = 0;
        return;
    }
    if (interval < 0)
        return;
    event->interval = interval;
    event->deadline = add_saturated(CEventLoop::now(), interval);
}

void* event_set_callback(loop_event* event, event_callback callback, void* argument)
{
    if (!event)
        return nullptr;
    void* old = event->argument;
    event->callback = callback;
    event->argument = argument;
    return old;
}

void event_set_error(loop_event* event, uint32_t error)
{
    if (event)
        event->error = error;
}

int64_t event_get_error(loop_event* event)
{
    return event ? static_cast<int64_t>(event->error) : -8;
}

int64_t event_get_fd(loop_event* event)
{
    return event ? event->fd : -1;
}
