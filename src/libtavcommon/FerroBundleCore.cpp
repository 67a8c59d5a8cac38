// Runs inside fatal signal handlers too: system calls and arithmetic only.
#include "libtavcommon/FerroBundleCore.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "libcommon/qx_crash_writer.h"

extern char** environ;

namespace ferro_core {
namespace {

constexpr size_t kPathMax = 4096;
constexpr size_t kPrefixLength = sizeof kBundlePrefix - 1;

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Calls fn(dirfd, name) for every entry but "." and ".."; -1 with errno when
// the folder cannot be listed.
template <typename F>
int walk(const char* folder, F&& fn) {
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    alignas(8) char buffer[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n < 0) {
            int e = errno;
            close(dir);
            errno = e;
            return -1;
        }
        if (n == 0) break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<linux_dirent64*>(buffer + off);
            off += d->d_reclen;
            if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
            fn(dir, d->d_name);
        }
    }
    close(dir);
    return 0;
}

bool is_bundle(const char* name) { return strncmp(name, kBundlePrefix, kPrefixLength) == 0; }

int fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// The order of a folder listing: by name without case, then length, then bytes.
bool listed_before(const char* a, const char* b) {
    size_t na = strlen(a), nb = strlen(b);
    for (size_t i = 0; i < na && i < nb; ++i) {
        int ca = fold(static_cast<unsigned char>(a[i])), cb = fold(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb;
    }
    if (na != nb) return na < nb;
    return strcmp(a, b) < 0;
}

long long creation_time(int dir, const char* name) {
    struct statx sx {};
    if (statx(dir, name, 0, STATX_BTIME | STATX_CTIME, &sx) != 0) return -1;
    return (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
}

bool append(char* out, size_t size, size_t* pos, const char* text) {
    size_t n = strlen(text);
    if (*pos + n + 1 > size) return false;
    memcpy(out + *pos, text, n);
    *pos += n;
    out[*pos] = '\0';
    return true;
}

void two_digits(int v, char* out) {
    out[0] = static_cast<char>('0' + (v / 10) % 10);
    out[1] = static_cast<char>('0' + v % 10);
}

// The crash path's plan, written before the crash and only read during it.
struct Plan {
    char folder[kPathMax];
    char tool_path[kPathMax];
    char bundle[kPathMax];
    int rollover;
    int tool_fd;
    long utc_offset;
};

Plan g_plan;
std::atomic<bool> g_armed{false};

}  // namespace

int count_bundles(const char* folder, int* count) {
    *count = 0;
    int n = 0;
    int rc = walk(folder, [&](int, const char* name) {
        if (is_bundle(name)) ++n;
    });
    if (rc == 0) *count = n;
    return rc;
}

int remove_oldest_bundle(const char* folder, char* path, size_t size) {
    char oldest[256] = "";
    bool found = false;
    long long oldest_time = 0;
    int rc = walk(folder, [&](int dir, const char* name) {
        if (!is_bundle(name) || strlen(name) >= sizeof oldest) return;
        long long t = creation_time(dir, name);
        if (!found || t < oldest_time || (t == oldest_time && listed_before(name, oldest))) {
            found = true;
            oldest_time = t;
            memcpy(oldest, name, strlen(name) + 1);
        }
    });
    if (rc != 0) return -1;
    if (path != nullptr && size > 0) {
        size_t pos = 0;
        path[0] = '\0';
        if (!(append(path, size, &pos, folder) && append(path, size, &pos, "/") && append(path, size, &pos, oldest)))
            path[0] = '\0';
    }
    if (!found) {
        errno = ENOENT;
        return -2;
    }
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -2;
    int removed = unlinkat(dir, oldest, 0);
    int e = errno;
    close(dir);
    errno = e;
    return removed == 0 ? 0 : -2;
}

void format_stamp(int month, int day, int hour, int minute, char* out) {
    out[0] = '_';
    two_digits(month, out + 1);
    two_digits(day, out + 3);
    out[5] = '_';
    two_digits(hour, out + 6);
    two_digits(minute, out + 8);
    out[10] = '\0';
}

void arm_crash_path(const char* folder, int rollover, int tool_fd, const char* tool_path, long utc_offset) {
    g_armed.store(false);
    size_t n = folder != nullptr ? strlen(folder) : 0;
    if (n >= sizeof g_plan.folder) n = 0;
    memcpy(g_plan.folder, folder != nullptr ? folder : "", n);
    g_plan.folder[n] = '\0';
    n = tool_path != nullptr ? strlen(tool_path) : 0;
    if (n >= sizeof g_plan.tool_path) n = 0;
    memcpy(g_plan.tool_path, tool_path != nullptr ? tool_path : "", n);
    g_plan.tool_path[n] = '\0';
    g_plan.rollover = rollover;
    g_plan.tool_fd = tool_fd;
    g_plan.utc_offset = utc_offset;
    g_armed.store(true);
}

void crash_step() {
    if (!g_armed.load() || g_plan.rollover <= 0 || g_plan.folder[0] == '\0') return;

    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    long long local = static_cast<long long>(now.tv_sec) + g_plan.utc_offset;
    long long days = local / 86400, secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    int year, month, day;
    qx_civil_from_days(days, &year, &month, &day);
    char stamp[11];
    format_stamp(month, day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), stamp);
    size_t pos = 0;
    if (!(append(g_plan.bundle, sizeof g_plan.bundle, &pos, g_plan.folder) &&
          append(g_plan.bundle, sizeof g_plan.bundle, &pos, "/") &&
          append(g_plan.bundle, sizeof g_plan.bundle, &pos, kBundlePrefix) &&
          append(g_plan.bundle, sizeof g_plan.bundle, &pos, stamp) &&
          append(g_plan.bundle, sizeof g_plan.bundle, &pos, ".zip"))) {
        return;
    }

    int count = 0;
    if (count_bundles(g_plan.folder, &count) != 0) return;
    for (; count >= g_plan.rollover; --count)
        if (remove_oldest_bundle(g_plan.folder, nullptr, 0) != 0) return;
    if (g_plan.tool_fd < 0) return;

    static char dst[] = "-dst";
    char* argv[] = {g_plan.tool_path, dst, g_plan.bundle, nullptr};
    // A bare clone: fork() would first run the process's fork handlers, which
    // take the allocator's locks.
    long pid = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid != 0) return;  // the parent does not wait for the tool

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < 65; ++s)
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
    // Started as every launch is: a session of its own, and nothing of the
    // crashing process's descriptors (the checked tool's own stays open
    // until the exec, which closes it).
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    syscall(SYS_execveat, g_plan.tool_fd, "", argv, environ, AT_EMPTY_PATH);
    _exit(127);
}

}  // namespace ferro_core
