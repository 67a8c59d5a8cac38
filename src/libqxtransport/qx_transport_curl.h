// The HTTP engine under both back ends: one libcurl easy handle per back-end
// handle, HTTP/1.x only, no redirect following, no proxy unless one is set,
// and the server certificate judged by our own verifier inside the TLS
// handshake, so that a refused certificate (or pin) stops the exchange before
// any byte of the request leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "libqxtransport/qx_transport.h"

typedef void CURL;

namespace qxt {

// How the server certificate is judged for one request.
struct TlsPolicy {
    // Failure classes (QX_CERT_FLAG_*) that do not refuse the certificate.
    uint32_t tolerated = 0;
    // The leaf certificate must also match `pin` (hex, any case) under
    // `pin_algorithm` ("sha1" or "md5"; anything else means SHA-1).
    bool pin_check = false;
    std::string pin;
    std::string pin_algorithm;
};

enum class TlsVerdict { None, Accepted, Refused, PinBlank, PinMismatch };

// What the handshake showed of the server certificate.
struct TlsOutcome {
    bool seen = false;       // the verifier ran
    std::string leaf_der;    // the server's own certificate
    uint32_t flags = 0;      // every failure class found, tolerated or not
    TlsVerdict verdict = TlsVerdict::None;
    std::string computed;    // the leaf's thumbprint under the pin's algorithm
};

// Direct: no proxy. Named: proxy_host and proxy_port. List: proxy_list, a
// proxy list as users enter it ("host:port", or "http=host:port;https=..."),
// the entry for the request's scheme applying. System: the environment's.
enum class ProxyKind { Direct, Named, List, System };

struct Request {
    const char* verb = "GET";  // "GET", "POST" or "HEAD"
    bool secure = false;
    std::string host;          // as in the URL; IPv6 literals in brackets
    uint16_t port = 0;
    std::string path;          // sent as it is; empty means "/"
    bool http10 = false;
    std::vector<std::string> headers;  // complete header lines
    std::string cookie;        // a Cookie header's data, or empty
    const void* body = nullptr;
    size_t body_length = 0;
    const TlsPolicy* tls = nullptr;
};

enum class Status {
    Ok,
    TlsRefused,     // the verifier refused the certificate or the pin
    TlsChannel,     // the certificate passed, then the handshake failed
    Timeout,
    Aborted,
    Failed,
};

struct Response {
    std::string headers;  // the final response's header block, CR LF lines
    std::string body;
    TlsOutcome tls;
    bool connected = false;  // the request went out on an established connection
    int error = 0;           // libcurl's code when the transfer failed
};

class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool open();
    void close();
    bool is_open() const { return m_easy != nullptr; }

    // Milliseconds; 0 leaves that phase without its own limit.
    uint64_t connect_ms = 0;
    uint64_t send_ms = 0;
    uint64_t recv_ms = 0;
    bool has_user_agent = false;
    std::string user_agent;
    ProxyKind proxy = ProxyKind::Direct;
    std::string proxy_host;
    int proxy_port = 0;
    std::string proxy_list;

    Status perform(const Request& request, Response& response);
    // True while perform runs.
    bool busy() const { return m_busy; }
    // Ends a transfer that another thread runs at its next progress check.
    void cancel() { m_cancel = true; }

private:
    CURL* m_easy = nullptr;
    std::string m_connection_key;  // what the open connection was verified for
    TlsOutcome m_connection_tls;   // what its handshake showed
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_busy{false};
};

// The body limit of the transfers that the calling thread performs (0 = no
// limit): the front end sets it from its handle around each request, since a
// back end does not see the front end's handle.
void set_thread_body_limit(uint64_t bytes);
uint64_t thread_body_limit();

// The size query and partial copy of a response part: copies at most *size
// bytes into buffer (when given) and stores the full length in *size.
void copy_out(const std::string& data, char* buffer, uint32_t* size);
// Writes the data to a new or truncated file of mode 0600 (never through a
// link): 0, -1 when it cannot be opened, -2 when a write fails.
int write_file(const char* path, const std::string& data);
// URI escaping of one path segment: control characters, the blank, bytes
// from 0x7F, and " # % & / < > ? [ \ ] ^ ` { | } become %XX (upper-case).
std::string uri_escape(const char* in);
// Every %XX of two hex digits becomes its byte.
std::string uri_unescape(const char* in);

// The proxy of a proxy list for a scheme ("http" or "https"): the entry
// named for the scheme, else one named for none; port 80 when it names none.
// False when no entry applies.
bool proxy_from_list(const std::string& list, const std::string& scheme, std::string* host, int* port);

// Upper-case hex of the digest ("md5", else SHA-1) of the bytes.
std::string hex_digest(const std::string& bytes, const std::string& algorithm);
// The subject and issuer of a DER certificate as one-line texts.
bool certificate_names(const std::string& der, std::string* subject, std::string* issuer);
// Case-insensitive comparison over at most 512 characters.
bool thumbprints_equal(const std::string& a, const std::string& b);
// The libcurl the process links speaks TLS through OpenSSL (the verifier
// needs it); curl_global_init has run.
bool engine_available();

}  // namespace qxt
