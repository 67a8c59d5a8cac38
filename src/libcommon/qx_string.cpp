#include "libcommon/qx_string.h"

#include "libcommon/qx_list.h"

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <climits>
#include <locale.h>
#include <wctype.h>

namespace {

template <typename C>
size_t nlen(const C* s, size_t max)
{
    if (!s)
        return 0;
    size_t n = 0;
    while (n < max && s[n])
        ++n;
    return n;
}

template <typename C>
size_t lcpy(C* dst, const C* src, size_t size)
{
    if (!src)
        return 0;
    // size - 1 wraps for size 0: the whole length is reported then.
    size_t len = nlen(src, size - 1);
    if (!dst || size == 0)
        return len;
    std::memcpy(dst, src, len * sizeof(C));
    dst[len] = 0;
    return len;
}

template <typename C>
size_t lcat(C* dst, const C* src, size_t size)
{
    if (!dst || !src)
        return size;
    size_t dlen = nlen(dst, size);
    if (dlen == size)
        return size;
    size_t slen = nlen(src, size);
    size_t room = size - dlen - 1;
    size_t n = slen < room ? slen : room;
    std::memcpy(dst + dlen, src, n * sizeof(C));
    dst[dlen + n] = 0;
    return dlen + slen;
}

template <typename C>
unsigned fold(C c)
{
    auto u = static_cast<unsigned>(static_cast<std::make_unsigned_t<C>>(c));
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

template <typename C>
int nicmp(const C* a, const C* b, size_t n)
{
    if (!a || !b)
        return -1;
    for (size_t i = 0; i < n; ++i) {
        unsigned ca = fold(a[i]);
        unsigned cb = fold(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            break;
    }
    return 0;
}

template <typename C>
int is_empty(const C* s)
{
    return (!s || !*s) ? 0 : -1;
}

template <typename C>
int is_digits(const C* s)
{
    if (!s)
        return 0;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return 0;
    return 1;
}

template <typename C>
int to_lower(C* dst, const C* src, size_t size)
{
    if (!dst || !src || size == 0)
        return -1;
    size_t i = 0;
    for (; i + 1 < size && src[i]; ++i)
        dst[i] = static_cast<C>(fold(src[i]));
    dst[i] = 0;
    return 0;
}

bool graphic(char c)
{
    auto u = static_cast<unsigned char>(c);
    // Bytes of multi-byte UTF-8 sequences are text, never padding.
    return (u >= 33 && u <= 126) || u >= 0x80;
}

locale_t utf8_ctype()
{
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool graphic(char16_t c)
{
    if (c >= 0xD800 && c <= 0xDFFF)
        return true;  // half of a supplementary character
    if (c < 0x80)
        return c >= 33 && c <= 126;
    locale_t loc = utf8_ctype();
    if (!loc)
        return true;
    auto w = static_cast<wint_t>(c);
    // No-break spaces are blanks, although the C library does not class them as space.
    if (iswspace_l(w, loc) || c == 0x00A0 || c == 0x2007 || c == 0x202F)
        return false;
    return iswalpha_l(w, loc) || iswdigit_l(w, loc) || iswpunct_l(w, loc);
}

template <typename C>
C* trim(C* s)
{
    if (!s)
        return nullptr;
    C* start = s;
    while (*start && !graphic(*start))
        ++start;
    if (!*start)
        return nullptr;
    C* last = start;
    for (C* p = start; *p; ++p)
        if (graphic(*p))
            last = p;
    last[1] = 0;
    return start;
}

template <typename C>
bool is_quote(C c)
{
    return c == '"' || c == '\'';
}

template <typename C>
C* unquote(C* s)
{
    if (!s)
        return nullptr;
    if (is_quote(*s))
        ++s;
    size_t len = nlen(s, static_cast<size_t>(-1));
    if (len >= 2 && is_quote(s[len - 1]))
        s[--len] = 0;
    return len ? s : nullptr;
}

}  // namespace

size_t qx_strnlen(const char* s, size_t max) { return nlen(s, max); }
size_t qx_wcsnlen(const char16_t* s, size_t max) { return nlen(s, max); }
size_t qx_strlcpy(char* dst, const char* src, size_t size) { return lcpy(dst, src, size); }
size_t qx_wcslcpy(char16_t* dst, const char16_t* src, size_t size) { return lcpy(dst, src, size); }
size_t qx_strlcat(char* dst, const char* src, size_t size) { return lcat(dst, src, size); }
size_t qx_wcslcat(char16_t* dst, const char16_t* src, size_t size) { return lcat(dst, src, size); }

int qx_str_is_empty(const char* s) { return is_empty(s); }
int qx_wstr_is_empty(const char16_t* s) { return is_empty(s); }
int qx_str_is_digits(const char* s) { return is_digits(s); }
int qx_wstr_is_digits(const char16_t* s) { return is_digits(s); }

int qx_str_has_space(const char* s)
{
    if (!s)
        return 0;
    for (; *s; ++s)
        if (*s == ' ' || (*s >= '\t' && *s <= '\r'))
            return 1;
    return 0;
}

int qx_stricmp(const char* a, const char* b) { return nicmp(a, b, static_cast<size_t>(-1)); }
int qx_wcsicmp(const char16_t* a, const char16_t* b) { return nicmp(a, b, static_cast<size_t>(-1)); }
int qx_strnicmp(const char* a, const char* b, size_t n) { return nicmp(a, b, n); }
int qx_wcsnicmp(const char16_t* a, const char16_t* b, size_t n) { return nicmp(a, b, n); }

size_t qx_str_replace_char(char* s, char from, char to)
{
    if (!s)
        return 0;
    size_t i = 0;
    for (; s[i]; ++i)
        if (s[i] == from)
            s[i] = to;
    return i;
}

size_t qx_strn_replace_char(char* buf, size_t size, char from, char to)
{
    if (!buf)
        return 0;
    size_t i = 0;
    for (; i < size && buf[i]; ++i)
        if (buf[i] == from)
            buf[i] = to;
    return i;
}

int qx_str_tolower(char* dst, const char* src, size_t size) { return to_lower(dst, src, size); }
int qx_wstr_tolower(char16_t* dst, const char16_t* src, size_t size) { return to_lower(dst, src, size); }

void qx_str_chomp(char* s)
{
    if (!s)
        return;
    size_t len = std::strlen(s);
    while (len > 0 && (s[len - 1] == '\r' || s[len - 1] == '\n'))
        s[--len] = 0;
}

char* qx_str_trim(char* s) { return trim(s); }
char16_t* qx_wstr_trim(char16_t* s) { return trim(s); }
char* qx_str_unquote(char* s) { return unquote(s); }
char16_t* qx_wstr_unquote(char16_t* s) { return unquote(s); }

char* qx_strtok(char* s, const char* delimiters, char** context)
{
    if (!delimiters || !context)
        return nullptr;
    if (!s && !*context)
        return nullptr;
    return strtok_r(s, delimiters, context);
}

int qx_str_tokenize(char* line, int* count, char** argv, int max)
{
    if (count)
        *count = 0;
    if (!line || !count || !argv)
        return -1;
    // Blanks inside quotes are hidden as DEL so the tokenizer keeps them.
    constexpr char kHidden = 127;
    bool quoted = false;
    for (char* p = line; *p; ++p) {
        if (*p == '"') {
            *p = ' ';
            quoted = !quoted;
        } else if (quoted && *p == ' ') {
            *p = kHidden;
        }
    }
    char* ctx = nullptr;
    for (char* tok = strtok_r(line, " \t\r\n", &ctx); tok; tok = strtok_r(nullptr, " \t\r\n", &ctx))
        if (*count < max)
            argv[(*count)++] = tok;
    for (int i = 0; i < *count; ++i)
        qx_str_replace_char(argv[i], kHidden, ' ');
    return 0;
}

qx_list* qx_str_split(char* s, const char* separators, const char* escapes, const char* quotes)
{
    if (!s)
        return nullptr;
    qx_list* list = qx_list_create();
    if (!list)
        return nullptr;
    if (qx_list_append(list, s) != 0) {
        qx_list_free_nodes(list);
        return nullptr;
    }
    if (!separators || !*separators || !*s)
        return list;

    auto in = [](const char* set, char c) { return set && std::strchr(set, c); };
    char open = 0;
    bool escaped = false;
    for (char* p = s; *p; ++p) {
        if (open) {
            if (*p == open)
                open = 0;
        } else if (escaped) {
            escaped = false;
        } else if (in(quotes, *p)) {
            open = *p;
        } else if (in(escapes, *p)) {
            escaped = true;
        } else if (in(separators, *p)) {
            *p = 0;
            if (qx_list_append(list, p + 1) != 0) {
                qx_list_free_nodes(list);
                return nullptr;
            }
        }
    }
    return list;
}

int qx_vsnprintf(char* buf, size_t size, const char* format, va_list ap)
{
    int full = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (!buf || !format || size == 0)
        return full;
    int n = std::vsnprintf(buf, size, format, ap);
    if (n < 0) {
        buf[0] = 0;
        return full;
    }
    if (static_cast<size_t>(n) >= size) {
        buf[size - 1] = 0;
        return full;
    }
    return n;
}

int qx_snprintf(char* buf, size_t size, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = qx_vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}
