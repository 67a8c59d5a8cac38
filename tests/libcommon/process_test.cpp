// Process names, the parent and kill by name, against real child processes.
#include "libcommon/qx_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/lukova_root.h"

namespace {

pid_t start(const std::string& exe) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

TEST(Process, NamesComeFromTheExecutableNotTheShortCommandName) {
    lktest::LukovaRoot root;
    // Longer than the kernel's 15-character command name.
    std::string name = "lk-process-" + std::to_string(getpid()) + "-wispagent.exe";
    std::string exe = root / ("/" + name);
    std::filesystem::copy_file("/bin/sleep", exe);
    chmod(exe.c_str(), 0755);
    pid_t a = start(exe), b = start(exe);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    char buf[255];
    for (int i = 0; i < 200; ++i) {  // until the children have exec'd
        if (qx_get_process_name(a, buf, sizeof buf) == 0 && name == buf &&
            qx_get_process_name(b, buf, sizeof buf) == 0 && name == buf)
            break;
        usleep(10000);
    }
    ASSERT_EQ(qx_get_process_name(a, buf, sizeof buf), 0);
    EXPECT_EQ(name, buf);
    EXPECT_EQ(qx_get_process_name(a, buf, 5), -1);  // does not fit
    EXPECT_EQ(qx_get_process_name(0x7ffffff0, buf, sizeof buf), -1);

    EXPECT_EQ(qx_get_parent_pid(), getppid());

    EXPECT_EQ(qx_process_kill_by_name("lk-no-such-process.exe"), 0);
    EXPECT_EQ(qx_process_kill_by_name(nullptr), -1);
    EXPECT_EQ(qx_process_kill_by_name(name.c_str()), 0);
    for (pid_t p : {a, b}) {
        int status = 0;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
}

}  // namespace
