// Starting a program as the logged-on user: the session comes from logind's
// records in a private /run, the program is a signed probe, and what the
// kernel holds of the started process (/proc) is checked against the user
// database (getent).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cstring>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_process.h"
#include "libtavcommon/AgentUtils.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/processes.h"
#include "support/testpki.h"

namespace {

constexpr uid_t kNobody = 65534;

std::vector<std::string> passwd_of(const std::string& user)
{
    std::string line = lktest::run("getent passwd " + user);
    std::vector<std::string> fields;
    std::stringstream s(line.substr(0, line.find('\n')));
    std::string f;
    while (std::getline(s, f, ':'))
        fields.push_back(f);
    return fields;
}

class LaunchAsUser : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(lktest::private_run()); }
    void SetUp() override
    {
        plat::sig::set_trust_dir(testpki::trust_dir());
        root_.mkdirs("/run/user/65534", 0700);
        runtime_ = root_ / "/run/user/65534";
        ASSERT_EQ(chown(runtime_.c_str(), kNobody, kNobody), 0);
        lktest::capture_log();
    }
    void TearDown() override
    {
        plat::sig::set_trust_dir("");
        qx_log_free();
    }

    lktest::LukovaRoot root_;
    std::string runtime_;
};

TEST_F(LaunchAsUser, TheProgramRunsAsTheSessionsUserWithThatUsersEnvironment)
{
    lktest::logind_session("3", kNobody);
    // The session's bus, as the user's service manager leaves it.
    int bus = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string bus_path = runtime_ + "/bus";
    std::strncpy(addr.sun_path, bus_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(bus, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(chown(bus_path.c_str(), kNobody, kNobody), 0);
    setenv("LK_AGENT_ONLY", "not for the user", 1);
    setenv("LANG", "de_DE.UTF-8", 1);

    uint32_t pid = 0;
    ASSERT_EQ(LaunchProcessAsUser(USER_PROBE, "--fullposture \"two words\"", QX_MAKER_SIGNER, &pid), 0);
    close(bus);
    unsetenv("LK_AGENT_ONLY");
    ASSERT_NE(pid, 0u);
    const pid_t p = static_cast<pid_t>(pid);
    EXPECT_EQ(lktest::status_line(p, "Uid"), "65534 65534 65534 65534");
    EXPECT_EQ(lktest::status_line(p, "Gid"), "65534 65534 65534 65534");
    auto words = [](const std::string& text) {
        std::istringstream in(text);
        std::set<std::string> out;
        std::string w;
        while (in >> w)
            out.insert(w);
        return out;
    };
    EXPECT_EQ(words(lktest::status_line(p, "Groups")), words(lktest::run("id -G nobody")));
    EXPECT_EQ(lktest::started_cmdline(p),
              (std::vector<std::string>{USER_PROBE, "--fullposture", "two words"}));
    EXPECT_EQ(lktest::stat_field(p, 6), std::to_string(pid));  // a session of its own
    // None of the agent's descriptors, its standard three included (under a
    // service manager those are its journal stream).
    // Read once the child's own start-up (the sanitizer's) has closed what it opened.
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
    auto fds = [&] {
        std::set<std::string> out;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec))
            out.insert(it->path().filename());
        return out;
    };
    EXPECT_TRUE(lktest::wait_until([&] { return fds() == std::set<std::string>{"0", "1", "2"}; }));
    for (const char* n : {"0", "1", "2"}) {
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(fd_dir + n, ec), "/dev/null") << n;
    }

    std::map<std::string, std::string> env;
    for (const std::string& v : lktest::proc_strings(p, "environ"))
        env[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
    const std::vector<std::string> account = passwd_of("nobody");
    ASSERT_EQ(account.size(), 7u);
    const std::map<std::string, std::string> expected = {
        {"HOME", account[5]},
        {"USER", "nobody"},
        {"LOGNAME", "nobody"},
        {"SHELL", account[6]},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"XDG_RUNTIME_DIR", runtime_},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path},
        {"XDG_SESSION_ID", "3"},
        {"LANG", "de_DE.UTF-8"},
        {"LUKOVA_ROOT", root_.path()},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(env[name], value) << name;
    // Nothing else of the agent's own environment.
    for (const auto& [name, value] : env)
        EXPECT_TRUE(expected.count(name) || name.rfind("LC_", 0) == 0 || name == "TZ" || name == "LANGUAGE")
            << name << "=" << value;

    EXPECT_EQ(qx_process_kill(pid), 0);
    uint32_t code = 0;
    EXPECT_EQ(qx_try_get_process_exit_code(pid, &code, 200, 10), 0);
    EXPECT_EQ(code, 1u);
}

TEST_F(LaunchAsUser, RefusalsAndFailuresStartNothing)
{
    const std::string unsigned_copy = root_ / "/lk-user-probe-unsigned";
    lktest::copy_program(USER_PROBE, unsigned_copy);
    struct Case {
        const char* name;
        const char* program;
        const char* session;  // the one session, active; null: none
        bool active;
        int result;
        const char* line;  // logged at error level
    };
    const Case cases[] = {
        {"unsigned", unsigned_copy.c_str(), "2", true, -2, nullptr},
        {"nobody logged on", USER_PROBE, nullptr, true, -1, "Couldn't get the current logged in user"},
        {"only an inactive session", USER_PROBE, "2", false, -1, "Couldn't get the current logged in user"},
        {"no program", nullptr, "2", true, -1, nullptr},
        {"empty program", "", "2", true, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lktest::logind_session(c.session, kNobody, c.active);
        lktest::log_records().clear();
        uint32_t pid = 0;
        EXPECT_EQ(LaunchProcessAsUser(c.program, "--fullposture", QX_MAKER_SIGNER, &pid), c.result);
        EXPECT_EQ(pid, 0u);
        if (c.line) {
            EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, c.line));
        }
        qx_list* running = qx_find_processes_by_name("lk-user-probe");
        qx_list* unsigned_running = qx_find_processes_by_name("lk-user-probe-unsigned");
        EXPECT_EQ(qx_list_length(running) + qx_list_length(unsigned_running), 0u);
        qx_list_free(running, qx_free);
        qx_list_free(unsigned_running, qx_free);
    }
}

}  // namespace
