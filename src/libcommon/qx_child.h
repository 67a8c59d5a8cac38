// The child processes this process starts, in one process-wide table.
//
// Each child is started with fork and exec of an argument vector (never a
// shell) and entered with its pidfd. One reaper thread waits on those pidfds
// and collects every child as soon as it ends, so no child of ours stays a
// zombie and its exit status can be read at any time afterwards (an ended
// child counts as ended from the moment it is a zombie). The reaper waits only
// on the children of the table, never on "any child": a child that other code
// forks and waits for itself is left alone. Nothing in the process may wait on
// any child (waitpid(-1), wait()), which would take the table's children.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/identity.h"

namespace qx_child {

struct Spec {
    // What runs: the open file exec_fd when it is >= 0 (executed itself, so
    // the file that was checked is the file that runs; it may stay
    // close-on-exec), else `path` (without a "/" it is looked up in PATH).
    int exec_fd = -1;
    std::string path;
    std::vector<std::string> argv;  // argv[0] included
    // The child's environment; the caller's own when null.
    const std::vector<std::string>* env = nullptr;
    // When set, the child takes these groups, gid and uid before the exec
    // (the caller needs the right to change ids).
    const plat::Credentials* creds = nullptr;
    // A new session: no controlling terminal.
    bool new_session = false;
    // Descriptors to become the child's standard input, output and error
    // (-1: the caller's own stays).
    int stdio[3] = {-1, -1, -1};
};

// Starts the child and enters it into the table: 0 and *pid, or an errno value
// (when the exec itself fails, the child's errno: nothing ran and nothing was
// entered). The child starts with an empty signal mask, every signal at its
// default action and every descriptor above 2 closed.
int spawn(const Spec& spec, pid_t* pid);

enum class State {
    NotChild,  // not a child in the table (never one, or its pid was reused since)
    Running,
    Ended,
};

// The child's state now; for an ended one, its exit code: the code it exited
// with, 1 after kill() (as a terminated process reports it), 128 plus the
// signal number when another signal ended it.
State state(pid_t pid, int* exit_code = nullptr);

// Waits until the child has ended, at most timeout_ms (without a limit when
// negative). Running when the time ran out.
State wait(pid_t pid, int* exit_code = nullptr, int timeout_ms = -1);

// Ends a running child with SIGKILL. 0; ESRCH when it has already ended;
// ECHILD when it is not a child in the table.
int kill(pid_t pid);

// Opens an executable for its launch and checks its publisher signature for
// `signer` on that open file (qx_file_verify_fd): the descriptor to execute
// (close-on-exec; the caller closes it after spawn), or -1 when the file
// cannot be opened, is not a regular file or is refused.
int open_verified(const char* path, const char* signer);

// One field of /proc/<pid>/stat, numbered as proc(5) numbers them (2 the
// short command name without its parentheses, 3 the state letter, 4 the
// parent, 22 the start time, 52 the exit status of a zombie); false when the
// process or the field cannot be read.
bool stat_field(pid_t pid, int field, std::string& out);

// The start time of any process (clock ticks after boot), which tells a
// process from a later one with the same pid.
bool start_time(pid_t pid, uint64_t* ticks);

// A descriptor that becomes readable once the process of that pid and start
// time has ended (any process, not only a child of ours; close-on-exec; the
// caller closes it), or -1 when that process has ended already or the pid now
// names another.
int watch_end(pid_t pid, uint64_t started);

}  // namespace qx_child
