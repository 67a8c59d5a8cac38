/*
 * Drives a machine one step at a time: the state comes from the session object, the event from the
 * request, and the table supplies the actions to run and the row that picks the next pair. Each
 * step writes the new state and event back before the next lookup, so the object and the request
 * agree with what the actions are handling.
 */
#include "SM/SMNav.h"

#include <new>

#include "libcommon/qx_log.h"

SMNav::SMNav(uint32_t lowest, uint32_t highest)
    : m_table(new (std::nothrow) SMTable(lowest, highest))
{
}

SMNav::~SMNav()
{
    delete m_table;
}

void SMNav::logTransition(bool isNew, uint32_t state, uint32_t event, const char* text)
{
    if (isNew)
        QX_LOG(QX_LOG_INFO, "SMNav::logTransition", "New State = %s, New Event = %s %s",
               smStateToString(state), smEventToString(event), text);
    else
        QX_LOG(QX_LOG_INFO, "SMNav::logTransition", "Cur State = %s, Event = %s %s",
               smStateToString(state), smEventToString(event), text);
}

uint32_t SMNav::navigate(WorkRequest* request)
{
    if (!request || !request->obj || !m_table)
        return SM_RC_NAV_ERROR;
    SMObj* obj = request->obj;
    uint32_t state = obj->getState();
    uint32_t event = request->event;

    for (bool isNew = false;; isNew = true) {
        logTransition(isNew, state, event, " ");
        // The test comes before the lookup, so a request that arrives with EV_NO_EVENT returns 0
        // and needs no row.
        if (event == EV_NO_EVENT)
            return 0;

        const auto* actions = m_table->getSMEntries(state, event);
        if (!actions) {
            logTransition(isNew, state, event, "Unexpected Event Rcvd");
            return SM_RC_NAV_ERROR;
        }
        if (actions->empty()) {
            QX_LOG(QX_LOG_ERROR, "SMNav::navigate",
                   "No action module define for state, %i (%s), event, %s",
                   static_cast<int>(state), smStateToString(state), smEventToString(event));
            return SM_RC_NAV_ERROR;
        }

        // Every action runs; only the last one's result counts.
        uint32_t result = 0;
        for (const auto& entry : *actions)
            result = entry.action(request);

        // back() relies on the empty check above. The rows of earlier actions are not consulted,
        // so their results need no row.
        const SMResultEntry* row = actions->back().findResult(result);
        if (!row) {
            QX_LOG(QX_LOG_ERROR, "SMNav::navigate",
                   "Result code, %i, is not expected for state, %s, event, %s",
                   static_cast<int>(result), smStateToString(state), smEventToString(event));
            return SM_RC_NAV_ERROR;
        }

        if (row->nextState != CUR_STATE)
            state = row->nextState;
        obj->setState(state);
        event = row->nextEvent;
        request->event = event;
        // The row is applied first: an action returning SM_RC_NAV_ERROR still moves the state when
        // it has a row for it.
        if (result == SM_RC_NAV_ERROR)
            return SM_RC_NAV_ERROR;
    }
}
