// The binary and text forms of the payload structs against golden bytes, and
// every result code of Decode.
#include <gtest/gtest.h>

#include <set>

#include "messages/tav_payloads.h"
#include "payload_table.h"

// Checks the binary and text forms of the payload structs, both through a table of operations
// looked up by name and on the structs directly. The golden tests run each stored payload through
// decoding, text and encoding, then cut it, lengthen it or hand it to other structs. The remaining
// tests use handmade bytes and values for single rules: result codes, booleans, reuse of a filled
// struct, and text without escapes.
TEST(PayloadGolden, EveryStructHasGoldenBytes)
{
    std::set<std::string> covered;
    for (const auto& g : loadGolden())
        covered.insert(g.name);
    // This direction catches a struct that was added to the table without a sample.
    for (const auto& ops : payloadTable())
        EXPECT_TRUE(covered.count(ops.name)) << ops.name;
    EXPECT_EQ(payloadTable().size(), 30u);
}

TEST(PayloadGolden, DecodeTextAndEncode)
{
    for (const auto& g : loadGolden()) {
        SCOPED_TRACE(g.name + " " + toHex(g.payload));
        std::string text, encoded;
        ASSERT_EQ(payloadOps(g.name).decode(g.payload, text, encoded), 0);
        EXPECT_EQ(text, g.text);
        // Encoding must give back the same bytes, so a payload has one binary form; compared as
        // hex, a mismatch is readable.
        EXPECT_EQ(toHex(encoded), toHex(g.payload));
    }
}

TEST(PayloadGolden, EveryCutIsTooShortAndAnExtraByteIsLeftOver)
{
    for (const auto& g : loadGolden()) {
        SCOPED_TRACE(g.name + " " + toHex(g.payload));
        const auto& ops = payloadOps(g.name);
        std::string text, encoded;
        // Runs over each proper prefix, from the empty payload to one byte short. They must all
        // report -2, so a cut is never taken for a wrong tag or a shorter valid struct.
        for (size_t n = 0; n < g.payload.size(); ++n)
            ASSERT_EQ(ops.decode(g.payload.substr(0, n), text, encoded), -2) << "cut at " << n;
        EXPECT_EQ(ops.decode(g.payload + '\0', text, encoded), -3);
        // A second complete copy is left over too: Decode takes exactly one struct and doesn't go
        // on to another.
        EXPECT_EQ(ops.decode(g.payload + g.payload, text, encoded), -3);
    }
}

TEST(PayloadGolden, AnotherStructsBytesAreAWrongTag)
{
    for (const auto& g : loadGolden())
        for (const auto& ops : payloadTable()) {
            // A struct can have several samples, so the comparison is by name, not by position.
            if (ops.name == g.name)
                continue;
            std::string text, encoded;
            EXPECT_EQ(ops.decode(g.payload, text, encoded), -1) << g.name << " as " << ops.name;
        }
}

TEST(PayloadGolden, TagsAreThoseOfTheTable)
{
    // Tags run without a gap from 65 in table order, so with 30 structs the last is 94. Code that
    // finds a table entry by tag minus 65 depends on this.
    uint8_t tag = 65;
    for (const auto& ops : payloadTable())
        EXPECT_EQ(ops.tag, tag++) << ops.name;
}

struct FailureCase {
    const char* what;
    const char* name;
    const char* hex;
    // What Decode must return: -1 for a wrong tag, -2 for too few bytes, -3 for bytes left over.
    int code;
};

TEST(PayloadDecode, FailureCodes)
{
    // Numbers are little-endian. In the million case 40420f00 is 0x000f4240, or 1,000,000, with
    // six bytes behind it. The length one past the end is 6 before the five bytes of "en-us". The
    // int vector one value short claims two values, eight bytes, and has six. Where a literal is
    // split in two, the second part starts at the damaged field.
    const FailureCase cases[] = {
        {"empty payload", "TavMsgAction", "", -2},
        {"struct tag alone", "TavMsgAction", "54", -2},
        {"field tag without value", "TavMsgAction", "5403", -2},
        {"another struct's tag", "TavMsgAction", "5503020000000305000000", -1},
        {"unsigned where signed is expected", "TavMsgAction", "540b020000000305000000", -1},
        {"signed where unsigned is expected", "TavMsgTimer", "420300000000030000000021000000000300000000", -1},
        {"string where vector of strings is expected", "TavMsgCertRequest",
         "4a0300000000030000000021000000002100000000" "2100000000", -1},
        {"string length 0xFFFFFFFF", "TavMsgLocale", "5c21ffffffff656e2d7573", -2},
        {"string length one past the end", "TavMsgLocale", "5c2106000000656e2d7573", -2},
        {"vector count 0xFFFFFFF0", "TavMsgCertRequest",
         "4a0300000000030000000021000000002100000000" "20f0ffffff2100000000", -2},
        {"a million elements in ten bytes", "TavMsgPreferenceList", "512040420f00500300000000", -2},
        {"two elements, one present", "TavMsgPreferenceList",
         "5120020000005003000000002100000000210000000003000000000300000000", -2},
        {"element of another struct", "TavMsgPreferenceList", "5120010000004c0300000000", -1},
        {"element string with a wrong tag", "TavMsgCertRequest",
         "4a0300000000030000000021000000002100000000" "20010000002300000000", -1},
        // 0x40000001 * 4 wraps to 4 in 32 bits: four bytes follow.
        {"int vector count whose size wraps", "TavMsgProfileStatus", "5b230100004001000000", -2},
        {"int vector one value short", "TavMsgProfileStatus", "5b2302000000010000000000", -2},
        {"boolean without its byte", "TavMsgNotification",
         "5e2100000000210000000021000000002100000000210000000009", -2},
        {"boolean where signed is expected", "TavMsgNotification",
         "5e210000000021000000002100000000210000000021000000000300000000", -1},
        {"left over after a complete struct", "TavMsgPopupReply", "5503010000000303000000210000000055", -3},
    };
    for (const auto& c : cases) {
        std::string text, encoded;
        EXPECT_EQ(payloadOps(c.name).decode(fromHex(c.hex), text, encoded), c.code) << c.what;
    }
}

TEST(PayloadDecode, AnyNonZeroBooleanIsTrueAndEncodesAsOne)
{
    TavMsgNotification n;
    // The last byte is 7f. It decodes to true and is written back as 01, so such a payload doesn't
    // come back byte for byte.
    ASSERT_EQ(n.Decode(fromHex("5e21000000002100000000210000000021000000002100000000097f")), 0);
    EXPECT_TRUE(n.m_bServertrusted);
    std::string out;
    n.Encode(out);
    EXPECT_EQ(toHex(out), "5e210000000021000000002100000000210000000021000000000901");
}

TEST(PayloadDecode, DecodingReplacesWhatTheStructHeld)
{
    const auto golden = loadGolden();
    auto payloadOf = [&](const std::string& name, bool filled) {
        std::string found;
        // Without filled, the first match stays because found is no longer empty; with it, each
        // later match replaces the one before, so the last wins.
        for (const auto& g : golden)
            if (g.name == name && (found.empty() || filled))
                found = g.payload;  // the worked example comes first, the filled one last
        return found;
    };
    TavMsgPostureResult result;
    ASSERT_EQ(result.Decode(payloadOf("TavMsgPostureResult", true)), 0);
    ASSERT_FALSE(result.items.empty());
    ASSERT_FALSE(result.report.empty());
    ASSERT_EQ(result.Decode(payloadOf("TavMsgPostureResult", false)), 0);
    // Equality with a fresh struct shows that no item or report text of the first decoding
    // survived the second.
    EXPECT_EQ(result, TavMsgPostureResult{});

    TavMsgProfileStatus status;
    status.profileStatus = {4, 5, 6, 7, 8};
    // Five values are replaced by two: a decoder that appended or only overwrote the front would
    // leave a longer vector.
    ASSERT_EQ(status.Decode(payloadOf("TavMsgProfileStatus", false)), 0);
    EXPECT_EQ(status.profileStatus, (std::vector<int32_t>{1, 0}));

    TavMsgLocale locale;
    locale.m_strLocale = "a much longer locale text";
    ASSERT_EQ(locale.Decode(payloadOf("TavMsgLocale", false)), 0);
    EXPECT_EQ(locale.m_strLocale, "en-us");
}

TEST(PayloadText, QuotesAndLineBreaksAreWrittenAsTheyAre)
{
    TavMsgCertRequest r;
    r.ServerName = "a\"b\\c\nd";
    r.CertProblems = {"x\"", ""};
    // The junk must be gone afterwards: ToText replaces the string rather than adding to it.
    std::string text = "junk";
    r.ToText(text);
    // Quotes inside strings aren't escaped, so this text can't be parsed back reliably; it is for
    // reading only.
    EXPECT_EQ(text, "{Style:0,AllowCertImport:0,ServerName:\"a\"b\\c\nd\",Destination:\"\","
                    "CertProblems:[\"x\"\",\"\"]}");
}

TEST(PayloadEncode, EqualValuesAfterARoundTripWithElementStructs)
{
    TavMsgRemediationList list;
    list.TimeLimit = -5;
    // The length of 8 is passed because a plain C string would end at the NUL after "with".
    list.DomainTag = std::string("with\0nul", 8);
    for (int i = 0; i < 3; ++i) {
        TavMsgRqmtItem item;
        item.id = i;
        item.name = "req" + std::to_string(i);
        item.isRemdReq = INT32_MIN;
        list.Items.push_back(item);
    }
    std::string bytes;
    ASSERT_EQ(list.Encode(bytes), 0);
    TavMsgRemediationList back;
    ASSERT_EQ(back.Decode(bytes), 0);
    EXPECT_EQ(back, list);
}
