// The posture machine's navigator: its transition table over the states
// PM_INIT to PM_EXIT, and the map from message types to its events.
#pragma once

#include <cstdint>

#include "SM/SMNav.h"

class SMNavPosture : public SMNav {
public:
    // The process-wide navigator, built on first use; null when its table does
    // not build (a later call tries again).
    static SMNavPosture* getInstance();
    static void releaseInstance();

    // The machine's event for a message type; EV_DUMMY for a type it does not take.
    static uint32_t msgToEvent(uint32_t type);

    int buildTable() override;

private:
    SMNavPosture();
};
