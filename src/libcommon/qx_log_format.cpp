#include "libcommon/qx_log_format.h"

#include <sys/types.h>

#include <cstdio>

namespace {

enum class Length { None, Long, LongLong, Size };

}  // namespace

size_t qx_log_vformat(char* out, size_t size, const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    qx_log_text o(out, size);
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
            o.dec(v);
        } else if (conv == 'u' || conv == 'x' || conv == 'X') {
            unsigned long long v = length == Length::None       ? va_arg(args, unsigned)
                                   : length == Length::Long     ? va_arg(args, unsigned long)
                                   : length == Length::LongLong ? va_arg(args, unsigned long long)
                                                                : va_arg(args, size_t);
            if (conv == 'u')
                o.number<10>(v);
            else
                o.number<16>(v, conv == 'X');
        } else if (conv == 's' && length == Length::None) {
            const char* s = va_arg(args, const char*);
            if (!s) {
                handled = false;  // the C library's own text for a null
                break;
            }
            o.add(s, strnlen(s, size - 1 - o.length()));
        } else if (conv == 'c' && length == Length::None) {
            o.add(static_cast<char>(va_arg(args, int)));
        } else if (conv == '%' && length == Length::None) {
            o.add('%');
        } else {
            handled = false;  // flags, widths, precisions, other conversions
            break;
        }
    }
    size_t n = o.length();
    if (!handled) {
        int written = vsnprintf(out, size, format, again);
        n = written < 0 ? 0 : static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
        out[n] = '\0';
    }
    va_end(again);
    return n;
}
