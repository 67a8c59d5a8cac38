// The posture machine's session object: one posture session with the policy
// server. It holds everything known about the session, builds every request
// the agent sends to the server, reads every answer, and sends the session's
// messages to the user interface. It never opens a connection: a request is
// posted to the network module as MSG_SN_HTTP_REQUEST and its answer comes
// back as a message.
//
// Loop thread only; the actions of the posture navigator work on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SM/SMObj.h"
#include "messages/tav_payloads.h"
#include "posture_sm/AuthInfo.h"
#include "posture_sm/PostureStepList.h"

// Session flags.
enum SessionFlag : uint32_t {
    SF_POLICY_ACCEPTED = 0x00000001,
    SF_POLICY_REJECTED = 0x00000002,
    SF_SESSION_TIMER = 0x00000020,
    SF_EXIT_REQUESTED = 0x00000040,
    SF_HTTP_FAILED = 0x00000100,
    SF_INTERFACE_CHANGE = 0x00000200,
    SF_SERVER_ERROR = 0x00001000,
    SF_REPORT_SENT = 0x00002000,
    SF_LOGOUT_SENT = 0x00008000,
    SF_PRA_RUNNING = 0x00010000,
    SF_SESSION_EXPIRED = 0x00020000,
    SF_LOGOUT_RUNNING = 0x00040000,
    SF_LOGOUT_NWCFG_DONE = 0x00100000,
    SF_LOGOUT_COMPLETE = 0x00200000,
    SF_LOGIN_SENT = 0x00400000,
    SF_FAIL_NWCFG = 0x00800000,
    SF_SAVEAS_POPUP = 0x01000000,
    SF_DOWNLOADED_POPUP = 0x02000000,
    SF_CERT_PROMPT = 0x04000000,
    SF_RETRY_POPUP = 0x08000000,
    SF_PRODUCT_QUERY = 0x10000000,
    SF_MONITOR_POLICY = 0x20000000,
    SF_GRACE = 0x40000000,
    SF_GRACE_ENDED = 0x80000000,
};

enum AuthStatus : int32_t {
    AUTH_NONE = 0,
    AUTH_AUTHORIZED = 1,
    AUTH_QUARANTINED = 2,
    AUTH_FAILED = 3,
    AUTH_DISCONNECTED = 4,
    AUTH_EXITED = 5,
    AUTH_LOGGED_OUT = 6,
    AUTH_CANCELLED = 7,
    AUTH_POLICY_REJECTED = 8,
    AUTH_INTF_CHANGED = 9,
    AUTH_LOGOFF_QUARANTINE = 10,
    AUTH_PRA_LOGOFF = 11,
};

// The kind of answer, from its status code.
enum PacketType : int32_t {
    PKT_REQUIREMENTS = 1,  // 1010
    PKT_1020 = 2,
    PKT_USAGE_POLICY = 3,  // 1030
    PKT_ACCESS = 4,        // 0
    PKT_RECHECK = 5,       // 1040
    PKT_GRACE = 6,         // 5072
    PKT_ERROR = 7,
};

// Results of parsePostureData.
enum ParseResult : int32_t {
    PARSE_OK = 0,
    PARSE_BAD_ANSWER = 1,
    PARSE_NO_SERVER = 2,
    PARSE_CERT_FAILURE = 3,
};

enum SessionClock { CLOCK_SESSION = 0, CLOCK_PRA = 1, CLOCK_GRACE = 2, CLOCK_MONITOR = 3 };

// The request tags in the form field "cm".
extern const char* const kCmLogin;
extern const char* const kCmPostureReport;
extern const char* const kCmTempAccess;
extern const char* const kCmPolicyAccept;
extern const char* const kCmPolicyReject;
extern const char* const kCmPraReport;
extern const char* const kCmPraReportDynamic;
extern const char* const kCmPraRequest;
extern const char* const kCmMonitorReport;

// The text of a message id for the current locale.
std::string tr(const char* msgid);
// The translated format, then printf-style formatting; a translation whose
// conversions differ from the id's is not used.
std::string trf(const char* msgid, ...) __attribute__((format(printf, 1, 2)));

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

    // ---- session flags ----
    uint32_t flags() const { return m_flags; }
    bool hasFlag(uint32_t mask) const { return (m_flags & mask) != 0; }
    void setFlag(uint32_t mask) { m_flags |= mask; }
    void clearFlag(uint32_t mask) { m_flags &= ~mask; }
    void clearAllFlags() { m_flags = 0; }
    // Status 3 when it was none or authorised.
    void failAuthorisation();

    // ---- requests (the body is a URL-encoded form) ----
    bool bldCommonUserInfo(std::string& out, const std::string& cm);
    bool bldCommonPostureDataPkt(std::string& out, const std::string& cm);
    bool bldLoginPkt(std::string& out);
    bool bldPostureDataPkt(std::string& out);
    bool bldTempAccessPkt(std::string& out);
    bool bldPolicyAcceptPkt(std::string& out);
    bool bldPolicyRejectPkt(std::string& out);
    bool bldPRAReportPkt(std::string& out);
    bool bldPRARequestPkt(std::string& out);
    bool bldMonitorReport(std::string& out, const std::string& report);
    bool bldLogoutPkt(std::string& out);
    std::string getAmQueryString() const;
    // The dynamic URL when discovery gave one, else https://<host><path>.
    std::string postureUrl(const std::string& path) const;
    // https://<host>/auth/client_logout.jsp; empty without a host.
    std::string logoutUrl() const;
    // Posts MSG_SN_HTTP_REQUEST {url, "post", body, "", type}: 0, or -1.
    int buildAndSendHttpMsg(const std::string& url, const std::string& body, int32_t type);

    // ---- answers ----
    bool GetHttpReqType(int32_t& type);
    int32_t parsePostureData();
    bool parseNewSession();
    bool isSuccessStatus() const;
    int32_t statusCode() const { return authInfo.errorCode; }
    bool praEnabled() const { return authInfo.praInterval != -1; }
    // Grace period 0, its clock reset and its timers deleted.
    void clearGraceState();

    // ---- clocks and timers ----
    // What is left of the clock's length, started on first use; see the
    // clock for its length. Never below 0; a negative length as it is.
    int64_t remaining(SessionClock clock);
    void resetClock(SessionClock clock) { m_clockStart[clock] = -1; }
    void restartClock(SessionClock clock);
    int64_t clockStart(SessionClock clock) const { return m_clockStart[clock]; }
    void setClockStart(SessionClock clock, int64_t start) { m_clockStart[clock] = start; }
    // The session timer with its two warnings.
    void setSessionTimer();
    // Asks the timer module to set up or delete this machine's timer: posts a
    // TavMsgTimer {sm 1, code, name, interval in seconds} with the type
    // (MSG_SH_P_SETUP_TIMER or MSG_SH_P_DEL_TIMER; code 0 with
    // the delete type removes every timer of the machine). The timer module
    // fires a 0-second timer on every loop turn until it is deleted, so a
    // timer is set up for at least one second.
    void timerPrc(uint32_t type, int32_t code, uint32_t interval, const std::string& name);
    void deleteTimer(int32_t code, const std::string& name);
    void setupTimer(int32_t code, int64_t seconds, const std::string& name);

    // ---- outcome ----
    // MSG_SS_POSTURE_EXIT to the discovery machine, with the user's notices.
    void buildAndSendPostureExitMsg();
    // TavMsgIpConfigRequest with the operation ("release", "renew",
    // "release_renew"), the client MAC and the delays.
    void sendIPConfig(const std::string& op);

    // ---- user interface ----
    void sendUIStatus(const std::string& description1, const std::string& description2, int32_t progress,
                      int32_t status, int32_t attention = 0, int32_t step = -1, int32_t cancellable = 0,
                      int32_t restartable = 0, int32_t errorMessage = 0);
    void resendUIStatus();
    void clearRememberedStatus() { m_haveLastStatus = false; m_lastStatus = TavMsgStepStatus{}; }
    void sendTimeStampStatus();
    void sendSlideUpUIMsg(const std::string& text, int32_t step = -1);
    void showPopup(const std::string& text, int32_t style);
    void sendPopup(const TavMsgPopup& popup);
    void sendUICertRequest(const TavMsgCertRequest& request);
    void resendUICertRequest();
    bool sendSaveAsUIMsg();
    bool sendUIFileDownloadedPopupMsg();
    void showCustomNotification(const TavMsgNotification& texts);
    void CustomNotificationCleanup();
    bool hasCustomNotification() const { return m_notificationActive; }
    void resendCustomNotification();
    void SendUIProductListMsg();
    void sendRemediationList(int32_t timeLimit);
    void sendEmptyRemediationList();
    void sendFullPostureList();
    int downloadFile();
    const TavMsgStepStatus& lastStatus() const { return m_lastStatus; }
    bool haveLastStatus() const { return m_haveLastStatus; }

    // Posts a message with the payload struct encoded (or a plain text).
    template <class T>
    bool post(uint32_t type, const T& payload)
    {
        std::string encoded, text;
        if (payload.Encode(encoded) != 0) {
            logEncodeFailure(type);
            return false;
        }
        payload.ToText(text);
        postEncoded(type, encoded, text);
        return true;
    }
    void postText(uint32_t type, const std::string& text);

    // ---- the session ----
    PostureStepList stepList;
    AuthInfo authInfo;

    std::string osType;
    std::string osVersion;
    std::string osBuild;
    std::string osArch;
    int32_t ops = 0;
    std::string complianceVersion;
    std::string secondProductText;  // nothing fills it

    std::string sessionId;
    std::string postureDomain;
    std::string serverHost;
    std::string posturePort;
    std::string dynUrl;
    std::string loginPath = "/auth/varlon_validate.jsp";
    std::string policyAnswerPath = "/auth/varlon_validate.jsp";
    std::string reportPath = "/auth/varlon_validate.jsp";
    std::string logoutPath = "/auth/client_logout.jsp";
    int32_t loginMode = 0;
    int32_t packetType = 0;
    int32_t authStatus = AUTH_NONE;
    std::string errorKind = "generic_emergency";
    bool reportSent = false;
    std::string serverPublicKey;  // the PEM body
    bool monitorRunning = false;
    bool dynamicListenStarted = false;
    bool authorisedByNwConfig = false;
    bool luasRemediating = false;
    bool graceNoticeGiven = false;
    // A new posture process has taken over this assessment once already
    // (from the login, or the start of a reassessment, to the report).
    bool postureRestarted = false;
    int32_t ipConfigKind = 0;
    int32_t ipConfigResult = 0;

    // The user interface's state for a reconnecting interface.
    TavMsgCertRequest lastCertRequest;
    bool haveCertRequest = false;
    std::string certDestination;
    TavMsgNotification notification;
    std::string timeStamp;
    std::string downloadUrl;
    std::string saveAsPath;

private:
    void postEncoded(uint32_t type, const std::string& payload, const std::string& text);
    void logEncodeFailure(uint32_t type);
    // The client key of a login or reassessment request: the field, or
    // nothing when there is no server key or it cannot be wrapped.
    void appendClientKey(std::string& out, bool fresh);
    std::string serverPublicKeyPem() const;
    void appendHostFacts(std::string& out);
    bool appendReport(std::string& out, const std::string& report, const char* ivMissingLog,
                      const char* ivAddedLog);

    std::vector<TavMsgProduct> m_products;
    std::string m_messageData;
    uint32_t m_flags = 0;
    int64_t m_clockStart[4] = {-1, -1, -1, -1};
    TavMsgStepStatus m_lastStatus;
    bool m_haveLastStatus = false;
    bool m_notificationActive = false;
};
