#include "libcommon/libat/at.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"

namespace {

// Runs on the loop: the work has ended.
void at_handle_cb(void* argument, int kind, loop_event*)
{
    auto* job = static_cast<at_job*>(argument);
    QX_LOG(QX_LOG_TRACE, "at_handle_cb", "at_handle_cb %p type %d", static_cast<void*>(job), kind);
    if (job->loop != event_loop_serial()) {
        // Spawned under a loop that has since been freed, with its timer and
        // the owners that lived with it: nobody is left to tell.
        return;
    }
    if (job->timer) {
        event_delete(job->timer);
        job->timer = nullptr;
    }
    job->state = AT_STATE_FINISHED;
    // The callback may free the job.
    job->callback(job->ctx, job->cancelled ? AT_DONE_AFTER_CANCEL : AT_DONE, job);
}

// Runs on the loop: the time limit has passed. The worker goes on.
void at_timeout_cb(void* argument, int, loop_event*)
{
    auto* job = static_cast<at_job*>(argument);
    if (job->timer) {
        event_delete(job->timer);  // a time limit fires once
        job->timer = nullptr;
    }
    if (job->cancelled) {
        QX_LOG(QX_LOG_DEBUG, "at_timeout_cb", "Ignored timeout for thread %p", static_cast<void*>(job));
        return;
    }
    job->callback(job->ctx, AT_TIMED_OUT, job);
}

// The worker: the work function, then one post to the loop, and nothing of
// the job touched after it (the loop may free the job at once).
void* at_thread_main(void* argument)
{
    auto* job = static_cast<at_job*>(argument);
    job->result = job->fn(job->arg);
    // Without a loop the post is dropped: the job's owner went with it.
    event_loop_add_immediate(at_handle_cb, job);
    return nullptr;
}

}  // namespace

at_job* at_new(at_callback callback, void* ctx)
{
    auto* job = static_cast<at_job*>(calloc(1, sizeof(at_job)));
    if (!job)
        return nullptr;
    job->callback = callback;
    job->ctx = ctx;
    job->state = AT_STATE_NEW;
    return job;
}

void at_free(at_job* job)
{
    free(job);
}

int at_spawn(at_job* job, at_work_fn fn, void* arg, uint64_t timeout_ms)
{
    if (!job)
        return -5;
    if (job->state != AT_STATE_NEW && job->state != AT_STATE_FINISHED)
        return -4;
    job->fn = fn;
    job->arg = arg;
    job->cancelled = 0;
    // Beyond what the loop's clock can hold means no limit in practice.
    const int64_t interval = timeout_ms > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                           : static_cast<int64_t>(timeout_ms);
    job->timer = event_loop_add_timer(at_timeout_cb, job, interval);
    if (!job->timer)
        return -6;
    job->loop = event_loop_serial();
    job->state = AT_STATE_RUNNING;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins: the worker's end is reported through the loop.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&job->thread, &attr, at_thread_main, job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        qx_set_last_error(rc);
        QX_LOG(QX_LOG_ERROR, "at_spawn", "beginthreadex failed: %s", strerror(rc));
        job->state = AT_STATE_FINISHED;
        event_delete(job->timer);
        job->timer = nullptr;
        return -2;
    }
    return 0;
}

int at_cancel(at_job* job)
{
    if (!job || job->state != AT_STATE_RUNNING || job->loop != event_loop_serial())
        return -5;
    if (!job->cancelled) {
        // Marked first: an owner that cancels again from the callback finds
        // the job cancelled already.
        job->cancelled = 1;
        job->callback(job->ctx, AT_CANCELLED, job);
    }
    return 0;
}

int at_kill(at_job* job)
{
    if (!job)
        return -5;
    // No thread can be ended safely from outside on this system.
    QX_LOG(QX_LOG_ERROR, "at_kill", "TerminateThread failed: %s", strerror(ENOTSUP));
    return -2;
}

void* at_get_result(at_job* job)
{
    return job ? job->result : nullptr;
}

void* at_get_arg(at_job* job)
{
    return job ? job->arg : nullptr;
}

int at_system_status(at_job* job)
{
    if (!job || job->exit_kind != 1)
        return -1;
    return static_cast<int>(job->exit_code);
}
