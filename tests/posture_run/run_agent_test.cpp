// scripts/run-agent as a user runs it: its console shows the run up to the
// verdict, and Ctrl-C (SIGINT to its process group) ends it with the agent's
// status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(RunAgent, TheConsoleShowsAccessGrantedAndCtrlCEndsTheRun)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        setenv("LUKOVA_BUILD_DIR", LUKOVA_BINARY_DIR, 1);
        execl("/bin/sh", "sh", LUKOVA_SOURCE_DIR "/scripts/run-agent", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    setpgid(pid, pid);
    FILE* f = fdopen(out[0], "r");
    std::string console;
    std::atomic<bool> granted = false;  // the watchdog reads it
    const auto end = std::chrono::steady_clock::now() + 120s;
    char line[4096];
    // The time limit holds even when nothing comes.
    std::thread watchdog([&] {
        while (!granted && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
        if (!granted)
            kill(-pid, SIGKILL);
    });
    while (!granted && fgets(line, sizeof line, f)) {
        console += line;
        granted = std::string(line).find("verdict: access granted") != std::string::npos;
    }
    watchdog.join();
    ASSERT_TRUE(granted) << console;
    kill(-pid, SIGINT);
    while (fgets(line, sizeof line, f))
        console += line;
    fclose(f);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << console;
    EXPECT_EQ(WEXITSTATUS(status), 0) << console;
    for (const char* shown : {"status: Scanning system ...", "answer: OK (", "status: Network access allowed. | Compliant.",
                              "exit: the user leaves", "stage: agent service stopped with status 0"})
        EXPECT_NE(console.find(shown), std::string::npos) << shown << "\n" << console;
}

}  // namespace
