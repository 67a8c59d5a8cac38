// The process's message router. A sender hands a TavMsg to
// GlobalUtil::postMessage; the role may take it first; otherwise it goes to
// the queue of the module that the type's destination class names, or is
// dropped when the process has no such module.
//
// postMessage and the registration calls belong to the loop thread;
// abortRole and getRunMode may be called from any thread.
#pragma once

#include <cstdint>

#include "libcommon/eventloop/eventloop.h"
#include "module/BaseRole.h"
#include "module/TavMsg.h"

class Module;

class GlobalUtilImpl {
public:
    // modules: the role's seven slots (null where the role has no module).
    GlobalUtilImpl(Module* const modules[MODULE_SLOT_COUNT], BaseRole* role, int runMode);

    void postMessage(const TavMsg& message);

    Module* m_modules[MODULE_SLOT_COUNT];
    BaseRole* m_role;  // the message interceptor
    int m_runMode;
};

class GlobalUtil {
public:
    // Creates the holder on first use and stores the implementation in it
    // (the holder owns it from then on). Returns the holder.
    static GlobalUtil* init(GlobalUtilImpl* impl);
    static GlobalUtil* getInstance();
    // Frees the holder and its implementation.
    static void release();

    static void postMessage(const TavMsg& message);
    // The registered role's abort; nothing without a holder or role.
    static void abortRole();
    // Aborts the role at a later turn of the loop, after the current callback
    // has returned. The queued immediate, or null without a loop.
    static loop_event* DeferredAbort();
    // The run mode kept in the implementation, 0 when there is none.
    static int getRunMode();

    // A role that goes away takes itself and its modules out of the router
    // first: a message or abort that comes later is dropped.
    static void unregisterRole(BaseRole* role);
    // The same for one module (its destructor calls it).
    static void unregisterModule(Module* module);

private:
    explicit GlobalUtil(GlobalUtilImpl* impl) : m_impl(impl) {}
    ~GlobalUtil();

    GlobalUtilImpl* m_impl;
};
