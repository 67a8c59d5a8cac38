// The base of every module: its virtual operations and its queue of messages.
// Modules never call each other; they post TavMsg records through the router
// (GlobalUtil), and each module handles its queue later, on the loop thread.
#pragma once

#include <cstdint>
#include <deque>

#include "libcommon/eventloop/eventloop.h"
#include "module/TavMsg.h"

class Module {
public:
    Module();
    // Leaves the router first, so that nothing is delivered to a module on
    // its way out; the messages still queued go with it, unhandled.
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Sets up the module's endpoints, monitors and engines; called once by
    // the role in slot order.
    virtual int initialize() = 0;
    // Closes what initialize opened.
    virtual int uninitialize() = 0;
    // Takes every queued message, oldest first, handles and removes it, until
    // the queue is empty (messages posted meanwhile included). Returns 0.
    virtual int handleMessage() = 0;

    // Appends a copy of the message and queues one immediate on the loop that
    // drains the module's queue. 0, or 1 without a loop (the message then
    // waits for the next post that succeeds).
    static int post(Module* module, const TavMsg& message);

    size_t queuedMessages() const { return m_queue.size(); }

protected:
    // The oldest queued message, moved out of the queue; false when empty.
    bool nextMessage(TavMsg* out);

    std::deque<TavMsg> m_queue;

private:
    static void drainCallback(void* argument, int kind, loop_event* event);

    // Names the module in the immediates queued for it: an immediate that
    // finds no live module by that number does nothing.
    uint64_t m_id;
};
