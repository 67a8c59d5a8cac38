#include "libcommoncpp/StringUtils.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommon/qx_string.h"
#include "libcommon/qx_url.h"

namespace {

template <class S>
void replace_all(S& text, const S& from, const S& to)
{
    if (text.empty() || from.empty())
        return;
    for (size_t pos = text.find(from); pos != S::npos; pos = text.find(from, pos)) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

const char kUpperHex[] = "0123456789ABCDEF";

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- Text operations ------------------------------------------------------

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    replace_all(text, from, to);
}

void ReplaceAll(std::u16string& text, const std::u16string& from, const std::u16string& to)
{
    replace_all(text, from, to);
}

std::string EscapeBackslashes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\\')
            out += '\\';
    }
    return out;
}

std::string MaskPasswordInXml(const std::string& text)
{
    return ReplaceElementText(text, "password", "****");
}

std::string ReplaceElementText(const std::string& text, const std::string& tag,
                               const std::string& replacement)
{
    if (text.empty() || tag.empty() || replacement.empty())
        return text;
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    std::string out = text;
    size_t pos = 0;
    for (;;) {
        size_t o = out.find(open, pos);
        if (o == std::string::npos)
            break;
        size_t content = o + open.size();
        size_t c = out.find(close, content);
        if (c == std::string::npos)
            break;
        out.replace(content, c - content, replacement);
        // Resume after the inserted text, so a replacement that itself holds
        // the opening tag cannot make the loop grow the text forever.
        pos = content + replacement.size();
    }
    return out;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string ToLower(std::string& text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return text;
}

std::string ToLower(const std::string& text)
{
    std::string copy = text;
    return ToLower(copy);
}

std::string ToUpper(std::string& text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return text;
}

std::string ToUpper(const std::string& text)
{
    std::string copy = text;
    return ToUpper(copy);
}

int EqualsNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && ToLower(a) == ToLower(b) ? 0 : 1;
}

void Trim(std::string& text)
{
    size_t first = 0;
    while (first < text.size() && is_blank_or_tab(text[first]))
        ++first;
    if (first == text.size()) {
        text.clear();
        return;
    }
    size_t last = text.size() - 1;
    while (is_blank_or_tab(text[last]))
        --last;
    text.erase(last + 1);
    text.erase(0, first);
}

void EraseOccurrences(std::string& text, const std::string& pattern)
{
    if (pattern.empty())
        return;
    // An occurrence that the erase creates spans the erased position, so the
    // search resumes no further back than the pattern's length.
    const size_t back = pattern.size() - 1;
    for (size_t pos = text.find(pattern); pos != std::string::npos;
         pos = text.find(pattern, pos > back ? pos - back : 0))
        text.erase(pos, 1);
}

std::string StringFromBuffer(const void* bytes, int length)
{
    std::string out;
    if (!bytes || length <= 0)
        return out;
    const char* p = static_cast<const char*>(bytes);
    for (int i = 0; i < length; ++i)
        if (p[i])
            out += p[i];
    return out;
}

char* NewNarrowCopy(const std::string& text)
{
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void SplitString(const std::string& text, std::list<std::string>& list, const std::string& separator)
{
    if (separator.empty()) {
        list.push_back(text);
        return;
    }
    size_t pos = 0;
    for (;;) {
        size_t found = text.find(separator, pos);
        if (found == std::string::npos) {
            if (pos < text.size() || pos == 0)
                list.push_back(text.substr(pos));
            return;
        }
        list.push_back(text.substr(pos, found - pos));
        pos = found + separator.size();
    }
}

void Tokenize(const std::string& text, std::list<std::string>& list, char separator)
{
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string::npos)
            end = text.size();
        size_t b = pos, e = end;
        while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
            ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
            --e;
        if (e > b)
            list.push_back(text.substr(b, e - b));
        pos = end + 1;
    }
}

void Tokenize(const std::string& text, char separator, std::list<std::string>* list)
{
    if (list)
        Tokenize(text, *list, separator);
}

std::string FormatString(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = FormatStringV(format, args);
    va_end(args);
    return out;
}

std::string FormatStringV(const char* format, va_list args)
{
    if (!format)
        return std::string();
    std::vector<char> buffer(256 + 1, '\0');
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n < 0)
            return std::string();
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.assign(buffer.size() * 2, '\0');
    }
}

// ---- Codecs ---------------------------------------------------------------

std::string UrlEncode(const std::string& text, int space_as_plus, int keep_printable)
{
    static const char lower_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (std::isalnum(c) && c < 128) {
            out += static_cast<char>(c);
        } else if (keep_printable && c >= 33 && c <= 126) {
            out += static_cast<char>(c);
        } else if (c == ' ' && space_as_plus == 1) {
            out += '+';
        } else {
            out += '%';
            out += lower_hex[c >> 4];
            out += lower_hex[c & 15];
        }
    }
    return out;
}

void UrlEncode(std::string* out, const std::string& text, int space_as_plus, int keep_printable)
{
    if (out)
        *out = UrlEncode(text, space_as_plus, keep_printable);
}

std::string UrlDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() &&
                   hex_digit(static_cast<unsigned char>(text[i + 1])) >= 0 &&
                   hex_digit(static_cast<unsigned char>(text[i + 2])) >= 0) {
            out += static_cast<char>(hex_digit(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hex_digit(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Control characters other than tab, line feed and carriage return cannot
// stand in an XML document at all, not even as references: a device or
// product name holding one would make the whole report unreadable, so they
// are left out.
bool xmlForbidden(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r';
}

// The markup characters always; unless markupOnly, quotes as references too
// and each line end as an escaped <br>.
std::string xmlEscape(const std::string& text, bool markupOnly)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        default: break;
        }
        if (!markupOnly) {
            switch (c) {
            case '"': out += "&quot;"; continue;
            case '\'': out += "&#39;"; continue;
            case '\r':
            case '\n': out += "&lt;br&gt;"; continue;
            default: break;
            }
        }
        if (!xmlForbidden(c)) out += c;
    }
    return out;
}

}  // namespace

std::string XmlEscape(const std::string& text) { return xmlEscape(text, false); }

std::string XmlEscapeMarkup(const std::string& text) { return xmlEscape(text, true); }

bool SplitKeyValue(const std::string& text, std::string& key, std::string& value)
{
    size_t eq = text.find('=');
    if (eq == std::string::npos)
        return false;
    key = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

std::string BytesToHexString(const unsigned char* bytes, size_t count)
{
    std::string out;
    if (!bytes || !count)
        return out;
    out.resize(count * 2);
    BytesToHexChars(out.data(), bytes, count);
    return out;
}

void BytesToHexChars(char* out, const unsigned char* bytes, size_t count)
{
    if (!out || !bytes)
        return;
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kUpperHex[bytes[i] >> 4];
        out[2 * i + 1] = kUpperHex[bytes[i] & 15];
    }
}

size_t HexToBytes(unsigned char* out, const char* hex, size_t count)
{
    if (!out || !hex)
        return 0;
    if (count == 0)
        count = std::strlen(hex);
    auto digit = [&](size_t i) {
        unsigned char c = static_cast<unsigned char>(hex[i]);
        return c == 0 ? 0 : hex_digit(c);  // a zero byte counts as the digit 0
    };
    size_t written = 0;
    size_t i = 0;
    if (count % 2) {
        int d = digit(0);
        if (d < 0)
            return 0;
        out[written++] = static_cast<unsigned char>(d);
        i = 1;
    }
    for (; i + 1 < count; i += 2) {
        int hi = digit(i), lo = digit(i + 1);
        if (hi < 0 || lo < 0)
            break;
        out[written++] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return written;
}

uint32_t HexToUInt(const std::string& text)
{
    uint32_t value = 0;
    for (unsigned char c : text) {
        if (c == 0)
            break;
        int d = hex_digit(c);
        // Characters other than digits are not detected; they count as 0.
        value = (value << 4) | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    return value;
}

// ---- URLs -----------------------------------------------------------------

std::string Url::Generate(int protocol, const std::string& host, const std::string& port,
                          const std::string& path)
{
    std::string url;
    if (protocol == URL_PROTOCOL_HTTP) {
        url = "http://";
    } else if (protocol == URL_PROTOCOL_HTTPS) {
        url = "https://";
    } else {
        QX_LOG(QX_LOG_ERROR, "Url::Generate", "Unsupported protocol: %d", protocol);
        return std::string();
    }
    if (qx_is_ipv6_addr(host.c_str()) == 0 && host[0] != '[')
        url += "[" + host + "]";
    else
        url += host;
    if (!port.empty())
        url += ":" + port;
    return url + path;
}

std::string makeURLFromPeer(const std::string& peer)
{
    if (peer.find("://") == std::string::npos)
        return "http://" + peer;
    QX_LOG(QX_LOG_TRACE, "makeURLFromPeer", "Peer '%s' contains '://'", peer.c_str());
    return peer;
}

std::string Url::GetHostFromPeer(const std::string& peer)
{
    std::string url = makeURLFromPeer(peer);
    char host[QX_PATH_MAX];
    if (qx_url_gethost(host, sizeof host, url.c_str()) != 0) {
        QX_LOG(QX_LOG_ERROR, "Url::GetHostFromPeer", "failed to extract host from \"%s\"", peer.c_str());
        return std::string();
    }
    return host;
}

uint16_t Url::GetPortFromPeer(const std::string& peer)
{
    return static_cast<uint16_t>(qx_url_getport(makeURLFromPeer(peer).c_str()));
}

std::string Url::GetBaseUrl(const std::string& url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    // The scheme, host and port: the authority ends at "/", "?" or "#".
    size_t end = url.find_first_of("/?#", scheme + 3);
    return end == std::string::npos ? url : url.substr(0, end);
}

std::string Url::GetFileName(const std::string& url)
{
    char name[QX_PATH_MAX];
    if (qx_url_get_filename(name, sizeof name, url.c_str()) != 0)
        throw std::invalid_argument(url);
    return name;
}

std::string Url::GetPath(const std::string& url)
{
    char path[QX_PATH_MAX];
    if (qx_url_getpath(path, sizeof path, url.c_str()) != 0)
        throw std::invalid_argument(url);
    return path;
}

// ---- Conversions ----------------------------------------------------------

std::u16string Utf8ToWide(const std::string& text)
{
    size_t units = qx_utf8_wide_len(text.c_str());
    if (text.empty() || units == 0)
        return std::u16string();
    std::u16string wide(units, u'\0');
    if (!qx_utf8_to_wide(wide.data(), text.c_str(), units))
        return std::u16string();
    wide.resize(units - 1);
    return wide;
}

std::string WideToUtf8(const std::u16string& wide)
{
    size_t bytes = qx_wide_utf8_len(wide.c_str());
    if (wide.empty() || bytes == 0)
        return std::string();
    std::string text(bytes, '\0');
    if (!qx_wide_to_utf8(text.data(), wide.c_str(), bytes))
        return std::string();
    text.resize(bytes - 1);
    return text;
}

// The system code page is UTF-8, so the text comes back as it is when it is
// valid; sized by what it needs rather than by a guess per character.
std::string Utf8ToAnsi(const std::string& text) { return WideToUtf8(Utf8ToWide(text)); }

size_t Utf8ToWideBuffer(const char* text, char16_t* buffer, size_t size_bytes)
{
    size_t units = size_bytes / 2;
    if (!text || !buffer || units == 0)
        return 0;
    size_t need = qx_utf8_wide_len(text);
    if (need == 0 || need > units || !qx_utf8_to_wide(buffer, text, units)) {
        buffer[0] = u'\0';
        return 0;
    }
    return need;
}

size_t WideToUtf8Buffer(const char16_t* wide, char* buffer, size_t size)
{
    if (!wide || !buffer || size == 0)
        return 0;
    size_t need = qx_wide_utf8_len(wide);
    if (need == 0 || need > size || !qx_wide_to_utf8(buffer, wide, size)) {
        buffer[0] = '\0';
        return 0;
    }
    return need;
}

char16_t* MultiByteToNewWide(const char* text)
{
    if (!text)
        return nullptr;
    size_t length = std::strlen(text);
    // A UTF-8 text never needs more UTF-16 units than it has bytes.
    char16_t* wide = new (std::nothrow) char16_t[length + 1];
    if (!wide)
        return nullptr;
    if (!qx_utf8_to_wide(wide, text, length + 1))
        wide[0] = u'\0';
    return wide;
}

std::string WideToMultiByte(const char16_t* wide)
{
    if (!wide)
        return std::string();
    // A lone surrogate has no UTF-8 form and ends the result.
    size_t n = 0;
    while (wide[n]) {
        char16_t c = wide[n];
        if (c >= 0xD800 && c <= 0xDBFF && wide[n + 1] >= 0xDC00 && wide[n + 1] <= 0xDFFF)
            n += 2;
        else if (c >= 0xD800 && c <= 0xDFFF)
            break;
        else
            ++n;
    }
    return WideToUtf8(std::u16string(wide, n));
}
