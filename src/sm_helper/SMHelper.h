// The state machines' timers. The machines never touch the loop's timers
// themselves: they send timer requests (TavMsgTimer) to this module, which
// keeps one periodic loop timer per request and, every time it elapses, sends
// the request back to its machine as a timeout message. A timer is known by
// its machine (sm: 1 posture, 0 discovery) and its code; a request with the
// same pair replaces it, and a delete with code 0 removes every timer of the
// machine.
#pragma once

#include <cstdint>

#include "libcommon/eventloop/eventloop.h"
#include "messages/tav_payloads.h"
#include "module/Module.h"

class SMHelper : public Module {
public:
    SMHelper() = default;
    // Deletes the timers that are left.
    ~SMHelper() override;

    // Nothing to set up; 0.
    int initialize() override;
    // Deletes every timer of both machines; 0.
    int uninitialize() override;
    // Hands each queued message to helper_handle_timer; 0.
    int handleMessage() override;
};

// A setup or delete request of either machine; other types are ignored, an
// undecodable payload is logged and dropped.
void helper_handle_timer(const TavMsg& message);
// Replaces the timer of the same machine and code (with code 0: first deletes
// every timer of the machine), then arms a periodic loop timer of interval
// seconds (0: at once, then once a second) and records the request under it.
void helper_setup_timer(const TavMsgTimer& request);
// Code 0: every timer of the machine; otherwise the timers of that machine
// with that code.
void helper_delete_timer(const TavMsgTimer& request);
void helper_delete_sm_timers(int32_t sm);
// The loop timer's callback: posts the recorded request as MSG_HS_P_TIMER
// (sm 1) or MSG_HS_S_TIMER (any other sm). The timer stays armed.
void timer_callback(void* argument, int kind, loop_event* event);
