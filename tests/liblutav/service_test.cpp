// The agent as a systemd service: its status reports read from a test
// NOTIFY_SOCKET, its stop by SIGTERM, and the resume and log-on events from
// logind (python3-dbusmock's template on a private bus).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_process.h"
#include "support/lukova_root.h"
#include "support/notify_socket.h"

namespace {

using lkhost::HostProcess;
using lktest::NotifySocket;

// The logind mock: one line in, "ok" out.
class LogindPeer {
public:
    LogindPeer() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl("/usr/bin/python3", "/usr/bin/python3", LUKOVA_TEST_DATA "/logind_peer.py", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
        address_ = line();
    }
    ~LogindPeer() {
        command("quit");
        close(to_);
        fclose(from_);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }
    bool command(const std::string& c) {
        std::string text = c + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        return c == "quit" || line() == "ok";
    }

private:
    std::string line() {
        char buf[512];
        if (fgets(buf, sizeof buf, from_) == nullptr) return "";
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
    std::string address_;
};

class ServiceTest : public ::testing::Test {
protected:
    lktest::LukovaRoot root_;
};

// Sends SIGTERM until the process ends (one that comes before the role
// exists does nothing), collecting the datagrams meanwhile.
int terminate(HostProcess& p, NotifySocket& notify, std::vector<std::string>& seen) {
    for (int i = 0; i < 100; ++i) {
        p.signal(SIGTERM);
        for (std::string m; !(m = notify.next(200)).empty();) seen.push_back(m);
        int status = p.wait(std::chrono::milliseconds(0));
        if (status != HostProcess::kRunning) {
            for (std::string m; !(m = notify.next(100)).empty();) seen.push_back(m);
            return status;
        }
    }
    return HostProcess::kRunning;
}

TEST_F(ServiceTest, ReportsStartCheckpointsReadyStoppingAndStopped) {
    if (geteuid() != 0) GTEST_SKIP() << "the service runs as root";
    NotifySocket notify(root_ / "/notify.sock");
    HostProcess agent(lkhost::host("lukovaagent.exe"), {"lukovaagent.exe"},
                      {{"NOTIFY_SOCKET", notify.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
    EXPECT_EQ(notify.next(), "STATUS=Start pending, checkpoint 1\nEXTEND_TIMEOUT_USEC=3000000");
    EXPECT_EQ(notify.next(), "STATUS=Start pending, checkpoint 2\nEXTEND_TIMEOUT_USEC=3000000");
    EXPECT_EQ(notify.next(), "STATUS=Start pending, checkpoint 3\nEXTEND_TIMEOUT_USEC=3000000");
    EXPECT_EQ(notify.next(), "READY=1\nSTATUS=Running");
    EXPECT_TRUE(agent.running());

    std::vector<std::string> seen;
    EXPECT_EQ(terminate(agent, notify, seen), 0);
    ASSERT_FALSE(seen.empty());
    // Every stop request is acknowledged; the counter goes on from 4.
    EXPECT_EQ(seen.front(), "STOPPING=1\nSTATUS=Stop pending, checkpoint 4");
    EXPECT_EQ(seen.back(), "STATUS=Stopped, exit code 0");
    for (size_t i = 0; i + 1 < seen.size(); ++i)
        EXPECT_EQ(seen[i].rfind("STOPPING=1\nSTATUS=Stop pending, checkpoint ", 0), 0u) << seen[i];
}

// A service that cannot report its start to the service manager does not
// start, and says so with its exit status.
TEST_F(ServiceTest, AFailedStartEndsWithAFailureStatus) {
    if (geteuid() != 0) GTEST_SKIP() << "the service runs as root";
    HostProcess agent(lkhost::host("lukovaagent.exe"), {"lukovaagent.exe"},
                      {{"NOTIFY_SOCKET", root_ / "/nobody-listens.sock"},
                       {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
    EXPECT_EQ(agent.wait(std::chrono::seconds(20)), 253);
}

TEST_F(ServiceTest, OtherUsersAndRunsWithoutServiceManagerStayInTheConsole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    chmod(root_.path().c_str(), 0755);
    NotifySocket notify(root_ / "/notify.sock");
    chmod(notify.path().c_str(), 0777);
    // As another user: no status report at all, and SIGTERM still ends it.
    HostProcess agent("/usr/bin/setpriv",
                      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       lkhost::open_host("lukovaagent.exe")},
                      {{"NOTIFY_SOCKET", notify.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
    EXPECT_EQ(notify.next(500), "");
    EXPECT_TRUE(agent.running());
    std::vector<std::string> seen;
    EXPECT_EQ(terminate(agent, notify, seen), 0);
    EXPECT_TRUE(seen.empty());
}

// As a service and in the console alike.
TEST_F(ServiceTest, ResumeAndLogOnFromLogindSetTheNamedEvents) {
    if (geteuid() != 0) GTEST_SKIP() << "the service runs as root";
    for (bool service : {true, false}) {
        SCOPED_TRACE(service ? "service" : "console");
        LogindPeer logind;
        ASSERT_FALSE(logind.address().empty());
        NotifySocket notify(root_ / "/notify.sock");
        std::map<std::string, std::string> env = {{"DBUS_SYSTEM_BUS_ADDRESS", logind.address()}};
        if (service) env["NOTIFY_SOCKET"] = notify.path();
        HostProcess agent(SERVICE_EVENT_PROBE, {"service_event_probe"}, env);
        if (service) {
            for (int i = 0; i < 4; ++i) notify.next();  // started, running
        } else {
            // Running once the log-on listener is set up.
            ASSERT_TRUE(agent.wait_for_output("Listening\n"));
        }
        // The signals come in only once the service accepts them; going to
        // sleep is not a resume.
        ASSERT_TRUE(logind.command("sleep"));
        EXPECT_FALSE(agent.wait_for_output("SysResumeEvent", std::chrono::milliseconds(500)));
        ASSERT_TRUE(logind.command("resume"));
        EXPECT_TRUE(agent.wait_for_output("SysResumeEvent\n"));
        EXPECT_EQ(agent.output().find("UserLogin"), std::string::npos);
        ASSERT_TRUE(logind.command("logon"));
        EXPECT_TRUE(agent.wait_for_output("UserLogin\n"));
        std::vector<std::string> seen;
        for (std::string m; !(m = notify.next(300)).empty();) seen.push_back(m);
        if (service) {
            // Each event also makes the service report its state again.
            EXPECT_GE(seen.size(), 2u);
            for (const auto& m : seen) EXPECT_EQ(m, "READY=1\nSTATUS=Running");
        } else {
            EXPECT_TRUE(seen.empty());
        }
        EXPECT_EQ(terminate(agent, notify, seen), 0);
    }
}

}  // namespace
