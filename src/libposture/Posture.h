// The posture engine of a posture process: it holds the loaded policy, runs
// check passes and single checks and remediations on request, reports
// through two callbacks that the posture module turns into messages, and
// hands the requirements that need administrator rights to the elevated
// posture process.
//
// This is the engine's frame: requirements are read from the policy (id,
// name, description, enforcement, their checks' types) and reported with
// their state, but no check category is evaluated here yet, so a requirement
// that has checks counts as failed, and no remediation runs (every one
// answers "Not Supported."). The check and remediation classes take their
// places behind the same interface.
//
// Loop thread of the posture process only.
#pragma once

#include <cstdint>
#include <string>

#include "messages/tav_payloads.h"

using PostureResultCallback = uint32_t (*)(TavMsgPostureResult* result, bool monitor);
using RemediationCallback = uint32_t (*)(int requirementId, int status, std::string url);

// Result codes of the requirements and remediations that the engine itself
// sets.
enum PostureResultCode : int32_t {
    POSTURE_RESULT_SUCCESS = 0,
    POSTURE_RESULT_REMEDIATION_LAUNCHED = 25,
    POSTURE_RESULT_FAILURE = 0x1000002,
    POSTURE_RESULT_NOT_SUPPORTED = 0x3000013,
    POSTURE_RESULT_NOT_EVALUATED = 0x300001c,   // elevated work not allowed
    POSTURE_RESULT_NOT_REMEDIATED = 0x300001d,  // elevated work not allowed
};

class Posture {
public:
    // An empty policy; the elevated process counts as not ready.
    Posture(PostureResultCallback resultCallback, RemediationCallback remediationCallback);
    ~Posture();
    Posture(const Posture&) = delete;
    Posture& operator=(const Posture&) = delete;

    // Set by the posture module from the starting command; when false, work
    // that needs the elevated process fails at once instead of being handed
    // over (the policy server's certificate is not trusted).
    bool elevationAllowed = false;

    // MSG_SP_START_CHK 0, MSG_SP_START_DYN_CHK 1, MSG_SP_START_AUDIT 2,
    // MSG_SP_START_DYN_LSN 3; other types leave the mode.
    void SetCheckMode(uint32_t messageType);
    uint32_t GetCheckMode() const;
    // Loads the policy (monitor: the periodic monitor's policy). 0, or -1 for
    // an empty text or one that does not parse.
    int PopulateData(const std::string& xml, bool monitor);
    // Checks every requirement of the check mode, hands those that need
    // administrator rights to the elevated process, and reports each one and
    // the end of the pass (result id 0). 0.
    int CheckAll();
    // Checks one requirement and reports it; -1 for an id the policy lacks.
    // delegated: true only in the elevated process, for MSG_PE_CHK.
    int CheckRqmt(int id, bool delegated);
    // Remediates one requirement and reports it through the remediation
    // callback; -1 for an unknown id.
    int RemediateRqmt(int id, bool delegated);
    // The elevated process's status report for the oldest delegated
    // requirement. 0, or -1 when nothing was delegated or the id is unknown.
    int RqmtUpdate(int id, const std::string& report);
    // The elevated process has connected: hands it the pending task.
    void ElevatedPostureReady();
    // Asks for the elevated process to be stopped (when it is ready).
    void StopElevatedPosture();
    // Checks the monitor policy and reports its report with monitor = true.
    int StartMonitor();
    void SendRemedDataToPhoneHome(int id);
    // The installed security products (none without the product facade).
    static void GetProductQueryInfo(TavMsgProductList* list);

private:
    struct Policy;
    struct Rqmt;

    int doCallBack(int id, bool final, int index, int count);
    int doMonitorCallBack();
    void performElevatedTask(int task, Rqmt* rqmt);
    int startElevatedPosture();
    int processElevatedPosture();
    int failElevatedTask(int task, Rqmt* rqmt);
    Rqmt* findRqmt(int id);
    void buildRqmtItems(int id, TavMsgPostureResult& result);

    PostureResultCallback m_resultCallback;
    RemediationCallback m_remediationCallback;
    Policy* m_info;
    bool m_elevatedReady = false;
    int m_elevatedTask = 0;
};
