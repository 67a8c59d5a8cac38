// The posture machine's main road: a new session, the product query and the
// login, the server's answer, the checks in the posture process, the report,
// the verdict, monitoring, periodic reassessment and the usage policy.
#include "posture_sm/PostureActions.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "PhoneHome/PostureStats.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/AutomatedFERROCollector.h"
#include "libtavcommon/ConfigData.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"
#include "posture_sm/PostureActionSupport.h"

using namespace posture_actions;

namespace {

// The user key of a session that skips the login because discovery found
// the endpoint compliant.
const char kBypassUserKey[] = "BYPASSED";

}  // namespace

namespace posture_actions {

// Each action fetches its session object here first. The null test and the kind test come before
// the static_cast because the cast itself checks nothing: with another kind of object, the caller
// would read fields that are not there. A null request, a null object and a wrong kind all end in
// the same logged null, and each caller picks its own result code for it.
Authenticator* session(WorkRequest* request)
{
    SMObj* obj = request ? request->obj : nullptr;
    if (!obj || obj->getKind() != SM_KIND_POSTURE) {
        QX_LOG(QX_LOG_ERROR, "SMP_checkDataIntegrity", "PostureSM - SM object type is not Authenticator");
        return nullptr;
    }
    return static_cast<Authenticator*>(obj);
}

// Packs item and text into one TavMsgPostureCommand and passes on what post() reports, so a caller
// can hold back its own marks when the command did not go out. Commands without an item pass 0,
// and those without text pass an empty string.
bool postCommand(Authenticator* a, uint32_t type, int32_t item, const std::string& text)
{
    TavMsgPostureCommand command;
    command.item = item;
    command.str = text;
    // Worked out anew for each command from IsServerTrusted(), so a change of that answer takes
    // effect with the next command.
    command.isElevationAllowed = IsServerTrusted() ? 1 : 0;
    return a->post(type, command);
}

// Both halves matter to SMP_startMonitor: the clock is asked first there, and the run mark only
// when no time is left on it.
void clearMonitorState(Authenticator* a)
{
    a->monitorRunning = false;
    a->resetClock(CLOCK_MONITOR);
}

// The warning is tied to the item being remediated; with no current item nothing is shown at all.
// With minutes = 5 both messages read "Less than 5 minutes left to make updates."
void sessionWarning(Authenticator* a, int minutes)
{
    const TavMsgRqmtItem* item = a->stepList.currentItem();
    if (!item)
        return;
    const std::string text = trf("Less than %d minutes left to make updates.", minutes);
    a->sendUIStatus(text, "", a->stepList.remediationProgress(), 10, 1, item->id, 1);
    a->sendSlideUpUIMsg(text, item->id);
}

}  // namespace posture_actions

// Gives a transition that has nothing to do an action that succeeds; the request is not looked at,
// so a null one succeeds too.
uint32_t SMP_noAction(WorkRequest* request)
{
    (void)request;
    return SM_RC_SUCCESS;
}

uint32_t SMP_sndNWDetectionChgMsg(bool enable)
{
    GlobalUtil::postMessage(TavMsg(MSG_SN_NW_STATUS, enable ? "enable" : "disable"));
    QX_LOG(QX_LOG_DEBUG, "SMP_sndNWDetectionChgMsg", "%s, %s", msgTypeToString(MSG_SN_NW_STATUS),
           enable ? "enable" : "disable");
    return SM_RC_SUCCESS;
}

// ---- new session and login ------------------------------------------------

uint32_t SMP_pcsNewSession(WorkRequest* request)
{
    // Parses the session first, then refuses one that lacks what the later steps need. Missing
    // attributes give 34 with an errorKind set, while a session that cannot be parsed gives
    // SM_RC_FAILURE with no errorKind set here.
    const char* fn = "SMP_pcsNewSession";
    Authenticator* a = session(request);
    if (!a || !a->parseNewSession())
        return SM_RC_FAILURE;
    if (a->serverHost.empty() || a->dynUrl.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid session attributes");
        a->errorKind = "http_error";
        return 34;
    }
    // The Wisp agent needs a public key from one of two places: the session itself or the stored
    // configuration under kCfgPublicKey. The configuration is read only when the session brought
    // none, and a key found there merely satisfies this test; it is not copied into the session
    // here.
    if (qx_path_is_wisp_agent() && a->serverPublicKey.empty()) {
        ConfigData config;
        std::string key;
        config.GetConfigData(kCfgPublicKey, &key);
        if (key.empty()) {
            QX_LOG(QX_LOG_ERROR, fn, "Public Key session attributes is empty");
            a->errorKind = "svr_misconfigured";
            return 34;
        }
    }
    a->clearFlag(SF_REPORT_SENT);
    SMP_sndNWDetectionChgMsg(true);
    a->sendTimeStampStatus();
    // parseNewSession() has to run before this test. An already authorized session leaves with 525
    // instead of going on to the login.
    if (a->authStatus == AUTH_AUTHORIZED) {
        // SMP_beginPRA refuses a session with an empty user key. Since no login will supply one
        // here, this fixed value is what lets a bypassed session pass that test later.
        a->authInfo.userKey = kBypassUserKey;
        QX_LOG(QX_LOG_INFO, fn, "Bypass posture since the endpoint is compliant.");
        return 525;
    }
    return SM_RC_SUCCESS;
}

// Sends no login itself but prepares the session for one: timers of the earlier run go, and the
// marks that belong to one assessment are reset.
uint32_t SMP_sndLoginReq(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->deleteTimer(0, "delete all timers (fresh login)");
    // A fresh login is a new assessment, so SMP_postureRestarted may again recover once from a
    // lost posture process.
    a->postureRestarted = false;
    // A default for what follows: a later step that fails without naming its own kind, as
    // SMP_getLoginType does, leaves this one in place.
    a->errorKind = "generic_emergency";
    a->clearFlag(SF_SERVER_ERROR);
    a->sendUIStatus(tr("Scanning system ..."), "", 10, 3);
    return SM_RC_SUCCESS;
}

// Mode 3 is the one login mode accepted, and it yields code 4. Any other value, such as 0, is
// logged and fails.
uint32_t SMP_getLoginType(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    if (a->loginMode != 3) {
        QX_LOG(QX_LOG_ERROR, "SMP_getLoginType", "Unexpected login mode %d", a->loginMode);
        return SM_RC_FAILURE;
    }
    return 4;
}

// Asks the posture process for its product list. SF_PRODUCT_QUERY records that an answer is
// awaited: SMP_postureReady repeats the query while it is set, and sendWithProducts accepts a list
// only then.
uint32_t SMP_getAvQueryInfo(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->postText(MSG_SP_AV_QUERY_INFO, "");
    a->setFlag(SF_PRODUCT_QUERY);
    return SM_RC_SUCCESS;
}

uint32_t SMP_postureReady(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    // The query may have been posted before this process was ready to take it. While the flag
    // stands no list has been accepted, so the query is sent once more.
    if (a->hasFlag(SF_PRODUCT_QUERY))
        a->postText(MSG_SP_AV_QUERY_INFO, "");
    // With the run mark down, SMP_startMonitor sends its start command again once the monitor
    // clock has run out. The clock keeps its value here, unlike in clearMonitorState.
    if (a->getMessageData() == "soft_reset")
        a->monitorRunning = false;
    return SM_RC_SUCCESS;
}

// The ready of a posture process while a check pass, a remediation or the
// audit depends on it. A soft reset keeps the process and what it holds. Any
// other ready is a new process, started after the one before was lost: the
// policy it held, the pass or remediation under way and its answers went with
// it, and nothing of it will ever answer. The assessment then starts again
// from its first pass (76), once; a second process lost in the same
// assessment ends it as a failed check does (10).
uint32_t SMP_postureRestarted(WorkRequest* request)
{
    const char* fn = "SMP_postureRestarted";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    if (a->getMessageData() == "soft_reset")
        return SM_RC_SUCCESS;
    // Tested before anything is changed, so a second loss leaves timers, popups and step list to
    // the failure path. First loss: the mark is set and 76 returned. Second loss: SM_RC_FAILURE at
    // once.
    if (a->postureRestarted) {
        QX_LOG(QX_LOG_ERROR, fn, "The posture process was lost again during this assessment");
        return SM_RC_FAILURE;
    }
    QX_LOG(QX_LOG_WARN, fn, "A new posture process took over: checking again from the first pass");
    // Counts the one restart an assessment gets. SMP_sndLoginReq, SMP_beginPRA and a report sent
    // by SMP_sndVOKPosture take the mark down again.
    a->postureRestarted = true;
    a->deleteTimer(0, "delete all timers (new posture process)");
    a->sendUIStatus("", "", -1, 16);
    // The questions of the lost work are closed with it.
    a->clearFlag(SF_RETRY_POPUP | SF_SAVEAS_POPUP | SF_DOWNLOADED_POPUP);
    a->postText(MSG_SU_CLOSE_POPUPS, "");
    // The results and the stage reached came from the lost process; keeping them would mix old
    // answers into the pass that starts over.
    a->stepList.clear();
    return 76;
}

namespace {

// The product list of a login or reassessment request, then the request.
uint32_t sendWithProducts(Authenticator* a, const char* fn, bool reassessment)
{
    // Lets one list through per query. A list that arrives when none was asked for, or a second
    // one for the same query, gets 17 and causes no second request.
    if (!a->hasFlag(SF_PRODUCT_QUERY)) {
        QX_LOG(QX_LOG_WARN, fn, "Not waiting for the posture scanning request");
        return 17;
    }
    // Cleared before decoding, so a malformed list uses up the query as well; another attempt
    // needs a new SMP_getAvQueryInfo.
    a->clearFlag(SF_PRODUCT_QUERY);
    TavMsgProductList list;
    if (decodeMessage(a, list, fn, "Failed to parse AV query info message: %d") != 0)
        return SM_RC_FAILURE;
    // A list without a version is refused even if it names products, and the request is never
    // built.
    if (list.opswat_sdk_version.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "The compliance module reported no version");
        a->errorKind = "opswat_missing";
        return SM_RC_FAILURE;
    }
    a->complianceVersion = list.opswat_sdk_version;
    a->setProductList(list.products);
    a->SendUIProductListMsg();

    std::string body;
    // The only difference between the two callers is the packet built; both post it to the
    // session's loginPath.
    const bool built = reassessment ? a->bldPRARequestPkt(body) : a->bldLoginPkt(body);
    if (!built) {
        QX_LOG(QX_LOG_ERROR, fn, reassessment ? "Failed to build Passive Re-Assessment request packet"
                                              : "Failed to build logn request packet");
        return SM_RC_FAILURE;
    }
    if (a->buildAndSendHttpMsg(a->postureUrl(a->loginPath), body, 0) != 0)
        return SM_RC_FAILURE;
    // Set only after the send returned 0, so a request that could not be built or sent never
    // counts as sent.
    a->setFlag(SF_LOGIN_SENT);
    return SM_RC_SUCCESS;
}

}  // namespace

// The answer to the query started by SMP_getAvQueryInfo, sent on as a login; the work is done in
// sendWithProducts.
uint32_t SMP_sndVOKLoginPkt(WorkRequest* request)
{
    Authenticator* a = session(request);
    return a ? sendWithProducts(a, "SMP_sndVOKLoginPkt", false) : SM_RC_FAILURE;
}

// The same road as SMP_sndVOKLoginPkt, with the reassessment packet in place of the login packet.
uint32_t SMP_sndVOKPraRequest(WorkRequest* request)
{
    Authenticator* a = session(request);
    return a ? sendWithProducts(a, "SMP_sndVOKPraRequest", true) : SM_RC_FAILURE;
}

// ---- answers --------------------------------------------------------------

uint32_t SMP_chkHttpReqType(WorkRequest* request)
{
    // Type 1 gives 540 and every other type 541; a message whose type cannot be read fails before
    // type is used.
    Authenticator* a = session(request);
    int32_t type = 0;
    if (!a || !a->GetHttpReqType(type))
        return SM_RC_FAILURE;
    return type == 1 ? 540 : 541;
}

// Turns the server's answer into a branch: 58 for an error packet that parsed well, 57 when the
// exchange itself failed, SM_RC_FAILURE for an answer that could not be understood. Each case
// other than the plain success also leaves a mark or an errorKind on the session.
uint32_t SMP_parsePkt(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    // Taken down before parsing, so whatever the answer turns out to be, the report or policy
    // answer sent earlier no longer counts as outstanding.
    a->reportSent = false;
    switch (a->parsePostureData()) {
    case PARSE_OK:
        // PARSE_OK speaks only for the format. The packet may still carry a server error, which
        // has to be caught here before the login status or packet type is looked at.
        if (a->packetType == PKT_ERROR) {
            a->setFlag(SF_SERVER_ERROR);
            QX_LOG(QX_LOG_ERROR, "SMP_parsePkt", "Server error - %d", a->statusCode());
            return 58;
        }
        return SM_RC_SUCCESS;
    case PARSE_NO_SERVER:
        a->errorKind = "http_error";
        a->setFlag(SF_HTTP_FAILED);
        return 57;
    case PARSE_CERT_FAILURE:
        a->errorKind = "http_cert_error";
        a->setFlag(SF_HTTP_FAILED);
        return 57;
    default:
        a->errorKind = "svr_misconfigured";
        return SM_RC_FAILURE;
    }
}

// The tests run from special to general: a specific status code wins over the login mode. Status 1
// with loginMode 3 gives 61, not 67; only a status that matches none of the tests is split by
// loginMode into 67 or 68.
uint32_t SMP_chkLoginSts(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    if (a->isSuccessStatus())
        return SM_RC_SUCCESS;
    if (a->statusCode() == 1)
        return 61;
    if (a->statusCode() == 5014)
        return 7;
    return a->loginMode > 0 ? 67 : 68;
}

// Maps the parsed packet to the branch of the machine that handles it. It relies on SMP_parsePkt
// having filled packetType; an unknown type is logged and gives 22.
uint32_t SMP_getPktType(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    switch (a->packetType) {
    case PKT_REQUIREMENTS: return 12;
    case PKT_1020: return 15;
    case PKT_USAGE_POLICY: return 13;
    case PKT_ACCESS: return 14;
    case PKT_RECHECK: return 18;
    case PKT_GRACE: return 21;
    case PKT_ERROR:
        // Tested before the status code: after the user rejected the usage policy, an error packet
        // leads back to code 13, as a usage policy packet does, even if its status is 5008.
        if (a->authStatus == AUTH_POLICY_REJECTED)
            return 13;
        if (a->statusCode() == 5008)
            return 16;
        a->errorKind = "svr_misconfigured";
        return 17;
    default:
        QX_LOG(QX_LOG_ERROR, "SMP_getPktType", "Invalid packet type, %i", a->packetType);
        return 22;
    }
}

// ---- checks ---------------------------------------------------------------

uint32_t SMP_initCheck(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    // A policy the server sent that could not be taken leaves none: there is
    // nothing to check, and no earlier policy stands in for it.
    if (a->authInfo.policy.empty()) {
        QX_LOG(QX_LOG_ERROR, "SMP_initCheck", "No posture policy to check");
        a->errorKind = "svr_misconfigured";
        return SM_RC_FAILURE;
    }
    // The policy travels as the text of the command, which is how the posture process comes to
    // hold it for the later passes.
    if (!postCommand(a, MSG_SP_START_CHK, 0, a->authInfo.policy))
        return SM_RC_FAILURE;
    // A reassessment runs without this slide-up; only a check that follows a login announces
    // itself.
    if (!a->hasFlag(SF_PRA_RUNNING))
        a->sendSlideUpUIMsg(tr("Checking for network compliance..."));
    return SM_RC_SUCCESS;
}

// The text is empty because the posture process already holds the policy from SMP_initCheck. A new
// process would not, which is why SMP_postureRestarted goes back to the first pass.
uint32_t SMP_initDynamicCheck(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a || !postCommand(a, MSG_SP_START_DYN_CHK, 0, ""))
        return SM_RC_FAILURE;
    return SM_RC_SUCCESS;
}

uint32_t SMP_chkPostureUpdate(WorkRequest* request)
{
    const char* fn = "SMP_chkPostureUpdate";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgPostureResult update;
    if (decodeMessage(a, update, fn, "Failed to parse posture check update message: %d") != 0)
        return SM_RC_FAILURE;
    // An update with -1 in either field is dropped but still succeeds: it only drives the progress
    // display, and failing here would end a check that is still running.
    if (update.index == -1 || update.count == -1) {
        QX_LOG(QX_LOG_WARN, fn, "Invalid posture update info received");
        return SM_RC_SUCCESS;
    }
    // The index counts from 0 and the text from 1: index 2 with count 5 reads "Checking
    // requirement 3 of 5."
    a->sendUIStatus(trf("Checking requirement %d of %d.", update.index + 1, update.count), "",
                    a->stepList.checkProgress(update.index, update.count), 3);
    return SM_RC_SUCCESS;
}

// Stores the result of a pass in the step list and lets the list's verdict choose the next step. A
// result that cannot be decoded fails the check and leaves the list as it was.
uint32_t SMP_chkDone(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgPostureResult result;
    if (decodeMessage(a, result, "SMP_chkDone", "Failed to parse posture check result message: %d") != 0)
        return SM_RC_FAILURE;
    // Must come before verdict(), which would otherwise judge the list without this pass.
    a->stepList.setResult(result);
    // Both cases skip the verdict and with it the way to remediation: the result is kept, and the
    // machine goes on even if mandatory items fail.
    if (IsStealthWispAgent() || a->hasFlag(SF_GRACE_ENDED))
        return SM_RC_SUCCESS;
    switch (a->stepList.verdict()) {
    case VERDICT_OPTIONAL_FAILING:
    // Optional and mandatory failures take the same way; only the kind of agent decides between 37
    // and 27.
    case VERDICT_MANDATORY_FAILING: return qx_path_is_wisp_agent() ? 37 : 27;
    case VERDICT_NO_REPORT: return SM_RC_FAILURE;
    default: return SM_RC_SUCCESS;
    }
}

uint32_t SMP_isPRA(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_NO;
    return a->hasFlag(SF_PRA_RUNNING) ? SM_RC_YES : SM_RC_NO;
}

// Reached when a reassessment has failing items: the action set for the session picks between
// going on (36), remediation (27) and 71, which also covers a missing session.
uint32_t SMP_chk4PRAAction(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return 71;
    switch (a->authInfo.praFailureAction) {
    case PRA_ACTION_CONTINUE: return 36;
    case PRA_ACTION_REMEDIATE: return 27;
    default: return 71;
    }
}

// Advances the step list to its next stage and reports which check that calls for. A stage that
// stays the same, or one with no check of its own here, gives SM_RC_SUCCESS.
uint32_t SMP_transitStage(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    // A cancelled session keeps its stage, so neither a recheck nor the audit is started for it.
    if (a->authStatus == AUTH_CANCELLED)
        return SM_RC_SUCCESS;
    // Read before nextStage(), which moves the list on; the comparison needs the old value.
    const int32_t before = a->stepList.stage();
    const int32_t now = a->stepList.nextStage();
    if (now == before)
        return SM_RC_SUCCESS;
    if (now == STAGE_DYNAMIC_RECHECK)
        return 75;
    if (now == STAGE_AUDIT)
        return 28;
    return SM_RC_SUCCESS;
}

// Starts the audit pass. The progress shown rises along the road: 90 here, 92 when the audit's
// answer arrives, 94 when a usage policy is put to the user.
uint32_t SMP_initAuditCheck(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->sendUIStatus(tr("Prepare posture report ..."), "", 90, 3);
    postCommand(a, MSG_SP_START_AUDIT, 0, "");
    return SM_RC_SUCCESS;
}

uint32_t SMP_handleUIAuditDone(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgPostureResult result;
    if (decodeMessage(a, result, "SMP_handleUIAuditDone", "failed to parse audit update message: %d") != 0)
        return SM_RC_FAILURE;
    // The audit result joins the step list, but unlike in SMP_chkDone the verdict is not asked: an
    // audit cannot send the machine into remediation.
    a->stepList.setResult(result);
    a->sendUIStatus(tr("Prepare posture report ..."), "", 92, 3);
    return SM_RC_SUCCESS;
}

// ---- report and verdict ---------------------------------------------------

uint32_t SMP_sndVOKPosture(WorkRequest* request)
{
    const char* fn = "SMP_sndVOKPosture";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    std::string body;
    // A reassessment has its own report format; the same flag that kept the checks quiet chooses
    // it here. Both formats go to the session's reportPath.
    if (a->hasFlag(SF_PRA_RUNNING)) {
        if (!a->bldPRAReportPkt(body)) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to build Passive Re-Assessment report packet");
            return SM_RC_FAILURE;
        }
    } else if (!a->bldPostureDataPkt(body)) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to build posture data packet");
        return SM_RC_FAILURE;
    }
    if (a->buildAndSendHttpMsg(a->postureUrl(a->reportPath), body, 0) != 0)
        return SM_RC_FAILURE;
    // The marks follow a successful send only. After a failed build or send the session still
    // looks as if no report had gone out, and the restart allowance stays as it was.
    a->reportSent = true;
    a->postureRestarted = false;
    a->setFlag(SF_REPORT_SENT);
    // The empty remediation list goes out ahead of the full posture list, so the items worked on
    // are gone from the display when the final list arrives.
    a->sendEmptyRemediationList();
    a->sendFullPostureList();
    CPostureStats stats;
    stats.PopulatePhoneHomeData();
    return SM_RC_SUCCESS;
}

uint32_t SMP_procSessionTMO(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_SUCCESS;
    // Set before the timers go, and it outlasts them: with the timers deleted, the flag is what
    // still tells that the session ran out. The result code is the one SMP_cancelAllTmrs gives.
    a->setFlag(SF_SESSION_EXPIRED);
    return SMP_cancelAllTmrs(request);
}

uint32_t SMP_chk4RmdDoneByLUAS(WorkRequest* request)
{
    Authenticator* a = session(request);
    // Without a LUAS remediation under way there is nothing to undo. The mark is lowered below, so
    // a repeated call ends here and LUAS mode is switched off once per attempt.
    if (!a || !a->luasRemediating)
        return SM_RC_SUCCESS;
    QX_LOG(QX_LOG_INFO, "SMP_chk4RmdDoneByLUAS", "LUAS remediation failed, hence don't do remediation again by LUAS");
    DisableLUASMode();
    a->luasRemediating = false;
    // The list may have no current item; then the mode is still switched off and only the command
    // is left out.
    if (const TavMsgRqmtItem* item = a->stepList.currentItem())
        postCommand(a, MSG_SP_SEND_REMED_PH_DATA, item->id, "");
    return SM_RC_SUCCESS;
}

uint32_t SMP_cmplAuth(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->authStatus = AUTH_AUTHORIZED;
    // Kept apart from authStatus so that SMP_authDone can arm the reassessment timer even if the
    // status is no longer AUTH_AUTHORIZED by then; it is lowered there after that one use.
    a->authorisedByNwConfig = true;
    return SM_RC_SUCCESS;
}

// Closes an assessment, whatever its outcome: the posture process gets a soft reset and all timers
// go. Only an authorized session also gets its reassessment timer and the exit message.
uint32_t SMP_authDone(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_SUCCESS;
    // Copies the policy's request into a session flag, which SMP_exitRequested checks before it
    // ends the posture process.
    if (a->stepList.monitoringRequested())
        a->setFlag(SF_MONITOR_POLICY);
    a->postText(MSG_SP_RECYCLE_POSTURE, "soft_reset");
    // Has to come before setupTimer below, or the reassessment timer would be deleted as soon as
    // it was armed.
    a->deleteTimer(0, "delete all timers (authDone)");
    if (a->authStatus == AUTH_AUTHORIZED || a->authorisedByNwConfig) {
        // An interval of 0 passes this test, a negative one does not; the Wisp agent never arms
        // this timer.
        if (!qx_path_is_wisp_agent() && a->authInfo.praInterval >= 0) {
            // The timer module fires a timer of 0 seconds on every loop turn:
            // a reassessment due now is armed for one second (setupTimer).
            const int64_t left = a->remaining(CLOCK_PRA);
            a->setupTimer(SM_RC_TMO_PRA, left, "SM_RC_TMO_PRA");
            QX_LOG(QX_LOG_INFO, "SMP_authDone", "PRA INFO: PRA is enabled. PRA timer is started. Interval: %i seconds",
                   static_cast<int>(left));
        }
        a->authorisedByNwConfig = false;
    }
    if (a->authStatus == AUTH_AUTHORIZED) {
        a->buildAndSendPostureExitMsg();
        // An authorized outcome ends the reassessment. After a failed one the flag stays for the
        // steps that ask whether a reassessment is running.
        a->clearFlag(SF_PRA_RUNNING);
    }
    return SM_RC_SUCCESS;
}

uint32_t SMP_isAuthorized(WorkRequest* request)
{
    Authenticator* a = session(request);
    return a && a->authStatus == AUTH_AUTHORIZED ? SM_RC_YES : SM_RC_NO;
}

uint32_t SMP_setAuthFailed(WorkRequest* request)
{
    if (Authenticator* a = session(request))
        a->failAuthorisation();
    return SM_RC_SUCCESS;
}

uint32_t SMP_isGracePeriod(WorkRequest* request)
{
    Authenticator* a = session(request);
    return a && a->hasFlag(SF_GRACE) ? SM_RC_YES : SM_RC_NO;
}

uint32_t SMP_notifyPostureCmplFail(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_SUCCESS;
    a->buildAndSendPostureExitMsg();
    a->clearFlag(SF_FAIL_NWCFG);
    CAutomatedFERROCollector collector(1);
    collector.generateIfEnabled();
    return SM_RC_SUCCESS;
}

// Hands the policy to the posture process so that it can watch the dynamic items. A list with
// neither dynamic items nor dynamic audit items needs no watching, and that counts as success.
uint32_t SMP_initDynamicListen(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    // The started mark keeps repeated calls from posting the command twice.
    if (a->dynamicListenStarted || qx_path_is_wisp_agent() ||
        !(a->stepList.hasDynamicItems() || a->stepList.hasDynamicAuditItems()))
        return SM_RC_SUCCESS;
    if (!postCommand(a, MSG_SP_START_DYN_LSN, 0, a->authInfo.policy))
        return SM_RC_FAILURE;
    // Raised only after the command went out, so a failed post can be tried again by the next
    // call.
    a->dynamicListenStarted = true;
    return SM_RC_SUCCESS;
}

// A change seen while listening is treated as the start of a reassessment: the session is
// authorized again, carries SF_PRA_RUNNING, and may start listening anew once the checks are done.
uint32_t SMP_handleDynamicUpdate(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    // Must come before setFlag, which it would otherwise undo.
    a->clearAllFlags();
    a->authStatus = AUTH_AUTHORIZED;
    a->setFlag(SF_PRA_RUNNING);
    a->dynamicListenStarted = false;
    // Without periodic reassessment no failure action applies from the server's settings, so
    // remediation is chosen; SMP_chk4PRAAction then returns 27 if the dynamic check fails.
    if (!a->praEnabled())
        a->authInfo.praFailureAction = PRA_ACTION_REMEDIATE;
    return SM_RC_SUCCESS;
}

uint32_t SMP_chk4Exit(WorkRequest* request)
{
    Authenticator* a = session(request);
    return a && a->authStatus == AUTH_LOGGED_OUT ? SM_RC_YES : SM_RC_NO;
}

uint32_t SMP_sndIPConfigReq(WorkRequest* request)
{
    Authenticator* a = session(request);
    // One positive delay is enough: release 0 with renew 5 sends the request and gives 72. With
    // both at 0, or no session, nothing is sent and the result is 73.
    if (a && (a->authInfo.logoutIpReleaseDelay > 0 || a->authInfo.logoutIpRenewDelay > 0)) {
        a->sendIPConfig("release_renew");
        return 72;
    }
    return 73;
}

uint32_t SMP_exitRequested(WorkRequest* request)
{
    Authenticator* a = session(request);
    // A policy that wants monitoring holds the exit back. SMP_handleMonitorResp lowers
    // SF_MONITOR_POLICY for the Wisp agent, after which this test can pass.
    if (a && a->hasFlag(SF_EXIT_REQUESTED) && !a->hasFlag(SF_MONITOR_POLICY)) {
        QX_LOG(QX_LOG_INFO, "SMP_exitRequested", "Quitting Lumeno Web Agent. Good Bye!");
        a->postText(MSG_SP_RECYCLE_POSTURE, "terminate");
    }
    return SM_RC_SUCCESS;
}

// ---- monitoring -----------------------------------------------------------

uint32_t SMP_startMonitor(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    const bool stealthWisp = IsStealthWispAgent();
    // Set even when no monitoring is wanted. SMP_handleMonitorResp and SMP_exitRequested read it
    // later to bring the agent to its end.
    if (stealthWisp)
        a->setFlag(SF_EXIT_REQUESTED);
    // The step list keeps the policy's request across a reassessment, which
    // clears the session flags.
    if (!(a->hasFlag(SF_MONITOR_POLICY) || a->stepList.monitoringRequested()))
        return stealthWisp ? 535u : static_cast<uint32_t>(SM_RC_SUCCESS);
    // Three cases follow. Time left on the clock: only a timer is armed for the rest. No time left
    // and no monitor: one is started. No time left and a monitor running: nothing is done.
    const int64_t left = a->remaining(CLOCK_MONITOR);
    if (left > 0) {
        a->setupTimer(SM_RC_TMO_MONITOR, left, "SM_RC_TMO_MONITOR");
    } else if (!a->monitorRunning) {
        if (!postCommand(a, MSG_SP_START_MONITOR, 0, a->authInfo.policy))
            return SM_RC_FAILURE;
        // The mark and the clock change only after the start command went out; after a failed post
        // the next call finds the state unchanged and tries again.
        a->monitorRunning = true;
        a->restartClock(CLOCK_MONITOR);
    }
    return SM_RC_SUCCESS;
}

// Wraps the monitor's own report in a packet and posts it to the same reportPath as a posture
// report, but leaves reportSent and SF_REPORT_SENT alone.
uint32_t SMP_sendMonitorReport(WorkRequest* request)
{
    const char* fn = "SMP_sendMonitorReport";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgPostureResult result;
    if (decodeMessage(a, result, fn, "Failed to parse monitor report message: %d") != 0)
        return SM_RC_FAILURE;
    std::string body;
    if (!a->bldMonitorReport(body, result.report))
        return SM_RC_FAILURE;
    if (a->buildAndSendHttpMsg(a->postureUrl(a->reportPath), body, 1) != 0)
        return SM_RC_FAILURE;
    return SM_RC_SUCCESS;
}

uint32_t SMP_handleMonitorResp(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    // An agent that is to exit needs the answer no more: it is not parsed, and lowering the flag
    // lets SMP_exitRequested end the posture process.
    if (qx_path_is_wisp_agent() && a->hasFlag(SF_EXIT_REQUESTED)) {
        a->clearFlag(SF_MONITOR_POLICY);
        return 535;
    }
    if (a->parsePostureData() != PARSE_OK) {
        QX_LOG(QX_LOG_ERROR, "SMP_handleMonitorResp", "Failed to parse monitor response");
        // Lets SMP_startMonitor start the monitor again, now at the slower pace set below.
        a->monitorRunning = false;
        // Half as long again, up to the longest interval there is.
        const int64_t slower = int64_t{a->authInfo.monitoringInterval} * 3 / 2;
        // An interval of 60 becomes 90. The product is formed in 64 bits because 2,000,000,000 * 3
        // does not fit 32; its result, 3,000,000,000, is cut to INT32_MAX so that the cast cannot
        // turn it negative.
        a->authInfo.monitoringInterval = static_cast<int32_t>(std::min<int64_t>(slower, INT32_MAX));
    }
    // During a reassessment the posture process is busy with its checks and is not reset from
    // here.
    if (!a->hasFlag(SF_PRA_RUNNING))
        a->postText(MSG_SP_RECYCLE_POSTURE, "soft_reset");
    return SM_RC_SUCCESS;
}

// ---- reassessment ---------------------------------------------------------

uint32_t SMP_beginPRA(WorkRequest* request)
{
    const char* fn = "SMP_beginPRA";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    // Done ahead of the tests, so a reassessment that is refused below leaves no timer behind
    // either.
    a->deleteTimer(SM_RC_TMO_PRA, "stop PRA timer");
    if (!a->praEnabled()) {
        QX_LOG(QX_LOG_INFO, fn, "PRA INFO: PRA is not initiated as PRA processing is not enabled.");
        return 20;
    }
    if (a->authInfo.userKey.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "PRA INFO: PRA is NOT started: No user key is available.");
        return SM_RC_FAILURE;
    }
    a->resetClock(CLOCK_SESSION);
    a->resetClock(CLOCK_PRA);
    a->authStatus = AUTH_AUTHORIZED;
    // Wipes the marks of the last assessment, so SF_PRA_RUNNING has to be set after it. From then
    // on that flag silences the slide-up in SMP_initCheck and selects the report format in
    // SMP_sndVOKPosture.
    a->clearAllFlags();
    a->authInfo.clearLegacySession();
    a->luasRemediating = false;
    a->postureRestarted = false;
    a->setFlag(SF_PRA_RUNNING);
    QX_LOG(QX_LOG_INFO, fn, "PRA INFO: PRA is starting.");
    return SM_RC_SUCCESS;
}

// Empties the step list so that no result of the last assessment counts in the new one, and lowers
// the run mark so that monitoring can be started again afterwards.
uint32_t SMP_initPRACheck(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->monitorRunning = false;
    a->stepList.clear();
    return SM_RC_SUCCESS;
}

// Sorts a server error only while a reassessment runs: 5071 gives 59 and 5009 gives 60. Any other
// status, or an error outside a reassessment, is a plain failure.
uint32_t SMP_chkSvrErrorDuringPRA(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a || !a->hasFlag(SF_PRA_RUNNING))
        return SM_RC_FAILURE;
    if (a->statusCode() == 5071)
        return 59;
    if (a->statusCode() == 5009)
        return 60;
    return SM_RC_FAILURE;
}

uint32_t SMP_procPRAError(WorkRequest* request)
{
    Authenticator* a = session(request);
    return a && a->statusCode() == 5070 ? 53 : 52;
}

uint32_t SMP_notifyPraFailure(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_SUCCESS;
    // Withdraws the authorization before the user is told, so the session is already in its failed
    // state when the status goes out.
    a->failAuthorisation();
    a->errorKind = "generic_emergency";
    a->clearFlag(SF_SERVER_ERROR);
    a->sendUIStatus(tr("Reassessment failed"), "", -1, 7, 1, -1, 0, 0, 1);
    return SM_RC_SUCCESS;
}

uint32_t SMP_cmplPRA(WorkRequest* request)
{
    const char* fn = "SMP_cmplPRA";
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    // The old timer goes first; the clock then decides whether a new one is armed, so at most one
    // reassessment timer is pending. With 30 seconds left it is armed for 30, with 0 none is.
    a->deleteTimer(SM_RC_TMO_PRA, "SM_RC_TMO_PRA");
    const int64_t left = a->remaining(CLOCK_PRA);
    if (left < 1) {
        a->clearFlag(SF_PRA_RUNNING);
        QX_LOG(QX_LOG_INFO, fn, "PRA INFO: PRA processsing completed. PRA disabled.");
    } else {
        a->setupTimer(SM_RC_TMO_PRA, left, "SM_RC_TMO_PRA");
        QX_LOG(QX_LOG_INFO, fn, "PRA INFO: PRA processsing completed. Retry interval: %i seconds",
               static_cast<int>(left));
    }
    return SM_RC_SUCCESS;
}

// Ends the running reassessment and its timer but leaves the reassessment clock and the
// authorization as they are.
uint32_t SMP_stopPRA(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_SUCCESS;
    QX_LOG(QX_LOG_INFO, "SMP_stopPRA", "PRA INFO: PRA is being stopped");
    a->deleteTimer(SM_RC_TMO_PRA, "stop PRA timer");
    a->clearFlag(SF_PRA_RUNNING);
    return SM_RC_SUCCESS;
}

uint32_t SMP_setAuthPRAFailed(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_SUCCESS;
    // This action logs the session off with a status of its own; failAuthorisation() is not called
    // for it.
    if (a->authInfo.praFailureAction == PRA_ACTION_OTHER)
        a->authStatus = AUTH_PRA_LOGOFF;
    else
        a->failAuthorisation();
    return SM_RC_SUCCESS;
}

// ---- usage policy ---------------------------------------------------------

uint32_t SMP_sndNWPolicy(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    a->sendUIStatus(tr("Network Acceptable Use Policy"), "", 94, qx_path_is_wisp_agent() ? 15 : 1);
    TavMsgPopup popup;
    popup.Style = 6;
    popup.StepNumber = -1;
    popup.Text = a->authInfo.usagePolicy;
    popup.ButtonCount = 2;
    // Values and labels belong together by position, and their number must match ButtonCount. The
    // values come back as ButtonValue in SMP_parseNpaResp: 3 for Accept, 4 for Reject.
    popup.ButtonValues = {3, 4};
    popup.ButtonLabels = {tr("Accept"), tr("Reject")};
    return a->post(MSG_SU_POPUP, popup) ? SM_RC_SUCCESS : SM_RC_FAILURE;
}

uint32_t SMP_visitNWPolicy(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    const std::string& text = a->authInfo.usagePolicy;
    (void)text;
    return SM_RC_SUCCESS;
}

uint32_t SMP_parseNpaResp(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    TavMsgPopupReply reply;
    if (decodeMessage(a, reply, "SMP_parseNpaResp", "Failed to parse popup reply data: %d") != 0)
        return SM_RC_FAILURE;
    // Answers 3 and 4 leave a flag that SMP_sndVOKNWPolicyResp and SMP_chkUserAction rely on.
    // Value 5 changes nothing and gives 13, the code SMP_getPktType uses for a usage policy
    // packet.
    switch (reply.ButtonValue) {
    case 3:
        a->setFlag(SF_POLICY_ACCEPTED);
        return 30;
    case 4:
        a->setFlag(SF_POLICY_REJECTED);
        a->authStatus = AUTH_POLICY_REJECTED;
        return 31;
    case 5: return 13;
    default: return SM_RC_FAILURE;
    }
}

uint32_t SMP_sndVOKNWPolicyResp(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    std::string body;
    // Only the accept flag is asked, so a session without any answer is reported as a rejection.
    const bool built = a->hasFlag(SF_POLICY_ACCEPTED) ? a->bldPolicyAcceptPkt(body) : a->bldPolicyRejectPkt(body);
    // The build is tested first, so a packet that could not be built is never sent.
    if (!built || a->buildAndSendHttpMsg(a->postureUrl(a->policyAnswerPath), body, 0) != 0)
        return SM_RC_FAILURE;
    a->reportSent = true;
    return SM_RC_SUCCESS;
}

// Deletes the session timer and its two warnings by name. Timer 0 would take the reassessment
// timer along with them.
uint32_t SMP_cancelSessionTmr(WorkRequest* request)
{
    if (Authenticator* a = session(request)) {
        a->deleteTimer(SM_RC_TMO_SESSION, "cancel session timer");
        a->deleteTimer(SM_RC_TMO_SESSION_WARN_1, "cancel session timer warn 1");
        a->deleteTimer(SM_RC_TMO_SESSION_WARN_2, "cancel session timer warn 2");
    }
    return SM_RC_SUCCESS;
}

// Repeats the user's decision from the session flag with the same codes as SMP_parseNpaResp; no
// answer counts as a rejection.
uint32_t SMP_chkUserAction(WorkRequest* request)
{
    Authenticator* a = session(request);
    if (!a)
        return SM_RC_FAILURE;
    return a->hasFlag(SF_POLICY_ACCEPTED) ? 30 : 31;
}

// Leaves the session as button 4 in SMP_parseNpaResp does, but needs no popup reply, so it also
// fits a policy that was never answered.
uint32_t SMP_rejectPolicy(WorkRequest* request)
{
    if (Authenticator* a = session(request)) {
        a->setFlag(SF_POLICY_REJECTED);
        a->authStatus = AUTH_POLICY_REJECTED;
    }
    return SM_RC_SUCCESS;
}
