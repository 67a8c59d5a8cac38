// A child program for the process tests. Without an argument it knows it
// waits until it is killed; unknown arguments (the options the agent passes)
// are ignored. Its argument vector and environment are read by the tests from
// /proc, as the kernel holds them.
//   mark=<path>  first writes its pid to the file
//   sleepms=<n>  waits n milliseconds, then exits
//   exit=<n>     exits with n (after sleepms, when given)
//   raise=<n>    ends by signal n (after sleepms, when given)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("mark=", 0) == 0) {
            std::string pid = std::to_string(getpid());
            int fd = open(a.c_str() + 5, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ssize_t n = write(fd, pid.data(), pid.size());
                (void)n;
                close(fd);
            }
        }
    }
    int code = -1, sleep_ms = -1, sig = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("exit=", 0) == 0)
            code = std::atoi(a.c_str() + 5);
        else if (a.rfind("sleepms=", 0) == 0)
            sleep_ms = std::atoi(a.c_str() + 8);
        else if (a.rfind("raise=", 0) == 0)
            sig = std::atoi(a.c_str() + 6);
    }
    if (sleep_ms > 0)
        usleep(static_cast<useconds_t>(sleep_ms) * 1000);
    if (sig > 0) {
        signal(sig, SIG_DFL);
        raise(sig);
    }
    if (code >= 0 || sleep_ms >= 0)
        return code >= 0 ? code : 0;
    for (;;)
        pause();
}
