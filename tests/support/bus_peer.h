// A test peer on a message bus of its own: a python script (python3-dbusmock
// behind it) that prints the bus address once its objects are there, and
// ends when its input closes.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lktest {

class BusPeer {
public:
    // The script and its arguments, run by Debian's python.
    explicit BusPeer(const std::vector<std::string>& script)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        std::vector<std::string> args = {"/usr/bin/python3"};
        args.insert(args.end(), script.begin(), script.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        FILE* from = fdopen(out[0], "r");
        char buf[512] = "";
        if (fgets(buf, sizeof buf, from) != nullptr)
            address_ = buf;
        fclose(from);
        while (!address_.empty() && address_.back() == '\n')
            address_.pop_back();
    }
    ~BusPeer()
    {
        close(to_);
        waitpid(pid_, nullptr, 0);
    }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    // Empty when the peer did not come up.
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    std::string address_;
};

// systemd's manager mocked on a bus (tests/libcommon/data/systemd_peer.py):
// units as NAME=ACTIVESTATE/SUBSTATE; with `listen`, on that socket and open
// to every user, as the system bus is.
inline std::vector<std::string> systemd_peer(const std::vector<std::string>& units, const std::string& listen = "")
{
    std::vector<std::string> script = {LUKOVA_SOURCE_DIR "/tests/libcommon/data/systemd_peer.py"};
    if (!listen.empty())
        script.push_back("--listen=" + listen);
    script.insert(script.end(), units.begin(), units.end());
    return script;
}

}  // namespace lktest
