// Bounded string helpers: copy/append bounds, comparisons, in-place editing,
// the tokenizer and splitter, and bounded printing against glibc's snprintf.
#include "libcommon/qx_string.h"

#include "libcommon/qx_list.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

TEST(String, CopyAndAppendBounds)
{
    char buf[16];
    EXPECT_EQ(qx_strlcpy(buf, "abcdef", 4), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(qx_strlcpy(buf, "abc", sizeof buf), 3u);
    EXPECT_EQ(qx_strlcpy(buf, "", sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(qx_strlcpy(buf, "abc", 1), 0u);
    EXPECT_STREQ(buf, "");
    strcpy(buf, "keep");
    EXPECT_EQ(qx_strlcpy(buf, "abcdef", 0), 6u);  // nothing copied, whole length
    EXPECT_EQ(qx_strlcpy(nullptr, "abcdef", 4), 3u);
    EXPECT_EQ(qx_strlcpy(buf, nullptr, 4), 0u);
    EXPECT_STREQ(buf, "keep");

    struct Case {
        const char* dst;
        const char* src;
        size_t size;
        size_t ret;
        const char* out;
    } cat[] = {
        {"abc", "de", 8, 5, "abcde"},
        {"abc", "de", 5, 5, "abcd"},
        {"abc", "de", 4, 5, "abc"},
        {"", "xyz", 3, 3, "xy"},
        {"abc", "", 8, 3, "abc"},
        {"abcdefgh", "x", 4, 4, "abcd"},  // no terminator within size: size
    };
    for (const auto& c : cat) {
        char d[16] = {};
        memcpy(d, c.dst, strlen(c.dst));
        EXPECT_EQ(qx_strlcat(d, c.src, c.size), c.ret) << c.dst << "+" << c.src << "/" << c.size;
        EXPECT_EQ(std::string(d, strnlen(d, c.size)), c.out) << c.dst << "+" << c.src << "/" << c.size;
    }
    EXPECT_EQ(qx_strlcat(nullptr, "a", 7), 7u);
    EXPECT_EQ(qx_strlcat(buf, nullptr, 7), 7u);
    EXPECT_EQ(qx_strlcat(buf, "a", 0), 0u);

    char16_t w[8];
    EXPECT_EQ(qx_wcslcpy(w, u"abcdef", 4), 3u);
    EXPECT_EQ(std::u16string(w), u"abc");
    EXPECT_EQ(qx_wcslcat(w, u"de", 5), 5u);
    EXPECT_EQ(std::u16string(w), u"abcd");
    EXPECT_EQ(qx_wcsnlen(w, 2), 2u);
    EXPECT_EQ(qx_wcsnlen(nullptr, 2), 0u);
    EXPECT_EQ(qx_strnlen("abc", 0), 0u);
    EXPECT_EQ(qx_strnlen("abc", 10), 3u);
}

TEST(String, TestsAndComparisons)
{
    EXPECT_EQ(qx_str_is_empty(nullptr), 0);
    EXPECT_EQ(qx_str_is_empty(""), 0);
    EXPECT_EQ(qx_str_is_empty(" "), -1);
    EXPECT_EQ(qx_wstr_is_empty(u""), 0);
    EXPECT_EQ(qx_wstr_is_empty(u"a"), -1);

    EXPECT_EQ(qx_str_is_digits(""), 1);
    EXPECT_EQ(qx_str_is_digits("0123456789"), 1);
    EXPECT_EQ(qx_str_is_digits("12a"), 0);
    EXPECT_EQ(qx_str_is_digits("-1"), 0);
    EXPECT_EQ(qx_str_is_digits(nullptr), 0);
    EXPECT_EQ(qx_wstr_is_digits(u"42"), 1);
    EXPECT_EQ(qx_wstr_is_digits(u"\u0664"), 0);  // Arabic-Indic four: not decimal ASCII
    EXPECT_EQ(qx_wstr_is_digits(nullptr), 0);

    EXPECT_EQ(qx_str_has_space("a b"), 1);
    EXPECT_EQ(qx_str_has_space("a\tb"), 1);
    EXPECT_EQ(qx_str_has_space("ab"), 0);
    EXPECT_EQ(qx_str_has_space(""), 0);
    EXPECT_EQ(qx_str_has_space(nullptr), 0);

    EXPECT_EQ(qx_stricmp("Hello", "hELLO"), 0);
    EXPECT_LT(qx_stricmp("abc", "ABD"), 0);
    EXPECT_GT(qx_stricmp("abcd", "ABC"), 0);
    EXPECT_LT(qx_stricmp("[", "a"), 0);  // folded to lower case, as the MSVC C locale does
    EXPECT_NE(qx_stricmp("\xc3\x89", "\xc3\xa9"), 0);  // no folding beyond ASCII
    EXPECT_EQ(qx_stricmp(nullptr, nullptr), -1);
    EXPECT_EQ(qx_stricmp("a", nullptr), -1);
    EXPECT_EQ(qx_strnicmp("HTTP/1.1", "http/2", 5), 0);
    EXPECT_NE(qx_strnicmp("HTTP/1.1", "http/2", 6), 0);
    EXPECT_EQ(qx_strnicmp("ab", "AB", 10), 0);
    EXPECT_EQ(qx_strnicmp(nullptr, "a", 0), -1);
    EXPECT_EQ(qx_wcsicmp(u"Cookie:", u"cOOKIE:"), 0);
    EXPECT_LT(qx_wcsicmp(u"a", u"B"), 0);
    EXPECT_EQ(qx_wcsnicmp(u"SetA", u"setb", 3), 0);
    EXPECT_EQ(qx_wcsicmp(nullptr, u""), -1);
}

TEST(String, IsblankMatchesTheCLibraryInTheCLocale)
{
    // The C library's own isblank, looked up in libc itself (ours takes its
    // place in this executable).
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    auto libc_isblank = reinterpret_cast<int (*)(int)>(dlsym(libc, "isblank"));
    ASSERT_NE(libc_isblank, nullptr);
    ASSERT_NE(reinterpret_cast<void*>(libc_isblank), reinterpret_cast<void*>(&isblank));
    for (int c = -1; c <= 255; ++c)
        EXPECT_EQ(isblank(c), libc_isblank(c) ? 1 : 0) << c;
    EXPECT_EQ(isblank('\n'), 0);
    EXPECT_EQ(isblank(0x3000), 0);
    dlclose(libc);
}

TEST(String, InPlaceEditing)
{
    char s[] = "a\nb\nc";
    EXPECT_EQ(qx_str_replace_char(s, '\n', ' '), 5u);
    EXPECT_STREQ(s, "a b c");
    char t[] = "x\ny\nz";
    EXPECT_EQ(qx_strn_replace_char(t, 3, '\n', ' '), 3u);
    EXPECT_STREQ(t, "x y\nz");
    EXPECT_EQ(qx_str_replace_char(nullptr, 'a', 'b'), 0u);

    char low[8];
    EXPECT_EQ(qx_str_tolower(low, "MiXeD-123", sizeof low), 0);
    EXPECT_STREQ(low, "mixed-1");
    EXPECT_EQ(qx_str_tolower(low, "ABC", 1), 0);
    EXPECT_STREQ(low, "");
    EXPECT_EQ(qx_str_tolower(low, "ABC", 0), -1);
    EXPECT_EQ(qx_str_tolower(nullptr, "ABC", 4), -1);
    EXPECT_EQ(qx_str_tolower(low, nullptr, 4), -1);
    char16_t wl[8];
    EXPECT_EQ(qx_wstr_tolower(wl, u"ABC\u00c9", 8), 0);
    EXPECT_EQ(std::u16string(wl), u"abc\u00c9");

    char c1[] = "line\r\n\n";
    qx_str_chomp(c1);
    EXPECT_STREQ(c1, "line");
    char c2[] = "\r\n";
    qx_str_chomp(c2);
    EXPECT_STREQ(c2, "");
    qx_str_chomp(nullptr);

    struct Trim {
        const char* in;
        const char* out;  // null: no graphic character
    } trims[] = {
        {"  a  ", "a"},
        {"   ", nullptr},
        {"", nullptr},
        {"\t x y \r\n", "x y"},
        {"CN=Jos\xc3\xa9 ", "CN=Jos\xc3\xa9"},  // multi-byte text at the end stays
        {"a\x01\x7f", "a"},
    };
    for (const auto& c : trims) {
        std::string buf = c.in;
        char* r = qx_str_trim(buf.data());
        if (!c.out) {
            EXPECT_EQ(r, nullptr) << c.in;
            continue;
        }
        ASSERT_NE(r, nullptr) << c.in;
        EXPECT_STREQ(r, c.out);
    }
    char pad[] = "  a  ";
    EXPECT_EQ(qx_str_trim(pad), pad + 2);  // the leading blanks stay in the buffer
    EXPECT_EQ(qx_str_trim(nullptr), nullptr);

    std::u16string wt = u"\u00a0 Gr\u00fc\u00dfe\u3002\U0001F600 \u3000";
    char16_t* wr = qx_wstr_trim(wt.data());
    ASSERT_NE(wr, nullptr);
    EXPECT_EQ(std::u16string(wr), u"Gr\u00fc\u00dfe\u3002\U0001F600");
    std::u16string blank = u" \t\u3000";
    EXPECT_EQ(qx_wstr_trim(blank.data()), nullptr);

    struct Unquote {
        const char* in;
        const char* out;
    } unq[] = {
        {"'abc\"", "abc"}, {"\"", nullptr}, {"\"a", "a"}, {"a\"", "a"},
        {"\"\"", "\""},    {"abc", "abc"},  {"", nullptr}, {"'x'", "x"},
    };
    for (const auto& c : unq) {
        std::string buf = c.in;
        char* r = qx_str_unquote(buf.data());
        if (!c.out)
            EXPECT_EQ(r, nullptr) << c.in;
        else
            EXPECT_STREQ(r, c.out) << c.in;
    }
    EXPECT_EQ(qx_str_unquote(nullptr), nullptr);
    std::u16string wq = u"\"path\"";
    EXPECT_EQ(std::u16string(qx_wstr_unquote(wq.data())), u"path");
}

TEST(String, Tokenize)
{
    struct Case {
        const char* line;
        int max;
        std::vector<std::string> args;
    } cases[] = {
        {"run \"C:/Program Files/x.exe\" -v", 255, {"run", "C:/Program Files/x.exe", "-v"}},
        {"a \"b c\"", 1, {"a"}},
        {"  a\tb\r\nc  ", 255, {"a", "b", "c"}},
        {"\"two  blanks\"", 255, {"two  blanks"}},
        {"\"tab\tinside\"", 255, {"tab", "inside"}},  // tabs are not protected
        {"x\"y z\"w", 255, {"x", "y z", "w"}},  // a quote becomes a blank
        {"", 255, {}},
        {"a b", 0, {}},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        char* argv[8] = {};
        int count = -5;
        ASSERT_EQ(qx_str_tokenize(line.data(), &count, argv, c.max), 0) << c.line;
        std::vector<std::string> got(argv, argv + count);
        EXPECT_EQ(got, c.args) << c.line;
    }
    char* argv[2];
    int count = 9;
    EXPECT_EQ(qx_str_tokenize(nullptr, &count, argv, 2), -1);
    EXPECT_EQ(count, 0);
    char line[] = "a";
    EXPECT_EQ(qx_str_tokenize(line, nullptr, argv, 2), -1);
    EXPECT_EQ(qx_str_tokenize(line, &count, nullptr, 2), -1);

    char text[] = "a,b;;c";
    char* ctx = nullptr;
    std::vector<std::string> toks;
    for (char* t = qx_strtok(text, ",;", &ctx); t; t = qx_strtok(nullptr, ",;", &ctx))
        toks.emplace_back(t);
    EXPECT_EQ(toks, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(qx_strtok(text, nullptr, &ctx), nullptr);
    EXPECT_EQ(qx_strtok(text, ",", nullptr), nullptr);
    char* fresh = nullptr;
    EXPECT_EQ(qx_strtok(nullptr, ",", &fresh), nullptr);  // no text yet
}

TEST(String, Split)
{
    struct Case {
        const char* text;
        const char* seps;
        const char* escapes;
        const char* quotes;
        std::vector<std::string> parts;
    } cases[] = {
        {"a,\"b,c\",d", ",", nullptr, "\"", {"a", "\"b,c\"", "d"}},
        {"a\\,b,c", ",", "\\", nullptr, {"a\\,b", "c"}},
        {"a,,b,", ",", nullptr, nullptr, {"a", "", "b", ""}},
        {"'x,\"y',z", ",", nullptr, "'\"", {"'x,\"y'", "z"}},  // only the opener closes
        {"\\\"a,b\",c", ",", "\\", "\"", {"\\\"a", "b\",c"}},  // an escaped quote opens nothing
        {"CN=A, O=B; C=D", ",;", nullptr, nullptr, {"CN=A", " O=B", " C=D"}},
        {"whole", nullptr, nullptr, nullptr, {"whole"}},
        {"whole", "", nullptr, nullptr, {"whole"}},
        {"", ",", nullptr, nullptr, {""}},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        qx_list* l = qx_str_split(text.data(), c.seps, c.escapes, c.quotes);
        ASSERT_NE(l, nullptr) << c.text;
        std::vector<std::string> got;
        for (qx_list* n = qx_list_first(l); n; n = qx_list_next(n))
            got.emplace_back(static_cast<char*>(n->data));
        EXPECT_EQ(got, c.parts) << c.text;
        EXPECT_EQ(qx_list_first(l)->data, text.data());  // pointers into the text
        qx_list_free_nodes(l);
    }
    EXPECT_EQ(qx_str_split(nullptr, ",", nullptr, nullptr), nullptr);
}

TEST(String, SnprintfAgreesWithGlibcAndAlwaysTerminates)
{
    struct Case {
        size_t size;
        const char* fmt;
        int arg;
    } cases[] = {
        {4, "hello", 0}, {6, "hello", 0}, {5, "hello", 0}, {1, "x", 0},
        {8, "%d-%d", 42}, {3, "%d", 12345}, {64, "[%08x]", 0xbeef},
    };
    for (const auto& c : cases) {
        char ours[64];
        char ref[64];
        memset(ours, 'X', sizeof ours);
        int n = qx_snprintf(ours, c.size, c.fmt, c.arg, c.arg);
        int full = snprintf(ref, c.size, c.fmt, c.arg, c.arg);
        EXPECT_STREQ(ours, ref) << c.fmt << "/" << c.size;
        EXPECT_EQ(n, static_cast<size_t>(full) < c.size ? full : static_cast<int>(c.size)) << c.fmt;
    }
    char b[4] = "abc";
    EXPECT_EQ(qx_snprintf(b, 4, "hello"), 4);
    EXPECT_STREQ(b, "hel");
    EXPECT_EQ(qx_snprintf(b, 0, "x"), 0);
    EXPECT_STREQ(b, "hel");
    EXPECT_EQ(qx_snprintf(nullptr, 4, "x"), 4);
    EXPECT_EQ(qx_snprintf(b, 4, nullptr), 4);

    // An over-long text: cut, terminated, size returned.
    std::string big(100000, 'z');
    char small[16];
    EXPECT_EQ(qx_snprintf(small, sizeof small, "%s", big.c_str()), 16);
    EXPECT_EQ(strlen(small), 15u);
}

TEST(String, WidePrintf)
{
    char16_t buf[64];
    EXPECT_EQ(qx_swprintf(buf, 64, u"%s=%d (%x) %hs %c%%", u"k\u00e9y", -12, 255u, "n\xc3\xa4rrow", u'\u20ac'), 22);
    EXPECT_EQ(std::u16string(buf), u"k\u00e9y=-12 (ff) n\u00e4rrow \u20ac%");
    EXPECT_EQ(qx_swprintf(buf, 64, u"[%5s|%-4s|%.2s|%S]", u"ab", u"c", u"\U0001F600xyz", "s"), 17);
    EXPECT_EQ(std::u16string(buf), u"[   ab|c   |\U0001F600|s]");
    EXPECT_EQ(qx_swprintf(buf, 64, u"%lld %zu %I64d %05.1f", -5LL, static_cast<size_t>(7), 1LL << 40, 2.25), 24);
    EXPECT_EQ(std::u16string(buf), u"-5 7 1099511627776 002.2");

    // Numbers as wide as their field, however wide.
    std::u16string wide(1400, u'x');
    EXPECT_EQ(qx_swprintf(wide.data(), wide.size(), u"%600d|%.700f", 7, 1.0), 600 + 1 + 702);
    EXPECT_EQ(wide.substr(596, 6), u"   7|1");
    EXPECT_EQ(wide.substr(1301, 3), std::u16string(u"00\0", 3));

    EXPECT_EQ(qx_swprintf(buf, 4, u"hello"), 4);
    EXPECT_EQ(std::u16string(buf), u"hel");
    EXPECT_EQ(qx_swprintf(buf, 6, u"hello"), 5);
    EXPECT_EQ(qx_swprintf(buf, 8, u"%s", static_cast<const char16_t*>(nullptr)), 6);
    EXPECT_EQ(std::u16string(buf), u"(null)");
    EXPECT_EQ(qx_swprintf(nullptr, 8, u"x"), 8);
    EXPECT_EQ(qx_swprintf(buf, 0, u"x"), 0);
    EXPECT_EQ(qx_swprintf(buf, 8, nullptr), 8);
}
