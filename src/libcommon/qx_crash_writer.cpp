// Everything here may run inside a fatal signal's handler: only system calls
// and plain arithmetic on static storage, no allocation, no locks, no stdio.
#include "libcommon/qx_crash_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "libcommon/qx_crash.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
constexpr size_t kPathMax = 4096;
constexpr size_t kStackMax = 64 * 1024;
constexpr size_t kAltStackSize = 64 * 1024;

struct State {
    char folder[kPathMax];
    char version[128];
    long utc_offset;  // of local time, at installation
    struct sigaction previous[65];
    bool has_previous[65];
};

State g_state;
std::atomic<qx_crash_bundle_step> g_bundle_step{nullptr};
std::atomic<int> g_in_handler{0};
alignas(16) char g_alt_stack[kAltStackSize];

// ---- text without stdio ----

// Appends text at *pos; false when it does not fit (with its terminator).
bool put(char* out, size_t size, size_t* pos, const char* text) {
    size_t n = strlen(text);
    if (*pos + n + 1 > size) return false;
    memcpy(out + *pos, text, n);
    *pos += n;
    out[*pos] = '\0';
    return true;
}

// The number in decimal with at least `width` digits.
bool put_number(char* out, size_t size, size_t* pos, long long value, int width) {
    char digits[24];
    int n = 0;
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width) digits[n++] = '0';
    char text[26];
    int t = 0;
    if (value < 0) text[t++] = '-';
    while (n > 0) text[t++] = digits[--n];
    text[t] = '\0';
    return put(out, size, pos, text);
}

// "YYYYMMDDhhmmss" of the local time.
bool put_stamp(char* out, size_t size, size_t* pos, long long local) {
    long long days = local / 86400, secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    int y, m, d;
    qx_civil_from_days(days, &y, &m, &d);
    return put_number(out, size, pos, y, 4) && put_number(out, size, pos, m, 2) &&
           put_number(out, size, pos, d, 2) && put_number(out, size, pos, secs / 3600, 2) &&
           put_number(out, size, pos, secs / 60 % 60, 2) && put_number(out, size, pos, secs % 60, 2);
}

// ---- the dump ----

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool record(int fd, uint32_t type, const void* data, uint32_t length) {
    uint32_t head[2] = {type, length};
    return write_all(fd, head, sizeof head) && (length == 0 || write_all(fd, data, length));
}

// A record whose length is known only after its data: the header goes first
// with length 0 and is corrected at the end.
struct OpenRecord {
    int fd;
    off_t header;
    uint32_t length;
};

bool begin_record(int fd, uint32_t type, OpenRecord* r) {
    r->fd = fd;
    r->length = 0;
    r->header = lseek(fd, 0, SEEK_CUR);
    return r->header >= 0 && record(fd, type, nullptr, 0);
}

bool end_record(OpenRecord* r) {
    off_t end = lseek(r->fd, 0, SEEK_CUR);
    if (end < 0 || lseek(r->fd, r->header + 4, SEEK_SET) < 0 || !write_all(r->fd, &r->length, 4)) return false;
    return lseek(r->fd, end, SEEK_SET) == end;
}

// Copies memory of this process into the file; the kernel reports an address
// that is not mapped (EFAULT) instead of faulting, so the copy stops there.
void stack_record(int fd, uintptr_t from) {
    OpenRecord r;
    if (!begin_record(fd, QX_CRASH_RECORD_STACK, &r)) return;
    uint64_t start = from;
    if (!write_all(fd, &start, sizeof start)) return;
    r.length = sizeof start;
    const long page = 4096;
    uintptr_t p = from;
    while (p - from < kStackMax) {
        size_t chunk = static_cast<size_t>(page - static_cast<long>(p % page));
        if (p - from + chunk > kStackMax) chunk = kStackMax - (p - from);
        // The system call itself, never a wrapper that may first check the
        // range (a sanitizer's does, and stack frames have poisoned parts).
        ssize_t n = syscall(SYS_write, fd, reinterpret_cast<const void*>(p), chunk);
        if (n <= 0) break;
        r.length += static_cast<uint32_t>(n);
        p += static_cast<uintptr_t>(n);
        if (static_cast<size_t>(n) < chunk) break;
    }
    end_record(&r);
}

void maps_record(int fd) {
    int in = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    OpenRecord r;
    if (begin_record(fd, QX_CRASH_RECORD_MAPS, &r)) {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !write_all(fd, buffer, static_cast<size_t>(n))) break;
            r.length += static_cast<uint32_t>(n);
        }
        end_record(&r);
    }
    close(in);
}

void write_dump(int sig, const siginfo_t* info, const void* context) {
    char exe[kPathMax];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';

    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);

    char target[kPathMax];
    size_t pos = 0;
    target[0] = '\0';
    struct stat st {};
    bool ok;
    if (g_state.folder[0] != '\0' && stat(g_state.folder, &st) == 0 && S_ISDIR(st.st_mode)) {
        const char* slash = strrchr(exe, '/');
        const char* name = slash != nullptr ? slash + 1 : exe;
        if (*name == '\0') return;
        ok = put(target, sizeof target, &pos, g_state.folder) && put(target, sizeof target, &pos, "/") &&
             put(target, sizeof target, &pos, name);
    } else {
        ok = put(target, sizeof target, &pos, exe);
    }
    ok = ok && put(target, sizeof target, &pos, "_") && put(target, sizeof target, &pos, g_state.version) &&
         put(target, sizeof target, &pos, "_") &&
         put_stamp(target, sizeof target, &pos, static_cast<long long>(now.tv_sec) + g_state.utc_offset) &&
         put(target, sizeof target, &pos, ".mdmp");
    if (!ok) return;

    // Replaces a dump of the same second; a link planted in its place is
    // removed, never followed.
    unlink(target);
    int fd = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;

    struct {
        char magic[8];
        uint32_t version;
        uint32_t size;
    } header;
    memcpy(header.magic, QX_CRASH_MAGIC, sizeof header.magic);
    header.version = 1;
    header.size = sizeof header;
    static_assert(sizeof header == 16);
    write_all(fd, &header, sizeof header);

    struct {
        int32_t signal, code, error, pid, tid, reserved;
        uint64_t address;
        int64_t time, offset;
    } crash;
    static_assert(sizeof crash == 48);
    crash.signal = sig;
    crash.code = info != nullptr ? info->si_code : 0;
    crash.error = info != nullptr ? info->si_errno : 0;
    crash.pid = static_cast<int32_t>(getpid());
    crash.tid = static_cast<int32_t>(syscall(SYS_gettid));
    crash.reserved = 0;
    crash.address = info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    crash.time = now.tv_sec;
    crash.offset = g_state.utc_offset;
    record(fd, QX_CRASH_RECORD_CRASH, &crash, sizeof crash);

#if defined(__x86_64__)
    if (context != nullptr) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        struct {
            uint32_t machine, count;
            uint64_t values[NGREG];
        } regs;
        regs.machine = 62;
        regs.count = NGREG;
        for (int i = 0; i < NGREG; ++i) regs.values[i] = static_cast<uint64_t>(uc->uc_mcontext.gregs[i]);
        record(fd, QX_CRASH_RECORD_REGISTERS, &regs, sizeof regs);
        stack_record(fd, static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]));
    }
#else
    (void)context;
#endif
    maps_record(fd);

    char program[kPathMax + sizeof g_state.version + 2];
    size_t exe_len = strlen(exe), version_len = strlen(g_state.version);
    memcpy(program, exe, exe_len + 1);
    memcpy(program + exe_len + 1, g_state.version, version_len + 1);
    record(fd, QX_CRASH_RECORD_PROGRAM, program, static_cast<uint32_t>(exe_len + version_len + 2));
    record(fd, QX_CRASH_RECORD_END, nullptr, 0);
    close(fd);
}

void crash_handler(int sig, siginfo_t* info, void* context) {
    // A second thread that crashes meanwhile waits: the first one ends the process.
    if (g_in_handler.exchange(1) != 0) {
        for (;;) {
            struct timespec t = {1, 0};
            nanosleep(&t, nullptr);
        }
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : kSignals) sigaction(s, &dfl, nullptr);

    if (sig != SIGTRAP) write_dump(sig, info, context);
    if (qx_crash_bundle_step step = g_bundle_step.load()) step();

    if (sig > 0 && sig < 65 && g_state.has_previous[sig]) {
        const struct sigaction& prev = g_state.previous[sig];
        if (prev.sa_flags & SA_SIGINFO)
            prev.sa_sigaction(sig, info, context);
        else
            prev.sa_handler(sig);
    }
    // Pending until the handler returns, then the default action ends the
    // process with the signal (a fault would also recur; a breakpoint would not).
    raise(sig);
}

}  // namespace

void qx_crash_set_bundle_step(qx_crash_bundle_step step) { g_bundle_step.store(step); }

int qx_crash_writer_install(const char* folder, const char* version) {
    size_t n = folder != nullptr ? strlen(folder) : 0;
    if (n >= sizeof g_state.folder) n = 0;
    memcpy(g_state.folder, folder != nullptr ? folder : "", n);
    g_state.folder[n] = '\0';
    while (n > 1 && g_state.folder[n - 1] == '/') g_state.folder[--n] = '\0';
    n = version != nullptr ? strlen(version) : 0;
    if (n >= sizeof g_state.version) n = sizeof g_state.version - 1;
    memcpy(g_state.version, version != nullptr ? version : "", n);
    g_state.version[n] = '\0';

    // localtime_r may take locks and read files: only here, never at the crash.
    time_t now = time(nullptr);
    struct tm local {};
    g_state.utc_offset = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;

    // A stack overflow can be reported only from a stack of its own.
    stack_t current {};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t alt {};
        alt.ss_sp = g_alt_stack;
        alt.ss_size = sizeof g_alt_stack;
        sigaltstack(&alt, nullptr);
    }

    bool any_previous = false;
    struct sigaction action {};
    action.sa_sigaction = crash_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) {
        struct sigaction old {};
        if (sigaction(s, &action, &old) != 0) continue;
        // Installing twice must not make the handler its own predecessor.
        bool handler = (old.sa_flags & SA_SIGINFO) ? old.sa_sigaction != crash_handler
                                                   : (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
        if (handler) {
            g_state.previous[s] = old;
            g_state.has_previous[s] = true;
        } else if (!(old.sa_flags & SA_SIGINFO)) {
            g_state.has_previous[s] = false;
        }
        any_previous = any_previous || g_state.has_previous[s];
    }
    return any_previous ? 0 : 1;
}
