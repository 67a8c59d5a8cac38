// A throw-away machine root for tests: LUKOVA_ROOT, HOME and the XDG folders
// all point into one temporary tree, so nothing a test computes or creates
// lies outside it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace lktest {

class LukovaRoot {
public:
    LukovaRoot() {
        char templ[] = "/tmp/lukova-root-XXXXXX";
        const char* made = mkdtemp(templ);
        if (made == nullptr) std::abort();
        root_ = made;
        mkdirs("/var/lib", 0755);
        mkdirs("/var/tmp", 01777);
        chmod((root_ + "/var/tmp").c_str(), 01777);
        mkdirs("/home/user", 0755);
        mkdirs("/run/user/" + std::to_string(geteuid()), 0700);
        setenv("LUKOVA_ROOT", root_.c_str(), 1);
        setenv("HOME", home().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
    }
    ~LukovaRoot() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        unsetenv("LUKOVA_ROOT");
    }
    LukovaRoot(const LukovaRoot&) = delete;
    LukovaRoot& operator=(const LukovaRoot&) = delete;

    const std::string& path() const { return root_; }
    std::string operator/(const std::string& rel) const { return root_ + rel; }
    std::string home() const { return root_ + "/home/user"; }
    std::string runtime() const { return root_ + "/run/user/" + std::to_string(geteuid()); }
    std::string local_data() const { return home() + "/.local/share"; }

    void mkdirs(const std::string& rel, unsigned mode = 0755) const {
        std::filesystem::create_directories(root_ + rel);
        chmod((root_ + rel).c_str(), mode);
    }

    // True when the path lies in the tree.
    bool contains(const std::string& p) const {
        return p.size() > root_.size() && p.compare(0, root_.size(), root_) == 0 &&
               p[root_.size()] == '/';
    }

private:
    std::string root_;
};

inline void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a command through /bin/sh and returns its standard output; *status gets
// the exit status.
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace lktest

// Runs the body in a child process, for checks of process-wide state that is
// decided once; the body's failures print to stderr and fail the exit code.
#define LK_IN_CHILD(...)                                                     \
    EXPECT_EXIT(                                                              \
        {                                                                     \
            std::string lk_failure_ = [&]() -> std::string { __VA_ARGS__ }();       \
            if (!lk_failure_.empty()) {                                       \
                std::fprintf(stderr, "%s\n", lk_failure_.c_str());            \
                std::_Exit(1);                                                \
            }                                                                 \
            std::_Exit(0);                                                    \
        },                                                                    \
        ::testing::ExitedWithCode(0), "")
