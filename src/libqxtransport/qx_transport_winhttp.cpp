// The primary back end over the HTTP engine.
#include <openssl/x509.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <new>

#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"
#include "libcommon/qx_url.h"
#include "libqxtransport/qx_transport_winhttp_handle.h"

// The certificate store layer, when it is linked in.
int add_certificate_to_store(X509* cert) __attribute__((weak));

namespace {

using Handle = qx_transport_winhttp_handle;

// The HTTP version is a process-wide setting of this back end.
std::atomic<bool> g_http10{false};
std::atomic<bool> g_loadable{true};

Handle* as_handle(void* h) { return static_cast<Handle*>(h); }

uint64_t to_ms(uint32_t seconds) { return static_cast<uint64_t>(seconds) * 1000u; }

int set_timeout(void* p, uint32_t seconds, uint64_t qxt::Session::*field, const char* fn)
{
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input handle");
        return -1;
    }
    if (!h->session.is_open()) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid handle: not initialized");
        return -1;
    }
    h->session.*field = to_ms(seconds);
    return 0;
}

// Header lines as the engine takes them: split at line ends, blank ones
// dropped, and a last piece without its line feed (a line cut off at the
// size limit) left out. A line without a colon is no header and fails the
// request.
bool split_headers(const char* text, std::vector<std::string>* lines)
{
    std::string line;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n' || *p == '\r') {
            if (!line.empty()) {
                if (line.find(':') == std::string::npos || line[0] == ':')
                    return false;
                lines->push_back(line);
            }
            line.clear();
            continue;
        }
        line += *p;
    }
    return true;
}

void record_server_certificate(Handle* h, const qxt::TlsOutcome& tls, const char* fn)
{
    if (tls.leaf_der.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "pCertContext is NULL");
        QX_LOG(QX_LOG_DEBUG, fn, "Get cert hash failed!");
        return;
    }
    qx_strlcpy(h->server_thumbprint, qxt::hex_digest(tls.leaf_der, "sha1").c_str(), sizeof h->server_thumbprint);
    qx_strlcpy(h->server_algorithm, "sha1", sizeof h->server_algorithm);
}

void log_pin_algorithm(const Handle* h, const char* fn)
{
    if (qx_stricmp(h->pinned_algorithm, "sha1") == 0)
        QX_LOG(QX_LOG_DEBUG, fn, "Using SHA1 hash algorithm.");
    else if (qx_stricmp(h->pinned_algorithm, "md5") == 0)
        QX_LOG(QX_LOG_DEBUG, fn, "Using MD5 hash algorithm.");
    else
        QX_LOG(QX_LOG_DEBUG, fn, "No hash algorithm specified: Given(%s)", h->pinned_algorithm);
}

// The result of a pin that could not be confirmed: get and probe fail with
// -1, post with the check's own code.
int pin_failure(int kind, int check_result)
{
    return kind == QX_WINHTTP_KIND_POST ? check_result : -1;
}

int send_request(Handle* h, int kind, const char* path, const void* body, uint32_t length,
                 const char* content_type, const char* fn)
{
    if (!h->session.is_open() || !h->connection) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid handle: not initialized");
        return -1;
    }

    // The open request serves the next request of its kind to its path.
    if (!(h->request_kind == kind && (!path || qx_stricmp(path, h->path) == 0))) {
        h->request = false;
        if (path)
            qx_strlcpy(h->path, path, sizeof h->path);
    }
    h->request = true;
    h->request_kind = kind;

    qxt::Request request;
    request.verb = kind == QX_WINHTTP_KIND_GET ? "GET" : kind == QX_WINHTTP_KIND_POST ? "POST" : "HEAD";
    request.secure = h->protocol_mode == 1;
    request.host = h->host;
    request.port = h->port;
    request.path = h->path;
    request.http10 = g_http10;
    if (h->extra_headers[0] && !split_headers(h->extra_headers, &request.headers)) {
        QX_LOG(QX_LOG_DEBUG, fn, "unable to add request headers: %u", 87u);
        h->request = false;
        return -1;
    }
    std::string type_header;
    if (kind == QX_WINHTTP_KIND_POST) {
        char text[100];
        qx_snprintf(text, sizeof text, "Content-Type: %s",
                    content_type ? content_type : "application/x-www-form-urlencoded");
        request.headers.emplace_back(text);
        request.body = body;
        request.body_length = length;
    }

    qxt::TlsPolicy policy;
    const bool pinned = h->certverify_mode == 1;
    if (h->certverify_mode == 0 || pinned)
        policy.tolerated = QX_CERT_FLAG_INVALID_CA | QX_CERT_FLAG_CN_INVALID | QX_CERT_FLAG_DATE_INVALID;
    if (pinned) {
        policy.pin_check = true;
        policy.pin = h->pinned_thumbprint;
        policy.pin_algorithm = h->pinned_algorithm;
        if (!policy.pin.empty())
            log_pin_algorithm(h, fn);
    }
    request.tls = &policy;

    const char* check_fn = "qx_transport_winhttp_verify_cert_hash_check";
    if (pinned && !request.secure) {
        // A pin cannot be confirmed without a certificate: nothing is sent.
        h->request = false;
        if (policy.pin.empty()) {
            QX_LOG(QX_LOG_DEBUG, check_fn, "Fingerprints blank, failing!");
            QX_LOG(QX_LOG_DEBUG, fn, "Verify cert hash failed!");
            return pin_failure(kind, -3);
        }
        QX_LOG(QX_LOG_ERROR, check_fn, "InternetQueryOption %lu", 12019ul);
        QX_LOG(QX_LOG_DEBUG, fn, "Verify cert hash failed!");
        return pin_failure(kind, -2);
    }

    h->cert_failure_flags = 0;
    qxt::Response response;
    const qxt::Status status = h->session.perform(request, response);
    if (h->abort_pending) {
        h->abort_pending = false;
        h->session.close();
        h->connection = h->request = false;
    }

    switch (status) {
    case qxt::Status::Ok:
        break;
    case qxt::Status::TlsRefused:
        h->request = false;
        switch (response.tls.verdict) {
        case qxt::TlsVerdict::PinBlank:
            QX_LOG(QX_LOG_DEBUG, check_fn, "Fingerprints blank, failing!");
            QX_LOG(QX_LOG_DEBUG, fn, "Verify cert hash failed!");
            return pin_failure(kind, -3);
        case qxt::TlsVerdict::PinMismatch:
            QX_LOG(QX_LOG_WARN, check_fn, "Fingerprints do not match: Given(%s) != Computed(%s)",
                   h->pinned_thumbprint, response.tls.computed.c_str());
            QX_LOG(QX_LOG_DEBUG, fn, "Verify cert hash failed!");
            return pin_failure(kind, -2);
        default:
            h->cert_failure_flags = response.tls.flags;
            record_server_certificate(h, response.tls, "qx_transport_winhttp_extract_cert_hash");
            return -2;
        }
    case qxt::Status::TlsChannel:
        h->request = false;
        h->cert_failure_flags = response.tls.flags;
        record_server_certificate(h, response.tls, "qx_transport_winhttp_extract_cert_hash");
        return -2;
    default:
        h->request = false;
        if (response.connected)
            QX_LOG(QX_LOG_DEBUG, fn, "unable to receive response: %u", static_cast<unsigned>(response.error));
        else
            QX_LOG(QX_LOG_DEBUG, fn, "unable to send request: %u", static_cast<unsigned>(response.error));
        return -1;
    }

    if (pinned) {
        QX_LOG(QX_LOG_DEBUG, check_fn, "Fingerprints match!");
        if (h->accept_mode) {
            const auto* der = reinterpret_cast<const unsigned char*>(response.tls.leaf_der.data());
            X509* cert = d2i_X509(nullptr, &der, static_cast<long>(response.tls.leaf_der.size()));
            qx_transport_winhttp_import_cert(cert);
            X509_free(cert);
            h->accept_mode = 0;
        }
    }
    h->headers = std::move(response.headers);
    h->body = kind == QX_WINHTTP_KIND_HEAD ? std::string() : std::move(response.body);
    return 0;
}

}  // namespace

void qx_transport_winhttp_set_loadable(int loadable) { g_loadable = loadable != 0; }

qx_transport_winhttp_handle* qx_transport_winhttp_init()
{
    static const char* fn = "qx_transport_winhttp_init";
    if (!g_loadable || !qxt::engine_available()) {
        QX_LOG(QX_LOG_DEBUG, fn, "failed to initialize winhttp");
        return nullptr;
    }
    Handle* h = new (std::nothrow) Handle();
    if (!h) {
        QX_LOG(QX_LOG_DEBUG, fn, "malloc failed");
        return nullptr;
    }
    if (!h->session.open()) {
        QX_LOG(QX_LOG_DEBUG, fn, "unable to open handle: %u", 0u);
        delete h;
        return nullptr;
    }
    h->port = 443;
    qx_transport_winhttp_sethttpver(h, 2);
    h->certverify_mode = 2;
    h->protocol_mode = 1;
    return h;
}

int qx_transport_winhttp_sethttpver(void* h, int version)
{
    if (!h)
        return -1;
    g_http10 = version == 0;
    return 0;
}

int qx_transport_winhttp_setconntimeout(void* h, uint32_t seconds)
{
    return set_timeout(h, seconds, &qxt::Session::connect_ms, "qx_transport_winhttp_setconntimeout");
}

int qx_transport_winhttp_setrecvtimeout(void* h, uint32_t seconds)
{
    return set_timeout(h, seconds, &qxt::Session::recv_ms, "qx_transport_winhttp_setrecvtimeout");
}

int qx_transport_winhttp_setsendtimeout(void* h, uint32_t seconds)
{
    return set_timeout(h, seconds, &qxt::Session::send_ms, "qx_transport_winhttp_setsendtimeout");
}

int qx_transport_winhttp_setpeer(void* p, const char* url)
{
    static const char* fn = "qx_transport_winhttp_setpeer";
    Handle* h = as_handle(p);
    if (!h || !url) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    if (!h->session.is_open()) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid handle: not initialized");
        return -1;
    }
    char host[QX_TRANSPORT_URL_SIZE];
    if (qx_url_gethost(host, sizeof host, url) != 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "malformed host");
        return -1;
    }
    int port = qx_url_getport(url);
    if (port <= 0) {
        if (qx_url_is_https(url) == 0) {
            port = 443;
            h->protocol_mode = 1;
        } else {
            port = 80;
            h->protocol_mode = 0;
        }
    }
    char path[QX_TRANSPORT_URL_SIZE];
    if (qx_url_getpath(path, sizeof path, url) != 0)
        path[0] = '\0';

    if (h->connection && qx_stricmp(host, h->host) == 0 && port == h->port) {
        if (qx_stricmp(path, h->path) != 0) {
            h->request = false;
            qx_strlcpy(h->path, path, sizeof h->path);
        }
    } else {
        h->request = false;
        h->connection = false;
        qx_strlcpy(h->host, host, sizeof h->host);
        h->port = static_cast<uint16_t>(port);
        qx_strlcpy(h->path, path, sizeof h->path);
    }
    h->connection = true;
    return 0;
}

int qx_transport_winhttp_setuseragent(void* p, const char* text)
{
    static const char* fn = "qx_transport_winhttp_setuseragent";
    Handle* h = as_handle(p);
    if (!h || !text) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    if (!h->session.is_open()) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid handle: not initialized");
        return -1;
    }
    h->session.user_agent = text;
    h->session.has_user_agent = true;
    return 0;
}

int qx_transport_winhttp_addheader(void* p, const char* line)
{
    static const char* fn = "qx_transport_winhttp_addheader";
    Handle* h = as_handle(p);
    if (!h || !line) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    if (!h->session.is_open()) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid handle: not initialized");
        return -1;
    }
    qx_strlcat(h->extra_headers, line, sizeof h->extra_headers);
    qx_strlcat(h->extra_headers, "\n", sizeof h->extra_headers);
    return 0;
}

int qx_transport_winhttp_setcert(void* p, const char* algorithm, const char* thumbprint, int accept_mode)
{
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_transport_winhttp_setcert", "invalid handle");
        return -1;
    }
    if (!thumbprint) {
        h->pinned_thumbprint[0] = '\0';
        return 0;
    }
    qx_strlcpy(h->pinned_thumbprint, thumbprint, sizeof h->pinned_thumbprint);
    qx_strlcpy(h->pinned_algorithm, algorithm ? algorithm : "", sizeof h->pinned_algorithm);
    h->accept_mode = accept_mode;
    return 0;
}

int qx_transport_winhttp_get_cert_thumbprint(void* p, const char** thumbprint, const char** algorithm)
{
    Handle* h = as_handle(p);
    if (!h || !thumbprint || !algorithm)
        return -1;
    *thumbprint = h->server_thumbprint;
    *algorithm = h->server_algorithm;
    return 0;
}

int qx_transport_winhttp_set_certverify_mode(void* p, int mode)
{
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_transport_winhttp_set_certverify_mode", "invalid handle");
        return -1;
    }
    h->certverify_mode = mode;
    return 0;
}

int qx_transport_winhttp_set_protocol_mode(void* p, int mode)
{
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_transport_winhttp_set_protocol_mode", "invalid handle");
        return -1;
    }
    h->protocol_mode = mode;
    return 0;
}

static int uri_convert(void* p, char* out, const char* in, uint32_t size, bool encode, const char* fn)
{
    if (!p || !out || !in || size == 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid inout");
        return -1;
    }
    // The converter works on at most 2083 characters of its result.
    std::string result = encode ? qxt::uri_escape(in) : qxt::uri_unescape(in);
    if (result.size() > QX_TRANSPORT_URL_SIZE - 1)
        result.resize(QX_TRANSPORT_URL_SIZE - 1);
    std::string final_text;
    if (encode) {
        for (char c : result)
            final_text += c == '+' ? std::string("%2B") : std::string(1, c);
    } else {
        for (size_t i = 0; i < result.size(); ++i) {
            if (result.compare(i, 3, "%2B") == 0) {
                final_text += '+';
                i += 2;
            } else {
                final_text += result[i];
            }
        }
    }
    out[0] = '\0';
    qx_strlcat(out, final_text.c_str(), size);
    return 0;
}

int qx_transport_winhttp_uriencode(void* h, char* out, const char* in, uint32_t size)
{
    return uri_convert(h, out, in, size, true, "qx_transport_winhttp_uriencode");
}

int qx_transport_winhttp_uridecode(void* h, char* out, const char* in, uint32_t size)
{
    return uri_convert(h, out, in, size, false, "qx_transport_winhttp_uridecode");
}

int qx_transport_winhttp_get(void* p, const char* path)
{
    static const char* fn = "qx_transport_winhttp_get";
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input handle");
        return -1;
    }
    return send_request(h, QX_WINHTTP_KIND_GET, path, nullptr, 0, nullptr, fn);
}

int qx_transport_winhttp_post(void* p, const char* path, const void* body, uint32_t length,
                              const char* content_type)
{
    static const char* fn = "qx_transport_winhttp_post";
    Handle* h = as_handle(p);
    if (!h || !body || length == 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    return send_request(h, QX_WINHTTP_KIND_POST, path, body, length, content_type, fn);
}

int qx_transport_winhttp_probe(void* p, const char* path)
{
    static const char* fn = "qx_transport_winhttp_probe";
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input handle");
        return -1;
    }
    return send_request(h, QX_WINHTTP_KIND_HEAD, path, nullptr, 0, nullptr, fn);
}

int qx_transport_winhttp_get_headers_raw(void* p, char* buffer, uint32_t* size)
{
    Handle* h = as_handle(p);
    if (!h || !size) {
        QX_LOG(QX_LOG_DEBUG, "qx_transport_winhttp_get_headers_raw", "invalid input");
        return -1;
    }
    qxt::copy_out(h->headers, buffer, size);
    return 0;
}

int qx_transport_winhttp_get_data(void* p, char* buffer, uint32_t* size)
{
    Handle* h = as_handle(p);
    if (!h || !size) {
        QX_LOG(QX_LOG_DEBUG, "qx_transport_winhttp_get_data", "invalid input");
        return -1;
    }
    qxt::copy_out(h->body, buffer, size);
    return 0;
}

int qx_transport_winhttp_get_data_to_file(void* p, const char* path)
{
    static const char* fn = "qx_transport_winhttp_get_data_to_file";
    Handle* h = as_handle(p);
    if (!h || !path) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    switch (qxt::write_file(path, h->body)) {
    case 0:
        return 0;
    case -1:
        QX_LOG(QX_LOG_DEBUG, fn, "unable to open file");
        return -1;
    default:
        QX_LOG(QX_LOG_DEBUG, fn, "unable to write to file");
        return -1;
    }
}

int qx_transport_winhttp_setproxy(void* p, const char* host, int port)
{
    static const char* fn = "qx_transport_winhttp_setproxy";
    Handle* h = as_handle(p);
    if (!h || !host || port == 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    if (!h->session.is_open()) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid handle: not initialized");
        return -1;
    }
    qx_strlcpy(h->proxy_host, host, sizeof h->proxy_host);
    h->proxy_port = port;
    h->session.proxy = qxt::ProxyKind::Named;
    h->session.proxy_host = h->proxy_host;
    h->session.proxy_port = port;
    return 0;
}

int qx_transport_winhttp_resetproxy(void* p)
{
    static const char* fn = "qx_transport_winhttp_resetproxy";
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    if (!h->session.is_open()) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid handle: not initialized");
        return -1;
    }
    h->proxy_host[0] = '\0';
    h->proxy_port = 0;
    h->session.proxy = qxt::ProxyKind::Direct;
    h->session.proxy_host.clear();
    h->session.proxy_port = 0;
    return 0;
}

int qx_transport_winhttp_abort(void* p)
{
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_DEBUG, "qx_transport_winhttp_abort", "invalid handle");
        return -1;
    }
    if (h->session.busy()) {
        // The transfer ends at its next progress check; the thread that runs
        // it closes the session then.
        h->abort_pending = true;
        h->session.cancel();
        return 0;
    }
    h->request = false;
    h->connection = false;
    h->session.close();
    return 0;
}

int qx_transport_winhttp_cert_unknownca(void* p)
{
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_transport_winhttp_cert_unknownca", "invalid handle");
        return -1;
    }
    return h->cert_failure_flags == QX_CERT_FLAG_INVALID_CA ? 0 : -1;
}

int qx_transport_winhttp_cert_fatal(void* p)
{
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_transport_winhttp_cert_fatal", "invalid handle");
        return -1;
    }
    return (h->cert_failure_flags & QX_CERT_FLAGS_FATAL) ? 0 : -1;
}

int qx_transport_winhttp_get_cert_failure_reason(void* p, uint32_t* flags)
{
    static const char* fn = "qx_transport_winhttp_get_cert_failure_reason";
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid handle");
        return -1;
    }
    if (!flags) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    *flags = h->cert_failure_flags;
    return 0;
}

int qx_transport_winhttp_free(void* p)
{
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_DEBUG, "qx_transport_winhttp_free", "invalid handle");
        return -1;
    }
    delete h;
    return 0;
}

int qx_transport_winhttp_import_cert(X509* cert)
{
    static const char* fn = "qx_transport_winhttp_import_cert";
    if (!cert) {
        QX_LOG(QX_LOG_ERROR, fn, "Null cert context");
        return -1;
    }
    if (!add_certificate_to_store) {
        QX_LOG(QX_LOG_ERROR, fn, "no certificate store available");
        return -1;
    }
    return add_certificate_to_store(cert);
}

void qx_transport_winhttp_fill_ops(qx_transport_ops* ops)
{
    *ops = qx_transport_ops{};
    ops->sethttpver = qx_transport_winhttp_sethttpver;
    ops->setconntimeout = qx_transport_winhttp_setconntimeout;
    ops->setrecvtimeout = qx_transport_winhttp_setrecvtimeout;
    ops->setsendtimeout = qx_transport_winhttp_setsendtimeout;
    ops->setpeer = qx_transport_winhttp_setpeer;
    ops->setuseragent = qx_transport_winhttp_setuseragent;
    ops->addheader = qx_transport_winhttp_addheader;
    ops->setcert = qx_transport_winhttp_setcert;
    ops->get_cert_thumbprint = qx_transport_winhttp_get_cert_thumbprint;
    ops->set_certverify_mode = qx_transport_winhttp_set_certverify_mode;
    ops->set_protocol_mode = qx_transport_winhttp_set_protocol_mode;
    ops->uriencode = qx_transport_winhttp_uriencode;
    ops->uridecode = qx_transport_winhttp_uridecode;
    ops->get = qx_transport_winhttp_get;
    ops->post = qx_transport_winhttp_post;
    ops->probe = qx_transport_winhttp_probe;
    ops->get_headers_raw = qx_transport_winhttp_get_headers_raw;
    ops->get_data = qx_transport_winhttp_get_data;
    ops->get_data_to_file = qx_transport_winhttp_get_data_to_file;
    ops->setproxy = qx_transport_winhttp_setproxy;
    ops->resetproxy = qx_transport_winhttp_resetproxy;
    ops->setproxy_strategy[0] = qx_transport_winhttp_setproxy_none;
    ops->setproxy_strategy[1] = qx_transport_winhttp_setproxy_auto;
    ops->setproxy_strategy[2] = qx_transport_winhttp_setproxy_autoiepac;
    ops->setproxy_strategy[3] = qx_transport_winhttp_setproxy_autoie;
    ops->setproxy_strategy[4] = qx_transport_winhttp_setproxy_autoreg;
    ops->setproxy_strategy[5] = qx_transport_winhttp_setproxy_autoffhttps;
    ops->setproxy_strategy[6] = qx_transport_winhttp_setproxy_autoffhttp;
    ops->setproxy_strategy[7] = qx_transport_winhttp_setproxy_autoenvhttps;
    ops->setproxy_strategy[8] = qx_transport_winhttp_setproxy_autoenvhttp;
    ops->setproxy_strategy[9] = qx_transport_winhttp_setproxy_autoenvall;
    ops->abort = qx_transport_winhttp_abort;
    ops->cert_unknownca = qx_transport_winhttp_cert_unknownca;
    ops->cert_fatal = qx_transport_winhttp_cert_fatal;
    ops->get_cert_failure_reason = qx_transport_winhttp_get_cert_failure_reason;
    ops->free = qx_transport_winhttp_free;
}
