// The job layer of the task runner: one job record and its worker thread.
// A job runs a blocking function on a worker while the event loop goes on,
// and reports back on the loop thread: done, cancelled, or timed out. A time
// limit or a cancel never stops the worker; its end is always reported.
//
// Everything here runs on the loop thread, except the work function itself.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "libcommon/eventloop/eventloop.h"

// The job's events (also the owner events of at_simple.h).
enum at_event {
    AT_DONE = 0,
    AT_CANCELLED = 1,
    AT_TIMED_OUT = 2,
    AT_DONE_AFTER_CANCEL = 3,
};

enum at_state {
    AT_STATE_NEW = 0,
    AT_STATE_RUNNING = 1,
    AT_STATE_FINISHED = 3,  // also after a failed start
};

struct at_job;
using at_callback = void (*)(void* ctx, int event, at_job* job);
using at_work_fn = void* (*)(void* arg);

struct at_job {
    loop_event* timer;  // the time limit; null when none is armed
    void* ctx;          // given back to the callback
    void* arg;          // given to the work function
    at_callback callback;
    at_work_fn fn;
    pthread_t thread;
    int cancelled;
    int state;
    void* result;        // the work function's return value
    char* command_line;  // command jobs only
    int exit_kind;       // command jobs: 1 once the child has ended
    uint32_t exit_code;  // command jobs: the child's exit code
    uint64_t loop;       // event_loop_serial() of the loop the job reports to
};

// A zero-filled job in state new; null when out of memory.
at_job* at_new(at_callback callback, void* ctx);
// Frees a job that is not running (new or finished).
void at_free(at_job* job);
// Starts fn(arg) on a worker with a time limit in milliseconds. 0, or -5 for
// a null job, -4 when it runs already, -6 when the loop refuses the timer,
// -2 when the thread cannot be made.
int at_spawn(at_job* job, at_work_fn fn, void* arg, uint64_t timeout_ms);
// The same for a command line run as a child process (never through a shell).
int at_system(at_job* job, char* command_line, uint64_t timeout_ms);
// 0, or -5 unless the job is running.
int at_cancel(at_job* job);
// Forcing a thread to end is not offered here: always refused (-2; -5 for null).
int at_kill(at_job* job);
void* at_get_result(at_job* job);
void* at_get_arg(at_job* job);
// The command's exit code once it has ended, otherwise -1.
int at_system_status(at_job* job);
