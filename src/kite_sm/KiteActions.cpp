// The discovery machine's actions: the search status and its timer, the
// status texts of the runner, a new session and the downloader decision, the
// downloader's run and its callbacks, the certificate prompts, the start of
// the posture session and how that session ended.
#include "kite_sm/KiteActions.h"

#include <list>
#include <string>

#include "kite_sm/KiteManager.h"
#include "libcommon/gettext/qx_gettext.h"
#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "libcommoncpp/UserSession.h"
#include "libtavcommon/LocalPolicy.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"

using namespace kite_actions;

namespace {

const char kSearchTimerName[] = "SM_RC_TMO_SEARCHING";
const uint32_t kSearchSeconds = 30;

// Step status kinds the discovery machine shows.
const int32_t kStatusRunning = 3;
const int32_t kStatusNoServer = 6;
const int32_t kStatusFailed = 7;
const int32_t kCompliantUnknown = 3;

std::string tr(const char* text) { return qx_gettext_locale(text, GetLULocale().c_str()); }

template <class T>
int decode(KiteManager* k, T& out, const char* fn, const char* format) {
    const int rc = out.Decode(k->getPayload());
    if (rc != 0) qx_log(QX_LOG_ERROR, 0, __FILE__, fn, __LINE__, format, rc);
    return rc;
}

void searching(KiteManager* k) {
    k->sendUIStatus(tr("Searching for policy server."), tr("This could take up to 30 seconds."), kCompliantUnknown, -1,
                    kStatusRunning, 0, 0, 0, 0);
}

void noServer(KiteManager* k) {
    k->sendUIStatus(tr("No policy server detected."), tr("Default network access is in effect."), kCompliantUnknown,
                    -1, kStatusNoServer, 0, 0, 0, 1);
}

void failed(KiteManager* k, const std::string& d1, const std::string& d2 = "", int32_t restartable = 0) {
    k->sendUIStatus(d1, d2, kCompliantUnknown, -1, kStatusFailed, 0, 0, restartable, 1);
}

void deleteSearchTimer(KiteManager* k) {
    k->timerPrc(MSG_SH_S_DEL_TIMER, SM_RC_TMO_SEARCHING, 0, "delete searching timer");
}

}  // namespace

KiteManager* kite_actions::checkDataIntegrity(WorkRequest* request) {
    SMObj* obj = request ? request->obj : nullptr;
    if (!obj || obj->getKind() != SM_KIND_KITE) {
        QX_LOG(QX_LOG_ERROR, "SMNavKite::checkDataIntegrity", "Bad workrequest");
        return nullptr;
    }
    return static_cast<KiteManager*>(obj);
}

uint32_t SMS_noop(WorkRequest*) { return SM_RC_SUCCESS; }

uint32_t SMS_resyncUI(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    k->resendUIStatus();
    k->SendUIHeadendFQDN();
    k->sendUIOpswatSDKVersion();
    k->sendUIEmptyLists();
    if (k->certPromptPending) k->resendUICertRequest();
    return SM_RC_SUCCESS;
}

uint32_t SMS_resyncUI2(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    k->SendUIHeadendFQDN();
    k->sendUIOpswatSDKVersion();
    if (k->certPromptPending) k->resendUICertRequest();
    return SM_RC_SUCCESS;
}

uint32_t SMS_handleNwChange(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    const std::string& text = k->getPayload();
    if (text.empty()) {
        if (k->searchTimedOut)
            noServer(k);
        else
            searching(k);
        return SM_RC_SUCCESS;
    }
    const size_t lf = text.find('\n');
    const std::string first = text.substr(0, lf);
    const std::string second = lf == std::string::npos ? "" : text.substr(lf + 1);
    k->sendUIStatus(first, second.substr(0, second.find('\n')), kCompliantUnknown, -1, kStatusNoServer, 0, 0, 0, 1);
    if (!k->searchTimedOut) deleteSearchTimer(k);
    return SM_RC_SUCCESS;
}

uint32_t SMS_certReq(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    TavMsgCertRequest prompt;
    if (decode(k, prompt, "SMS_certReq", "failed to parse popup data: %d") != 0) return SM_RC_FAILURE;
    k->sendUICertRequest(prompt);
    k->certPromptPending = true;
    return SM_RC_SUCCESS;
}

uint32_t SMS_certRes(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    TavMsgCertReply reply;
    if (decode(k, reply, "SMS_certRes", "failed to parse popup data: %d") != 0) return SM_RC_FAILURE;
    // The user interface answers the posture machine's prompts with the same
    // message: only an answer to this machine's prompt is passed on.
    if (!k->certPromptPending) return SM_RC_SUCCESS;
    k->forwardCertReply(MSG_SN_HTTP_CERT_RESPONSE, reply);
    k->certPromptPending = false;
    return SM_RC_SUCCESS;
}

uint32_t SMS_restartSearch(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    k->restartSearch();
    return SM_RC_SUCCESS;
}

uint32_t SMS_enterUnknown(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    QX_LOG(QX_LOG_DEBUG, "SMS_enterUnknown", "SETUP SM_RC_TMO_SEARCHING timer");
    k->timerPrc(MSG_SH_S_SETUP_TIMER, SM_RC_TMO_SEARCHING, kSearchSeconds, kSearchTimerName);
    k->searchTimedOut = false;
    k->sendUIHeadendName("");
    k->sendUIEmptyLists();
    k->sendUIOpswatSDKVersion();
    searching(k);
    return SM_RC_SUCCESS;
}

uint32_t SMS_handleTimeout(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    TavMsgTimer timer;
    if (decode(k, timer, "SMS_handleTimeout", "failed to parse SM Timer data: %d") != 0) return SM_RC_FAILURE;
    return static_cast<uint32_t>(timer.return_code);
}

uint32_t SMS_initSearching(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    deleteSearchTimer(k);
    k->searchTimedOut = true;
    noServer(k);
    return SM_RC_SUCCESS;
}

uint32_t SMS_newSession(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    k->newSessionPending = true;
    if (!k->searchTimedOut) deleteSearchTimer(k);
    k->searchTimedOut = false;
    if (k->handleNewSession() != 0) return SM_RC_FAILURE;
    k->SendUIHeadendFQDN();
    return SM_RC_SUCCESS;
}

uint32_t SMS_bypassDownloader(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    k->newSessionPending = false;
    if (LocalPolicy().GetBypassDownloader()) {
        QX_LOG(QX_LOG_INFO, "SMS_bypassDownloader", "Bypass downloader, set in LU local policy file");
        return KT_RC_BYPASS_DOWNLOADER;
    }
    return KT_RC_RUN_DOWNLOADER;
}

uint32_t SMS_invokeDownloaderPlugin(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    return k->downloaderInvoke() != 0 ? SM_RC_FAILURE : SM_RC_SUCCESS;
}

uint32_t SMS_invokeDownloaderPluginComplete(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    TavMsgPostureCommand command;
    if (decode(k, command, "SMS_invokeDownloaderPluginComplete", "Failed to decode ipc message.") != 0)
        return SM_RC_FAILURE;
    if (command.item == -3) {
        failed(k, tr("Failed to load downloader plugin."));
        return KT_RC_FAIL_OPEN;
    }
    if (command.item == -1) {
        failed(k, tr("Failed to invoke downloader plugin."));
        return SM_RC_FAILURE;
    }
    k->sendUIStatus(tr("Checking for product updates..."), "", kCompliantUnknown, 0, kStatusRunning, 0, 0, 0, 0);
    return SM_RC_SUCCESS;
}

uint32_t SMS_downloadFileComplete(WorkRequest* request) {
    const char* fn = "SMS_downloadFileComplete";
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    TavMsgHttpResponse response;
    if (decode(k, response, fn, "failed to parse http download reponse: %d") != 0) return SM_RC_FAILURE;
    if (response.success == 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to download file: %s", k->requestedFile.c_str());
        failed(k, tr("Failed to retrieve downloader from policy server"), tr("Contact your administrator"), 1);
    } else if (response.success == -1) {
        QX_LOG(QX_LOG_ERROR, fn, "Cert failure - failed to download file: %s", k->requestedFile.c_str());
        failed(k, tr("Failed to retrieve downloader from secure policy server"), tr("Contact your administrator"), 1);
    }
    k->downloaderCompleteFileDownload(response.success == 1);
    return SM_RC_SUCCESS;
}

uint32_t SMS_initNwChange(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    k->interfaceChanged = true;
    return SM_RC_SUCCESS;
}

uint32_t SMS_downloaderPluginCallback(WorkRequest* request) {
    const char* fn = "SMS_downloaderPluginCallback";
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    TavMsgDownloaderCallback cb;
    if (decode(k, cb, fn, "failed to parse downloader plugin callback data: %d") != 0) return SM_RC_FAILURE;
    if (cb.name == "DownloadFile") {
        k->requestedFile = cb.local_path;
        return KT_RC_DOWNLOAD_FILE;
    }
    if (cb.name == "ProgressMessage") {
        k->sendUIStatus(cb.status_message, "", kCompliantUnknown, cb.percent, kStatusRunning, 0, 0, 0, 0);
        return KT_RC_DOWNLOADER_PROGRESS;
    }
    if (cb.name != "InvokeDownloaderComplete") {
        QX_LOG(QX_LOG_ERROR, fn, "invalid downloader plugin callback: %s", cb.name.c_str());
        return SM_RC_FAILURE;
    }

    std::string d1, d2;
    bool show = true;
    switch (cb.result) {
        case -9: d1 = "Second instance of downloader detected."; d2 = "Marking download as complete."; break;
        case -8: d1 = "Untrusted Policy Server"; d2 = "Cancelled by the user"; break;
        case -7:
            show = false;
            k->sendUIPrefRefresh();
            break;
        case -6: d1 = "Failed to retrieve file."; break;
        case -4: d1 = "Failed to launch downloader."; break;
        case 0: d1 = "Update complete."; break;
        case -3:
        case 1: show = false; break;
        default: d1 = "Unknown error."; break;
    }
    if (k->downloadCertDeclined) {
        k->downloadCertDeclined = false;
        show = false;
    }
    if (show)
        k->sendUIStatus(tr(d1.c_str()), d2.empty() ? "" : tr(d2.c_str()), kCompliantUnknown, -1,
                        cb.result == 0 ? kStatusRunning : kStatusFailed, 0, 0, 0, cb.result == -9 ? 0 : 1);

    uint32_t result;
    switch (cb.result) {
        case 1:
            QX_LOG(QX_LOG_INFO, fn, "Need exit and upgrade to the new version");
            result = KT_RC_UPGRADE;
            break;
        case 0:
            QX_LOG(QX_LOG_INFO, fn, "No upgrade needed.");
            result = KT_RC_DOWNLOADER_DONE;
            break;
        case -9:
            QX_LOG(QX_LOG_INFO, fn, "Second instance of downloader detected. No upgrade needed.");
            result = KT_RC_DOWNLOADER_DONE;
            break;
        case -7:
            QX_LOG(QX_LOG_DEBUG, fn, "Unblock untrusted policy sever connections");
            result = KT_RC_REDISCOVER;
            break;
        default:
            QX_LOG(QX_LOG_ERROR, fn, "Error encountered calling downloader. err=%d, status=%s", cb.result,
                   cb.status_message.c_str());
            result = SM_RC_FAILURE;
            break;
    }
    if (k->interfaceChanged) {
        k->interfaceChanged = false;
        result = KT_RC_REDISCOVER;
    }
    return result;
}

uint32_t SMS_certResponseDownloadFile(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    TavMsgCertReply reply;
    if (decode(k, reply, "SMS_certResponseDownloadFile", "failed to parse popup data: %d") != 0) return SM_RC_FAILURE;
    // As in SMS_certRes: an answer to another machine's prompt is not the downloader's.
    if (!k->certPromptPending) return SM_RC_SUCCESS;
    if (!reply.bConnect) {
        k->downloaderCompleteFileDownload(false);
        k->downloadCertDeclined = true;
    } else {
        k->forwardCertReply(MSG_SP_HTTP_CERT_RESPONSE, reply);
    }
    k->certPromptPending = false;
    return SM_RC_SUCCESS;
}

uint32_t SMS_newPostureSession(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    if (k->newSessionPending) return KT_RC_DECIDE_AGAIN;
    k->sendUIOpswatSDKVersion();
    return k->handleNewPostureSession() != 0 ? SM_RC_FAILURE : SM_RC_SUCCESS;
}

uint32_t SMS_postureReturn(WorkRequest* request) {
    const char* fn = "SMS_postureReturn";
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    TavMsgPostureExit exit;
    if (decode(k, exit, fn, "failed to posture exit status data: %d") != 0) return SM_RC_FAILURE;
    const std::string& s = exit.status;
    if (s == "authorized") return KT_RC_COMPLIANT;
    // A reassessment that ended in a log-off left the endpoint without access.
    if (s == "auth_failed" || s == "cancelled" || s == "auth_pralogoff") return KT_RC_NOT_COMPLIANT;
    if (s == "quarantined" || s == "logoff_quarantine" || s == "disconnected" || s == "exited" || s == "intf_changed")
        return SM_RC_SUCCESS;
    if (s == "unknown")
        QX_LOG(QX_LOG_ERROR, fn, "unkown status received from posture: %s", s.c_str());
    else
        QX_LOG(QX_LOG_ERROR, fn, "wrong status received from posture: %s", s.c_str());
    return SM_RC_FAILURE;
}

uint32_t SMS_handleExit(WorkRequest* request) {
    KiteManager* k = checkDataIntegrity(request);
    if (!k) return SM_RC_FAILURE;
    k->downloaderUnload();
    return SM_RC_SUCCESS;
}

uint32_t SMS_enterAuthorizedFromUnknown(WorkRequest* request) {
    return checkDataIntegrity(request) ? SM_RC_SUCCESS : SM_RC_FAILURE;
}

uint32_t SMS_enterBlocked(WorkRequest* request) { return checkDataIntegrity(request) ? SM_RC_SUCCESS : SM_RC_FAILURE; }

uint32_t SMS_enterFailopen(WorkRequest* request) {
    return checkDataIntegrity(request) ? SM_RC_SUCCESS : SM_RC_FAILURE;
}
