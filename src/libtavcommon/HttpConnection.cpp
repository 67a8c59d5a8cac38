// The HTTP connection object and the maps that all connections share.
#include "libtavcommon/HttpConnection.h"

#include <list>
#include <map>
#include <vector>

#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommon/qx_url.h"
#include "libcommoncpp/StringUtils.h"
#include "libdownload/qx_download.h"
#include "libqxtransport/qx_transport.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/ConfigData.h"
#include "libtavcommon/SystemInfo.h"

namespace {

const int kMaxRedirects = 5;
const size_t kHostSize = 256;
const uint32_t kHeaderSize = 1024;

// Process-wide, never destroyed: probe workers that outlive their round may
// still reach them while the process ends.
std::map<std::string, std::string>& probed_urls() {
    static auto* map = new std::map<std::string, std::string>;
    return *map;
}

std::map<std::string, std::string>& pinned_thumbprints() {
    static auto* map = new std::map<std::string, std::string>;
    return *map;
}

std::map<std::string, std::string>& pinned_algorithms() {
    static auto* map = new std::map<std::string, std::string>;
    return *map;
}

std::string pin_key(const std::string& host, const std::string& port) { return host + ":" + port; }

bool is_blank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// The target of the first "Location:" of the raw header text; empty when it
// is missing, nothing follows it or no terminator ends it.
std::string location_of(const std::string& headers) {
    size_t at = headers.find("Location:");
    if (at == std::string::npos) return {};
    at += 9;
    while (at < headers.size() && headers[at] == ' ') ++at;
    size_t end = at;
    while (end < headers.size() && !is_blank(headers[end])) ++end;
    if (end >= headers.size()) return {};
    return headers.substr(at, end - at);
}

bool ends_with_admin(const std::string& url) {
    std::string compact;
    for (char c : url)
        if (!is_blank(c)) compact += c;
    static const std::string kAdmin = "/admin";
    return compact.size() >= kAdmin.size() && compact.compare(compact.size() - kAdmin.size(), kAdmin.size(), kAdmin) == 0;
}

// The value of "sessionId=" in the URL, up to a blank, "&", "?" or "=".
std::string session_id_of(const std::string& url) {
    size_t at = url.find("sessionId=");
    if (at == std::string::npos) return {};
    at += 10;
    size_t end = url.find_first_of(" &?=", at);
    return url.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool ends_with_no_case(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    return EqualsNoCase(text.substr(text.size() - suffix.size()), suffix) == 0;
}

std::string agent_kind() {
    if (IsStealthWispAgent()) return "Stealth Wisp Agent";
    if (qx_path_is_wisp_agent()) return "Wisp Agent";
    return "Vazavod Uzovi";
}

}  // namespace

std::string http_meta_refresh_url(const std::string& body) {
    std::string text;
    for (char c : body) {
        if (c == ' ' && !text.empty() && text.back() == ' ') continue;
        text += c;
    }
    std::string upper = text;
    ToUpper(upper);  // in place
    size_t head = upper.find("<HEAD");
    size_t head_end = upper.find("</HEAD");
    if (head != std::string::npos && head_end != std::string::npos) {
        const size_t length = head_end > head ? head_end - head : 0;
        text = text.substr(head, length);
        upper = upper.substr(head, length);
    }
    size_t from = 0;
    for (;;) {
        const size_t meta = upper.find("<META", from);
        if (meta == std::string::npos) return {};
        const size_t close = upper.find('>', meta);
        const size_t tag_start = meta + 5;
        const size_t tag_end = close == std::string::npos ? upper.size() : close;
        const std::string tag_upper = upper.substr(tag_start, tag_end - tag_start);
        const std::string tag = text.substr(tag_start, tag_end - tag_start);
        size_t at = tag_upper.find("HTTP-EQUIV");
        if (at != std::string::npos) at = tag_upper.find("REFRESH", at);
        if (at != std::string::npos) at = tag_upper.find("CONTENT", at);
        if (at != std::string::npos) at = tag_upper.find("URL=", at);
        if (at != std::string::npos) {
            const size_t quote = tag_upper.find('"', at);
            if (quote != std::string::npos) return tag.substr(at + 4, quote - at - 4);
        }
        if (close == std::string::npos) return {};
        from = close;
    }
}

HttpConnection::HttpConnection() {
    std::string os_type, os_version;
    SystemInfo::getOSType(os_type);
    SystemInfo::getOSVersion(os_version);
    userAgent = "Mozilla/4.0 (compatible; " + os_type + "; " + os_version + "; Lumeno " + agent_kind() + " v." +
                LUKOVA_PRODUCT_VERSION + ")";
}

HttpConnection::~HttpConnection() {
    if (transport) qx_transport_free(transport);
}

int HttpConnection::Get(const std::string& url, uint32_t flags, std::string* response) {
    return MakeRequest(url, nullptr, flags, 0, response, std::string());
}

int HttpConnection::GetToFile(const std::string& url, uint32_t flags, std::string filePath) {
    std::string discarded;
    return MakeRequest(url, nullptr, flags, 0, &discarded, std::move(filePath));
}

int HttpConnection::Post(const std::string& url, const std::string* body, uint32_t flags, std::string* response) {
    return MakeRequest(url, body, flags, 1, response, std::string());
}

int HttpConnection::MakeRequest(std::string url, const std::string* body, uint32_t flags, int method,
                                std::string* response, std::string filePath) {
    const char* fn = "HttpConnection::MakeRequest";
    int redirects = 0;
    for (;;) {
        if (flags & HTTP_DISCOVERY_PROBE) {
            discovery_mutex_lock();
            const int seen = discovery_probe_map_add(url);
            discovery_mutex_release();
            if (seen == 1) {
                QX_LOG(QX_LOG_DEBUG, fn, "Ignoring duplicate discovery probe: %s", url.c_str());
                return HTTP_RESULT_FAILED;
            }
        }

        QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn, "Url=%s", url.c_str());
        url = UrlEncode(url, 0, 1);
        QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn, "Encoded Url=%s", url.c_str());

        host.clear();
        port.clear();
        serverCertThumbprint.clear();
        serverCertAlgorithm.clear();

        char host_text[kHostSize];
        if (qx_url_gethost(host_text, sizeof host_text, url.c_str()) != 0 || host_text[0] == '\0') {
            QX_LOG(QX_LOG_ERROR, fn, "qx_url_gethost failed for %s", url.c_str());
            return HTTP_RESULT_FAILED;
        }
        host = host_text;
        port = std::to_string(qx_url_getport(url.c_str()));

        if (transport) qx_transport_free(transport);
        transport = qx_transport_init(QX_TRANSPORT_TYPE);
        if (!transport) return HTTP_RESULT_FAILED;
        requestUrl = url;

        // Discovery answers come from hosts nothing has authenticated: they
        // may not make the process hold an endless body. File downloads keep
        // the body until it is written and have no limit of their own here.
        const uint64_t limit = !filePath.empty() ? 0
                               : (flags & (HTTP_NO_CERT_PINNING | HTTP_DISCOVERY_PROBE)) ? kMaxProbeResponse
                                                                                         : kMaxResponse;
        bool pin_applied = false;
        bool ok = qx_transport_set_max_response_size(transport, limit) == 0 &&
                  qx_transport_setredircount(transport, 0) == 0;
        if (ok && qx_url_is_https(url.c_str()) == 0)
            ok = qx_transport_setuseragent(transport, userAgent.c_str()) == 0;
        ok = ok && qx_transport_setsendtimeout(transport, timeout) == 0 &&
             qx_transport_setrecvtimeout(transport, timeout) == 0 &&
             qx_transport_setconntimeout(transport, timeout) == 0;
        if (ok) {
            if (flags & HTTP_NO_CERT_PINNING) {
                ok = qx_transport_set_certverify_mode(transport, 0) == 0;
            } else {
                std::string thumbprint, algorithm;
                if (cert_map_lookup(host, port, &thumbprint, &algorithm) == 0) {
                    if (acceptedCertMode != 0 &&
                        (thumbprint != acceptedCertThumbprint || algorithm != acceptedCertAlgorithm))
                        acceptedCertMode = 0;
                    ok = qx_transport_setcert(transport, algorithm.c_str(), thumbprint.c_str(), acceptedCertMode) == 0 &&
                         qx_transport_set_certverify_mode(transport, 1) == 0;
                    pin_applied = true;
                    acceptedCertMode = 0;  // an acceptance serves one request
                } else {
                    ok = qx_transport_set_certverify_mode(transport, 2) == 0;
                }
            }
        }
        ok = ok && qx_transport_set_proxydetect_mode(transport, 0) == 0 &&
             qx_transport_setpeer(transport, url.c_str()) == 0;
        if (!ok) return HTTP_RESULT_FAILED;

        int rc;
        if (method == 0) {
            rc = qx_transport_get(transport, nullptr);
        } else if (method == 1) {
            const std::string empty;
            const std::string& data = body ? *body : empty;
            rc = qx_transport_post(transport, nullptr, data.data(), static_cast<uint32_t>(data.size()), nullptr);
        } else {
            return HTTP_RESULT_FAILED;
        }
        if (rc == HTTP_RESULT_CERT_FAILED) return certificateFailure(pin_applied);
        if (rc != 0) return HTTP_RESULT_FAILED;

        if (!filePath.empty())
            return qx_download_file_post(transport, filePath.c_str(), 0) == 0 ? HTTP_RESULT_OK : HTTP_RESULT_FAILED;

        uint32_t size = 0;
        if (qx_transport_get_headers_raw(transport, nullptr, &size) != 0) return HTTP_RESULT_FAILED;
        std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
        if (qx_transport_get_headers_raw(transport, buffer.data(), &size) != 0) return HTTP_RESULT_FAILED;
        responseHeaders = buffer.data();
        size = 0;
        if (qx_transport_get_data(transport, nullptr, &size) != 0) return HTTP_RESULT_FAILED;
        buffer.assign(static_cast<size_t>(size) + 1, '\0');
        if (qx_transport_get_data(transport, buffer.data(), &size) != 0) return HTTP_RESULT_FAILED;
        responseBody = buffer.data();
        if (response) *response = responseBody;

        if (!(flags & HTTP_FOLLOW_REDIRECTS) || redirects >= kMaxRedirects) return HTTP_RESULT_OK;
        const std::string location = location_of(responseHeaders);
        if (!location.empty()) {
            ++redirects;
            url = location;
            if ((flags & HTTP_SESSION_FROM_REDIRECT) && sessionId.empty()) {
                const std::string id = session_id_of(url);
                if (id.size() > 4) sessionId = id;
            }
            if (!ends_with_admin(url)) {
                QX_LOG(QX_LOG_DEBUG, fn, "Redirected url %s", url.c_str());
                continue;
            }
        }
        const std::string refresh = http_meta_refresh_url(responseBody);
        if (refresh.empty()) return HTTP_RESULT_OK;
        ++redirects;
        url = refresh;
        if (ends_with_admin(url)) return HTTP_RESULT_OK;
    }
}

int HttpConnection::certificateFailure(bool pinApplied) {
    if (pinApplied) {
        // The pinned server showed another certificate: the pin goes, and the
        // next request to it gets the normal checks.
        cert_map_remove(host, port);
        return HTTP_RESULT_CERT_FAILED;
    }
    const char* thumbprint = nullptr;
    const char* algorithm = nullptr;
    if (qx_transport_get_cert_thumbprint(transport, &thumbprint, &algorithm) == 0 && thumbprint && algorithm &&
        thumbprint[0] && algorithm[0]) {
        serverCertThumbprint = thumbprint;
        serverCertAlgorithm = algorithm;
        return HTTP_RESULT_CERT_FAILED;
    }
    QX_LOG(QX_LOG_ERROR, "HttpConnection::MakeRequest", "Failed to extract cert thumbprint and algorithm");
    return HTTP_RESULT_FAILED;
}

std::string HttpConnection::getHeader(std::string name) {
    const char* fn = "HttpConnection::getHeader";
    if (!transport) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to retrieve header %s, http handle is null", name.c_str());
        return {};
    }
    char value[kHeaderSize] = {};
    if (qx_transport_get_header(transport, name.c_str(), value, sizeof value) != 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "Failed to retrieve http header %s", name.c_str());
        return {};
    }
    return value;
}

int HttpConnection::getCertFailureReason(uint32_t* flags) {
    if (!transport || !flags) return -1;
    return qx_transport_get_cert_failure_reason(transport, flags);
}

int HttpConnection::isCertFatal() { return transport ? qx_transport_cert_fatal(transport) : -1; }

int HttpConnection::isCertUnknownCA() { return transport ? qx_transport_cert_unknownca(transport) : -1; }

void HttpConnection::setAcceptedCert(int32_t mode) {
    acceptedCertMode = mode;
    acceptedCertThumbprint = serverCertThumbprint;
    acceptedCertAlgorithm = serverCertAlgorithm;
}

bool HttpConnection::matchServerNameRules(std::string candidate) {
    std::string text;
    ConfigData().GetConfigData(kCfgServerNameRules, &text);
    std::list<std::string> rules;
    Tokenize(text, ',', &rules);
    if (rules.empty()) return true;
    for (const std::string& rule : rules) {
        if (rule[0] == '*') {
            if (ends_with_no_case(candidate, rule.substr(1))) return true;
        } else if (EqualsNoCase(rule, candidate) == 0) {
            return true;
        }
    }
    return false;
}

int HttpConnection::initialize() {
    if (qx_transport_global_init() != 0) {
        QX_LOG(QX_LOG_ERROR, "HttpConnection::initialize", "Global init of qx_transport failed");
        return -1;
    }
    return 0;
}

void HttpConnection::uninitialize() { qx_transport_global_free(QX_TRANSPORT_TYPE); }

// ---- the shared maps ----------------------------------------------------------

int discovery_probe_map_add(const std::string& url) {
    return probed_urls().emplace(url, url).second ? 0 : 1;
}

int discovery_probe_map_clear() {
    probed_urls().clear();
    return 0;
}

int cert_map_add(const std::string& host, const std::string& port, const std::string& thumbprint,
                 const std::string& algorithm) {
    if (host.empty() || port.empty() || thumbprint.empty() || algorithm.empty()) return -1;
    const std::string key = pin_key(host, port);
    cert_mutex_lock();
    pinned_thumbprints().emplace(key, thumbprint);
    pinned_algorithms().emplace(key, algorithm);
    cert_mutex_release();
    return 0;
}

int cert_map_lookup(const std::string& host, const std::string& port, std::string* thumbprint,
                    std::string* algorithm) {
    if (host.empty() || port.empty()) return -1;
    const std::string key = pin_key(host, port);
    int rc = -1;
    cert_mutex_lock();
    auto t = pinned_thumbprints().find(key);
    auto a = pinned_algorithms().find(key);
    if (t != pinned_thumbprints().end() && a != pinned_algorithms().end()) {
        if (thumbprint) *thumbprint = t->second;
        if (algorithm) *algorithm = a->second;
        rc = 0;
    }
    cert_mutex_release();
    return rc;
}

int cert_map_remove(const std::string& host, const std::string& port) {
    if (host.empty() || port.empty()) return -3;
    const std::string key = pin_key(host, port);
    cert_mutex_lock();
    pinned_thumbprints().erase(key);
    pinned_algorithms().erase(key);
    cert_mutex_release();
    return 0;
}

int cert_map_clear() {
    cert_mutex_lock();
    pinned_thumbprints().clear();
    pinned_algorithms().clear();
    return cert_mutex_release();
}
