// Crash dumps. The handler, installed first thing at the library's entry for
// the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS) and
// for breakpoints (SIGTRAP), runs in the crashing thread:
//   1. it puts every one of those signals back to its default action, so a
//      crash inside the handler ends the process the system's way;
//   2. it writes a dump (none for a breakpoint) named
//      "<folder>/<executable file name>_<version>_YYYYMMDDhhmmss.mdmp" in the
//      temporary folder, or "<executable path>_<version>_<stamp>.mdmp" beside
//      the executable when that folder is missing; a dump of the same second
//      replaces the older one;
//   3. it runs the bundle step, when one is set;
//   4. it calls the handler that was installed before it, if any, and then
//      raises the signal again, so the process ends with it (its exit status
//      and a service manager both see the signal).
// Nothing in it allocates, locks or formats through stdio: a process that
// crashed while holding the allocator's lock still dies instead of hanging.
// The executable path is read at the crash; the folder, the time zone offset
// and the alternate signal stack of the installing thread are set up at
// installation.
//
// The dump format (all integers little-endian):
//   header   8 bytes "LKCRASH\0", u32 format version (1), u32 header size (16)
//   records  u32 type, u32 length of the data that follows, the data;
//            the last record is type 0 with length 0 (a dump without it was
//            cut short)
//   type 1   crash: i32 signal, i32 si_code, i32 si_errno, i32 pid, i32 tid,
//            i32 0, u64 fault address (si_addr), i64 time (seconds since
//            1970, UTC), i64 offset of local time from UTC in seconds
//   type 2   registers: u32 ELF machine (62 for x86-64), u32 count, then count
//            u64 values in the order of the kernel's ucontext general
//            registers (on x86-64: r8-r15, rdi, rsi, rbp, rbx, rdx, rax, rcx,
//            rsp, rip, eflags, csgsfs, err, trapno, oldmask, cr2)
//   type 3   stack: u64 address of the first byte, then the crashing thread's
//            stack from its stack pointer upwards, at most 64 KiB and never
//            past the end of its mapping
//   type 4   maps: the text of /proc/self/maps at the crash
//   type 5   program: the executable's path, NUL, the program's version, NUL
// A dump holds process memory; it is created 0600, never through a link.
#pragma once

#include <cstdint>

// The result when no handler was installed before ours (the handler is
// installed all the same).
#define QX_CRASH_NO_PREVIOUS static_cast<int32_t>(0x80004005u)

// 0 when a handler was installed for one of the signals before (it is kept and
// called after ours); QX_CRASH_NO_PREVIOUS when there was none.
int32_t qx_crash_handler_install();

// The bundle step, run in the crashing thread after the dump (and for a
// breakpoint, without one). It runs inside a signal handler, so it may do
// only async-signal-safe work. Null removes it.
using qx_crash_bundle_step = void (*)();
void qx_crash_set_bundle_step(qx_crash_bundle_step step);

// Dump format constants, for readers.
constexpr char QX_CRASH_MAGIC[8] = {'L', 'K', 'C', 'R', 'A', 'S', 'H', '\0'};
enum qx_crash_record : uint32_t {
    QX_CRASH_RECORD_END = 0,
    QX_CRASH_RECORD_CRASH = 1,
    QX_CRASH_RECORD_REGISTERS = 2,
    QX_CRASH_RECORD_STACK = 3,
    QX_CRASH_RECORD_MAPS = 4,
    QX_CRASH_RECORD_PROGRAM = 5,
};
