// The HTTP connection of the discovery probes and of every exchange with the
// policy server, and the process-wide state that all connections share.
//
// A discovery target owns one connection for its probes (on worker threads of
// the task runner); the HTTP request executor owns one for the requests of
// both state machines (on the loop thread). Each object serves one request at
// a time, on one thread at a time.
//
// Two process-local mutexes guard the shared state: the discovery mutex (the
// map of URLs probed in this discovery round and the legacy head-end list) and
// the certificate mutex (the pinned-certificate maps). No code holds both at
// once. Each mutex function returns the mutex layer's result, 0 on success.
#pragma once

#include <cstdint>
#include <string>

struct qx_transport_handle;

// Bits of the flags of Get, GetToFile and Post.
enum HttpRequestFlags : uint32_t {
    HTTP_FOLLOW_REDIRECTS = 1,       // Location or HTML meta refresh, at most 5
    HTTP_SESSION_FROM_REDIRECT = 2,  // session id from a followed Location URL
    HTTP_NO_CERT_PINNING = 4,        // certificate verification mode 0
    HTTP_DISCOVERY_PROBE = 8,        // refuse a URL already probed in this round
};

// Results of the requests.
enum HttpConnectionResult : int {
    HTTP_RESULT_OK = 0,          // any HTTP answer, whatever its status
    HTTP_RESULT_FAILED = -1,
    HTTP_RESULT_CERT_FAILED = -2,  // the server certificate was refused
};

class HttpConnection {
public:
    // Largest response body kept in memory: of a request that skips the
    // certificate checks (discovery answers, which nothing authenticates), and
    // of any other request. A longer answer fails the request.
    static constexpr uint64_t kMaxProbeResponse = 1u << 20;
    static constexpr uint64_t kMaxResponse = 64u << 20;

    HttpConnection();
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    int Get(const std::string& url, uint32_t flags, std::string* response);
    // The body goes to the file; no redirect is followed.
    int GetToFile(const std::string& url, uint32_t flags, std::string filePath);
    int Post(const std::string& url, const std::string* body, uint32_t flags, std::string* response);
    // method 0 GET, 1 POST. 0 (any HTTP status), -1 failure, -2 the server
    // certificate was refused (its thumbprint and algorithm are then in
    // serverCertThumbprint and serverCertAlgorithm unless a pin was applied).
    // When a later hop fails, *response keeps the body of the previous hop.
    int MakeRequest(std::string url, const std::string* body, uint32_t flags, int method, std::string* response,
                    std::string filePath);

    void setTimeout(uint32_t seconds) { timeout = seconds; }
    uint32_t getTimeout() const { return timeout; }
    // The named header of the last response ("Status-Code" for the status);
    // empty when there is none.
    std::string getHeader(std::string name);
    std::string getSessionId() const { return sessionId; }
    bool hasSessionId() const { return !sessionId.empty(); }
    void setSessionId(const std::string& id) { sessionId = id; }
    // The certificate failure classes of the last request; -1 without one.
    int getCertFailureReason(uint32_t* flags);
    // 0 when the last request failed with a fatal certificate error (resp.
    // when only the issuing authority was unknown); -1 without a request.
    int isCertFatal();
    int isCertUnknownCA();
    // The user accepted the certificate of the last failure: the next request
    // that applies the pin of that server passes the mode on once.
    void setAcceptedCert(int32_t mode);

    // The ServerNameRules setting allows the host: no rule at all, a rule
    // "*suffix" that the host ends with, or a rule equal to the host (letter
    // case aside).
    static bool matchServerNameRules(std::string host);

    // The transport's process-wide start and end (the network modules).
    static int initialize();
    static void uninitialize();

    // Fields in the order of the record; the owner reads host, port and the
    // server certificate's texts directly.
    std::string host;
    std::string port;  // decimal; "0" when the URL names none
    std::string serverCertThumbprint;
    std::string serverCertAlgorithm;
    std::string userAgent;
    uint32_t timeout = 90;  // connect, send and receive, seconds
    qx_transport_handle* transport = nullptr;
    std::string responseBody;  // up to its first NUL byte
    std::string responseHeaders;
    std::string sessionId;
    std::string requestUrl;  // the last URL sent, encoded
    int32_t acceptedCertMode = 0;
    std::string acceptedCertThumbprint;
    std::string acceptedCertAlgorithm;

private:
    int certificateFailure(bool pinApplied);
};

// The meta refresh URL of an HTML body: in the head (when there is one), the
// first <META HTTP-EQUIV=...REFRESH...CONTENT=...URL=...">, letter case
// aside, as written; empty when there is none.
std::string http_meta_refresh_url(const std::string& body);

// Creates the mutex; 0 also when it exists already. A failure logs
// "CreateDiscoveryMutex" (resp. "OpenCertMutex") with the system's text.
int discovery_mutex_open();
int cert_mutex_open();

// Waits without limit; a mutex whose holder ended counts as taken. A failure
// logs "LockDiscoveryMutex Failed." (resp. "LockCertMutex").
int discovery_mutex_lock();
int cert_mutex_lock();

// A failure logs "ReleaseDiscoveryMutex" (resp. "ReleaseCertMutex").
int discovery_mutex_release();
int cert_mutex_release();

// Gives back one open; the last one closes the mutex (each owner opens it for
// itself). A failure (such as another thread holding it) logs
// "ClosingDiscoveryMutex" (resp. "CloseCertMutex").
int discovery_mutex_close();
int cert_mutex_close();

// The URLs probed in this discovery round; the caller holds the discovery
// mutex. 0 when the URL was added, 1 when it was there already.
int discovery_probe_map_add(const std::string& url);
int discovery_probe_map_clear();

// The pinned certificates by host and port, each call under the certificate
// mutex. Adding a pin that exists keeps the old one.
int cert_map_add(const std::string& host, const std::string& port, const std::string& thumbprint,
                 const std::string& algorithm);  // -1 when any text is empty
int cert_map_lookup(const std::string& host, const std::string& port, std::string* thumbprint,
                    std::string* algorithm);  // -1 when empty or not pinned
int cert_map_remove(const std::string& host, const std::string& port);  // -3 when empty
int cert_map_clear();  // the release's result
