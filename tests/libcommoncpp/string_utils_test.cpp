#include <gtest/gtest.h>

#include <list>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "libcommoncpp/StringUtils.h"
#include "support/log_records.h"
#include "support/py_oracle.h"

namespace {

using Pieces = std::list<std::string>;

std::string hex(const std::string& bytes)
{
    return BytesToHexString(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Byte strings that cover every byte value, the markers of each codec and
// some random text.
std::vector<std::string> samples()
{
    std::vector<std::string> out = {
        "", "a b/c", "a+b%2Fc", "%", "%4", "%zz", "100%", "%%41", "%4g", "~_.-*'()!", "\r\n\t",
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", std::string("nul\0byte", 8),
    };
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    out.push_back(all);
    std::mt19937 rng(7);
    for (int i = 0; i < 50; ++i) {
        std::string s;
        int n = static_cast<int>(rng() % 40);
        for (int j = 0; j < n; ++j)
            s += "%+ aZ09/\xff\x80"[rng() % 10];
        out.push_back(s);
    }
    return out;
}

std::string hex_lines(const std::vector<std::string>& cases)
{
    std::string input;
    for (const auto& c : cases)
        input += hex(c) + "\n";
    return input;
}

}  // namespace

TEST(StringUtils, TextEditing)
{
    std::string s = "aaa";
    ReplaceAll(s, "a", "aa");
    EXPECT_EQ(s, "aaaaaa");
    s = "x.y.z";
    ReplaceAll(s, ".", "");
    EXPECT_EQ(s, "xyz");
    s = "abc";
    ReplaceAll(s, "", "z");
    EXPECT_EQ(s, "abc");
    std::u16string w = u"\u00e9-\u00e9";
    ReplaceAll(w, u"\u00e9", u"ee");
    EXPECT_EQ(w, u"ee-ee");

    EXPECT_EQ(EscapeBackslashes("a\\b\\\\"), "a\\\\b\\\\\\\\");

    EXPECT_EQ(MaskPasswordInXml("<u>x</u><password>one</password><password>two</password>"),
              "<u>x</u><password>****</password><password>****</password>");
    EXPECT_EQ(MaskPasswordInXml("<password>open"), "<password>open");
    EXPECT_EQ(ReplaceElementText("<a>1</a>", "a", ""), "<a>1</a>");
    // A replacement that holds the opening tag does not feed on itself.
    EXPECT_EQ(ReplaceElementText("<a>1</a>", "a", "<a>"), "<a><a></a>");

    EXPECT_TRUE(EndsWith("lukovaagent.exe", ".exe"));
    EXPECT_FALSE(EndsWith("exe", ".exe"));
    EXPECT_FALSE(EndsWith("x.EXE", ".exe"));

    std::string folded = "MiXeD \xc3\x89";
    EXPECT_EQ(ToLower(folded), "mixed \xc3\x89");
    EXPECT_EQ(folded, "mixed \xc3\x89");  // in place
    const std::string fixed = "abc";
    EXPECT_EQ(ToUpper(fixed), "ABC");
    EXPECT_EQ(fixed, "abc");
    EXPECT_EQ(EqualsNoCase("Kova", "kOVA"), 0);
    EXPECT_EQ(EqualsNoCase("Kova", "Kova "), 1);

    struct {
        const char* in;
        const char* out;
    } trims[] = {
        {" \ta b\t ", "a b"}, {"a  ", "a"}, {"  a", "a"}, {"a", "a"}, {"", ""}, {" \t ", ""}, {"\na\n", "\na\n"},
    };
    for (const auto& t : trims) {
        std::string v = t.in;
        Trim(v);
        EXPECT_EQ(v, t.out) << '"' << t.in << '"';
    }

    s = "a,b,,c";
    EraseOccurrences(s, ",");
    EXPECT_EQ(s, "abc");
    s = "aaab";
    EraseOccurrences(s, "ab");  // each erase makes the next occurrence
    EXPECT_EQ(s, "b");
    s = "abc";
    EraseOccurrences(s, "");
    EXPECT_EQ(s, "abc");

    EXPECT_EQ(StringFromBuffer("a\0b\0c", 5), "abc");
    EXPECT_EQ(StringFromBuffer("abc", 2), "ab");
    EXPECT_EQ(StringFromBuffer(nullptr, 3), "");
    EXPECT_EQ(StringFromBuffer("abc", -1), "");

    char* copy = NewNarrowCopy("xyz");
    EXPECT_STREQ(copy, "xyz");
    delete[] copy;
}

TEST(StringUtils, SplittingAndTokens)
{
    struct {
        const char* text;
        const char* sep;
        Pieces pieces;
    } splits[] = {
        {"a;;b;", ";", {"a", "", "b"}},
        {"a", ";", {"a"}},
        {"", ";", {""}},
        {";", ";", {""}},
        {"a::b::", "::", {"a", "b"}},
        {"a:::b", "::", {"a", ":b"}},
        {"a;b", "", {"a;b"}},
    };
    for (const auto& s : splits) {
        Pieces got = {"kept"};
        SplitString(s.text, got, s.sep);
        got.pop_front();
        EXPECT_EQ(got, s.pieces) << s.text << " at " << s.sep;
    }

    Pieces tokens;
    Tokenize(" a , ,b ", tokens, ',');
    EXPECT_EQ(tokens, (Pieces{"a", "b"}));
    tokens.clear();
    Tokenize(" \t\n ", ',', &tokens);
    EXPECT_TRUE(tokens.empty());
    Tokenize("x,\ty z\n,", ',', &tokens);
    EXPECT_EQ(tokens, (Pieces{"x", "y z"}));
}

TEST(StringUtils, FormatStringReturnsTheWholeText)
{
    EXPECT_EQ(FormatString("%s-%d-%05.1f", "a", 42, 3.14159), "a-42-003.1");
    EXPECT_EQ(FormatString("%s", std::string(1000, 'x').c_str()).size(), 1000u);
    EXPECT_EQ(FormatString("%0*d", 100000, 7).size(), 100000u);
    EXPECT_EQ(FormatString("%s", ""), "");
    EXPECT_EQ(FormatString(nullptr), "");
}

// Form coding against python's urllib: quote (whose always-safe "-._~" this
// codec encodes) and unquote_to_bytes, which also keeps a "%" that lacks two
// hexadecimal digits.
TEST(StringUtils, FormCodingAgreesWithPython)
{
    auto cases = samples();
    const char* script = R"(
import sys, binascii, re
from urllib.parse import quote_from_bytes, unquote_to_bytes
def form(b, plus):
    s = quote_from_bytes(b, safe='')
    if plus:
        s = s.replace('%20', '+')
    s = re.sub('%[0-9A-F]{2}', lambda m: m.group(0).lower(), s)
    return re.sub('[-._~]', lambda m: '%%%02x' % ord(m.group(0)), s)
for line in sys.stdin.read().splitlines():
    b = binascii.unhexlify(line)
    dec = unquote_to_bytes(b.replace(b'+', b' '))
    print(form(b, False), form(b, True), binascii.hexlify(dec).decode())
)";
    auto expected = py_oracle::lines(py_oracle::run(script, hex_lines(cases)));
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string got = UrlEncode(cases[i], 0, 0) + " " + UrlEncode(cases[i], 1, 0) + " " +
                          ToLower(hex(UrlDecode(cases[i])));
        EXPECT_EQ(got, expected[i]) << hex(cases[i]);
    }
}

TEST(StringUtils, FormCodingFlags)
{
    EXPECT_EQ(UrlEncode("a b/c", 0, 0), "a%20b%2fc");
    EXPECT_EQ(UrlEncode("a b/c", 1, 0), "a+b%2fc");
    EXPECT_EQ(UrlEncode("a b/c", 0, 1), "a%20b/c");
    EXPECT_EQ(UrlEncode("a b/c?%", 1, 1), "a+b/c?%");
    EXPECT_EQ(UrlEncode("\x01\xff", 0, 1), "%01%ff");
    std::string out = "old";
    UrlEncode(&out, "x y", 0, 0);
    EXPECT_EQ(out, "x%20y");

    EXPECT_EQ(UrlDecode("a+b%2Fc"), "a b/c");
    EXPECT_EQ(UrlDecode("%"), "%");
    EXPECT_EQ(UrlDecode("ab%4"), "ab%4");
    EXPECT_EQ(UrlDecode("%zz%41"), "%zzA");
    EXPECT_EQ(UrlDecode("%00"), std::string(1, '\0'));
}

TEST(StringUtils, XmlEscapeAndKeyValue)
{
    EXPECT_EQ(XmlEscape("\n"), "&lt;br&gt;");
    EXPECT_EQ(XmlEscape("a&b<c>d\"e'f\r\ng"), "a&amp;b&lt;c&gt;d&quot;e&#39;f&lt;br&gt;&lt;br&gt;g");
    // Characters XML cannot hold at all are left out; a tab stays.
    EXPECT_EQ(XmlEscape(std::string("u\x01s\x1b[0mb\tx\0y", 13)), "us[0mb\txy");
    EXPECT_EQ(XmlEscapeMarkup(std::string("a\x02<\x7f", 4)), "a&lt;\x7f");

    std::string key = "k0", value = "v0";
    EXPECT_TRUE(SplitKeyValue("k=v=w", key, value));
    EXPECT_EQ(key, "k");
    EXPECT_EQ(value, "v=w");
    EXPECT_TRUE(SplitKeyValue("=", key, value));
    EXPECT_EQ(key, "");
    EXPECT_EQ(value, "");
    key = "k0";
    value = "v0";
    EXPECT_FALSE(SplitKeyValue("novalue", key, value));
    EXPECT_EQ(key, "k0");
    EXPECT_EQ(value, "v0");
}

// Hexadecimal against python's binascii.
TEST(StringUtils, HexAgreesWithPython)
{
    auto cases = samples();
    const char* script = R"(
import sys, binascii
for line in sys.stdin.read().splitlines():
    b = binascii.unhexlify(line)
    print(binascii.hexlify(b).decode().upper() or '-', binascii.hexlify(b).decode().lower() or '-')
)";
    auto expected = py_oracle::lines(py_oracle::run(script, hex_lines(cases)));
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string upper = hex(cases[i]);
        std::string lower = upper;
        ToLower(lower);
        EXPECT_EQ((upper.empty() ? "-" : upper) + " " + (lower.empty() ? "-" : lower), expected[i]);
        // Both cases of digits read back to the same bytes.
        std::vector<unsigned char> back(cases[i].size() + 1);
        ASSERT_EQ(HexToBytes(back.data(), lower.c_str(), 0), cases[i].size());
        EXPECT_EQ(std::string(back.begin(), back.begin() + cases[i].size()), cases[i]);
    }
}

TEST(StringUtils, HexEdges)
{
    unsigned char out[8] = {};
    ASSERT_EQ(HexToBytes(out, "ABC", 3), 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xBC);
    EXPECT_EQ(HexToBytes(out, "", 0), 0u);
    EXPECT_EQ(HexToBytes(out, "12x456", 0), 1u);  // stops at the x
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(HexToBytes(out, "AB\0\0", 4), 2u);  // zero bytes count as 0 digits
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(HexToBytes(out, "abcdef", 2), 1u);  // only the counted characters
    EXPECT_EQ(HexToBytes(nullptr, "ab", 0), 0u);

    char chars[5] = {'.', '.', '.', '.', '#'};
    const unsigned char two[] = {0x0f, 0xa0};
    BytesToHexChars(chars, two, 2);
    EXPECT_EQ(std::string(chars, 5), "0FA0#");  // no terminator
    EXPECT_EQ(BytesToHexString(nullptr, 3), "");
    EXPECT_EQ(BytesToHexString(two, 0), "");

    EXPECT_EQ(HexToUInt("ff"), 255u);
    EXPECT_EQ(HexToUInt("DeadBeef"), 0xdeadbeefu);
    EXPECT_EQ(HexToUInt("123456789"), 0x23456789u);  // higher digits shifted out
    EXPECT_EQ(HexToUInt(""), 0u);
}

TEST(StringUtils, PolicyServerUrls)
{
    EXPECT_EQ(Url::Generate(URL_PROTOCOL_HTTPS, "fe80::1", "8443", "/auth/discovery"),
              "https://[fe80::1]:8443/auth/discovery");
    EXPECT_EQ(Url::Generate(URL_PROTOCOL_HTTPS, "[fe80::1]", "", "/a"), "https://[fe80::1]/a");
    EXPECT_EQ(Url::Generate(URL_PROTOCOL_HTTP, "10.0.0.1", "", "/auth/discovery"),
              "http://10.0.0.1/auth/discovery");
    EXPECT_EQ(Url::Generate(3, "h", "1", "/"), "");

    EXPECT_EQ(makeURLFromPeer("h:8905"), "http://h:8905");
    EXPECT_EQ(makeURLFromPeer("https://h"), "https://h");
    EXPECT_EQ(Url::GetHostFromPeer("kova.example:8905"), "kova.example");
    EXPECT_EQ(Url::GetHostFromPeer("[fe80::1]:8905"), "[fe80::1]");
    EXPECT_EQ(Url::GetPortFromPeer("kova.example:8905"), 8905);
    EXPECT_EQ(Url::GetPortFromPeer("kova.example"), 0);
    EXPECT_EQ(Url::GetPortFromPeer("h:99999"), 0);

    EXPECT_EQ(Url::GetBaseUrl("https://h:8905/auth/status"), "https://h:8905");
    EXPECT_EQ(Url::GetBaseUrl("https://h:8905?x=/y"), "https://h:8905");
    EXPECT_EQ(Url::GetBaseUrl("https://h"), "https://h");
    EXPECT_EQ(Url::GetBaseUrl("h/x"), "h/x");

    EXPECT_EQ(Url::GetFileName("https://h/a/pkg.zip"), "pkg.zip");
    EXPECT_THROW(Url::GetFileName("nothing"), std::invalid_argument);
    EXPECT_EQ(Url::GetPath("https://h:1/a/b?c"), "/a/b?c");
    EXPECT_EQ(Url::GetPath("https://h"), "");
}

namespace {

std::string utf16le_hex(const std::u16string& w)
{
    std::string bytes;
    for (char16_t c : w) {
        bytes += static_cast<char>(c & 0xff);
        bytes += static_cast<char>(c >> 8);
    }
    return ToLower(hex(bytes));
}

std::u16string from_utf16le_hex(const std::string& h)
{
    std::vector<unsigned char> b(h.size() / 2 + 1);
    size_t n = HexToBytes(b.data(), h.c_str(), 0);
    std::u16string w;
    for (size_t i = 0; i + 1 < n; i += 2)
        w += static_cast<char16_t>(b[i] | (b[i + 1] << 8));
    return w;
}

}  // namespace

// UTF-8 to UTF-16 and back against python's strict codecs: what python
// refuses (over-long forms, encoded surrogates, lone surrogates, code points
// past U+10FFFF, cut sequences) gives an empty text here.
TEST(StringUtils, UnicodeAgreesWithPython)
{
    const std::vector<std::string> utf8 = {
        "plain", "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac 5", "\xf0\x9f\x98\x80 smile", "\xf4\x8f\xbf\xbf",
        "\xef\xbf\xbf", "\xed\x9f\xbf", "\xc0\xaf", "\xe0\x80\xaf", "\x80", "a\xc3", "\xe2\x82",
        "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xfe", "ok\xff",
    };
    const std::vector<std::string> utf16 = {
        // little-endian hex: A, é, €, a surrogate pair, a lone high and a lone
        // low surrogate, a reversed pair, U+FFFF
        "4100", "e900", "ac20", "3dd800de", "3dd84100", "00de", "00de3dd8", "ffff", "41003dd8",
    };
    std::string input;
    for (const auto& s : utf8)
        input += "8 " + hex(s) + "\n";
    for (const auto& s : utf16)
        input += "16 " + s + "\n";
    const char* script = R"(
import sys, binascii
for line in sys.stdin.read().splitlines():
    kind, h = line.split(' ')
    b = binascii.unhexlify(h)
    try:
        if kind == '8':
            print(b.decode('utf-8').encode('utf-16-le').hex())
        else:
            print(b.decode('utf-16-le').encode('utf-8').hex())
    except UnicodeError:
        print('')
)";
    auto expected = py_oracle::lines(py_oracle::run(script, input));
    ASSERT_EQ(expected.size(), utf8.size() + utf16.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        std::u16string w = Utf8ToWide(utf8[i]);
        EXPECT_EQ(utf16le_hex(w), expected[i]) << hex(utf8[i]);
        EXPECT_EQ(Utf8ToAnsi(utf8[i]), expected[i].empty() ? "" : utf8[i]) << hex(utf8[i]);
        if (!w.empty()) {
            EXPECT_EQ(WideToUtf8(w), utf8[i]);
        }
        // The buffer forms: units and bytes written, terminator included.
        char16_t buf[32];
        size_t units = Utf8ToWideBuffer(utf8[i].c_str(), buf, sizeof buf);
        EXPECT_EQ(units, expected[i].empty() ? 0 : w.size() + 1);
        EXPECT_EQ(std::u16string(buf), w);
    }
    for (size_t i = 0; i < utf16.size(); ++i) {
        std::u16string w = from_utf16le_hex(utf16[i]);
        const std::string& want = expected[utf8.size() + i];
        EXPECT_EQ(ToLower(hex(WideToUtf8(w))), want) << utf16[i];
        char out[16];
        EXPECT_EQ(WideToUtf8Buffer(w.c_str(), out, sizeof out), want.empty() ? 0 : want.size() / 2 + 1);
        EXPECT_EQ(ToLower(hex(out)), want);
    }
}

TEST(StringUtils, ConversionEdges)
{
    EXPECT_EQ(Utf8ToWide(""), u"");
    EXPECT_EQ(WideToUtf8(u""), "");

    char16_t small[3] = {u'x', u'x', u'x'};
    EXPECT_EQ(Utf8ToWideBuffer("abc", small, sizeof small), 0u);  // 4 units do not fit in 3
    EXPECT_EQ(small[0], u'\0');
    EXPECT_EQ(Utf8ToWideBuffer("ab", small, sizeof small), 3u);
    EXPECT_EQ(Utf8ToWideBuffer(nullptr, small, sizeof small), 0u);
    EXPECT_EQ(Utf8ToWideBuffer("ab", small, 0), 0u);
    char tiny[4] = "xx";
    EXPECT_EQ(WideToUtf8Buffer(u"\u20ac", tiny, sizeof tiny), 4u);
    EXPECT_EQ(std::string(tiny), "\xe2\x82\xac");
    EXPECT_EQ(WideToUtf8Buffer(u"\u20ac", tiny, 3), 0u);
    EXPECT_EQ(tiny[0], '\0');
    EXPECT_EQ(WideToUtf8Buffer(nullptr, tiny, sizeof tiny), 0u);

    char16_t* wide = MultiByteToNewWide("\xc3\xa9t\xc3\xa9");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide), u"\u00e9t\u00e9");
    delete[] wide;
    wide = MultiByteToNewWide("bad\xff");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide), u"");
    delete[] wide;
    EXPECT_EQ(MultiByteToNewWide(nullptr), nullptr);

    // A unit without a UTF-8 form ends the result; wide text of any script
    // converts whole, however many bytes each character needs.
    const char16_t lone[] = {u'a', u'b', 0xD800, u'c', 0};
    EXPECT_EQ(WideToMultiByte(lone), "ab");
    EXPECT_EQ(WideToMultiByte(u"\u4e2d\u6587\U0001F600"), "\xe4\xb8\xad\xe6\x96\x87\xf0\x9f\x98\x80");
    EXPECT_EQ(WideToMultiByte(nullptr), "");
    EXPECT_EQ(Utf8ToAnsi("\xe4\xb8\xad\xe6\x96\x87"), "\xe4\xb8\xad\xe6\x96\x87");
}

TEST(StringUtils, LogLines)
{
    lktest::capture_log();
    EXPECT_EQ(Url::Generate(3, "h", "", "/"), "");
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Unsupported protocol: 3"));
    makeURLFromPeer("https://h");
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "Peer 'https://h' contains '://'"));
    qx_log_free();
}
