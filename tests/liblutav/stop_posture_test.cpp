// The agent's way out: the posture processes it launched and every elevation
// helper end, in the order the log shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "libcommon/qx_process.h"
#include "liblutav/lutav.h"
#include "module/PostureLauncher.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/processes.h"
#include "support/testpki.h"

namespace {

TEST(StopPosture, TheAgentEndsItsPostureProcessesAndEveryElevationHelper)
{
    lktest::LukovaRoot root;
    plat::sig::set_trust_dir(testpki::trust_dir());
    lktest::capture_log();
    ASSERT_EQ(launch_elevated_posture(), 0);
    const uint32_t elevated = posture_process_id(true);
    // Two elevation helpers: one of ours, one that is not our child.
    const std::string uac = root / "/bin/lukovauac.exe";
    lktest::copy_program(POSTURE_PROBE, uac);
    const uint32_t ours = qx_launch_process_return_pid(uac.c_str(), 0, nullptr, nullptr, 0);
    ASSERT_NE(ours, 0u);
    pid_t foreign = fork();
    if (foreign == 0) {
        execl(uac.c_str(), uac.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    char name[255] = "";
    ASSERT_TRUE(lktest::wait_until([&] {
        return qx_get_process_name(static_cast<uint32_t>(foreign), name, sizeof name) == 0 &&
               std::string(name) == "lukovauac.exe";
    }));

    lktest::log_records().clear();
    tav_stop_posture();
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {QX_LOG_INFO, "Shutting down all Kova posture processes"},
        {QX_LOG_INFO, "Killing user lukovaposture"},
        {QX_LOG_ERROR, "Terminating  posture process (0) "},
        {QX_LOG_ERROR, "Posture process was not running"},
        {QX_LOG_INFO, "Killing elevated lukovaposture"},
        {QX_LOG_ERROR, "Terminating  posture process (" + std::to_string(elevated) + ") "},
        {QX_LOG_INFO, "Stopped posture process (" + std::to_string(elevated) + ")"},
    };
    std::vector<std::pair<uint32_t, std::string>> seen;
    for (const auto& r : lktest::log_records())
        if (r.first != QX_LOG_DEBUG && r.first != QX_LOG_TRACE)
            seen.push_back(r);
    EXPECT_EQ(seen, expected);

    for (uint32_t pid : {elevated, ours}) {
        uint32_t code = 0;
        EXPECT_EQ(qx_try_get_process_exit_code(pid, &code, 100, 10), 0);
        EXPECT_EQ(code, 1u);
    }
    int status = 0;
    ASSERT_EQ(waitpid(foreign, &status, 0), foreign);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(is_posture_process_running(true));
    plat::sig::set_trust_dir("");
    qx_log_free();
}

}  // namespace
