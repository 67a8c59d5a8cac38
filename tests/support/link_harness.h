// For tests of the module links with real peers: the process's loop on a
// thread of its own (so the test thread can wait on peers), a role that
// holds the modules under test and writes down every message posted in the
// process, and a line-driven peer process (peers/link_peer.py and the like).
//
// Module code runs only on the loop thread: the test hands work to it with
// LoopThread::call.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libcommon/eventloop/eventloop.h"
#include "messages/tav_msg_types.h"
#include "module/BaseRole.h"
#include "module/GlobalUtil.h"
#include "module/Module.h"
#include "module/TavMsg.h"
#include "support/open_stage.h"

namespace lklink {

using namespace std::chrono_literals;

// Writes down the messages a role sees first (from the loop thread) for the
// test thread to wait on; keeps back (does not deliver) those whose
// destination class is one of `kept`.
class Recorder {
public:
    explicit Recorder(std::set<uint32_t> kept) : m_kept(std::move(kept)) {}

    // For BaseRole::interceptMessage.
    bool record(uint32_t type, const std::string* payload)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_seen.emplace_back(type, payload ? *payload : std::string());
        }
        m_changed.notify_all();
        return m_kept.count((type >> 24) & 0xF) != 0;
    }

    std::vector<TavMsg> seen(uint32_t type) const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<TavMsg> out;
        for (const auto& m : m_seen)
            if (m.type == type)
                out.push_back(m);
        return out;
    }
    std::vector<TavMsg> all() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_seen;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_seen.clear();
    }
    // Waits until `count` messages of the type have been seen; the last one
    // of them, or a message of type 0 on time-out.
    TavMsg wait_for(uint32_t type, size_t count = 1, std::chrono::milliseconds limit = 20s) const
    {
        std::unique_lock<std::mutex> hold(m_lock);
        TavMsg found;
        m_changed.wait_for(hold, limit, [&] {
            size_t n = 0;
            for (const auto& m : m_seen)
                if (m.type == type && ++n == count) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::set<uint32_t> m_kept;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<TavMsg> m_seen;
};

// The role of the test process. It holds the modules it is given (and
// deletes them), registers the router with its run mode, and records every
// posted message (Recorder).
class TestRole : public BaseRole, public Recorder {
public:
    TestRole(int runMode, std::initializer_list<std::pair<int, Module*>> modules, std::set<uint32_t> kept)
        : BaseRole("test"), Recorder(std::move(kept)), m_runMode(runMode)
    {
        for (const auto& [slot, module] : modules)
            m_modules[slot] = module;
    }
    ~TestRole() override
    {
        for (Module*& m : m_modules) {
            delete m;
            m = nullptr;
        }
        GlobalUtil::release();
    }

    // Registers the router.
    void route()
    {
        GlobalUtil::release();
        GlobalUtil::init(new GlobalUtilImpl(m_modules, this, m_runMode));
    }
    // Registers the router and initialises the modules in slot order; the
    // results, slot by slot (-1 for an empty slot).
    std::vector<int> start()
    {
        route();
        std::vector<int> results;
        for (Module* m : m_modules)
            results.push_back(m ? m->initialize() : -1);
        return results;
    }

    bool interceptMessage(uint32_t type, const std::string* payload) override { return record(type, payload); }

    template <class M = Module>
    M* slot(int i) const { return dynamic_cast<M*>(m_modules[i]); }

private:
    int m_runMode;
};

// Runs the process's loop (made by the role) on its own thread from
// construction to destruction.
class LoopThread {
public:
    LoopThread()
    {
        // Something to wait for, so the loop never ends for lack of work.
        m_keepAlive = event_loop_add_timer([](void*, int, loop_event*) {}, nullptr, 100);
        m_thread = std::thread([this] {
            event_loop_run();
            m_done = true;
        });
    }
    ~LoopThread()
    {
        event_loop_abort();
        if (m_thread.joinable())
            m_thread.join();
    }

    // True once the loop has ended by itself (the role aborted it) within
    // the time; the thread is joined then.
    bool wait_ended(std::chrono::milliseconds limit = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!m_done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        if (m_done && m_thread.joinable())
            m_thread.join();
        return m_done;
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs fn on the loop thread and returns its result.
    template <class F>
    auto call(F fn) -> decltype(fn())
    {
        using R = decltype(fn());
        auto task = new std::packaged_task<R()>(std::move(fn));
        std::future<R> result = task->get_future();
        event_loop_add_immediate(
            [](void* arg, int, loop_event*) {
                auto* t = static_cast<std::packaged_task<R()>*>(arg);
                (*t)();
                delete t;
            },
            task);
        return result.get();
    }

    void post(const TavMsg& message)
    {
        call([message] { GlobalUtil::postMessage(message); });
    }

private:
    loop_event* m_keepAlive = nullptr;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// A peer process that takes one command line on its standard input and
// answers with one line.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& argv)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = out[0];
    }
    ~Peer()
    {
        close(m_to);
        close(m_from);
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    pid_t pid() const { return m_pid; }

    // The answer line (without its line break), or "" when none comes in time.
    std::string ask(const std::string& command, std::chrono::milliseconds limit = 30s)
    {
        const std::string line = command + "\n";
        if (write(m_to, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "";
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string answer = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return answer;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            pollfd p = {m_from, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) != 1)
                return "";
            char buf[65536];
            const ssize_t n = read(m_from, buf, sizeof buf);
            if (n <= 0)
                return "";
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }

private:
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    std::string m_buffer;
};

// peers/link_peer.py, as this account or (with a uid) as another one.
inline std::vector<std::string> python_peer(int uid = -1)
{
    std::vector<std::string> argv;
    if (uid >= 0)
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                "--clear-groups"};
    argv.push_back("/usr/bin/python3");
    argv.push_back(uid >= 0 ? lktest::open_peer_script("link_peer.py") : LUKOVA_SOURCE_DIR "/tests/peers/link_peer.py");
    return argv;
}

inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string unhex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// "frame TYPE NAME HEX" as {type, name, text}; type 0 for any other answer.
struct Frame {
    uint32_t type = 0;
    std::string name;
    std::string body;  // the struct's text form, or the raw payload
};

inline Frame parse_frame(const std::string& answer)
{
    Frame f;
    if (answer.rfind("frame ", 0) != 0)
        return f;
    const size_t a = answer.find(' ', 6);
    const size_t b = answer.find(' ', a + 1);
    f.type = static_cast<uint32_t>(std::stoul(answer.substr(6, a - 6)));
    f.name = answer.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    f.body = b == std::string::npos ? std::string() : unhex(answer.substr(b + 1));
    return f;
}

}  // namespace lklink
