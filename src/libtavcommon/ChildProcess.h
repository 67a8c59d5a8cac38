// Starting child programs for the bundle collector and the command runner:
// posix_spawn with an argument vector (never a shell), the child's standard
// descriptors given, every other descriptor of ours closed at exec (they are
// all opened close-on-exec), the signal mask and dispositions reset.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The new process id, or -1 with errno. `path` is used as it stands, or looked
// up on PATH when `search` is set and it has no "/". A descriptor of -1
// leaves the child's descriptor on /dev/null.
pid_t SpawnChild(const std::string& path, const std::vector<std::string>& argv, bool search, int in_fd,
                 int out_fd, int err_fd);

// Collects the child's exit status once it ends, so no zombie stays behind;
// the caller never waits for it.
void ReapLater(pid_t pid);
