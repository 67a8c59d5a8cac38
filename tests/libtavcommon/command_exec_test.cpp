// The command runner against real programs: the argument vector it builds,
// standard output and error through one pipe, outputs larger than a pipe
// holds, a grandchild that keeps the pipe open, and no zombie left behind.
#include "libtavcommon/CommandExec.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/log_records.h"

namespace {

using lktest::logged;

const std::string kEcho = "/usr/bin/python3 " + std::string(LUKOVA_TEST_DATA) + "/argv_echo.py";

class CommandExecTest : public ::testing::Test {
protected:
    void SetUp() override { lktest::capture_log(); }
    void TearDown() override { qx_log_free(); }
};

// The argument vector follows the platform's command-line rules, and nothing
// in the text is ever read as shell syntax.
TEST_F(CommandExecTest, ArgumentVectorFromTheCommandLine) {
    struct Case {
        const char* args;
        const char* printed;
    } cases[] = {
        {"a  b\tc", "[a]\n[b]\n[c]\n"},
        {"\"a b\" c", "[a b]\n[c]\n"},
        {"a\\\\b c\\d", "[a\\\\b]\n[c\\d]\n"},
        {"\\\"x\\\"", "[\"x\"]\n"},
        {"\"a\\\\\" b", "[a\\]\n[b]\n"},
        {"\"a\\\\\\\"b\"", "[a\\\"b]\n"},
        {"\"say \"\"hi\"\"\"", "[say \"hi\"]\n"},
        {"\"\" x", "[]\n[x]\n"},
        {"'one two'", "['one]\n[two']\n"},
        {"$(id) `id` ;ls |cat >out &", "[$(id)]\n[`id`]\n[;ls]\n[|cat]\n[>out]\n[&]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        ASSERT_EQ(CCommandExec::Execute((kEcho + " " + c.args).c_str(), out), 0);
        EXPECT_EQ(out, c.printed);
    }
}

TEST_F(CommandExecTest, OutputAndErrorAreAppended) {
    std::string out = "before|";
    ASSERT_EQ(CCommandExec::Execute(
                  "/usr/bin/python3 -c \"import sys; print('out', flush=True); sys.stderr.write('err\\n')\"", out),
              0);
    EXPECT_EQ(out, "before|out\nerr\n");
    EXPECT_TRUE(logged(QX_LOG_DEBUG, "Execute Response = out\nerr\n "));

    // More than a pipe holds, read to the end.
    out.clear();
    ASSERT_EQ(CCommandExec::Execute("/usr/bin/python3 -c \"print('z' * 300000)\"", out), 0);
    EXPECT_EQ(out, std::string(300000, 'z') + "\n");

    // The program is looked up on PATH; its input is at its end at once.
    out.clear();
    ASSERT_EQ(CCommandExec::Execute("cat", out), 0);
    EXPECT_EQ(out, "");
}

TEST_F(CommandExecTest, LinesLoseAnUnterminatedTail) {
    std::list<std::string> lines{"kept"};
    ASSERT_EQ(CCommandExec::ExecuteLines("printf \"one\\r\\ntwo\\n\\nthree\"", lines), 0);
    EXPECT_EQ(lines, (std::list<std::string>{"kept", "one", "two", "", }));
    std::list<std::string> none;
    ASSERT_EQ(CCommandExec::ExecuteLines("printf \"no line feed\"", none), 0);
    EXPECT_TRUE(none.empty());

    CCommandExec own("printf \"x\\ny\\n\"");
    std::list<std::string> own_lines;
    EXPECT_EQ(own.RunLines(own_lines), 0);
    EXPECT_EQ(own_lines, (std::list<std::string>{"x", "y"}));
}

TEST_F(CommandExecTest, LongCommandLinesAreCut) {
    const std::string arg(1100, 'a');
    std::string out;
    ASSERT_EQ(CCommandExec::Execute((kEcho + " " + arg).c_str(), out), 0);
    EXPECT_EQ(out, "[" + std::string(1023 - kEcho.size() - 1, 'a') + "]\n");
}

TEST_F(CommandExecTest, Failures) {
    std::string out;
    EXPECT_EQ(CCommandExec::Execute(nullptr, out), -8);
    std::list<std::string> lines;
    EXPECT_EQ(CCommandExec::ExecuteLines(nullptr, lines), -8);
    EXPECT_EQ(CCommandExec::Execute("/no/such/program --x", out), -3);
    EXPECT_TRUE(logged(QX_LOG_DEBUG, "CreateProcessA 2 Command line : /no/such/program --x "));
    EXPECT_EQ(CCommandExec::Execute("   ", out), -3);
    EXPECT_EQ(CCommandExec().Run(out), -11);
    EXPECT_EQ(out, "");
}

// The output ends only when everything that inherited the pipe has closed it.
TEST_F(CommandExecTest, WaitsForGrandchildrenHoldingTheOutput) {
    auto start = std::chrono::steady_clock::now();
    std::string out;
    ASSERT_EQ(CCommandExec::Execute("/usr/bin/python3 -c \"import subprocess; subprocess.Popen(['sleep', '1']); "
                                    "print('parent done', flush=True)\"",
                                    out),
              0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(out, "parent done\n");
}

// Children of this process in state Z.
int zombies() {
    int n = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z') ++n;
    }
    closedir(d);
    return n;
}

TEST_F(CommandExecTest, NoZombieStays) {
    std::string out;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(CCommandExec::Execute("true", out), 0);
    // A child that closes its output and lives on is collected once it ends.
    ASSERT_EQ(CCommandExec::Execute("/usr/bin/python3 -c \"import os, time; os.close(1); os.close(2); "
                                    "time.sleep(0.3)\"",
                                    out),
              0);
    for (int i = 0; i < 50 && zombies() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(zombies(), 0);
}

}  // namespace
