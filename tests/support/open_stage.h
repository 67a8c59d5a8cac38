// What a test runs as another account, in a folder every account may enter.
//
// A checkout may lie under a folder that other accounts cannot enter (Debian
// makes home folders 0700), and then a program or script of the build or
// source tree that a test starts under another uid cannot even be loaded.
// Such files are linked (or, across file systems, copied) into a fresh
// folder under /tmp, open to all, that goes when the process that made it
// ends (or, when that process was killed, with a folder made an hour later).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace lktest {

class OpenStage {
public:
    static constexpr const char* kPrefix = "/tmp/lukova-stage-";

    OpenStage()
    {
        sweep();
        std::string templ = std::string(kPrefix) + "XXXXXX";
        if (mkdtemp(templ.data()) == nullptr || chmod(templ.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make an open folder");
        m_path = templ;
        m_owner = getpid();
    }
    ~OpenStage()
    {
        // A forked child that exits normally leaves the folder to its maker.
        std::error_code ec;
        if (getpid() == m_owner)
            std::filesystem::remove_all(m_path, ec);
    }
    OpenStage(const OpenStage&) = delete;
    OpenStage& operator=(const OpenStage&) = delete;

    const std::string& path() const { return m_path; }

    // The file under its own name (or `as`) in the folder; its path there.
    std::string add(const std::string& file, const std::string& as = "")
    {
        namespace fs = std::filesystem;
        const std::string target = m_path + "/" + (as.empty() ? fs::path(file).filename().string() : as);
        std::error_code ec;
        fs::create_hard_link(file, target, ec);
        if (ec) {
            fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
            if (ec)
                throw std::runtime_error("cannot stage " + file + ": " + ec.message());
            fs::permissions(target, fs::status(file).permissions(), ec);
        }
        return target;
    }

private:
    // Removes the folders left by makers that were killed: they would keep
    // the files linked into them (old builds of the programs) on the disk.
    // No test process lives for an hour; nothing is added to a folder after
    // its first moments.
    static void sweep()
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& e : fs::directory_iterator("/tmp", ec)) {
            if (e.path().string().rfind(kPrefix, 0) != 0 || e.is_symlink(ec) || !e.is_directory(ec))
                continue;
            const auto changed = fs::last_write_time(e.path(), ec);
            if (!ec && changed < stale)
                fs::remove_all(e.path(), ec);
        }
    }

    std::string m_path;
    pid_t m_owner = 0;
};

// The test peers' scripts (tests/peers/*.py), staged once per process.
inline std::string open_peer_script(const std::string& name)
{
    static OpenStage* stage = [] {
        static OpenStage s;
        for (const auto& e : std::filesystem::directory_iterator(std::string(LUKOVA_SOURCE_DIR) + "/tests/peers"))
            if (e.path().extension() == ".py")
                s.add(e.path().string());
        return &s;
    }();
    return stage->path() + "/" + name;
}

// The folder of this program.
inline std::string own_folder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// For a test program that runs programs beside it as another account: unless
// it already does, runs a copy of itself from an open folder, with the named
// files beside it (a bare name is one of its own folder), and ends with the copy's status. Reaps
// every child meanwhile, as the first process of a PID namespace must.
inline void run_from_open_stage(char** argv, const std::vector<std::string>& beside)
{
    if (std::getenv("LUKOVA_OPEN_STAGE") != nullptr)
        return;
    int status = 1;
    {
        OpenStage stage;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string copy = stage.add(self);
        for (const std::string& name : beside)
            stage.add(name.find('/') == std::string::npos ? own_folder() + "/" + name : name);
        setenv("LUKOVA_OPEN_STAGE", stage.path().c_str(), 1);
        const pid_t child = fork();
        if (child < 0)
            std::exit(1);
        if (child == 0) {
            execv(copy.c_str(), argv);
            _exit(127);
        }
        for (;;) {
            int st = 0;
            const pid_t p = wait(&st);
            if (p < 0 && errno != EINTR)
                break;
            if (p == child) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
        }
    }
    std::exit(status);
}

}  // namespace lktest
