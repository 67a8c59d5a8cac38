// The libcurl engine and the certificate verifier that runs inside its TLS
// handshake.
#include "libqxtransport/qx_transport_curl.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"

namespace qxt {
namespace {

uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// ---- trust -----------------------------------------------------------------------

// Every certificate of a PEM file into the store.
void add_pem_file(X509_STORE* store, const std::string& path)
{
    BIO* in = BIO_new_file(path.c_str(), "r");
    if (!in)
        return;
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // a certificate seen twice is kept once
        X509_free(cert);
    }
    BIO_free(in);
    ERR_clear_error();
}

// The system's trusted authorities: OpenSSL's default file and folders (which
// the SSL_CERT_FILE and SSL_CERT_DIR variables move), every certificate
// loaded at once into a store that is never changed afterwards, so that the
// verifications of many threads only read it. (A folder looked up on demand
// would add to the store during a verification, and a certificate would fill
// its caches while another thread reads them.)
X509_STORE* load_trust(const std::string& file, const std::string& dirs)
{
    X509_STORE* store = X509_STORE_new();
    if (!store)
        return nullptr;
    add_pem_file(store, file);
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
        if (!d)
            continue;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                add_pem_file(store, dir + "/" + e->d_name);
        closedir(d);
    }
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
            X509_check_purpose(cert, -1, 0);  // fills the certificate's caches now
    return store;
}

X509_STORE* trust_store()
{
    static std::mutex lock;
    static X509_STORE* cached = nullptr;
    static std::string cached_key;
    const char* file = getenv(X509_get_default_cert_file_env());
    const char* dir = getenv(X509_get_default_cert_dir_env());
    const std::string the_file = file ? file : X509_get_default_cert_file();
    const std::string the_dirs = dir ? dir : X509_get_default_cert_dir();
    const std::string key = the_file + '\n' + the_dirs;
    std::lock_guard<std::mutex> hold(lock);
    if (!cached || key != cached_key) {
        X509_STORE* store = load_trust(the_file, the_dirs);
        if (!store)
            return nullptr;
        if (cached)
            X509_STORE_free(cached);  // verifications under way hold their own reference
        cached = store;
        cached_key = key;
    }
    X509_STORE_up_ref(cached);
    return cached;
}

// The failure class of a verification error.
uint32_t failure_class(int error)
{
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return QX_CERT_FLAG_INVALID_CA;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return QX_CERT_FLAG_DATE_INVALID;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return QX_CERT_FLAG_CN_INVALID;
    case X509_V_ERR_INVALID_PURPOSE:
        return QX_CERT_FLAG_WRONG_USAGE;
    case X509_V_ERR_CERT_REVOKED:
        return QX_CERT_FLAG_CERT_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        return QX_CERT_FLAG_REV_FAILED;
    default:
        return QX_CERT_FLAG_INVALID_CERT;
    }
}

struct Transfer {
    const Request* request = nullptr;
    Response* response = nullptr;
    std::atomic<bool>* cancel = nullptr;
    uint64_t send_ms = 0;
    uint64_t recv_ms = 0;
    bool connected = false;
    bool in_header_block = false;
    uint64_t last_up = 0;
    uint64_t last_down = 0;
    bool upload_done = false;
    curl_off_t up_seen = 0;
    curl_off_t down_seen = 0;
    bool timed_out = false;
    bool cancelled = false;
    uint64_t body_limit = 0;
    bool too_large = false;
};

thread_local uint64_t t_body_limit = 0;

int collect_failure(int ok, X509_STORE_CTX* ctx)
{
    if (!ok) {
        auto* flags = static_cast<uint32_t*>(X509_STORE_CTX_get_app_data(ctx));
        *flags |= failure_class(X509_STORE_CTX_get_error(ctx));
    }
    return 1;  // go on, so that every class is seen
}

std::string bare_host(const std::string& host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

bool is_ip_literal(const std::string& host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The whole judgement of the server certificate, during the handshake.
int verify_server(X509_STORE_CTX* handshake_ctx, void* arg)
{
    auto* t = static_cast<Transfer*>(arg);
    TlsOutcome& out = t->response->tls;
    const TlsPolicy& policy = *t->request->tls;
    out = TlsOutcome{};
    out.seen = true;

    X509* leaf = X509_STORE_CTX_get0_cert(handshake_ctx);
    if (leaf) {
        unsigned char* der = nullptr;
        int n = i2d_X509(leaf, &der);
        if (n > 0)
            out.leaf_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
    }

    uint32_t flags = 0;
    X509_STORE* store = trust_store();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!leaf || !store || !ctx ||
        !X509_STORE_CTX_init(ctx, store, leaf, X509_STORE_CTX_get0_untrusted(handshake_ctx))) {
        flags |= QX_CERT_FLAG_INVALID_CERT;
    } else {
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        const std::string host = bare_host(t->request->host);
        if (is_ip_literal(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
        X509_STORE_CTX_set_app_data(ctx, &flags);
        X509_STORE_CTX_set_verify_cb(ctx, collect_failure);
        if (X509_verify_cert(ctx) <= 0 && flags == 0)
            flags |= QX_CERT_FLAG_INVALID_CERT;
    }
    if (ctx)
        X509_STORE_CTX_free(ctx);
    if (store)
        X509_STORE_free(store);

    out.flags = flags;
    if (flags & ~policy.tolerated) {
        out.verdict = TlsVerdict::Refused;
    } else if (policy.pin_check) {
        if (policy.pin.empty()) {
            out.verdict = TlsVerdict::PinBlank;
        } else {
            out.computed = hex_digest(out.leaf_der, policy.pin_algorithm);
            out.verdict = thumbprints_equal(policy.pin, out.computed) ? TlsVerdict::Accepted
                                                                      : TlsVerdict::PinMismatch;
        }
    } else {
        out.verdict = TlsVerdict::Accepted;
    }
    if (out.verdict == TlsVerdict::Accepted)
        return 1;
    X509_STORE_CTX_set_error(handshake_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

int no_client_certificate(SSL*, X509**, EVP_PKEY**)
{
    // No certificate is offered; the handshake goes on with an empty one.
    QX_LOG(QX_LOG_DEBUG, "qx_transport_request", "client certificate requested by peer");
    return 0;
}

CURLcode prepare_tls(CURL*, void* ssl_ctx, void* arg)
{
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_server, arg);
    SSL_CTX_set_client_cert_cb(ctx, no_client_certificate);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return CURLE_OK;
}

int connection_ready(void* arg, char*, char*, int, int)
{
    auto* t = static_cast<Transfer*>(arg);
    t->connected = true;
    t->last_up = t->last_down = now_ms();
    return CURL_PREREQFUNC_OK;
}

// Send and receive limits run from the last progress in that direction, as
// per-operation limits do; the transfer as a whole has none.
int progress(void* arg, curl_off_t, curl_off_t down, curl_off_t up_total, curl_off_t up)
{
    auto* t = static_cast<Transfer*>(arg);
    if (t->cancel->load()) {
        t->cancelled = true;
        return 1;
    }
    if (!t->connected)
        return 0;
    const uint64_t now = now_ms();
    if (!t->upload_done && up_total > 0 && up < up_total) {
        if (up != t->up_seen) {
            t->up_seen = up;
            t->last_up = now;
        }
        if (t->send_ms && now - t->last_up > t->send_ms) {
            t->timed_out = true;
            return 1;
        }
        return 0;
    }
    if (!t->upload_done) {
        t->upload_done = true;
        t->last_down = now;
    }
    if (down != t->down_seen) {
        t->down_seen = down;
        t->last_down = now;
    }
    if (t->recv_ms && now - t->last_down > t->recv_ms) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

// Keeps the header block of the final response only: interim answers and a
// proxy's own answer start with a status line that clears what came before;
// trailers after the block are dropped.
size_t header_line(char* data, size_t size, size_t count, void* arg)
{
    auto* t = static_cast<Transfer*>(arg);
    const size_t n = size * count;
    t->last_down = now_ms();
    if (n >= 5 && strncmp(data, "HTTP/", 5) == 0) {
        t->response->headers.clear();
        t->in_header_block = true;
    }
    if (!t->in_header_block)
        return n;
    t->response->headers.append(data, n);
    if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n'))
        t->in_header_block = false;
    return n;
}

size_t body_data(char* data, size_t size, size_t count, void* arg)
{
    auto* t = static_cast<Transfer*>(arg);
    const size_t n = size * count;
    t->last_down = now_ms();
    if (t->body_limit && (t->response->body.size() > t->body_limit || n > t->body_limit - t->response->body.size())) {
        if (!t->too_large)
            QX_LOG(QX_LOG_WARN, "qxt::Session::perform", "response body over %llu bytes refused",
                   static_cast<unsigned long long>(t->body_limit));
        t->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    t->response->body.append(data, n);
    return n;
}

std::string build_url(const Request& r)
{
    std::string url = r.secure ? "https://" : "http://";
    url += r.host;
    url += ':' + std::to_string(r.port);
    if (r.path.empty() || r.path[0] != '/')
        url += '/';
    url += r.path;
    return url;
}

std::string connection_key(const Request& r)
{
    std::string key = std::string(r.secure ? "s" : "p") + '|' + r.host + '|' + std::to_string(r.port);
    if (r.secure && r.tls)
        key += '|' + std::to_string(r.tls->tolerated) + '|' + (r.tls->pin_check ? "1" : "0") + '|' + r.tls->pin +
               '|' + r.tls->pin_algorithm;
    return key;
}

}  // namespace

void set_thread_body_limit(uint64_t bytes) { t_body_limit = bytes; }

uint64_t thread_body_limit() { return t_body_limit; }

bool engine_available()
{
    static const bool ok = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return false;
        const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        return v && v->ssl_version && strncasecmp(v->ssl_version, "OpenSSL", 7) == 0;
    }();
    return ok;
}

std::string hex_digest(const std::string& bytes, const std::string& algorithm)
{
    const EVP_MD* md = strcasecmp(algorithm.c_str(), "md5") == 0 ? EVP_md5() : EVP_sha1();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr))
        return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

bool proxy_from_list(const std::string& list, const std::string& scheme, std::string* host, int* port)
{
    std::string chosen;
    bool named = false;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find_first_of("; \t", at);
        if (end == std::string::npos)
            end = list.size();
        std::string entry = list.substr(at, end - at);
        at = end + 1;
        if (entry.empty())
            continue;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            if (strcasecmp(entry.substr(0, eq).c_str(), scheme.c_str()) == 0 && !named) {
                chosen = entry.substr(eq + 1);
                named = true;
            }
        } else if (chosen.empty()) {
            chosen = entry;
        }
    }
    if (const size_t s = chosen.find("://"); s != std::string::npos)
        chosen = chosen.substr(s + 3);
    if (const size_t slash = chosen.find('/'); slash != std::string::npos)
        chosen.resize(slash);
    if (chosen.empty())
        return false;
    const size_t colon = chosen.rfind(':');
    if (colon != std::string::npos && chosen.find(']', colon) == std::string::npos) {
        *host = chosen.substr(0, colon);
        *port = atoi(chosen.c_str() + colon + 1);
    } else {
        *host = chosen;
        *port = 0;
    }
    if (*port <= 0 || *port > 65535)
        *port = 80;
    return !host->empty();
}

bool certificate_names(const std::string& der, std::string* subject, std::string* issuer)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert)
        return false;
    char text[512];
    X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
    *subject = text;
    X509_NAME_oneline(X509_get_issuer_name(cert), text, sizeof text);
    *issuer = text;
    X509_free(cert);
    return true;
}

bool thumbprints_equal(const std::string& a, const std::string& b)
{
    return strncasecmp(a.c_str(), b.c_str(), 512) == 0;
}

void copy_out(const std::string& data, char* buffer, uint32_t* size)
{
    const uint64_t total = data.size() > 0xffffffffu ? 0xffffffffu : data.size();
    if (buffer) {
        const size_t n = total < *size ? static_cast<size_t>(total) : *size;
        if (n)
            memcpy(buffer, data.data(), n);
    }
    *size = static_cast<uint32_t>(total);
}

int write_file(const char* path, const std::string& data)
{
    const int fd = qx_file_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < data.size()) {
        const size_t left = data.size() - done;
        const uint32_t chunk = left > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(left);
        const int n = qx_file_write(fd, data.data() + done, chunk);
        if (n <= 0) {
            qx_file_close(fd);
            return -2;
        }
        done += static_cast<size_t>(n);
    }
    return qx_file_close(fd) == 0 ? 0 : -2;
}

std::string uri_escape(const char* in)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; ++p) {
        const unsigned char c = *p;
        if (c <= 0x20 || c >= 0x7F || strchr("\"#%&/<>?[\\]^`{|}", c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string uri_unescape(const char* in)
{
    auto value = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (const char* p = in; *p; ++p) {
        if (*p == '%' && value(p[1]) >= 0 && value(p[2]) >= 0) {
            out += static_cast<char>(value(p[1]) * 16 + value(p[2]));
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

Session::~Session() { close(); }

bool Session::open()
{
    if (m_easy)
        return true;
    if (!engine_available())
        return false;
    m_easy = curl_easy_init();
    m_connection_key.clear();
    return m_easy != nullptr;
}

void Session::close()
{
    if (m_easy)
        curl_easy_cleanup(m_easy);
    m_easy = nullptr;
    m_connection_key.clear();
}

Status Session::perform(const Request& request, Response& response)
{
    response = Response{};
    if (!m_easy)
        return Status::Failed;
    m_cancel = false;
    m_busy = true;
    struct Idle {
        std::atomic<bool>& busy;
        ~Idle() { busy = false; }
    } idle{m_busy};
    CURL* e = m_easy;
    curl_easy_reset(e);

    // A request without a policy gets every check.
    TlsPolicy full_checks;
    Request effective = request;
    if (!effective.tls)
        effective.tls = &full_checks;

    Transfer t;
    t.request = &effective;
    t.response = &response;
    t.cancel = &m_cancel;
    t.send_ms = send_ms;
    t.recv_ms = recv_ms;
    t.body_limit = t_body_limit;

    const std::string url = build_url(request);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     request.http10 ? static_cast<long>(CURL_HTTP_VERSION_1_0) : static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // TLS: our verifier decides; libcurl's own checks stay off so that it
    // never acts on a certificate the verifier has not judged.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, prepare_tls);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);

    const std::string key = connection_key(effective);
    if (key != m_connection_key)
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);

    // Time limits.
    if (connect_ms)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, connection_ready);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

    // Proxy: none unless one is set; the system's setting is the environment's.
    std::string proxy_url;
    switch (proxy) {
    case ProxyKind::Direct:
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        break;
    case ProxyKind::Named:
        proxy_url = "http://" + proxy_host + ":" + std::to_string(proxy_port);
        curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        break;
    case ProxyKind::List: {
        std::string host;
        int port = 0;
        if (proxy_from_list(proxy_list, request.secure ? "https" : "http", &host, &port)) {
            proxy_url = "http://" + host + ":" + std::to_string(port);
            curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str());
        } else {
            curl_easy_setopt(e, CURLOPT_PROXY, "");
        }
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        break;
    }
    case ProxyKind::System:
        break;
    }

    // Method and body.
    if (strcmp(request.verb, "HEAD") == 0) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (strcmp(request.verb, "POST") == 0) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_length));
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }

    // Headers: only those asked for, beside what HTTP/1.1 needs.
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    for (const std::string& line : request.headers)
        headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (has_user_agent)
        curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    if (!request.cookie.empty())
        curl_easy_setopt(e, CURLOPT_COOKIE, request.cookie.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, body_data);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = curl_easy_perform(e);
    curl_slist_free_all(headers);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, nullptr);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);

    // A connection kept from an earlier request was judged by that request's
    // handshake.
    long new_connections = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &new_connections);
    if (response.tls.seen) {
        m_connection_tls = response.tls;
    } else if (new_connections == 0 && request.secure && key == m_connection_key) {
        response.tls = m_connection_tls;
    }
    m_connection_key = (rc == CURLE_OK) ? key : std::string();
    response.error = rc;
    response.connected = t.connected;

    if (response.tls.seen && response.tls.verdict != TlsVerdict::Accepted)
        return Status::TlsRefused;
    if (rc == CURLE_OK)
        return Status::Ok;
    if (t.cancelled)
        return Status::Aborted;
    if (t.timed_out || rc == CURLE_OPERATION_TIMEDOUT)
        return Status::Timeout;
    if (response.tls.seen && !t.connected &&
        (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_RECV_ERROR ||
         rc == CURLE_SEND_ERROR)) {
        response.tls.flags |= QX_CERT_FLAG_CHANNEL_ERROR;
        return Status::TlsChannel;
    }
    return Status::Failed;
}

}  // namespace qxt
