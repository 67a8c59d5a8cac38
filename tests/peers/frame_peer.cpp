// A test program built under the posture process's file name, so that the
// links that take only the product's posture process take it.
//
// Started by the posture launcher (its options include "--fullposture") it
// stands for a posture process: it waits until it is killed. Like the
// product's posture process it makes itself non-dumpable first.
//
// Started with "peer" it is a link peer driven line by line from its
// standard input; every command gets one line of answer:
//   connect PORT       -> ok | error <errno>
//   send TYPE HEX      -> ok | error <errno>     (one frame: length, type, payload)
//   recv MS            -> frame TYPE HEX | timeout | eof
//   quiet MS           -> quiet | frame ... | eof
//   close              -> ok
//   quit               -> ok, then it ends
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int g_fd = -1;
std::string g_in;

void answer(const std::string& line)
{
    std::cout << line << std::endl;
}

std::string error_text()
{
    return std::string("error ") + std::strerror(errno);
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// "frame TYPE HEX", "timeout" or "eof".
std::string next_frame(int ms)
{
    for (;;) {
        if (g_in.size() >= 8) {
            uint32_t head[2];
            std::memcpy(head, g_in.data(), 8);
            if (head[0] >= 8 && g_in.size() >= head[0]) {
                std::string payload = g_in.substr(8, head[0] - 8);
                g_in.erase(0, head[0]);
                return "frame " + std::to_string(head[1]) + " " + hex(payload);
            }
        }
        pollfd p = {g_fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "timeout";
        char buf[65536];
        const ssize_t n = recv(g_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return "eof";
        g_in.append(buf, static_cast<size_t>(n));
    }
}

int peer()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string cmd;
        words >> cmd;
        if (cmd == "connect") {
            int port = 0;
            words >> port;
            if (g_fd >= 0)
                close(g_fd);
            g_in.clear();
            g_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(g_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                answer(error_text());
            else
                answer("ok");
        } else if (cmd == "send") {
            uint32_t type = 0;
            std::string payload_hex;
            words >> type >> payload_hex;
            const std::string payload = unhex(payload_hex);
            const uint32_t head[2] = {static_cast<uint32_t>(payload.size() + 8), type};
            std::string frame(reinterpret_cast<const char*>(head), 8);
            frame += payload;
            if (send(g_fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
                answer(error_text());
            else
                answer("ok");
        } else if (cmd == "recv" || cmd == "quiet") {
            int ms = 0;
            words >> ms;
            const std::string got = next_frame(ms);
            answer(cmd == "quiet" && got == "timeout" ? "quiet" : got);
        } else if (cmd == "close") {
            if (g_fd >= 0)
                close(g_fd);
            g_fd = -1;
            answer("ok");
        } else if (cmd == "quit") {
            answer("ok");
            return 0;
        } else {
            answer("error unknown command");
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // As the product's posture process, no other process of its user may
    // trace it or write its memory.
    prctl(PR_SET_DUMPABLE, 0);
    if (argc > 1 && std::string(argv[1]) == "peer")
        return peer();
    for (;;)
        pause();
}
