// The logger: levels and texts, the record, the sink rule, the last-error
// helpers, the callback's thread rule and the file sink's failures.
#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "log_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

using namespace logtest;

namespace {

// Returns what the command wrote to standard output. A command that cannot be started gives an
// empty string and the exit status is dropped, so callers have to check the text itself.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    // fgets hands over at most 511 characters at a time; a longer line arrives in pieces that are
    // joined again here.
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

}  // namespace

TEST(LogLevels, NameLookupAndCumulative)
{
    // The encrypt bit, 32, is ignored in the lookup: 36 is 32 + 4 and reads "info", 32 alone reads
    // "off", 127 reads as 95, "all". What is left must be one named level or the full set, so 3 (1
    // + 2) has no name, and neither has 64, with or without the encrypt bit.
    struct {
        uint32_t level;
        const char* name;
    } names[] = {{0, "off"},  {1, "error"}, {2, "warn"}, {4, "info"}, {8, "debug"},
                 {16, "trace"}, {32, "off"},  {36, "info"}, {64, ""},  {3, ""},
                 {95, "all"}, {127, "all"}, {96, ""}};
    for (auto& c : names)
        EXPECT_STREQ(qx_log_level_name(c.level), c.name) << c.level;

    // The lookup is case-sensitive, and an unknown, empty or null name gives 0, the same value as
    // "off". A caller cannot tell a typing error from a wish to switch logging off.
    struct {
        const char* name;
        uint32_t level;
    } values[] = {{"off", 0},   {"error", 1}, {"warn", 2}, {"info", 4},   {"debug", 8},
                  {"trace", 16}, {"encrypt", 32}, {"all", 95}, {"Info", 0}, {"", 0},
                  {"verbose", 0}, {nullptr, 0}};
    for (auto& c : values)
        EXPECT_EQ(qx_log_level_from_name(c.name), c.level) << (c.name ? c.name : "(null)");

    // A single level yields itself and all lower bits: 4 becomes 4 + 2 + 1 = 7. For 64 that sweep
    // takes in the encrypt bit as well, giving 127. The full set 95 stays as it is, and other
    // combinations such as 3 or 96 give 0.
    struct {
        uint32_t level;
        uint32_t cumulative;
    } sums[] = {{0, 0}, {1, 1}, {2, 3}, {4, 7}, {16, 31}, {64, 127}, {95, 95}, {3, 0}, {96, 0}};
    for (auto& c : sums)
        EXPECT_EQ(qx_log_level_cumulative(c.level), c.cumulative) << c.level;
}

TEST(LogTexts, ResultCodes)
{
    struct {
        int code;
        const char* text;
    } cases[] = {{0, "Operation Success."},
                 {-1, "Operation Failed."},
                 {-2, "Certificate Security verification error"},
                 {-3, "General Error."},
                 {-4, "No such entry."},
                 {-5, "Entry already exists."},
                 {-6, "Table is full."},
                 {-7, "Permission denied."},
                 {-8, "Invalid parameter."},
                 {-9, "Cannot allocate necessary memory."},
                 {-10, "Largest error number."},
                 {-11, "Error mapping error code to string"},
                 {1, "Error mapping error code to string"}};
    // The last two rows, -11 and 1, lie just outside the known range at either end and share the
    // fallback text.
    for (auto& c : cases)
        EXPECT_STREQ(qx_strerror(c.code), c.text) << c.code;
}

// The fixture has already stopped the logger. Setters and buffer-filling getters then answer -1,
// while getters that return a plain value answer 0 or null, which a caller cannot tell from a real
// setting of 0.
TEST_F(LoggerTest, StoppedLoggerChangesNothing)
{
    char buf[16] = "x";
    unsigned char key[48] = {};
    EXPECT_EQ(qx_log_is_initialized(), -1);
    EXPECT_EQ(qx_log_set_file_level(4), -1);
    EXPECT_EQ(qx_log_set_eventlog_level(4), -1);
    EXPECT_EQ(qx_log_set_callback_level(4), -1);
    EXPECT_EQ(qx_log_set_file_path("/tmp/x"), -1);
    EXPECT_EQ(qx_log_set_app_name("x"), -1);
    EXPECT_EQ(qx_log_set_callback(record_callback), -1);
    EXPECT_EQ(qx_log_set_key(key), -1);
    EXPECT_EQ(qx_log_get_file_level(), 0u);
    EXPECT_EQ(qx_log_get_max_file_size(), 0u);
    EXPECT_EQ(qx_log_get_max_files(), 0u);
    EXPECT_EQ(qx_log_get_callback(), nullptr);
    EXPECT_EQ(qx_log_get_app_name(buf, sizeof buf), -1);
    EXPECT_EQ(qx_log_get_key(key, sizeof key), -1);
    // Stopping twice is an error code and nothing worse, which is what lets SetUp and TearDown
    // call it without asking first.
    EXPECT_EQ(qx_log_free(), -1);
    // There is nothing to assert: the record just has to be dropped without a crash.
    QX_LOG(QX_LOG_ERROR, "Test::stopped", "nothing %d", 1);
}

TEST_F(LoggerTest, StartDefaultsAndSetters)
{
    TempDir dir;
    ASSERT_EQ(qx_log_init(), 0);
    // A second start answers 1, not an error. The next call answers 0 for a running logger and -1
    // for a stopped one, so its result must not be used as a boolean.
    EXPECT_EQ(qx_log_init(), 1);
    EXPECT_EQ(qx_log_is_initialized(), 0);
    EXPECT_EQ(qx_log_get_max_file_size(), 5000000u);
    EXPECT_EQ(qx_log_get_max_files(), 5u);
    EXPECT_EQ(qx_log_get_file_level(), 0u);
    char name[64];
    ASSERT_EQ(qx_log_get_app_name(name, sizeof name), 0);
    EXPECT_STREQ(name, "-=unknown=-");
    // The size counts the terminator: 4 bytes hold "-=u" and the NUL. A cut name still counts as
    // success.
    ASSERT_EQ(qx_log_get_app_name(name, 4), 0);
    EXPECT_STREQ(name, "-=u");
    EXPECT_EQ(qx_log_get_app_name(nullptr, 4), -1);
    EXPECT_EQ(qx_log_get_app_name(name, 0), -1);

    // Bit 32 is kept apart as the encrypt flag; other bits outside 95 vanish.
    struct {
        uint32_t set;
        uint32_t got;
    } masks[] = {{4, 4}, {36, 36}, {127, 127}, {0xFFFFFFFF, 127}, {32, 32}, {0, 0}, {128, 0}};
    // The last row, 128, leaves both masks at 0. The check further down that an error record
    // creates no file needs the sinks to be off.
    for (auto& m : masks) {
        ASSERT_EQ(qx_log_set_callback_level(m.set), 0);
        EXPECT_EQ(qx_log_get_callback_level(), m.got) << m.set;
        ASSERT_EQ(qx_log_set_eventlog_level(m.set), 0);
        EXPECT_EQ(qx_log_get_eventlog_level(), m.got) << m.set;
    }

    EXPECT_EQ(qx_log_set_max_file_size(0), -1);
    EXPECT_EQ(qx_log_set_max_files(0), -1);
    EXPECT_EQ(qx_log_set_file_path(""), -1);
    EXPECT_EQ(qx_log_set_file_path(nullptr), -1);
    EXPECT_EQ(qx_log_set_file_path(std::string(4096, 'a').c_str()), -1);
    EXPECT_EQ(qx_log_set_app_name(nullptr), -1);

    // The bytes run from 1 to 48, so none is zero. After a copy of 10 bytes, back[10] would be 11
    // if the getter had gone past the size it was given.
    unsigned char key[48];
    for (int i = 0; i < 48; ++i)
        key[i] = static_cast<unsigned char>(i + 1);
    ASSERT_EQ(qx_log_set_key(key), 0);
    unsigned char back[48] = {};
    ASSERT_EQ(qx_log_get_key(back, 10), 0);
    EXPECT_EQ(memcmp(back, key, 10), 0);
    EXPECT_EQ(back[10], 0);

    // Nothing is stored while the masks are 0: "Logging system startup" was lost.
    std::string path = dir.file("a.log");
    // Setting a path alone does not create the file.
    ASSERT_EQ(qx_log_set_file_path(path.c_str()), 0);
    QX_LOG(QX_LOG_ERROR, "Test::quiet", "lost");
    EXPECT_FALSE(std::filesystem::exists(path));

    ASSERT_EQ(qx_log_free(), 0);
    // Masks are taken as given, not as "this level and above": 5 is error (1) plus info (4), so
    // the warn record (2) below is dropped although it is more severe than info.
    ASSERT_EQ(qx_log_init_with_levels(2, 5, 1, path.c_str(), record_callback, "appname"), 0);
    EXPECT_EQ(qx_log_get_eventlog_level(), 2u);
    EXPECT_EQ(qx_log_get_file_level(), 5u);
    EXPECT_EQ(qx_log_get_callback_level(), 1u);
    EXPECT_EQ(qx_log_get_callback(), record_callback);
    char got[256];
    ASSERT_EQ(qx_log_get_file_path(got, sizeof got), 0);
    EXPECT_EQ(path, got);
    ASSERT_EQ(qx_log_get_app_name(got, sizeof got), 0);
    EXPECT_STREQ(got, "appname");
    QX_LOG(QX_LOG_INFO, "Test::mask", "kept");
    QX_LOG(QX_LOG_WARN, "Test::mask", "dropped");
    // Starting a running logger answers 1 but still applies its arguments: the callback is gone,
    // and with the file mask now 0 the shutdown record is not written. That is why the file ends
    // up with a single line.
    EXPECT_EQ(qx_log_init_with_levels(0, 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(qx_log_get_callback(), nullptr);
    qx_log_free();
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(":kept"), std::string::npos);
}

TEST_F(LoggerTest, RecordShape)
{
    TempDir dir;
    std::string path = dir.file("shape.log");
    // An offset with minutes, so that local time is really applied.
    setenv("TZ", "XYZ-5:45", 1);
    // tzset makes this process take up the new TZ. In POSIX notation the sign is reversed, so
    // XYZ-5:45 lies 5 hours 45 minutes east of UTC.
    tzset();
    ASSERT_EQ(qx_log_init_with_levels(0, QX_LOG_ALL, 0, path.c_str(), nullptr, "shapeapp"), 0);
    // The two clock readings enclose the first record, and its time stamp is checked against them
    // at the end.
    time_t before = time(nullptr);
    qx_log(QX_LOG_INFO, 0, "src/x.cpp", "Shape::run", 42, "first %s\nsecond", "line");
    time_t after = time(nullptr);
    qx_log(QX_LOG_VERBOSE, 0, "src/x.cpp", "Shape::run", 43, "verbose");
    qx_log(QX_LOG_INFO, 0, "src/x.cpp", "Shape::run", 44, "%s", std::string(5000, 'x').c_str());
    // A record without a file, a function or a format is dropped whole; these three calls leave no
    // line.
    qx_log(QX_LOG_INFO, 0, nullptr, "Shape::run", 45, "no file");
    qx_log(QX_LOG_INFO, 0, "src/x.cpp", nullptr, 45, "no function");
    qx_log(QX_LOG_INFO, 0, "src/x.cpp", "Shape::run", 45, nullptr);
    qx_log(QX_LOG_INFO, 0, "src/x.cpp", "Shape::run", 46, "cut [%c] here", 0);
    qx_log_free();

    // The startup record was lost (all masks 0 then); the shutdown record is last.
    auto lines = read_lines(path);
    // The first record takes two lines because of its newline, then come verbose, the long one,
    // the cut one and the shutdown record: 2 + 1 + 1 + 1 + 1 = 6.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[5].find("Level: info :Logging system shutdown"), std::string::npos);
    std::smatch m;
    std::regex shape(R"(^\[(\w{3} \w{3} \d\d \d\d:\d\d:\d\d\.\d{3} \d{4})\]\[shapeapp\])"
                     R"(Function: Shape::run Thread Id: 0x([0-9A-F]+) File: src/x\.cpp )"
                     R"(Line: 42 Level: info :first line$)");
    ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
    // The id is the kernel's thread id in hexadecimal, as gettid gives it, not a pthread_t.
    EXPECT_EQ(std::stoul(m[2].str(), nullptr, 16), static_cast<unsigned long>(gettid()));
    EXPECT_EQ(lines[1], "second");
    // Verbose has no name, so two spaces stand between "Level:" and the colon before the text.
    EXPECT_NE(lines[2].find("Line: 43 Level:  :verbose"), std::string::npos) << lines[2];
    // The limit covers the whole line, header included, not just the 5000 characters of the
    // message. The line is still ended properly, as the next record starts on its own.
    EXPECT_EQ(lines[3].size(), 4095u);
    // A message with a NUL in it ends there, and no NUL reaches the file.
    EXPECT_TRUE(lines[4].ends_with("Line: 46 Level: info :cut [")) << lines[4];

    // The time field read back by Python under the same zone gives our instant.
    std::string stamp = m[1].str();
    // mktime reads the fields as local time under the same zone. Had the logger written UTC, the
    // result would be 5 h 45 min, or 20700 seconds, too early and fail the lower bound.
    std::string epoch = run("TZ='XYZ-5:45' /usr/bin/python3 -c 'import sys,time,datetime;"
                            "d=datetime.datetime.strptime(sys.argv[1],\"%a %b %d %H:%M:%S.%f %Y\");"
                            "print(int(time.mktime(d.timetuple())))' '" +
                            stamp + "'");
    // stol throws on an empty string, so a command that printed nothing has to stop the test here.
    ASSERT_FALSE(epoch.empty()) << stamp;
    long t = std::stol(epoch);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after + 1);  // the millisecond clock rounds half up
    // The zone belongs to the whole process; it is put back for the tests that follow.
    unsetenv("TZ");
    tzset();
}

// A forked child's records carry the child's own thread id.
TEST_F(LoggerTest, ThreadIdAfterFork)
{
    TempDir dir;
    std::string path = dir.file("fork.log");
    ASSERT_EQ(qx_log_init_with_levels(0, QX_LOG_INFO, 0, path.c_str(), nullptr, "fork"), 0);
    // The parent logs before the fork on purpose: a thread id remembered from this record would be
    // inherited by the child and show up in the child's line.
    QX_LOG(QX_LOG_INFO, "Fork::parent", "parent");
    pid_t child = fork();
    if (child == 0) {
        QX_LOG(QX_LOG_INFO, "Fork::child", "child");
        // _exit leaves without exit handlers or static destructors and keeps the child from
        // running the rest of the tests. The logger is not stopped in the child, so it adds no
        // shutdown record.
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Switching the file sink off, instead of stopping the logger, avoids a shutdown record: the
    // file holds exactly the two lines.
    qx_log_set_file_level(0);
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    char want[64];
    snprintf(want, sizeof want, "Thread Id: 0x%X ", static_cast<unsigned>(gettid()));
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    // The child has a single thread, whose id equals the process id that fork returned.
    snprintf(want, sizeof want, "Thread Id: 0x%X ", static_cast<unsigned>(child));
    EXPECT_NE(lines[1].find(want), std::string::npos) << lines[1];
}

// A sensitive record reaches encrypt-mode sinks only; until the crypto front
// end is linked in those sinks receive nothing at all.
TEST_F(LoggerTest, SensitiveRecordsNeverReachPlainSinks)
{
    // Mask 36 is info (4) with the encrypt flag (32). Such a sink refuses plain records too, hence
    // plain_kept is false there.
    struct {
        uint32_t mask;
        const char* app;
        bool plain_kept;
    } cases[] = {{4, "lukovaagent", true},
                 {4, "Ostrel Quixen", true},
                 {36, "lukovaagent", false},
                 {36, "Ostrel Quixen", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mask) + " " + c.app);
        TempDir dir;
        std::string path = dir.file("s.log");
        received().clear();
        ASSERT_EQ(qx_log_init_with_levels(0, c.mask, c.mask, path.c_str(), record_callback, c.app),
                  0);
        QX_LOG_SENSITIVE(QX_LOG_INFO, "Test::secret", "secret-key %d", 7);
        // The flag is 2 here: a value other than 1 must also count as sensitive.
        qx_log(QX_LOG_INFO, 2, __FILE__, "Test::secret", __LINE__, "secret-two");
        QX_LOG(QX_LOG_INFO, "Test::plain", "plain text");
        qx_log_free();
        std::string file = read_file(path);
        // In the encrypt cases the file may not exist at all; read_file then gives an empty string
        // and both searches still hold.
        EXPECT_EQ(file.find("secret"), std::string::npos);
        EXPECT_EQ(file.find("plain text") != std::string::npos, c.plain_kept);
        auto got = received().messages();
        // The plain sink also took the shutdown record.
        ASSERT_EQ(got.size(), c.plain_kept ? 2u : 0u);
        if (c.plain_kept) {
            EXPECT_EQ(got[0], "plain text");
        }
    }
}

TEST_F(LoggerTest, LastErrorTexts)
{
    ASSERT_EQ(qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, record_callback, "e"), 0);
    char buf[128];

    qx_set_last_error(ENOENT);
    // The count leaves out the terminator: "open x.cfg" is 10, ": " is 2 and the system's text 25,
    // together 37. Without a format only the 25 remain, with no separator.
    EXPECT_EQ(qx_format_last_error(buf, sizeof buf, "open %s", "x.cfg"), 37);
    EXPECT_STREQ(buf, "open x.cfg: No such file or directory");
    EXPECT_EQ(qx_format_last_error(buf, sizeof buf, nullptr), 25);
    EXPECT_STREQ(buf, "No such file or directory");
    // Unlike snprintf, the result is the number of characters stored, not the length the full text
    // would have had: 8 for a buffer of 9. With 14 bytes the cut falls inside the system's text,
    // at 10 + 2 + 1 = 13.
    EXPECT_EQ(qx_format_last_error(buf, 9, "open %s", "x.cfg"), 8);
    EXPECT_STREQ(buf, "open x.c");
    EXPECT_EQ(qx_format_last_error(buf, 14, "open %s", "x.cfg"), 13);
    EXPECT_STREQ(buf, "open x.cfg: N");
    EXPECT_EQ(qx_format_last_error(nullptr, 10, "x"), -1);
    EXPECT_EQ(qx_format_last_error(buf, 0, "x"), -1);
    EXPECT_EQ(qx_last_strerror(nullptr, 10), -1);
    // The error was set once, above; formatting it repeatedly has not changed it.
    ASSERT_EQ(qx_last_strerror(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "No such file or directory");
    EXPECT_TRUE(received().messages().empty());

    // A code without a text: logged, and the number in place of the text.
    qx_set_last_error(9999);
    // For a code without a text the code itself is returned. This call and the formatting call
    // after it each log a complaint, which makes the first two of the three messages below.
    EXPECT_EQ(qx_last_strerror(buf, sizeof buf), 9999);
    qx_format_last_error(buf, sizeof buf, "read");
    EXPECT_STREQ(buf, "read: OS returns error code 9999");

    // Logging leaves errno and the last error as they were.
    qx_set_last_error(EACCES);
    // errno and the logger's last error get different values, so the checks show that both survive
    // and that the message is built from the last error: "Permission denied", not the text for
    // EBADF.
    errno = EBADF;
    QX_LOG_LAST_ERROR(QX_LOG_ERROR, "Test::fail", "CreateFile %s", "a");
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(qx_get_last_error(), EACCES);

    auto got = received().messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "retrieving error string failed with errno=9999");
    EXPECT_EQ(got[1], "retrieving error string failed with errno=9999");
    EXPECT_EQ(got[2], "CreateFile a: Permission denied");
}

// open_logfile reports its failure to the other sinks and never to the file,
// which it would otherwise try to open again from inside its own report.
TEST_F(LoggerTest, FileOpenFailureReachesOtherSinks)
{
    TempDir dir;
    std::string target = dir.file("target");
    write_file(target, "untouched\n");
    std::string link = dir.file("link.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The second case is a symbolic link to an existing file. Its text is that of ELOOP, which
    // open(2) gives for a link it was told not to follow, so the link's target must stay
    // unwritten.
    struct {
        std::string path;
        const char* why;
    } cases[] = {{dir.file("missing/x.log"), "No such file or directory"},
                 {link, "Too many levels of symbolic links"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        received().clear();
        ASSERT_EQ(qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, record_callback, "f"), 0);
        ASSERT_EQ(qx_log_set_file_path(c.path.c_str()), 0);
        ASSERT_EQ(qx_log_set_file_level(QX_LOG_ALL), 0);  // its failure is not reported
        QX_LOG(QX_LOG_INFO, "Test::open", "hello");
        qx_log_free();
        auto got = received().messages();
        // Each attempt (level set, record, shutdown record) reports twice.
        ASSERT_EQ(got.size(), 8u);
        // The reports of a failed attempt come before the record that caused it: 0 and 1 belong to
        // setting the level, 2 and 3 to "hello" at 4, then 5 and 6 to the shutdown record at 7.
        EXPECT_EQ(got[0], "Fail to open log file: (" + c.path + ")");
        EXPECT_EQ(got[1], std::string("Could not open the log file: ") + c.why);
        EXPECT_EQ(got[2], got[0]);
        EXPECT_EQ(got[3], got[1]);
        EXPECT_EQ(got[4], "hello");
        EXPECT_EQ(got[7], "Logging system shutdown");
    }
    EXPECT_EQ(read_file(target), "untouched\n");
}

namespace {

// If the logger left the callback in place during the call, the inner record would call it again
// without end. The level is stored as 0, so tests using this callback compare texts only.
int logging_callback(uint32_t, const char* message)
{
    record_callback(0, message);
    QX_LOG(QX_LOG_INFO, "Test::inner", "from inside %s", message);
    return 0;
}

int clearing_callback(uint32_t, const char* message)
{
    record_callback(0, message);
    qx_log_set_callback(nullptr);
    return 0;
}

// The logger is stopped and started from within its own delivery. The new configuration is given
// no callback, so a later one found there could only have been put back from the old
// configuration.
int restarting_callback(uint32_t, const char* message)
{
    record_callback(0, message);
    qx_log_free();
    qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, nullptr, "again");
    return 0;
}

}  // namespace

TEST_F(LoggerTest, CallbackOnlyOnRegisteringThread)
{
    ASSERT_EQ(qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, record_callback, "cb"), 0);
    std::thread other([] { QX_LOG(QX_LOG_ERROR, "Test::other", "from B"); });
    // Joining first means B's record has been fully handled before A logs, so its absence below is
    // no matter of timing.
    other.join();
    QX_LOG(QX_LOG_ERROR, "Test::mine", "from A");
    QX_LOG(QX_LOG_ERROR, "Test::mine", "%s", "");  // an empty message reaches no sink
    EXPECT_EQ(received().messages(), std::vector<std::string>{"from A"});
    EXPECT_EQ(received().records[0].first, QX_LOG_ERROR);

    // Registered on B: A's records no longer reach it.
    received().clear();
    // Registering ties the callback to the calling thread, here B, although the logger was started
    // on A.
    std::thread reg([] {
        qx_log_set_callback(record_callback);
        QX_LOG(QX_LOG_WARN, "Test::other", "B registered");
    });
    reg.join();
    QX_LOG(QX_LOG_WARN, "Test::mine", "A again");
    EXPECT_EQ(received().messages(), std::vector<std::string>{"B registered"});
}

TEST_F(LoggerTest, CallbackThatLogsOrChangesTheLogger)
{
    // A record logged by the callback finds no callback; the callback is back after.
    ASSERT_EQ(qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, logging_callback, "cb"), 0);
    QX_LOG(QX_LOG_INFO, "Test::a", "one");
    QX_LOG(QX_LOG_INFO, "Test::a", "two");
    // The "from inside" texts are missing because the callback is detached while it runs. That
    // "two" arrives shows it was attached again after "one".
    EXPECT_EQ(received().messages(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(qx_log_get_callback(), logging_callback);

    // A callback cleared from inside stays cleared.
    received().clear();
    ASSERT_EQ(qx_log_set_callback(clearing_callback), 0);
    QX_LOG(QX_LOG_INFO, "Test::a", "three");
    QX_LOG(QX_LOG_INFO, "Test::a", "four");
    // Putting the callback back after a delivery must not undo a change the callback made itself.
    EXPECT_EQ(qx_log_get_callback(), nullptr);
    EXPECT_EQ(received().messages(), std::vector<std::string>{"three"});

    // A callback that restarts the logger is not put into the new configuration.
    received().clear();
    ASSERT_EQ(qx_log_set_callback(restarting_callback), 0);
    QX_LOG(QX_LOG_INFO, "Test::a", "five");
    EXPECT_EQ(qx_log_is_initialized(), 0);
    EXPECT_EQ(qx_log_get_callback(), nullptr);
    QX_LOG(QX_LOG_INFO, "Test::a", "six");
    // The shutdown record from the stop inside the callback is missing too, since the callback was
    // detached at that moment.
    EXPECT_EQ(received().messages(), std::vector<std::string>{"five"});
}

// Threads log without pause while the logger is stopped and started again:
// the lock stays valid and nothing touches a freed configuration.
TEST_F(LoggerTest, LoggingWhileTheLoggerStops)
{
    TempDir dir;
    std::string path = dir.file("s.log");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&stop, t] {
            // The workers never check whether the logger is running, so their records meet it
            // stopped, starting and stopping.
            while (!stop.load())
                QX_LOG(QX_LOG_INFO, "Test::spin", "thread %d", t);
        });
    for (int i = 0; i < 200; ++i) {
        // The callback is registered by this thread, so the workers' records do not reach it, even
        // though its mask takes every level.
        qx_log_init_with_levels(0, QX_LOG_ALL, QX_LOG_ALL, path.c_str(), record_callback, "spin");
        // With 4096 bytes instead of the default 5000000, rotation can happen within these short
        // runs as well.
        qx_log_set_max_file_size(4096);
        std::this_thread::yield();
        qx_log_free();
    }
    // The workers use stop by reference and have to be joined before it goes out of scope;
    // destroying a thread that is still joinable would end the process.
    stop = true;
    for (auto& t : threads)
        t.join();
    // Each round ends with a stop and the workers only log, so nothing may have started the logger
    // again.
    EXPECT_EQ(qx_log_is_initialized(), -1);
}
