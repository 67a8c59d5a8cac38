// The loop behind the procedural interface of eventloop.h. One per process,
// reached through a process-wide pointer; tests may build one of their own to
// drive single steps.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "libcommon/eventloop/CEvent.h"
#include "libcommon/eventloop/eventloop.h"

class CEventLoop {
public:
    // ok receives false when a member could not be made.
    explicit CEventLoop(bool* ok = nullptr);
    ~CEventLoop();
    CEventLoop(const CEventLoop&) = delete;
    CEventLoop& operator=(const CEventLoop&) = delete;

    // The process's loop only (its wake event registers through the
    // procedural interface).
    int run();
    void abort();

    loop_event* addEvent(event_callback callback, void* argument, int64_t fd);
    // Thread-safe.
    loop_event* addImmediate(event_callback callback, void* argument);

    // One step each, as a turn runs them. Each returns true when it ran a
    // callback (which ends the turn).
    bool runImmediate();
    void purgeDeleted();
    bool fireCallback();
    bool runTimers(int64_t* timeLeft);
    // 0 after a wait (or a sleep); -1 when the wait fails; -2 when there is
    // nothing to wait for and no timer; -5 when nothing could be waited on.
    int runPoll(int64_t timeLeft);

    int eventCount() const { return m_eventCount; }
    int immediateCount();
    bool stopped() const { return m_stop.load(); }
    CEvent& wakeEvent() { return m_wake; }

    // The loop clock: qx_tick_count_ms unless a test replaces it.
    static int64_t now();
    // For tests of the clock-step compensation only: null restores the default.
    static void setClockForTesting(int64_t (*clock)());

private:
    void beginTurn();
    void checkNow(loop_event* ev);
    void dump();
    static void wakeCallback(void* argument, int kind, loop_event* event);

    // The loop thread's own state.
    loop_event* m_eventsHead = nullptr;
    loop_event* m_eventsTail = nullptr;
    int m_eventCount = 0;
    // Immediates taken off the shared list and not yet run, and the records
    // of those that have run, to go back for reuse with the next batch.
    loop_event* m_ready = nullptr;
    int m_readyCount = 0;
    loop_event* m_done = nullptr;
    loop_event* m_doneTail = nullptr;
    int m_doneCount = 0;
    bool m_debug = false;
    // Sequentially consistent, as the wake event's signalled state: an abort
    // whose wake-up finds the event still signalled while the loop resets it
    // is then seen by the loop at the end of that turn.
    std::atomic<bool> m_stop{false};
    int64_t m_lastReading = 0;  // the clock at the previous turn
    int64_t m_turnNow = 0;      // the clock at this turn
    std::vector<pollfd> m_pollFds;
    std::vector<loop_event*> m_pollEvents;

    // What posting threads touch, on lines of its own so that a stream of
    // posts does not slow every turn of the loop.
    alignas(64) loop_event* m_immediateHead = nullptr;
    loop_event* m_immediateTail = nullptr;
    int m_immediateCount = 0;
    // Set with every post, cleared when the loop takes the batch; read by the
    // loop without the mutex.
    std::atomic<bool> m_immediatePending{false};
    // Enough for a burst of many thousand posts to reuse its records.
    static constexpr int kMaxSpare = 16384;
    loop_event* m_spare = nullptr;  // records for reuse
    int m_spareCount = 0;
    // Held only to append or take the list, never across a callback, and never
    // by a thread that could end holding it; so a plain mutex, which spares
    // the re-entrant qx_mutex's bookkeeping on every post.
    pthread_mutex_t m_immediateMutex;
    bool m_mutexMade = false;
    alignas(64) CEvent m_wake;
};
