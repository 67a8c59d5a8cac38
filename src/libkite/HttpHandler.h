// The HTTP request executor of a network module. The state machines and the
// posture module never open connections: they post a request message, and
// the handler sends it through its own HttpConnection on the loop thread,
// retries it while the transport fails, puts an untrusted server certificate
// to the user and posts the response back.
//
// At most one request is pending per process. It ends with a response
// (success, failure, cancellation by a newer request) or with a certificate
// prompt, whose answer either sends it again or ends it.
//
// Loop thread only; a request blocks the loop for its duration.
#pragma once

#include <cstdint>
#include <string>

#include "libcommon/eventloop/eventloop.h"
#include "libtavcommon/HttpConnection.h"
#include "messages/tav_payloads.h"
#include "module/TavMsg.h"

class HttpHandler {
public:
    HttpHandler();
    ~HttpHandler();
    HttpHandler(const HttpHandler&) = delete;
    HttpHandler& operator=(const HttpHandler&) = delete;

    // A message of the network module's sub-unit 2.
    void processMessage(const TavMsg& message);

    // The process-wide marks that make certificate failures end as plain
    // failures without a prompt: the user refused a certificate (keepMeSafe)
    // or went on without importing it (certAccepted).
    static bool keepMeSafe();
    static bool certAccepted();
    // A restart of discovery forgets that the user went on.
    static void clearCertAccepted();

    // Sends the pending request; also the retry timer's work.
    void performHttpTask();

    HttpConnection& getConnection() { return connection; }

private:
    // A new request: answers a different pending one first, then sends it.
    bool parseIncomingData(uint32_t type, const std::string& payload);
    // The user's answer to a certificate prompt: true when the request goes
    // out again.
    bool parseCertIncomingData(const std::string& payload);
    void createOutgoingHTTPSCertMsg();

    // Posts the response to the requester and ends the pending request.
    void respond(int32_t success, const std::string& pkt);
    void sendResponse(uint32_t requestType, const TavMsgHttpResponse& response);
    void cancelRetry();
    static void retryCallback(void* argument, int kind, loop_event* event);

    loop_event* retryTimer = nullptr;
    uint32_t attempts = 0;  // retransmissions made to the current server
    HttpConnection connection;
    TavMsgHttpRequest pending;  // its url is empty when nothing is pending
    uint32_t pendingType = 0;   // MSG_SN_HTTP_REQUEST or MSG_PN_HTTP_REQUEST
    std::string pendingPayload;
    // The scheme, host and port of the last request sent, for the attempts.
    std::string lastBaseUrl;
    // A certificate prompt is out for the kept request; its style (1: the
    // user may accept it).
    bool promptOutstanding = false;
    int32_t promptStyle = 0;
};
