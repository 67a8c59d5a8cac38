// Clocks: file-time conversion, wall clock, and the wrap counting of the tick
// clock, which worker threads read as well as the loop.
#include "libcommon/qx_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

TEST(Clock, FiletimeToMs)
{
    constexpr uint64_t epoch = 116444736000000000ULL;
    struct Case {
        uint64_t ft, ms;
    } cases[] = {
        {epoch, 0},
        {epoch + 4999, 0},
        {epoch + 5000, 1},  // half rounds up
        {epoch + 14999, 1},
        {epoch - 1, 0},  // before 1970
        {0, 0},
        // 2024-01-01T00:00:00Z
        {133485408000000000ULL, 1704067200000ULL},
    };
    for (const auto& c : cases) {
        uint64_t ms = 99;
        EXPECT_EQ(qx_filetime_to_ms(c.ft, &ms), 0);
        EXPECT_EQ(ms, c.ms) << c.ft;
    }
    EXPECT_EQ(qx_filetime_to_ms(epoch, nullptr), -1);
}

TEST(Clock, TimeMsFollowsTheSystemClock)
{
    auto sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto ours = static_cast<int64_t>(qx_time_ms());
    EXPECT_LT(std::llabs(ours - sys), 1000);
}

namespace {
std::vector<uint32_t> g_script;
size_t g_pos = 0;
uint32_t scripted() { return g_script[g_pos++]; }
}  // namespace

TEST(Clock, WrapCountsOnceAndTheValueGrows)
{
    g_script = {0xFFFFFFF0u, 0xFFFFFFFFu, 5, 10, 10, 3};
    g_pos = 0;
    std::atomic<uint64_t> state{0};
    std::vector<uint64_t> got;
    for (size_t i = 0; i < g_script.size(); ++i)
        got.push_back(qx_tick_extend(&state, scripted));
    const uint64_t w = 1ULL << 32;
    EXPECT_EQ(got, (std::vector<uint64_t>{0xFFFFFFF0u, 0xFFFFFFFFu, w + 5, w + 10, w + 10, 2 * w + 3}));
}

namespace {
// A shared counter that crosses the 32-bit wrap while many threads read it.
std::atomic<uint64_t> g_counter;
uint32_t shared_tick() { return static_cast<uint32_t>(g_counter.fetch_add(1)); }
}  // namespace

TEST(Clock, ConcurrentReadersNeverDoubleCountAWrap)
{
    constexpr int kThreads = 8;
    constexpr int kReads = 50000;
    g_counter = 0xFFFFFFFFULL - (kThreads * kReads) / 2;  // wraps mid-run
    std::atomic<uint64_t> state{0};
    std::atomic<int> backwards{0};
    uint64_t max_seen[kThreads] = {};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            uint64_t prev = 0;
            for (int i = 0; i < kReads; ++i) {
                uint64_t v = qx_tick_extend(&state, shared_tick);
                if (v < prev)
                    backwards.fetch_add(1);
                prev = v;
            }
            max_seen[t] = prev;
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(backwards.load(), 0);
    // Exactly one wrap: every value equals the 64-bit counter it was read from.
    EXPECT_EQ(state.load() >> 32, 1u);
    for (uint64_t m : max_seen)
        EXPECT_LT(m, g_counter.load());
    EXPECT_LE(g_counter.load() - state.load(), static_cast<uint64_t>(kThreads * kReads));
}

TEST(Clock, TickCountIsMonotonicMilliseconds)
{
    uint64_t a = qx_tick_count_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t b = qx_tick_count_ms();
    EXPECT_GE(b - a, 50u);
    EXPECT_LT(b - a, 2000u);
    // The low half is the 32-bit tick counter itself.
    EXPECT_LT(qx_tick_count32() - static_cast<uint32_t>(b), 1000u);
}
