// Runs the agent (argv[0] "lukovaagent.exe") with a thread beside it that
// reports the service's two named events, printing the name of each as it
// becomes signalled: "SysResumeEvent", "UserLogin" (and "Listening" once it
// listens for the log-on).
//
// The agent's own log-on listener resets the log-on event as soon as its loop
// sees it, so that one is heard the way the agent hears it: a callback
// registered with the process's log-on listener, on the agent's loop.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "libcommon/eventloop/eventloop.h"
#include "libcommoncpp/UserLoginMonitor.h"
#include "liblutav/liblukova.h"
#include "platform/named_event.h"

namespace {

const char kResume[] = "Global\\{c74c645c-02de-410c-9810-6d58819b9146-SysResumeEvent}";

std::atomic<bool> g_listening{false};  // set on the loop

void report_login(void*) {
    std::printf("UserLogin\n");
    std::fflush(stdout);
}

// On the loop: registers with the log-on listener once it can be had.
void listen_cb(void*, int, loop_event*) {
    if (g_listening) return;
    if (UserLoginMonitor* m = UserLoginMonitor::GetInstance()) {
        m->RegisterCallback(report_login, nullptr);
        g_listening = true;
        std::printf("Listening\n");
        std::fflush(stdout);
    }
}

void* observe(void*) {
    plat::NamedEvent* resume = nullptr;
    bool reported = false;
    for (;;) {
        // Until the agent's loop has taken the registration.
        if (!g_listening) event_loop_add_immediate(listen_cb, nullptr);
        if (resume == nullptr) resume = plat::named_event_open(kResume);
        if (resume != nullptr && !reported) {
            pollfd p = {plat::named_event_fd(resume), POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                std::printf("SysResumeEvent\n");
                std::fflush(stdout);
                reported = true;
            }
        }
        usleep(10000);
    }
    return nullptr;
}

}  // namespace

int main() {
    // The agent's own signal thread must be the only one to take them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t thread;
    pthread_create(&thread, nullptr, observe, nullptr);
    char name[] = "lukovaagent.exe";
    char* argv[] = {name, nullptr};
    return liblukova_main(1, argv);
}
