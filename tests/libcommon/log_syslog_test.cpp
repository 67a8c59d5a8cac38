// The event-log sink through the C library's syslog(3). The test process
// takes a private mount namespace and a private /dev whose "log" is a
// datagram socket of its own, so the records the C library sends arrive here
// and nowhere else.
#include "libcommon/qx_log.h"
#include "log_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

using namespace logtest;

namespace {

int g_socket = -1;
std::string g_setup_error;

bool fail(const std::string& what)
{
    g_setup_error = what + ": " + strerror(errno);
    return false;
}

// A tmpfs with the device nodes the process may use, bind-mounted from the
// real /dev, and the test's socket as "log"; then moved over /dev.
bool private_dev_log()
{
    if (unshare(CLONE_NEWNS) != 0)
        return fail("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("make / private");
    char dir[] = "/tmp/lkdevXXXXXX";
    if (!mkdtemp(dir))
        return fail("mkdtemp");
    std::string d = dir;
    if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        return fail("mount tmpfs");
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string from = std::string("/dev/") + node;
        std::string to = d + "/" + node;
        if (access(from.c_str(), F_OK) != 0)
            continue;
        int fd = open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail("create " + to);
        close(fd);
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return fail("bind " + from);
    }
    symlink("/proc/self/fd", (d + "/fd").c_str());

    g_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/log", dir);
    if (g_socket < 0 || bind(g_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind the log socket");
    if (mount(dir, "/dev", nullptr, MS_MOVE, nullptr) != 0)
        return fail("move over /dev");
    rmdir(dir);
    struct stat st;
    if (stat("/dev/log", &st) != 0 || !S_ISSOCK(st.st_mode))
        return fail("/dev/log is not our socket");
    return true;
}

// The next datagram, or an empty text after the time-out.
std::string receive(int timeout_ms = 2000)
{
    pollfd p{g_socket, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return "";
    char buf[16384];
    ssize_t n = recv(g_socket, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class SyslogTest : public LoggerTest {
protected:
    static void SetUpTestSuite()
    {
        if (!private_dev_log())
            g_socket = -1;
    }
    void SetUp() override
    {
        if (g_socket < 0)
            GTEST_SKIP() << "no private /dev/log: " << g_setup_error;
        LoggerTest::SetUp();
        while (!receive(0).empty()) {
        }
    }
};

// "<PRI>Mmm dd hh:mm:ss ident[pid]: text" as the C library sends it.
struct Datagram {
    int priority = -1;
    std::string ident;
    long pid = -1;
    std::string text;
};

Datagram parse(const std::string& d)
{
    static const std::regex shape(R"(^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^\[]*)\[(\d+)\]: )");
    Datagram out;
    std::smatch m;
    if (std::regex_search(d, m, shape)) {
        out.priority = std::stoi(m[1].str());
        out.ident = m[2].str();
        out.pid = std::stol(m[3].str());
        out.text = m.suffix().str();
    }
    return out;
}

}  // namespace

TEST_F(SyslogTest, PriorityByLevelAndMultiLineText)
{
    ASSERT_EQ(qx_log_init_with_levels(QX_LOG_ALL, 0, 0, nullptr, nullptr, "lukovaagent"), 0);
    // Facility user (8) and err 3, warning 4 or info 6.
    struct {
        uint32_t level;
        int priority;
        const char* name;
    } cases[] = {{QX_LOG_ERROR, 11, "error"}, {QX_LOG_WARN, 12, "warn"}, {QX_LOG_INFO, 14, "info"},
                 {QX_LOG_DEBUG, 14, "debug"}, {QX_LOG_TRACE, 14, "trace"}, {QX_LOG_VERBOSE, 14, ""}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        qx_log(c.level, 0, "src/mod.cpp", "Mod::run", 7, "value %d\nnext", 5);
        std::string raw = receive();
        Datagram d = parse(raw);
        ASSERT_EQ(d.priority, c.priority) << raw;
        EXPECT_EQ(d.ident, "lukovaagent");
        EXPECT_EQ(d.pid, getpid());
        std::regex text(std::string(R"(^Function: Mod::run\nThread Id: 0x[0-9A-F]+\nFile: src/mod\.cpp\n)") +
                        "Line: 7\nLevel: " + c.name + "\n\nvalue 5\nnext$");
        EXPECT_TRUE(std::regex_match(d.text, text)) << d.text;
    }
}

// Each case logs a record that must not arrive, then one that must: the first
// datagram received shows whether the first one got through.
TEST_F(SyslogTest, MaskAndSensitiveRule)
{
    struct {
        uint32_t mask;
        uint8_t sensitive;
        uint32_t level;
        const char* why;
    } blocked[] = {{QX_LOG_INFO, 1, QX_LOG_INFO, "sensitive to a plain sink"},
                   {QX_LOG_INFO | QX_LOG_ENCRYPT, 0, QX_LOG_INFO, "plain to an encrypt sink"},
                   {QX_LOG_INFO | QX_LOG_ENCRYPT, 1, QX_LOG_INFO, "no line key yet"},
                   {QX_LOG_ERROR, 0, QX_LOG_WARN, "level outside the mask"}};
    ASSERT_EQ(qx_log_init_with_levels(0, 0, 0, nullptr, nullptr, "Ostrel Quixen"), 0);
    for (auto& c : blocked) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(qx_log_set_eventlog_level(c.mask), 0);
        qx_log(c.level, c.sensitive, "f.cpp", "Rule::run", 1, "must not arrive");
        ASSERT_EQ(qx_log_set_eventlog_level(QX_LOG_ALL), 0);
        QX_LOG(QX_LOG_INFO, "Rule::run", "marker");
        Datagram d = parse(receive());
        EXPECT_NE(d.text.find("\n\nmarker"), std::string::npos) << d.text;
    }
}

TEST_F(SyslogTest, IdentityFollowsTheApplicationName)
{
    ASSERT_EQ(qx_log_init_with_levels(QX_LOG_ALL, 0, 0, nullptr, nullptr, nullptr), 0);
    struct {
        const char* set;
        const char* ident;
    } cases[] = {{nullptr, "-=unknown=-"}, {"lukovaelevate", "lukovaelevate"}, {"", ""},
                 {"lukovaagent", "lukovaagent"}};
    for (auto& c : cases) {
        if (c.set) {
            ASSERT_EQ(qx_log_set_app_name(c.set), 0);
        }
        QX_LOG(QX_LOG_INFO, "Name::run", "hello");
        Datagram d = parse(receive());
        EXPECT_EQ(d.ident, c.ident);
    }
    // Stopping closes the connection; starting again opens it under the new name.
    qx_log_free();
    Datagram last = parse(receive());
    EXPECT_EQ(last.ident, "lukovaagent");
    EXPECT_NE(last.text.find("Logging system shutdown"), std::string::npos);
    ASSERT_EQ(qx_log_init_with_levels(QX_LOG_ALL, 0, 0, nullptr, nullptr, "again"), 0);
    QX_LOG(QX_LOG_INFO, "Name::run", "hello");
    EXPECT_EQ(parse(receive()).ident, "again");
}

namespace {

// Standard error as a file for the test's body; what was written, after.
class StderrCapture {
public:
    StderrCapture() : file_(dir_.file("stderr"))
    {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    std::vector<std::string> lines()
    {
        restore();
        return read_lines(file_);
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    TempDir dir_;
    std::string file_;
    int saved_ = -1;
};

}  // namespace

// No daemon on /dev/log (no socket there, or one nobody listens on): each
// record is one line on standard error, and a daemon that comes back later
// gets the records again once the sink is opened anew.
TEST_F(SyslogTest, WithoutALogDaemonRecordsGoToStandardError)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
    for (const char* how : {"no socket", "nobody listens"}) {
        SCOPED_TRACE(how);
        ASSERT_EQ(unlink("/dev/log"), 0);
        if (std::string(how) == "nobody listens") {
            int stale = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            close(stale);
        }
        {
            StderrCapture capture;
            ASSERT_EQ(qx_log_init_with_levels(QX_LOG_ALL, 0, 0, nullptr, nullptr, "lukovaagent"), 0);
            qx_log(QX_LOG_ERROR, 0, "src/mod.cpp", "Mod::run", 7, "value %d\nnext", 5);
            qx_log(QX_LOG_INFO, 0, "src/mod.cpp", "Mod::run", 8, "second");
            qx_log_free();
            const auto lines = capture.lines();
            ASSERT_GE(lines.size(), 2u);
            const std::string prefix = "lukovaagent[" + std::to_string(getpid()) + "]: ";
            std::regex first("^" + std::regex_replace(prefix, std::regex(R"([\[\]])"), R"(\$&)") +
                             R"(Function: Mod::run Thread Id: 0x[0-9A-F]+ File: src/mod\.cpp Line: 7 Level: error value 5 next$)");
            EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
            EXPECT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
            EXPECT_NE(lines[1].find("Level: info second"), std::string::npos) << lines[1];
        }
        EXPECT_EQ(receive(0), "");  // nothing went to the old socket
        // The daemon is back.
        unlink("/dev/log");
        close(g_socket);
        g_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(g_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(qx_log_init_with_levels(QX_LOG_ALL, 0, 0, nullptr, nullptr, "lukovaagent"), 0);
        QX_LOG(QX_LOG_INFO, "Back::run", "hello");
        EXPECT_NE(parse(receive()).text.find("\n\nhello"), std::string::npos);
        qx_log_free();
        while (!receive(0).empty()) {
        }
    }
}
