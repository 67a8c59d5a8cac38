#include "posture_sm/SMNavPosture.h"

#include <new>
#include <vector>

#include "messages/tav_msg_types.h"
#include "posture_sm/PostureActions.h"

namespace {

SMNavPosture* g_instance = nullptr;

struct MsgEvent {
    uint32_t type;
    uint32_t event;
};

constexpr MsgEvent kMsgToEvent[] = {
    {MSG_SS_NEW_SESSION, EV_NEW_SESSION},
    {MSG_PS_AV_QUERY_INFO, EV_SCAN_AV},
    {MSG_NS_HTTP_RESPONSE, EV_HTTP_RES},
    {MSG_PS_HTTP_RESPONSE, EV_HTTP_RES},
    {MSG_NS_HTTP_CERT_REQUEST, EV_CERT_REQ},
    {MSG_PS_HTTP_CERT_REQUEST, EV_CERT_REQ},
    {MSG_US_CERT_REPLY, EV_CERT_RES},
    {MSG_NS_IPCONFIG_RESP, EV_RCVD_IPCONFIG_RESP},
    {MSG_AS_IPCONFIG_RESP, EV_RCVD_IPCONFIG_RESP},
    {MSG_NS_INTERFACE_CHANGE, EV_INTERFACE_CHANGE},
    {MSG_PS_CHK_UPDATE, EV_CHK_UPDATE},
    {MSG_PS_ERROR, EV_POSTURE_ERROR},
    {MSG_PS_CHK_DONE, EV_CHK_DONE},
    {MSG_PS_RMD_UPDATE, EV_RMD_UPDATE},
    {MSG_PS_ADT_UPDATE, EV_ADT_UPDATE},
    {MSG_PS_ADT_DONE, EV_ADT_DONE},
    {MSG_PS_READY, EV_POSTURE_READY},
    {MSG_US_POPUP_REPLY, EV_POPUP_REPLY},
    {MSG_US_ACTION, EV_UI_ACTION},
    {MSG_US_NEW_CONNECTION, EV_UI_RESYNC},
    {MSG_HS_P_TIMER, EV_TIMEOUT},
    {MSG_PS_MONITOR_DONE, EV_MONITOR_DONE},
};


struct ResultRow {
    uint32_t result;
    uint32_t nextState;
    uint32_t nextEvent;
};

struct EventRow {
    uint32_t event;
    std::vector<SMAction> actions;  // run in order; the last one's result counts
    std::vector<ResultRow> results;  // tried in order
};

struct StateRows {
    uint32_t state;
    std::vector<uint32_t> includes;  // looked up in order after the state's own rows
    std::vector<EventRow> rows;
};

// The machine's table, built state by state in this order. CUR_STATE keeps
// the state, EV_NO_EVENT ends the navigation.
const std::vector<StateRows>& postureTable()
{
    // The states whose work lives in the posture process: a new posture
    // process (one lost was started again) has the assessment begin again,
    // where a soft reset goes on as the monitoring rows have it.
    const EventRow restartedPosture = {EV_POSTURE_READY, {SMP_postureReady, SMP_postureRestarted}, {{0, CUR_STATE, EV_START_MONITOR}, {76, PM_CHECK, EV_INIT_CHECK}, {10, PM_TERM, EV_SND_LOGOUT}}};
    static const std::vector<StateRows> table = {
    {PM_MONITORING, {}, {
        {EV_POSTURE_READY, {SMP_postureReady}, {{0, CUR_STATE, EV_START_MONITOR}}},
        {EV_START_MONITOR, {SMP_startMonitor}, {{0, CUR_STATE, EV_NO_EVENT}, {535, PM_EXIT, EV_EXIT}}},
        {EV_MONITOR_DONE, {SMP_sendMonitorReport}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_HTTP_RES, {SMP_chkHttpReqType}, {{540, CUR_STATE, EV_MONITOR_PKT}, {541, CUR_STATE, EV_RCVD_PKT}}},
        {EV_MONITOR_PKT, {SMP_handleMonitorResp}, {{0, CUR_STATE, EV_NO_EVENT}, {535, PM_EXIT, EV_EXIT}}},
    }},
    {PM_POSTURE_RUNNING, {PM_MONITORING}, {
        {EV_INTERFACE_CHANGE, {SMP_reset, SMP_resetTavMsg, SMP_cancelAllTmrs}, {{0, PM_INIT, EV_NO_EVENT}}},
        {EV_UI_RESYNC, {SMP_resyncUI}, {{0, CUR_STATE, EV_NO_EVENT}}},
    }},
    {PM_TIMEOUT_POSTURE, {}, {
        {EV_TIMEOUT, {SMP_handleTmo}, {{501, CUR_STATE, EV_SESSION_TMO}, {510, CUR_STATE, EV_SESSION_TMO_WARN_1}, {511, CUR_STATE, EV_SESSION_TMO_WARN_2}, {508, CUR_STATE, EV_REM_CHECK_TMO}, {503, CUR_STATE, EV_NO_EVENT}, {506, CUR_STATE, EV_NO_EVENT}, {507, CUR_STATE, EV_NO_EVENT}, {512, CUR_STATE, EV_START_MONITOR}, {513, CUR_STATE, EV_STOP_GRACE}, {515, CUR_STATE, EV_START_GRACE_WARNING}, {514, CUR_STATE, EV_END_GRACE_PHASE1}}},
        {EV_SESSION_TMO, {SMP_noAction}, {{0, PM_SND_POSTURE_RESP, EV_SESSION_TMO}}},
        {EV_SESSION_TMO_WARN_1, {SMP_sendSessionWarn1}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_SESSION_TMO_WARN_2, {SMP_sendSessionWarn2}, {{0, CUR_STATE, EV_NO_EVENT}}},
    }},
    {PM_TIMEOUT_PRA, {}, {
        {EV_TIMEOUT, {SMP_handleTmo}, {{501, CUR_STATE, EV_SESSION_TMO}, {503, CUR_STATE, EV_PRA_TMO}, {506, CUR_STATE, EV_NO_EVENT}, {507, CUR_STATE, EV_NO_EVENT}, {512, CUR_STATE, EV_START_MONITOR}}},
    }},
    {PM_TIMEOUT_IPCFG_VLAN, {}, {
        {EV_TIMEOUT, {SMP_handleTmo}, {{501, CUR_STATE, EV_NO_EVENT}, {503, CUR_STATE, EV_NO_EVENT}, {506, CUR_STATE, EV_IPCFG_TMO}, {507, CUR_STATE, EV_IPCFG_VLAN_DELAY_TMO}, {512, CUR_STATE, EV_START_MONITOR}}},
    }},
    {PM_POSTURE_WITH_UI_ACTION, {PM_TIMEOUT_POSTURE, PM_POSTURE_RUNNING}, {
        {EV_UI_ACTION, {SMP_parseUIAction}, {{79, CUR_STATE, EV_CANCEL}, {78, CUR_STATE, EV_UI_RMD}, {80, PM_REMEDIATE, EV_UI_RMD_DONE}, {82, CUR_STATE, EV_UI_RESYNC}, {81, CUR_STATE, EV_UI_SKIP}, {83, CUR_STATE, EV_UI_RESCAN}, {84, CUR_STATE, EV_UI_NOTIFICATION_RESCAN}, {85, CUR_STATE, EV_UI_SAVE_REPORT}, {86, CUR_STATE, LOGOUT}, {10, CUR_STATE, EV_NO_EVENT}}},
        {EV_UI_RESCAN, {SMP_cancelAllTmrs, SMP_handleRescan}, {{76, PM_CHECK, EV_INIT_CHECK}, {75, PM_CHECK, EV_INIT_DYN_CHECK}}},
        {EV_UI_NOTIFICATION_RESCAN, {SMP_cancelAllTmrs, SMP_resetTavMsg, SMP_handleNotificationRescan}, {{0, PM_INIT, EV_LOGIN}}},
        {EV_UI_SAVE_REPORT, {SMP_handleSaveReport}, {{36, CUR_STATE, EV_NO_EVENT}}},
        {LOGOUT, {SMP_handleUIExit}, {{36, CUR_STATE, EV_NO_EVENT}, {535, PM_EXIT, EV_EXIT}}},
        {EV_UI_RMD, {SMP_handleUIRmd}, {{0, PM_REMEDIATE, EV_REMEDIATE}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_CANCEL, {SMP_handleCancel}, {{0, PM_REMEDIATE, EV_UI_RMD_DONE}}},
    }},
    {PM_UNTRUSTED_CERT, {}, {
        {EV_CERT_REQ, {SMP_certReq}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_CERT_RES, {SMP_certRes}, {{0, CUR_STATE, EV_NO_EVENT}, {31, PM_ERROR_TERM, EV_CERT_REJECT}}},
    }},
    {PM_POSTURE_STAGE, {}, {
        {EV_STAGE_TRANSIT, {SMP_transitStage}, {{0, PM_SND_POSTURE_RESP, EV_SND_POSTURE_RPT}, {75, PM_CHECK, EV_INIT_DYN_CHECK}, {28, PM_AUDIT, EV_INIT_AUDIT}, {10, PM_TERM, EV_SND_LOGOUT}}},
    }},
    {PM_INIT, {PM_POSTURE_RUNNING}, {
        {EV_NEW_SESSION, {SMP_pcsNewSession}, {{0, CUR_STATE, EV_LOGIN}, {525, PM_EXIT, EV_AUTH_DONE}, {34, PM_ERROR_TERM, EV_HTTP_ERROR}, {10, PM_TERM, EV_INTERNAL_ERR}}},
        {EV_LOGIN, {SMP_sndLoginReq}, {{0, CUR_STATE, EV_CHK_LOGIN_TYPE}, {10, PM_TERM, EV_INTERNAL_ERR}}},
        {EV_CHK_LOGIN_TYPE, {SMP_getLoginType}, {{4, CUR_STATE, EV_GET_AV_QUERY_INFO}, {10, PM_TERM, EV_INTERNAL_ERR}}},
        {EV_GET_AV_QUERY_INFO, {SMP_getAvQueryInfo}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_INTERNAL_ERR}}},
        {EV_SCAN_AV, {SMP_sndVOKLoginPkt}, {{0, PM_WAIT_LOGINPKT_RSP, EV_NO_EVENT}, {17, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_INTERNAL_ERR}}},
        {EV_POSTURE_ERROR, {SMP_noAction}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_POSTURE_READY, {SMP_postureReady}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_INTERFACE_CHANGE, {SMP_isManuaRescan}, {{32, CUR_STATE, EV_RESET}, {33, CUR_STATE, EV_NO_EVENT}}},
        {EV_RESET, {SMP_reset, SMP_resetTavMsg, SMP_cancelAllTmrs}, {{0, CUR_STATE, EV_NO_EVENT}}},
    }},
    {PM_WAIT_LOGINPKT_RSP, {PM_POSTURE_WITH_UI_ACTION, PM_UNTRUSTED_CERT}, {
        {EV_RCVD_PKT, {SMP_parsePkt}, {{0, CUR_STATE, EV_CHK_LOGIN_STS}, {57, PM_ERROR_TERM, EV_HTTP_ERROR}, {58, CUR_STATE, EV_CHK_LOGIN_STS}, {10, PM_ERROR_TERM, EV_VOK_ERROR}}},
        {EV_CHK_LOGIN_STS, {SMP_chkLoginSts}, {{0, CUR_STATE, EV_CHK_PKT_TYPE}, {7, PM_ERROR_TERM, EV_VOK_ERROR}, {61, PM_ERROR_TERM, EV_VOK_ERROR}, {67, PM_ERROR_TERM, EV_VOK_ERROR}, {68, PM_ERROR_TERM, EV_VOK_ERROR}, {10, PM_ERROR_TERM, EV_VOK_ERROR}}},
        {EV_CHK_PKT_TYPE, {SMP_getPktType}, {{12, PM_CHECK, EV_INIT_CHECK}, {13, PM_NW_POLICY, EV_NOTIFY_USER}, {17, PM_INIT, EV_LOGIN}, {14, PM_NW_CONFIG, EV_NW_CONFIG}, {22, PM_ERROR_TERM, EV_VOK_ERROR}, {18, PM_TERM, EV_INTERNAL_ERR}}},
    }},
    {PM_CHECK, {PM_POSTURE_WITH_UI_ACTION, PM_POSTURE_STAGE}, {
        {EV_INIT_CHECK, {SMP_initCheck}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_INIT_DYN_CHECK, {SMP_initDynamicCheck}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_CHK_UPDATE, {SMP_chkPostureUpdate}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_CHK_DONE, {SMP_chkDone}, {{0, CUR_STATE, EV_STAGE_TRANSIT}, {27, CUR_STATE, EV_CHK4_PRA}, {10, PM_TERM, EV_SND_LOGOUT}, {37, PM_REMEDIATE_WAIT, EV_USER_REM}}},
        {EV_CHK4_PRA, {SMP_isPRA}, {{32, CUR_STATE, EV_CHK4_PRA_ACTION}, {33, PM_REMEDIATE, EV_INIT_REM}}},
        {EV_CHK4_PRA_ACTION, {SMP_chk4PRAAction}, {{36, CUR_STATE, EV_STAGE_TRANSIT}, {27, PM_REMEDIATE, EV_INIT_REM}, {71, PM_SND_POSTURE_RESP, EV_SND_POSTURE_RPT}}},
        {EV_POSTURE_ERROR, {SMP_noAction}, {{0, PM_TERM, EV_SND_LOGOUT}}},
        restartedPosture,
    }},
    {PM_REMEDIATE, {PM_POSTURE_WITH_UI_ACTION, PM_UNTRUSTED_CERT, PM_POSTURE_STAGE}, {
        {EV_INIT_REM, {SMP_cancelAllTmrs, SMP_initRem}, {{0, CUR_STATE, EV_CHK_RMD_LIST}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_CHK_RMD_LIST, {SMP_chkRmdList}, {{0, CUR_STATE, EV_UI_RMD_DONE}, {27, CUR_STATE, EV_REMEDIATE}, {37, CUR_STATE, EV_REMEDIATE}}},
        {EV_REMEDIATE, {SMP_remediateCurrentItem}, {{0, CUR_STATE, EV_NO_EVENT}, {38, PM_REMEDIATE_WAIT, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_UI_RMD_DONE, {SMP_cancelAllTmrs}, {{0, CUR_STATE, EV_STAGE_TRANSIT}}},
        {EV_RMD_UPDATE, {SMP_handleRmdUpdate}, {{0, PM_REMEDIATE_WAIT, EV_INIT_REM}, {33, CUR_STATE, EV_NO_EVENT}, {52, PM_REMEDIATE_WAIT, EV_INIT_REM}, {55, PM_REMEDIATE_WAIT, EV_NO_EVENT}, {54, PM_MAND_REBOOT, EV_REBOOT}, {10, CUR_STATE, EV_CANCEL}, {77, CUR_STATE, EV_RMD_DONE_BY_LUAS}}},
        {EV_UI_RESYNC, {SMP_resyncUIRmd}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_RMD_DONE_BY_LUAS, {SMP_setReqHandledbyLUAS}, {{0, PM_REMEDIATE_WAIT, EV_INIT_REM}}},
        restartedPosture,
    }},
    {PM_REMEDIATE_WAIT, {PM_POSTURE_WITH_UI_ACTION, PM_UNTRUSTED_CERT}, {
        {EV_INIT_REM, {SMP_initRemWait}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_USER_REM, {SMP_userRemWait}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_REM_CHECK_TMO, {SMP_doCurrentCheck}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_CHK_UPDATE, {SMP_chkUpdate}, {{32, CUR_STATE, EV_RMD_DONE}, {33, CUR_STATE, EV_INIT_REM}, {75, PM_SND_POSTURE_RESP, EV_SND_POSTURE_RPT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_RMD_DONE, {SMP_handleRmdDone}, {{0, PM_REMEDIATE, EV_CHK_RMD_LIST}}},
        {EV_RCVD_PKT, {SMP_downloadCmpl}, {{0, CUR_STATE, EV_INIT_REM}, {10, CUR_STATE, EV_POSTURE_ERROR}}},
        {EV_POSTURE_ERROR, {SMP_noAction}, {{0, PM_TERM, EV_SND_LOGOUT}}},
        {EV_POPUP_REPLY, {SMP_parsePopupResp}, {{0, CUR_STATE, EV_NO_EVENT}, {11, PM_REMEDIATE, EV_REMEDIATE}, {44, CUR_STATE, EV_CANCEL}, {43, PM_REMEDIATE, EV_REMEDIATE}, {10, PM_TERM, EV_SND_LOGOUT}, {81, CUR_STATE, EV_UI_SKIP}}},
        {EV_UI_SKIP, {SMP_skipUIRmd}, {{0, PM_REMEDIATE, EV_CHK_RMD_LIST}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_UI_RESYNC, {SMP_resyncUIRmd}, {{0, CUR_STATE, EV_NO_EVENT}}},
        restartedPosture,
    }},
    {PM_AUDIT, {PM_POSTURE_WITH_UI_ACTION, PM_POSTURE_STAGE}, {
        {EV_INIT_AUDIT, {SMP_initAuditCheck}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_POSTURE_ERROR, {SMP_noAction}, {{0, PM_TERM, EV_SND_LOGOUT}}},
        {EV_CHK_DONE, {SMP_handleUIAuditDone}, {{0, CUR_STATE, EV_STAGE_TRANSIT}, {10, CUR_STATE, EV_POSTURE_ERROR}}},
        restartedPosture,
    }},
    {PM_SND_POSTURE_RESP, {PM_POSTURE_RUNNING}, {
        {EV_SND_POSTURE_RPT, {SMP_sndVOKPosture}, {{0, CUR_STATE, EV_CHK4_PRA}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_CHK4_PRA, {SMP_isPRA}, {{32, PM_WAIT_POSTURE_RSP_PRA, EV_NO_EVENT}, {33, PM_WAIT_POSTURE_RSP, EV_NO_EVENT}}},
        {EV_SESSION_TMO, {SMP_procSessionTMO, SMP_chk4RmdDoneByLUAS}, {{0, CUR_STATE, EV_SND_POSTURE_RPT}}},
    }},
    {PM_WAIT_POSTURE_RSP, {PM_POSTURE_RUNNING, PM_UNTRUSTED_CERT}, {
        {EV_RCVD_PKT, {SMP_parsePkt}, {{0, CUR_STATE, EV_CHK_PKT_TYPE}, {57, PM_ERROR_TERM, EV_HTTP_ERROR}, {58, CUR_STATE, EV_CHK_PKT_TYPE}, {10, PM_ERROR_TERM, EV_VOK_ERROR}}},
        {EV_CHK_PKT_TYPE, {SMP_getPktType}, {{13, PM_NW_POLICY, EV_NOTIFY_USER}, {14, PM_NW_CONFIG, EV_NW_CONFIG}, {16, CUR_STATE, EV_POSTURE_ERROR}, {21, CUR_STATE, EV_POSTURE_ERROR}, {17, PM_ERROR_TERM, EV_VOK_ERROR}, {12, PM_ERROR_TERM, EV_VOK_ERROR}, {15, PM_ERROR_TERM, EV_VOK_ERROR}, {22, PM_ERROR_TERM, EV_VOK_ERROR}, {18, PM_ERROR_TERM, EV_VOK_ERROR}}},
        {EV_POSTURE_ERROR, {SMP_setAuthFailed}, {{0, PM_EXIT, EV_AUTH_DONE}}},
    }},
    {PM_WAIT_POSTURE_RSP_PRA, {PM_POSTURE_RUNNING, PM_TIMEOUT_PRA, PM_UNTRUSTED_CERT}, {
        {EV_RCVD_PKT, {SMP_parsePkt}, {{0, CUR_STATE, EV_CHK_PKT_TYPE}, {57, PM_ERROR_TERM, EV_HTTP_ERROR}, {58, CUR_STATE, EV_POSTURE_ERROR}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_CHK_PKT_TYPE, {SMP_getPktType}, {{13, PM_TERM, EV_SND_LOGOUT}, {14, PM_EXIT, EV_AUTH_DONE}, {17, CUR_STATE, EV_CHK4_ERROR}, {21, CUR_STATE, EV_POSTURE_ERROR}, {12, PM_TERM, EV_SND_LOGOUT}, {15, PM_TERM, EV_SND_LOGOUT}, {22, PM_TERM, EV_SND_LOGOUT}, {18, PM_TERM, EV_SND_LOGOUT}}},
        {EV_SESSION_TMO, {SMP_noAction}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_CHK4_ERROR, {SMP_chkSvrErrorDuringPRA}, {{59, CUR_STATE, EV_POSTURE_ERROR}, {60, CUR_STATE, EV_POSTURE_ERROR}, {10, CUR_STATE, EV_VOK_ERROR}}},
        {EV_VOK_ERROR, {SMP_cancelAllTmrs, SMP_notifyError}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_POPUP_REPLY, {SMP_setAuthFailed}, {{0, PM_EXIT, EV_AUTH_DONE}}},
        {EV_POSTURE_ERROR, {SMP_stopPRA, SMP_setAuthPRAFailed}, {{0, PM_EXIT, EV_AUTH_DONE}}},
    }},
    {PM_GRACE_PERIOD, {PM_POSTURE_WITH_UI_ACTION}, {
        {EV_START_GRACE, {SMP_startGracePeriod}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_STOP_GRACE, {SMP_stopGracePeriod}, {{0, PM_INIT, EV_LOGIN}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_START_GRACE_WARNING, {SMP_startGraceWarning}, {{0, PM_INIT, EV_LOGIN}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_END_GRACE_PHASE1, {SMP_endGracePeriodPhase1}, {{0, PM_INIT, EV_LOGIN}, {10, PM_TERM, EV_SND_LOGOUT}}},
    }},
    {PM_NW_POLICY, {PM_POSTURE_RUNNING, PM_TIMEOUT_POSTURE, PM_UNTRUSTED_CERT}, {
        {EV_NOTIFY_USER, {SMP_sndNWPolicy}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_VISIT_NW_POLICY, {SMP_visitNWPolicy}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_USER_ACK, {SMP_sndVOKNWPolicyResp}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_RCVD_PKT, {SMP_parsePkt}, {{0, CUR_STATE, EV_CHK_PKT_TYPE}, {57, PM_TERM, EV_SND_LOGOUT}, {58, CUR_STATE, EV_CHK_PKT_TYPE}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_POPUP_REPLY, {SMP_parseNpaResp}, {{13, CUR_STATE, EV_VISIT_NW_POLICY}, {30, CUR_STATE, EV_USER_ACK}, {31, CUR_STATE, EV_USER_ACK}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_CHK_PKT_TYPE, {SMP_cancelSessionTmr, SMP_getPktType}, {{14, CUR_STATE, EV_CHK_USER_ACTION}, {13, PM_TERM, EV_POLICY_REJECT}, {21, PM_EXIT, EV_AUTH_DONE}, {17, PM_TERM, EV_SND_LOGOUT}, {12, PM_TERM, EV_SND_LOGOUT}, {15, PM_TERM, EV_SND_LOGOUT}, {22, PM_TERM, EV_SND_LOGOUT}, {18, PM_TERM, EV_SND_LOGOUT}}},
        {EV_CHK_USER_ACTION, {SMP_chkUserAction}, {{30, PM_NW_CONFIG, EV_NW_CONFIG}, {31, PM_TERM, EV_POLICY_REJECT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_SESSION_TMO, {SMP_rejectPolicy}, {{0, CUR_STATE, EV_USER_ACK}}},
        {EV_UI_RESYNC, {SMP_resyncUI, SMP_sndNWPolicy}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
    }},
    {PM_NW_CONFIG, {PM_POSTURE_RUNNING, PM_TIMEOUT_IPCFG_VLAN}, {
        {EV_NW_CONFIG, {SMP_cancelSessionTmr, SMP_configNW}, {{0, PM_EXIT, EV_CMPL_AUTH}, {46, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NOTIFY_USER}}},
        {EV_RCVD_IPCONFIG_RESP, {SMP_pcsIPCfgResp}, {{0, PM_EXIT, EV_CMPL_AUTH}, {46, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NOTIFY_USER}, {52, CUR_STATE, EV_NOTIFY_USER}}},
        {EV_NOTIFY_USER, {SMP_notifyIPConfigFail}, {{0, PM_EXIT, EV_CMPL_AUTH}}},
        {EV_IPCFG_VLAN_DELAY_TMO, {SMP_enableNWDetection}, {{0, PM_EXIT, EV_CMPL_AUTH}, {10, PM_EXIT, EV_CMPL_AUTH}}},
        {EV_IPCFG_TMO, {SMP_pcsIPCfgTMO}, {{46, CUR_STATE, EV_NO_EVENT}, {0, CUR_STATE, EV_IPCFG_VLAN_DELAY_TMO}, {10, PM_EXIT, EV_CMPL_AUTH}}},
    }},
    {PM_TERM, {PM_POSTURE_WITH_UI_ACTION, PM_UNTRUSTED_CERT}, {
        {EV_SND_LOGOUT, {SMP_sndVOKLogoutReq}, {{0, CUR_STATE, EV_INTERNAL_ERR}}},
        {EV_INTERNAL_ERR, {SMP_cancelAllTmrs, SMP_notifyError}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_RCVD_PKT, {SMP_parsePkt}, {{0, PM_EXIT, EV_AUTH_DONE}, {57, CUR_STATE, EV_NO_EVENT}, {58, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NO_EVENT}}},
        {EV_SESSION_TMO, {SMP_procSessionTMO}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_POLICY_REJECT, {SMP_cancelAllTmrs, SMP_notifyCmplFail}, {{45, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NO_EVENT}}},
        {EV_CANCEL, {SMP_cancelAllTmrs}, {{0, CUR_STATE, EV_TERM}}},
        {EV_TERM, {SMP_setAuthFailed}, {{0, PM_EXIT, EV_AUTH_DONE}}},
    }},
    {PM_LOGOUT, {}, {
        {EV_LOGOUT, {SMP_initLogout, SMP_determineLogoutAction}, {{36, PM_LOGOUT_CMPL, EV_NW_CONFIG}, {37, PM_LOGOUT_CMPL, EV_NO_EVENT}}},
    }},
    {PM_LOGOUT_CMPL, {PM_TIMEOUT_IPCFG_VLAN, PM_UNTRUSTED_CERT, PM_POSTURE_RUNNING}, {
        {EV_RCVD_PKT, {SMP_parsePkt}, {{0, CUR_STATE, EV_NW_CONFIG}, {57, CUR_STATE, EV_CMPL_LOGOUT}, {58, PM_LOGOUT_FAIL, EV_VOK_ERROR}, {10, CUR_STATE, EV_CMPL_LOGOUT}}},
        {EV_NW_CONFIG, {SMP_configNW}, {{0, CUR_STATE, EV_NW_CONFIG_DONE}, {46, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NOTIFY_USER}}},
        {EV_IPCFG_TMO, {SMP_pcsIPCfgTMO}, {{46, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_CMPL_LOGOUT}}},
        {EV_IPCFG_VLAN_DELAY_TMO, {SMP_noAction}, {{0, CUR_STATE, EV_NW_CONFIG_DONE}}},
        {EV_RCVD_IPCONFIG_RESP, {SMP_pcsIPCfgResp}, {{0, CUR_STATE, EV_NW_CONFIG_DONE}, {46, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_CMPL_LOGOUT}, {52, CUR_STATE, EV_NOTIFY_USER}}},
        {EV_NOTIFY_USER, {SMP_notifyIPConfigFail}, {{0, CUR_STATE, EV_CMPL_LOGOUT}, {10, CUR_STATE, EV_CMPL_LOGOUT}}},
        {EV_NW_CONFIG_DONE, {SMP_logoutNWCfgDone}, {{0, CUR_STATE, EV_CHK4_CMPL}}},
        {EV_CHK4_CMPL, {SMP_chk4LogoutCmpl}, {{32, CUR_STATE, EV_CMPL_LOGOUT_SUC}, {33, CUR_STATE, EV_NO_EVENT}}},
        {EV_CMPL_LOGOUT, {SMP_completeLogout}, {{0, PM_EXIT, EV_NO_EVENT}}},
        {EV_CMPL_LOGOUT_SUC, {SMP_completeLogout}, {{0, PM_EXIT, EV_LOGIN_CMPL_FAIL}}},
    }},
    {PM_LOGOUT_FAIL, {PM_POSTURE_RUNNING}, {
        {EV_VOK_ERROR, {SMP_notifyError}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_POPUP_REPLY, {SMP_noAction}, {{0, CUR_STATE, EV_CMPL_LOGOUT}}},
        {EV_CANCEL, {SMP_noAction}, {{0, CUR_STATE, EV_CMPL_LOGOUT}}},
        {EV_CMPL_LOGOUT, {SMP_completeLogout}, {{0, PM_EXIT, EV_NO_EVENT}}},
    }},
    {PM_ERROR_TERM, {PM_POSTURE_WITH_UI_ACTION, PM_UNTRUSTED_CERT}, {
        {EV_HTTP_ERROR, {SMP_cancelAllTmrs, SMP_chkWispAgent}, {{53, CUR_STATE, EV_RESET}, {52, CUR_STATE, EV_NOTIFY_FAIL}}},
        {EV_NOTIFY_FAIL, {SMP_notifyError}, {{0, CUR_STATE, EV_CHK4_STEALTH_WISP}}},
        {EV_RESET, {SMP_restartDiscovery}, {{0, PM_INIT, EV_INTERFACE_CHANGE}}},
        {EV_INTERNAL_ERR, {SMP_cancelAllTmrs, SMP_sndVOKLogoutReq, SMP_notifyError}, {{0, CUR_STATE, EV_CHK4_STEALTH_WISP}}},
        {EV_VOK_ERROR, {SMP_cancelAllTmrs, SMP_notifyError}, {{0, PM_EXIT, EV_NO_EVENT}, {58, CUR_STATE, EV_CHK4_STEALTH_WISP}}},
        {EV_RCVD_PKT, {SMP_parsePkt}, {{0, CUR_STATE, EV_NO_EVENT}, {57, CUR_STATE, EV_NO_EVENT}, {58, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NO_EVENT}}},
        {EV_CANCEL, {SMP_noAction}, {{0, PM_EXIT, EV_AUTH_DONE}}},
        {EV_CERT_REJECT, {SMP_noAction}, {{0, CUR_STATE, EV_CHK4_STEALTH_WISP}}},
        {EV_CHK4_STEALTH_WISP, {SMP_exitOnStealthWispMode}, {{0, PM_EXIT, EV_EXIT}, {10, CUR_STATE, EV_NO_EVENT}}},
    }},
    {PM_POSTURE_FAIL, {PM_POSTURE_RUNNING, PM_TIMEOUT_IPCFG_VLAN}, {
        {EV_NW_CONFIG, {SMP_cancelSessionTmr, SMP_initPostureFailCfg, SMP_configNW}, {{0, PM_EXIT, EV_LOGIN_CMPL_FAIL}, {46, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NOTIFY_USER}}},
        {EV_RCVD_IPCONFIG_RESP, {SMP_pcsIPCfgResp}, {{0, PM_EXIT, EV_LOGIN_CMPL_FAIL}, {46, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NOTIFY_USER}, {52, CUR_STATE, EV_NOTIFY_USER}}},
        {EV_NOTIFY_USER, {SMP_notifyIPConfigFail}, {{0, PM_EXIT, EV_LOGIN_CMPL_FAIL}}},
        {EV_IPCFG_VLAN_DELAY_TMO, {SMP_enableNWDetection}, {{0, PM_EXIT, EV_LOGIN_CMPL_FAIL}, {10, PM_EXIT, EV_LOGIN_CMPL_FAIL}}},
        {EV_IPCFG_TMO, {SMP_pcsIPCfgTMO}, {{46, CUR_STATE, EV_NO_EVENT}, {0, CUR_STATE, EV_IPCFG_VLAN_DELAY_TMO}, {10, PM_EXIT, EV_LOGIN_CMPL_FAIL}}},
    }},
    {PM_EXIT, {PM_TIMEOUT_PRA, PM_POSTURE_WITH_UI_ACTION, PM_UNTRUSTED_CERT}, {
        {EV_POSTURE_READY, {SMP_postureReady, SMP_isAuthorized}, {{32, CUR_STATE, EV_INIT_DYN_LISTEN}, {33, CUR_STATE, EV_START_MONITOR}}},
        {EV_CMPL_AUTH, {SMP_cmplAuth}, {{0, CUR_STATE, EV_AUTH_DONE}, {10, CUR_STATE, EV_NO_EVENT}}},
        {EV_AUTH_DONE, {SMP_authDone, SMP_isAuthorized}, {{32, CUR_STATE, EV_NO_EVENT}, {33, CUR_STATE, EV_CHK4_PRA}}},
        {EV_LOGIN_CMPL_FAIL, {SMP_setAuthFailed, SMP_cancelAllTmrs}, {{0, CUR_STATE, EV_CHK4_GRACE}}},
        {EV_CHK4_GRACE, {SMP_isGracePeriod}, {{32, PM_GRACE_PERIOD, EV_START_GRACE}, {33, CUR_STATE, EV_NOTIFY_FAIL}}},
        {EV_NOTIFY_FAIL, {SMP_notifyPostureCmplFail}, {{0, CUR_STATE, EV_START_MONITOR}}},
        {EV_CHK4_PRA, {SMP_isPRA}, {{32, CUR_STATE, EV_CHK4_EXIT}, {33, PM_POSTURE_FAIL, EV_NW_CONFIG}}},
        {EV_INIT_DYN_LISTEN, {SMP_initDynamicListen}, {{0, CUR_STATE, EV_START_MONITOR}}},
        {EV_CHK_DONE, {SMP_handleDynamicUpdate}, {{0, PM_CHECK, EV_CHK_DONE}}},
        {EV_EXIT, {SMP_exitRequested}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_CHK4_EXIT, {SMP_chk4Exit}, {{32, CUR_STATE, EV_SND_IPCONFIG_REQ}, {33, PM_LOGOUT, EV_LOGOUT}}},
        {EV_SND_IPCONFIG_REQ, {SMP_sndIPConfigReq}, {{72, CUR_STATE, EV_NO_EVENT}, {73, CUR_STATE, EV_NO_EVENT}}},
        {EV_RCVD_PKT, {SMP_noAction}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_CANCEL, {SMP_noAction}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_CMPL_PRA, {SMP_cmplPRA}, {{0, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NO_EVENT}}},
        {EV_PRA_TMO, {SMP_beginPRA}, {{0, PM_WAIT_PRA_RESP, EV_SND_PRA_REQ}, {20, CUR_STATE, EV_NO_EVENT}, {10, CUR_STATE, EV_NO_EVENT}}},
    }},
    {PM_MAND_REBOOT, {PM_POSTURE_RUNNING}, {
        {EV_REBOOT, {SMP_cancelAllTmrs, SMP_sndVOKLogoutReq}, {{0, CUR_STATE, EV_AUTH_DONE}}},
        {EV_AUTH_DONE, {SMP_authDone, SMP_notifyMandReboot}, {{0, CUR_STATE, EV_NO_EVENT}}},
    }},
    {PM_WAIT_PRA_RESP, {PM_POSTURE_RUNNING, PM_TIMEOUT_PRA, PM_UNTRUSTED_CERT}, {
        {EV_CHK_DONE, {SMP_noAction}, {{0, CUR_STATE, EV_NO_EVENT}}},
        {EV_SND_PRA_REQ, {SMP_getAvQueryInfo}, {{0, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_INTERNAL_ERR}}},
        {EV_SCAN_AV, {SMP_sndVOKPraRequest}, {{0, CUR_STATE, EV_NO_EVENT}, {17, CUR_STATE, EV_NO_EVENT}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_RCVD_PKT, {SMP_parsePkt}, {{0, CUR_STATE, EV_CHK_PKT_TYPE}, {57, PM_ERROR_TERM, EV_HTTP_ERROR}, {58, CUR_STATE, EV_CHK4_ERROR}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_CHK_PKT_TYPE, {SMP_getPktType}, {{13, PM_TERM, EV_SND_LOGOUT}, {14, PM_EXIT, EV_CMPL_PRA}, {17, CUR_STATE, EV_CHK4_ERROR}, {12, PM_TERM, EV_SND_LOGOUT}, {15, PM_TERM, EV_SND_LOGOUT}, {22, PM_TERM, EV_SND_LOGOUT}, {18, CUR_STATE, EV_INIT_CHECK}}},
        {EV_INIT_CHECK, {SMP_initPRACheck}, {{0, PM_CHECK, EV_INIT_CHECK}, {10, PM_TERM, EV_SND_LOGOUT}}},
        {EV_CHK4_ERROR, {SMP_chkSvrErrorDuringPRA}, {{59, CUR_STATE, EV_VOK_ERROR}, {60, CUR_STATE, EV_VOK_ERROR}, {10, CUR_STATE, EV_VOK_ERROR}}},
        {EV_VOK_ERROR, {SMP_cancelAllTmrs, SMP_stopPRA, SMP_procPRAError}, {{52, CUR_STATE, EV_NOTIFY_USER}, {53, PM_EXIT, EV_NO_EVENT}}},
        {EV_NOTIFY_USER, {SMP_notifyPraFailure, SMP_setAuthFailed}, {{0, PM_EXIT, EV_NO_EVENT}}},
        {EV_POSTURE_ERROR, {SMP_noAction}, {{0, CUR_STATE, EV_NO_EVENT}}},
    }},
    };
    return table;
}

}  // namespace

SMNavPosture::SMNavPosture() : SMNav(PM_INIT, PM_EXIT)
{
    m_buildStatus = buildTable();
}

SMNavPosture* SMNavPosture::getInstance()
{
    if (!g_instance) {
        auto* nav = new (std::nothrow) SMNavPosture();
        if (nav && nav->getBuildStatus() != 0) {
            delete nav;
            nav = nullptr;
        }
        g_instance = nav;
    }
    return g_instance;
}

void SMNavPosture::releaseInstance()
{
    delete g_instance;
    g_instance = nullptr;
}

uint32_t SMNavPosture::msgToEvent(uint32_t type)
{
    for (const auto& m : kMsgToEvent)
        if (m.type == type)
            return m.event;
    return EV_DUMMY;
}

int SMNavPosture::buildTable()
{
    if (!m_table)
        return SM_RC_FAILURE;
    SMTable& t = *m_table;
    for (const auto& state : postureTable()) {
        t.setCurState(state.state);
        for (uint32_t included : state.includes)
            t.addIncludedState(included);
        for (const auto& row : state.rows) {
            const size_t last = row.actions.size() - 1;
            // The engine reads only the last action's result: the earlier
            // actions get a row that is never looked at.
            for (size_t i = 0; i < last; ++i) {
                if (i == 0)
                    t.addEventEntry(row.event, row.actions[i], 0, CUR_STATE, EV_DUMMY);
                else
                    t.addActionEntry(row.actions[i], 0, CUR_STATE, EV_DUMMY);
            }
            const ResultRow& first = row.results.front();
            if (last == 0)
                t.addEventEntry(row.event, row.actions[last], first.result, first.nextState, first.nextEvent);
            else
                t.addActionEntry(row.actions[last], first.result, first.nextState, first.nextEvent);
            for (size_t r = 1; r < row.results.size(); ++r)
                t.addResultEntry(row.results[r].result, row.results[r].nextState, row.results[r].nextEvent);
        }
    }
    return t.getError();
}
