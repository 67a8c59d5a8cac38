// Threads, re-entrant robust mutexes and the stop condition, with real threads.
#include "libcommon/qx_thread.h"

#include "libcommon/qx_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs fn on its own thread and reports whether it finished within the limit;
// a thread that hangs is left behind so the failure shows instead of a hang.
template <typename F>
bool finishes_within(std::chrono::milliseconds limit, F fn)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    auto until = Clock::now() + limit;
    while (!done && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    bool ok = done;
    if (ok)
        t.join();
    else
        t.detach();
    return ok;
}

}  // namespace

TEST(Mutex, RecursiveAndOwnedByOneThread)
{
    qx_mutex m{};
    ASSERT_EQ(qx_mutex_create(&m), 0);
    void* h = m.handle;
    EXPECT_EQ(qx_mutex_create(&m), 0);  // already there: kept
    EXPECT_EQ(m.handle, h);

    ASSERT_EQ(qx_mutex_lock(&m), 0);
    ASSERT_EQ(qx_mutex_lock(&m), 0);
    ASSERT_EQ(qx_mutex_lock(&m), 0);
    int foreign = 0;
    std::thread([&] { foreign = qx_mutex_unlock(&m); }).join();
    EXPECT_EQ(foreign, -1);  // not the holder

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        qx_mutex_lock(&m);
        got = true;
        qx_mutex_unlock(&m);
    });
    EXPECT_EQ(qx_mutex_unlock(&m), 0);
    EXPECT_EQ(qx_mutex_unlock(&m), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got);  // one level still held
    EXPECT_EQ(qx_mutex_unlock(&m), 0);
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(qx_mutex_unlock(&m), -1);  // no level left

    // Destroying a mutex the caller holds releases every level first.
    qx_mutex_lock(&m);
    qx_mutex_lock(&m);
    EXPECT_EQ(qx_mutex_destroy(&m), 0);
    EXPECT_EQ(m.handle, nullptr);
    EXPECT_EQ(qx_mutex_destroy(&m), 0);  // empty record

    EXPECT_EQ(qx_mutex_create(nullptr), -1);
    EXPECT_EQ(qx_mutex_lock(nullptr), -1);
    EXPECT_EQ(qx_mutex_lock(&m), -1);
    EXPECT_EQ(qx_mutex_unlock(&m), -1);
    EXPECT_EQ(qx_mutex_destroy(nullptr), -1);
}

TEST(Mutex, AbandonedByAnEndedThreadCountsAsAcquired)
{
    qx_mutex m{};
    ASSERT_EQ(qx_mutex_create(&m), 0);

    // Ends by returning, two levels deep.
    std::thread([&] {
        qx_mutex_lock(&m);
        qx_mutex_lock(&m);
    }).join();
    EXPECT_EQ(qx_mutex_lock(&m), 0);
    EXPECT_EQ(qx_mutex_unlock(&m), 0);
    EXPECT_EQ(qx_mutex_unlock(&m), -1);  // acquired once, not twice

    // Ends through qx_thread_exit while holding it.
    qx_thread t{};
    ASSERT_EQ(qx_thread_create(&t, [](void* p) -> int {
        qx_mutex_lock(static_cast<qx_mutex*>(p));
        qx_thread_exit();
    }, &m), 0);
    ASSERT_EQ(qx_thread_join(&t), 0);
    EXPECT_EQ(qx_thread_stop(&t), 0);

    // Still usable by everyone afterwards.
    int other = -5;
    std::thread([&] {
        other = qx_mutex_lock(&m);
        qx_mutex_unlock(&m);
    }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(qx_mutex_lock(&m), 0);
    EXPECT_EQ(qx_mutex_unlock(&m), 0);
    EXPECT_EQ(qx_mutex_destroy(&m), 0);
}

TEST(Mutex, DestroyWhileAnotherThreadHoldsIt)
{
    qx_mutex m{};
    ASSERT_EQ(qx_mutex_create(&m), 0);
    qx_mutex copy = m;
    qx_event* locked = qx_event_create();
    qx_event* release = qx_event_create();
    std::thread holder([&] {
        qx_mutex_lock(&copy);
        qx_event_set(locked);
        qx_event_wait(release, -1);
        qx_mutex_unlock(&copy);
    });
    ASSERT_EQ(qx_event_wait(locked, 5000), 0);
    EXPECT_EQ(qx_mutex_destroy(&m), -1);  // not freed under the holder
    EXPECT_EQ(m.handle, nullptr);
    qx_event_set(release);
    holder.join();
    EXPECT_EQ(qx_mutex_destroy(&copy), 0);
    qx_event_close(locked);
    qx_event_close(release);
}

TEST(Event, ManualResetWaits)
{
    qx_event* ev = qx_event_create();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(qx_event_wait(ev, 0), -2);
    auto t0 = Clock::now();
    EXPECT_EQ(qx_event_wait(ev, 60), -2);
    EXPECT_GE(Clock::now() - t0, 60ms);
    std::thread setter([&] {
        std::this_thread::sleep_for(30ms);
        qx_event_set(ev);
    });
    EXPECT_EQ(qx_event_wait(ev, -1), 0);
    setter.join();
    EXPECT_EQ(qx_event_wait(ev, 0), 0);  // stays set
    EXPECT_EQ(qx_event_reset(ev), 0);
    EXPECT_EQ(qx_event_wait(ev, 0), -2);
    qx_event_close(ev);
    EXPECT_EQ(qx_event_wait(nullptr, 0), -1);
    EXPECT_EQ(qx_event_set(nullptr), -1);
}

TEST(Thread, StopWhileTheThreadWaitsForIt)
{
    struct Ctx {
        qx_thread rec{};
        std::atomic<int> polled{0};
        std::atomic<int> result{99};
        std::atomic<int> acked{99};
        qx_event* ended = qx_event_create();
    } ctx;

    ASSERT_EQ(qx_thread_create(&ctx.rec, [](void* p) -> int {
        auto* c = static_cast<Ctx*>(p);
        // No stop yet: the zero-second poll times out at once.
        while (c->polled < 3) {
            EXPECT_EQ(qx_thread_wait_stop(&c->rec, 0), -2);
            ++c->polled;
        }
        c->result = qx_thread_wait_stop(&c->rec, 10);  // stopped meanwhile
        c->acked = qx_event_wait(qx_thread_stop_ack_event(&c->rec), 0);
        EXPECT_EQ(qx_thread_wait_stop(&c->rec, 0), 0);  // still sees the stop
        qx_event_set(c->ended);
        return 0;
    }, &ctx), 0);
    while (ctx.polled < 3)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    // The record is emptied while its thread is inside qx_thread_wait_stop.
    ASSERT_EQ(qx_thread_stop(&ctx.rec), 0);
    EXPECT_EQ(ctx.rec.has_thread, 0);
    EXPECT_EQ(ctx.rec.ctl, nullptr);
    ASSERT_EQ(qx_event_wait(ctx.ended, 5000), 0);
    EXPECT_EQ(ctx.result, 0);
    EXPECT_EQ(ctx.acked, 0);
    EXPECT_EQ(qx_thread_stop(&ctx.rec), -1);
    EXPECT_EQ(qx_thread_join(&ctx.rec), -1);
    qx_event_close(ctx.ended);
}

TEST(Thread, JoinThenStopAndReuse)
{
    static std::atomic<int> runs{0};
    qx_thread t{};
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(qx_thread_create(&t, [](void*) -> int {
            ++runs;
            return 0;
        }, nullptr), 0);
        EXPECT_EQ(qx_thread_join(&t), 0);
        EXPECT_EQ(qx_thread_join(&t), 0);  // already ended
        EXPECT_EQ(qx_thread_stop(&t), 0);  // only releases
        EXPECT_EQ(t.has_thread, 0);
    }
    EXPECT_EQ(runs, 3);

    // A thread cannot join itself.
    struct Self {
        qx_thread rec{};
        qx_event* go = qx_event_create();
        std::atomic<int> joined{99};
        std::atomic<int> id_here{99};
        qx_thread_id id = 0;
    } self;
    ASSERT_EQ(qx_thread_create(&self.rec, [](void* p) -> int {
        auto* s = static_cast<Self*>(p);
        qx_event_wait(s->go, -1);
        s->joined = qx_thread_join(&s->rec);
        s->id = qx_thread_current_id();
        s->id_here = qx_thread_is_current(s->id);
        return 0;
    }, &self), 0);
    qx_event_set(self.go);
    ASSERT_EQ(qx_thread_join(&self.rec), 0);
    EXPECT_EQ(self.joined, -1);
    EXPECT_EQ(self.id_here, 0);
    EXPECT_EQ(qx_thread_is_current(self.id), -1);  // another thread's id
    EXPECT_EQ(qx_thread_is_current(qx_thread_current_id()), 0);
    EXPECT_EQ(qx_thread_is_current(0), -1);
    EXPECT_EQ(qx_thread_stop(&self.rec), 0);
    qx_event_close(self.go);

    EXPECT_EQ(qx_thread_create(nullptr, [](void*) { return 0; }, nullptr), -1);
    EXPECT_EQ(qx_thread_create(&t, nullptr, nullptr), -1);
    EXPECT_EQ(qx_thread_stop(nullptr), -1);
    EXPECT_EQ(qx_thread_join(nullptr), -1);
    EXPECT_EQ(qx_thread_wait_stop(nullptr, 0), -1);
    qx_thread empty{};
    EXPECT_EQ(qx_thread_wait_stop(&empty, 0), -1);
}

TEST(Thread, ExitUnwindsTheThread)
{
    static std::atomic<bool> destroyed{false};
    static std::atomic<bool> after{false};
    struct Probe {
        ~Probe() { destroyed = true; }
    };
    qx_thread t{};
    ASSERT_EQ(qx_thread_create(&t, [](void*) -> int {
        Probe p;
        qx_thread_exit();
        after = true;
        return 0;
    }, nullptr), 0);
    ASSERT_EQ(qx_thread_join(&t), 0);
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(after);
    EXPECT_EQ(qx_thread_stop(&t), 0);
}

namespace {
struct Worker {
    qx_thread_cond cond{};
    std::atomic<int> calls{0};
    std::vector<Clock::time_point> at;
    int ret = 0;
};

int count_call(void* p)
{
    auto* w = static_cast<Worker*>(p);
    w->at.push_back(Clock::now());
    ++w->calls;
    return w->ret;
}
}  // namespace

TEST(Cond, RunsPeriodicallyUntilSignalled)
{
    Worker w;
    ASSERT_EQ(qx_thread_cond_init(&w.cond), 0);
    EXPECT_EQ(qx_thread_cond_is_initialized(&w.cond), 0);
    w.cond.interval = 100;
    int result = 99;
    std::thread worker([&] { result = qx_thread_cond_wait_and_call(&w.cond, count_call, &w); });
    std::this_thread::sleep_for(450ms);
    EXPECT_EQ(qx_thread_cond_signal(&w.cond), 0);
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(w.calls, 2);
    EXPECT_LE(w.calls, 5);
    for (size_t i = 1; i < w.at.size(); ++i)
        EXPECT_GE(w.at[i] - w.at[i - 1], 95ms);
    EXPECT_EQ(w.cond.signalled, 0);  // cleared on return
    EXPECT_EQ(qx_thread_cond_free(&w.cond), 0);
    EXPECT_EQ(w.cond.event, nullptr);
    EXPECT_EQ(w.cond.lock.handle, nullptr);

    // A signal wakes the worker at once, not at the end of its interval. The
    // first call (after 20 ms) proves the worker is waiting and lengthens the
    // interval to 20 s.
    Worker slow;
    ASSERT_EQ(qx_thread_cond_init(&slow.cond), 0);
    slow.cond.interval = 20;
    auto lengthen = [](void* p) -> int {
        auto* w = static_cast<Worker*>(p);
        w->cond.interval = 20000;
        ++w->calls;
        return 0;
    };
    std::thread sleeper([&] { result = qx_thread_cond_wait_and_call(&slow.cond, lengthen, &slow); });
    while (slow.calls == 0)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    auto t0 = Clock::now();
    EXPECT_EQ(qx_thread_cond_signal(&slow.cond), 0);
    sleeper.join();
    EXPECT_LT(Clock::now() - t0, 5000ms);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(slow.calls, 1);
    qx_thread_cond_free(&slow.cond);
}

TEST(Cond, OutcomesOfOneWait)
{
    // Signalled before the wait: -1, the function never runs, the flag is cleared.
    Worker pre;
    ASSERT_EQ(qx_thread_cond_init(&pre.cond), 0);
    pre.cond.interval = 10;
    ASSERT_EQ(qx_thread_cond_signal(&pre.cond), 0);
    EXPECT_EQ(qx_thread_cond_wait_and_call(&pre.cond, count_call, &pre), -1);
    EXPECT_EQ(pre.calls, 0);
    EXPECT_EQ(pre.cond.signalled, 0);
    qx_thread_cond_free(&pre.cond);

    // A failing function ends the loop with -1.
    Worker bad;
    ASSERT_EQ(qx_thread_cond_init(&bad.cond), 0);
    bad.cond.interval = 5;
    bad.ret = -1;
    EXPECT_EQ(qx_thread_cond_wait_and_call(&bad.cond, count_call, &bad), -1);
    EXPECT_EQ(bad.calls, 1);
    qx_thread_cond_free(&bad.cond);

    // A signal that comes while the function runs: its value is the result.
    Worker self;
    ASSERT_EQ(qx_thread_cond_init(&self.cond), 0);
    self.cond.interval = 5;
    auto stop_self = [](void* p) -> int {
        auto* w = static_cast<Worker*>(p);
        if (++w->calls == 3)
            qx_thread_cond_signal(&w->cond);
        return 7;
    };
    EXPECT_EQ(qx_thread_cond_wait_and_call(&self.cond, stop_self, &self), 7);
    EXPECT_EQ(self.calls, 3);
    qx_thread_cond_free(&self.cond);

    // Missing parts.
    EXPECT_EQ(qx_thread_cond_init(nullptr), -1);
    EXPECT_EQ(qx_thread_cond_free(nullptr), -1);
    EXPECT_EQ(qx_thread_cond_signal(nullptr), -1);
    EXPECT_EQ(qx_thread_cond_signal(&self.cond), -1);  // freed
    EXPECT_EQ(qx_thread_cond_wait_and_call(&self.cond, count_call, &self), -1);
    EXPECT_EQ(qx_thread_cond_wait_and_call(nullptr, count_call, &self), -1);
    EXPECT_EQ(qx_thread_cond_is_initialized(nullptr), -1);
    qx_thread_cond fresh{};
    EXPECT_EQ(qx_thread_cond_is_initialized(&fresh), -1);
    ASSERT_EQ(qx_thread_cond_init(&fresh), 0);
    EXPECT_EQ(qx_thread_cond_wait_and_call(&fresh, nullptr, nullptr), -1);
    qx_thread_cond_free(&fresh);
}

TEST(Cond, AWorkerThatDiesHoldingTheLockBlocksNobody)
{
    Worker w;
    ASSERT_EQ(qx_thread_cond_init(&w.cond), 0);
    w.cond.interval = 5;
    // The function ends its thread while the condition's lock is held.
    qx_thread dying{};
    ASSERT_EQ(qx_thread_create(&dying, [](void* p) -> int {
        auto* c = static_cast<qx_thread_cond*>(p);
        return qx_thread_cond_wait_and_call(c, [](void*) -> int { qx_thread_exit(); }, nullptr);
    }, &w.cond), 0);
    ASSERT_EQ(qx_thread_join(&dying), 0);
    qx_thread_stop(&dying);

    // A new worker finds the lock abandoned: a failure, and the lock is let go.
    std::atomic<int> second{99};
    qx_event* hold = qx_event_create();
    std::thread next([&] {
        second = qx_thread_cond_wait_and_call(&w.cond, count_call, &w);
        qx_event_wait(hold, -1);  // stays alive
    });
    while (second == 99)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(w.calls, 0);
    EXPECT_TRUE(finishes_within(2000ms, [&] { EXPECT_EQ(qx_thread_cond_signal(&w.cond), 0); }));
    qx_event_set(hold);
    next.join();
    qx_event_close(hold);
    qx_thread_cond_free(&w.cond);
}

namespace {
std::vector<std::pair<uint32_t, std::string>> g_records;
int record(uint32_t level, const char* message)
{
    g_records.emplace_back(level, message);
    return 0;
}
bool logged(uint32_t level, const std::string& text)
{
    for (const auto& r : g_records)
        if (r.first == level && r.second == text)
            return true;
    return false;
}
}  // namespace

TEST(Cond, LogLinesReachTheLogger)
{
    g_records.clear();
    ASSERT_EQ(qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, record, "thread_test"), 0);

    Worker bad;
    ASSERT_EQ(qx_thread_cond_init(&bad.cond), 0);
    bad.cond.interval = 5;
    bad.ret = -1;
    EXPECT_EQ(qx_thread_cond_wait_and_call(&bad.cond, count_call, &bad), -1);
    EXPECT_TRUE(logged(QX_LOG_DEBUG, "Waiting for signal"));
    EXPECT_TRUE(logged(QX_LOG_DEBUG, "Callback failed"));
    qx_thread_cond_free(&bad.cond);

    Worker ok;
    ASSERT_EQ(qx_thread_cond_init(&ok.cond), 0);
    ok.cond.interval = 5;
    auto first_call = [](void* p) -> int {
        auto* w = static_cast<Worker*>(p);
        w->cond.interval = -1;  // from now on wait without limit
        ++w->calls;
        return 0;
    };
    std::thread signaller([&] {
        while (ok.calls == 0)
            std::this_thread::sleep_for(1ms);
        qx_thread_cond_signal(&ok.cond);
    });
    EXPECT_EQ(qx_thread_cond_wait_and_call(&ok.cond, first_call, &ok), 0);
    signaller.join();
    EXPECT_TRUE(logged(QX_LOG_DEBUG, "Received signal to exit thread"));
    qx_thread_cond_free(&ok.cond);

    EXPECT_EQ(qx_thread_cond_init(nullptr), -1);
    EXPECT_TRUE(logged(QX_LOG_DEBUG, "Improper inputs"));
    EXPECT_EQ(qx_thread_cond_free(nullptr), -1);
    EXPECT_TRUE(logged(QX_LOG_DEBUG, "Invalid inputs"));
    qx_log_free();
}
