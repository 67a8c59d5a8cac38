#include "libcommon/libat/at_simple.h"

#include <cstdlib>

#include "libcommon/qx_log.h"

namespace {

struct ats_job {
    at_job* job;
    ats_callback callback;
    void* ctx;
    int command;
    uint32_t handle;  // 0 while unregistered
    // The handle table's links live in the record itself, so registering a
    // started job needs no allocation that could fail after the start.
    ats_job* prev;
    ats_job* next;
};

// The handle table; loop thread only.
ats_job* g_handles = nullptr;
uint32_t g_nextHandle = 1;

uint32_t register_handle(ats_job* rec)
{
    rec->handle = g_nextHandle++;
    rec->prev = nullptr;
    rec->next = g_handles;
    if (g_handles)
        g_handles->prev = rec;
    g_handles = rec;
    return rec->handle;
}

void unregister_handle(ats_job* rec)
{
    if (rec->prev)
        rec->prev->next = rec->next;
    else if (g_handles == rec)
        g_handles = rec->next;
    if (rec->next)
        rec->next->prev = rec->prev;
    rec->prev = rec->next = nullptr;
    rec->handle = 0;
}

ats_job* find_handle(uint32_t handle)
{
    for (ats_job* rec = g_handles; rec; rec = rec->next)
        if (rec->handle == handle)
            return rec;
    return nullptr;
}

void at_simple_cb(void* ctx, int event, at_job* job)
{
    auto* rec = static_cast<ats_job*>(ctx);
    QX_LOG(QX_LOG_TRACE, "at_simple_cb", "Event %d notified for thread %p", event, static_cast<void*>(job));
    switch (event) {
    case AT_TIMED_OUT:
        rec->callback(rec->ctx, ATS_TIMED_OUT, &rec->handle);
        // A time-out always arrives as 2 followed by 1.
        at_cancel(job);
        break;
    case AT_CANCELLED:
        rec->callback(rec->ctx, ATS_CANCELLED, &rec->handle);
        break;
    case AT_DONE:
    case AT_DONE_AFTER_CANCEL: {
        int status = 0;
        void* data = at_get_result(job);
        if (rec->command) {
            status = at_system_status(job);
            data = &status;
        }
        rec->callback(rec->ctx, event, data);
        unregister_handle(rec);
        at_free(job);
        free(rec);
        break;
    }
    default:
        break;
    }
}

int start(ats_callback cb, void* ctx, int command, at_work_fn fn, char* command_line, uint64_t timeout_ms)
{
    auto* rec = static_cast<ats_job*>(calloc(1, sizeof(ats_job)));
    if (!rec)
        return ATS_ERR_NO_MEMORY;
    rec->job = at_new(at_simple_cb, rec);
    if (!rec->job) {
        free(rec);
        return ATS_ERR_NO_MEMORY;
    }
    rec->callback = cb;
    rec->ctx = ctx;
    rec->command = command;
    const int r = command ? at_system(rec->job, command_line, timeout_ms)
                          : at_spawn(rec->job, fn, ctx, timeout_ms);
    if (r < 0) {
        at_free(rec->job);
        free(rec);
        return r;
    }
    return static_cast<int>(register_handle(rec));
}

}  // namespace

int ats_spawn(ats_callback cb, at_work_fn fn, void* arg, uint64_t timeout_ms)
{
    return start(cb, arg, 0, fn, nullptr, timeout_ms);
}

int ats_system(ats_callback cb, char* command_line, uint64_t timeout_ms)
{
    return start(cb, command_line, 1, nullptr, command_line, timeout_ms);
}

int ats_cancel(int handle)
{
    ats_job* rec = handle > 0 ? find_handle(static_cast<uint32_t>(handle)) : nullptr;
    // A job of a loop that has been freed is not ours to cancel any more.
    if (!rec || rec->job->loop != event_loop_serial())
        return ATS_ERR_NO_RESOURCE;
    at_cancel(rec->job);
    return ATS_OK;
}

const char* ats_errcode2str(int code)
{
    switch (code) {
    case ATS_OK:
        return "Operation succeeded.";
    case ATS_ERR_NO_RESOURCE:
        return "Referenced resource does not exist.";
    case ATS_ERR_SYSCALL:
        return "Failure in a system call.  Details in the log.";
    case ATS_ERR_PERMISSION:
        return "Operation not permitted to this user.";
    case ATS_ERR_RUNNING:
        return "Thread is already/still running.";
    case ATS_ERR_EXIT:
        return "Exit failure.";
    case ATS_ERR_NO_MEMORY:
        return "Memory allocation failure.";
    default:
        QX_LOG(QX_LOG_ERROR, "ats_errcode2str", "Error Code (%d) did not match with an appropriate error string",
               code);
        return "Handle did not match with an error string.";
    }
}
