// A record's message text: every format gives exactly what the C library's
// vsnprintf gives, whether it takes the quick path or not, and is cut alike.
#include "libcommon/qx_log_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace {

struct Both {
    std::string ours;
    std::string libc;
    size_t returned;
    size_t stored;  // what vsnprintf stored, past a NUL of "%c" too
};

// Formats once with each, into buffers of `size`. It carries no format
// attribute, so the odd pairs of format and argument below draw no warning.
Both format_both(size_t size, const char* format, ...)
{
    std::string a(size + 8, '#');
    std::string b(size + 8, '#');
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    size_t n = qx_log_vformat(a.data(), size, format, args);
    int m = vsnprintf(b.data(), size, format, copy);
    va_end(copy);
    va_end(args);
    size_t stored = m < 0 ? 0 : std::min(static_cast<size_t>(m), size - 1);
    // The whole buffers: bytes past the terminator must be untouched in both.
    return {a, b, n, stored};
}

void expect_same(const Both& r, const char* what)
{
    EXPECT_EQ(r.ours, r.libc) << what;
    EXPECT_EQ(r.returned, r.stored) << what;
}

}  // namespace

TEST(LogFormat, QuickConversionsMatchTheCLibrary)
{
    const size_t size = 256;
    expect_same(format_both(size, "posture check %d of %s done in %d ms", 42, "ruleset", 17), "mixed");
    expect_same(format_both(size, "no conversion at all"), "plain");
    expect_same(format_both(size, ""), "empty");
    expect_same(format_both(size, "%d %d %d %i", INT_MIN, INT_MAX, 0, -1), "int");
    expect_same(format_both(size, "%u %x %X", UINT_MAX, 0xDEADBEEFu, 0xABCDEFu), "unsigned");
    expect_same(format_both(size, "%ld %lu %lx", LONG_MIN, ULONG_MAX, ULONG_MAX), "long");
    expect_same(format_both(size, "%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0x1ULL << 63), "long long");
    expect_same(format_both(size, "%zu %zd %zx", SIZE_MAX, static_cast<ssize_t>(-5), size_t{255}),
                "size");
    expect_same(format_both(size, "%c%c%c", 'a', '%', 255), "char");
    expect_same(format_both(size, "100%% of %s%%", "rules"), "percent");
    expect_same(format_both(size, "%s|%s|%s", "", "a b", "\xc3\xa9t\xc3\xa9"), "strings");
    expect_same(format_both(size, "cut at %c here", 0), "NUL from %c");
}

TEST(LogFormat, OtherConversionsAreTheCLibrarys)
{
    const size_t size = 256;
    // Each needs what only the C library does; the first ones of each format
    // are quick, so a hand-over midway must not leave their text twice.
    expect_same(format_both(size, "%d and %5d", 1, 2), "width");
    expect_same(format_both(size, "%s %-6s|", "a", "b"), "left");
    expect_same(format_both(size, "%u %08x", 3u, 0xBEEFu), "zero pad");
    expect_same(format_both(size, "%0x", 0x1Fu), "zero flag");
    expect_same(format_both(size, "%.3s", "abcdef"), "precision");
    expect_same(format_both(size, "%*d", 4, 7), "star");
    expect_same(format_both(size, "%s %.2f", "x", 3.14159), "float");
    expect_same(format_both(size, "%p", static_cast<void*>(nullptr)), "pointer");
    expect_same(format_both(size, "%hhd %hu", 300, 70000), "short");
    expect_same(format_both(size, "%jd %td", intmax_t{-9}, ptrdiff_t{9}), "intmax");
    expect_same(format_both(size, "%s and %s", "one", static_cast<const char*>(nullptr)), "null");
    expect_same(format_both(size, "%lc", static_cast<wint_t>('w')), "wide char");
}

TEST(LogFormat, CutsWhereTheCLibraryCuts)
{
    // Sizes that end inside literal text, a string and a number.
    for (size_t size : {1, 2, 5, 9, 10, 11, 13, 20}) {
        std::string what = "size " + std::to_string(size);
        expect_same(format_both(size, "abc %s %d end", "string", -123456), what.c_str());
        expect_same(format_both(size, "%llu%%%x", ULLONG_MAX, 0xFFu), what.c_str());
        expect_same(format_both(size, "%d %4d", 12345, 6), what.c_str());
    }
}
