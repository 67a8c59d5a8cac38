// Helpers shared by the file and directory sources; not part of the interface.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct qx_file_info;
struct statx;

namespace qx_file_detail {

// A usable path: not null, not empty, shorter than QX_PATH_MAX.
bool path_ok(const char* path);

// read(2)/write(2) that retry on EINTR; read fills the count unless the file ends.
ssize_t read_full(int fd, void* buffer, size_t count);
bool write_full(int fd, const void* buffer, size_t count);

// Copies an open source into an open destination that it first truncates;
// false on a read or write error, or when both are the same file.
bool copy_fd(int in, int out);

// Opens the destination of a copy: written without following a link, created
// with the given permission bits when missing.
int open_copy_destination_at(int dirfd, const char* path, mode_t mode);

// The record from statx(2) facts (basic stats and, where kept, birth time).
void info_from_statx(const struct statx& sx, qx_file_info* info);

}  // namespace qx_file_detail
