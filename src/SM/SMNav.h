// The navigator: a machine's transition table and the walk through it.
#pragma once

#include <cstdint>

#include "SM/SMObj.h"
#include "SM/SMTable.h"

class SMNav {
public:
    // Creates the table for the machine's range of states. The machine's
    // constructor builds it and keeps the result as the build status.
    SMNav(uint32_t lowest, uint32_t highest);
    virtual ~SMNav();
    SMNav(const SMNav&) = delete;
    SMNav& operator=(const SMNav&) = delete;

    // Fills the table through its cursor calls; returns the table's sticky error.
    virtual int buildTable() = 0;

    // Runs the request's event on its session object: the actions of the
    // current state and event run in order, the last one's result picks the
    // row, the row gives the next state (CUR_STATE keeps it) and the next
    // event, until the event is EV_NO_EVENT. Returns 0, or SM_RC_NAV_ERROR when
    // the pair or the result has no row, or an action returned it; the
    // session object keeps the state it reached.
    uint32_t navigate(WorkRequest* request);

    // "Cur State = ..." (isNew false) or "New State = ..." at info level.
    void logTransition(bool isNew, uint32_t state, uint32_t event, const char* text);

    SMTable* getTable() const { return m_table; }
    int getBuildStatus() const { return m_buildStatus; }

protected:
    SMTable* m_table;       // null when it could not be allocated
    int m_buildStatus = 0;
};
