// Runs the agent service (argv[0] "lukovaagent.exe") and, once its loop and
// its log-on event exist, takes a UserLoginMonitor on that loop whose callback
// prints "UserLoginMonitor callback <n>" for the n-th log-on.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "libcommon/eventloop/eventloop.h"
#include "libcommoncpp/UserLoginMonitor.h"
#include "liblutav/liblukova.h"
#include "platform/named_event.h"

namespace {

int g_calls = 0;

void on_login(void*)
{
    std::printf("UserLoginMonitor callback %d\n", ++g_calls);
    std::fflush(stdout);
}

void take_monitor(void*, int, loop_event*)
{
    UserLoginMonitor* monitor = UserLoginMonitor::GetInstance();
    if (!monitor || monitor->RegisterCallback(on_login, nullptr) != 0) {
        std::printf("UserLoginMonitor failed\n");
    } else {
        std::printf("UserLoginMonitor listening\n");
    }
    std::fflush(stdout);
}

void* wait_for_agent(void*)
{
    for (;;) {
        plat::NamedEvent* event = plat::named_event_open("Global\\{c74c645c-02de-410c-9810-6d58819b9146-UserLogin}");
        plat::named_event_close(event);
        if (event && event_loop_serial() != 0 && event_loop_add_immediate(take_monitor, nullptr))
            return nullptr;
        usleep(10000);
    }
}

}  // namespace

int main()
{
    // The agent's own signal thread must be the only one to take them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t thread;
    pthread_create(&thread, nullptr, wait_for_agent, nullptr);
    char name[] = "lukovaagent.exe";
    char* argv[] = {name, nullptr};
    return liblukova_main(1, argv);
}
