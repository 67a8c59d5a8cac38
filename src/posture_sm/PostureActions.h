// The actions of the posture machine. Each takes the work request, checks
// that its session object is an Authenticator, works on it and returns the
// result code that the transition table turns into the next state and event.
#pragma once

#include <cstdint>

#include "SM/SMObj.h"

// Declares the steps the posture machine runs, all with one signature so that a table can hold
// them and a driver can call any of them alike. They never call for the next step themselves: what
// one leaves on the session object, flags, status and step list, is what a later one reads, and
// the returned code picks the way on. Order therefore matters, as with the product query that must
// precede a login or reassessment packet. A new or renamed action has to keep the signature and
// the codes its transitions expect.
uint32_t SMP_authDone(WorkRequest* request);
uint32_t SMP_beginPRA(WorkRequest* request);
uint32_t SMP_cancelAllTmrs(WorkRequest* request);
uint32_t SMP_cancelSessionTmr(WorkRequest* request);
uint32_t SMP_certReq(WorkRequest* request);
uint32_t SMP_certRes(WorkRequest* request);
// Answers SM_RC_YES or SM_RC_NO and changes nothing; a request without a posture session counts as
// no.
uint32_t SMP_chk4Exit(WorkRequest* request);
uint32_t SMP_chk4LogoutCmpl(WorkRequest* request);
uint32_t SMP_chk4PRAAction(WorkRequest* request);
// Succeeds in every case, so it can stand in a road that is also taken when LUAS had no part in
// it.
uint32_t SMP_chk4RmdDoneByLUAS(WorkRequest* request);
uint32_t SMP_chkDone(WorkRequest* request);
uint32_t SMP_chkHttpReqType(WorkRequest* request);
// Expects an answer already parsed by SMP_parsePkt, since it reads only the stored status.
uint32_t SMP_chkLoginSts(WorkRequest* request);
uint32_t SMP_chkPostureUpdate(WorkRequest* request);
uint32_t SMP_chkRmdList(WorkRequest* request);
uint32_t SMP_chkSvrErrorDuringPRA(WorkRequest* request);
uint32_t SMP_chkUpdate(WorkRequest* request);
uint32_t SMP_chkUserAction(WorkRequest* request);
uint32_t SMP_chkWispAgent(WorkRequest* request);
uint32_t SMP_cmplAuth(WorkRequest* request);
uint32_t SMP_cmplPRA(WorkRequest* request);
uint32_t SMP_completeLogout(WorkRequest* request);
uint32_t SMP_configNW(WorkRequest* request);
uint32_t SMP_determineLogoutAction(WorkRequest* request);
uint32_t SMP_doCurrentCheck(WorkRequest* request);
uint32_t SMP_downloadCmpl(WorkRequest* request);
uint32_t SMP_enableNWDetection(WorkRequest* request);
uint32_t SMP_endGracePeriodPhase1(WorkRequest* request);
uint32_t SMP_exitOnStealthWispMode(WorkRequest* request);
uint32_t SMP_exitRequested(WorkRequest* request);
// Comes before SMP_sndVOKLoginPkt or SMP_sndVOKPraRequest, which turn away a product list nobody
// asked for.
uint32_t SMP_getAvQueryInfo(WorkRequest* request);
uint32_t SMP_getLoginType(WorkRequest* request);
uint32_t SMP_getPktType(WorkRequest* request);
uint32_t SMP_handleCancel(WorkRequest* request);
uint32_t SMP_handleDynamicUpdate(WorkRequest* request);
uint32_t SMP_handleMonitorResp(WorkRequest* request);
uint32_t SMP_handleNotificationRescan(WorkRequest* request);
uint32_t SMP_handleRescan(WorkRequest* request);
uint32_t SMP_handleRmdDone(WorkRequest* request);
uint32_t SMP_handleRmdUpdate(WorkRequest* request);
uint32_t SMP_handleSaveReport(WorkRequest* request);
uint32_t SMP_handleTmo(WorkRequest* request);
uint32_t SMP_handleUIAuditDone(WorkRequest* request);
uint32_t SMP_handleUIExit(WorkRequest* request);
uint32_t SMP_handleUIRmd(WorkRequest* request);
uint32_t SMP_initAuditCheck(WorkRequest* request);
uint32_t SMP_initCheck(WorkRequest* request);
uint32_t SMP_initDynamicCheck(WorkRequest* request);
// May be called after every assessment; it acts once until SMP_handleDynamicUpdate lowers its
// mark.
uint32_t SMP_initDynamicListen(WorkRequest* request);
uint32_t SMP_initLogout(WorkRequest* request);
uint32_t SMP_initPRACheck(WorkRequest* request);
uint32_t SMP_initPostureFailCfg(WorkRequest* request);
uint32_t SMP_initRem(WorkRequest* request);
uint32_t SMP_initRemWait(WorkRequest* request);
// A pure question like SMP_chk4Exit; it reads the status and never grants anything.
uint32_t SMP_isAuthorized(WorkRequest* request);
uint32_t SMP_isGracePeriod(WorkRequest* request);
uint32_t SMP_isManuaRescan(WorkRequest* request);
// Tells a periodic or dynamic reassessment from a first assessment; both kinds raise the same
// flag.
uint32_t SMP_isPRA(WorkRequest* request);
uint32_t SMP_logoutNWCfgDone(WorkRequest* request);
uint32_t SMP_noAction(WorkRequest* request);
uint32_t SMP_notifyCmplFail(WorkRequest* request);
uint32_t SMP_notifyError(WorkRequest* request);
uint32_t SMP_notifyIPConfigFail(WorkRequest* request);
uint32_t SMP_notifyMandReboot(WorkRequest* request);
uint32_t SMP_notifyPostureCmplFail(WorkRequest* request);
uint32_t SMP_notifyPraFailure(WorkRequest* request);
uint32_t SMP_parseNpaResp(WorkRequest* request);
uint32_t SMP_parsePkt(WorkRequest* request);
uint32_t SMP_parsePopupResp(WorkRequest* request);
uint32_t SMP_parseUIAction(WorkRequest* request);
uint32_t SMP_pcsIPCfgResp(WorkRequest* request);
uint32_t SMP_pcsIPCfgTMO(WorkRequest* request);
uint32_t SMP_pcsNewSession(WorkRequest* request);
// For a ready with no check work at stake. When a pass, a remediation or the audit depends on the
// process, SMP_postureRestarted takes its place, because lost work has to be started over.
uint32_t SMP_postureReady(WorkRequest* request);
uint32_t SMP_postureRestarted(WorkRequest* request);
uint32_t SMP_procPRAError(WorkRequest* request);
// Succeeds without a session too, since there is then nothing left to expire.
uint32_t SMP_procSessionTMO(WorkRequest* request);
uint32_t SMP_rejectPolicy(WorkRequest* request);
uint32_t SMP_remediateCurrentItem(WorkRequest* request);
uint32_t SMP_reset(WorkRequest* request);
uint32_t SMP_resetTavMsg(WorkRequest* request);
uint32_t SMP_restartDiscovery(WorkRequest* request);
uint32_t SMP_resyncUI(WorkRequest* request);
uint32_t SMP_resyncUIRmd(WorkRequest* request);
uint32_t SMP_sendMonitorReport(WorkRequest* request);
uint32_t SMP_sendSessionWarn1(WorkRequest* request);
uint32_t SMP_sendSessionWarn2(WorkRequest* request);
uint32_t SMP_setAuthFailed(WorkRequest* request);
uint32_t SMP_setAuthPRAFailed(WorkRequest* request);
uint32_t SMP_setReqHandledbyLUAS(WorkRequest* request);
uint32_t SMP_skipUIRmd(WorkRequest* request);
uint32_t SMP_sndIPConfigReq(WorkRequest* request);
uint32_t SMP_sndLoginReq(WorkRequest* request);
uint32_t SMP_sndNWPolicy(WorkRequest* request);
uint32_t SMP_sndVOKLoginPkt(WorkRequest* request);
uint32_t SMP_sndVOKLogoutReq(WorkRequest* request);
uint32_t SMP_sndVOKNWPolicyResp(WorkRequest* request);
// Serves first assessments and reassessments alike; the session's flag tells them apart.
uint32_t SMP_sndVOKPosture(WorkRequest* request);
uint32_t SMP_sndVOKPraRequest(WorkRequest* request);
uint32_t SMP_startGracePeriod(WorkRequest* request);
uint32_t SMP_startGraceWarning(WorkRequest* request);
// Can be called repeatedly: a monitor that is running is not started twice.
uint32_t SMP_startMonitor(WorkRequest* request);
uint32_t SMP_stopGracePeriod(WorkRequest* request);
uint32_t SMP_stopPRA(WorkRequest* request);
// Moves the step list on, so it has an effect with each call and belongs once after a finished
// pass.
uint32_t SMP_transitStage(WorkRequest* request);
uint32_t SMP_userRemWait(WorkRequest* request);
uint32_t SMP_visitNWPolicy(WorkRequest* request);

// Posts MSG_SN_NW_STATUS "enable" or "disable" to the network module.
uint32_t SMP_sndNWDetectionChgMsg(bool enable);

// The action's name, for the tables' logs and checks; null for another function.
const char* smpActionName(SMAction action);
