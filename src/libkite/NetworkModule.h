// The network modules (class 0xA, slot 3). They carry every HTTP exchange of
// the state machines: NetworkModule in the agent service, which also runs the
// discovery of the policy server, and ModuleWebClientNetwork in the wisp
// agent and the posture processes, which also refreshes IP addresses.
//
// In this build neither the discovery runner nor the HTTP request executor
// exists yet: a message for them is logged and dropped.
#pragma once

#include "module/Module.h"
#include "module/TavMsg.h"

class NetworkModule : public Module {
public:
    NetworkModule();
    ~NetworkModule() override;

    int initialize() override;
    int uninitialize() override;
    // Sub-units 1 and 4 go to the discovery runner, 2 to the HTTP handler;
    // other sub-units and other destinations are dropped.
    int handleMessage() override;

private:
    void toRunner(const TavMsg& message);
    void toHttpHandler(const TavMsg& message);
};

class ModuleWebClientNetwork : public Module {
public:
    ModuleWebClientNetwork();
    ~ModuleWebClientNetwork() override;

    int initialize() override;
    int uninitialize() override;
    // Sub-unit 2 goes to the HTTP handler, MSG_SN_IPCONFIG_REQ to the IP
    // refresh; anything else is logged as unexpected.
    int handleMessage() override;

private:
    void toHttpHandler(const TavMsg& message);
    void refreshIp(const TavMsg& message);
};
