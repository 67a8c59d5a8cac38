// A stand-in for the serving end of the loopback links (peers/link_stand_in.py):
// a process of the test's own account that listens on the given ports and
// keeps every connection open, so that a posture process, which ends when it
// loses its links, runs on.
#pragma once

#include <fcntl.h>
#include <strings.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lktest {

class LinkStandIn {
public:
    explicit LinkStandIn(const std::vector<int>& ports) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<std::string> args = {"/usr/bin/python3", LUKOVA_SOURCE_DIR "/tests/peers/link_stand_in.py"};
            for (int p : ports) args.push_back(std::to_string(p));
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // The whole line: an unbuffered interpreter writes it in pieces.
        std::string line;
        char c = 0;
        while (line.size() < 16 && read(from_, &c, 1) == 1 && c != '\n') line += c;
        ready_ = line == "ready";
    }
    ~LinkStandIn() {
        close(to_);
        close(from_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    LinkStandIn(const LinkStandIn&) = delete;
    LinkStandIn& operator=(const LinkStandIn&) = delete;

    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool ready_ = false;
};

// The links a host executable connects to for the run mode its arguments
// select: the posture processes' agent service (60012, 60014) or wisp agent
// (60013); none for the serving roles.
inline std::vector<int> served_ports_for(const std::vector<std::string>& argv) {
    for (const auto& a : argv) {
        if (a == "--fullposture") return {60012, 60014};
        if (strcasecmp(a.c_str(), "--wispposture") == 0) return {60013};
    }
    return {};
}

}  // namespace lktest
