// The state-machine module (message class 0x9): messages for the state
// machines become events of the discovery machine, of the posture machine or
// of both, as the destination sub-unit of the type says (1 and 3 discovery,
// 2 posture, 0 posture then discovery). For each event it stores the payload
// where the machine's actions read it, queues a work request and runs the
// work queue, so a navigation runs inside the handleMessage call that
// received the message.
//
// It owns the machines' session objects: the KiteManager (one per process,
// none in the wisp agent) and the Authenticator of the current posture
// session, which every MSG_SS_NEW_SESSION replaces by a fresh one that keeps
// the installed-product list.
#pragma once

#include "kite_sm/KiteManager.h"
#include "module/Module.h"
#include "posture_sm/Authenticator.h"

class ModuleSM : public Module {
public:
    ModuleSM() = default;
    ~ModuleSM() override;

    // Creates the KiteManager (except in the wisp agent) and lets its machine
    // log its starting state. 0, or 1 when it cannot be created.
    int initialize() override;
    // Nothing to close; 0.
    int uninitialize() override;
    int handleMessage() override;

    void dispatchToPosture(const TavMsg& message);
    void dispatchToKite(const TavMsg& message);

    KiteManager* getKiteManager() const { return m_kiteManager; }
    Authenticator* getAuthenticator() const { return m_authenticator; }

private:
    KiteManager* m_kiteManager = nullptr;
    Authenticator* m_authenticator = nullptr;
};
