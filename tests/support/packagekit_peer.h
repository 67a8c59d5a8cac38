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

#include "support/bus_peer.h"

namespace lktest {

class PackageKitPeer {
public:
    explicit PackageKitPeer(const std::string& scenario)
        : log_(call_log()), bus_({LUKOVA_SOURCE_DIR "/tests/peers/packagekit_peer.py", scenario, log_})
    {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
    }
    ~PackageKitPeer()
    {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        unlink(log_.c_str());
    }
    PackageKitPeer(const PackageKitPeer&) = delete;
    PackageKitPeer& operator=(const PackageKitPeer&) = delete;

    bool up() const { return !bus_.address().empty(); }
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
    // A fresh file for the mock's log of calls.
    static std::string call_log()
    {
        char name[] = "/tmp/pk-calls-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            std::abort();
        close(fd);
        return name;
    }

    std::string log_;
    BusPeer bus_;
};

}  // namespace lktest
