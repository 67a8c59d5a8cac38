// The service manager's end of a systemd notify socket, for runs of the
// agent as a service: its status reports, one datagram each.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace lktest {

// The service manager's end of the notify socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind";
    }
    ~NotifySocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    // The next datagram, or "" when none comes in time.
    std::string next(int ms = 20000) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return "";
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    const std::string& path() const { return path_; }
private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace lktest
