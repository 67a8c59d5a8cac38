// Processes of the procedural library: listings and look-ups over /proc,
// termination, existence and exit codes, and launching executables, by
// default only after their publisher signature has been checked on the very
// file that then runs.
//
// A process's image name is the file name of its executable (the last
// component of /proc/<pid>/exe), never the kernel's short command name, which
// is cut at 15 characters. Only where the executable cannot be read (a
// process of another user without the right to inspect it, a kernel thread)
// does the listing fall back to the name the process was started under, and
// its path is then that name again.
//
// Children started here are collected by the process-wide child table
// (qx_child.h), so their exit codes stay readable after they have ended.
// Results: 0 success, -1 failure, -3 general error, -4 no such entry, -7
// permission denied, -8 invalid parameter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/qx_list.h"

struct qx_process_info {
    uint32_t pid;
    char name[255];   // image name
    char path[4096];  // full path of the executable, or the image name again
};

// ---- listing and look-up ------------------------------------------------------

// A new list of qx_process_info records (heap, freed with the list through
// qx_free_element), one per process in pid order; null when none could be
// listed.
qx_list* qx_get_process_list();
// 0 and the record of the first process whose image name or path equals the
// text, ignoring case; -1 when none matches or an argument is null.
int qx_find_process(const char* name_or_path, qx_process_info* info);
// A new list of copies of the records whose image name equals the name exactly
// (possibly empty); null when the processes cannot be listed.
qx_list* qx_find_processes_by_name(const char* name);
// The image name of the process; 0, or -1 when there is no such process or the
// buffer is too small.
int qx_get_process_name(uint32_t pid, char* buffer, size_t size);
// The full path of the process's executable; -1 when there is no such process,
// only a bare name could be had, or the buffer is too small.
int qx_get_process_path(uint32_t pid, char* buffer, size_t size);
// The parent process id of the current process, or of `pid`; -1 when it
// cannot be had (also when the parent lies outside our PID namespace).
int64_t qx_get_parent_pid();
int64_t qx_get_parent_pid_of(uint32_t pid);
// 0 when the process's parent is the current process, -1 otherwise.
int qx_is_child_of_current_process(uint32_t pid);
// 0 when the current process's image name equals the name ignoring case.
int qx_is_name_of_this_process(const char* name);
// 0 when the current process's executable path equals the path exactly.
int qx_is_current_process_path_match(const char* path);

// ---- termination and state ----------------------------------------------------

// Ends the process at once (SIGKILL; a child of ours then reports exit code 1).
// 0, or -1 when it cannot be signalled.
int qx_process_kill(uint32_t pid);
// Ends every other process whose image name equals the name exactly
// (case-sensitive). 0 also when none matched; -1 for a null name or when the
// processes cannot be listed.
int qx_process_kill_by_name(const char* name);
int qx_process_terminate(uint32_t pid);
int qx_process_terminate_by_name(const char* name);

// 0 when the process exists (an ended child of ours whose status is still
// held counts); -4 no such process, -7 access denied, -3 other errors.
int qx_proc_exists(uint32_t pid);
// 0 while the process runs; -4 once it has ended (a zombie has ended); -7 or
// -3 as for qx_proc_exists.
int qx_proc_is_running(uint32_t pid);
// Up to `attempts` tries, `delay_ms` apart, to collect the exit code of an
// ended process: 0 and the code; -1 while it still runs (or for attempts < 1
// or a null out); a pid that does not exist reports code 0 and success.
int qx_try_get_process_exit_code(uint32_t pid, uint32_t* exit_code, int attempts, int delay_ms);
// Waits without a limit for the process to end and gives its exit code: 0; -4
// when it had already ended; -7 or -3 as above.
int qx_wait_for_process(uint32_t pid, uint32_t* exit_code);

// Raises (enable not 0) or lowers the right to inspect other users' processes
// (CAP_SYS_PTRACE) in the calling thread's effective set. 0; -1 when the
// process does not hold it or the change fails.
int set_debug_priv(int enable);

// ---- launching -----------------------------------------------------------------
// The executable and its arguments go to the new process as an argument
// vector, never through a shell; argv[0] is the executable as given. With a
// signer name the executable is opened once, its publisher signature checked
// on that open file, and that same file executed, so nothing can be swapped in
// between; a null signer skips the check (and a name without "/" is then
// looked up in PATH). The new process gets the caller's environment and
// folder and no descriptor beyond the standard three.

// The new process id, or 0 on any failure. `hide`: the process starts in a
// session of its own, without the caller's terminal.
uint32_t qx_launch_process_return_pid(const char* executable, int argc, const char* const* argv,
                                      const char* signer, int hide);
// -8 for a null or empty executable; else 0 when it started, -1 when not.
int qx_launch_process(const char* executable, int argc, const char* const* argv, const char* signer);
// The argument line (its first 2,047 characters) split into at most 255
// arguments, blanks inside double quotes kept; the process id or 0.
uint32_t qx_launch_process_with_args(const char* executable, const char* argument_line, const char* signer);
// The same split, then qx_launch_process.
int qx_launch_process_cmdline(const char* executable, const char* argument_line, const char* signer);
// Starts the executable with administrator rights: directly when the caller
// is root, else through pkexec (taken from $LUKOVA_ROOT/usr/bin), after the
// user has answered its prompt. 0 once the program runs, -1 otherwise (also
// when the user declines).
int qx_launch_process_as_admin(const char* executable, int argc, const char* const* argv, const char* signer);

// Opens the URL in a new window of the user's default browser (the browser of
// the user's choice for http, else the machine's): a URL that does not begin
// with "http://" or "https://" is given "http://"; it is cut to `length`
// characters (plus the added scheme), and to 2,083. The browser gets a
// new-window option it knows (an empty argument for others) and the URL.
// 0, or -1 when no browser is registered or it cannot be started.
int qx_launch_default_browser(const char* url, int length);
// The machine's command for http URLs (the default value of
// "HKEY_CLASSES_ROOT\http\shell\open\command"); 0, or -1.
int qx_get_legacy_browser(char* buffer, size_t size);
