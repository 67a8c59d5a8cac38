// The part of the diagnostic bundles that must also work inside a crashing
// process: counting and removing bundles, the time stamp, and the bundle
// step of the crash handler. Only system calls and arithmetic on the
// caller's or static storage: nothing allocates, locks or logs.
#pragma once

#include <cstddef>

namespace ferro_core {

constexpr char kBundlePrefix[] = "AutoFERROBundle";

// Counts the entries of the folder (files and folders alike) whose names begin
// with the bundle prefix (case-sensitive). 0, or -1 with errno when the
// folder is not a directory or cannot be listed.
int count_bundles(const char* folder, int* count);

// Deletes the bundle with the earliest creation time (birth time, else change
// time; one whose time cannot be read counts as the earliest; among equal
// times the one a listing by name without case shows first). 0; -1 with
// errno when the folder cannot be listed; -2 with errno when the deletion
// failed, *path (when it fits) naming what was to be deleted.
int remove_oldest_bundle(const char* folder, char* path, size_t size);

// "_MMDD_HHMM" and a terminator into out (11 bytes).
void format_stamp(int month, int day, int hour, int minute, char* out);

// Sets up the crash path: the bundle folder, the rollover count (0 or less
// disables it), an open descriptor of the bundle tool whose signature was
// checked (kept for the process's life and executed as it is, so the file
// that was checked is the one that runs) and the tool's path for its
// argument vector, and the offset of local time from UTC. The strings are
// copied; a second call replaces the plan.
void arm_crash_path(const char* folder, int rollover, int tool_fd, const char* tool_path, long utc_offset);

// The crash handler's bundle step: rotates the bundles and starts the tool
// with "-dst" and the new bundle's path, without waiting for it.
void crash_step();

}  // namespace ferro_core
