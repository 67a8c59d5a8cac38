// The file monitor on the real loop, driven by the everyday tools that change
// files: cp, mv, sed -i, touch, rm and shell redirections.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "libcommoncpp/CFileMonitor.h"
#include "support/log_records.h"
#include "support/net_harness.h"

namespace {

using namespace std::chrono_literals;

int sh(const std::string& command)
{
    return std::system(command.c_str());
}

class FileMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/filemon-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        file_ = dir_ + "/KovaPostureCFG.xml";
        std::ofstream(file_) << "<cfg><StealthMode>0</StealthMode></cfg>\n";
        loop_ = std::make_unique<net::LoopThread>();
        loop_->call([] {
            lktest::capture_log();
            return 0;
        });
    }
    void TearDown() override
    {
        loop_->call([&] {
            monitor_.reset();
            return 0;
        });
        loop_.reset();
        sh("rm -rf " + dir_);
    }

    int start(const std::string& path)
    {
        return loop_->call([&] {
            monitor_ = std::make_unique<CFileMonitor>(path, count, &calls_);
            return monitor_->Start();
        });
    }

    static void count(void* context) { static_cast<net::Journal<int>*>(context)->add(1); }

    // Calls once the change has settled.
    size_t calls_after(const std::string& command, size_t expected)
    {
        EXPECT_EQ(sh("cd " + dir_ + " && " + command), 0) << command;
        calls_.wait([&](const std::vector<int>& e) { return e.size() >= expected; }, 5s);
        std::this_thread::sleep_for(200ms);
        const size_t n = calls_.entries().size();
        calls_.clear();
        return n;
    }

    std::string dir_;
    std::string file_;
    std::unique_ptr<net::LoopThread> loop_;
    std::unique_ptr<CFileMonitor> monitor_;
    net::Journal<int> calls_;
};

TEST_F(FileMonitor, ChangesNamingTheFileCallTheOwner)
{
    ASSERT_EQ(start(file_), 0);
    struct Case {
        const char* command;
        size_t calls;
    } cases[] = {
        {"printf '<cfg/>' > other.xml", 0},
        {"printf '<cfg/>' > kovapostureCFG.xml", 0},   // the case differs
        {"mv other.xml KovaPostureCFG.xml", 1},        // replaced by a rename
        {"sed -i s/cfg/CFG/ KovaPostureCFG.xml", 1},   // temporary file, then a rename over it
        {"touch KovaPostureCFG.xml", 1},
        {"rm KovaPostureCFG.xml", 1},
        {"printf '<cfg/>' > KovaPostureCFG.xml", 2},   // made, then written
        {"mv KovaPostureCFG.xml old.xml", 1},          // renamed away
        {"mkdir KovaPostureCFG.xml.d && printf x > KovaPostureCFG.xml.d/KovaPostureCFG.xml", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calls_after(c.command, c.calls), c.calls) << c.command;

    // An editor that saves with two writes: one call each.
    EXPECT_EQ(calls_after("cp old.xml KovaPostureCFG.xml", 1) >= 1, true);
    EXPECT_EQ(calls_after("printf a >> KovaPostureCFG.xml", 1), 1u);
    EXPECT_EQ(calls_after("printf b >> KovaPostureCFG.xml", 1), 1u);

    EXPECT_TRUE(loop_->call([] {
        return lktest::logged(QX_LOG_TRACE, "changed file name = KovaPostureCFG.xml action = 5") &&
               lktest::logged(QX_LOG_TRACE, "changed file name = KovaPostureCFG.xml action = 2") &&
               lktest::logged(QX_LOG_TRACE, "changed file name = KovaPostureCFG.xml action = 4") &&
               lktest::logged(QX_LOG_TRACE, "changed file name = other.xml action = 1");
    }));
}

TEST_F(FileMonitor, StartRefusals)
{
    struct Case {
        std::string path;
        int result;
        const char* logged;
    } cases[] = {
        {"KovaPostureCFG.xml", -8, "Folder or file path is empty"},
        {"/KovaPostureCFG.xml", -8, "Folder or file path is empty"},
        {dir_ + "/", -8, "Folder or file path is empty"},
        {dir_ + "/missing/KovaPostureCFG.xml", -3, "CreateFile error 0x2"},
        {file_ + "/x", -3, "CreateFile error 0x14"},  // the "folder" is a file
    };
    for (const auto& c : cases) {
        EXPECT_EQ(start(c.path), c.result) << c.path;
        EXPECT_TRUE(loop_->call([&] { return lktest::logged(QX_LOG_ERROR, c.logged); })) << c.path;
    }
    ASSERT_EQ(start(file_), 0);
    EXPECT_EQ(loop_->call([&] { return monitor_->Start(); }), -1);
    EXPECT_TRUE(loop_->call([] { return lktest::logged(QX_LOG_ERROR, "Already monitoring"); }));
    // The first start still watches.
    EXPECT_EQ(calls_after("touch KovaPostureCFG.xml", 1), 1u);
}

}  // namespace
