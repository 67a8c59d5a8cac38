#include "libkite/HttpHandler.h"

#include "libcommon/gettext/qx_gettext.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommoncpp/StringUtils.h"
#include "libcommoncpp/UserSession.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/ConfigData.h"
#include "libtavcommon/LocalPolicy.h"
#include "libtavcommon/Preferences.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"

namespace {

bool g_keepMeSafe = false;
bool g_certAccepted = false;

struct CertProblem {
    uint32_t bit;
    const char* text;
};

constexpr CertProblem kCertProblems[] = {
    {0x1, "Can't access Certificate Revocation List."},
    {0x2, "Certificate is invalid."},
    {0x4, "Certificate is revoked."},
    {0x8, "Certificate is not trusted."},
    {0x10, "Certificate Name mismatched."},
    {0x20, "Certificate is expired or not yet valid."},
    {0x40, "Certificate has wrong usage."},
    {0x80000000u, "Error loading SSL libraries."},
};

uint32_t config_number(int key) {
    int value = 0;
    ConfigData().GetConfigData(key, &value);
    return value < 0 ? 0u : static_cast<uint32_t>(value);
}

template <class Payload>
void post_logged(uint32_t type, const Payload& payload, const char* fn) {
    std::string encoded, text;
    if (payload.Encode(encoded) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to encode %s", msgTypeToString(type));
        return;
    }
    GlobalUtil::postMessage(TavMsg(type, encoded));
    payload.ToText(text);
    // Responses carry the session's keys and policies.
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn, "%s, %s", msgTypeToString(type), text.c_str());
}

}  // namespace

HttpHandler::HttpHandler() {
    retryTimer = event_loop_add_timer(&HttpHandler::retryCallback, this, -1);
    event_set_active(retryTimer, 0);
}

HttpHandler::~HttpHandler() {
    if (retryTimer) event_delete(retryTimer);
}

bool HttpHandler::keepMeSafe() { return g_keepMeSafe; }
bool HttpHandler::certAccepted() { return g_certAccepted; }
void HttpHandler::clearCertAccepted() { g_certAccepted = false; }

void HttpHandler::retryCallback(void* argument, int, loop_event*) {
    if (argument) static_cast<HttpHandler*>(argument)->performHttpTask();
}

void HttpHandler::cancelRetry() {
    if (!retryTimer) return;
    event_set_interval(retryTimer, -1);
    event_set_active(retryTimer, 0);
}

void HttpHandler::processMessage(const TavMsg& message) {
    switch (message.type) {
        case MSG_SN_HTTP_REQUEST:
        case MSG_PN_HTTP_REQUEST: parseIncomingData(message.type, message.payload); break;
        case MSG_SN_HTTP_CERT_RESPONSE:
        case MSG_PN_HTTP_CERT_RESPONSE:
            if (parseCertIncomingData(message.payload)) performHttpTask();
            break;
        case MSG_SN_CLEAR_CERTIFICATES: cert_map_clear(); break;
        case MSG_SN_RESET_KEEPMESAFE:
            g_keepMeSafe = false;
            g_certAccepted = false;
            break;
        default:
            QX_LOG(QX_LOG_ERROR, "HttpHandler::processMessage", "Invalid intermodule message %s",
                   msgTypeToString(message.type));
            break;
    }
}

bool HttpHandler::parseIncomingData(uint32_t type, const std::string& payload) {
    const char* fn = "HttpHandler::parseIncomingData";
    if (!pending.url.empty() && payload != pendingPayload)
        respond(0, "Cancel pending request to " + pending.url);

    // A payload that does not decode leaves nothing half-filled behind.
    TavMsgHttpRequest request;
    const int rc = request.Decode(payload);
    if (rc != 0) {
        QX_LOG(QX_LOG_WARN, fn, "Failed to decode request: %d", rc);
        return false;
    }
    // The same request again (a sender repeating itself) does not cancel itself.
    if (Url::GetBaseUrl(request.url) != lastBaseUrl) attempts = 0;
    lastBaseUrl = Url::GetBaseUrl(request.url);
    pending = request;
    pendingType = type;
    pendingPayload = payload;
    // A new request takes the place of one that waited for the user.
    promptOutstanding = false;
    performHttpTask();
    return true;
}

void HttpHandler::respond(int32_t success, const std::string& pkt) {
    TavMsgHttpResponse response;
    response.success = success;
    response.pkt = pkt;
    response.type = pending.type;
    const uint32_t requestType = pendingType;
    // The request is over: nothing is retried or answered for it again. The
    // attempts stay, so the same server is not retried until it answers.
    pending = TavMsgHttpRequest();
    cancelRetry();
    sendResponse(requestType, response);
}

void HttpHandler::sendResponse(uint32_t requestType, const TavMsgHttpResponse& response) {
    const uint32_t type = requestType == MSG_PN_HTTP_REQUEST ? MSG_NP_HTTP_RESPONSE : MSG_NS_HTTP_RESPONSE;
    post_logged(type, response, "HttpHandler::sendResponse");
}

void HttpHandler::performHttpTask() {
    const char* fn = "HttpHandler::performHttpTask";
    cancelRetry();
    if (pending.url.empty()) return;

    std::string body;
    int result;
    if (!pending.path.empty())
        result = connection.GetToFile(pending.url, 0, pending.path);
    else if (pending.method == "get")
        result = connection.Get(pending.url, 0, &body);
    else
        result = connection.Post(pending.url, &pending.pkt, 0, &body);

    if (result == HTTP_RESULT_OK) {
        attempts = 0;
        respond(1, body);
        return;
    }
    if (result == HTTP_RESULT_FAILED) {
        const uint32_t limit = config_number(kCfgRetransmissionLimit);
        if (attempts < limit) {
            ++attempts;
            QX_LOG(QX_LOG_DEBUG, fn, "Retransmission attempt %u of %u", attempts, limit);
            const uint64_t delay = static_cast<uint64_t>(config_number(kCfgRetransmissionDelay)) * 1000;
            event_set_interval(retryTimer, static_cast<int64_t>(delay));
            event_set_active(retryTimer, 1);
            return;
        }
        respond(0, "");
        return;
    }
    if (result == HTTP_RESULT_CERT_FAILED) {
        if (LocalPolicy().GetStrictCertificateTrust()) {
            respond(-1, "Cert failure on HTTP request. Strict certificate trust mode on");
        } else if (IsStealthMode()) {
            respond(-1, "Cert failure on HTTP request. Stealth mode has no recovery mechanism.");
        } else if (connection.isCertFatal() == 0) {
            respond(-1, "Cert failure on HTTP request. Fatal Error.");
        } else if (g_keepMeSafe || g_certAccepted) {
            respond(0, "");
        } else {
            // The request waits for the user's answer; its payload is kept
            // to send it again.
            pending.url.clear();
            createOutgoingHTTPSCertMsg();
        }
        return;
    }
    respond(0, "");
}

void HttpHandler::createOutgoingHTTPSCertMsg() {
    TavMsgCertRequest prompt;
    prompt.AllowCertImport = 0;
    prompt.ServerName = connection.host;
    uint32_t flags = 0;
    if (connection.getCertFailureReason(&flags) != 0) flags = 0;
    if (!qx_path_is_wisp_agent() && Preferences().GetBlockUntrustedCertificates()) {
        prompt.Style = 0;
    } else {
        prompt.Style = 1;
        const std::string locale = GetLULocale();
        for (const CertProblem& p : kCertProblems)
            if (flags & p.bit) prompt.CertProblems.push_back(qx_gettext_locale(p.text, locale.c_str()));
    }
    promptOutstanding = true;
    promptStyle = prompt.Style;
    uint32_t type = MSG_NS_HTTP_CERT_REQUEST;
    if (pendingType == MSG_PN_HTTP_REQUEST) {
        prompt.Destination = "posture";
        type = MSG_NP_HTTP_CERT_REQUEST;
    }
    post_logged(type, prompt, "HttpHandler::createOutgoingHTTPSCertMsg");
}

bool HttpHandler::parseCertIncomingData(const std::string& payload) {
    const char* fn = "HttpHandler::parseCertIncomingData";
    TavMsgCertReply reply;
    const int rc = reply.Decode(payload);
    if (rc != 0) {
        QX_LOG(QX_LOG_WARN, fn, "Failed to decode response: %d", rc);
        return false;
    }
    // The user interface answers every prompt with the same message, and it
    // reaches more than one machine: only the answer to the prompt that is
    // out counts, once.
    if (!promptOutstanding) {
        QX_LOG(QX_LOG_INFO, fn, "Certificate reply without an open prompt ignored");
        return false;
    }
    promptOutstanding = false;
    if (!reply.bConnect) {
        g_keepMeSafe = true;
        return false;
    }
    // A prompt shown as blocked by the preference cannot be accepted; going
    // on without the certificate cannot succeed either. Either way the
    // requester hears so instead of waiting for an answer.
    if (promptStyle == 0 || !reply.bImportCert) {
        if (promptStyle == 0)
            g_keepMeSafe = true;
        else
            g_certAccepted = true;
        if (pending.Decode(pendingPayload) == 0) respond(0, "");
        return false;
    }
    cert_map_add(connection.host, connection.port, connection.serverCertThumbprint, connection.serverCertAlgorithm);
    connection.setAcceptedCert(reply.bUnblock);
    TavMsgHttpRequest request;
    if (request.Decode(pendingPayload) != 0) return false;
    pending = request;
    return true;
}
