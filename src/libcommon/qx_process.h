// Processes of the procedural library. A process's image name is the file
// name of its executable (the last component of /proc/<pid>/exe), never the
// kernel's short command name, which is cut at 15 characters.
#pragma once

#include <cstddef>
#include <cstdint>

// The image name of the process; 0, or -1 when it has none that can be read
// (no such process, no access) or it does not fit.
int qx_get_process_name(uint32_t pid, char* buffer, size_t size);

// The parent process id of the current process; -1 when it cannot be had.
int64_t qx_get_parent_pid();

// Terminates every process whose image name equals the name exactly
// (case-sensitive). 0 also when none matched; -1 for a null name or when the
// processes cannot be listed.
int qx_process_kill_by_name(const char* name);
