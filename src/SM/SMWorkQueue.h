// The process-wide queue of work requests for the state machines. A run takes
// the requests oldest first and navigates each one; requests queued during a
// navigation (by an action, or by a message dispatched from inside one) are
// taken by the run in progress, after the current one.
#pragma once

#include <cstdint>
#include <deque>

#include "SM/SMObj.h"

class SMWorkQueue {
public:
    // Created on first use; lives for the process.
    static SMWorkQueue* getInstance();

    // Queues a copy of the request.
    void push(const WorkRequest& request);
    // The oldest request (the caller frees it), or null.
    WorkRequest* pop();
    // Navigates every queued request. 0; at once 0 when a run is already in
    // progress further up the stack; 10 when a request's session object or its
    // navigator is missing, after dropping every queued request.
    int run();

    bool empty() const { return m_queue.empty(); }

private:
    SMWorkQueue() = default;

    std::deque<WorkRequest*> m_queue;
    bool m_running = false;
};
