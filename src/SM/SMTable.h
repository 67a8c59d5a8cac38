// A machine's transition table: for each state of its range, the events it
// takes; for each event, the actions to run in order; for each action, the
// rows that map its result to the next state and the next event. A state may
// include the rows of other states, which answer the events it does not list.
//
// The machines build their tables in code through the cursor calls: set the
// cursor state, then addEventEntry for an event's first action and row,
// addActionEntry for a further action of that event, addResultEntry for a
// further row of the last action, addIncludedState for an include. The first
// failed add sets a sticky error (10) that every later add returns.
#pragma once

#include <cstdint>
#include <vector>

#include "SM/SMObj.h"

struct SMResultEntry {
    uint32_t result;
    uint32_t nextState;  // CUR_STATE keeps the state
    uint32_t nextEvent;  // EV_NO_EVENT ends the navigation
};

struct SMActionEntry {
    SMAction action;
    std::vector<SMResultEntry> results;  // insertion order

    // The row for the result, or null.
    const SMResultEntry* findResult(uint32_t result) const;
};

struct SMEventEntry {
    uint32_t event;
    std::vector<SMActionEntry> actions;  // run in this order
};

class SMTable {
public:
    SMTable(uint32_t lowest, uint32_t highest);

    // The cursor the builder calls below work on.
    void setCurState(uint32_t state) { m_curState = state; }
    uint32_t getCurState() const { return m_curState; }

    // Sets the cursor event and action, then addEntry for the cursor state.
    int addEventEntry(uint32_t event, SMAction action, uint32_t result, uint32_t nextState,
                      uint32_t nextEvent);
    // A further action for the cursor event, with its first row.
    int addActionEntry(SMAction action, uint32_t result, uint32_t nextState, uint32_t nextEvent);
    // A further row for the cursor state, event and action.
    int addResultEntry(uint32_t result, uint32_t nextState, uint32_t nextEvent);
    // includeState for the cursor state.
    int addIncludedState(uint32_t state);

    // 0, or the sticky error: 10 for a state out of range and for a row whose
    // result the action already has.
    int addEntry(uint32_t state, uint32_t event, SMAction action, uint32_t result,
                 uint32_t nextState, uint32_t nextEvent);
    // Appends included to the state's include list (duplicates are kept).
    int includeState(uint32_t state, uint32_t included);

    // The actions for the pair: the state's own entry for the event, else the
    // first included state's (in inclusion order, depth first); null when none.
    const std::vector<SMActionEntry>* getSMEntries(uint32_t state, uint32_t event) const;
    // The include list, or null (a warning for a state out of range).
    const std::vector<uint32_t>* getIncludedStateList(uint32_t state) const;
    // A state of the range, or CUR_STATE.
    bool isValidState(uint32_t state) const;

    int getError() const { return m_error; }
    uint32_t getLowest() const { return m_lowest; }
    uint32_t getHighest() const { return m_highest; }

private:
    bool inRange(uint32_t state) const { return state >= m_lowest && state <= m_highest; }
    int fail(uint32_t state);

    uint32_t m_curState = 41;  // outside both machines' ranges until the builder sets it
    uint32_t m_curEvent = EV_NO_EVENT;
    SMAction m_curAction = nullptr;
    uint32_t m_lowest;
    uint32_t m_highest;
    // One slot per state of the range; a state without entries has an empty list.
    std::vector<std::vector<SMEventEntry>> m_events;
    int m_error = 0;
    std::vector<std::vector<uint32_t>> m_includes;
};
