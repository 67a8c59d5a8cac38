#include "libcommon/qx_url.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

// Where the parts of a URL lie. The authority runs from after the scheme to
// the first "/", "?" or "#": a marker found beyond it belongs to the path or
// the query and never makes a user part, a host or a port.
struct Layout {
    sv text;
    bool has_scheme = false;
    size_t auth_begin = 0;  // first character after "://", or 0
    size_t auth_end = 0;    // first "/", "?" or "#" of the authority, or the end
    size_t at = npos;       // the "@" that ends the user part, inside the authority
    size_t host_begin = 0;  // after that "@", else auth_begin

    explicit Layout(const char* url) : text(url)
    {
        size_t scheme = text.find("://");
        if (scheme != npos) {
            has_scheme = true;
            auth_begin = scheme + 3;
        }
        auth_end = text.find_first_of("/?#", auth_begin);
        if (auth_end == npos)
            auth_end = text.size();
        at = find("@", auth_begin);
        host_begin = at == npos ? auth_begin : at + 1;
    }

    // The first occurrence of what inside the authority, from pos on.
    size_t find(sv what, size_t pos) const
    {
        if (pos > auth_end)
            return npos;
        size_t p = text.substr(0, auth_end).find(what, pos);
        return p;
    }
};

// qx_strlcpy's contract: at most size - 1 characters, always terminated.
int copy_out(char* out, size_t size, sv text)
{
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return 0;
}

sv cut(sv text, size_t buffer)
{
    return text.size() < buffer ? text : text.substr(0, buffer - 1);
}

bool starts_with(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Position just past the closing bracket of an IPv6 host, or npos.
size_t after_closing_bracket(const Layout& l, bool log)
{
    size_t p = l.find("]", l.host_begin);
    if (p != npos) {
        if (log)
            QX_LOG(QX_LOG_DEBUG, "qx_url_gethost", "Found ending bracket");
        return p + 1;
    }
    p = l.find("%5D", l.host_begin);
    if (p == npos)
        p = l.find("%5d", l.host_begin);
    if (p != npos) {
        if (log)
            QX_LOG(QX_LOG_DEBUG, "qx_url_gethost", "Found ending bracket");
        return p + 3;
    }
    return npos;
}

sv host_of(const Layout& l, bool ipv6_handling)
{
    size_t end;
    if (ipv6_handling && qx_is_ipv6_url(l.text.data()) == 0) {
        QX_LOG(QX_LOG_DEBUG, "qx_url_gethost", "url has an IPV6 address");
        end = after_closing_bracket(l, true);
        if (end == npos)
            end = l.auth_end;
    } else {
        end = l.find(":", l.host_begin);
        if (end == npos)
            end = l.auth_end;
    }
    return cut(l.text.substr(l.host_begin, end - l.host_begin), QX_URL_HOST_MAX);
}

bool ends_with_nocase(sv text, sv suffix)
{
    if (text.size() < suffix.size())
        return false;
    sv tail = text.substr(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        char a = tail[i], b = suffix[i];
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z')
            b = static_cast<char>(b - 32);
        if (a != b)
            return false;
    }
    return true;
}

}  // namespace

int qx_url_gethost(char* out, size_t size, const char* url)
{
    if (!out || !size || !url)
        return -1;
    Layout l(url);
    return copy_out(out, size, host_of(l, true));
}

int qx_url_gethost_len(const char* url)
{
    if (!url)
        return -1;
    Layout l(url);
    return static_cast<int>(host_of(l, false).size());
}

int qx_url_getport(const char* url)
{
    if (!url)
        return 0;
    Layout l(url);
    size_t from = l.host_begin;
    if (qx_is_ipv6_url(url) == 0) {
        from = after_closing_bracket(l, false);
        if (from == npos) {
            QX_LOG(QX_LOG_WARN, "qx_url_getport", "No matching bracket for ipv6 url");
            return 0;
        }
    }
    size_t colon = l.find(":", from);
    if (colon == npos)
        return 0;
    sv digits = l.text.substr(colon + 1, l.auth_end - colon - 1);
    // atoi would take a sign or blanks first: only digits make a port.
    if (digits.empty() || digits[0] < '0' || digits[0] > '9')
        return 0;
    char port[6] = {};
    std::memcpy(port, digits.data(), digits.size() < 5 ? digits.size() : 5);
    int value = std::atoi(port);
    // Five digits reach 99999; a number that cannot be a port is no port.
    return value > 65535 ? 0 : value;
}

int qx_url_getpath(char* out, size_t size, const char* url)
{
    if (!out || !size || !url)
        return -1;
    Layout l(url);
    return copy_out(out, size, cut(l.text.substr(l.auth_end), QX_URL_PATH_MAX));
}

int qx_url_getuser(char* out, size_t size, const char* url)
{
    if (!out || !size || !url)
        return -1;
    Layout l(url);
    if (l.at == npos)
        return -1;
    sv user = l.text.substr(l.auth_begin, l.at - l.auth_begin);
    size_t colon = user.find(':');
    return copy_out(out, size, colon == npos ? user : user.substr(0, colon));
}

int qx_url_getpassword(char* out, size_t size, const char* url)
{
    if (!out || !size || !url)
        return -1;
    Layout l(url);
    if (l.at == npos)
        return -1;
    sv user = l.text.substr(l.auth_begin, l.at - l.auth_begin);
    size_t colon = user.find(':');
    return copy_out(out, size, colon == npos ? user : user.substr(colon + 1));
}

int qx_url_get_filename(char* out, size_t size, const char* url)
{
    if (!out || !size || !url)
        return -1;
    const char* slash = std::strrchr(url, '/');
    if (!slash)
        return -1;
    return copy_out(out, size, slash + 1);
}

int qx_is_ipv6_url(const char* url)
{
    if (!url)
        return -1;
    Layout l(url);
    if (!l.has_scheme)
        return -1;
    size_t open = l.find("[", l.host_begin);
    if (open != npos && l.find("]", open) != npos) {
        QX_LOG(QX_LOG_DEBUG, "qx_is_ipv6_url", "Found IPV6 addr");
        return 0;
    }
    // The authority ends at the first "?", so an encoded bracket in the query
    // is never taken for the host's.
    open = l.find("%5B", l.host_begin);
    if (open == npos)
        open = l.find("%5b", l.host_begin);
    if (open == npos)
        return -1;
    if (l.find("%5D", open) != npos || l.find("%5d", open) != npos)
        return 0;
    return -1;
}

int qx_is_ipv6_addr(const char* host)
{
    if (!host || !*host)
        return -1;
    sv h(host);
    if (h.front() == '[' && h.back() != ']')
        return -1;
    if (h.size() >= 3 && h[0] == '%' && h[1] == '5' && (h[2] == 'B' || h[2] == 'b') &&
        !ends_with_nocase(h, "%5D"))
        return -1;
    if (h.find("::") != npos)
        return 0;
    size_t colons = 0;
    for (char c : h)
        colons += c == ':';
    return colons >= 2 && colons <= 8 ? 0 : -1;
}

int qx_url_is_http(const char* text) { return text && starts_with(text, "http://") ? 0 : -1; }

int qx_url_is_https(const char* text) { return text && starts_with(text, "https://") ? 0 : -1; }

int qx_url_is_web(const char* text)
{
    return qx_url_is_http(text) == 0 || qx_url_is_https(text) == 0 ? 0 : -1;
}

int qx_url_is_abs_path(const char* text) { return text && text[0] == '/' ? 0 : -1; }

int qx_url_is_relative(const char* text)
{
    if (!text)
        return -1;
    return qx_url_is_http(text) != 0 && qx_url_is_https(text) != 0 && qx_url_is_abs_path(text) != 0
               ? 0
               : -1;
}

int qx_url_build_https(char* out, size_t size, const char* host, uint16_t port, const char* path)
{
    if (!out || !size || !host)
        return -1;
    if (std::strchr(host, ':') && qx_is_ipv6_addr(host) != 0)
        return -1;
    if (std::strchr(host, '/'))
        return -1;
    if (path && *path && *path != '/')
        return -1;
    std::string url = "https://";
    url += host;
    if (port) {
        char digits[8];
        std::snprintf(digits, sizeof digits, ":%hu", port);
        url += digits;
    }
    if (path)
        url += path;
    return copy_out(out, size, url);
}

size_t qx_url_build_https_len(const char* host, uint16_t port, const char* path)
{
    if (!host || std::strchr(host, ':') || std::strchr(host, '/'))
        return 0;
    if (path && *path && *path != '/')
        return 0;
    return std::strlen(host) + 8 + (port ? 6 : 0) + (path ? std::strlen(path) : 0);
}

int qx_url_make_https(char* out, size_t size, const char* url)
{
    if (!out || !size || !url)
        return -1;
    char work[QX_URL_MAX];
    qx_strlcpy(work, url, sizeof work);
    const char* trimmed = qx_str_trim(work);
    if (!trimmed)
        return -1;
    std::string copy(trimmed);
    char host[QX_URL_HOST_MAX];
    char path[QX_URL_PATH_MAX];
    if (qx_url_gethost(host, sizeof host, copy.c_str()) != 0 ||
        qx_url_getpath(path, sizeof path, copy.c_str()) != 0)
        return -1;
    int port = qx_url_getport(copy.c_str());
    return qx_url_build_https(out, size, host, static_cast<uint16_t>(port), path);
}

int qx_url_resolve(char* out, size_t size, const char* current, const char* location)
{
    if (!out || !size || !current || !location)
        return -1;
    if (qx_url_is_https(location) == 0)
        return copy_out(out, size, location);

    char host[QX_URL_HOST_MAX];
    if (qx_url_is_http(location) == 0) {
        char path[QX_URL_PATH_MAX];
        if (qx_url_gethost(host, sizeof host, location) != 0 ||
            qx_url_getpath(path, sizeof path, location) != 0)
            return -1;
        int port = qx_url_getport(location);
        return qx_url_build_https(out, size, host, static_cast<uint16_t>(port), path);
    }
    if (location[0] == '/') {
        if (qx_url_gethost(host, sizeof host, current) != 0)
            return -1;
        int port = qx_url_getport(current);
        return qx_url_build_https(out, size, host, static_cast<uint16_t>(port), location);
    }
    std::string base(cut(current, QX_URL_MAX));
    size_t slash = base.rfind('/');
    if (slash == std::string::npos)
        return -1;
    base.resize(slash + 1);
    base += location;
    return copy_out(out, size, base);
}
