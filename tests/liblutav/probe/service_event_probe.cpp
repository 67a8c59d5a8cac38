// Runs the agent (argv[0] "lukovaagent.exe") with a thread beside it that
// reports the service's two named events, printing the name of each as it
// becomes signalled: "SysResumeEvent", "UserLogin" (and "Listening" once it
// listens for the log-on).
//
// The agent's own listeners reset the events as soon as its loop sees them
// (the log-on listener and the discovery runner), so both are heard the way
// the agent hears them, on the agent's loop: a callback registered with the
// process's log-on listener, and a handle event of its own on the resume
// event, which the loop reports in the same turn as the runner's.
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
plat::NamedEvent* g_resume = nullptr;  // loop thread

void report_login(void*) {
    std::printf("UserLogin\n");
    std::fflush(stdout);
}

void report_resume(void*, int, loop_event* event) {
    std::printf("SysResumeEvent\n");
    std::fflush(stdout);
    event_set_active(event, 0);
}

// On the loop: registers with the log-on listener and on the resume event
// once both can be had.
void listen_cb(void*, int, loop_event*) {
    if (g_listening) return;
    if (g_resume == nullptr) g_resume = plat::named_event_open(kResume);
    if (g_resume == nullptr) return;
    if (UserLoginMonitor* m = UserLoginMonitor::GetInstance()) {
        m->RegisterCallback(report_login, nullptr);
        loop_event* e = event_loop_add_event(report_resume, nullptr, plat::named_event_fd(g_resume));
        event_set_flag(e, EV_WIN);
        g_listening = true;
        std::printf("Listening\n");
        std::fflush(stdout);
    }
}

void* observe(void*) {
    // Until the agent's loop has taken the registration.
    while (!g_listening) {
        event_loop_add_immediate(listen_cb, nullptr);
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
    pthread_detach(thread);  // it ends by itself; nobody waits for it
    char name[] = "lukovaagent.exe";
    char* argv[] = {name, nullptr};
    return liblukova_main(1, argv);
}
