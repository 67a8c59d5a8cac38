// Runs the agent (argv[0] "lukovaagent.exe") with a thread beside it that
// waits for the service's two named events and prints the name of each as it
// becomes signalled: "SysResumeEvent", "UserLogin".
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "liblutav/liblukova.h"
#include "platform/named_event.h"

namespace {

const char* const kNames[] = {
    "Global\\{c74c645c-02de-410c-9810-6d58819b9146-SysResumeEvent}",
    "Global\\{c74c645c-02de-410c-9810-6d58819b9146-UserLogin}",
};
const char* const kShort[] = {"SysResumeEvent", "UserLogin"};

void* observe(void*) {
    plat::NamedEvent* events[2] = {nullptr, nullptr};
    bool reported[2] = {false, false};
    for (;;) {
        for (int i = 0; i < 2; ++i) {
            if (events[i] == nullptr) events[i] = plat::named_event_open(kNames[i]);
            if (events[i] == nullptr || reported[i]) continue;
            pollfd p = {plat::named_event_fd(events[i]), POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                std::printf("%s\n", kShort[i]);
                std::fflush(stdout);
                reported[i] = true;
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
