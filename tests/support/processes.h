// Helpers for tests that start real processes: copies of the child probe
// (peers/child_probe.cpp), what the kernel says of a process in /proc, and a
// log-on session of another user as systemd-logind would record it.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lktest {

// Copies an executable (with its signature when it has one and `with_sig`).
inline void copy_program(const std::string& from, const std::string& to, bool with_sig = false)
{
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
    if (with_sig)
        std::filesystem::copy_file(from + ".sig", to + ".sig", std::filesystem::copy_options::overwrite_existing);
}

// NUL-separated /proc files as vectors: cmdline, environ.
inline std::vector<std::string> proc_strings(pid_t pid, const char* leaf)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + leaf, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The value of a line "Name:\t..." of /proc/<pid>/status (tabs as blanks).
inline std::string status_line(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            std::string v = line.substr(name.size() + 1);
            for (char& c : v)
                if (c == '\t')
                    c = ' ';
            size_t first = v.find_first_not_of(' ');
            return first == std::string::npos ? std::string() : v.substr(first);
        }
    return std::string();
}

// Field `n` (as proc(5) numbers them, from 3) of /proc/<pid>/stat.
inline std::string stat_field(pid_t pid, int n)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::string();
    std::istringstream fields(text.substr(close + 1));
    std::string f;
    for (int i = 3; fields >> f; ++i)
        if (i == n)
            return f;
    return std::string();
}

inline bool alive(pid_t pid) { return kill(pid, 0) == 0; }

inline bool wait_until(const std::function<bool()>& done, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The pids of the live processes whose command line is exactly argv.
inline std::vector<pid_t> processes_with(const std::vector<std::string>& argv)
{
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (proc_strings(pid, "cmdline") == argv && stat_field(pid, 3) != "Z")
            out.push_back(pid);
    }
    return out;
}

// The command line of a process just started. A launcher learns that the exec
// went through when the descriptors close on it, before the kernel has set up
// the new image's arguments: until then the command line reads empty.
inline std::vector<std::string> started_cmdline(pid_t pid)
{
    std::vector<std::string> argv;
    wait_until([&] { return !(argv = proc_strings(pid, "cmdline")).empty() || !alive(pid); });
    return argv;
}

// The process gets a /run of its own (a tmpfs in a private mount
// namespace), so log-on sessions can be written there; once per process.
inline bool private_run()
{
    static int done = -1;
    if (done < 0) {
        done = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
        if (done)
            std::ofstream("/run/.lukova-private-run") << "private\n";
    }
    return done == 1;
}

// One active log-on session of the user, as logind keeps it, or none; in
// the private /run only.
inline void logind_session(const char* name, uid_t uid, bool active = true)
{
    struct statfs st {};
    if (statfs("/run", &st) != 0 || st.f_type != TMPFS_MAGIC || !std::filesystem::exists("/run/.lukova-private-run"))
        std::abort();
    std::filesystem::remove_all("/run/systemd");
    std::filesystem::create_directories("/run/systemd/system");
    std::filesystem::create_directories("/run/systemd/sessions");
    if (!name)
        return;
    std::ofstream f(std::string("/run/systemd/sessions/") + name);
    f << "# This is private data. Do not parse.\nUID=" << uid << "\nUSER=x\nACTIVE=" << (active ? 1 : 0)
      << "\nSTATE=" << (active ? "active" : "online") << "\nREMOTE=0\nTYPE=tty\nCLASS=user\nSCOPE=session-" << name
      << ".scope\nSERVICE=login\n";
}

}  // namespace lktest
