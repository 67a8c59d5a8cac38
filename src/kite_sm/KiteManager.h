// The discovery machine's session object: one per agent-service process, in
// the state the discovery navigator moves.
#pragma once

#include <cstdint>
#include <string>

#include "SM/SMObj.h"
#include "messages/tav_payloads.h"

class KiteManager : public SMObj {
public:
    KiteManager();
    ~KiteManager() override;

    // SMNavKite::getInstance.
    SMNav* getSMNav() override;

    // The payload of the message being dispatched, for the actions of the
    // navigation that follows.
    void setPayload(const std::string& payload) { m_payload = payload; }
    const std::string& getPayload() const { return m_payload; }

    // Asks the timer module to set up or delete this machine's timer: posts a
    // TavMsgTimer {sm 0, code, name, interval in seconds} with the type
    // (MSG_SH_S_SETUP_TIMER or MSG_SH_S_DEL_TIMER).
    void timerPrc(uint32_t type, int32_t code, uint32_t interval, const std::string& name);

private:
    std::string m_payload;
};
