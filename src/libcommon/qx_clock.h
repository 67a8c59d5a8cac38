// Millisecond clocks of the procedural layer.
#pragma once

#include <atomic>
#include <cstdint>

// Milliseconds since 1970-01-01 00:00 UTC; 0 when the system time is unusable.
uint64_t qx_time_ms();

// Converts a Windows file time (100 ns units since 1601) to milliseconds since
// 1970, rounding half up; a time before 1970 gives 0. -1 when `result` is null.
int qx_filetime_to_ms(uint64_t filetime, uint64_t* result);

// 64-bit monotonic milliseconds built from a 32-bit tick counter (milliseconds
// since boot, wrapping every 49.7 days) and a count of its wraps. The clock of
// the event loop's timers; safe to call from any thread.
uint64_t qx_tick_count_ms();

// The 32-bit tick counter behind qx_tick_count_ms.
uint32_t qx_tick_count32();

// The wrap counting behind qx_tick_count_ms, over any 32-bit tick source: when
// the source reads lower than at the previous call the wrap count grows by one.
// `state` holds the last result (wraps in the high half, tick in the low half).
// The source is read inside the update so concurrent callers never count one
// wrap twice or miss it; the results seen by all threads only grow.
uint64_t qx_tick_extend(std::atomic<uint64_t>* state, uint32_t (*source)());
