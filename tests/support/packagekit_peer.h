// PackageKit played by python3-dbusmock on a private system bus
// (tests/peers/packagekit_peer.py): the scenario is the template's JSON
// parameters, an empty one a bus without PackageKit. The bus address is put
// in DBUS_SYSTEM_BUS_ADDRESS for the peer's life; calls() is the mock's log
// of the methods called on it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lktest {

class PackageKitPeer {
public:
    explicit PackageKitPeer(const std::string& scenario)
    {
        char name[] = "/tmp/pk-calls-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            std::abort();
        close(fd);
        log_ = name;
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        std::vector<std::string> args = {"/usr/bin/python3", LUKOVA_SOURCE_DIR "/tests/peers/packagekit_peer.py",
                                         scenario, log_};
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
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PackageKitPeer()
    {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        close(to_);
        waitpid(pid_, nullptr, 0);
        unlink(log_.c_str());
    }
    PackageKitPeer(const PackageKitPeer&) = delete;
    PackageKitPeer& operator=(const PackageKitPeer&) = delete;

    bool up() const { return !address_.empty(); }
    std::string calls() const
    {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // How many calls of `method` the log shows.
    int count(const std::string& method) const
    {
        std::string text = calls();
        int n = 0;
        for (size_t at = text.find(" " + method + " "); at != std::string::npos;
             at = text.find(" " + method + " ", at + 1))
            ++n;
        for (size_t at = text.find(" " + method + "\n"); at != std::string::npos;
             at = text.find(" " + method + "\n", at + 1))
            ++n;
        return n;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    std::string address_;
    std::string log_;
};

}  // namespace lktest
