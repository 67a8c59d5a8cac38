// The posture machine's other actions: remediation item by item with the
// user's pop-ups, the network reconfiguration the server asks for, the grace
// period, timers, logout, error notices, resets, the certificate prompt and
// the user's actions.
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libposture/RemediationResult.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/ConfigData.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "posture_sm/PostureActionSupport.h"
#include "posture_sm/PostureActions.h"

using namespace posture_actions;

namespace {

constexpr int32_t kRemediationFailed = 0x1000000;
constexpr int32_t kRebootRequired = 0x4000000;

// Retry and Cancel for a mandatory item, Retry and Skip for an optional one.
void sendRetryPopup(Authenticator* a, const TavMsgRqmtItem& item, const std::string& text)
{
    TavMsgPopup popup;
    popup.Style = 1;
    popup.StepNumber = -1;
    popup.DefaultButton = 1;
    popup.ButtonCount = 2;
    popup.Text = text;
    if (item.enforce == RQMT_OPTIONAL) {
        popup.ButtonValues = {2, 9};
        popup.ButtonLabels = {tr("Retry"), tr("Skip")};
    } else {
        popup.ButtonValues = {2, 8};
        popup.ButtonLabels = {tr("Retry"), tr("Cancel")};
    }
    a->sendPopup(popup);
    a->setFlag(SF_RETRY_POPUP);
}

// "Updating requirement %d of %d." or "Applying optional update %d."; empty
// for an item that is neither mandatory nor optional.
std::string remediationText(Authenticator* a, const TavMsgRqmtItem& item)
{
    const int at = a->stepList.position(item.id);
    if (item.enforce == RQMT_MANDATORY)
        return trf("Updating requirement %d of %d.", at, static_cast<int>(a->stepList.failingMandatory()));
    if (item.enforce == RQMT_OPTIONAL)
        return trf("Applying optional update %d.", at);
    return "";
}

void setItemStatus(Authenticator* a, int32_t id, int32_t status)
{
    a->stepList.updateItem(id, status, "");
}

int32_t clampSeconds(int64_t seconds)
{
    return seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds);
}

}  // namespace

// ---- remediation ----------------------------------------------------------

uint32_t SMP_initRem(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    int64_t left = 120;
    if (a->stepList.stage() != STAGE_DYNAMIC) {
        a->restartClock(CLOCK_SESSION);
        left = a->remaining(CLOCK_SESSION);
        a->setSessionTimer();
        a->sendUIStatus(std::to_string(left), "", -1, 16);
    } else {
        a->setupTimer(SM_RC_TMO_SESSION, 120, "SM_RC_TMO_SESSION");
    }
    a->sendRemediationList(clampSeconds(left));
    return SM_RC_SUCCESS;
}

uint32_t SMP_chkRmdList(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->clearFlag(SF_SAVEAS_POPUP | SF_DOWNLOADED_POPUP);
    TavMsgRqmtItem* item = a->stepList.nextRemediationItem();
    if (!item)
        return SM_RC_SUCCESS;
    if (item->status == 3)
        return 27;
    if (item->manual) {
        setItemStatus(a, item->id, 3);
        return 27;
    }
    return 37;
}

uint32_t SMP_remediateCurrentItem(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->deleteTimer(SM_RC_TMO_REM_CHECK, "SM_RC_TMO_REM_CHECK");
    const TavMsgRqmtItem* item = a->stepList.currentItem();
    if (!item)
        return SM_RC_FAILURE;
    const int progress = a->stepList.remediationProgress();
    if (item->status != 3) {
        a->sendUIStatus(tr("Update your system."), "", progress, 1, 0, item->id, 1);
        return 38;
    }
    const std::string text = remediationText(a, *item);
    if (text.empty()) {
        QX_LOG(QX_LOG_ERROR, "SMP_remediateCurrentItem", "Invalid remediation update type");
        return SM_RC_FAILURE;
    }
    if (!postCommand(a, MSG_SP_RMD, item->id, ""))
        return SM_RC_FAILURE;
    a->sendUIStatus(text, "", progress, 3, 0, item->id, 1);
    if (!item->m_strPreRemMsg.empty())
        a->showPopup(item->m_strPreRemMsg, 2);
    return SM_RC_SUCCESS;
}

uint32_t SMP_handleRmdUpdate(WorkRequest* request)
{
    const char* fn = "SMP_handleRmdUpdate";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgRemediationUpdate update;
    if (decodeMessage(a, update, fn, "Failed to parse posture remediation update message: %d") != 0)
        return SM_RC_FAILURE;
    const TavMsgRqmtItem* item = a->stepList.currentItem();
    if (!item || item->id != update.id) {
        // A late update of an item already left behind: the user did not
        // cancel anything, so it changes nothing.
        QX_LOG(QX_LOG_WARN, fn, "Invalid remediation update");
        return SM_RC_NO;
    }
    a->sendUIStatus(remediationText(a, *item), "", a->stepList.remediationProgress(), 3, 0, item->id, 1);
    if (update.status & kRemediationFailed) {
        if (!(item->isDynamic && item->manual))
            sendRetryPopup(a, *item, remediationResultMessage(update.status));
        return 52;
    }
    if (update.status & kRebootRequired)
        return 54;
    switch (update.status) {
    case 30:
        sendRetryPopup(a, *item, update.url.empty() ? tr("Would you like to retry?") : update.url);
        return 52;
    case 25:
        QX_LOG(QX_LOG_INFO, fn, "Remediation status pending");
        return SM_RC_NO;
    case 32: return 77;
    case 14:
        a->setFlag(SF_SAVEAS_POPUP);
        a->downloadUrl = update.url;
        a->sendSaveAsUIMsg();
        return 55;
    default: return SM_RC_SUCCESS;
    }
}

uint32_t SMP_setReqHandledbyLUAS(WorkRequest* request)
{
    if (Authenticator* a = session(request)) {
        a->luasRemediating = true;
        QX_LOG(QX_LOG_INFO, "SMP_setReqHandledbyLUAS", "LUAS: LUAS mode enabled for this requirement");
    }
    return SM_RC_SUCCESS;
}

uint32_t SMP_resyncUIRmd(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_SUCCESS;
    const int64_t left = a->remaining(CLOCK_SESSION);
    a->sendRemediationList(clampSeconds(left));
    SMP_resyncUI(request);
    if (left > 0) {
        a->sendUIStatus(std::to_string(left), "", -1, 16);
        if (left < 300)
            sessionWarning(a, 5);
        else if (left < 600)
            sessionWarning(a, 10);
    }
    if (a->hasFlag(SF_SAVEAS_POPUP))
        a->sendSaveAsUIMsg();
    else if (a->hasFlag(SF_DOWNLOADED_POPUP))
        a->sendUIFileDownloadedPopupMsg();
    return SM_RC_SUCCESS;
}

uint32_t SMP_initRemWait(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->setupTimer(SM_RC_TMO_REM_CHECK, 2, "SM_RC_TMO_REM_CHECK");
    return SM_RC_SUCCESS;
}

uint32_t SMP_doCurrentCheck(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->deleteTimer(SM_RC_TMO_REM_CHECK, "delete remediation check timer");
    const TavMsgRqmtItem* item = a->stepList.currentItem();
    if (!item || !postCommand(a, MSG_SP_START_CHK, item->id, ""))
        return SM_RC_FAILURE;
    return SM_RC_SUCCESS;
}

uint32_t SMP_chkUpdate(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgPostureResult result;
    if (result.Decode(a->getMessageData()) != 0 || result.items.empty()) {
        QX_LOG(QX_LOG_ERROR, "SMP_chkUpdate", "No item in check update message.");
        return SM_RC_FAILURE;
    }
    const TavMsgRqmtItem& checked = result.items.front();
    a->stepList.updateItem(checked.id, checked.status, result.report);
    if (!result.products.empty())
        a->setProductList(result.products);
    const TavMsgRqmtItem* item = a->stepList.findRemediationItem(checked.id);
    if (checked.status == 0) {
        a->sendUIStatus(tr("Update your system."), "", a->stepList.remediationProgress(), 4, 0, checked.id, 1);
        return SM_RC_YES;
    }
    if (item && item->isDynamic && item->manual) {
        a->deleteTimer(SM_RC_TMO_SESSION, "delete session timer");
        return 75;
    }
    return SM_RC_NO;
}

uint32_t SMP_handleRmdDone(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (a && a->luasRemediating) {
        QX_LOG(QX_LOG_INFO, "SMP_handleRmdDone",
               "LUAS: remediation completed by LUAS, Hence reset LUAS mode value in authenticator");
        a->luasRemediating = false;
    }
    return SM_RC_SUCCESS;
}

uint32_t SMP_userRemWait(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    if (qx_path_is_wisp_agent()) {
        a->setSessionTimer();
        a->sendRemediationList(clampSeconds(a->remaining(CLOCK_SESSION)));
        a->sendUIStatus(tr("Update your system. Please click Re-scan button after remediation."), "", -1, 1, 0, -1,
                        1);
    }
    return SM_RC_SUCCESS;
}

uint32_t SMP_skipUIRmd(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->deleteTimer(SM_RC_TMO_REM_CHECK, "SM_RC_TMO_REM_CHECK");
    const TavMsgRqmtItem* item = a->stepList.currentItem();
    if (!item || item->enforce != RQMT_OPTIONAL)
        return SM_RC_FAILURE;
    a->sendUIStatus(remediationText(a, *item), "", a->stepList.remediationProgress(), 9, 0, item->id);
    return SM_RC_SUCCESS;
}

uint32_t SMP_parsePopupResp(WorkRequest* request)
{
    const char* fn = "SMP_parsePopupResp";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgPopupReply reply;
    if (decodeMessage(a, reply, fn, "Failed to parse user input for optional reboot: %d") != 0)
        return SM_RC_FAILURE;
    const TavMsgRqmtItem* item = a->stepList.currentItem();
    if (a->hasFlag(SF_RETRY_POPUP) && !a->hasFlag(SF_SAVEAS_POPUP)) {
        a->clearFlag(SF_RETRY_POPUP);
        if (!item)
            return SM_RC_FAILURE;
        switch (reply.ButtonValue) {
        case 2: setItemStatus(a, item->id, 3); return 43;
        case 8: setItemStatus(a, item->id, 2); return 44;
        case 9: setItemStatus(a, item->id, 2); return 81;
        default: return SM_RC_FAILURE;
        }
    }
    if (a->hasFlag(SF_SAVEAS_POPUP)) {
        a->clearFlag(SF_SAVEAS_POPUP);
        if (!item || reply.StepNumber != item->id)
            return SM_RC_FAILURE;
        if (reply.ButtonValue == 1) {
            a->saveAsPath = reply.String;
            if (a->downloadFile() != 0)
                return SM_RC_FAILURE;
            a->sendUIStatus(tr("Downloading file ..."), "", -1, 3, 0, item->id);
            return SM_RC_SUCCESS;
        }
        if (reply.ButtonValue == 8) {
            setItemStatus(a, item->id, 2);
            return 11;
        }
        return SM_RC_FAILURE;
    }
    // The answer to a notice (a pre-remediation message has an OK button):
    // nothing the session waits for.
    QX_LOG(QX_LOG_INFO, fn, "Pop-up answer without an open question ignored");
    return SM_RC_SUCCESS;
}

uint32_t SMP_downloadCmpl(WorkRequest* request)
{
    const char* fn = "SMP_downloadCmpl";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgHttpResponse response;
    if (decodeMessage(a, response, fn, "Failed to parse http download reponse: %d") != 0)
        return SM_RC_FAILURE;
    if (response.success != 0)
        return a->sendUIFileDownloadedPopupMsg() ? SM_RC_SUCCESS : SM_RC_FAILURE;
    QX_LOG(QX_LOG_ERROR, fn, "Failed to download file: %s", a->saveAsPath.c_str());
    return SM_RC_FAILURE;
}

uint32_t SMP_handleUIRmd(WorkRequest* request)
{
    const char* fn = "SMP_handleUIRmd";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgAction action;
    if (decodeMessage(a, action, fn, "Failed to parse UI Action for remediation: %d") != 0)
        return SM_RC_FAILURE;
    if (action.Action != 1) {
        QX_LOG(QX_LOG_ERROR, fn, "Unexpected UI Action type : %d", action.Action);
        return SM_RC_FAILURE;
    }
    // The item the user chose becomes the one remediated next.
    if (!a->stepList.selectItem(action.StepNumber)) {
        QX_LOG(QX_LOG_ERROR, fn, "Unexpected UI Action step number : %d", action.StepNumber);
        return SM_RC_FAILURE;
    }
    setItemStatus(a, action.StepNumber, 3);
    return SM_RC_SUCCESS;
}

uint32_t SMP_handleCancel(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->authStatus = AUTH_CANCELLED;
    if (a->luasRemediating) {
        QX_LOG(QX_LOG_INFO, "SMP_handleCancel", "LUAS: remediation cancelled by user, Reset the authenticator luas mode");
        a->luasRemediating = false;
    }
    return SM_RC_SUCCESS;
}

// ---- network reconfiguration ----------------------------------------------

uint32_t SMP_configNW(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    const bool logout = a->hasFlag(SF_LOGOUT_RUNNING);
    const AuthInfo& i = a->authInfo;
    const int32_t release = logout ? i.logoutIpReleaseDelay : i.ipReleaseDelay;
    const int32_t renew = logout ? i.logoutIpRenewDelay : i.ipRenewDelay;
    const int32_t vlan = logout ? i.logoutVlanChangeDelay : i.vlanChangeDelay;
    const bool refresh = release >= 1 || renew >= 1;
    if (refresh && i.clientMac.empty()) {
        QX_LOG(QX_LOG_ERROR, "SMP_configNW", "The server asked for an IP refresh without the client's MAC");
        return SM_RC_FAILURE;
    }
    if (!refresh && vlan < 1)
        return SM_RC_SUCCESS;
    if (!logout && !a->hasFlag(SF_FAIL_NWCFG))
        a->sendUIStatus(tr("Updating network settings ..."), "", 96, 3);
    SMP_sndNWDetectionChgMsg(false);
    if (!refresh) {
        a->ipConfigKind = 1;
        a->setupTimer(SM_RC_TMO_VLAN_DELAY, vlan, "SM_RC_TMO_VLAN_DELAY");
    } else {
        a->ipConfigKind = 2;
        a->setupTimer(SM_RC_TMO_IPCFG, release, "SM_RC_TMO_IPCFG");
    }
    return 46;
}

uint32_t SMP_pcsIPCfgTMO(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->deleteTimer(SM_RC_TMO_IPCFG, "Stop IP Refresh timer");
    switch (a->ipConfigKind) {
    case 2:
        a->ipConfigKind = 4;
        a->sendIPConfig("release_renew");
        a->setupTimer(SM_RC_TMO_VLAN_DELAY, 60, "IP Refresh Timeout");
        return 46;
    case 3:
        a->ipConfigKind = 5;
        return 46;
    default:
        QX_LOG(QX_LOG_ERROR, "SMP_pcsIPCfgTMO", "Invalid IP Config type, %i, found.", a->ipConfigKind);
        return SM_RC_FAILURE;
    }
}

uint32_t SMP_pcsIPCfgResp(WorkRequest* request)
{
    const char* fn = "SMP_pcsIPCfgResp";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    if (a->getMessageData() == "success") {
        a->ipConfigResult = 1;
    } else {
        QX_LOG(QX_LOG_ERROR, fn, "IP Config Operation failed");
        return 52;
    }
    const int32_t renew =
        a->hasFlag(SF_LOGOUT_RUNNING) ? a->authInfo.logoutIpRenewDelay : a->authInfo.ipRenewDelay;
    if (a->ipConfigKind == 4 && renew > 0) {
        a->ipConfigKind = 3;
        a->setupTimer(SM_RC_TMO_IPCFG, renew, "SM_RC_TMO_IPCFG");
        return 46;
    }
    if (a->ipConfigKind != 4)
        QX_LOG(QX_LOG_WARN, fn, "Invalid ip config type %d", a->ipConfigKind);
    a->ipConfigKind = 5;
    SMP_sndNWDetectionChgMsg(true);
    return SM_RC_SUCCESS;
}

uint32_t SMP_enableNWDetection(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->deleteTimer(SM_RC_TMO_VLAN_DELAY, "Stop VLAN DELAY timer");
    SMP_sndNWDetectionChgMsg(true);
    return SM_RC_SUCCESS;
}

uint32_t SMP_notifyIPConfigFail(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_SUCCESS;
    a->sendUIStatus(tr("Failed to refresh IP"), "", -1, 7, 1, -1, 0, 0, 1);
    a->errorKind = "generic_emergency";
    a->clearFlag(SF_GRACE);
    return SM_RC_SUCCESS;
}

uint32_t SMP_initPostureFailCfg(WorkRequest* request)
{
    if (Authenticator* a = session(request))
        a->setFlag(SF_FAIL_NWCFG);
    return SM_RC_SUCCESS;
}

// ---- grace period ---------------------------------------------------------

uint32_t SMP_startGracePeriod(WorkRequest* request)
{
    const char* fn = "SMP_startGracePeriod";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    const int64_t left = a->remaining(CLOCK_GRACE);
    if (a->authInfo.graceNotifyDelay > 0) {
        a->setupTimer(SM_RC_TMO_GRACE_NOTI_DELAY, a->authInfo.graceNotifyDelay, "SM_RC_TMO_GRACE_NOTI_DELAY");
        QX_LOG(QX_LOG_INFO, fn, "Grace Period Notification Delay timer started for %d seconds.",
               a->authInfo.graceNotifyDelay);
    } else {
        ConfigData config;
        int warningMinutes = 0;
        config.GetConfigData(kCfgWarningTimer, &warningMinutes);
        const int64_t warning = int64_t{warningMinutes} * 60;
        TavMsgNotification n;
        config.GetConfigData(kCfgGracePeriodStartTitle, &n.m_strTitle);
        config.GetConfigData(kCfgGracePeriodStartDescription, &n.m_strDescription);
        config.GetConfigData(kCfgGracePeriodStartDescriptionDetails, &n.m_strDescriptionDetails);
        config.GetConfigData(kCfgGracePeriodStartButtonText, &n.m_strButtonText);
        config.GetConfigData(kCfgGracePeriodStartButtonLink, &n.m_strButtonLink);
        a->showCustomNotification(n);
        if (!a->graceNoticeGiven)
            a->sendSlideUpUIMsg(tr("In grace period."));
        if (warning > 0) {
            if (warning < left) {
                a->setupTimer(SM_RC_TMO_GRACE_END_WARN, left - warning, "SM_RC_TMO_GRACE_END_WARN");
                QX_LOG(QX_LOG_INFO, fn, "Grace Period Warning timer started for %d seconds.",
                       static_cast<int>(left - warning));
            } else {
                a->showPopup(tr("Your grace period is about to expire.  Please remediate your system and click on "
                                "the Scan Again button to continue your network access."),
                             3);
            }
        }
        a->setupTimer(SM_RC_TMO_GRACE_PERIOD, left, "SM_RC_TMO_GRACE_PERIOD");
        QX_LOG(QX_LOG_INFO, fn, "Grace Period timer started for %d seconds.", static_cast<int>(left));
    }
    a->sendUIStatus("", "", -1, 16);
    a->sendUIStatus(tr("Network access allowed for limited period."), tr("In grace period."), -1, 17, 1, -1, 0, 0,
                    1);
    return SM_RC_SUCCESS;
}

uint32_t SMP_stopGracePeriod(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->deleteTimer(SM_RC_TMO_GRACE_PERIOD, "Stopping grace period timer");
    a->clearFlag(SF_GRACE);
    a->setFlag(SF_GRACE_ENDED);
    clearMonitorState(a);
    a->stepList.clear();
    a->authInfo.gracePeriod = 0;
    a->resetClock(CLOCK_GRACE);
    a->sendUIStatus("", "", -1, 16);
    a->CustomNotificationCleanup();
    a->graceNoticeGiven = false;
    QX_LOG(QX_LOG_INFO, "SMP_stopGracePeriod", "Grace Period timer expired.");
    return SM_RC_SUCCESS;
}

uint32_t SMP_startGraceWarning(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->deleteTimer(SM_RC_TMO_GRACE_END_WARN, "SM_RC_TMO_GRACE_END_WARN");
    clearMonitorState(a);
    a->stepList.clear();
    a->CustomNotificationCleanup();
    a->graceNoticeGiven = true;
    return SM_RC_SUCCESS;
}

uint32_t SMP_endGracePeriodPhase1(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->deleteTimer(SM_RC_TMO_GRACE_NOTI_DELAY, "Stopping grace notification delay timer");
    a->authInfo.graceNotifyDelay = 0;
    clearMonitorState(a);
    a->stepList.clear();
    a->setFlag(SF_GRACE_ENDED);
    return SM_RC_SUCCESS;
}

// ---- timers ---------------------------------------------------------------

uint32_t SMP_handleTmo(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgTimer timer;
    if (decodeMessage(a, timer, "SMP_handleTmo", "Failed to parse SM Timer data: %d") != 0)
        return SM_RC_FAILURE;
    return static_cast<uint32_t>(timer.return_code);
}

uint32_t SMP_cancelAllTmrs(WorkRequest* request)
{
    if (Authenticator* a = session(request)) {
        a->deleteTimer(0, "cancel all timers");
        a->sendUIStatus("", "", -1, 16);
    }
    return SM_RC_SUCCESS;
}

// A fired timer stays armed until it is deleted: the warning goes whether or
// not an item is being remediated.
uint32_t SMP_sendSessionWarn1(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    sessionWarning(a, 10);
    a->deleteTimer(SM_RC_TMO_SESSION_WARN_1, "SM_RC_TMO_SESSION_WARN_1");
    return SM_RC_SUCCESS;
}

uint32_t SMP_sendSessionWarn2(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    sessionWarning(a, 5);
    a->deleteTimer(SM_RC_TMO_SESSION_WARN_2, "SM_RC_TMO_SESSION_WARN_2");
    return SM_RC_SUCCESS;
}

// ---- logout ---------------------------------------------------------------

uint32_t SMP_initLogout(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return 62;
    a->setFlag(SF_LOGOUT_RUNNING);
    a->deleteTimer(SM_RC_TMO_PRA, "delete PRA timer(initLogout)");
    a->clearFlag(SF_PRA_RUNNING);
    return SM_RC_SUCCESS;
}

uint32_t SMP_determineLogoutAction(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return 36;
    if (a->hasFlag(SF_LOGOUT_SENT))
        return a->reportSent ? 37 : 36;
    if (a->packetType == PKT_ERROR)
        return 36;
    SMP_sndVOKLogoutReq(request);
    return 37;
}

uint32_t SMP_sndVOKLogoutReq(WorkRequest* request)
{
    const char* fn = "SMP_sndVOKLogoutReq";
    Authenticator* a = session(request);
    if (!a || a->hasFlag(SF_LOGOUT_SENT))
        return SM_RC_SUCCESS;
    const std::string url = a->logoutUrl();
    if (url.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "VOK Address is unknown. Unable to send the logoff request packet.");
        return SM_RC_SUCCESS;
    }
    a->failAuthorisation();
    QX_LOG(QX_LOG_INFO, fn, "logout url: %s", url.c_str());
    std::string body;
    if (!a->bldLogoutPkt(body)) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to build Logout packet");
        return SM_RC_SUCCESS;
    }
    if (a->buildAndSendHttpMsg(url, body, 0) != 0)
        return SM_RC_FAILURE;
    a->setFlag(SF_LOGOUT_SENT);
    a->reportSent = true;
    return SM_RC_SUCCESS;
}

uint32_t SMP_logoutNWCfgDone(WorkRequest* request)
{
    if (Authenticator* a = session(request))
        a->setFlag(SF_LOGOUT_NWCFG_DONE);
    return SM_RC_SUCCESS;
}

uint32_t SMP_chk4LogoutCmpl(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_NO;
    if (a->hasFlag(SF_LOGOUT_NWCFG_DONE))
        return SM_RC_YES;
    a->setFlag(SF_LOGOUT_COMPLETE);
    return SM_RC_NO;
}

uint32_t SMP_completeLogout(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_SUCCESS;
    a->clearFlag(SF_LOGOUT_RUNNING);
    a->authInfo.resetLogoutDelays();
    a->authStatus = AUTH_LOGGED_OUT;
    if (!a->hasFlag(SF_LOGOUT_COMPLETE))
        a->buildAndSendPostureExitMsg();
    return SM_RC_SUCCESS;
}

// ---- notices --------------------------------------------------------------

uint32_t SMP_notifyError(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_SUCCESS;
    a->failAuthorisation();
    struct Kind {
        const char* kind;
        const char* text;
        bool restartable;
    } static const kKinds[] = {
        {"nw_interface_chg", "Posture interrupted due to network change", true},
        {"http_error", "Failed to contact policy server", true},
        {"http_cert_error", "Failed to contact secure policy server", true},
        {"svr_misconfigured", "Posture failed due to server issues", false},
        {"service_down", "Agent service is down", false},
        {"iprefresh_error", "Failed to update network settings", false},
        {"opswat_missing", "Failed to load compliance module.", false},
    };
    std::string line1, line2 = tr("Contact your system administrator.");
    bool restartable = true;
    bool byCode = true;
    for (const auto& k : kKinds)
        if (a->errorKind == k.kind) {
            line1 = tr(k.text);
            restartable = k.restartable;
            byCode = false;
        }
    if (byCode) {
        switch (a->statusCode()) {
        case 5024: line1 = tr("The operating system is not supported by the server."); break;
        case 5011:
            line1 = tr("This client version is incompatible with the server.");
            line2 = tr("Please contact your system administrator to update to a newer version.");
            break;
        case 5002: line1 = tr("Client incompatible with old policy server version."); break;
        default: line1 = tr("Internal system error."); break;
        }
    }
    a->sendUIStatus(line1, line2, -1, 7, 1, -1, 0, restartable ? 1 : 0, 1);
    TavMsgPopup popup;
    popup.Style = 4;
    popup.StepNumber = -1;
    popup.Text = line1;
    popup.ButtonCount = 1;
    popup.ButtonValues = {2};
    popup.ButtonLabels = {tr("OK")};
    a->sendPopup(popup);
    a->errorKind = "generic_emergency";
    a->clearFlag(SF_SERVER_ERROR);
    return byCode ? 58u : static_cast<uint32_t>(SM_RC_SUCCESS);
}

uint32_t SMP_notifyCmplFail(WorkRequest* request)
{
    if (Authenticator* a = session(request)) {
        a->sendUIStatus(tr("Declined Network Acceptable Use Policy"), "", -1, 7, 1, -1, 0, 0, 1);
        a->sendUIStatus(tr("Restricted network access"), "", -1, 7, 1, -1, 0, 0, 1);
    }
    return SM_RC_FAILURE;
}

uint32_t SMP_notifyMandReboot(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->showPopup(tr("Please reboot to finish the remediation process."), 2);
    return SM_RC_SUCCESS;
}

uint32_t SMP_chkWispAgent(WorkRequest* request)
{
    (void)request;
    return qx_path_is_wisp_agent() ? 52 : 53;
}

// The session failed: discovery looks for a server again, after its back-off.
uint32_t SMP_restartDiscovery(WorkRequest* request)
{
    if (Authenticator* a = session(request))
        a->postText(MSG_NS_KITE_RESTART_SEARCH, kRestartAfterFailedSession);
    return SM_RC_SUCCESS;
}

uint32_t SMP_exitOnStealthWispMode(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a || !IsStealthWispAgent())
        return SM_RC_FAILURE;
    a->setFlag(SF_EXIT_REQUESTED);
    return SM_RC_SUCCESS;
}

// ---- resets and the user's actions ----------------------------------------

uint32_t SMP_reset(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->postText(MSG_SP_RECYCLE_POSTURE, "");
    a->sendUIStatus("", "", -1, 16);
    a->clearAllFlags();
    a->CustomNotificationCleanup();
    a->postText(MSG_SU_CLOSE_POPUPS, "");
    a->postText(MSG_SN_CLEAR_CERTIFICATES, "");
    SetServerTrusted(true);
    return SM_RC_SUCCESS;
}

uint32_t SMP_resetTavMsg(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->clearRememberedStatus();
    return SM_RC_SUCCESS;
}

uint32_t SMP_isManuaRescan(WorkRequest* request)
{
    Authenticator* a = session(request);
    return a && a->getMessageData() == "ManualRescan" ? SM_RC_YES : SM_RC_NO;
}

uint32_t SMP_handleRescan(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    return a->stepList.stage() == STAGE_DYNAMIC_RECHECK ? 75 : 76;
}

uint32_t SMP_handleNotificationRescan(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->CustomNotificationCleanup();
    a->graceNoticeGiven = false;
    a->monitorRunning = false;
    a->stepList.clear();
    a->sendTimeStampStatus();
    return SM_RC_SUCCESS;
}

uint32_t SMP_handleSaveReport(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return 36;
    std::string path;
    if (SaveWispAgentLogs(path, true))
        a->showPopup(tr("Report saved at ") + path, 13);
    else
        a->showPopup(tr("Failed to save report."), 13);
    return 36;
}

uint32_t SMP_handleUIExit(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return 36;
    a->setFlag(SF_EXIT_REQUESTED);
    return a->hasFlag(SF_MONITOR_POLICY) ? 36 : 535;
}

uint32_t SMP_parseUIAction(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgAction action;
    if (decodeMessage(a, action, "SMP_parseUIAction", "failed to parse UI Action message: %d") != 0)
        return SM_RC_FAILURE;
    switch (action.Action) {
    case 1: return 78;
    case 2:
    case 6: return 80;
    case 3: return 79;
    case 5: return 81;
    case 8: return 84;
    case 11: return 83;
    case 12: return 85;
    case 13: return 86;
    default: return SM_RC_FAILURE;
    }
}

uint32_t SMP_resyncUI(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->SendUIProductListMsg();
    a->sendTimeStampStatus();
    a->resendUIStatus();
    if (a->hasFlag(SF_CERT_PROMPT))
        a->resendUICertRequest();
    if (a->hasCustomNotification()) {
        a->resendCustomNotification();
        a->sendFullPostureList();
    } else if (a->hasFlag(SF_REPORT_SENT)) {
        a->sendEmptyRemediationList();
        a->sendFullPostureList();
    }
    if (a->hasFlag(SF_GRACE)) {
        const int64_t left = a->remaining(CLOCK_GRACE);
        if (left > 0)
            a->sendUIStatus(std::to_string(left), "", -1, 16);
    }
    return SM_RC_SUCCESS;
}

// ---- the certificate prompt -----------------------------------------------

uint32_t SMP_certReq(WorkRequest* request)
{
    const char* fn = "SMP_certReq";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    QX_LOG(QX_LOG_WARN, fn, "Server is untrusted.");
    SetServerTrusted(false);
    TavMsgCertRequest prompt;
    if (decodeMessage(a, prompt, fn, "Failed to parse popup data: %d") != 0)
        return SM_RC_FAILURE;
    a->certDestination = prompt.Destination;
    a->sendUICertRequest(prompt);
    a->setFlag(SF_CERT_PROMPT);
    return SM_RC_SUCCESS;
}

uint32_t SMP_certRes(WorkRequest* request)
{
    const char* fn = "SMP_certRes";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgCertReply reply;
    if (decodeMessage(a, reply, fn, "failed to parse popup data: %d") != 0)
        return SM_RC_FAILURE;
    // The user interface answers discovery's prompts with the same message:
    // a reply to a prompt this session did not show is not the session's.
    if (!a->hasFlag(SF_CERT_PROMPT)) {
        QX_LOG(QX_LOG_INFO, fn, "Certificate reply without a prompt of this session ignored");
        return SM_RC_SUCCESS;
    }
    a->clearFlag(SF_CERT_PROMPT);
    if (!reply.bConnect)
        return 31;
    if (a->certDestination == "posture") {
        a->certDestination.clear();
        a->post(MSG_SP_HTTP_CERT_RESPONSE, reply);
    } else {
        a->post(MSG_SN_HTTP_CERT_RESPONSE, reply);
    }
    return SM_RC_SUCCESS;
}
