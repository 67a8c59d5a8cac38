#include "libcommon/qx_log_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Appends within a fixed room; what goes beyond it is cut.
struct Out {
    char* buf;
    size_t room;  // size - 1
    size_t len = 0;

    bool full() const { return len == room; }
    void add(const char* s, size_t n)
    {
        if (n > room - len)
            n = room - len;
        memcpy(buf + len, s, n);
        len += n;
    }
};

void add_unsigned(Out& o, unsigned long long v, unsigned base, bool upper, bool negative)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char d[24];
    char* p = d + sizeof d;
    do {
        *--p = digits[v % base];
        v /= base;
    } while (v);
    if (negative)
        *--p = '-';
    o.add(p, static_cast<size_t>(d + sizeof d - p));
}

enum class Length { None, Long, LongLong, Size };

}  // namespace

size_t qx_log_vformat(char* out, size_t size, const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    Out o{out, size - 1};
    const char* f = format;
    bool handled = true;
    while (*f && !o.full()) {
        const char* pct = strchrnul(f, '%');
        o.add(f, static_cast<size_t>(pct - f));
        if (!*pct)
            break;
        f = pct + 1;
        Length length = Length::None;
        if (*f == 'l' && f[1] == 'l') {
            length = Length::LongLong;
            f += 2;
        } else if (*f == 'l') {
            length = Length::Long;
            ++f;
        } else if (*f == 'z') {
            length = Length::Size;
            ++f;
        }
        const char conv = *f++;
        if (conv == 'd' || conv == 'i') {
            long long v = length == Length::None       ? va_arg(args, int)
                          : length == Length::Long     ? va_arg(args, long)
                          : length == Length::LongLong ? va_arg(args, long long)
                                                       : va_arg(args, ssize_t);
            unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                         : static_cast<unsigned long long>(v);
            add_unsigned(o, u, 10, false, v < 0);
        } else if (conv == 'u' || conv == 'x' || conv == 'X') {
            unsigned long long v = length == Length::None       ? va_arg(args, unsigned)
                                   : length == Length::Long     ? va_arg(args, unsigned long)
                                   : length == Length::LongLong ? va_arg(args, unsigned long long)
                                                                : va_arg(args, size_t);
            add_unsigned(o, v, conv == 'u' ? 10 : 16, conv == 'X', false);
        } else if (conv == 's' && length == Length::None) {
            const char* s = va_arg(args, const char*);
            if (!s) {
                handled = false;  // the C library's own text for a null
                break;
            }
            o.add(s, strnlen(s, o.room - o.len));
        } else if (conv == 'c' && length == Length::None) {
            const char c = static_cast<char>(va_arg(args, int));
            o.add(&c, 1);
        } else if (conv == '%' && length == Length::None) {
            o.add("%", 1);
        } else {
            handled = false;  // flags, widths, precisions, other conversions
            break;
        }
    }
    size_t n = o.len;
    if (!handled) {
        int written = vsnprintf(out, size, format, again);
        n = written < 0 ? 0 : static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
    }
    va_end(again);
    out[n] = '\0';
    return n;
}
