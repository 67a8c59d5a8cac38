// UTF-8 <-> UTF-16 codec behind the conversion functions of qx_string.h. The
// strict form refuses malformed input; the lenient one (the system code page
// functions) puts U+FFFD in place of each maximal ill-formed subsequence, as
// the Unicode standard recommends.
#include "libcommon/qx_string.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kBad = 0xFFFFFFFF;

bool cont(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

// Decodes one code point at p (not at the terminator) and advances p. On
// malformed input returns kBad and advances over the maximal subpart (at
// least one byte).
uint32_t utf8_next(const unsigned char*& p)
{
    unsigned char b0 = *p;
    if (b0 < 0x80) {
        ++p;
        return b0;
    }
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;  // no over-long forms
        if (b0 == 0xED)
            hi = 0x9F;  // no encoded surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        ++p;
        return kBad;
    }
    const unsigned char* q = p + 1;
    for (int i = 0; i < extra; ++i, ++q) {
        bool ok = i == 0 ? cont(*q, lo, hi) : cont(*q);  // the terminator fails too
        if (!ok) {
            p = q;
            return kBad;
        }
        cp = (cp << 6) | (*q & 0x3F);
    }
    p = q;
    return cp;
}

// Decodes one code point at p (not at the terminator) and advances p; a lone
// surrogate gives kBad and advances by one unit.
uint32_t utf16_next(const char16_t*& p)
{
    uint32_t u = *p++;
    if (u < 0xD800 || u > 0xDFFF)
        return u;
    if (u <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF) {
        uint32_t lo = *p++;
        return 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
    }
    return kBad;
}

size_t utf16_units(uint32_t cp) { return cp >= 0x10000 ? 2 : 1; }

size_t utf8_bytes(uint32_t cp)
{
    if (cp < 0x80)
        return 1;
    if (cp < 0x800)
        return 2;
    if (cp < 0x10000)
        return 3;
    return 4;
}

// Converts text into out (room units with the terminator). Returns false when
// the input is malformed (strict) or the output does not fit; out is then empty.
bool to_utf16(const char* text, char16_t* out, size_t room, bool strict)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = 0;
    while (*p) {
        uint32_t cp = utf8_next(p);
        if (cp == kBad) {
            if (strict)
                goto fail;
            cp = kReplacement;
        }
        if (n + utf16_units(cp) >= room)
            goto fail;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[n++] = static_cast<char16_t>(cp);
        }
    }
    out[n] = 0;
    return true;
fail:
    out[0] = 0;
    return false;
}

bool to_utf8(const char16_t* wide, char* out, size_t room, bool strict)
{
    const char16_t* p = wide;
    size_t n = 0;
    while (*p) {
        uint32_t cp = utf16_next(p);
        if (cp == kBad) {
            if (strict)
                goto fail;
            cp = kReplacement;
        }
        size_t len = utf8_bytes(cp);
        if (n + len >= room)
            goto fail;
        if (len == 1) {
            out[n++] = static_cast<char>(cp);
        } else {
            static constexpr unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
            for (size_t i = len - 1; i > 0; --i) {
                out[n + i] = static_cast<char>(0x80 | (cp & 0x3F));
                cp >>= 6;
            }
            out[n] = static_cast<char>(lead[len] | cp);
            n += len;
        }
    }
    out[n] = 0;
    return true;
fail:
    out[0] = 0;
    return false;
}

}  // namespace

char16_t* qx_mb_to_wide(char16_t* wide, const char* text, size_t wide_size)
{
    if (!wide || !text || wide_size == 0)
        return nullptr;
    to_utf16(text, wide, wide_size, false);
    return wide;
}

char* qx_wide_to_mb(char* text, const char16_t* wide, size_t size)
{
    if (!text || !wide || size == 0)
        return nullptr;
    to_utf8(wide, text, size, false);
    return text;
}

char16_t* qx_utf8_to_wide(char16_t* wide, const char* text, size_t wide_size)
{
    if (!wide || !text || wide_size == 0)
        return nullptr;
    return to_utf16(text, wide, wide_size, true) ? wide : nullptr;
}

char* qx_wide_to_utf8(char* text, const char16_t* wide, size_t size)
{
    if (!text || !wide || size == 0)
        return nullptr;
    return to_utf8(wide, text, size, true) ? text : nullptr;
}

size_t qx_utf8_wide_len(const char* text)
{
    if (!text)
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = 1;
    while (*p) {
        uint32_t cp = utf8_next(p);
        if (cp == kBad)
            return 0;
        n += utf16_units(cp);
    }
    return n;
}

size_t qx_wide_utf8_len(const char16_t* wide)
{
    if (!wide)
        return 0;
    size_t n = 1;
    while (*wide) {
        uint32_t cp = utf16_next(wide);
        if (cp == kBad)
            return 0;
        n += utf8_bytes(cp);
    }
    return n;
}

char* qx_utf8_to_ansi(char* out, const char* text, size_t size)
{
    if (!out || !text || size == 0)
        return nullptr;
    out[0] = 0;
    size_t units = qx_utf8_wide_len(text);
    if (units == 0)
        return nullptr;
    std::unique_ptr<char16_t[]> tmp(new (std::nothrow) char16_t[units + 1]);
    if (!tmp)
        return nullptr;
    if (!qx_utf8_to_wide(tmp.get(), text, units + 1))
        return nullptr;
    return to_utf8(tmp.get(), out, size, false) ? out : nullptr;
}
