#include "libcommon/qx_clock.h"

#include <ctime>

namespace {
// File time of 1970-01-01 00:00 UTC.
constexpr uint64_t kEpochFiletime = 116444736000000000ULL;

std::atomic<uint64_t> g_tick_state{0};
}  // namespace

int qx_filetime_to_ms(uint64_t filetime, uint64_t* result)
{
    if (!result)
        return -1;
    if (filetime < kEpochFiletime) {
        *result = 0;
        return 0;
    }
    uint64_t units = filetime - kEpochFiletime;
    *result = units / 10000 + (units % 10000 >= 5000 ? 1 : 0);
    return 0;
}

uint64_t qx_time_ms()
{
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0)
        return 0;
    // The rounding of qx_filetime_to_ms: to 100 ns units first, then to the
    // nearest millisecond (a whole second is a whole number of milliseconds).
    uint64_t units = static_cast<uint64_t>(ts.tv_nsec) / 100;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + (units + 5000) / 10000;
}

uint32_t qx_tick_count32()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    return static_cast<uint32_t>(ms);
}

uint64_t qx_tick_extend(std::atomic<uint64_t>* state, uint32_t (*source)())
{
    uint64_t last = state->load(std::memory_order_acquire);
    for (;;) {
        // Read the source after the state: a successful exchange then proves no
        // other caller published a later reading in between.
        uint32_t tick = source();
        uint64_t wraps = last >> 32;
        if (tick < static_cast<uint32_t>(last))
            ++wraps;
        uint64_t now = (wraps << 32) | tick;
        if (state->compare_exchange_weak(last, now, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            return now;
    }
}

uint64_t qx_tick_count_ms() { return qx_tick_extend(&g_tick_state, qx_tick_count32); }
