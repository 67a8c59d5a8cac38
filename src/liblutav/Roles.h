// The five roles: what each process of the system is.
//
// | role            | run mode | guard suffix | slots                                   |
// |-----------------|----------|--------------|-----------------------------------------|
// | WebClientRole   | 1        | ""           | UI, SM, timers, web network, posture    |
// | WebPostureRole  | 2        | "posture"    | posture                                 |
// | FullPostureRole | 3        | "" / "-elevated" | web network, agent*, posture, elevation* |
// | UacRole         | 4        | ""           | elevation                               |
// | AgentRole       | 5        | none         | UI, SM, timers, network, agent, posture |
// (* not in the elevated posture process)
//
// Loopback ports (127.0.0.1): the agent service serves 60010 (user
// interface), 60012 (posture link) and 60014 (agent link); the wisp agent
// serves 60011 and 60013; the elevation helper serves 60015. The user posture
// process connects to 60012, 60014 and, on demand, 60015; the elevated one to
// 60012; the wisp posture process to 60013.
#pragma once

#include <cstdint>
#include <string>

#include "module/BaseRole.h"

class CFirstInstance;
struct TavMsgNewSession;

class AgentRole : public BaseRole {
public:
    // Binds the message-catalogue domain "Lumeno" to the product's
    // localisation folder and makes it the default domain.
    AgentRole();
    ~AgentRole() override;

    int prerun() override;
    void postrun() override;

private:
    int createModules();
};

class WebClientRole : public BaseRole {
public:
    explicit WebClientRole(bool stealth);
    ~WebClientRole() override;

    // Starts the posture session at the first MSG_PS_READY; never consumes.
    bool interceptMessage(uint32_t type, const std::string* payload) override;
    int prerun() override;
    void postrun() override;

    // Finds the policy server that the package name names and fills the new
    // session record from the probe; false when there is none.
    bool discoverKova(TavMsgNewSession& session);
    void invokePosture();

private:
    int createModules();

    bool m_stealth;
    bool m_postureInvoked = false;
    CFirstInstance* m_guard = nullptr;
};

class WebPostureRole : public BaseRole {
public:
    // Logs every record of the process again as sensitive (into its
    // encrypted log file).
    WebPostureRole();
    ~WebPostureRole() override;

    int prerun() override;
    void postrun() override;

private:
    int createModules();

    CFirstInstance* m_guard = nullptr;
};

class FullPostureRole : public BaseRole {
public:
    explicit FullPostureRole(bool elevated);
    ~FullPostureRole() override;

    int prerun() override;
    void postrun() override;

private:
    int createModules();

    CFirstInstance* m_guard = nullptr;
    bool m_elevated;
};

class UacRole : public BaseRole {
public:
    UacRole();
    ~UacRole() override;

    int prerun() override;
    void postrun() override;

private:
    int createModules();

    CFirstInstance* m_guard = nullptr;
};
