// Threads, manual-reset events, re-entrant mutexes and the event-based
// condition of the procedural layer. Records are plain structures owned by the
// caller (zero them before first use); results are 0 for success and a
// negative number for failure. Any thread may call any function, but one
// record must not be created or destroyed by two threads at once.
#pragma once

#include <pthread.h>

#include <cstdint>

// ---- manual-reset events ----------------------------------------------------------

// Stays set until reset; every waiter wakes while it is set.
struct qx_event;

// A new clear event, or null.
qx_event* qx_event_create();
void qx_event_close(qx_event* ev);
int qx_event_set(qx_event* ev);
int qx_event_reset(qx_event* ev);
// 0 once the event is set, -2 when timeout_ms passed first (a negative timeout
// waits without limit), -1 for a missing event.
int qx_event_wait(qx_event* ev, int64_t timeout_ms);

// ---- threads --------------------------------------------------------------------------

using qx_thread_fn = int (*)(void* arg);
// The kernel's id of a thread; never 0.
using qx_thread_id = uint32_t;

// The events of one thread, shared between its record and the running thread
// and freed by whichever lets go last, so the thread side can still look at its
// stop request after qx_thread_stop has emptied the record.
struct qx_thread_ctl;

struct qx_thread {
    pthread_t thread;
    qx_thread_ctl* ctl;  // the stop-acknowledged and stop events; null when empty
    uint8_t has_thread;  // `thread` is valid (cleared by qx_thread_stop)
    uint8_t joined;
};

// Starts fn(arg) on a new thread. -1 when an argument is missing or the thread
// cannot be created.
int qx_thread_create(qx_thread* t, qx_thread_fn fn, void* arg);
// Sets the stop event and releases the thread (which runs on until it returns)
// and the events; the record is empty afterwards and may be reused. -1 when the
// record or its thread is missing or the stop event cannot be set.
int qx_thread_stop(qx_thread* t);
// Waits without limit for the thread to end. -1 when the record or its thread
// is missing, or when called on the thread itself.
int qx_thread_join(qx_thread* t);
// For the thread side: waits up to seconds for the stop event. 0 once it is set
// (and sets the stop-acknowledged event), -2 on time-out, -1 otherwise.
int qx_thread_wait_stop(qx_thread* t, uint32_t seconds);
// 0 when id is the calling thread's, -1 when it is another or 0.
int qx_thread_is_current(qx_thread_id id);
qx_thread_id qx_thread_current_id();
// Ends the calling thread with exit code 0. In C++ this unwinds the thread's
// stack (destructors run) without returning.
[[noreturn]] void qx_thread_exit();

// The events of a record, for the thread side and for tests; null when empty.
qx_event* qx_thread_stop_event(qx_thread* t);
qx_event* qx_thread_stop_ack_event(qx_thread* t);

// ---- mutexes ------------------------------------------------------------------------

// Unnamed and re-entrant: the holder may lock it again and must unlock it as
// many times. A mutex whose holder ended while holding it passes to the next
// thread that locks it (it was abandoned).
struct qx_mutex {
    void* handle;  // null when there is none
};

// 0 also when the record already holds a mutex (which is kept).
int qx_mutex_create(qx_mutex* m);
// Waits without limit. 0 when acquired, also when acquired as abandoned.
int qx_mutex_lock(qx_mutex* m);
// -1 when the caller does not hold the mutex.
int qx_mutex_unlock(qx_mutex* m);
// 0 for an empty record. The field is emptied in every case; -1 when the mutex
// is held by another thread (it is then left allocated, never freed under it).
int qx_mutex_destroy(qx_mutex* m);

// ---- conditions -------------------------------------------------------------------------

// A one-shot stop signal for a worker that runs a function periodically. The
// event is never reset: to wait again, free the condition and initialise it anew.
struct qx_thread_cond {
    qx_event* event;
    qx_mutex lock;  // guards `signalled`
    int signalled;
    int interval;  // milliseconds between two calls; set by the owner before waiting
    int initialised;
};

int qx_thread_cond_init(qx_thread_cond* c);
int qx_thread_cond_free(qx_thread_cond* c);
int qx_thread_cond_signal(qx_thread_cond* c);
// Calls fn(arg) every `interval` milliseconds until signalled. 0 when it ended
// on a signal, fn's last result when the signal came while fn ran, -1 on
// failure (including fn returning -1, or a signal before the call).
int qx_thread_cond_wait_and_call(qx_thread_cond* c, qx_thread_fn fn, void* arg);
// 0 when the record exists and is initialised, -1 otherwise.
int qx_thread_cond_is_initialized(qx_thread_cond* c);
