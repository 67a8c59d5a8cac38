// The network modules (class 0xA, slot 3). They carry every HTTP exchange of
// the state machines: NetworkModule in the agent service, which also runs the
// discovery of the policy server, and ModuleWebClientNetwork in the wisp
// agent and the posture processes, which also refreshes IP addresses.
#pragma once

#include <memory>

#include "libkite/HttpHandler.h"
#include "module/Module.h"
#include "module/TavMsg.h"

class KiteHttpRunner;

class NetworkModule : public Module {
public:
    NetworkModule();
    // The transport's end, then the handler, then the runner.
    ~NetworkModule() override;

    // The transport's start, then the runner's: 0, or 1 when either fails.
    int initialize() override;
    int uninitialize() override;
    // Sub-units 1 and 4 go to the discovery runner, 2 to the HTTP handler;
    // other sub-units and other destinations are dropped.
    int handleMessage() override;

    KiteHttpRunner* getRunner() const { return m_runner.get(); }

private:
    std::unique_ptr<KiteHttpRunner> m_runner;
    std::unique_ptr<HttpHandler> m_handler;
};

class ModuleWebClientNetwork : public Module {
public:
    ModuleWebClientNetwork();
    ~ModuleWebClientNetwork() override;

    // The transport's start: 0, or 1 when it fails.
    int initialize() override;
    int uninitialize() override;
    // Sub-unit 2 goes to the HTTP handler, MSG_SN_IPCONFIG_REQ to the IP
    // refresh; anything else is logged as unexpected.
    int handleMessage() override;

private:
    void refreshIp(const TavMsg& message);

    std::unique_ptr<HttpHandler> m_handler;
};
