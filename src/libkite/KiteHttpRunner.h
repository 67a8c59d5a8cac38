// The discovery runner: finds the policy server. On a trigger (a network
// change from the shared network monitor, a resume from sleep, a user's
// log-on, a rescan asked for by the user, or its own round timer) it runs
// rounds: stage one probes every first-stage candidate at once (default
// gateways, the configured discovery host, the built-in one, the servers of
// earlier sessions), each Target on a task of its own with a 5 s limit; when
// stage one finds nothing, stage two calls the call-home candidates home one
// at a time with a 10 s limit. Between rounds it backs off. The first server
// that passes validation is recorded and handed to the discovery machine as
// MSG_NS_RONDO_NEW_SESSION; a rejected server or an empty round becomes a
// status text in MSG_NS_RONDO_SEARCHING.
//
// Everything here runs on the loop thread except the probes themselves; the
// tasks' answers come back through the loop.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/eventloop/eventloop.h"

class NwStateMonitor;
class Target;
class WexPluginMgr;

namespace plat {
struct NamedEvent;
}

class KiteHttpRunner {
public:
    static constexpr uint64_t kNoMoreRounds = ~0ull;
    static constexpr uint64_t kFirstStageLimitMs = 5000;
    static constexpr uint64_t kSecondStageLimitMs = 10000;

    // Opens the discovery and certificate mutexes of the HTTP connection.
    KiteHttpRunner();
    // Ends the round, gives back the known-servers record and closes the mutexes.
    ~KiteHttpRunner();
    KiteHttpRunner(const KiteHttpRunner&) = delete;
    KiteHttpRunner& operator=(const KiteHttpRunner&) = delete;

    // The plug-in of the network-access module, the resume event, the
    // network monitor, the log-on monitor and the round timer: 0, or -1.
    int32_t initialize();
    void uninitialize();
    // The messages of the network module's sub-units 1 and 4: 0, or -1.
    int32_t processMessage(uint32_t type, const std::string& payload);

    // The triggers (loop thread).
    static void timer_callback(void* argument, int kind, loop_event* event);
    static void sysResumeEvent_callback(void* argument, int kind, loop_event* event);
    static void UserLoginMonitorCallback(void* context);
    static void onNetworkState(void* context, int code);
    // A probe task's outcome: 0 finished, 2 its time limit passed, 3 released.
    void http_discovery_callback(Target* target, int outcome);

    // The back-off between rounds.
    void resetBackoff();
    void increaseBackoffTimer();
    // Forgets the round and the server found, and starts again in 100 ms;
    // with freshBackoff false the back-off goes on where it was (the next
    // round waits for nextRoundAt).
    void restartDiscovery(bool announce, bool freshBackoff = true);
    void handleNwStatusChange();

    // One round of stage one.
    void startNoMntStageDiscovery();
    // 0 with targets; -1 no adapters, -3 nothing to probe (or no need to).
    int32_t collectNoMntTargets();
    bool isPrimaryInterfaceNoneDot1xWifi(bool bestIsWifi4, bool bestIsWifi6, int nonWifi4, int wifi4, int nonWifi6,
                                         int wifi6);
    // A first-stage address (15) or a call-home server (5).
    int32_t addToTargetList(const std::string& value, uint32_t type);
    // Appends the target unless an equal one is in the list (then deleted).
    bool pushToTargetList(std::list<Target*>& list, Target* target);
    void addPreviouslyConnectedHeadendsToTargetList(uint32_t type);
    void addBackupServersToTargetList(const std::string& backups, const Target& source);
    // Stage two.
    int32_t collectMntTargets();
    void startMntStageDiscovery();
    void probeNextMntTarget();

    // 0 when the target became the server handed to posture.
    int32_t validateTarget(Target* target);
    void invokePosture();

    // For inspection.
    uint64_t getInterval() const { return interval; }
    uint64_t getNextRoundAt() const { return nextRoundAt; }
    const Target* getCurrentServer() const { return currentServer; }
    const std::list<Target*>& getFirstStageTargets() const { return firstStage; }
    const std::list<Target*>& getSecondStageTargets() const { return secondStage; }
    bool isMntStageRunning() const { return mntStageRunning; }
    static int32_t pendingProbes();

    // The built-in discovery host of the vendor's enrolment service.
    static const char* defaultDiscoveryHost();

private:
    void clearRound();
    void postSearching(const std::string& text);
    void deleteList(std::list<Target*>& list);
    static void taskCallback(void* context, int outcome, void* data);

    std::unique_ptr<WexPluginMgr> wex;
    plat::NamedEvent* resumeEvent = nullptr;
    loop_event* resumeLoopEvent = nullptr;
    Target* currentServer = nullptr;
    std::list<Target*> firstStage;
    std::list<Target*> secondStage;
    loop_event* roundTimer = nullptr;
    uint64_t nextRoundAt = 0;
    uint64_t interval = 5000;
    uint64_t backoffLimit = 30000;
    uint64_t periodicInterval = 1800000;
    NwStateMonitor* monitor = nullptr;
    bool loginRegistered = false;
    int mntTask = 0;
    std::vector<int> firstStageTasks;
    bool networkMonitoring = true;
    bool announceChange = true;
    bool mntStageRunning = false;
    bool manualRescan = false;
};
