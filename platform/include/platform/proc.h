// Reading the kernel's files of a process (/proc/<pid>/...). A process may
// end at any moment, also while its file is being read: the read then fails
// like any other, and the caller takes the process as gone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace plat {

// The whole file /proc/<pid>/<leaf> (at most `limit` bytes). False, errno
// set, when it cannot be opened or read to its end.
bool read_proc_file(pid_t pid, const char* leaf, std::string& out, size_t limit = 1 << 20);

}  // namespace plat
