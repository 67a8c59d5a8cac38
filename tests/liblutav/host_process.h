// Starts a host executable as a real child process with an argument vector
// of the test's choosing (argv[0] included), reads its standard output and
// waits for its exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/open_stage.h"

namespace lkhost {

inline std::string host(const std::string& file) { return std::string(LUKOVA_HOSTS_DIR) + "/" + file; }

// The host with liblukova.so beside it in a folder that another account may
// enter, for a run under another uid.
inline std::string open_host(const std::string& file) {
    static lktest::OpenStage stage;
    if (!std::filesystem::exists(stage.path() + "/liblukova.so")) {
        stage.add(host("liblukova.so"));
        stage.add(LUKOVA_BINARY_DIR "/standins/bin/libluruntime.so");
    }
    const std::string staged = stage.path() + "/" + file;
    return std::filesystem::exists(staged) ? staged : stage.add(host(file));
}

class HostProcess {
public:
    // env: variables set (or, with an empty value, removed) in the child.
    HostProcess(const std::string& path, const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env = {}) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            // Each host is a process group of its own, so a terminal's signals
            // reach only what the test sends.
            setpgid(0, 0);
            for (const auto& [k, v] : env) {
                if (v.empty()) unsetenv(k.c_str());
                else setenv(k.c_str(), v.c_str(), 1);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(path.c_str(), args.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~HostProcess() {
        if (pid_ > 0 && status_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { kill(pid_, sig); }

    // The exit status (0..255), -(signal) when killed, or kRunning when it has
    // not ended within the time.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (status_ == kRunning) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                break;
            }
            drain(10);
            if (std::chrono::steady_clock::now() >= end) break;
        }
        drain(0);
        return status_;
    }

    bool running() { return wait(std::chrono::milliseconds(0)) == kRunning; }

    // Waits until the output holds the text; false on time-out or exit.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(text) == std::string::npos) {
            if (!drain(20) && !running()) return output_.find(text) != std::string::npos;
            if (std::chrono::steady_clock::now() >= end) return false;
        }
        return true;
    }

    const std::string& output() {
        drain(0);
        return output_;
    }

    static constexpr int kRunning = 1000;

private:
    // Reads what is there (waiting up to ms); false at end of file.
    bool drain(int ms) {
        if (out_ < 0) return false;
        pollfd p = {out_, POLLIN, 0};
        while (poll(&p, 1, ms) == 1) {
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) {
                close(out_);
                out_ = -1;
                return false;
            }
            output_.append(buf, static_cast<size_t>(n));
            ms = 0;
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = kRunning;
    std::string output_;
};

// Polls until the predicate holds; false on time-out.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace lkhost
