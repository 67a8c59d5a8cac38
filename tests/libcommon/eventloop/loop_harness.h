// Helpers for tests that run the real process loop on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libcommon/eventloop/CEventLoop.h"
#include "libcommon/eventloop/eventloop.h"

// A settable loop clock for the tests that need the clock to stand still or
// step back.
inline std::atomic<int64_t> g_fakeNow{0};
inline int64_t fake_clock() { return g_fakeNow.load(); }

// Runs event_loop_run with a watchdog that aborts the loop (and fails the
// test) when it has not ended within the limit.
inline int run_loop_guarded(std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> fired{false};
    std::thread dog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, limit, [&] { return done; })) {
            fired = true;
            event_loop_abort();
        }
    });
    const int r = event_loop_run();
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    dog.join();
    EXPECT_FALSE(fired.load()) << "the loop did not end by itself";
    return r;
}

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(event_loop_init(), 0); }
    void TearDown() override
    {
        event_loop_free();
        CEventLoop::setClockForTesting(nullptr);
    }
};
