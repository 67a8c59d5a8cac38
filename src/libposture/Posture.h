// The posture engine of a posture process (the user's, its elevated twin and
// the wisp posture process): it loads policies into its PostureInfo, runs
// check passes in the four check modes, checks and remediates single
// requirements on request, reports through two callbacks that the posture
// module turns into messages, and hands the requirements that need
// administrator rights to the elevated posture process: it asks for that
// process, sends it one message per requirement with the requirement's own
// package text and merges the status reports that come back.
//
// Every check and remediation runs on the loop thread of the posture process,
// remediation delays included. Loop thread only.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "messages/tav_payloads.h"

class PostureInfo;
class Rqmt;

using PostureResultCallback = uint32_t (*)(TavMsgPostureResult* result, bool monitor);
using RemediationCallback = uint32_t (*)(int requirementId, int status, std::string url);

// The work handed to the elevated posture process.
enum ElevatedTaskKind : int {
    ELEVATED_TASK_NONE = 0,
    ELEVATED_TASK_CHECK_ALL = 1,  // the delegated requirements of a full pass
    ELEVATED_TASK_CHECK_ONE = 2,
    ELEVATED_TASK_REMEDIATE = 3,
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
    // an empty text or one that is refused (then no requirement is held).
    int PopulateData(const std::string& xml, bool monitor);
    // Checks every requirement of the check mode, hands those that need
    // administrator rights to the elevated process, and reports each one and
    // the end of the pass (result id 0). 0.
    int CheckAll();
    // Checks one requirement and reports it; -1 for an id the policy lacks.
    // delegatedHere: true only in the elevated process, for MSG_PE_CHK.
    int CheckRqmt(int id, bool delegatedHere);
    // Remediates one requirement (with its retries) and reports it through
    // the remediation callback; -1 for an unknown id.
    int RemediateRqmt(int id, bool delegatedHere);
    // The elevated process's status report for the oldest delegated
    // requirement. 0, or -1 when nothing was delegated or the id is unknown.
    int RqmtUpdate(int id, const std::string& report);
    // The elevated process has connected: hands it the pending task.
    void ElevatedPostureReady();
    // Asks for the elevated process to be stopped (when it is ready).
    void StopElevatedPosture();
    // The elevated process has gone, or could not be started, with work
    // handed to it: that work will never be answered. A check task ends
    // with its requirements failed (0x1000002) and reported as the task
    // would have been; a remediation answers 0x1000002. The next task asks
    // for a new elevated process.
    void ElevatedPostureLost();
    // The elevated process has answered the remediation handed to it.
    void ElevatedRemediationDone();
    // The elevated process is connected (since its MSG_EP_READY).
    bool IsElevatedPostureReady() const { return m_elevatedReady; }
    // Checks the monitor policy and reports its report with monitor = true.
    int StartMonitor();
    // Has the requirement prepare its remediation usage data.
    void SendRemedDataToPhoneHome(int id);
    // The installed security products and, when there are any to ask, the
    // installed compliance module's version.
    static void GetProductQueryInfo(TavMsgProductList* list);

private:
    int doCallBack(int id, bool final, int index, int count);
    int doMonitorCallBack();
    void performElevatedTask(int task, Rqmt* rqmt);
    int startElevatedPosture();
    int processElevatedPosture();
    int failElevatedTask(int task, Rqmt* rqmt);
    Rqmt* findRqmt(int id);
    void buildRqmtItems(int id, TavMsgPostureResult& result);
    static void dynamicChange(int requirementId, void* context);

    PostureResultCallback m_postureCallback;
    RemediationCallback m_remediationCallback;
    PostureInfo* m_info;
    bool m_elevatedReady = false;
    std::list<Rqmt*> m_delegated;  // not owned: requirements of m_info
    int m_elevatedTask = ELEVATED_TASK_NONE;
};
