// The Authenticator's clocks and timers, its outcome message and its messages
// to the user interface.
#include <algorithm>
#include <cstdarg>
#include <ctime>

#include "libcommon/gettext/qx_gettext.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommon/qx_sysinfo.h"
#include "libcommoncpp/StringUtils.h"
#include "libcommoncpp/UserSession.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/ConfigData.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"
#include "posture_sm/Authenticator.h"

namespace {

// The conversions of a printf format, in order ("d", "ld", "s", ...).
std::vector<std::string> conversions(const char* format)
{
    std::vector<std::string> out;
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        std::string spec;
        while (*p && std::string("-+ #0123456789.*").find(*p) != std::string::npos) {
            if (*p == '*')
                spec += '*';
            ++p;
        }
        while (*p && std::string("hlLqjzt").find(*p) != std::string::npos)
            spec += *p++;
        if (!*p)
            break;
        spec += *p;
        out.push_back(spec);
    }
    return out;
}

}  // namespace

std::string tr(const char* msgid)
{
    const char* text = qx_gettext_locale(msgid, GetLULocale().c_str());
    return text ? text : msgid;
}

std::string trf(const char* msgid, ...)
{
    std::string format = tr(msgid);
    // The catalogue is looked up before formatting; a translation that would
    // format other arguments than the id's is not used.
    if (conversions(format.c_str()) != conversions(msgid))
        format = msgid;
    va_list args;
    va_start(args, msgid);
    std::string out = FormatStringV(format.c_str(), args);
    va_end(args);
    return out;
}

void Authenticator::postEncoded(uint32_t type, const std::string& payload, const std::string& text)
{
    // Commands carry the policy, the outcome the user key: sensitive records.
    const bool secret = type == MSG_SP_START_CHK || type == MSG_SP_START_DYN_LSN ||
                        type == MSG_SP_START_MONITOR || type == MSG_SS_POSTURE_EXIT;
    if (secret)
        QX_LOG_SENSITIVE(QX_LOG_DEBUG, "Authenticator::post", "%s, %s", msgTypeToString(type), text.c_str());
    else
        QX_LOG(QX_LOG_DEBUG, "Authenticator::post", "%s, %s", msgTypeToString(type), text.c_str());
    GlobalUtil::postMessage(TavMsg(type, payload));
}

void Authenticator::logEncodeFailure(uint32_t type)
{
    QX_LOG(QX_LOG_ERROR, "Authenticator::post", "Failed to encode %s", msgTypeToString(type));
}

void Authenticator::postText(uint32_t type, const std::string& text)
{
    QX_LOG(QX_LOG_DEBUG, "Authenticator::postText", "%s, %s", msgTypeToString(type), text.c_str());
    GlobalUtil::postMessage(TavMsg(type, text));
}

// ---- clocks and timers ----------------------------------------------------

void Authenticator::restartClock(SessionClock clock)
{
    m_clockStart[clock] = static_cast<int64_t>(std::time(nullptr));
}

int64_t Authenticator::remaining(SessionClock clock)
{
    int64_t length = 0;
    switch (clock) {
    case CLOCK_SESSION:
        length = authInfo.sessionTime;
        if (length == 0)
            return -1;
        break;
    case CLOCK_PRA: length = authInfo.praInterval; break;
    case CLOCK_GRACE: length = authInfo.gracePeriod; break;
    case CLOCK_MONITOR:
        length = authInfo.monitoringInterval;
        if (m_clockStart[clock] == -1)
            return 0;
        break;
    }
    if (length < 0)
        return length;
    if (m_clockStart[clock] == -1)
        restartClock(clock);
    const int64_t passed = static_cast<int64_t>(std::time(nullptr)) - m_clockStart[clock];
    return std::max<int64_t>(0, length - passed);
}

void Authenticator::setSessionTimer()
{
    setFlag(SF_SESSION_TIMER);
    clearFlag(SF_SESSION_EXPIRED);
    const int64_t left = remaining(CLOCK_SESSION);
    if (left > 300) {
        if (left > 600)
            setupTimer(SM_RC_TMO_SESSION_WARN_1, left - 600, "SM_RC_TMO_SESSION_WARN_1");
        setupTimer(SM_RC_TMO_SESSION_WARN_2, left - 300, "SM_RC_TMO_SESSION_WARN_2");
    }
    // A session without a time (-1) has no timer.
    if (left >= 0)
        setupTimer(SM_RC_TMO_SESSION, left, "SM_RC_TMO_SESSION");
}

void Authenticator::timerPrc(uint32_t type, int32_t code, uint32_t interval, const std::string& name)
{
    if (type == MSG_SH_P_SETUP_TIMER && interval == 0)
        interval = 1;
    TavMsgTimer request;
    request.sm = 1;
    request.return_code = code;
    request.ev_str = name;
    request.interval = interval;
    TavMsg message(type, "");
    if (request.Encode(message.payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "Authenticator::timerPrc", "Failed to encode %s", msgTypeToString(type));
        return;
    }
    std::string text;
    request.ToText(text);
    GlobalUtil::postMessage(message);
    QX_LOG(QX_LOG_DEBUG, "Authenticator::timerPrc", "%s, %s", msgTypeToString(type), text.c_str());
}

void Authenticator::deleteTimer(int32_t code, const std::string& name)
{
    timerPrc(MSG_SH_P_DEL_TIMER, code, 0, name);
}

void Authenticator::setupTimer(int32_t code, int64_t seconds, const std::string& name)
{
    const uint32_t interval =
        seconds < 1 ? 1u : seconds > 0xffffffffLL ? 0xffffffffu : static_cast<uint32_t>(seconds);
    timerPrc(MSG_SH_P_SETUP_TIMER, code, interval, name);
}

// ---- outcome --------------------------------------------------------------

void Authenticator::buildAndSendPostureExitMsg()
{
    const bool graceEnded = hasFlag(SF_GRACE_ENDED);
    TavMsgPostureExit exitMsg;
    switch (authStatus) {
    case AUTH_AUTHORIZED: exitMsg.status = "authorized"; break;
    default:
        if (graceEnded) {
            exitMsg.status = "auth_failed";
            break;
        }
        switch (authStatus) {
        case AUTH_QUARANTINED: exitMsg.status = "quarantined"; break;
        case AUTH_LOGOFF_QUARANTINE: exitMsg.status = "logoff_quarantine"; break;
        case AUTH_FAILED: exitMsg.status = "auth_failed"; break;
        case AUTH_DISCONNECTED: exitMsg.status = "disconnected"; break;
        case AUTH_EXITED:
        case AUTH_LOGGED_OUT: exitMsg.status = "exited"; break;
        case AUTH_INTF_CHANGED: exitMsg.status = "intf_changed"; break;
        case AUTH_CANCELLED:
        case AUTH_POLICY_REJECTED: exitMsg.status = "cancelled"; break;
        case AUTH_PRA_LOGOFF: exitMsg.status = "auth_pralogoff"; break;
        default: exitMsg.status = "unknown"; break;
        }
    }
    clearFlag(SF_GRACE_ENDED);

    if (authStatus == AUTH_AUTHORIZED) {
        sendUIStatus(tr("Network access allowed."), tr("Compliant."), -1, 4, 1);
        if (!hasFlag(SF_PRA_RUNNING))
            sendSlideUpUIMsg(tr("Network access allowed."));
    } else {
        const char* line = nullptr;
        if (graceEnded || authStatus == AUTH_FAILED)
            line = "Update time expired.";
        else if (authStatus == AUTH_CANCELLED || authStatus == AUTH_POLICY_REJECTED)
            line = "Cancelled by user";
        else if (authStatus == AUTH_PRA_LOGOFF)
            line = "PRA Logoff.";
        if (line) {
            sendUIStatus(tr(line), "", -1, 4, 1, -1, 0, 0, 1);
            static const char* const kDefaults[5] = {
                "Not Compliant.",
                "To access the network, you must fix the identified problem. Then click Scan Again to proceed "
                "with a security check of your device.",
                "Action is required to enable access.",
                "Your computer requires updates before it can join the network.",
                "Your endpoint is not compliant, and the limited time period for full network access has "
                "expired. Please fix the identified problem and then click Scan Again to access the network.",
            };
            std::string texts[5];
            ConfigData config;
            for (int i = 0; i < 5; ++i) {
                config.GetConfigData(kCfgNonCompliantTitle + i, &texts[i]);
                if (texts[i].empty())
                    texts[i] = tr(kDefaults[i]);
            }
            TavMsgNotification n;
            n.m_strTitle = texts[0];
            n.m_strDescription = texts[1];
            n.m_strDescriptionDetails = texts[2];
            n.m_strButtonText = texts[3];
            n.m_strButtonLink = texts[4];
            showCustomNotification(n);
            sendSlideUpUIMsg(tr(line));
        }
    }

    if (authStatus == AUTH_AUTHORIZED || authStatus == AUTH_QUARANTINED)
        exitMsg.duration = static_cast<uint32_t>(authInfo.sessionNumber);
    if (authStatus == AUTH_AUTHORIZED) {
        exitMsg.user_info = authInfo.userKey;
        exitMsg.client_mac = authInfo.clientMac;
    }
    exitMsg.logoff_exit = authInfo.exitOnLogoff ? 1 : 0;
    exitMsg.pra_enabled = praEnabled() ? 1 : 0;
    TavMsg message(MSG_SS_POSTURE_EXIT, "");
    if (exitMsg.Encode(message.payload) != 0) {
        QX_LOG(QX_LOG_ERROR, "Authenticator::buildAndSendPostureExitMsg", "Failed to encode %s",
               msgTypeToString(MSG_SS_POSTURE_EXIT));
        return;
    }
    std::string text;
    exitMsg.ToText(text);
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "Authenticator::buildAndSendPostureExitMsg", "%s, %s",
                     msgTypeToString(MSG_SS_POSTURE_EXIT), text.c_str());
    GlobalUtil::postMessage(message);
}

void Authenticator::sendIPConfig(const std::string& op)
{
    TavMsgIpConfigRequest request;
    const bool logout = hasFlag(SF_LOGOUT_RUNNING);
    request.release_delay = logout ? authInfo.logoutIpReleaseDelay : authInfo.ipReleaseDelay;
    request.renew_delay = logout ? authInfo.logoutIpRenewDelay : authInfo.ipRenewDelay;
    request.op = op;
    request.mac = authInfo.clientMac;
    TavMsg message(qx_path_is_wisp_agent() ? MSG_SN_IPCONFIG_REQ : MSG_SA_IPCONFIG_REQ, "");
    if (request.Encode(message.payload) != 0)
        return;
    std::string text;
    request.ToText(text);
    QX_LOG(QX_LOG_DEBUG, "Authenticator::sendIPConfig", "%s, %s", msgTypeToString(message.type), text.c_str());
    GlobalUtil::postMessage(message);
}

// ---- user interface -------------------------------------------------------

void Authenticator::sendUIStatus(const std::string& description1, const std::string& description2,
                                 int32_t progress, int32_t status, int32_t attention, int32_t step,
                                 int32_t cancellable, int32_t restartable, int32_t errorMessage)
{
    TavMsgStepStatus s;
    s.Status = status;
    s.Phase = 0;
    s.StepNumber = step;
    s.Progress = progress;
    s.Attention = attention;
    s.Cancellable = cancellable;
    s.Restartable = restartable;
    s.ErrorMessage = errorMessage;
    s.Description1 = description1;
    s.Description2 = description2;
    const int32_t verdict = stepList.verdict();
    s.Compliant = authStatus == AUTH_AUTHORIZED || verdict == VERDICT_COMPLIANT ||
                          verdict == VERDICT_OPTIONAL_FAILING
                      ? 2
                      : 1;
    // Clearing, time and warning lines do not replace the last real step.
    if (status != 10 && status != 11 && status != 14 && status != 16) {
        m_lastStatus = s;
        m_haveLastStatus = true;
    }
    post(MSG_SU_STEP_STATUS, s);
}

void Authenticator::resendUIStatus()
{
    if (!m_haveLastStatus)
        return;
    TavMsgStepStatus s = m_lastStatus;
    const int32_t verdict = stepList.verdict();
    s.Compliant = authStatus == AUTH_AUTHORIZED || verdict == VERDICT_COMPLIANT ||
                          verdict == VERDICT_OPTIONAL_FAILING
                      ? 2
                      : 1;
    post(MSG_SU_STEP_STATUS, s);
}

void Authenticator::sendTimeStampStatus()
{
    timeStamp = qx_ctime(qx_time());
    sendUIStatus(timeStamp, "", -1, 14);
}

void Authenticator::sendSlideUpUIMsg(const std::string& text, int32_t step)
{
    TavMsgPopup popup;
    popup.Style = 9;
    popup.StepNumber = step;
    popup.Text = text;
    post(MSG_SU_POPUP, popup);
}

void Authenticator::sendPopup(const TavMsgPopup& popup)
{
    post(MSG_SU_POPUP, popup);
}

void Authenticator::showPopup(const std::string& text, int32_t style)
{
    TavMsgPopup popup;
    popup.Style = style;
    popup.StepNumber = -1;
    popup.Text = text;
    popup.ButtonCount = 1;
    popup.ButtonValues = {1};
    popup.ButtonLabels = {tr("OK")};
    post(MSG_SU_POPUP, popup);
}

void Authenticator::sendUICertRequest(const TavMsgCertRequest& request)
{
    lastCertRequest = request;
    haveCertRequest = true;
    resendUICertRequest();
}

void Authenticator::resendUICertRequest()
{
    if (!haveCertRequest)
        return;
    TavMsg message(MSG_SU_CERT_REQUEST, "");
    if (lastCertRequest.Encode(message.payload) != 0)
        return;
    std::string text;
    lastCertRequest.ToText(text);
    QX_LOG(QX_LOG_DEBUG, "Authenticator::sendUICertRequest", "%s, %s", msgTypeToString(MSG_SU_CERT_REQUEST),
           text.c_str());
    GlobalUtil::postMessage(message);
}

bool Authenticator::sendSaveAsUIMsg()
{
    if (!stepList.currentItem()) {
        QX_LOG(QX_LOG_ERROR, "Authenticator::sendSaveAsUIMsg", "Invalid remediation save as item");
        return false;
    }
    std::string name = downloadUrl;
    try {
        name = Url::GetFileName(downloadUrl);
    } catch (const std::exception&) {
    }
    TavMsgPopup popup;
    popup.Style = 7;
    popup.StepNumber = stepList.currentItem()->id;
    popup.Text = name;
    popup.ButtonCount = 2;
    popup.ButtonValues = {1, 8};
    popup.ButtonLabels = {tr("OK"), tr("Cancel")};
    return post(MSG_SU_POPUP, popup);
}

bool Authenticator::sendUIFileDownloadedPopupMsg()
{
    if (!stepList.currentItem()) {
        QX_LOG(QX_LOG_ERROR, "Authenticator::sendUIFileDownloadedPopupMsg", "Invalid remediation downloaded item");
        return false;
    }
    TavMsgPopup popup;
    popup.Style = 8;
    popup.StepNumber = stepList.currentItem()->id;
    popup.Text = saveAsPath;
    popup.ButtonCount = 1;
    popup.ButtonValues = {1};
    popup.ButtonLabels = {tr("OK")};
    setFlag(SF_DOWNLOADED_POPUP);
    return post(MSG_SU_POPUP, popup);
}

void Authenticator::showCustomNotification(const TavMsgNotification& texts)
{
    m_notificationActive = true;
    notification = texts;
    notification.m_bServertrusted = IsServerTrusted();
    resendCustomNotification();
}

void Authenticator::resendCustomNotification()
{
    TavMsg data(MSG_SU_NOTIFICATION_DATA, "");
    if (notification.Encode(data.payload) == 0)
        GlobalUtil::postMessage(data);
    sendRemediationList(static_cast<int32_t>(std::min<int64_t>(remaining(CLOCK_GRACE), INT32_MAX)));
    postText(MSG_SU_NOTIFICATION_WINDOW, "Show");
}

void Authenticator::CustomNotificationCleanup()
{
    m_notificationActive = false;
    notification.m_strTitle.clear();
    notification.m_strDescription.clear();
    notification.m_strDescriptionDetails.clear();
    notification.m_strButtonText.clear();
    notification.m_strButtonLink.clear();
    postText(MSG_SU_NOTIFICATION_WINDOW, "");
}

void Authenticator::SendUIProductListMsg()
{
    TavMsgProductList list;
    list.opswat_sdk_version = complianceVersion;
    list.products = m_products;
    TavMsg message(MSG_SU_AVASLIST, "");
    if (list.Encode(message.payload) == 0)
        GlobalUtil::postMessage(message);
}

void Authenticator::sendRemediationList(int32_t timeLimit)
{
    TavMsgRemediationList list;
    list.TimeLimit = timeLimit;
    list.Items = stepList.remediationList();
    post(MSG_SU_RMD_LIST, list);
}

void Authenticator::sendEmptyRemediationList()
{
    post(MSG_SU_RMD_LIST, TavMsgRemediationList{});
}

void Authenticator::sendFullPostureList()
{
    TavMsgRemediationList list;
    list.Items = stepList.fullList();
    post(MSG_SU_FULL_POSTURE_LIST, list);
}

int Authenticator::downloadFile()
{
    TavMsgHttpRequest request;
    request.url = downloadUrl;
    request.path = saveAsPath;
    request.method = "get";
    TavMsg message(MSG_SP_HTTP_REQUEST, "");
    const int rc = request.Encode(message.payload);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Authenticator::downloadFile", "failed to encode MSG_SN_HTTP_REQUEST: %d", rc);
        return -1;
    }
    std::string text;
    request.ToText(text);
    QX_LOG(QX_LOG_DEBUG, "Authenticator::downloadFile", "%s, %s", msgTypeToString(MSG_SP_HTTP_REQUEST),
           text.c_str());
    GlobalUtil::postMessage(message);
    return 0;
}
