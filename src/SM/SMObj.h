// The session object of a state machine and the work request that names it.
#pragma once

#include <cstdint>

#include "SM/SMDefs.h"

class SMNav;

// Base of a machine's session object: which machine it belongs to and the
// state it is in. The navigator moves the state; the object carries the data
// its machine's actions work on.
class SMObj {
public:
    SMObj(uint32_t kind, uint32_t initialState) : m_kind(kind), m_state(initialState) {}
    virtual ~SMObj() = default;
    SMObj(const SMObj&) = delete;
    SMObj& operator=(const SMObj&) = delete;

    // The navigator of the object's machine; null when its table failed to build.
    virtual SMNav* getSMNav() = 0;

    uint32_t getKind() const { return m_kind; }
    uint32_t getState() const { return m_state; }
    void setState(uint32_t state) { m_state = state; }

private:
    uint32_t m_kind;   // SMObjKind
    uint32_t m_state;
};

// One unit of work for the engine: an event for a session object. Every
// action receives the request and reads its session object from it; during a
// navigation the event is the one being handled.
struct WorkRequest {
    SMObj* obj = nullptr;
    uint32_t event = EV_NO_EVENT;
    uint32_t arg = 0;  // always 0
};

// An action of a transition table: returns a result (SM_RC or a code of the
// machine's own rows).
using SMAction = uint32_t (*)(WorkRequest* request);
