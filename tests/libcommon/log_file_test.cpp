// The file sink: rotation by size (also of a file that is full before the
// first record), a rotation that fails, and many threads logging while the
// file rotates.
#include "libcommon/qx_log.h"
#include "log_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace logtest;
namespace fs = std::filesystem;

namespace {

// The number in "n=<k>" at the end of a record line, or -1.
int record_number(const std::string& line)
{
    auto at = line.rfind(":n=");
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + 3));
}

std::string rotated(const std::string& path, int i) { return path + "." + std::to_string(i); }

// A logger writing `level` records to path, rotating at max_size bytes and
// keeping max_files rotated files.
bool start_rotating(const std::string& path, const char* app, uint32_t max_size, uint32_t max_files,
                    uint32_t level = QX_LOG_INFO)
{
    return qx_log_init_with_levels(0, 0, 0, nullptr, nullptr, app) == 0 && qx_log_set_max_file_size(max_size) == 0 &&
           qx_log_set_max_files(max_files) == 0 && qx_log_set_file_path(path.c_str()) == 0 &&
           qx_log_set_file_level(level) == 0;
}

}  // namespace

TEST_F(LoggerTest, RotatesBySizeKeepingTheNewestFiles)
{
    TempDir dir;
    std::string path = dir.file("r.log");
    ASSERT_TRUE(start_rotating(path, "rot", 2000, 3));
    for (int i = 0; i < 200; ++i)
        QX_LOG(QX_LOG_INFO, "Rot::run", "n=%d", i);
    qx_log_free();

    EXPECT_FALSE(fs::exists(rotated(path, 4)));
    std::vector<int> numbers;
    for (int i = 3; i >= 0; --i) {
        std::string name = i ? rotated(path, i) : path;
        ASSERT_TRUE(fs::exists(name)) << name;
        auto lines = read_lines(name);
        ASSERT_FALSE(lines.empty());
        if (i > 0) {
            // Full, and only the last record crossed the limit.
            auto size = fs::file_size(name);
            EXPECT_GE(size, 2000u);
            EXPECT_LT(size - lines.back().size() - 1, 2000u);
        }
        for (auto& l : lines)
            if (record_number(l) >= 0)  // not the shutdown record
                numbers.push_back(record_number(l));
    }
    // The kept files hold one unbroken run of records up to the last one.
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 199);
    for (size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
}

TEST_F(LoggerTest, FullFileIsRotatedBeforeTheFirstRecord)
{
    TempDir dir;
    std::string path = dir.file("full.log");
    write_file(path, std::string(1999, 'o') + "\n");
    write_file(rotated(path, 1), "one\n");
    write_file(rotated(path, 3), "oldest\n");

    ASSERT_TRUE(start_rotating(path, "full", 2000, 3));
    QX_LOG(QX_LOG_INFO, "Full::run", "n=0");
    qx_log_free();

    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 2u);  // and the shutdown record
    EXPECT_EQ(record_number(lines[0]), 0);
    EXPECT_EQ(read_file(rotated(path, 1)), std::string(1999, 'o') + "\n");
    EXPECT_EQ(read_file(rotated(path, 2)), "one\n");
    EXPECT_FALSE(fs::exists(rotated(path, 3)));  // the highest suffix was deleted

    // A file below the limit is appended to.
    ASSERT_EQ(qx_log_init_with_levels(0, QX_LOG_INFO, 0, path.c_str(), nullptr, "full"), 0);
    QX_LOG(QX_LOG_INFO, "Full::run", "n=1");
    qx_log_free();
    lines = read_lines(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(record_number(lines[2]), 1);
}

TEST_F(LoggerTest, WhatAnAppendedFileHeldCountsTowardsItsLimit)
{
    TempDir dir;
    std::string path = dir.file("held.log");
    write_file(path, std::string(1899, 'o') + "\n");

    ASSERT_TRUE(start_rotating(path, "held", 2000, 3));
    // Each record is over 100 bytes: the first one fills the file.
    QX_LOG(QX_LOG_INFO, "Held::run", "n=0");
    QX_LOG(QX_LOG_INFO, "Held::run", "n=1");
    qx_log_set_file_level(0);

    auto old = read_lines(rotated(path, 1));
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(record_number(old[1]), 0);
    EXPECT_EQ(fs::file_size(rotated(path, 1)), 1900u + old[1].size() + 1);
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(record_number(lines[0]), 1);
    qx_log_free();
}

TEST_F(LoggerTest, FailedRotationKeepsTheOriginalFile)
{
    TempDir dir;
    std::string path = dir.file("stuck.log");
    write_file(path, std::string(99, 'o') + "\n");
    // A non-empty folder in the way: it can be neither deleted nor replaced.
    fs::create_directories(rotated(path, 1) + "/inside");

    ASSERT_EQ(qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, record_callback, "stuck"), 0);
    ASSERT_EQ(qx_log_set_max_file_size(100), 0);
    ASSERT_EQ(qx_log_set_max_files(1), 0);
    ASSERT_EQ(qx_log_set_file_path(path.c_str()), 0);
    ASSERT_EQ(qx_log_set_file_level(QX_LOG_ALL), 0);
    QX_LOG(QX_LOG_INFO, "Stuck::run", "n=0");

    auto got = received().messages();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "Could not delete log file: Is a directory");
    EXPECT_EQ(got[1], "Log Rotating failed, keep using the original file " + path + ".");
    qx_log_free();

    auto lines = read_lines(path);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(99, 'o'));
    EXPECT_NE(lines[1].find("Level: warn :Log Rotating failed"), std::string::npos);
    EXPECT_NE(lines[2].find(":n=0"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(rotated(path, 1) + "/inside"));
}

// Many threads log while the file rotates: every record lands once, whole,
// and in its thread's order. Run under ThreadSanitizer as well.
TEST_F(LoggerTest, ManyThreadsWhileRotating)
{
    constexpr int kThreads = 8;
    constexpr int kRecords = 2500;
    TempDir dir;
    std::string path = dir.file("stress.log");
    // More rotated files kept than are made: every file stays.
    ASSERT_TRUE(start_rotating(path, "stress", 32768, 1000, QX_LOG_DEBUG));

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i)
                QX_LOG(QX_LOG_DEBUG, "Stress::run", "t=%d n=%d", t, i);
        });
    for (auto& t : threads)
        t.join();
    qx_log_free();

    int files = 0;
    while (fs::exists(rotated(path, files + 1)))
        ++files;
    EXPECT_GT(files, 10);
    ASSERT_LT(files, 1000);

    std::regex shape(R"(^\[[^\]]+\]\[stress\]Function: Stress::run Thread Id: 0x[0-9A-F]+ )"
                     R"(File: \S+ Line: \d+ Level: debug :t=(\d) n=(\d+)$)");
    std::map<int, int> next;
    for (int i = files; i >= 0; --i) {
        std::string name = i ? rotated(path, i) : path;
        auto lines = read_lines(name);
        if (i > 0) {
            EXPECT_GE(fs::file_size(name), 32768u) << name;
            EXPECT_LT(fs::file_size(name) - lines.back().size() - 1, 32768u) << name;
        }
        for (auto& l : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, shape)) << name << ": " << l;
            int t = std::stoi(m[1].str());
            ASSERT_EQ(std::stoi(m[2].str()), next[t]) << "thread " << t;
            ++next[t];
        }
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kRecords) << "thread " << t;
}
