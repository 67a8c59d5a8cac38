// The process's event loop: one thread waits on file descriptors, fires
// deadline timers and runs immediate callbacks that any thread may queue.
//
// Every function here belongs to the loop's thread, except the three that say
// otherwise: event_loop_add_immediate, event_loop_abort (and CEvent::Notify).
#pragma once

#include <cstdint>

// Flags (masks) of loop_event::expected and loop_event::occurred.
enum loop_event_flag : uint32_t {
    IMMEDIATE = 1,
    READ = 2,     // data, a pending connection or readability
    WRITE = 4,    // writability or a finished connect
    ERROR1 = 8,   // an error on the fd, the peer closing, a failed handle wait
    TIMER = 16,
    WIN = 32,     // a handle (any fd that becomes readable) is signalled
    ACCEPT = 64,  // never set by the loop: accepts come as READ
};

// The kind a callback receives: the bit index of the flag.
enum loop_event_kind : int {
    EV_IMMEDIATE = 0,
    EV_READ = 1,
    EV_WRITE = 2,
    EV_ERROR1 = 3,
    EV_TIMER = 4,
    EV_WIN = 5,
    EV_ACCEPT = 6,
};

struct loop_event;
using event_callback = void (*)(void* argument, int kind, loop_event* event);

// The record the loop hands out; the owner keeps the pointer and passes it back.
struct loop_event {
    int64_t fd;          // -1 for none (timers, immediates)
    int64_t interval;    // ms; 0 fires on every turn once due
    int64_t deadline;    // ms on the loop clock; 0 = not armed
    uint32_t expected;   // kinds the owner waits for
    uint32_t occurred;   // kinds seen and not yet delivered
    uint32_t active;     // 0: ignored by every step of the loop
    uint32_t error;      // error word that comes with ERROR1
    uint32_t deleted;    // set by event_delete; the loop frees the record later
    event_callback callback;
    void* argument;

    // The loop's own links (registration order, or arrival order of immediates).
    loop_event* next;
    loop_event* prev;
};

// 0, or -1 when the loop cannot be made (or one exists already).
int event_loop_init();
void event_loop_free();
// Runs until aborted or until nothing is left to wait for. 0 after an abort,
// otherwise the reason the loop ended (see CEventLoop::runPoll); -1 without a loop.
int event_loop_run();
// Thread-safe. 0, or -1 without a loop.
int event_loop_abort();

loop_event* event_loop_add_event(event_callback callback, void* argument, int64_t fd);
loop_event* event_loop_add_timer(event_callback callback, void* argument, int64_t interval);
// Thread-safe. The record is valid only until it has run; null without a loop.
loop_event* event_loop_add_immediate(event_callback callback, void* argument);

void* event_delete(loop_event* event);
void event_set_active(loop_event* event, int on);
void event_set_flag(loop_event* event, int kind);
void event_clear_flag(loop_event* event, int kind);
void event_set_interval(loop_event* event, int64_t interval);
void* event_set_callback(loop_event* event, event_callback callback, void* argument);
void event_set_error(loop_event* event, uint32_t error);
int64_t event_get_error(loop_event* event);  // -8 for a null event
int64_t event_get_fd(loop_event* event);     // -1 for a null event

// Identifies the loop that exists now: a number that changes with every
// event_loop_init, 0 when there is none. Lets code that outlives a loop (a
// late worker) tell its own loop from a later one. Thread-safe.
uint64_t event_loop_serial();
