// The task runner as the rest of the system calls it: a job behind an integer
// handle. For every started job the owner hears, on the loop thread, either
// ATS_DONE alone; or ATS_TIMED_OUT, ATS_CANCELLED and later
// ATS_DONE_AFTER_CANCEL; or ATS_CANCELLED and later ATS_DONE_AFTER_CANCEL.
// The final event always comes, once the work function returns.
//
// ats_spawn, ats_system and ats_cancel belong to the loop thread.
#pragma once

#include <cstdint>

#include "libcommon/libat/at.h"

enum ats_event {
    ATS_DONE = 0,
    ATS_CANCELLED = 1,
    ATS_TIMED_OUT = 2,
    ATS_DONE_AFTER_CANCEL = 3,
};

enum ats_errcode {
    ATS_OK = 0,
    ATS_ERR_NO_RESOURCE = -1,
    ATS_ERR_SYSCALL = -2,
    ATS_ERR_PERMISSION = -3,
    ATS_ERR_RUNNING = -4,
    ATS_ERR_EXIT = -5,
    ATS_ERR_NO_MEMORY = -6,
};

// data: for ATS_CANCELLED and ATS_TIMED_OUT a pointer to the job's u32
// handle; for the two done events the work function's return value (work
// jobs) or a pointer to an int with the command's exit status (command jobs).
using ats_callback = void (*)(void* ctx, int event, void* data);

// Runs fn(arg) on a new worker; arg is also the ctx given back to cb.
// A positive handle, or a negative ats_errcode.
int ats_spawn(ats_callback cb, at_work_fn fn, void* arg, uint64_t timeout_ms);
// Runs the command line as a child process and waits for it; the ctx given
// back to cb is the command line, which must stay valid until the done event.
int ats_system(ats_callback cb, char* command_line, uint64_t timeout_ms);
// 0, or -1 when the handle is not (or no longer) registered.
int ats_cancel(int handle);
const char* ats_errcode2str(int code);
