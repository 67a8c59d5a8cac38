// Helpers shared by the logger's tests: a temporary folder, file reading and a
// callback that records what it receives.
#pragma once

#include "libcommon/qx_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace logtest {

// Each instance owns a fresh folder and deletes it, with everything inside, when it goes out of
// scope. Copying is disabled because two copies would both delete the same folder.
class TempDir {
public:
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp writes the final name over the six X's, so the
        // template must be a writable string.
        std::string templ = std::string(base && *base ? base : "/tmp") + "/lklogXXXXXX";
        if (!mkdtemp(templ.data()))
            ADD_FAILURE() << "mkdtemp failed";
        path_ = templ;
    }
    ~TempDir()
    {
        // With an error_code, remove_all reports a failed deletion there instead of throwing out
        // of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here.
inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Line ends are stripped, so a line's bytes on disk are its size plus one.
inline std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// What the callback sink delivered, in order.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::string>> records;

    void clear()
    {
        std::lock_guard<std::mutex> hold(mutex);
        records.clear();
    }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<std::string> out;
        for (auto& r : records)
            out.push_back(r.second);
        return out;
    }
};

// The inline function's static gives all test files the same instance.
inline Received& received()
{
    static Received r;
    return r;
}

inline int record_callback(uint32_t level, const char* message)
{
    std::lock_guard<std::mutex> hold(received().mutex);
    received().records.emplace_back(level, message);
    return 0;
}

// Every test starts and ends with a stopped logger.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stopping comes before clearing, so a shutdown record delivered here is wiped too.
        qx_log_free();
        received().clear();
    }
    void TearDown() override { qx_log_free(); }
};

}  // namespace logtest
