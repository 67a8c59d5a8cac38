// The log-on monitor: on the real loop against the agent service's named
// event, and end to end in the agent service, with logind (python3-dbusmock's
// template on a private bus) announcing the session.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libcommoncpp/UserLoginMonitor.h"
#include "liblutav/host_process.h"
#include "platform/named_event.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/net_harness.h"

namespace {

using namespace std::chrono_literals;

const char kEventName[] = "Global\\{c74c645c-02de-410c-9810-6d58819b9146-UserLogin}";

class UserLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop_ = std::make_unique<net::LoopThread>();
        loop_->call([] {
            lktest::capture_log();
            return 0;
        });
    }
    void TearDown() override
    {
        loop_.reset();
        plat::named_event_close(event_);
    }

    // Sets the event and returns what the callbacks recorded meanwhile.
    std::vector<int> logon(size_t expected)
    {
        plat::named_event_set(event_);
        seen_.wait([&](const std::vector<int>& e) { return e.size() >= expected; }, 5s);
        std::this_thread::sleep_for(200ms);
        std::vector<int> s = seen_.entries();
        seen_.clear();
        return s;
    }

    static void first(void* context) { static_cast<net::Journal<int>*>(context)->add(1); }
    static void second(void* context) { static_cast<net::Journal<int>*>(context)->add(2); }

    std::unique_ptr<net::LoopThread> loop_;
    plat::NamedEvent* event_ = nullptr;
    net::Journal<int> seen_;
};

TEST_F(UserLogin, WithoutTheServiceEventThereIsNoMonitor)
{
    EXPECT_EQ(loop_->call([] { return UserLoginMonitor::GetInstance(); }), nullptr);
    EXPECT_TRUE(loop_->call([] { return lktest::logged(QX_LOG_ERROR, "OpenEvent failed with error 2"); }));
}

TEST_F(UserLogin, CallbacksRunInOrderAndTheLastReleaseStopsListening)
{
    event_ = plat::named_event_create(kEventName);
    ASSERT_NE(event_, nullptr);
    UserLoginMonitor* monitor = loop_->call([&] {
        UserLoginMonitor* m = UserLoginMonitor::GetInstance();
        EXPECT_NE(m, nullptr);
        EXPECT_EQ(m, UserLoginMonitor::GetInstance());
        EXPECT_EQ(m->RegisterCallback(first, &seen_), 0);
        EXPECT_EQ(m->RegisterCallback(second, &seen_), 0);
        EXPECT_EQ(m->RegisterCallback(first, &seen_), 0);  // twice: called twice
        return m;
    });
    EXPECT_EQ(logon(3), (std::vector<int>{1, 2, 1}));
    EXPECT_FALSE(plat::named_event_is_set(event_));  // the monitor reset it

    loop_->call([&] {
        EXPECT_EQ(monitor->DeRegisterCallback(second, nullptr), -1);  // another context
        EXPECT_EQ(monitor->DeRegisterCallback(first, &seen_), 0);
        EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "De-registered the callback for user login notification."));
        UserLoginMonitor::ReleaseInstance();
        return 0;
    });
    // One reference is left: still listening.
    EXPECT_EQ(logon(2), (std::vector<int>{2, 1}));
    loop_->call([] {
        UserLoginMonitor::ReleaseInstance();
        return 0;
    });
    EXPECT_EQ(logon(0), std::vector<int>{});
    EXPECT_TRUE(plat::named_event_is_set(event_));  // nobody listens to reset it
}

// A callback may deregister itself and drop the last reference.
TEST_F(UserLogin, CallbackLeavesDuringTheWalk)
{
    event_ = plat::named_event_create(kEventName);
    struct Leaver {
        net::Journal<int>* seen;
        static void leave(void* context)
        {
            auto* self = static_cast<Leaver*>(context);
            UserLoginMonitor* m = UserLoginMonitor::GetInstance();
            m->DeRegisterCallback(leave, context);
            UserLoginMonitor::ReleaseInstance();  // the one just taken
            UserLoginMonitor::ReleaseInstance();  // the test's
            self->seen->add(9);
        }
    } leaver{&seen_};
    loop_->call([&] {
        UserLoginMonitor* m = UserLoginMonitor::GetInstance();
        m->RegisterCallback(Leaver::leave, &leaver);
        m->RegisterCallback(second, &seen_);
        return 0;
    });
    EXPECT_EQ(logon(2), (std::vector<int>{9, 2}));
    EXPECT_EQ(logon(0), std::vector<int>{});
}

// The service manager's end of the notify socket; the reports are not read.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "bind";
    }
    ~NotifySocket() { close(fd_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// The logind peer of the service tests: prints the bus address, then emits
// one signal per command line and answers "ok".
class LogindPeer {
public:
    LogindPeer()
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl("/usr/bin/python3", "/usr/bin/python3", LUKOVA_SOURCE_DIR "/tests/liblutav/data/logind_peer.py",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
        address_ = line();
    }
    ~LogindPeer()
    {
        command("quit");
        close(to_);
        fclose(from_);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }
    bool command(const std::string& c)
    {
        const std::string text = c + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return false;
        return c == "quit" || line() == "ok";
    }

private:
    std::string line()
    {
        char buf[512];
        if (fgets(buf, sizeof buf, from_) == nullptr)
            return "";
        std::string s = buf;
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
    std::string address_;
};

TEST(UserLoginService, LogindSessionReachesTheMonitorInTheAgentService)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service runs as root";
    lktest::LukovaRoot root;
    LogindPeer logind;
    ASSERT_FALSE(logind.address().empty());
    NotifySocket notify(root / "/notify.sock");
    lkhost::HostProcess agent(LOGIN_MONITOR_PROBE, {"login_monitor_probe"},
                              {{"NOTIFY_SOCKET", notify.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", logind.address()}});
    ASSERT_TRUE(agent.wait_for_output("UserLoginMonitor listening\n")) << agent.output();
    // Going to sleep and back is no log-on.
    ASSERT_TRUE(logind.command("sleep"));
    ASSERT_TRUE(logind.command("resume"));
    EXPECT_FALSE(agent.wait_for_output("UserLoginMonitor callback", 500ms));
    ASSERT_TRUE(logind.command("logon"));
    EXPECT_TRUE(agent.wait_for_output("UserLoginMonitor callback 1\n"));
    // Each log-on comes again: the event was reset after the first.
    ASSERT_TRUE(logind.command("logon"));
    EXPECT_TRUE(agent.wait_for_output("UserLoginMonitor callback 2\n")) << agent.output();
}

}  // namespace
