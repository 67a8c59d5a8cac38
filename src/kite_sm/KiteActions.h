// The discovery machine's actions. Each takes the engine's work request, whose
// session object is the KiteManager, and returns a result that the
// transition table maps to the next state and event.
#pragma once

#include <cstdint>

#include "SM/SMObj.h"

class KiteManager;

namespace kite_actions {

// Results of the machine's own rows.
enum KiteResult : uint32_t {
    KT_RC_BYPASS_DOWNLOADER = 32,
    KT_RC_RUN_DOWNLOADER = 33,
    KT_RC_FAIL_OPEN = 34,
    KT_RC_DOWNLOADER_DONE = 516,
    KT_RC_DOWNLOADER_PROGRESS = 517,
    KT_RC_UPGRADE = 518,
    KT_RC_DOWNLOAD_FILE = 519,
    KT_RC_DECIDE_AGAIN = 524,
    KT_RC_COMPLIANT = 525,
    KT_RC_NOT_COMPLIANT = 528,
    KT_RC_REDISCOVER = 538,
};

// The request's KiteManager; null ("Bad workrequest") for any other object.
KiteManager* checkDataIntegrity(WorkRequest* request);

}  // namespace kite_actions

uint32_t SMS_noop(WorkRequest* request);
uint32_t SMS_resyncUI(WorkRequest* request);
uint32_t SMS_resyncUI2(WorkRequest* request);
uint32_t SMS_handleNwChange(WorkRequest* request);
uint32_t SMS_certReq(WorkRequest* request);
uint32_t SMS_certRes(WorkRequest* request);
uint32_t SMS_restartSearch(WorkRequest* request);
uint32_t SMS_enterUnknown(WorkRequest* request);
uint32_t SMS_handleTimeout(WorkRequest* request);
uint32_t SMS_newSession(WorkRequest* request);
uint32_t SMS_initSearching(WorkRequest* request);
uint32_t SMS_bypassDownloader(WorkRequest* request);
uint32_t SMS_invokeDownloaderPlugin(WorkRequest* request);
uint32_t SMS_invokeDownloaderPluginComplete(WorkRequest* request);
uint32_t SMS_downloadFileComplete(WorkRequest* request);
uint32_t SMS_initNwChange(WorkRequest* request);
uint32_t SMS_downloaderPluginCallback(WorkRequest* request);
uint32_t SMS_certResponseDownloadFile(WorkRequest* request);
uint32_t SMS_newPostureSession(WorkRequest* request);
uint32_t SMS_postureReturn(WorkRequest* request);
uint32_t SMS_handleExit(WorkRequest* request);
uint32_t SMS_enterAuthorizedFromUnknown(WorkRequest* request);
uint32_t SMS_enterBlocked(WorkRequest* request);
uint32_t SMS_enterFailopen(WorkRequest* request);
