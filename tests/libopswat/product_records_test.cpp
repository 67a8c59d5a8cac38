// The product and patch records and their binary forms, checked against
// golden bytes and against an independent reader and writer in Python.
#include "libopswat/Product.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/py_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Bytes unhex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

template <typename Record>
Bytes serialize(const Record& r) {
    uint32_t size = 0;
    EXPECT_EQ(r.Serialize(nullptr, &size), 0);
    EXPECT_EQ(size, r.GetSize());
    Bytes out(size);
    EXPECT_EQ(r.Serialize(out.data(), &size), static_cast<int>(out.size()));
    return out;
}

std::vector<std::string> oracle(const std::vector<std::string>& requests) {
    std::string in;
    for (const auto& r : requests) in += r + "\n";
    return py_oracle::lines(py_oracle::run(lktest::read_file(LUKOVA_TEST_DATA "/records.py"), in));
}

CAntiMalwareProduct sample_am() {
    CAntiMalwareProduct p;
    p.SetProductId("1001");
    p.SetVendorId("77");
    p.SetProductName("Défense Ω");
    p.SetVendorName("Acme");
    p.SetProductVersion("4.18.2");
    p.SetSignature(-5);
    p.SetDefinitionVersion("1.403.7");
    p.SetDefinitionDate(0x123456789aLL);
    return p;
}

TEST(ProductRecords, GoldenProductBytes) {
    CProduct p(kProductCategoryFW);
    p.SetProductId("12");
    p.SetVendorId("7");
    p.SetProductName("FW");
    p.SetVendorName("V");
    p.SetProductVersion("1.0");
    p.SetSignature(258);
    EXPECT_EQ(hex(serialize(p)),
              "4350524f4401" "06000000"
              "020000003132" "0100000037" "020000004657" "0100000056" "03000000312e30"
              "02010000");

    CProduct blank(kProductCategoryNone);
    EXPECT_EQ(blank.Deserialize(unhex(hex(serialize(p))).data(), p.GetSize()), p.GetSize());
    EXPECT_EQ(blank.Category(), kProductCategoryFW);
    EXPECT_EQ(blank.ProductName(), "FW");
    EXPECT_EQ(blank.Signature(), 258);
}

TEST(ProductRecords, AgreeWithAnIndependentReaderBothWays) {
    CAntiMalwareProduct am = sample_am();
    CPatchList patch;
    patch.m_attributes["title"] = "Security update";
    patch.m_attributes["kb_id"] = "KB5034441";
    patch.m_attributes["TITLE"] = "Upper";
    CProduct empty(kProductCategoryPM);

    const std::string am_json =
        R"({"category": 3, "def_date": 78187493530, "def_version": "1.403.7", "id": "1001", "kind": "am", )"
        R"("name": "Défense Ω", "product_version": "4.18.2", "signature": -5, "vendor_id": "77", )"
        R"("vendor_name": "Acme", "version": 1})";
    const std::string patch_json =
        R"({"attributes": {"TITLE": "Upper", "kb_id": "KB5034441", "title": "Security update"}, "kind": "patch"})";
    const std::string empty_json =
        R"({"category": 4, "id": "", "kind": "prod", "name": "", "product_version": "", "signature": -1, )"
        R"("vendor_id": "", "vendor_name": "", "version": 1})";

    auto answers = oracle({"decode " + hex(serialize(am)), "decode " + hex(serialize(patch)),
                           "decode " + hex(serialize(empty)), "encode " + am_json, "encode " + patch_json});
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0], am_json);
    EXPECT_EQ(answers[1], patch_json);
    EXPECT_EQ(answers[2], empty_json);
    EXPECT_EQ(answers[3], hex(serialize(am)));
    EXPECT_EQ(answers[4], hex(serialize(patch)));

    // What Python wrote reads back into the same fields.
    Bytes bytes = unhex(answers[3]);
    CAntiMalwareProduct back;
    ASSERT_EQ(back.Deserialize(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
    EXPECT_EQ(back.ProductName(), am.ProductName());
    EXPECT_EQ(back.DefinitionDate(), am.DefinitionDate());
    EXPECT_EQ(back.Signature(), -5);
    EXPECT_TRUE(back == am);
    bytes = unhex(answers[4]);
    CPatchList patch_back;
    ASSERT_EQ(patch_back.Deserialize(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
    EXPECT_EQ(patch_back.m_attributes, patch.m_attributes);
}

TEST(ProductRecords, SizesAndTheSerialiseContract) {
    EXPECT_EQ(CProduct(kProductCategoryAV).GetSize(), 34u);
    EXPECT_EQ(CAntiMalwareProduct().GetSize(), 46u);
    EXPECT_EQ(CPatchList().GetSize(), 10u);

    CAntiMalwareProduct am = sample_am();
    uint32_t size = 0;
    EXPECT_EQ(am.Serialize(nullptr, &size), 0);
    EXPECT_EQ(size, 46u + 4 + 2 + 11 + 4 + 6 + 7);
    size = am.GetSize() - 1;
    Bytes buf(am.GetSize() + 8, 0xEE);
    EXPECT_EQ(am.Serialize(buf.data(), &size), 0);  // one byte short: nothing written
    EXPECT_EQ(size, am.GetSize());
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(am.Serialize(nullptr, &size), -1);
    size = static_cast<uint32_t>(buf.size());
    EXPECT_EQ(am.Serialize(buf.data(), &size), static_cast<int>(am.GetSize()));
    EXPECT_EQ(size, buf.size());  // left as it was
    EXPECT_EQ(buf[am.GetSize()], 0xEE);

    CPatchList patch;
    EXPECT_EQ(patch.Serialize(nullptr, &(size = 0)), 0);
    EXPECT_EQ(size, 10u);
}

TEST(ProductRecords, DeserialiseRefusesForeignOrShortBytes) {
    CAntiMalwareProduct sample = sample_am();
    Bytes good = serialize(sample);
    const uint32_t base = sample.CProduct::GetSize();
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"other tag", [&] { Bytes b = good; b[0] = 'X'; return b; }()},
        {"nine bytes", Bytes(good.begin(), good.begin() + 9)},
        {"no room for the signature", Bytes(good.begin(), good.begin() + base - 2)},
        {"no room for the date", Bytes(good.begin(), good.end() - 1)},
    };
    for (auto& c : cases) {
        CAntiMalwareProduct am;
        EXPECT_EQ(am.Deserialize(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), 0u) << c.what;
    }
    CAntiMalwareProduct am;
    EXPECT_EQ(am.Deserialize(nullptr, 100), 0u);
    CPatchList patch;
    EXPECT_EQ(patch.Deserialize(good.data(), static_cast<uint32_t>(good.size())), 0u);  // a CPROD is no CPATCH
    Bytes patch_bytes = {'C', 'P', 'A', 'T', 'C', 'H', 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    EXPECT_EQ(patch.Deserialize(patch_bytes.data(), static_cast<uint32_t>(patch_bytes.size())), 0u);

    EXPECT_EQ(CProduct::PeekCategory(good.data(), static_cast<uint32_t>(good.size())), kProductCategoryAM);
    EXPECT_EQ(CProduct::PeekCategory(good.data(), 9), kProductCategoryNone);
    EXPECT_EQ(CProduct::PeekCategory(cases[0].bytes.data(), 40), kProductCategoryNone);
}

TEST(ProductRecords, OverlongTextCountGivesAnEmptyTextAndMovesFourBytes) {
    // The vendor id claims 1000 bytes: it comes back empty, and the reader
    // goes on right after its count, taking what follows as the next text.
    Bytes b = {'C', 'P', 'R', 'O', 'D', 7, 2, 0, 0, 0};
    auto text = [&](const std::string& s, uint32_t count) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(count >> (8 * i)));
        b.insert(b.end(), s.begin(), s.end());
    };
    text("9", 1);
    text("", 1000);
    text("AS", 2);
    text("", 0);
    text("", 0xFFFFFFFF);
    for (uint8_t c : {0xff, 0xff, 0xff, 0x7f}) b.push_back(c);
    CProduct p(kProductCategoryNone);
    ASSERT_EQ(p.Deserialize(b.data(), static_cast<uint32_t>(b.size())), b.size());
    EXPECT_EQ(p.FormatVersion(), 7);  // taken as it stands
    EXPECT_EQ(p.Category(), kProductCategoryAS);
    EXPECT_EQ(p.ProductId(), "9");
    EXPECT_EQ(p.VendorId(), "");
    EXPECT_EQ(p.ProductName(), "AS");
    EXPECT_EQ(p.ProductVersion(), "");
    EXPECT_EQ(p.Signature(), 0x7fffffff);
}

TEST(ProductRecords, EqualityByCategoryAndMajorVersion) {
    struct Case {
        ProductCategory a_cat;
        const char* a;
        ProductCategory b_cat;
        const char* b;
        bool equal;
    } cases[] = {
        {kProductCategoryFW, "10.2.1", kProductCategoryFW, "10.0", true},
        {kProductCategoryFW, "10.2", kProductCategoryFW, "1.02", false},
        {kProductCategoryFW, "10", kProductCategoryFW, "10", true},
        {kProductCategoryFW, "10", kProductCategoryFW, "10.0", true},
        {kProductCategoryFW, "100", kProductCategoryFW, "10", false},
        {kProductCategoryFW, "10.1", kProductCategoryPM, "10.1", false},
    };
    for (const auto& c : cases) {
        CProduct a(c.a_cat), b(c.b_cat);
        a.SetProductVersion(c.a);
        a.SetProductId("1");
        b.SetProductVersion(c.b);
        b.SetProductId("2");
        EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
    }

    CAntiMalwareProduct x = sample_am(), y = sample_am();
    y.SetProductVersion("4.0");
    EXPECT_TRUE(x == y);
    y.SetDefinitionDate(1);
    EXPECT_FALSE(x == y);
    y = sample_am();
    y.SetDefinitionVersion("1.403.8");
    EXPECT_FALSE(x == y);
    // An anti-virus record of the older SDK is no anti-malware product.
    CAntiMalwareProduct av(kProductCategoryAV);
    av.SetProductVersion("4.18.2");
    av.SetDefinitionVersion("1.403.7");
    av.SetDefinitionDate(x.DefinitionDate());
    EXPECT_FALSE(av == x);
}

TEST(ProductRecords, PatchAttributesGoOutInKeyOrder) {
    CPatchList patch;
    patch.m_attributes["title"] = "T";
    patch.m_attributes["kb_id"] = "KB1";
    patch.m_severity = kPatchSeverityCritical;
    EXPECT_EQ(hex(serialize(patch)),
              "435041544348" "02000000" "050000006b625f6964" "030000004b4231" "050000007469746c65" "0100000054");
    // Reading keeps what the record held and takes the last of a repeated key.
    Bytes twice = unhex("435041544348" "02000000" "0100000061" "0100000031" "0100000061" "0100000032");
    CPatchList back;
    back.m_severity = kPatchSeverityLow;
    back.m_attributes["z"] = "kept";
    EXPECT_EQ(back.Deserialize(twice.data(), static_cast<uint32_t>(twice.size())), twice.size());
    EXPECT_EQ(back.m_attributes.at("a"), "2");
    EXPECT_EQ(back.m_attributes.at("z"), "kept");
    EXPECT_EQ(back.m_severity, kPatchSeverityLow);
}

TEST(ProductRecords, TextsOfCategoriesAndSeverities) {
    lktest::capture_log();
    const char* categories[] = {"Unknown", "AV", "AS", "AM", "PM", "DE", "FW", "Unknown"};
    for (uint32_t c = 0; c < 8; ++c) EXPECT_STREQ(ProductCategory2Str(c), categories[c]);
    const char* severities[] = {"NotFound", "Unknown", "Low", "Moderate", "Important", "Critical"};
    for (int s = -1; s <= 4; ++s) EXPECT_EQ(severityLevel2str(s), severities[s + 1]);
    EXPECT_FALSE(lktest::logged(QX_LOG_WARN, "Incorrect severity level received 5"));
    EXPECT_EQ(severityLevel2str(5), "");
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Incorrect severity level received 5"));
    qx_log_free();
}

TEST(ProductRecords, ApplicationsAreOrderedByNameAndVersionText) {
    std::set<OpswatApplication> apps;
    auto app = [](const char* name, const char* version, int sig) {
        OpswatApplication a;
        a.m_productName = name;
        a.m_version = version;
        a.m_signature = sig;
        return a;
    };
    apps.insert(app("beta", "1", 1));
    apps.insert(app("Alpha", "2", 2));
    apps.insert(app("alpha", "1", 3));
    apps.insert(app("Foo 1", ".0", 4));
    apps.insert(app("Foo", " 1.0", 5));  // same text as the one before: not added
    std::vector<int> order;
    for (const auto& a : apps) order.push_back(a.m_signature);
    EXPECT_EQ(order, (std::vector<int>{2, 4, 3, 1}));
}

}  // namespace
