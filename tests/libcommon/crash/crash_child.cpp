// A program that installs the crash handler the way the library's entry does
// and then crashes as its first argument says. Built twice: linked with the
// libraries (the full path: settings, the signed bundle tool) and, with
// CRASH_CHILD_PLAIN, from the handler's own sources without sanitizers, so
// that the C library's allocator is the one whose lock it crashes under.
//
//   crash_child segv|abort|trap|overflow|chain|nofolder
//   crash_child_plain malloc-lock|malloc-lock-unsafe <dump folder> <bundle folder> <tool>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcommon/qx_crash.h"
#include "libtavcommon/FerroBundleCore.h"
#ifdef CRASH_CHILD_PLAIN
#include "libcommon/qx_crash_writer.h"
#else
#include "libtavcommon/AutomatedFERROCollector.h"
#include "libcommon/qx_path.h"
#endif

extern "C" {

// Not instrumented: the store itself must fault.
__attribute__((noinline, no_sanitize("undefined"))) void lk_crash_here(volatile int* p) {
    *p = 42;
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void lk_abort_here() {
    abort();
    asm volatile("");
}

// Deep enough for any stack: the limit comes from the caller.
__attribute__((noinline)) int lk_recurse(int depth, int limit) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (depth == limit) return pad[0];
    return lk_recurse(depth + 1, limit) + pad[0];
}

}  // extern "C"

namespace {

void say(const char* text) { (void)!write(1, text, strlen(text)); }

#ifdef CRASH_CHILD_PLAIN
// A stream whose every write faults: the C library calls it with its locks held.
ssize_t faulting_write(void*, const char*, size_t) {
    lk_crash_here(nullptr);
    return -1;
}

void* idle(void*) {
    for (;;) pause();
    return nullptr;
}

// What a careless handler would do: take the allocator's lock.
void unsafe_step() {
    void* p = malloc(50000);
    say(p != nullptr ? "unsafe step allocated\n" : "unsafe step failed\n");
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
#ifdef CRASH_CHILD_PLAIN
    if (argc < 5) return 2;
    // With a second thread the allocator takes its arena's lock on every call
    // (a single-threaded process skips it).
    pthread_t other;
    pthread_create(&other, nullptr, idle, nullptr);
    qx_crash_writer_install(argv[2], "9.8.7");
    int tool = open(argv[4], O_RDONLY | O_CLOEXEC);
    ferro_core::arm_crash_path(argv[3], 2, tool, argv[4], 0);
    qx_crash_set_bundle_step(mode == "malloc-lock-unsafe" ? unsafe_step : ferro_core::crash_step);
    cookie_io_functions_t io{};
    io.write = faulting_write;
    FILE* bad = fopencookie(nullptr, "w", io);
    setvbuf(bad, nullptr, _IONBF, 0);
    stderr = bad;
    say("crashing\n");
    malloc_stats();  // prints to stderr while holding the main arena's lock
    return 3;
#else
    auto previous_handler = [](int, siginfo_t*, void*) { say("previous ran\n"); };
    if (mode == "chain") {
        struct sigaction a {};
        a.sa_sigaction = previous_handler;
        a.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &a, nullptr);
    }
    int32_t rc = qx_crash_handler_install();
    CAutomatedFERROCollector::armCrashPath();
    std::printf("install %d\n", rc);
    std::fflush(stdout);
    if (mode == "nofolder") {
        char folder[4096];
        if (qx_path_get_temp_dir(folder, sizeof folder) == 0) {
            std::string cmd = std::string("rm -rf '") + folder + "'";
            if (std::system(cmd.c_str()) != 0) return 4;
        }
    }
    if (mode == "segv" || mode == "chain" || mode == "nofolder") lk_crash_here(nullptr);
    if (mode == "abort") lk_abort_here();
    if (mode == "trap") asm volatile("int3");
    if (mode == "overflow") return lk_recurse(0, argc > 100 ? 0 : 1 << 30);
    say("still alive\n");
    return 0;
#endif
}
