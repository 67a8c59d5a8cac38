// What one process of the system is: it owns the process's event loop, holds
// the modules of its seven slots, runs the loop until it is aborted and tears
// everything down again. The roles themselves derive from it.
#pragma once

#include <cstdint>
#include <string>

class Module;

// The seven module slots and the module class (bits 24 to 27 of a message
// type) that each serves.
enum ModuleSlot : int {
    SLOT_UI = 0,          // class 0x4
    SLOT_SM = 1,          // class 0x9
    SLOT_SM_TIMERS = 2,   // class 0xC
    SLOT_NETWORK = 3,     // class 0xA
    SLOT_AGENT = 4,       // class 0xB
    SLOT_POSTURE = 5,     // class 0x7
    SLOT_ELEVATION = 6,   // class 0xE
    MODULE_SLOT_COUNT = 7,
};

class BaseRole {
public:
    // Logs "Start <name>" and creates the process's event loop.
    explicit BaseRole(const char* name);
    // Leaves the router (so that no abort or message reaches a role that is
    // gone), frees the event loop and logs "End <name>".
    virtual ~BaseRole();
    BaseRole(const BaseRole&) = delete;
    BaseRole& operator=(const BaseRole&) = delete;

    // prerun; a non-zero result is returned at once; otherwise the loop runs
    // until it ends, then postrun, and the result field is returned.
    virtual int run();
    // Stops the process's loop; callable from any thread.
    virtual void abort();
    // Sees every posted message first; true consumes it.
    virtual bool interceptMessage(uint32_t type, const std::string* payload);
    virtual int prerun();
    virtual void postrun();

    const char* name() const { return m_name; }
    int result() const { return m_result; }

protected:
    const char* m_name;
    int m_result = 0;
    Module* m_modules[MODULE_SLOT_COUNT] = {};
};
