// Proxy strategies of both back ends: each applies one proxy setting, taken
// from one source, to the back end's session; proxy detection probes after
// each one that applies.
//
// Automatic discovery (WPAD) and configuration scripts are answered by the
// proxy resolver process (qx_proxy_resolver.h): a script found through the
// network never runs inside the agent.
#include <cstdlib>
#include <string>
#include <vector>

#include "libcommon/qx_log.h"
#include "libcommon/qx_registry.h"
#include "libcommon/qx_string.h"
#include "libcommon/qx_url.h"
#include "libqxtransport/qx_proxy_resolver.h"
#include "libqxtransport/qx_transport_wininet_handle.h"
#include "libqxtransport/qx_transport_winhttp_handle.h"

// The browser profile's manual proxies, when the browser reader is linked in.
int ff_get_manual_http_proxy(char* host, uint32_t size, uint16_t* port) __attribute__((weak));
int ff_get_manual_https_proxy(char* host, uint32_t size, uint16_t* port) __attribute__((weak));

namespace {

using WinHttp = qx_transport_winhttp_handle;
using WinInet = qx_transport_wininet_handle;

constexpr const char* kInternetSettings =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";

// The user's Internet settings: the configuration script and, when the proxy
// is switched on, the manual proxy.
struct InternetSettings {
    std::string script;
    std::string proxy;
};

bool read_internet_settings(InternetSettings* out)
{
    char text[QX_REG_DATA_MAX];
    const std::string base = kInternetSettings;
    if (qx_reg_get_value_string((base + "AutoConfigURL").c_str(), text, sizeof text, 0) == 0)
        out->script = text;
    uint32_t enabled = 0;
    if (qx_reg_get_value_dword((base + "ProxyEnable").c_str(), &enabled, 0) == 0 && enabled &&
        qx_reg_get_value_string((base + "ProxyServer").c_str(), text, sizeof text, 0) == 0)
        out->proxy = text;
    return true;
}

// The target the automatic strategies ask about: an https URL ending in "/".
std::string auto_target(const char* url)
{
    std::string target = qx_url_is_https(url) == 0 ? std::string(url) : "https://" + std::string(url);
    if (target.size() > QX_TRANSPORT_URL_SIZE - 2)
        target.resize(QX_TRANSPORT_URL_SIZE - 2);
    return target + "/";
}

const char* env_first(const char* a, const char* b, const char* c)
{
    for (const char* name : {a, b, c})
        if (const char* value = getenv(name))
            return value;
    return nullptr;
}

template <class Handle>
void set_session(Handle* h, qxt::ProxyKind kind, const std::string& list = {})
{
    h->session.proxy = kind;
    h->session.proxy_list = list;
}

// ---- the primary back end ----------------------------------------------------

WinHttp* winhttp_checked(void* p, bool need_url, const char* url, const char* fn)
{
    auto* h = static_cast<WinHttp*>(p);
    if (!h || (need_url && (!url || !url[0]))) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return nullptr;
    }
    if (!h->session.is_open()) {
        QX_LOG(QX_LOG_DEBUG, fn, "not initialized");
        return nullptr;
    }
    return h;
}

// What the resolver found, on the session: no proxy when it says "direct"
// only, else the named proxies as a list in their order (the bypass list is
// not used).
int winhttp_resolved(WinHttp* h, const std::vector<std::string>& proxies)
{
    std::string list;
    for (const std::string& p : proxies) {
        if (p == "direct://")
            continue;
        list += (list.empty() ? "" : ";") + p.substr(7);  // after "http://"
    }
    if (list.empty())
        set_session(h, qxt::ProxyKind::Direct);
    else
        set_session(h, qxt::ProxyKind::List, list);
    return 0;
}

int winhttp_browser(void* p, bool https)
{
    const char* fn = https ? "qx_transport_winhttp_setproxy_autoffhttps" : "qx_transport_winhttp_setproxy_autoffhttp";
    QX_LOG(QX_LOG_DEBUG, fn, https ? "setting proxy from firefox https proxy value"
                                   : "setting proxy from firefox http proxy value");
    if (!p) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    auto* reader = https ? ff_get_manual_https_proxy : ff_get_manual_http_proxy;
    char host[256] = {};
    uint16_t port = 0;
    if (!reader || reader(host, sizeof host, &port) != 0) {
        if (https)
            QX_LOG(QX_LOG_DEBUG, fn, "could not get manual https proxy from firefox");
        return -1;
    }
    if (!host[0]) {
        QX_LOG(QX_LOG_DEBUG, fn, "empty proxy host");
        return -1;
    }
    if (port == 0)
        port = 443;
    if (qx_transport_winhttp_setproxy(p, host, port) < 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "setting proxy failed");
        return -1;
    }
    return 0;
}

int winhttp_env(void* p, const char* which, const char* a, const char* b, const char* c)
{
    const std::string fn = std::string("qx_transport_winhttp_setproxy_autoenv") + which;
    // The all-schemes strategy looks at the handle before it logs anything.
    const bool all = std::string(which) == "all";
    if (!p && all)
        return -1;
    QX_LOG(QX_LOG_DEBUG, fn.c_str(), "setting proxy from environment proxy value for %s", which);
    if (!p)
        return -1;
    if (!static_cast<WinHttp*>(p)->session.is_open()) {
        QX_LOG(QX_LOG_DEBUG, fn.c_str(), "not initialized");
        return -1;
    }
    const char* value = env_first(a, b, c);
    if (!value) {
        QX_LOG(QX_LOG_DEBUG, fn.c_str(), "no proxy environment variables found");
        return -1;
    }
    char host[256];
    if (qx_url_gethost(host, sizeof host, value) != 0) {
        QX_LOG(QX_LOG_DEBUG, fn.c_str(), "could not get host");
        return -1;
    }
    const int port = qx_url_getport(value);
    if (qx_transport_winhttp_setproxy(p, host, port > 0 ? port : 0) < 0) {
        QX_LOG(QX_LOG_DEBUG, fn.c_str(), "setting proxy failed");
        return -1;
    }
    return 0;
}

// ---- the fallback -------------------------------------------------------------

WinInet* wininet_checked(void* p, const char* fn)
{
    auto* h = static_cast<WinInet*>(p);
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return nullptr;
    }
    if (!h->session.is_open()) {
        QX_LOG(QX_LOG_ERROR, fn, "not initialized");
        return nullptr;
    }
    return h;
}

int wininet_browser(void* p, bool https)
{
    const char* fn = https ? "qx_transport_wininet_setproxy_autoffhttps" : "qx_transport_wininet_setproxy_autoffhttp";
    QX_LOG(QX_LOG_DEBUG, fn, https ? "setting proxy from firefox https proxy values"
                                   : "setting proxy from firefox http proxy values");
    if (!p) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    auto* reader = https ? ff_get_manual_https_proxy : ff_get_manual_http_proxy;
    char host[256] = {};
    uint16_t port = 0;
    if (!reader || reader(host, sizeof host, &port) != 0 || !host[0])
        return -1;
    if (port == 0)
        port = 443;
    if (qx_transport_wininet_setproxy(p, host, port) < 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "setting proxy failed");
        return -1;
    }
    return 0;
}

int wininet_env(void* p, const char* which, const char* a, const char* b, const char* c)
{
    const std::string fn = std::string("qx_transport_wininet_setproxy_autoenv") + which;
    QX_LOG(QX_LOG_DEBUG, fn.c_str(), "setting proxy from environment proxy values for %s", which);
    if (!p)
        return -1;
    if (!static_cast<WinInet*>(p)->session.is_open()) {
        QX_LOG(QX_LOG_DEBUG, fn.c_str(), "not initialized");
        return -1;
    }
    const char* value = env_first(a, b, c);
    if (!value) {
        QX_LOG(QX_LOG_DEBUG, fn.c_str(), "no proxy environment variables found");
        return -1;
    }
    char host[256];
    if (qx_url_gethost(host, sizeof host, value) != 0)
        return -1;
    const int port = qx_url_getport(value);
    if (qx_transport_wininet_setproxy(p, host, port > 0 ? port : 0) < 0) {
        QX_LOG(QX_LOG_DEBUG, fn.c_str(), "setting proxy failed");
        return -1;
    }
    return 0;
}

}  // namespace

int qx_transport_winhttp_setproxy_none(void* p, const char* url)
{
    static const char* fn = "qx_transport_winhttp_setproxy_none";
    QX_LOG(QX_LOG_DEBUG, fn, "setting proxy to none");
    WinHttp* h = static_cast<WinHttp*>(p);
    if (!h || !url) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    if (!h->session.is_open()) {
        QX_LOG(QX_LOG_DEBUG, fn, "not initialized");
        return -1;
    }
    set_session(h, qxt::ProxyKind::Direct);
    return 0;
}

int qx_transport_winhttp_setproxy_auto(void* p, const char* url)
{
    static const char* fn = "qx_transport_winhttp_setproxy_auto";
    QX_LOG(QX_LOG_DEBUG, fn, "setting proxy to auto");
    WinHttp* h = winhttp_checked(p, true, url, fn);
    if (!h)
        return -1;
    const std::string target = auto_target(url);
    std::vector<std::string> proxies;
    if (!qxt::resolve_proxies(target, qxt::proxy_source_autodetect(), &proxies)) {
        QX_LOG(QX_LOG_DEBUG, fn, "could not obtain automatic proxy data for url (%s)", target.c_str());
        return -1;
    }
    return winhttp_resolved(h, proxies);
}

int qx_transport_winhttp_setproxy_autoiepac(void* p, const char* url)
{
    static const char* fn = "qx_transport_winhttp_setproxy_autoiepac";
    QX_LOG(QX_LOG_DEBUG, fn, "setting proxy using IE pac proxy values");
    if (!winhttp_checked(p, true, url, fn))
        return -1;
    InternetSettings settings;
    if (!read_internet_settings(&settings)) {
        QX_LOG(QX_LOG_DEBUG, fn, "could not get IE proxy config for user");
        return -1;
    }
    if (settings.script.empty()) {
        QX_LOG(QX_LOG_DEBUG, fn, "no auto-config pac file");
        return -1;
    }
    const std::string target = auto_target(url);
    std::vector<std::string> proxies;
    if (!qxt::resolve_proxies(target, qxt::proxy_source_script(settings.script), &proxies)) {
        QX_LOG(QX_LOG_DEBUG, fn, "could not obtain proxy info for url (%s)", target.c_str());
        return -1;
    }
    return winhttp_resolved(static_cast<WinHttp*>(p), proxies);
}

int qx_transport_winhttp_setproxy_autoie(void* p, const char*)
{
    static const char* fn = "qx_transport_winhttp_setproxy_autoie";
    QX_LOG(QX_LOG_DEBUG, fn, "setting proxy using IE proxy values");
    WinHttp* h = winhttp_checked(p, false, nullptr, fn);
    if (!h)
        return -1;
    InternetSettings settings;
    if (!read_internet_settings(&settings)) {
        QX_LOG(QX_LOG_DEBUG, fn, "could not get IE proxy settings for user");
        return -1;
    }
    // A configuration script takes precedence over the manual proxy.
    if (!settings.script.empty())
        settings.proxy.clear();
    if (settings.proxy.empty()) {
        QX_LOG(QX_LOG_DEBUG, fn, "no proxy info found in IE");
        return -1;
    }
    set_session(h, qxt::ProxyKind::List, settings.proxy);
    return 0;
}

int qx_transport_winhttp_setproxy_autoreg(void* p, const char*)
{
    static const char* fn = "qx_transport_winhttp_setproxy_autoreg";
    QX_LOG(QX_LOG_DEBUG, fn, "setting proxy from registry proxy values");
    WinHttp* h = winhttp_checked(p, false, nullptr, fn);
    if (!h)
        return -1;
    set_session(h, qxt::ProxyKind::System);
    return 0;
}

int qx_transport_winhttp_setproxy_autoffhttps(void* p, const char*) { return winhttp_browser(p, true); }
int qx_transport_winhttp_setproxy_autoffhttp(void* p, const char*) { return winhttp_browser(p, false); }

int qx_transport_winhttp_setproxy_autoenvhttps(void* p, const char*)
{
    return winhttp_env(p, "https", "HTTPS_PROXY", "https_proxy", "HTTPSPROXY");
}

int qx_transport_winhttp_setproxy_autoenvhttp(void* p, const char*)
{
    return winhttp_env(p, "http", "HTTP_PROXY", "http_proxy", "HTTPPROXY");
}

int qx_transport_winhttp_setproxy_autoenvall(void* p, const char*)
{
    return winhttp_env(p, "all", "ALL_PROXY", "all_proxy", "ALLPROXY");
}

int qx_transport_wininet_setproxy_none(void* p, const char*)
{
    static const char* fn = "qx_transport_wininet_setproxy_none";
    QX_LOG(QX_LOG_DEBUG, fn, "setting proxy to none");
    WinInet* h = wininet_checked(p, fn);
    if (!h)
        return -1;
    set_session(h, qxt::ProxyKind::Direct);
    return 0;
}

int qx_transport_wininet_setproxy_auto(void* p, const char*)
{
    static const char* fn = "qx_transport_wininet_setproxy_auto";
    QX_LOG(QX_LOG_DEBUG, fn, "setting proxy to auto");
    WinInet* h = wininet_checked(p, fn);
    if (!h)
        return -1;
    set_session(h, qxt::ProxyKind::System);
    return 0;
}

int qx_transport_wininet_setproxy_autoffhttps(void* p, const char*) { return wininet_browser(p, true); }
int qx_transport_wininet_setproxy_autoffhttp(void* p, const char*) { return wininet_browser(p, false); }

int qx_transport_wininet_setproxy_autoenvhttps(void* p, const char*)
{
    return wininet_env(p, "https", "HTTPS_PROXY", "https_proxy", "HTTPSPROXY");
}

int qx_transport_wininet_setproxy_autoenvhttp(void* p, const char*)
{
    return wininet_env(p, "http", "HTTP_PROXY", "http_proxy", "HTTPPROXY");
}

int qx_transport_wininet_setproxy_autoenvall(void* p, const char*)
{
    return wininet_env(p, "all", "ALL_PROXY", "all_proxy", "ALLPROXY");
}
