// The discovery machine's session object: one per agent-service process, in
// the state the discovery navigator moves.
#pragma once

#include <cstdint>
#include <string>

#include "SM/SMObj.h"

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

private:
    std::string m_payload;
};
