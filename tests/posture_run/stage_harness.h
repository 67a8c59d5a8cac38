// A whole posture run for the scenario tests: tests/peers/posture_stage.py
// installs this build into a throw-away machine root and runs the scripted
// policy server on a gateway, a logged-on session, the agent service and the
// console user interface, all real processes in the test's jail. The test
// reads the console's lines, gives the stage its commands and reads what the
// policy server received (its log: the posture requests with the reports
// decrypted).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/lukova_root.h"
#include "support/policy_server.h"
#include "support/py_oracle.h"

namespace lkrun {

using namespace std::chrono_literals;
using policytest::js;

// The posture requests the server received, in order, read by python's json.
struct PostureRequest {
    std::string kind;    // the cm tag, or "logout"
    std::string report;  // the report decrypted, or empty
    bool key = false;    // a login whose client key the server unwrapped
    double t = 0;        // when it came, in seconds of the server's clock
};

class Stage {
public:
    // scenario: the JSON object of posture_stage.py's scenario (empty: the
    // default run); installed: a machine root that holds the product already
    // (else the build is installed into a root of the stage's own).
    explicit Stage(const std::string& scenario = "{}", const std::string& installed = "")
    {
        root_ = installed.empty() ? dir_.path() + "/root" : installed;
        const std::string file = dir_.path() + "/scenario.json";
        lktest::write_file(file, scenario);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            setpgid(0, 0);
            execl("/usr/bin/python3", "/usr/bin/python3", LUKOVA_SOURCE_DIR "/tests/peers/posture_stage.py",
                  installed.empty() ? "--build" : "--installed", installed.empty() ? LUKOVA_BINARY_DIR : "--keep",
                  "--root", root_.c_str(), "--scenario", file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            FILE* f = fdopen(fd, "r");
            char buf[8192];
            while (fgets(buf, sizeof buf, f)) {
                std::string line = buf;
                if (!line.empty() && line.back() == '\n')
                    line.pop_back();
                std::lock_guard<std::mutex> hold(lock_);
                lines_.push_back(line);
                changed_.notify_all();
            }
            fclose(f);
            std::lock_guard<std::mutex> hold(lock_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~Stage()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0)
            close(to_);
        if (reader_.joinable())
            reader_.join();
        if (::testing::Test::HasFailure()) {
            for (const auto& l : lines())
                std::fprintf(stderr, "console: %s\n", l.c_str());
            std::fprintf(stderr, "agent log: %s/stage/agent.log\n", root_.c_str());
            keep_ = true;
        }
        if (keep_)
            dir_.release();
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    const std::string& root() const { return root_; }

    // The index of the first line from `from` on that holds the text, once it
    // comes; -1 when it does not within the time or the stage ended.
    int wait_for(const std::string& text, std::chrono::milliseconds within = 60s, size_t from = 0)
    {
        std::unique_lock<std::mutex> hold(lock_);
        const auto end = std::chrono::steady_clock::now() + within;
        for (;;) {
            for (size_t i = from; i < lines_.size(); ++i)
                if (lines_[i].find(text) != std::string::npos)
                    return static_cast<int>(i);
            if (ended_ || changed_.wait_until(hold, end) == std::cv_status::timeout) {
                for (size_t i = from; i < lines_.size(); ++i)
                    if (lines_[i].find(text) != std::string::npos)
                        return static_cast<int>(i);
                return -1;
            }
        }
    }
    // How many lines hold the text.
    int count(const std::string& text)
    {
        int n = 0;
        for (const auto& l : lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }

    void command(const std::string& c)
    {
        const std::string line = c + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ADD_FAILURE() << "stage command " << c;
    }

    // Leaves as Ctrl-C does; the stage's exit status (the agent's).
    int stop(std::chrono::seconds within = 90s)
    {
        if (status_ >= 0)
            return status_;
        kill(pid_, SIGINT);
        const auto end = std::chrono::steady_clock::now() + within;
        int raw = 0;
        while (waitpid(pid_, &raw, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, &raw, 0);
                return status_ = 255;
            }
            std::this_thread::sleep_for(50ms);
        }
        return status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

    // The posture requests the server has received so far (the posture
    // port's, then the logout port's), as python's json module reads its log.
    std::vector<PostureRequest> requests() const
    {
        const char* reader = R"PY(
import json, sys
for path in sys.stdin.read().split("\n"):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        p = json.loads(line).get("posture")
        if p:
            print(p["kind"], 1 if p["key"] else 0, (p["report"] or "").encode().hex() or "-", p["t"])
)PY";
        std::vector<PostureRequest> out;
        for (const auto& line : py_oracle::lines(py_oracle::run(
                 reader, root_ + "/stage/server-posture.log\n" + root_ + "/stage/server-logout.log"))) {
            std::istringstream fields(line);
            PostureRequest r;
            std::string key, hex;
            fields >> r.kind >> key >> hex >> r.t;
            r.key = key == "1";
            for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
                r.report += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> kinds() const
    {
        std::vector<std::string> out;
        for (const auto& r : requests())
            out.push_back(r.kind);
        return out;
    }

private:
    struct Dir {
        Dir()
        {
            char templ[] = "/tmp/lukova-stage-XXXXXX";
            if (!mkdtemp(templ))
                std::abort();
            path_ = templ;
            chmod(templ, 0755);  // a session's user reaches the root inside
        }
        ~Dir()
        {
            if (!kept_) {
                std::error_code ec;
                std::filesystem::remove_all(path_, ec);
            }
        }
        void release() { kept_ = true; }
        const std::string& path() const { return path_; }
        std::string path_;
        bool kept_ = false;
    };

    Dir dir_;
    std::string root_;
    pid_t pid_ = -1;
    int status_ = -1;
    int to_ = -1;
    bool keep_ = false;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// Whether the condition holds within the time, asked every 200 ms (reading
// the server's log takes a process of its own).
template <class F>
bool eventually(F condition, std::chrono::milliseconds within)
{
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(200ms);
    }
}

// A posture answer of attributes, for the scenario's "answers".
inline std::string attrs(const std::vector<std::pair<std::string, std::string>>& a)
{
    std::string out = "{\"attrs\": [";
    for (size_t i = 0; i < a.size(); ++i)
        out += std::string(i ? ", " : "") + "[" + js(a[i].first) + ", " + js(a[i].second) + "]";
    return out + "]}";
}

}  // namespace lkrun
