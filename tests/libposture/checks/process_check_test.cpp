// The service condition against units on systemd's mocked manager (a private
// bus with python3-dbusmock's systemd template) and the process condition
// against real children in the test's own PID namespace.
#include "libposture/CheckSvc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libcommon/qx_child.h"
#include "libposture/checks/check_support.h"
#include "support/bus_peer.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/processes.h"

namespace {

// The systemd mock of tests/libcommon: units given as NAME=ACTIVE/SUB; the
// bus is the system bus for the peer's life.
class SystemdPeer : public lktest::BusPeer {
public:
    explicit SystemdPeer(const std::vector<std::string>& units) : BusPeer(lktest::systemd_peer(units))
    {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address().c_str(), 1);
    }
    ~SystemdPeer() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

int run_check(int category, const std::string& op, const std::string& param, const std::string& type = "")
{
    auto check = lktest::make_check({category, type, op, param, "", "", ""});
    if (category == 3) {
        EXPECT_NE(dynamic_cast<CheckSvc*>(check.get()), nullptr);
    } else {
        EXPECT_NE(dynamic_cast<CheckProcess*>(check.get()), nullptr);
    }
    return check ? check->run() : -9;
}

TEST(ServiceCheck, OnlyTheRunningStateRuns)
{
    SystemdPeer peer({"web.service=active/running", "boot.service=activating/start", "halt.service=deactivating/stop",
                      "done.service=active/exited", "down.service=inactive/dead"});
    ASSERT_FALSE(peer.address().empty());
    lktest::capture_log();
    struct Case {
        const char* name;
        const char* op;
        int result;
    } cases[] = {
        {"web", "running", 1},          {"web", "not running", 0},   {"web.service", "running", 1},
        {"boot", "running", 0},         {"boot", "not running", 1},  {"halt", "running", 0},
        {"done", "running", 0},         {"down", "not running", 1},  {"absent", "not running", 1},
        {"absent", "running", 0},       {"../web", "running", 0},    {"web;reboot", "not running", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(run_check(3, c.op, c.name, "301"), c.result) << c.name << " " << c.op;
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO,
                               "The service web had a status of running. The result of the check is: success.  The "
                               "requested check was for: cotRunning"));
    qx_log_free();
}

TEST(ServiceCheck, NoServiceManagerMeansNotRunning)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(run_check(3, "not running", "web"), 1);
    EXPECT_EQ(run_check(3, "running", "web"), 0);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(ProcessCheck, FindsAChildByImageNameOrPathInAnyCase)
{
    lktest::LukovaRoot root;
    std::string exe = root / "/opt/Vendor App/Scanner.EXE";
    lktest::copy_program(CHILD_PROBE, exe);
    qx_child::Spec spec;
    spec.path = exe;
    spec.argv = {exe};
    pid_t pid = 0;
    ASSERT_EQ(qx_child::spawn(spec, &pid), 0);
    ASSERT_TRUE(lktest::wait_until([&] { return lktest::status_line(pid, "State").compare(0, 1, "S") == 0; }));

    std::string upperPath = exe;
    for (char& c : upperPath) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string param;
        const char* op;
        int result;
    } cases[] = {
        {"Scanner.EXE", "running", 1},      {"scanner.exe", "running", 1},    {"SCANNER.EXE", "not running", 0},
        {exe, "running", 1},                {upperPath, "running", 1},        {"Scanner", "running", 0},
        {"Scanner.EXE.old", "not running", 1}, {"lk-probe", "running", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(run_check(4, c.op, c.param, "401"), c.result) << c.param << " " << c.op;

    // Once it has ended it no longer runs.
    ASSERT_EQ(qx_child::kill(pid), 0);
    ASSERT_EQ(qx_child::wait(pid, nullptr, 5000), qx_child::State::Ended);
    EXPECT_EQ(run_check(4, "running", "scanner.exe"), 0);
    EXPECT_EQ(run_check(4, "not running", exe), 1);
}

TEST(RunningChecks, MalformedConditionsFailWithoutAsking)
{
    lktest::capture_log();
    // Nothing answers on this bus: an operation or parameter error fails
    // before the service manager or the process list is asked.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(run_check(3, "equals", "web"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "the expected optype was not received.  Optype received: 1 - cotEquals"));
    EXPECT_EQ(run_check(3, "not running", ""), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "the parameter to check for was empty."));
    EXPECT_EQ(run_check(3, "", ""), 0);  // the parameter is looked at first
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "the parameter to check for was empty."));
    EXPECT_EQ(run_check(4, "equals", "init"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "expected optype was not received; received: 1 - cotEquals"));
    EXPECT_EQ(run_check(4, "not running", ""), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "paramater to check for is empty."));
    lktest::log_records().clear();
    EXPECT_EQ(run_check(4, "", ""), 0);  // the operation is looked at first
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "expected optype was not received; received: 0 - cotUnknown"));
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    qx_log_free();
}

}  // namespace
