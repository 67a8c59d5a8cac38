// The posture machine's session object: one posture session with the policy
// server, in the state the posture navigator moves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SM/SMObj.h"
#include "messages/tav_payloads.h"

class Authenticator : public SMObj {
public:
    Authenticator();
    ~Authenticator() override;

    // SMNavPosture::getInstance.
    SMNav* getSMNav() override;

    // The payload of the message being dispatched, for the actions of the
    // navigation that follows.
    void setMessageData(const std::string& payload) { m_messageData = payload; }
    const std::string& getMessageData() const { return m_messageData; }

    // The installed security products of the last product query; a new
    // session's object starts with its predecessor's list.
    const std::vector<TavMsgProduct>& getProductList() const { return m_products; }
    void setProductList(const std::vector<TavMsgProduct>& products) { m_products = products; }

    // Asks the timer module to set up or delete this machine's timer: posts a
    // TavMsgTimer {sm 1, code, name, interval in seconds} with the type
    // (MSG_SH_P_SETUP_TIMER or MSG_SH_P_DEL_TIMER; code 0 with
    // the delete type removes every timer of the machine).
    void timerPrc(uint32_t type, int32_t code, uint32_t interval, const std::string& name);

private:
    std::vector<TavMsgProduct> m_products;
    std::string m_messageData;
};
