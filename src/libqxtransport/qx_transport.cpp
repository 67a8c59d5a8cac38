// The transport front end: argument checks, the state that does not depend on
// the back end, proxy detection, redirects for GET and header processing.
#include "libqxtransport/qx_transport.h"

#include <cstdlib>
#include <cstring>

#include "libcommon/qx_list.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"
#include "libcommon/qx_url.h"
#include "libqxtransport/qx_httpheader.h"
#include "libqxtransport/qx_transport_curl.h"
#include "libqxtransport/qx_transport_wininet.h"
#include "libqxtransport/qx_transport_winhttp.h"

namespace {

constexpr uint32_t kDefaultTimeout = 90000;  // seconds
constexpr uint32_t kDetectTimeout = 4;       // seconds per probe while detecting
constexpr size_t kLocationSize = 412;

// The two checks every function makes first: a handle, and a back end that
// offers the operation.
bool usable(qx_transport_handle* h, const void* slot, const char* fn)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input handle");
        return false;
    }
    if (!slot || !h->backend) {
        QX_LOG(QX_LOG_ERROR, fn, "not initialized");
        return false;
    }
    return true;
}

// The handle's body limit for the request that the calling thread makes now.
class BodyLimit {
public:
    explicit BodyLimit(const qx_transport_handle* h) : m_saved(qxt::thread_body_limit())
    {
        qxt::set_thread_body_limit(h->max_response);
    }
    ~BodyLimit() { qxt::set_thread_body_limit(m_saved); }
    BodyLimit(const BodyLimit&) = delete;
    BodyLimit& operator=(const BodyLimit&) = delete;

private:
    uint64_t m_saved;
};

#define USABLE(h, slot, fn) usable((h), reinterpret_cast<const void*>((h) ? (h)->ops.slot : nullptr), (fn))

// Fills headers_raw and the parsed list from the back end's answer; header
// trouble is logged and never fails the request.
void process_response_headers(qx_transport_handle* h)
{
    static const char* fn = "qx_transport_process_response_headers";
    bool ok = false;
    do {
        uint32_t size = 0;
        if (h->ops.get_headers_raw(h->backend, nullptr, &size) < 0) {
            QX_LOG(QX_LOG_ERROR, fn, "failed to get size of http headers");
            break;
        }
        free(h->headers_raw);
        h->headers_raw_size = 0;
        h->headers_raw = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
        if (!h->headers_raw) {
            QX_LOG(QX_LOG_ERROR, fn, "memory allocation failure");
            break;
        }
        uint32_t filled = size;
        if (h->ops.get_headers_raw(h->backend, h->headers_raw, &filled) < 0) {
            QX_LOG(QX_LOG_ERROR, fn, "getting http headers headers from l2 failed");
            free(h->headers_raw);
            h->headers_raw = nullptr;
            break;
        }
        h->headers_raw[size] = '\0';
        h->headers_raw_size = size;
        if (h->headers)
            qx_list_clear(h->headers, qx_httpheader_free_record);
        else
            h->headers = qx_list_create();
        if (!h->headers || qx_httpheader_parse(h->headers_raw, h->headers_raw_size, h->headers) != 0)
            break;
        dump_http_headers(h->headers);
        QX_LOG(QX_LOG_TRACE, fn, "parsing http headers done");
        ok = true;
    } while (false);
    if (!ok)
        QX_LOG(QX_LOG_ERROR, fn, "processing http response headers failed");
}

void restore_timeouts(qx_transport_handle* h)
{
    h->ops.setconntimeout(h->backend, h->conn_timeout ? h->conn_timeout : kDefaultTimeout);
    h->ops.setsendtimeout(h->backend, h->send_timeout ? h->send_timeout : kDefaultTimeout);
    h->ops.setrecvtimeout(h->backend, h->recv_timeout ? h->recv_timeout : kDefaultTimeout);
}

}  // namespace

qx_transport_handle* qx_transport_init(uint32_t type)
{
    static const char* fn = "qx_transport_init";
    auto* h = static_cast<qx_transport_handle*>(calloc(1, sizeof(qx_transport_handle)));
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "memory allocation failure");
        QX_LOG(QX_LOG_ERROR, fn, "initialization failed");
        return nullptr;
    }
    h->headers = qx_list_create();
    if (!h->headers) {
        QX_LOG(QX_LOG_ERROR, fn, "initialization failed");
        free(h);
        return nullptr;
    }
    h->headers_raw = nullptr;
    h->headers_raw_size = 0;
    h->proxydetect_mode = QX_TRANSPORT_PROXYDETECT_ON_HOST_CHANGE;
    if (!(type & QX_TRANSPORT_TYPE)) {
        QX_LOG(QX_LOG_DEBUG, fn, "Unrecognized transport type : '%d'", static_cast<int>(type));
        QX_LOG(QX_LOG_ERROR, fn, "initialization failed");
        qx_list_free_nodes(h->headers);
        free(h);
        return nullptr;
    }
    if ((h->backend = qx_transport_winhttp_init())) {
        QX_LOG(QX_LOG_TRACE, fn, "using winhttp");
        qx_transport_winhttp_fill_ops(&h->ops);
    } else if ((h->backend = qx_transport_wininet_init())) {
        QX_LOG(QX_LOG_TRACE, fn, "using wininet");
        qx_transport_wininet_fill_ops(&h->ops);
    } else {
        QX_LOG(QX_LOG_ERROR, fn, "initialization failed");
        qx_list_free_nodes(h->headers);
        free(h);
        return nullptr;
    }
    qx_transport_sethttpver(h, 2);
    qx_transport_setconntimeout(h, kDefaultTimeout);
    qx_transport_setsendtimeout(h, kDefaultTimeout);
    qx_transport_setrecvtimeout(h, kDefaultTimeout);
    qx_transport_resetproxy(h);
    QX_LOG(QX_LOG_DEBUG, fn, "initialization done");
    return h;
}

int qx_transport_free(qx_transport_handle* h)
{
    static const char* fn = "qx_transport_free";
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input handle");
        return -1;
    }
    if (h->backend && h->ops.free)
        h->ops.free(h->backend);
    h->backend = nullptr;
    qx_httpheader_free(h->headers);
    free(h->headers_raw);
    free(h);
    QX_LOG(QX_LOG_DEBUG, fn, "de-initialization done");
    return 0;
}

int qx_transport_global_init()
{
    // The HTTP engine's own process set-up, while the process is still
    // single-threaded; a failure shows later as a back end that cannot start.
    qxt::engine_available();
    return 0;
}

void qx_transport_global_free(uint32_t) {}

int qx_transport_sethttpver(qx_transport_handle* h, int version)
{
    static const char* fn = "qx_transport_sethttpver";
    if (!USABLE(h, sethttpver, fn))
        return -1;
    if (h->ops.sethttpver(h->backend, version) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "setting http version failed");
        return -1;
    }
    return 0;
}

static int set_timeout(qx_transport_handle* h, uint32_t seconds, int (*qx_transport_ops::*slot)(void*, uint32_t),
                       uint32_t qx_transport_handle::*stored, const char* fn, const char* failure)
{
    if (!usable(h, h ? reinterpret_cast<const void*>(h->ops.*slot) : nullptr, fn))
        return -1;
    const int rc = (h->ops.*slot)(h->backend, seconds);
    if (rc < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "%s", failure);
        return rc;
    }
    h->*stored = seconds;
    return rc;
}

int qx_transport_setconntimeout(qx_transport_handle* h, uint32_t seconds)
{
    return set_timeout(h, seconds, &qx_transport_ops::setconntimeout, &qx_transport_handle::conn_timeout,
                       "qx_transport_setconntimeout", "setting connection timeout failed");
}

int qx_transport_setrecvtimeout(qx_transport_handle* h, uint32_t seconds)
{
    return set_timeout(h, seconds, &qx_transport_ops::setrecvtimeout, &qx_transport_handle::recv_timeout,
                       "qx_transport_setrecvtimeout", "setting receive timeout failed");
}

int qx_transport_setsendtimeout(qx_transport_handle* h, uint32_t seconds)
{
    return set_timeout(h, seconds, &qx_transport_ops::setsendtimeout, &qx_transport_handle::send_timeout,
                       "qx_transport_setsendtimeout", "setting send timeout failed");
}

int qx_transport_setredircount(qx_transport_handle* h, int32_t count)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_transport_setredircount", "invalid input handle");
        return -1;
    }
    h->redir_count = count;
    return 0;
}

int qx_transport_set_max_response_size(qx_transport_handle* h, uint64_t bytes)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_transport_set_max_response_size", "invalid input handle");
        return -1;
    }
    h->max_response = bytes;
    return 0;
}

int qx_transport_set_proxydetect_mode(qx_transport_handle* h, int32_t mode)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, "qx_transport_set_proxydetect_mode", "invalid input handle");
        return -1;
    }
    h->proxydetect_mode = mode;
    return 0;
}

int qx_transport_setpeer(qx_transport_handle* h, const char* url)
{
    static const char* fn = "qx_transport_setpeer";
    if (!USABLE(h, setpeer, fn))
        return -1;
    char old_host[QX_URL_HOST_MAX];
    if (qx_url_gethost(old_host, sizeof old_host, h->peer) != 0)
        old_host[0] = '\0';
    char new_host[QX_URL_HOST_MAX];
    if (!url || qx_url_gethost(new_host, sizeof new_host, url) != 0 || new_host[0] == '\0') {
        QX_LOG(QX_LOG_ERROR, fn, "unable to determine peer");
        return -1;
    }
    if (h->ops.setpeer(h->backend, url) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "setting l2 peer failed: (%s)", url);
        return -1;
    }
    qx_strlcpy(h->referrer, h->peer, sizeof h->referrer);
    qx_strlcpy(h->peer, url, sizeof h->peer);
    QX_LOG(QX_LOG_TRACE, fn, "setting l2 peer done. peer = %s, referrer = %s", h->peer, h->referrer);
    if (old_host[0] && strncmp(old_host, new_host, sizeof old_host) == 0)
        return 0;
    if (qx_transport_detect_proxy(h) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to reach peer (%s)", url);
        return -1;
    }
    return 0;
}

int qx_transport_detect_proxy(qx_transport_handle* h)
{
    static const char* fn = "qx_transport_detect_proxy";
    if (!USABLE(h, setproxy, fn))
        return -1;
    if (!h->ops.setconntimeout || !h->ops.setsendtimeout || !h->ops.setrecvtimeout) {
        QX_LOG(QX_LOG_ERROR, fn, "timeout handle not initialized");
        return -1;
    }
    if (h->peer[0] == '\0') {
        QX_LOG(QX_LOG_TRACE, fn, "peer not set. bypassing proxy detection ...");
        return 0;
    }
    if (h->proxydetect_mode != QX_TRANSPORT_PROXYDETECT_ON_HOST_CHANGE)
        return 0;

    h->ops.setconntimeout(h->backend, kDetectTimeout);
    h->ops.setsendtimeout(h->backend, kDetectTimeout);
    h->ops.setrecvtimeout(h->backend, kDetectTimeout);

    int result = -1;
    bool decided = false;
    if (h->proxy_host[0] && h->proxy_port) {
        QX_LOG(QX_LOG_TRACE, fn, "verifying proxy... ");
        if (h->ops.setproxy(h->backend, h->proxy_host, h->proxy_port) < 0) {
            QX_LOG(QX_LOG_ERROR, fn, "unable to set l2 proxy");
            decided = true;
        } else if (qx_transport_probe(h, nullptr) == 0) {
            QX_LOG(QX_LOG_TRACE, fn, "verifying proxy... done.");
            result = 0;
            decided = true;
        } else {
            QX_LOG(QX_LOG_TRACE, fn, "verifying proxy... failed.");
        }
    }
    if (!decided) {
        QX_LOG(QX_LOG_TRACE, fn, "detecting proxy...");
        for (auto* strategy : h->ops.setproxy_strategy) {
            if (!strategy || strategy(h->backend, h->peer) < 0)
                continue;
            QX_LOG(QX_LOG_TRACE, fn, "verifying proxy...");
            if (qx_transport_probe(h, nullptr) == 0) {
                QX_LOG(QX_LOG_TRACE, fn, "verifying proxy... done.");
                result = 0;
                break;
            }
            QX_LOG(QX_LOG_TRACE, fn, "verifying proxy... failed.");
        }
        if (result < 0) {
            QX_LOG(QX_LOG_ERROR, fn, "unable to contact peer (%s)", h->peer);
            QX_LOG(QX_LOG_DEBUG, fn, "detecting proxy... failed.");
        } else {
            QX_LOG(QX_LOG_TRACE, fn, "detecting proxy... done.");
        }
    }
    restore_timeouts(h);
    return result;
}

int qx_transport_setuseragent(qx_transport_handle* h, const char* text)
{
    static const char* fn = "qx_transport_setuseragent";
    if (!USABLE(h, setuseragent, fn))
        return -1;
    QX_LOG(QX_LOG_TRACE, fn, "setting user agent: (%s)", text ? text : "");
    if (h->ops.setuseragent(h->backend, text) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "setting user agent failed");
        return -1;
    }
    return 0;
}

int qx_transport_addheader(qx_transport_handle* h, const char* line)
{
    static const char* fn = "qx_transport_addheader";
    if (!USABLE(h, addheader, fn))
        return -1;
    const int rc = h->ops.addheader(h->backend, line);
    // Header lines carry cookies and credentials: only the encrypted channel
    // gets them.
    if (rc < 0)
        QX_LOG(QX_LOG_ERROR, fn, "adding http header failed");
    else
        QX_LOG_SENSITIVE(QX_LOG_TRACE, fn, "adding http header: (%s)", line ? line : "");
    return rc;
}

int qx_transport_setcookie(qx_transport_handle* h, const char* cookie)
{
    static const char* fn = "qx_transport_setcookie";
    if (!USABLE(h, addheader, fn))
        return -1;
    char line[512];
    qx_snprintf(line, sizeof line, "Cookie: %s", cookie ? cookie : "");
    if (qx_transport_addheader(h, line) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "setting cookie failed");
        return -1;
    }
    QX_LOG_SENSITIVE(QX_LOG_TRACE, fn, "setting cookie: (%s). Done", cookie ? cookie : "");
    return 0;
}

int qx_transport_setproxy(qx_transport_handle* h, const char* proxy, uint32_t port)
{
    static const char* fn = "qx_transport_setproxy";
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input handle");
        return -1;
    }
    if (!proxy || strstr(proxy, "://")) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid proxy host");
        return -1;
    }
    char host[QX_TRANSPORT_PROXY_HOST_SIZE];
    if (const char* colon = strchr(proxy, ':')) {
        size_t n = static_cast<size_t>(colon - proxy);
        if (n > sizeof host - 1)
            n = sizeof host - 1;
        memcpy(host, proxy, n);
        host[n] = '\0';
        if (colon[1]) {
            const unsigned long value = strtoul(colon + 1, nullptr, 10);
            if (value >= 65535) {
                QX_LOG(QX_LOG_ERROR, fn, "invalid proxy port");
                return -1;
            }
            port = static_cast<uint32_t>(value);
        }
    } else {
        qx_strlcpy(host, proxy, sizeof host);
    }
    if (port == 0)
        port = 443;
    QX_LOG(QX_LOG_TRACE, fn, "setting proxy (%s:%d)", host, static_cast<int>(port));
    qx_strlcpy(h->proxy_host, host, sizeof h->proxy_host);
    h->proxy_port = static_cast<uint16_t>(port);
    return qx_transport_detect_proxy(h) == 0 ? 0 : -1;
}

int qx_transport_resetproxy(qx_transport_handle* h)
{
    static const char* fn = "qx_transport_resetproxy";
    if (!USABLE(h, resetproxy, fn))
        return -1;
    if (h->ops.resetproxy(h->backend) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "resetting proxy failed");
        return -1;
    }
    return 0;
}

int qx_transport_setcert(qx_transport_handle* h, const char* algorithm, const char* thumbprint, int accept_mode)
{
    static const char* fn = "qx_transport_setcert";
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid handle");
        return -1;
    }
    if (!USABLE(h, setcert, fn))
        return -1;
    if (h->ops.setcert(h->backend, algorithm, thumbprint, accept_mode) < 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "init cert verify hash  ... failed");
        return -1;
    }
    QX_LOG(QX_LOG_TRACE, fn, "init cert verify hash ... done");
    return 0;
}

int qx_transport_setcert_byhash(qx_transport_handle* h, const char* text)
{
    static const char* fn = "qx_transport_setcert_byhash";
    if (!h || !text) {
        QX_LOG(QX_LOG_ERROR, fn, "improper inputs");
        return -1;
    }
    QX_LOG(QX_LOG_TRACE, fn, "Received cert hash is %s", text);
    if (!strchr(text, ':'))
        return qx_transport_setcert(h, "md5", text, 0);
    char* copy = strdup(text);
    if (!copy) {
        QX_LOG(QX_LOG_ERROR, fn, "improper inputs");
        return -1;
    }
    char* context = nullptr;
    const char* algorithm = qx_strtok(copy, ":", &context);
    if (!algorithm) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to parse cert algorithm.");
        free(copy);
        return -1;
    }
    QX_LOG(QX_LOG_TRACE, fn, "Provided (%s) cert hash algorithm", algorithm);
    const char* hash = qx_strtok(nullptr, ":", &context);
    if (!hash) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to parse cert.");
        free(copy);
        return -1;
    }
    const int rc = qx_transport_setcert(h, algorithm, hash, 0);
    free(copy);
    return rc;
}

static int pass_mode(qx_transport_handle* h, int mode, int (*qx_transport_ops::*slot)(void*, int), const char* fn)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input handle");
        return -1;
    }
    if (!h->backend || !(h->ops.*slot)) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid function handle");
        return -1;
    }
    return (h->ops.*slot)(h->backend, mode);
}

int qx_transport_set_certverify_mode(qx_transport_handle* h, int mode)
{
    return pass_mode(h, mode, &qx_transport_ops::set_certverify_mode, "qx_transport_set_certverify_mode");
}

int qx_transport_set_protocol_mode(qx_transport_handle* h, int mode)
{
    return pass_mode(h, mode, &qx_transport_ops::set_protocol_mode, "qx_transport_set_protocol_mode");
}

int qx_transport_get(qx_transport_handle* h, const char* resource)
{
    static const char* fn = "qx_transport_get";
    if (!USABLE(h, get, fn))
        return -1;
    if (h->redir_count < 0) {
        QX_LOG(QX_LOG_TRACE, fn, "sending get request failed");
        return -1;
    }
    for (int32_t followed = 0;;) {
        const int rc = [&] {
            BodyLimit limit(h);
            return h->ops.get(h->backend, followed == 0 ? resource : nullptr);
        }();
        if (rc != 0) {
            QX_LOG(QX_LOG_TRACE, fn, "sending get request failed");
            return rc;
        }
        process_response_headers(h);
        if (qx_httpheader_is_redirect(h->headers) != 0)
            return 0;

        char location[kLocationSize];
        if (qx_httpheader_get_location(h->headers, location, sizeof location) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "expected http location field missing");
            QX_LOG(QX_LOG_TRACE, fn, "sending get request failed");
            return -1;
        }
        if (location[0] == '\0') {
            QX_LOG(QX_LOG_ERROR, fn, "expected http location field missing");
            return 0;
        }
        char target[QX_TRANSPORT_URL_SIZE];
        int step = qx_url_resolve(target, sizeof target, h->peer, location);
        if (step != 0)
            return step;
        step = qx_transport_setpeer(h, target);
        if (step != 0)
            return step;
        QX_LOG(QX_LOG_TRACE, fn, "following redirect to (%s)", target);
        if (++followed > h->redir_count)
            return 0;
    }
}

int qx_transport_post(qx_transport_handle* h, const char* resource, const void* body, uint32_t length,
                      const char* content_type)
{
    static const char* fn = "qx_transport_post";
    if (!USABLE(h, post, fn))
        return -1;
    if (!body) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input buffer");
        return -1;
    }
    if (length == 0) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input buffer length");
        return -1;
    }
    const int rc = [&] {
        BodyLimit limit(h);
        return h->ops.post(h->backend, resource, body, length, content_type);
    }();
    if (rc == 0) {
        process_response_headers(h);
        QX_LOG(QX_LOG_TRACE, fn, "posting data done");
    } else {
        QX_LOG(QX_LOG_TRACE, fn, "posting data failed");
    }
    return rc;
}

int qx_transport_probe(qx_transport_handle* h, const char* resource)
{
    static const char* fn = "qx_transport_probe";
    if (!USABLE(h, probe, fn))
        return -1;
    const int rc = [&] {
        BodyLimit limit(h);
        return h->ops.probe(h->backend, resource);
    }();
    if (rc == 0) {
        process_response_headers(h);
        QX_LOG(QX_LOG_TRACE, fn, "sending probe request done");
    } else {
        QX_LOG(QX_LOG_WARN, fn, "sending probe request failed");
    }
    return rc;
}

int qx_transport_get_data(qx_transport_handle* h, char* buffer, uint32_t* size)
{
    static const char* fn = "qx_transport_get_data";
    if (!USABLE(h, get_data, fn))
        return -1;
    const int rc = h->ops.get_data(h->backend, buffer, size);
    if (rc < 0)
        QX_LOG(QX_LOG_ERROR, fn, "getting data failed");
    return rc;
}

int qx_transport_get_data_to_file(qx_transport_handle* h, const char* path)
{
    static const char* fn = "qx_transport_get_data_to_file";
    if (!USABLE(h, get_data_to_file, fn))
        return -1;
    if (h->ops.get_data_to_file(h->backend, path) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "getting data to file failed");
        return -1;
    }
    return 0;
}

int qx_transport_get_headers_raw(qx_transport_handle* h, char* buffer, uint32_t* size)
{
    static const char* fn = "qx_transport_get_headers_raw";
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input handle");
        return -1;
    }
    if (!size || !h->headers_raw) {
        QX_LOG(QX_LOG_ERROR, fn, size ? "not initialized" : "invalid buffer length");
        QX_LOG(QX_LOG_TRACE, fn, "getting http headers failed");
        return -1;
    }
    if (buffer) {
        const uint32_t n = *size < h->headers_raw_size ? *size : h->headers_raw_size;
        memcpy(buffer, h->headers_raw, n);
    }
    *size = h->headers_raw_size;
    return 0;
}

int qx_transport_abort(qx_transport_handle* h)
{
    static const char* fn = "qx_transport_abort";
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid handle");
        return -1;
    }
    if (h->backend && h->ops.abort) {
        const int rc = h->ops.abort(h->backend);
        if (rc < 0) {
            QX_LOG(QX_LOG_ERROR, fn, "aborting transport ... failed");
            return rc;
        }
    }
    QX_LOG(QX_LOG_TRACE, fn, "aborting transport ... done");
    return 0;
}

int qx_transport_get_cert_thumbprint(qx_transport_handle* h, const char** thumbprint, const char** algorithm)
{
    static const char* fn = "qx_transport_get_cert_thumbprint";
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid handle");
        return -1;
    }
    if (!thumbprint) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid thumbprint");
        return -1;
    }
    if (!algorithm) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid algorithm");
        return -1;
    }
    if (!h->backend || !h->ops.get_cert_thumbprint)
        return -1;
    return h->ops.get_cert_thumbprint(h->backend, thumbprint, algorithm);
}

static bool cert_query_usable(qx_transport_handle* h, const void* slot, const char* fn)
{
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input handle");
        return false;
    }
    if (!h->backend || !slot) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid function handle");
        return false;
    }
    return true;
}

int qx_transport_cert_fatal(qx_transport_handle* h)
{
    if (!cert_query_usable(h, h ? reinterpret_cast<const void*>(h->ops.cert_fatal) : nullptr,
                           "qx_transport_cert_fatal"))
        return -1;
    return h->ops.cert_fatal(h->backend);
}

int qx_transport_cert_unknownca(qx_transport_handle* h)
{
    if (!cert_query_usable(h, h ? reinterpret_cast<const void*>(h->ops.cert_unknownca) : nullptr,
                           "qx_transport_cert_unknownca"))
        return -3;
    return h->ops.cert_unknownca(h->backend);
}

int qx_transport_get_cert_failure_reason(qx_transport_handle* h, uint32_t* flags)
{
    if (!cert_query_usable(h, h ? reinterpret_cast<const void*>(h->ops.get_cert_failure_reason) : nullptr,
                           "qx_transport_get_cert_failure_reason"))
        return -1;
    return h->ops.get_cert_failure_reason(h->backend, flags);
}

static int uri_convert(qx_transport_handle* h, char* out, const char* in, uint32_t size, bool encode)
{
    const char* fn = encode ? "qx_transport_uriencode" : "qx_transport_uridecode";
    const char* what = encode ? "uri-encoding string" : "uri-decoding string";
    auto slot = encode ? &qx_transport_ops::uriencode : &qx_transport_ops::uridecode;
    if (!usable(h, h ? reinterpret_cast<const void*>(h->ops.*slot) : nullptr, fn))
        return -1;
    QX_LOG(QX_LOG_TRACE, fn, "%s", what);
    if (!out || !in) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input buffer");
        return -1;
    }
    QX_LOG(QX_LOG_TRACE, fn, encode ? "unencoded: (%s)" : "undecoded: (%s)", in);
    if ((h->ops.*slot)(h->backend, out, in, size) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "%s", what);
        return -1;
    }
    QX_LOG(QX_LOG_TRACE, fn, encode ? "uri-encoded string : (%s)" : "uri-decoded string : (%s)", out);
    return 0;
}

int qx_transport_uriencode(qx_transport_handle* h, char* out, const char* in, uint32_t size)
{
    return uri_convert(h, out, in, size, true);
}

int qx_transport_uridecode(qx_transport_handle* h, char* out, const char* in, uint32_t size)
{
    return uri_convert(h, out, in, size, false);
}

int64_t qx_transport_get_content_length(qx_transport_handle* h)
{
    return h ? qx_httpheader_get_content_length(h->headers) : -1;
}

int qx_transport_get_content_type(qx_transport_handle* h, char* out, uint32_t size)
{
    return h ? qx_httpheader_get_content_type(h->headers, out, size) : -1;
}

int qx_transport_get_header(qx_transport_handle* h, const char* name, char* out, uint32_t size)
{
    return h ? qx_httpheader_get(h->headers, name, out, size) : -1;
}

int qx_transport_get_http_version(qx_transport_handle* h, char* out, uint32_t size)
{
    return h ? qx_httpheader_get_http_version(h->headers, out, size) : -1;
}

int qx_transport_get_status_code(qx_transport_handle* h, char* out, uint32_t size)
{
    return h ? qx_httpheader_get_status_code(h->headers, out, size) : -1;
}

int qx_transport_is_not_found(qx_transport_handle* h)
{
    return h ? qx_httpheader_is_not_found(h->headers) : -1;
}

int qx_transport_is_success(qx_transport_handle* h)
{
    return h ? qx_httpheader_is_success(h->headers) : -1;
}
