// The event loop beside libuv in the same run:
//  - cross-thread post to callback latency (one post in flight at a time);
//  - immediates per second (a posting thread, every post its own callback);
//  - wake-ups of an idle loop over one second (the loop thread's context
//    switches as the kernel counts them).
// libuv's reference for a post is the usual way to hand work to its loop:
// a locked queue plus uv_async_send, the async callback draining the queue.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "libcommon/eventloop/eventloop.h"

namespace {

// ---------------------------------------------------------------------------
// Our loop on a thread of its own.

class OurLoop {
public:
    OurLoop()
    {
        event_loop_init();
        // A disarmed timer: armed nothing, it must cost no wake-ups.
        event_loop_add_timer([](void*, int, loop_event*) {}, nullptr, -1);
        m_thread = std::thread([this] {
            m_tid = static_cast<pid_t>(syscall(SYS_gettid));
            event_loop_run();
        });
        while (m_tid.load() == 0)
            std::this_thread::yield();
    }
    ~OurLoop()
    {
        event_loop_abort();
        m_thread.join();
        event_loop_free();
    }
    pid_t tid() const { return m_tid.load(); }

private:
    std::thread m_thread;
    std::atomic<pid_t> m_tid{0};
};

// ---------------------------------------------------------------------------
// libuv with a locked queue of callbacks behind one async handle.

class UvLoop {
public:
    using Fn = void (*)(void*);
    UvLoop()
    {
        uv_loop_init(&m_loop);
        uv_async_init(&m_loop, &m_async, &UvLoop::drain);
        uv_async_init(&m_loop, &m_stop, [](uv_async_t* h) { uv_stop(h->loop); });
        m_async.data = this;
        m_thread = std::thread([this] {
            m_tid = static_cast<pid_t>(syscall(SYS_gettid));
            uv_run(&m_loop, UV_RUN_DEFAULT);
        });
        while (m_tid.load() == 0)
            std::this_thread::yield();
    }
    ~UvLoop()
    {
        uv_async_send(&m_stop);
        m_thread.join();
        uv_close(reinterpret_cast<uv_handle_t*>(&m_async), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(&m_stop), nullptr);
        uv_run(&m_loop, UV_RUN_DEFAULT);
        uv_loop_close(&m_loop);
    }
    void post(Fn fn, void* arg)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.emplace_back(fn, arg);
        }
        uv_async_send(&m_async);
    }
    pid_t tid() const { return m_tid.load(); }

private:
    static void drain(uv_async_t* h)
    {
        auto* self = static_cast<UvLoop*>(h->data);
        std::deque<std::pair<Fn, void*>> batch;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            batch.swap(self->m_queue);
        }
        for (auto& [fn, arg] : batch)
            fn(arg);
    }
    uv_loop_t m_loop{};
    uv_async_t m_async{};
    uv_async_t m_stop{};
    std::mutex m_mutex;
    std::deque<std::pair<Fn, void*>> m_queue;
    std::thread m_thread;
    std::atomic<pid_t> m_tid{0};
};

std::atomic<uint64_t> g_seen{0};

void ours_cb(void*, int, loop_event*)
{
    g_seen.fetch_add(1, std::memory_order_release);
}

void uv_cb(void*)
{
    g_seen.fetch_add(1, std::memory_order_release);
}

template <typename Post>
void ping_pong(benchmark::State& state, Post post)
{
    g_seen = 0;
    uint64_t expect = 0;
    for (auto _ : state) {
        post();
        ++expect;
        while (g_seen.load(std::memory_order_acquire) != expect) {
        }
    }
}

template <typename Post>
void stream(benchmark::State& state, Post post)
{
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        g_seen = 0;
        for (uint64_t i = 0; i < n; ++i)
            post();
        while (g_seen.load(std::memory_order_acquire) != n)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_PostLatency_Ours(benchmark::State& state)
{
    OurLoop loop;
    ping_pong(state, [] { event_loop_add_immediate(ours_cb, nullptr); });
}

void BM_PostLatency_Libuv(benchmark::State& state)
{
    UvLoop loop;
    ping_pong(state, [&] { loop.post(uv_cb, nullptr); });
}

void BM_Immediates_Ours(benchmark::State& state)
{
    OurLoop loop;
    stream(state, [] { event_loop_add_immediate(ours_cb, nullptr); });
}

void BM_Immediates_Libuv(benchmark::State& state)
{
    UvLoop loop;
    stream(state, [&] { loop.post(uv_cb, nullptr); });
}

uint64_t context_switches(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    uint64_t total = 0;
    while (std::getline(f, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

template <typename Loop>
void idle(benchmark::State& state)
{
    Loop loop;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // settled in its wait
    uint64_t wakeups = 0;
    for (auto _ : state) {
        const uint64_t before = context_switches(loop.tid());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        wakeups += context_switches(loop.tid()) - before;
    }
    state.counters["wakeups_per_s"] = benchmark::Counter(static_cast<double>(wakeups) / state.iterations());
}

void BM_IdleWakeups_Ours(benchmark::State& state)
{
    idle<OurLoop>(state);
}

void BM_IdleWakeups_Libuv(benchmark::State& state)
{
    idle<UvLoop>(state);
}

}  // namespace

BENCHMARK(BM_PostLatency_Ours)->UseRealTime();
BENCHMARK(BM_PostLatency_Libuv)->UseRealTime();
BENCHMARK(BM_Immediates_Ours)->Arg(10000)->UseRealTime();
BENCHMARK(BM_Immediates_Libuv)->Arg(10000)->UseRealTime();
BENCHMARK(BM_IdleWakeups_Ours)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWakeups_Libuv)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
