// The posture launcher with real processes: a signed probe named
// "lukovaposture.exe" beside the test program stands for the posture process.
#include "module/PostureLauncher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libcommon/qx_process.h"
#include "libtavcommon/StoragePath.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/processes.h"
#include "support/testpki.h"

namespace {

using Strings = std::vector<std::string>;

// The position of the record in the captured log, or -1.
int position(uint32_t level, const std::string& text)
{
    // Level and whole text must match exactly, and the first match wins. The index lets a test
    // compare the order of two records, provided it clears the log first.
    const auto& r = lktest::log_records();
    for (size_t i = 0; i < r.size(); ++i)
        if (r[i].first == level && r[i].second == text)
            return static_cast<int>(i);
    return -1;
}

class PostureLauncher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The launcher starts only signed programs, so the test's own trust folder must be set
        // before any launch for the probe to be accepted.
        plat::sig::set_trust_dir(testpki::trust_dir());
        lktest::capture_log();
        path_ = StoragePath::GetBinPathWithFileName(1, "lukovaposture.exe");
    }
    void TearDown() override
    {
        // The process ids are kept by the launcher and not by the fixture, so a process left over
        // from a test that stopped early would carry over into the next one. Each kind has its own
        // record, hence both are tried.
        for (bool elevated : {false, true})
            if (posture_process_id(elevated))
                terminate_posture(elevated);
        plat::sig::set_trust_dir("");
        qx_log_free();
    }
    std::string path_;
};

TEST_F(PostureLauncher, TheElevatedProcessRunsOnceAndIsStoppedWhenItWillNotEnd)
{
    // The probe has to lie exactly where the launcher looks, or every later check would be about
    // another program.
    ASSERT_EQ(path_, POSTURE_PROBE);
    ASSERT_EQ(launch_elevated_posture(), 0);
    const uint32_t pid = posture_process_id(true);
    ASSERT_NE(pid, 0u);
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "Posture process path " + path_));
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "Launching elevated posture process (" + path_ + "), PID (" +
                                                 std::to_string(pid) + ")"));
    const pid_t p = static_cast<pid_t>(pid);
    EXPECT_EQ(lktest::started_cmdline(p), (Strings{path_, "--fullposture", "--elevated"}));
    // The four numbers are the real, effective, saved and file system user IDs. Zeros are
    // expected, so this test has to run as root.
    EXPECT_EQ(lktest::status_line(p, "Uid"), "0 0 0 0");  // the caller's own account
    EXPECT_TRUE(is_posture_process_running(true));
    EXPECT_FALSE(is_posture_process_running(false));  // nothing recorded

    // The refused launch must also leave the recorded id untouched, or the running process could
    // no longer be stopped.
    EXPECT_EQ(launch_elevated_posture(), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Elevated posture process (" + std::to_string(pid) +
                                                 ") is already running"));
    EXPECT_EQ(posture_process_id(true), pid);

    lktest::log_records().clear();
    terminate_posture(true);
    // The two spaces and the trailing space belong to the message, since position() compares the
    // whole text.
    const int terminating = position(QX_LOG_ERROR, "Terminating  posture process (" + std::to_string(pid) + ") ");
    const int stopped = position(QX_LOG_INFO, "Stopped posture process (" + std::to_string(pid) + ")");
    EXPECT_GE(terminating, 0);
    // Being greater than an index of 0 or more also proves that the second record exists.
    EXPECT_GT(stopped, terminating);
    EXPECT_EQ(position(QX_LOG_INFO, "Posture process (" + std::to_string(pid) + ") was stopped"), -1);
    EXPECT_EQ(posture_process_id(true), 0u);
    // A killed child stays in the process table as a zombie until it is reaped, so state "Z", the
    // third field of the stat line, counts as ended.
    EXPECT_FALSE(lktest::alive(p) && lktest::stat_field(p, 3) != "Z");
    uint32_t code = 0;
    EXPECT_EQ(qx_try_get_process_exit_code(pid, &code, 100, 10), 0);
    EXPECT_EQ(code, 1u);  // it was terminated

    lktest::log_records().clear();
    // With nothing recorded the id is 0: the call logs this and returns without stopping anything.
    terminate_posture(true);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Terminating  posture process (0) "));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Posture process was not running"));
}

TEST_F(PostureLauncher, AProcessThatEndsWithinTheGraceIsOnlyForgotten)
{
    ASSERT_EQ(launch_elevated_posture(), 0);
    const uint32_t pid = posture_process_id(true);
    // Sent by the test and not through the launcher, so that terminate_posture() finds a process
    // that is already ending and has no need to stop it.
    kill(static_cast<pid_t>(pid), SIGTERM);  // its own ending, as when it loses its link
    lktest::log_records().clear();
    terminate_posture(true);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Posture process (" + std::to_string(pid) + ") was stopped"));
    EXPECT_FALSE(lktest::logged(QX_LOG_INFO, "Stopped posture process (" + std::to_string(pid) + ")"));
    EXPECT_EQ(posture_process_id(true), 0u);
    uint32_t code = 0;
    EXPECT_EQ(qx_try_get_process_exit_code(pid, &code, 100, 10), 0);
    // 128 plus the signal number, here 128 + 15 = 143, marks an end by SIGTERM. Had the launcher
    // stopped it, the code would be 1 as in the test before.
    EXPECT_EQ(code, 128u + SIGTERM);  // not terminated by the launcher
}

// Makes the next process of the namespace get `pid` and starts `exe` there.
pid_t start_with_pid(pid_t pid, const std::string& exe)
{
    // Linux hands out the number after the one in this file, so writing 499 makes the next process
    // 500. Another process started in between can still take the number, so callers must compare
    // the result.
    int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string last = std::to_string(pid - 1);
    bool ok = write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    close(fd);
    if (!ok)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        // _exit() is used because the child is still a copy of the test program and must not run
        // its exit handlers or flush its buffers a second time.
        _exit(127);
    }
    return child;
}

TEST_F(PostureLauncher, ARecordedIdTakenByAnotherProcessCountsAsNotRunning)
{
    lktest::LukovaRoot root;
    struct Case {
        const char* name;
        std::string exe;
        const char* image;
    };
    const Case cases[] = {
        {"another program", root / "/other.exe", "other.exe"},
        // Same image name, a later process: only its start time tells.
        {"another copy of the posture program", root / "/copy/lukovaposture.exe", "lukovaposture.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lktest::copy_program(POSTURE_PROBE, c.exe);
        ASSERT_EQ(launch_elevated_posture(), 0);
        const uint32_t pid = posture_process_id(true);
        ASSERT_EQ(qx_process_kill(pid), 0);
        // The kernel cannot give the number out again while the old process still exists, even as
        // a zombie, so the wait lasts until it has been reaped.
        ASSERT_TRUE(lktest::wait_until([&] { return qx_proc_is_running(pid) == -4 && !lktest::alive(pid); }));

        const pid_t other = start_with_pid(static_cast<pid_t>(pid), c.exe);
        if (other != static_cast<pid_t>(pid)) {
            // A child that got another number is of no use here, but it still has to be ended and
            // reaped before the test is skipped.
            if (other > 0) {
                kill(other, SIGKILL);
                waitpid(other, nullptr, 0);
            }
            GTEST_SKIP() << "the next pid could not be chosen";
        }
        char name[255] = "";
        // Between fork() and the end of execl() the child still bears the test program's name, so
        // the check has to wait for the new image.
        ASSERT_TRUE(lktest::wait_until(
            [&] { return qx_get_process_name(pid, name, sizeof name) == 0 && std::string(name) == c.image; }));
        lktest::log_records().clear();
        EXPECT_FALSE(is_posture_process_running(true));
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Posture process (" + std::to_string(pid) +
                                                     ") no longer exists, lukovaposture.exe->" + c.image));
        // A new launch proceeds, and the other process is left alone.
        EXPECT_EQ(launch_elevated_posture(), 0);
        // The other process still holds the old number, so the new launch must have recorded a
        // different one.
        EXPECT_NE(posture_process_id(true), pid);
        terminate_posture(true);
        // Only the newly recorded process may be stopped; a launcher that still used the old id
        // would have hit this one.
        EXPECT_TRUE(lktest::alive(other));
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
}

TEST_F(PostureLauncher, TheUserPostureProcessRunsAsTheLoggedOnUser)
{
    ASSERT_TRUE(lktest::private_run());
    lktest::LukovaRoot root;
    // The session names the account that the user process must run as; the test itself runs under
    // a different one.
    lktest::logind_session("5", 65534);

    ASSERT_EQ(launch_user_posture(), 0);
    const uint32_t pid = posture_process_id(false);
    ASSERT_NE(pid, 0u);
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "Posture process path " + path_));
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "Launching user posture process (" + path_ + "), PID (" +
                                                 std::to_string(pid) + ")"));
    const pid_t p = static_cast<pid_t>(pid);
    EXPECT_EQ(lktest::started_cmdline(p), (Strings{path_, "--fullposture"}));
    EXPECT_EQ(lktest::status_line(p, "Uid"), "65534 65534 65534 65534");
    EXPECT_TRUE(is_posture_process_running(false));
    // The user and elevated processes are recorded separately, so starting one must not make the
    // other appear to run.
    EXPECT_FALSE(is_posture_process_running(true));

    EXPECT_EQ(launch_user_posture(), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "User posture process (" + std::to_string(pid) + ") is already running"));

    terminate_posture(false);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Stopped posture process (" + std::to_string(pid) + ")"));
    EXPECT_FALSE(is_posture_process_running(false));

    // Nobody logged on: nothing starts.
    lktest::logind_session(nullptr, 0);
    lktest::log_records().clear();
    // There is no fallback to the caller's own account: without a session user the launch fails.
    EXPECT_EQ(launch_user_posture(), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to launch posture process " + path_));
    EXPECT_EQ(posture_process_id(false), 0u);
    // The search by image name would also find a process that was started but not recorded. The
    // list is the caller's to free, together with its entries.
    qx_list* running = qx_find_processes_by_name("lukovaposture.exe");
    EXPECT_EQ(qx_list_length(running), 0u);
    qx_list_free(running, qx_free);
}

}  // namespace
