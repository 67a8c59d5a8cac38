// A process's loop and router for the tests of the state-machine modules:
// the real event loop, GlobalUtil with the modules a test puts in the slots,
// a recording module for the slots a test watches, and a script of steps
// run at given times on the loop.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libcommon/eventloop/CEventLoop.h"
#include "libcommon/eventloop/eventloop.h"
#include "libcommon/eventloop/loop_harness.h"
#include "messages/tav_msg_types.h"
#include "module/BaseRole.h"
#include "module/GlobalUtil.h"
#include "module/Module.h"
#include "support/payloads.h"

namespace smtest {

// The start of the current run on the loop clock.
inline int64_t g_runStart = 0;

struct Received {
    int64_t ms;  // since the router started
    TavMsg message;
};

using lktest::encoded;

template <class T>
T decoded(const Received& r)
{
    return lktest::decoded<T>(r.message);
}

// Writes down every message it handles, with the time it arrived.
class Recorder : public Module {
public:
    int initialize() override { return 0; }
    int uninitialize() override { return 0; }
    int handleMessage() override
    {
        TavMsg m;
        while (nextMessage(&m))
            received.push_back({CEventLoop::now() - g_runStart, m});
        return 0;
    }
    std::vector<Received> of(uint32_t type) const
    {
        std::vector<Received> out;
        for (const auto& r : received)
            if (r.message.type == type)
                out.push_back(r);
        return out;
    }
    std::vector<Received> received;
};

class Router {
public:
    using Owned = std::vector<std::pair<ModuleSlot, std::unique_ptr<Module>>>;

    // `made`, when given, makes further modules once the loop exists (those
    // that set up timers or handles as they are built); the router deletes
    // them before the loop goes.
    Router(std::initializer_list<std::pair<ModuleSlot, Module*>> slots, const std::function<Owned()>& made = {})
    {
        EXPECT_EQ(event_loop_init(), 0);
        Module* modules[MODULE_SLOT_COUNT] = {};
        for (const auto& [slot, module] : slots)
            modules[slot] = module;
        if (made)
            m_owned = made();
        for (const auto& [slot, module] : m_owned)
            modules[slot] = module.get();
        GlobalUtil::init(new GlobalUtilImpl(modules, nullptr, 0));
    }
    ~Router()
    {
        m_owned.clear();
        GlobalUtil::release();
        event_loop_free();
    }
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Runs the step on the loop once, ms after the start of the run.
    void at(int64_t ms, std::function<void()> step) { m_steps.emplace_back(ms, std::move(step)); }

    // Runs the loop with the script until ms after the start. Once only: an
    // aborted loop does not run again.
    void runUntil(int64_t ms)
    {
        EXPECT_FALSE(m_ran) << "one run per router";
        m_ran = true;
        m_start = g_runStart = CEventLoop::now();
        for (auto& [when, step] : m_steps)
            arm(when, std::move(step));
        m_steps.clear();
        arm(ms, [] { event_loop_abort(); });
        EXPECT_EQ(run_loop_guarded(std::chrono::milliseconds(ms + 5000)), 0);
    }

    static void post(uint32_t type, std::string payload)
    {
        GlobalUtil::postMessage(TavMsg(type, std::move(payload)));
    }

private:
    static void fire(void* argument, int, loop_event* event)
    {
        auto* step = static_cast<std::function<void()>*>(argument);
        event_delete(event);
        (*step)();
        delete step;
    }
    void arm(int64_t ms, std::function<void()> step)
    {
        auto* owned = new std::function<void()>(std::move(step));
        int64_t left = m_start + ms - CEventLoop::now();
        if (!event_loop_add_timer(fire, owned, left > 0 ? left : 0))
            delete owned;
    }

    Owned m_owned;
    int64_t m_start = 0;
    bool m_ran = false;
    std::vector<std::pair<int64_t, std::function<void()>>> m_steps;
};

}  // namespace smtest
