// Formatted printing into UTF-16 buffers. Each conversion is taken from the
// wide format, its argument fetched by type, and numbers are formatted by the
// C library's snprintf; texts are placed here so that width and precision
// count UTF-16 units.
#include "libcommon/qx_string.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

class Out {
public:
    Out(char16_t* buf, size_t count) : buf_(buf), count_(count) {}
    void put(char16_t c)
    {
        if (n_ + 1 < count_)
            buf_[n_] = c;
        ++n_;
    }
    void put(const char16_t* s, size_t len)
    {
        for (size_t i = 0; i < len; ++i)
            put(s[i]);
    }
    void pad(size_t len)
    {
        for (size_t i = 0; i < len; ++i)
            put(u' ');
    }
    int finish()
    {
        int full = count_ > INT_MAX ? INT_MAX : static_cast<int>(count_);
        if (n_ + 1 <= count_) {
            buf_[n_] = 0;
            return n_ > INT_MAX ? INT_MAX : static_cast<int>(n_);
        }
        buf_[count_ - 1] = 0;
        return full;
    }

private:
    char16_t* buf_;
    size_t count_;
    size_t n_ = 0;
};

struct Conversion {
    std::string flags;
    int width = -1;
    int precision = -1;
    enum { kNone, kHH, kH, kL, kLL, kBigL, kZ, kJ, kT } length = kNone;
};

void put_text(Out& out, const Conversion& sp, const char16_t* s, size_t len)
{
    if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < len)
        len = static_cast<size_t>(sp.precision);
    size_t padding = (sp.width > 0 && static_cast<size_t>(sp.width) > len) ? sp.width - len : 0;
    bool left = sp.flags.find('-') != std::string::npos;
    if (!left)
        out.pad(padding);
    out.put(s, len);
    if (left)
        out.pad(padding);
}

// A narrow (UTF-8) argument placed as wide text.
void put_narrow(Out& out, const Conversion& sp, const char* s)
{
    if (!s)
        s = "(null)";
    std::u16string w(std::strlen(s) + 1, u'\0');
    qx_mb_to_wide(w.data(), s, w.size());
    put_text(out, sp, w.c_str(), std::char_traits<char16_t>::length(w.c_str()));
}

void put_wide(Out& out, const Conversion& sp, const char16_t* s)
{
    if (!s)
        s = u"(null)";
    put_text(out, sp, s, std::char_traits<char16_t>::length(s));
}

// Formats one numeric conversion with the C library and widens the ASCII result.
template <typename T>
void put_number(Out& out, const Conversion& sp, const char* length, char conv, T value)
{
    std::string f = "%" + sp.flags;
    if (sp.width >= 0)
        f += std::to_string(sp.width);
    if (sp.precision >= 0)
        f += "." + std::to_string(sp.precision);
    f += length;
    f += conv;
    char tmp[512];
    int n = std::snprintf(tmp, sizeof tmp, f.c_str(), value);
    if (n < 0)
        return;
    const char* text = tmp;
    std::string big;
    if (static_cast<size_t>(n) >= sizeof tmp) {
        // A wide field or a long precision: format again with room for all of it.
        big.resize(static_cast<size_t>(n) + 1);
        n = std::snprintf(big.data(), big.size(), f.c_str(), value);
        if (n < 0)
            return;
        text = big.c_str();
    }
    for (int i = 0; i < n; ++i)
        out.put(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
}

void signed_arg(Out& out, const Conversion& sp, char conv, va_list* ap)
{
    long long v;
    switch (sp.length) {
    case Conversion::kHH: v = static_cast<signed char>(va_arg(*ap, int)); break;
    case Conversion::kH: v = static_cast<short>(va_arg(*ap, int)); break;
    case Conversion::kL: v = va_arg(*ap, long); break;
    case Conversion::kLL: v = va_arg(*ap, long long); break;
    case Conversion::kZ: v = va_arg(*ap, ptrdiff_t); break;
    case Conversion::kJ: v = va_arg(*ap, intmax_t); break;
    case Conversion::kT: v = va_arg(*ap, ptrdiff_t); break;
    default: v = va_arg(*ap, int); break;
    }
    put_number(out, sp, "ll", conv, v);
}

void unsigned_arg(Out& out, const Conversion& sp, char conv, va_list* ap)
{
    unsigned long long v;
    switch (sp.length) {
    case Conversion::kHH: v = static_cast<unsigned char>(va_arg(*ap, unsigned)); break;
    case Conversion::kH: v = static_cast<unsigned short>(va_arg(*ap, unsigned)); break;
    case Conversion::kL: v = va_arg(*ap, unsigned long); break;
    case Conversion::kLL: v = va_arg(*ap, unsigned long long); break;
    case Conversion::kZ: v = va_arg(*ap, size_t); break;
    case Conversion::kJ: v = va_arg(*ap, uintmax_t); break;
    case Conversion::kT: v = static_cast<unsigned long long>(va_arg(*ap, ptrdiff_t)); break;
    default: v = va_arg(*ap, unsigned); break;
    }
    put_number(out, sp, "ll", conv, v);
}

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

int qx_vswprintf(char16_t* buf, size_t count, const char16_t* format, va_list ap_in)
{
    int full = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    if (!buf || !format || count == 0)
        return full;
    va_list ap;
    va_copy(ap, ap_in);
    Out out(buf, count);
    const char16_t* p = format;
    while (*p) {
        if (*p != u'%') {
            out.put(*p++);
            continue;
        }
        const char16_t* start = p++;
        Conversion sp;
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0')
            sp.flags += static_cast<char>(*p++);
        if (*p == u'*') {
            sp.width = va_arg(ap, int);
            if (sp.width < 0) {
                sp.flags += '-';
                sp.width = -sp.width;
            }
            ++p;
        } else if (is_digit(*p)) {
            sp.width = 0;
            while (is_digit(*p) && sp.width < 100000)
                sp.width = sp.width * 10 + (*p++ - u'0');
        }
        if (*p == u'.') {
            ++p;
            sp.precision = 0;
            if (*p == u'*') {
                sp.precision = va_arg(ap, int);
                ++p;
            } else {
                while (is_digit(*p) && sp.precision < 100000)
                    sp.precision = sp.precision * 10 + (*p++ - u'0');
            }
        }
        bool narrow = false, wide = false;
        if (p[0] == u'h' && p[1] == u'h') {
            sp.length = Conversion::kHH;
            p += 2;
        } else if (p[0] == u'h') {
            sp.length = Conversion::kH;
            narrow = true;
            ++p;
        } else if (p[0] == u'l' && p[1] == u'l') {
            sp.length = Conversion::kLL;
            p += 2;
        } else if (p[0] == u'l' || p[0] == u'w') {
            sp.length = Conversion::kL;
            wide = true;
            ++p;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            sp.length = Conversion::kLL;
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            p += 3;
        } else if (p[0] == u'I') {
            sp.length = Conversion::kZ;
            ++p;
        } else if (p[0] == u'L') {
            sp.length = Conversion::kBigL;
            ++p;
        } else if (p[0] == u'z') {
            sp.length = Conversion::kZ;
            ++p;
        } else if (p[0] == u'j') {
            sp.length = Conversion::kJ;
            ++p;
        } else if (p[0] == u't') {
            sp.length = Conversion::kT;
            ++p;
        }
        char16_t conv = *p;
        if (conv)
            ++p;
        switch (conv) {
        case u'd':
        case u'i':
            signed_arg(out, sp, static_cast<char>(conv), &ap);
            break;
        case u'u':
        case u'o':
        case u'x':
        case u'X':
            unsigned_arg(out, sp, static_cast<char>(conv), &ap);
            break;
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            if (sp.length == Conversion::kBigL)
                put_number(out, sp, "L", static_cast<char>(conv), va_arg(ap, long double));
            else
                put_number(out, sp, "", static_cast<char>(conv), va_arg(ap, double));
            break;
        case u'p':
            put_number(out, sp, "", 'p', va_arg(ap, void*));
            break;
        case u'c':
        case u'C': {
            int c = va_arg(ap, int);
            char16_t ch[2] = {0, 0};
            if ((conv == u'c' && !narrow) || wide) {
                ch[0] = static_cast<char16_t>(c);
                put_text(out, sp, ch, 1);
            } else {
                char nc[2] = {static_cast<char>(c), 0};
                put_narrow(out, sp, nc);
            }
            break;
        }
        case u's':
        case u'S':
            if ((conv == u's' && !narrow) || wide)
                put_wide(out, sp, va_arg(ap, const char16_t*));
            else
                put_narrow(out, sp, va_arg(ap, const char*));
            break;
        case u'%':
            out.put(u'%');
            break;
        case u'n':
            (void)va_arg(ap, void*);  // never written through
            break;
        default:
            // Unknown conversions are copied as they stand.
            out.put(start, static_cast<size_t>(p - start));
            break;
        }
    }
    va_end(ap);
    return out.finish();
}

int qx_swprintf(char16_t* buf, size_t count, const char16_t* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = qx_vswprintf(buf, count, format, ap);
    va_end(ap);
    return n;
}
