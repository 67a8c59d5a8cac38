/*
 * Keeps one list of events and one of includes per state, indexed by the state's distance from the
 * lowest, and searches them in order. Every add ends in addEntry or includeState, which test the
 * sticky error before anything else, so a builder can issue all its calls and look at the error
 * once at the end. Lookups hand out pointers into these vectors, so the table must be complete
 * before a navigation uses them.
 */
#include "SM/SMTable.h"

#include "libcommon/qx_log.h"

const SMResultEntry* SMActionEntry::findResult(uint32_t result) const
{
    for (const auto& row : results)
        if (row.result == result)
            return &row;
    return nullptr;
}

SMTable::SMTable(uint32_t lowest, uint32_t highest) : m_lowest(lowest), m_highest(highest)
{
    // Widening to size_t first keeps the + 1 from wrapping at 32 bits where size_t is wider.
    // States 10 to 12 give 3 slots; a reversed range gives none, and inRange then refuses every
    // state.
    const size_t count = highest >= lowest ? size_t{highest} - lowest + 1 : 0;
    m_events.resize(count);
    m_includes.resize(count);
}

bool SMTable::isValidState(uint32_t state) const
{
    return inRange(state) || state == CUR_STATE;
}

int SMTable::fail(uint32_t state)
{
    QX_LOG(QX_LOG_WARN, "SMTable::addEntry", "Invalid state, %i, found", static_cast<int>(state));
    m_error = SM_RC_FAILURE;
    return m_error;
}

int SMTable::addEventEntry(uint32_t event, SMAction action, uint32_t result, uint32_t nextState,
                           uint32_t nextEvent)
{
    m_curEvent = event;
    m_curAction = action;
    return addEntry(m_curState, event, action, result, nextState, nextEvent);
}

int SMTable::addActionEntry(SMAction action, uint32_t result, uint32_t nextState,
                            uint32_t nextEvent)
{
    m_curAction = action;
    return addEntry(m_curState, m_curEvent, action, result, nextState, nextEvent);
}

int SMTable::addResultEntry(uint32_t result, uint32_t nextState, uint32_t nextEvent)
{
    return addEntry(m_curState, m_curEvent, m_curAction, result, nextState, nextEvent);
}

int SMTable::addIncludedState(uint32_t state)
{
    return includeState(m_curState, state);
}

int SMTable::addEntry(uint32_t state, uint32_t event, SMAction action, uint32_t result,
                      uint32_t nextState, uint32_t nextEvent)
{
    if (m_error != 0)
        return m_error;
    // The state indexes the table, so it must lie in the range; CUR_STATE is
    // accepted only as a next state.
    if (!inRange(state))
        return fail(state);
    if (!isValidState(nextState))
        return fail(nextState);

    auto& events = m_events[state - m_lowest];
    SMEventEntry* eventEntry = nullptr;
    // An event already listed is extended rather than repeated, since getSMEntries stops at the
    // first match.
    for (auto& e : events)
        if (e.event == event) {
            eventEntry = &e;
            break;
        }
    if (!eventEntry)
        eventEntry = &events.emplace_back(SMEventEntry{event, {}});

    SMActionEntry* actionEntry = nullptr;
    // Actions are matched by function pointer, so a function appears once per event; naming it
    // again adds a row at its existing place in the run order.
    for (auto& a : eventEntry->actions)
        if (a.action == action) {
            actionEntry = &a;
            break;
        }
    if (!actionEntry)
        actionEntry = &eventEntry->actions.emplace_back(SMActionEntry{action, {}});

    // findResult returns the first match, so a second row for the same result could not be
    // reached; it is refused without a log line.
    if (actionEntry->findResult(result)) {
        m_error = SM_RC_FAILURE;
        return m_error;
    }
    actionEntry->results.push_back(SMResultEntry{result, nextState, nextEvent});
    return 0;
}

int SMTable::includeState(uint32_t state, uint32_t included)
{
    if (m_error != 0)
        return m_error;
    if (!inRange(state))
        return fail(state);
    if (!isValidState(included))
        return fail(included);
    m_includes[state - m_lowest].push_back(included);
    return 0;
}

const std::vector<uint32_t>* SMTable::getIncludedStateList(uint32_t state) const
{
    if (!inRange(state)) {
        QX_LOG(QX_LOG_WARN, "SMTable::getIncludedStateList", "Invalid state, %i, found",
               static_cast<int>(state));
        return nullptr;
    }
    const auto& list = m_includes[state - m_lowest];
    return list.empty() ? nullptr : &list;
}

const std::vector<SMActionEntry>* SMTable::getSMEntries(uint32_t state, uint32_t event) const
{
    if (!inRange(state)) {
        QX_LOG(QX_LOG_WARN, "SMTable::getSMEntries", "Invalid state, %i, found",
               static_cast<int>(state));
        return nullptr;
    }
    const auto& events = m_events[state - m_lowest];
    // The warning is for a state with no events of its own; one that merely lacks this event goes
    // on to its includes without it.
    if (!events.empty()) {
        for (const auto& e : events)
            if (e.event == event)
                return &e.actions;
    } else {
        QX_LOG(QX_LOG_WARN, "SMTable::getSMEntries",
               "No action module define for state, %i (%s), event, %s", static_cast<int>(state),
               smStateToString(state), smEventToString(event));
    }
    // The recursion ends at a match or at a state without includes, so the includes must not form
    // a cycle.
    if (const auto* includes = getIncludedStateList(state))
        for (uint32_t included : *includes)
            if (const auto* actions = getSMEntries(included, event))
                return actions;
    return nullptr;
}
