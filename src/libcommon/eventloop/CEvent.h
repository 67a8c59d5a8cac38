// A manual-reset event that other threads signal and the loop reacts to
// (kind EV_WIN). Backed by an eventfd: signalled = readable.
#pragma once

#include <atomic>
#include <cstdint>

#include "libcommon/eventloop/eventloop.h"

class CEvent {
public:
    // Created non-signalled. When result is given it receives 0, or -1 when
    // the event could not be made (the handle is then -1).
    explicit CEvent(int* result = nullptr);
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // Loop thread only. Registers the event with the loop on the first call,
    // replaces callback and argument on later ones. 0, or -9.
    int SetCallback(event_callback callback, void* argument);
    // Thread-safe. 0; -1 without a handle; -3 when the signal fails.
    int Notify();
    // 0; -1 without a handle; -3 when the reset fails.
    int Reset();

    int64_t GetHandle() const { return m_handle; }
    loop_event* GetEvent() const { return m_event; }

private:
    loop_event* m_event = nullptr;
    int64_t m_handle = -1;
    // The loop m_event belongs to; a record of a loop that is gone is not touched.
    uint64_t m_loopSerial = 0;
    // Spares the write when the event is already signalled (most cross-thread
    // posts find it so while the loop drains its queue).
    std::atomic<bool> m_signalled{false};
};
