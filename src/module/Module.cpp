#include "module/Module.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "module/GlobalUtil.h"

namespace {

// The modules that exist, by number. The immediates queued for a module
// carry its number rather than its address, so one that runs after the
// module was deleted finds nothing and does nothing.
std::mutex& live_lock()
{
    static std::mutex* m = new std::mutex;  // outlives every static destructor
    return *m;
}

std::unordered_map<uint64_t, Module*>& live()
{
    static auto* map = new std::unordered_map<uint64_t, Module*>;
    return *map;
}

std::atomic<uint64_t> g_nextId{1};

}  // namespace

Module::Module() : m_id(g_nextId.fetch_add(1))
{
    std::lock_guard<std::mutex> lock(live_lock());
    live().emplace(m_id, this);
}

Module::~Module()
{
    GlobalUtil::unregisterModule(this);
    std::lock_guard<std::mutex> lock(live_lock());
    live().erase(m_id);
}

int Module::post(Module* module, const TavMsg& message)
{
    if (!module)
        return 1;
    module->m_queue.push_back(message);
    void* id = reinterpret_cast<void*>(static_cast<uintptr_t>(module->m_id));
    return event_loop_add_immediate(&Module::drainCallback, id) ? 0 : 1;
}

bool Module::nextMessage(TavMsg* out)
{
    if (m_queue.empty())
        return false;
    *out = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

void Module::drainCallback(void* argument, int, loop_event*)
{
    const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(argument));
    Module* module = nullptr;
    {
        std::lock_guard<std::mutex> lock(live_lock());
        auto it = live().find(id);
        if (it != live().end())
            module = it->second;
    }
    if (module)
        module->handleMessage();
}
