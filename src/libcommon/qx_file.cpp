#include "libcommon/qx_file.h"

#include "libcommon/qx_errors.h"
#include "libcommon/qx_file_internal.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_sysinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace qx_file_detail {

bool path_ok(const char* path)
{
    return path && path[0] != '\0' && strnlen(path, QX_PATH_MAX) < QX_PATH_MAX;
}

ssize_t read_full(int fd, void* buffer, size_t count)
{
    size_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < count) {
        ssize_t n = read(fd, p + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            qx_save_last_error();
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool write_full(int fd, const void* buffer, size_t count)
{
    size_t done = 0;
    auto* p = static_cast<const char*>(buffer);
    while (done < count) {
        ssize_t n = write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            qx_save_last_error();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool copy_fd(int in, int out)
{
    struct stat si, so;
    if (fstat(in, &si) != 0 || fstat(out, &so) != 0) {
        qx_save_last_error();
        return false;
    }
    // Truncating the destination would destroy a source that is the same file.
    if (si.st_dev == so.st_dev && si.st_ino == so.st_ino) {
        qx_set_last_error(EINVAL);
        return false;
    }
    if (S_ISREG(so.st_mode) && ftruncate(out, 0) != 0) {
        qx_save_last_error();
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            qx_save_last_error();
            return false;
        }
        if (n == 0)
            return true;
        if (!write_full(out, buf, static_cast<size_t>(n)))
            return false;
    }
}

void info_from_statx(const struct statx& sx, qx_file_info* info)
{
    memset(info, 0, sizeof *info);
    uint32_t attributes = 0;
    if (S_ISDIR(sx.stx_mode))
        attributes |= QX_FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(sx.stx_mode))
        attributes |= QX_FILE_ATTRIBUTE_REPARSE_POINT;
    if (!(sx.stx_mode & S_IWUSR))
        attributes |= QX_FILE_ATTRIBUTE_READONLY;
    info->attributes = attributes ? attributes : QX_FILE_ATTRIBUTE_NORMAL;
    info->creation_time = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
    info->access_time = sx.stx_atime.tv_sec;
    info->write_time = sx.stx_mtime.tv_sec;
    info->volume_serial = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    info->index_high = static_cast<uint32_t>(sx.stx_ino >> 32);
    info->index_low = static_cast<uint32_t>(sx.stx_ino);
    info->size = sx.stx_size;
    info->link_count = sx.stx_nlink;
}

int open_copy_destination_at(int dirfd, const char* path, mode_t mode)
{
    int fd = openat(dirfd, path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0)
        qx_save_last_error();
    return fd;
}

}  // namespace qx_file_detail

using namespace qx_file_detail;

namespace {

bool stat_path(const char* path, struct stat& st)
{
    if (!path_ok(path))
        return false;
    if (stat(path, &st) != 0) {
        qx_save_last_error();
        return false;
    }
    return true;
}

// A path opened for a change of its own inode, never through a link.
int open_nofollow(const char* path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        qx_save_last_error();
    return fd;
}

}  // namespace

int qx_file_open(const char* path, int flags, int mode)
{
    if (!path_ok(path))
        return -1;
    flags |= O_CLOEXEC;
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)))
        flags |= O_NOFOLLOW;
    int fd = open(path, flags, static_cast<mode_t>(mode));
    if (fd < 0)
        qx_save_last_error();
    return fd;
}

qx_read_result qx_file_read_regular(const char* path, size_t max_size, bool only_ours, std::string& out,
                                    bool follow_link)
{
    if (!path_ok(path))
        return QX_READ_UNOPENED;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int e = errno;
        qx_save_last_error();
        return e == ENOENT || e == ENOTDIR ? QX_READ_MISSING : e == ELOOP ? QX_READ_LINK : QX_READ_UNOPENED;
    }
    struct stat st {};
    qx_read_result result = QX_READ_FAILED;
    if (fstat(fd, &st) != 0) {
        qx_save_last_error();
    } else if (!S_ISREG(st.st_mode)) {
        result = QX_READ_NOT_REGULAR;
    } else if (only_ours && ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        result = QX_READ_NOT_OURS;
    } else if (static_cast<unsigned long long>(st.st_size) > max_size) {
        result = QX_READ_TOO_LARGE;
    } else {
        // One byte more than the size: a file that grew meanwhile is not cut.
        std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
        const ssize_t got = read_full(fd, text.data(), text.size());
        if (got == st.st_size) {
            text.resize(static_cast<size_t>(got));
            out.swap(text);
            result = QX_READ_OK;
        } else if (got > st.st_size) {
            result = QX_READ_FAILED;
        } else {
            qx_save_last_error();
        }
    }
    close(fd);
    return result;
}

const char* qx_read_result_text(qx_read_result result)
{
    switch (result) {
    case QX_READ_OK:
        return "read";
    case QX_READ_MISSING:
        return "it is missing";
    case QX_READ_LINK:
        return "it is a link";
    case QX_READ_NOT_REGULAR:
        return "it is not a file";
    case QX_READ_NOT_OURS:
        return "another account can change it";
    case QX_READ_TOO_LARGE:
        return "it is too large";
    case QX_READ_UNOPENED:
        return "it cannot be opened";
    default:
        return "it cannot be read";
    }
}

int qx_file_read(int fd, void* buffer, uint32_t count)
{
    if (fd < 0 || !buffer || count > INT_MAX)
        return -1;
    return static_cast<int>(read_full(fd, buffer, count));
}

int qx_file_write(int fd, const void* buffer, uint32_t count)
{
    if (fd < 0 || !buffer || count > INT_MAX)
        return -1;
    return write_full(fd, buffer, count) ? static_cast<int>(count) : -1;
}

int qx_file_close(int fd)
{
    if (fd < 0)
        return -1;
    if (close(fd) != 0) {
        qx_save_last_error();
        return -1;
    }
    return 0;
}

int qx_file_exists(const char* path)
{
    struct stat st;
    return stat_path(path, st) ? 0 : -1;
}

uint32_t qx_file_get_size(const char* path)
{
    struct stat st;
    if (!stat_path(path, st))
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
}

int64_t qx_file_get_mtime(const char* path)
{
    struct stat st;
    if (!stat_path(path, st))
        return -1;
    return static_cast<int64_t>(st.st_mtime);
}

int64_t qx_file_get_ctime(const char* path)
{
    if (!path_ok(path))
        return -1;
    struct statx sx;
    if (statx(AT_FDCWD, path, 0, STATX_BTIME | STATX_CTIME, &sx) != 0) {
        qx_save_last_error();
        return -1;
    }
    if (sx.stx_mask & STATX_BTIME)
        return sx.stx_btime.tv_sec;
    return sx.stx_ctime.tv_sec;
}

int qx_file_get_info(const char* path, qx_file_info* info)
{
    if (!path_ok(path) || !info)
        return -1;
    // O_PATH opens directories too and has no side effect on devices or fifos.
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        qx_save_last_error();
        return -1;
    }
    struct statx sx;
    int rc = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx);
    if (rc != 0) {
        qx_save_last_error();
        QX_LOG(QX_LOG_DEBUG, "qx_file_get_info", "Could not get the file information of '%s' : '%d'",
               path, qx_get_last_error());
        close(fd);
        return -1;
    }
    close(fd);
    info_from_statx(sx, info);
    QX_LOG(QX_LOG_DEBUG, "qx_file_get_info",
           "Given file vol no : '%d', high ind : '%d' and low ind : '%d'",
           static_cast<int>(info->volume_serial), static_cast<int>(info->index_high),
           static_cast<int>(info->index_low));
    return 0;
}

int qx_file_inodes_match(const qx_file_info* a, const qx_file_info* b)
{
    if (!a || !b) {
        QX_LOG(QX_LOG_DEBUG, "qx_file_inodes_match", "Improper inputs");
        return -1;
    }
    return (a->volume_serial == b->volume_serial && a->index_high == b->index_high &&
            a->index_low == b->index_low)
               ? 0
               : -1;
}

int qx_file_is_reparse_point(const char* path)
{
    struct stat st;
    if (!path_ok(path) || lstat(path, &st) != 0)
        return -1;
    return S_ISLNK(st.st_mode) ? 0 : -1;
}

int qx_file_is_readonly(const char* path)
{
    struct stat st;
    if (!stat_path(path, st))
        return -1;
    return (st.st_mode & S_IWUSR) ? -1 : 0;
}

int qx_file_clear_readonly(const char* path)
{
    if (!path_ok(path))
        return -1;
    int fd = open_nofollow(path);
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = -1;
    if (fstat(fd, &st) == 0 && fchmod(fd, (st.st_mode & 07777) | S_IWUSR) == 0)
        rc = 0;
    else
        qx_save_last_error();
    close(fd);
    return rc;
}

int qx_file_delete(const char* path)
{
    if (!path_ok(path))
        return -1;
    if (unlink(path) != 0) {
        qx_save_last_error();
        return -1;
    }
    return 0;
}

int qx_file_remove(const char* path)
{
    return qx_file_delete(path);
}

int qx_file_rename(const char* old_path, const char* new_path)
{
    if (!path_ok(old_path) || !path_ok(new_path))
        return -1;
    // rename(2) replaces the target in one step: no window without either file.
    if (rename(old_path, new_path) != 0) {
        qx_save_last_error();
        return -1;
    }
    return 0;
}

int qx_file_rename_with_tries(const char* old_path, const char* new_path, int attempts,
                              int delay_ms)
{
    if (attempts < 1 || delay_ms < 1)
        return -1;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) {
            QX_LOG(QX_LOG_WARN, "qx_file_rename_with_tries",
                   "unable to rename file (%s) retrying in %d milliseconds.",
                   old_path ? old_path : "", delay_ms);
            qx_sleep_ms(delay_ms);
        }
        if (qx_file_rename(old_path, new_path) == 0)
            return 0;
    }
    QX_LOG(QX_LOG_ERROR, "qx_file_rename_with_tries", "unable to rename file (%s) after %d attempts.",
           old_path ? old_path : "", attempts);
    return -1;
}

int qx_file_copy(const char* source, const char* destination)
{
    if (!path_ok(source) || !path_ok(destination))
        return -1;
    int in = open(source, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0) {
        qx_save_last_error();
        return -1;
    }
    struct stat st;
    if (fstat(in, &st) != 0) {
        qx_save_last_error();
        close(in);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        // A directory has no bytes to copy; fail before a destination exists.
        qx_set_last_error(EISDIR);
        close(in);
        return -1;
    }
    int out = open_copy_destination_at(AT_FDCWD, destination, st.st_mode & 0777);
    if (out < 0) {
        close(in);
        return -1;
    }
    bool ok = copy_fd(in, out);
    close(in);
    if (close(out) != 0) {
        qx_save_last_error();
        ok = false;
    }
    return ok ? 0 : -1;
}

int qx_file_set_everyone_acl(const char* path)
{
    if (!path_ok(path))
        return -1;
    int fd = open_nofollow(path);
    if (fd < 0)
        return -1;
    int rc = fchmod(fd, 0644) == 0 ? 0 : -1;
    if (rc != 0)
        qx_save_last_error();
    close(fd);
    return rc;
}
