// The fallback back end over the HTTP engine.
#include <atomic>
#include <cstring>
#include <new>

#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"
#include "libcommon/qx_url.h"
#include "libqxtransport/qx_transport_wininet_handle.h"

namespace {

using Handle = qx_transport_wininet_handle;

constexpr int kGet = 1, kPost = 2, kHead = 3;
constexpr const char* kCheckFn = "qx_transport_wininet_verify_cert_hash_check";

std::atomic<bool> g_http10{false};
std::atomic<bool> g_loadable{true};

Handle* as_handle(void* h) { return static_cast<Handle*>(h); }

int set_timeout(void* p, uint32_t seconds, uint64_t qxt::Session::*field)
{
    Handle* h = as_handle(p);
    if (!h || !h->session.is_open())
        return -1;
    h->session.*field = static_cast<uint64_t>(seconds) * 1000u;
    return 0;
}

std::string without_line_breaks(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

// Extra headers that start with a cookie line are a cookie for the request's
// URL: the data after the first colon, trimmed. Line breaks inside it are
// dropped, so that it stays one header.
int apply_extra_headers(Handle* h, qxt::Request* request)
{
    const char* text = h->extra_headers;
    if (!text[0])
        return 0;
    if (qx_strnicmp(text, "Cookie:", 7) == 0) {
        char16_t wide[sizeof h->extra_headers];
        if (!qx_mb_to_wide(wide, strchr(text, ':') + 1, sizeof wide / sizeof wide[0]))
            return -1;
        const char16_t* trimmed = qx_wstr_trim(wide);
        char data[sizeof h->extra_headers * 3];
        data[0] = '\0';
        if (trimmed && !qx_wide_to_mb(data, trimmed, sizeof data))
            return -1;
        char url[QX_TRANSPORT_URL_SIZE];
        if (qx_url_build_https(url, sizeof url, h->host, h->port, h->path[0] ? h->path : nullptr) != 0)
            return -1;
        request->cookie = without_line_breaks(data);
        return 0;
    }
    std::string line;
    for (const char* p = text;; ++p) {
        if (*p == '\0' || *p == '\r' || *p == '\n') {
            if (!line.empty()) {
                if (line.find(':') == std::string::npos || line[0] == ':')
                    return -1;
                request->headers.push_back(line);
            }
            line.clear();
            if (*p == '\0')
                return 0;
            continue;
        }
        line += *p;
    }
}

void log_pin_result(const Handle* h, const qxt::TlsOutcome& tls, bool matched)
{
    std::string subject, issuer;
    qxt::certificate_names(tls.leaf_der, &subject, &issuer);
    QX_LOG(QX_LOG_DEBUG, kCheckFn, "certinfo[SerialNumber=(%s) IssuerCN=(%s) subjectCN=(%s)]", "N/A", issuer.c_str(),
           subject.c_str());
    if (matched) {
        QX_LOG(QX_LOG_DEBUG, kCheckFn, "Fingerprints match: Given(%s) == Computed(%s)", h->pinned_thumbprint,
               tls.computed.c_str());
    } else if (qx_strnlen(h->pinned_thumbprint, 512) != qx_strnlen(tls.computed.c_str(), 512)) {
        QX_LOG(QX_LOG_ERROR, kCheckFn, "Fingerprint lengths do not match: Given(%s) != Computed(%s)",
               h->pinned_thumbprint, tls.computed.c_str());
    } else {
        QX_LOG(QX_LOG_ERROR, kCheckFn, "Fingerprints do not match: Given(%s) != Computed(%s)", h->pinned_thumbprint,
               tls.computed.c_str());
    }
}

int send_request(Handle* h, int kind, const char* path, const void* body, uint32_t length, const char* content_type)
{
    if (!h->session.is_open() || !h->connection)
        return -1;
    if (!(h->request_kind == kind && (!path || qx_stricmp(path, h->path) == 0))) {
        h->request = false;
        if (path)
            qx_strlcpy(h->path, path, sizeof h->path);
    }
    h->request = true;
    h->request_kind = kind;

    qxt::Request request;
    request.verb = kind == kGet ? "GET" : kind == kPost ? "POST" : "HEAD";
    request.secure = true;
    request.host = h->host;
    request.port = h->port;
    request.path = h->path;
    request.http10 = g_http10;
    if (apply_extra_headers(h, &request) != 0) {
        h->request = false;
        return -1;
    }
    if (kind == kPost) {
        char text[100];
        if (content_type)
            qx_snprintf(text, sizeof text, "Content-Type: %s", content_type);
        else
            qx_snprintf(text, sizeof text, "Content-Type: %s", "application/x-www-form-urlencoded\r\n");
        request.headers.push_back(without_line_breaks(text));
        request.body = body;
        request.body_length = length;
    }

    // A pinned thumbprint stands in for the issuer, name and date checks;
    // without one every check applies.
    qxt::TlsPolicy policy;
    const bool pinned = h->pinned_thumbprint[0] != '\0';
    if (pinned) {
        policy.tolerated = QX_CERT_FLAG_INVALID_CA | QX_CERT_FLAG_CN_INVALID | QX_CERT_FLAG_DATE_INVALID;
        policy.pin_check = true;
        policy.pin = h->pinned_thumbprint;
        policy.pin_algorithm = h->pinned_algorithm;
        if (qx_stricmp(h->pinned_algorithm, "sha1") == 0)
            QX_LOG(QX_LOG_DEBUG, kCheckFn, "Using SHA1 hash algorithm.");
        else if (qx_stricmp(h->pinned_algorithm, "md5") == 0)
            QX_LOG(QX_LOG_DEBUG, kCheckFn, "Using MD5 hash algorithm.");
        else
            QX_LOG(QX_LOG_DEBUG, kCheckFn, "No hash algorithm specified: Given(%s)", h->pinned_algorithm);
    }
    request.tls = &policy;

    qxt::Response response;
    const qxt::Status status = h->session.perform(request, response);
    if (h->abort_pending) {
        h->abort_pending = false;
        h->session.close();
        h->connection = h->request = false;
    }
    if (status == qxt::Status::TlsRefused && response.tls.verdict == qxt::TlsVerdict::PinMismatch) {
        log_pin_result(h, response.tls, false);
        QX_LOG(QX_LOG_DEBUG, "qx_transport_wininet_request", "Verify cert hash failed!");
    }
    if (status != qxt::Status::Ok) {
        h->request = false;
        return -1;
    }
    if (pinned)
        log_pin_result(h, response.tls, true);
    else
        QX_LOG(QX_LOG_DEBUG, kCheckFn, "Fingerprint blank, passing anyway!");
    h->headers = std::move(response.headers);
    h->body = kind == kHead ? std::string() : std::move(response.body);
    return 0;
}

}  // namespace

void qx_transport_wininet_set_loadable(int loadable) { g_loadable = loadable != 0; }

qx_transport_wininet_handle* qx_transport_wininet_init()
{
    if (!g_loadable || !qxt::engine_available())
        return nullptr;
    Handle* h = new (std::nothrow) Handle();
    if (!h)
        return nullptr;
    if (!h->session.open()) {
        delete h;
        return nullptr;
    }
    h->port = 443;
    qx_transport_wininet_sethttpver(h, 2);
    return h;
}

int qx_transport_wininet_sethttpver(void* h, int version)
{
    if (!h)
        return -1;
    g_http10 = version == 0;
    return 0;
}

int qx_transport_wininet_setconntimeout(void* h, uint32_t s) { return set_timeout(h, s, &qxt::Session::connect_ms); }
int qx_transport_wininet_setrecvtimeout(void* h, uint32_t s) { return set_timeout(h, s, &qxt::Session::recv_ms); }
int qx_transport_wininet_setsendtimeout(void* h, uint32_t s) { return set_timeout(h, s, &qxt::Session::send_ms); }

int qx_transport_wininet_setpeer(void* p, const char* url)
{
    Handle* h = as_handle(p);
    if (!h || !url || !h->session.is_open())
        return -1;
    char host[QX_TRANSPORT_URL_SIZE];
    if (qx_url_gethost(host, sizeof host, url) != 0)
        return -1;
    int port = qx_url_getport(url);
    if (port <= 0)
        port = 443;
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
        qx_strlcpy(h->host, host, sizeof h->host);
        h->port = static_cast<uint16_t>(port);
        qx_strlcpy(h->path, path, sizeof h->path);
    }
    h->connection = true;
    return 0;
}

int qx_transport_wininet_setuseragent(void* p, const char* text)
{
    Handle* h = as_handle(p);
    if (!h || !text || !h->session.is_open())
        return -1;
    h->session.user_agent = text;
    h->session.has_user_agent = true;
    return 0;
}

int qx_transport_wininet_addheader(void* p, const char* line)
{
    Handle* h = as_handle(p);
    if (!h || !line || !h->session.is_open())
        return -1;
    qx_strlcat(h->extra_headers, line, sizeof h->extra_headers);
    qx_strlcat(h->extra_headers, "\r\n", sizeof h->extra_headers);
    return 0;
}

int qx_transport_wininet_setcert(void* p, const char* algorithm, const char* thumbprint, int)
{
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_transport_wininet_setcert", "invalid handle");
        return -1;
    }
    if (!thumbprint) {
        h->pinned_thumbprint[0] = '\0';
        return 0;
    }
    qx_strlcpy(h->pinned_thumbprint, thumbprint, sizeof h->pinned_thumbprint);
    qx_strlcpy(h->pinned_algorithm, algorithm ? algorithm : "", sizeof h->pinned_algorithm);
    return 0;
}

int qx_transport_wininet_set_certverify_mode(void*, int) { return -1; }
int qx_transport_wininet_set_protocol_mode(void*, int) { return -1; }
int qx_transport_wininet_uridecode(void*, char*, const char*, uint32_t) { return -1; }

int qx_transport_wininet_uriencode(void* h, char* out, const char* in, uint32_t size)
{
    if (!h || !out || !in || size == 0)
        return -1;
    std::string escaped = qxt::uri_escape(in);
    if (escaped.size() > QX_TRANSPORT_URL_SIZE - 1)
        escaped.resize(QX_TRANSPORT_URL_SIZE - 1);
    std::string text;
    for (char c : escaped)
        text += c == '+' ? std::string("%2B") : std::string(1, c);
    out[0] = '\0';
    qx_strlcat(out, text.c_str(), size);
    return 0;
}

int qx_transport_wininet_get(void* p, const char* path)
{
    Handle* h = as_handle(p);
    return h ? send_request(h, kGet, path, nullptr, 0, nullptr) : -1;
}

int qx_transport_wininet_post(void* p, const char* path, const void* body, uint32_t length,
                              const char* content_type)
{
    Handle* h = as_handle(p);
    if (!h || !body || length == 0)
        return -1;
    return send_request(h, kPost, path, body, length, content_type);
}

int qx_transport_wininet_probe(void* p, const char* path)
{
    Handle* h = as_handle(p);
    return h ? send_request(h, kHead, path, nullptr, 0, nullptr) : -1;
}

int qx_transport_wininet_get_headers_raw(void* p, char* buffer, uint32_t* size)
{
    Handle* h = as_handle(p);
    if (!h || !size)
        return -1;
    qxt::copy_out(h->headers, buffer, size);
    return 0;
}

int qx_transport_wininet_get_data(void* p, char* buffer, uint32_t* size)
{
    Handle* h = as_handle(p);
    if (!h || !size)
        return -1;
    qxt::copy_out(h->body, buffer, size);
    return 0;
}

int qx_transport_wininet_get_data_to_file(void* p, const char* path)
{
    Handle* h = as_handle(p);
    if (!h || !path)
        return -1;
    return qxt::write_file(path, h->body) == 0 ? 0 : -1;
}

int qx_transport_wininet_setproxy(void* p, const char* host, int port)
{
    Handle* h = as_handle(p);
    if (!h || !host || port == 0 || !h->session.is_open())
        return -1;
    qx_strlcpy(h->proxy_host, host, sizeof h->proxy_host);
    h->proxy_port = port;
    h->session.proxy = qxt::ProxyKind::Named;
    h->session.proxy_host = h->proxy_host;
    h->session.proxy_port = port;
    return 0;
}

int qx_transport_wininet_resetproxy(void* p)
{
    Handle* h = as_handle(p);
    if (!h || !h->session.is_open())
        return -1;
    // The system's configured proxy: here, the environment's.
    h->proxy_host[0] = '\0';
    h->proxy_port = 0;
    h->session.proxy = qxt::ProxyKind::System;
    h->session.proxy_host.clear();
    h->session.proxy_port = 0;
    return 0;
}

int qx_transport_wininet_abort(void* p)
{
    Handle* h = as_handle(p);
    if (!h) {
        QX_LOG(QX_LOG_DEBUG, "qx_transport_wininet_abort", "invalid handle");
        return -1;
    }
    if (h->session.busy()) {
        h->abort_pending = true;
        h->session.cancel();
        return 0;
    }
    h->request = false;
    h->connection = false;
    h->session.close();
    return 0;
}

int qx_transport_wininet_free(void* p)
{
    Handle* h = as_handle(p);
    if (!h)
        return -1;
    delete h;
    return 0;
}

void qx_transport_wininet_fill_ops(qx_transport_ops* ops)
{
    *ops = qx_transport_ops{};
    ops->sethttpver = qx_transport_wininet_sethttpver;
    ops->setconntimeout = qx_transport_wininet_setconntimeout;
    ops->setrecvtimeout = qx_transport_wininet_setrecvtimeout;
    ops->setsendtimeout = qx_transport_wininet_setsendtimeout;
    ops->setpeer = qx_transport_wininet_setpeer;
    ops->setuseragent = qx_transport_wininet_setuseragent;
    ops->addheader = qx_transport_wininet_addheader;
    ops->setcert = qx_transport_wininet_setcert;
    ops->set_certverify_mode = qx_transport_wininet_set_certverify_mode;
    ops->set_protocol_mode = qx_transport_wininet_set_protocol_mode;
    ops->uriencode = qx_transport_wininet_uriencode;
    ops->uridecode = qx_transport_wininet_uridecode;
    ops->get = qx_transport_wininet_get;
    ops->post = qx_transport_wininet_post;
    ops->probe = qx_transport_wininet_probe;
    ops->get_headers_raw = qx_transport_wininet_get_headers_raw;
    ops->get_data = qx_transport_wininet_get_data;
    ops->get_data_to_file = qx_transport_wininet_get_data_to_file;
    ops->setproxy = qx_transport_wininet_setproxy;
    ops->resetproxy = qx_transport_wininet_resetproxy;
    ops->setproxy_strategy[0] = qx_transport_wininet_setproxy_none;
    ops->setproxy_strategy[1] = qx_transport_wininet_setproxy_auto;
    ops->setproxy_strategy[2] = qx_transport_wininet_setproxy_autoffhttps;
    ops->setproxy_strategy[3] = qx_transport_wininet_setproxy_autoffhttp;
    ops->setproxy_strategy[4] = qx_transport_wininet_setproxy_autoenvhttps;
    ops->setproxy_strategy[5] = qx_transport_wininet_setproxy_autoenvhttp;
    ops->setproxy_strategy[6] = qx_transport_wininet_setproxy_autoenvall;
    ops->abort = qx_transport_wininet_abort;
    ops->free = qx_transport_wininet_free;
}
