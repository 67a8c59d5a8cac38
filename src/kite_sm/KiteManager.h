// The discovery machine's session object: one per agent-service process, in
// the state the discovery navigator moves. It keeps the policy server that
// discovery handed over and carries out the machine's outgoing work: status
// and certificate prompts for the user interface (kept for resending when the
// interface reconnects), the search timer, the downloader plug-in messages to
// the posture module, the new posture session and the restart of discovery.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <string>

#include "SM/SMObj.h"
#include "messages/tav_payloads.h"

class KiteManager : public SMObj {
public:
    KiteManager();
    // Also destroys the discovery navigator.
    ~KiteManager() override;

    // SMNavKite::getInstance.
    SMNav* getSMNav() override;

    // The payload of the message being dispatched, for the actions of the
    // navigation that follows.
    void setPayload(const std::string& payload) { m_payload = payload; }
    const std::string& getPayload() const { return m_payload; }

    // The current message's TavMsgRondoSession becomes the session: 0, or the
    // decoder's non-zero result.
    int32_t handleNewSession();
    // Posts MSG_SS_NEW_SESSION for the session: 0, or 1 when it cannot be encoded.
    int32_t handleNewPostureSession();
    // Posts MSG_SP_INVOKE_DOWNLOADER_PLUGIN: 0, or 1 when it cannot be encoded.
    int32_t downloaderInvoke();
    // Posts MSG_SP_DOWNLOADER_COMPLETE_FILE_DOWNLOAD with item 1 (downloaded) or 0.
    void downloaderCompleteFileDownload(bool downloaded);
    void downloaderUnload();
    // Asks the discovery runner to search again.
    void restartSearch();

    // Asks the timer module to set up or delete this machine's timer: posts a
    // TavMsgTimer {sm 0, code, name, interval in seconds} with the type
    // (MSG_SH_S_SETUP_TIMER or MSG_SH_S_DEL_TIMER).
    void timerPrc(uint32_t type, int32_t code, uint32_t interval, const std::string& name);

    // A step status for the user interface (step -1, phase 0), kept for resending.
    void sendUIStatus(const std::string& description1, const std::string& description2, int32_t compliant,
                      int32_t progress, int32_t status, int32_t attention, int32_t cancellable,
                      int32_t restartable, int32_t errorMessage);
    void resendUIStatus();
    // Status 12 with the policy server's name (sendUIHeadendName: with that name).
    void SendUIHeadendFQDN();
    void sendUIHeadendName(const std::string& name);
    // Empty requirement lists as MSG_SU_FULL_POSTURE_LIST and MSG_SU_RMD_LIST.
    void sendUIEmptyLists();
    // An empty MSG_SU_PREF_LIST: the user interface reads the preferences again.
    void sendUIPrefRefresh();
    // The user's certificate decision, on to the executor
    // (MSG_SN_HTTP_CERT_RESPONSE) or to the posture module
    // (MSG_SP_HTTP_CERT_RESPONSE).
    void forwardCertReply(uint32_t type, const TavMsgCertReply& reply);
    // Status 13 with the compliance module's version.
    void sendUIOpswatSDKVersion();
    void sendUICertRequest(const TavMsgCertRequest& request);
    void resendUICertRequest();

    // The installed compliance module's version from its manifest; the
    // translated "Not Found" when the manifest cannot be read.
    std::string getComplianceModuleVersion();

    const TavMsgRondoSession& getSession() const { return session; }
    const TavMsgStepStatus& getLastStatus() const { return lastStatus; }
    const TavMsgCertRequest& getLastCertRequest() const { return lastCertRequest; }

    // The local path of the last file the downloader plug-in asked for.
    std::string requestedFile;
    // The discovery machine's marks (all false at construction).
    bool searchTimedOut = false;
    bool certPromptPending = false;
    bool interfaceChanged = false;
    bool newSessionPending = false;
    bool downloadCertDeclined = false;

private:
    // Posts the message and logs it as "<name>, <text>".
    static void post(uint32_t type, const std::string& payload, const std::string& text);
    template <class Payload>
    static void postPayload(uint32_t type, const Payload& payload, const char* function);

    std::string m_payload;
    TavMsgStepStatus lastStatus;
    TavMsgRondoSession session;
    TavMsgCertRequest lastCertRequest;
};
