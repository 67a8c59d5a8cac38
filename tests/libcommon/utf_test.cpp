// UTF-8 <-> UTF-16 conversions checked against Python's codecs over a corpus
// of valid text (astral characters included), lone and paired surrogates and
// malformed UTF-8 (over-long forms, encoded surrogates, truncated sequences,
// stray continuation bytes, values above U+10FFFF).
#include "libcommon/qx_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/py_oracle.h"

namespace {

// Every line: input hex, strict result hex or "ERR", lenient result hex.
const char* kOracle = R"PY(
import random
rnd = random.Random(20240601)

def u16(s):
    return s.encode('utf-16-le', 'surrogatepass')

def utf8_cases():
    fixed = [b'', b'plain ascii', 'gr\u00fc\u00dfe \u20ac \u4e2d\u6587'.encode(),
             '\U0001F600\U00010000\U0010FFFF'.encode(),
             b'\xc0\xaf', b'\xe0\x80\xaf', b'\xf0\x80\x80\xaf',   # over-long
             b'\xed\xa0\x80', b'\xed\xbf\xbf', b'\xed\x9f\xbf',     # surrogates / last before
             b'\xf4\x90\x80\x80', b'\xf5\x80\x80\x80', b'\xff', b'\xfe',
             b'\x80', b'a\xbfb', b'\xe2\x82', b'\xf0\x9f\x98', b'x\xe2\x82y',
             b'\xc2', b'\xc2\xa0', b'\xef\xbf\xbf', b'\xf4\x8f\xbf\xbf']
    for c in fixed:
        yield c
    pieces = [b'a', b'\xc3\xa9', b'\xe2\x82\xac', b'\xf0\x9f\x98\x80', b'\x80', b'\xc3',
              b'\xe2\x82', b'\xed\xa0\x80', b'\xf8', b'\xc1\xbf', b'\xf4\x90\x80\x80']
    for _ in range(400):
        yield b''.join(rnd.choice(pieces) for _ in range(rnd.randint(1, 12)))
    for _ in range(200):
        yield bytes(rnd.randint(1, 255) for _ in range(rnd.randint(1, 10)))

def utf16_cases():
    yield b''
    yield u16('ascii and \u00e9 and \u20ac')
    yield u16('\U0001F600 pair')
    for units in ([0xD800], [0xDC00], [0xD800, 0x41], [0xDBFF, 0xDFFF], [0xDC00, 0xD800],
                  [0x41, 0xD83D], [0xD83D, 0xD83D, 0xDE00], [0xFFFF], [0xFEFF]):
        yield b''.join(u.to_bytes(2, 'little') for u in units)
    pool = [0x41, 0xE9, 0x20AC, 0xFFFD, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D, 0xDE00, 0x7FF, 0x800]
    for _ in range(400):
        n = rnd.randint(1, 10)
        yield b''.join(rnd.choice(pool).to_bytes(2, 'little') for _ in range(n))

for c in utf8_cases():
    try:
        strict = u16(c.decode('utf-8')).hex()
    except UnicodeDecodeError:
        strict = 'ERR'
    lenient = u16(c.decode('utf-8', 'replace')).hex()
    print('8', c.hex() or '-', strict or '-', lenient or '-')
for c in utf16_cases():
    try:
        strict = c.decode('utf-16-le').encode('utf-8').hex()
    except UnicodeDecodeError:
        strict = 'ERR'
    lenient = c.decode('utf-16-le', 'replace').encode('utf-8').hex()
    print('16', c.hex() or '-', strict or '-', lenient or '-')
)PY";

std::string unhex(const std::string& h)
{
    std::string out;
    if (h == "-")
        return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::u16string unhex16(const std::string& h)
{
    std::string b = unhex(h);
    std::u16string out;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(b[i]) |
                                            (static_cast<unsigned char>(b[i + 1]) << 8)));
    return out;
}

std::string hex16(const std::u16string& s)
{
    std::string out;
    char b[8];
    for (char16_t c : s) {
        snprintf(b, sizeof b, "%04x ", static_cast<unsigned>(c));
        out += b;
    }
    return out;
}

}  // namespace

TEST(Utf, ConversionsAgreeWithPythonCodecs)
{
    auto lines = py_oracle::lines(py_oracle::run(kOracle));
    ASSERT_GT(lines.size(), 1000u);
    size_t checked8 = 0, checked16 = 0;
    for (const auto& line : lines) {
        char kind[3], in[512], strict[512], lenient[512];
        ASSERT_EQ(sscanf(line.c_str(), "%2s %511s %511s %511s", kind, in, strict, lenient), 4) << line;
        if (std::string(kind) == "8") {
            std::string text = unhex(in);
            bool ok = std::string(strict) != "ERR";
            std::u16string want = ok ? unhex16(strict) : u"";
            std::u16string out(text.size() * 2 + 2, u'x');
            char16_t* r = qx_utf8_to_wide(out.data(), text.c_str(), out.size());
            EXPECT_EQ(r != nullptr, ok) << line;
            EXPECT_EQ(hex16(out.c_str()), hex16(want)) << line;  // empty on failure
            EXPECT_EQ(qx_utf8_wide_len(text.c_str()), ok ? want.size() + 1 : 0) << line;
            // The code page form never fails and replaces what is malformed.
            std::u16string lax(text.size() * 2 + 2, u'x');
            EXPECT_EQ(qx_mb_to_wide(lax.data(), text.c_str(), lax.size()), lax.data());
            EXPECT_EQ(hex16(lax.c_str()), hex16(unhex16(lenient))) << line;
            ++checked8;
        } else {
            std::u16string wide = unhex16(in);
            bool ok = std::string(strict) != "ERR";
            std::string want = ok ? unhex(strict) : "";
            std::string out(wide.size() * 3 + 1, 'x');
            char* r = qx_wide_to_utf8(out.data(), wide.c_str(), out.size());
            EXPECT_EQ(r != nullptr, ok) << line;
            EXPECT_EQ(std::string(out.c_str()), want) << line;
            EXPECT_EQ(qx_wide_utf8_len(wide.c_str()), ok ? want.size() + 1 : 0) << line;
            std::string lax(wide.size() * 3 + 1, 'x');
            EXPECT_EQ(qx_wide_to_mb(lax.data(), wide.c_str(), lax.size()), lax.data());
            EXPECT_EQ(std::string(lax.c_str()), unhex(lenient)) << line;
            ++checked16;
        }
    }
    EXPECT_GT(checked8, 600u);
    EXPECT_GT(checked16, 400u);
}

TEST(Utf, OutputThatDoesNotFitLeavesItEmpty)
{
    // "a" + U+1F600 (a surrogate pair) + "b": 4 units + terminator.
    const char* text = "a\xf0\x9f\x98\x80" "b";
    char16_t w[8];
    ASSERT_EQ(qx_utf8_wide_len(text), 5u);
    EXPECT_EQ(qx_utf8_to_wide(w, text, 5), w);
    EXPECT_EQ(std::u16string(w), u"a\U0001F600b");
    for (size_t room : {4, 3, 2, 1}) {  // 3 would split the pair
        w[0] = u'x';
        EXPECT_EQ(qx_utf8_to_wide(w, text, room), nullptr) << room;
        EXPECT_EQ(w[0], 0) << room;
        w[0] = u'x';
        EXPECT_EQ(qx_mb_to_wide(w, text, room), w) << room;  // not reported, but empty
        EXPECT_EQ(w[0], 0) << room;
    }

    char n[8];
    ASSERT_EQ(qx_wide_utf8_len(u"a\U0001F600b"), 7u);
    EXPECT_EQ(qx_wide_to_utf8(n, u"a\U0001F600b", 7), n);
    EXPECT_STREQ(n, text);
    n[0] = 'x';
    EXPECT_EQ(qx_wide_to_utf8(n, u"a\U0001F600b", 6), nullptr);
    EXPECT_EQ(n[0], 0);
    n[0] = 'x';
    EXPECT_EQ(qx_wide_to_mb(n, u"a\U0001F600b", 3), n);
    EXPECT_EQ(n[0], 0);

    // Through UTF-16 into the code page.
    EXPECT_EQ(qx_utf8_to_ansi(n, text, 7), n);
    EXPECT_STREQ(n, text);
    EXPECT_EQ(qx_utf8_to_ansi(n, text, 6), nullptr);
    EXPECT_EQ(qx_utf8_to_ansi(n, "bad\xc0\xaf", sizeof n), nullptr);
    EXPECT_EQ(n[0], 0);
}

TEST(Utf, MissingArgumentsAndEmptyText)
{
    char16_t w[4] = {u'x'};
    char n[4] = {'x'};
    EXPECT_EQ(qx_utf8_to_wide(nullptr, "a", 4), nullptr);
    EXPECT_EQ(qx_utf8_to_wide(w, nullptr, 4), nullptr);
    EXPECT_EQ(qx_utf8_to_wide(w, "a", 0), nullptr);
    EXPECT_EQ(w[0], u'x');  // size 0: nothing written
    EXPECT_EQ(qx_mb_to_wide(w, nullptr, 4), nullptr);
    EXPECT_EQ(qx_wide_to_utf8(n, nullptr, 4), nullptr);
    EXPECT_EQ(qx_wide_to_mb(nullptr, u"a", 4), nullptr);
    EXPECT_EQ(qx_wide_to_mb(n, u"a", 0), nullptr);
    EXPECT_EQ(qx_utf8_to_ansi(n, nullptr, 4), nullptr);
    EXPECT_EQ(qx_utf8_wide_len(nullptr), 0u);
    EXPECT_EQ(qx_wide_utf8_len(nullptr), 0u);

    EXPECT_EQ(qx_utf8_wide_len(""), 1u);
    EXPECT_EQ(qx_wide_utf8_len(u""), 1u);
    EXPECT_EQ(qx_utf8_to_wide(w, "", 1), w);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(qx_wide_to_utf8(n, u"", 1), n);
    EXPECT_EQ(n[0], 0);
}
