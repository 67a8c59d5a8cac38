// The wisp agent's posture process: "lukovawispagent.exe" from the wisp
// agent's working folder, started as the current user. The path tree is set
// up in wisp mode for this whole program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libcommon/qx_path.h"
#include "libcommon/qx_process.h"
#include "libtavcommon/StoragePath.h"
#include "module/PostureLauncher.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/processes.h"
#include "support/testpki.h"

namespace {

TEST(WispPostureLauncher, TheWispPostureProcessComesFromTheWorkingFolderAndMustBeSigned)
{
    lktest::LukovaRoot root;
    plat::sig::set_trust_dir(testpki::trust_dir());
    ASSERT_EQ(qx_path_init("lukovawispagent", QX_PATH_MODE_WISP), 0);
    const std::string path = StoragePath::GetWorkingPathWithFileName("lukovawispagent.exe");
    ASSERT_TRUE(root.contains(path)) << path;
    lktest::copy_program(POSTURE_PROBE, path, true);
    lktest::capture_log();

    ASSERT_EQ(launch_user_posture(), 0);
    const uint32_t pid = posture_process_id(false);
    ASSERT_NE(pid, 0u);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO,
                               "Launch posture process (" + path + "), PID (" + std::to_string(pid) + ")"));
    const pid_t p = static_cast<pid_t>(pid);
    EXPECT_EQ(lktest::started_cmdline(p), (std::vector<std::string>{path, "--wispposture"}));
    EXPECT_EQ(lktest::status_line(p, "Uid"), "0 0 0 0");
    EXPECT_EQ(lktest::stat_field(p, 6), std::to_string(pid));  // hidden: a session of its own
    // The image name is longer than the kernel's short command name.
    EXPECT_TRUE(is_posture_process_running(false));
    EXPECT_EQ(launch_user_posture(), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "User posture process (" + std::to_string(pid) + ") is already running"));
    terminate_posture(false);
    EXPECT_FALSE(is_posture_process_running(false));

    // Changed after signing: refused, nothing starts.
    testpki::write_file(path, testpki::read_file(path) + "changed");
    lktest::log_records().clear();
    EXPECT_EQ(launch_user_posture(), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to launch posture process " + path));
    qx_list* running = qx_find_processes_by_name("lukovawispagent.exe");
    EXPECT_EQ(qx_list_length(running), 0u);
    qx_list_free(running, qx_free);
    plat::sig::set_trust_dir("");
    qx_log_free();
}

}  // namespace
