// Helpers for the socket, buffered-socket and channel tests: the process loop
// on a thread of its own (the test thread hands it work and waits), a Python
// TCP peer driven line by line, and the count of open descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/eventloop/eventloop.h"
#include "support/open_stage.h"

extern char** environ;

namespace net {

using namespace std::chrono_literals;

inline int open_fds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

// The process loop, run on its own thread for the life of the object. Every
// call into the loop-only layers goes through call(), which runs the function
// on the loop thread and returns its result.
class LoopThread {
public:
    LoopThread()
    {
        if (event_loop_init() != 0)
            throw std::runtime_error("event_loop_init failed");
        m_thread = std::thread([] { event_loop_run(); });
    }
    ~LoopThread() { stop(); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    void stop()
    {
        if (!m_thread.joinable())
            return;
        event_loop_abort();
        m_thread.join();
        event_loop_free();
    }

    template <class F>
    auto call(F f) -> decltype(f())
    {
        using R = decltype(f());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto result = task->get_future();
        auto* holder = new std::function<void()>([task] { (*task)(); });
        if (!event_loop_add_immediate(&LoopThread::trampoline, holder)) {
            delete holder;
            throw std::runtime_error("event_loop_add_immediate failed");
        }
        if (result.wait_for(10s) != std::future_status::ready)
            throw std::runtime_error("the loop did not run the call");
        return result.get();
    }

private:
    static void trampoline(void* argument, int, loop_event*)
    {
        auto* fn = static_cast<std::function<void()>*>(argument);
        (*fn)();
        delete fn;
    }

    std::thread m_thread;
};

// What an owner callback saw, written on the loop thread, read by the test.
template <class Entry>
class Journal {
public:
    void add(Entry e)
    {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_entries.push_back(std::move(e));
        }
        m_cv.notify_all();
    }
    std::vector<Entry> entries()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_entries;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_entries.clear();
    }
    // Waits until the predicate holds over the entries; false after the limit.
    bool wait(const std::function<bool(const std::vector<Entry>&)>& pred, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_cv.wait_for(hold, limit, [&] { return pred(m_entries); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Entry> m_entries;
};

// Polls a condition (evaluated by the caller, e.g. through LoopThread::call).
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

inline int bound_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A loopback port on which nothing listens (held by a bound socket).
class ClosedPort {
public:
    ClosedPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        m_port = std::to_string(bound_port(m_fd));
    }
    ~ClosedPort() { close(m_fd); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    const char* port() const { return m_port.c_str(); }

private:
    int m_fd;
    std::string m_port;
};

inline std::string peer_script()
{
    return std::string(LUKOVA_SOURCE_DIR) + "/tests/peers/puppet_peer.py";
}

// The Python peer of tests/peers/puppet_peer.py. `prefix` runs it through
// another program (setpriv, to change its user).
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        std::vector<std::string> argv = prefix;
        argv.push_back("/usr/bin/python3");
        // Run as another account, it comes from a folder open to that account.
        argv.push_back(prefix.empty() ? peer_script() : lktest::open_peer_script("puppet_peer.py"));
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const int rc = posix_spawnp(&m_pid, cargv[0], &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (rc != 0)
            throw std::runtime_error("cannot start the peer");
        if (!args.empty() && args[0] == "listen") {
            const std::string first = line();
            if (first.rfind("port ", 0) != 0)
                throw std::runtime_error("peer did not listen: " + first);
            m_port = std::stoi(first.substr(5));
        }
    }
    ~Peer()
    {
        if (m_in >= 0)
            close(m_in);
        if (m_out >= 0)
            close(m_out);
        if (m_pid > 0) {
            // The peer ends at the end of its input; a stuck one is killed.
            for (int i = 0; i < 200; ++i) {
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                    return;
                std::this_thread::sleep_for(5ms);
            }
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int port() const { return m_port; }
    int pid() const { return m_pid; }

    // Sends a command without waiting for its answer.
    void post(const std::string& command)
    {
        const std::string text = command + "\n";
        if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write to the peer");
    }
    // The next line of answer.
    std::string line(std::chrono::milliseconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string l = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "timeout";
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0)
                return "gone";
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }
    // Sends a command and returns its answer.
    std::string cmd(const std::string& command)
    {
        post(command);
        return line();
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_port = 0;
    std::string m_buffer;
};

inline std::vector<std::string> as_nobody()
{
    return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}

inline std::string hex(const void* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The peer's byte pattern of "burst".
inline std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

}  // namespace net
