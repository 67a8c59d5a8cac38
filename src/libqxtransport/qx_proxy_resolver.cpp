#include "libqxtransport/qx_proxy_resolver.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "libcommon/qx_child.h"
#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_log.h"

namespace qxt {

namespace {

const char kHelper[] = "lukovaproxy.exe";
const uid_t kNobody = 65534;
const int kLimitMs = 15000;
const size_t kMaxAnswer = 16384;
const size_t kMaxProxies = 16;

std::string helper_path() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + kHelper;
}

// "direct://" or "http://host:port" with a host of plain characters.
bool usable(const std::string& line) {
    if (line == "direct://") return true;
    if (line.rfind("http://", 0) != 0 || line.size() > 300) return false;
    for (char c : line.substr(7))
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' ||
              c == '_'))
            return false;
    return line.size() > 7;
}

}  // namespace

std::string proxy_source_autodetect() { return "wpad://"; }

std::string proxy_source_script(const std::string& url) { return "pac+" + url; }

bool resolve_proxies(const std::string& url, const std::string& source, std::vector<std::string>* proxies) {
    const char* fn = "resolve_proxies";
    if (!proxies || url.empty() || url.find('\n') != std::string::npos || source.find('\n') != std::string::npos)
        return false;
    proxies->clear();
    const std::string program = helper_path();
    const int exe = qx_child::open_verified(program.c_str(), QX_MAKER_SIGNER);
    if (exe < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "The proxy resolver %s cannot be started", program.c_str());
        return false;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(exe);
        return false;
    }
    // Everything the child needs is made before the fork.
    const std::string proxy_env = "http_proxy=" + source;
    char* const envp[] = {const_cast<char*>(proxy_env.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    char* const argv[] = {const_cast<char*>(kHelper), const_cast<char*>(url.c_str()), nullptr};
    const bool root = geteuid() == 0;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(null, 2) < 0) _exit(126);
        if (root && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0 || setuid(0) == 0))
            _exit(126);
        fexecve(exe, argv, envp);
        _exit(127);
    }
    close(out[1]);
    close(exe);
    if (pid < 0) {
        close(out[0]);
        return false;
    }

    std::string answer;
    bool timedOut = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p = {out[0], POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            timedOut = r == 0;
            break;
        }
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
        if (answer.size() > kMaxAnswer) break;
    }
    close(out[0]);
    if (timedOut || answer.size() > kMaxAnswer) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        QX_LOG(QX_LOG_ERROR, fn, "The proxy resolver took too long for %s", url.c_str());
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.size() > kMaxAnswer) return false;
    size_t at = 0;
    while (at < answer.size() && proxies->size() < kMaxProxies) {
        size_t nl = answer.find('\n', at);
        if (nl == std::string::npos) nl = answer.size();
        const std::string line = answer.substr(at, nl - at);
        at = nl + 1;
        if (usable(line)) proxies->push_back(line);
    }
    return !proxies->empty();
}

}  // namespace qxt
