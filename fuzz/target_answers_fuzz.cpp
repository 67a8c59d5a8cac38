// A first-stage discovery probe against any answer at all: the input is the
// raw bytes a server on 127.0.0.1:80 sends back to every request (status line,
// headers, body, or none of them), so the probe's transport, its redirects and
// meta refreshes, and the parsing of the answer's lines and headers all see it.
//
// Whatever the answer, the probe must end; and a server it reports as found
// must be one whose host, port and paths later requests can be built from.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "libcommon/qx_log.h"
#include "libtavcommon/HttpConnection.h"
#include "libtavcommon/Target.h"

namespace {

std::mutex g_lock;
std::string g_answer;

// Serves g_answer to every connection, after reading what it is sent.
void serve(int listener) {
    for (;;) {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        timeval tv{0, 200000};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        std::string answer;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            answer = g_answer;
        }
        size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t n = send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        shutdown(c, SHUT_WR);
        close(c);
    }
}

bool start_server() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) return false;
    std::thread(serve, s).detach();
    return true;
}

bool is_path(const std::string& p) { return !p.empty() && (p[0] == '/' || p.rfind("https://", 0) == 0); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!start_server() || HttpConnection::initialize() != 0 || discovery_mutex_open() != 0 || cert_mutex_open() != 0)
        abort();
    Target::refreshProbeQuery();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_answer.assign(reinterpret_cast<const char*>(data), size);
    }
    discovery_mutex_lock();
    discovery_probe_map_clear();
    discovery_mutex_release();
    LegacyHeadend::ClearLegacyHeadends();

    Target t(TARGET_REDIRECTION);
    t.address = "127.0.0.1";
    const uint32_t result = t.Probe();
    if (result == 0) {
        if (t.status != TARGET_STATUS_FOUND) abort();
        if (!Target::isAcceptableHost(t.getHost()) || !Target::isValidPort(t.getPosturePort())) abort();
        if (!is_path(t.getPosturePath()) || t.getStatusPath()[0] != '/' || t.getNgDiscoveryPath()[0] != '/') abort();
    } else if (t.status == TARGET_STATUS_FOUND || t.status == TARGET_STATUS_UNKNOWN) {
        abort();
    }
    return 0;
}
