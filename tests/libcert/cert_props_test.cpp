// Property records: slot lookup, distinguished names, pairs.
#include "libcert/cert_props.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "libcommon/qx_list.h"

namespace {

struct Record {
    cert_props* p = cert_props_new();
    ~Record() { cert_props_free(p); }
    std::vector<std::string> values(const char* key) const {
        std::vector<std::string> out;
        int slot = cert_props_find(key);
        if (slot < 0) return out;
        for (uint32_t i = 0; i < p->slots[slot].count; ++i) out.push_back(p->slots[slot].values[i]);
        return out;
    }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(qx_list* list) {
    Pairs out;
    for (qx_list* n = qx_list_first(list); n; n = qx_list_next(n)) {
        auto pr = static_cast<cert_pair*>(n->data);
        out.emplace_back(pr->key, pr->value);
    }
    qx_list_free(list, cert_pair_free);
    return out;
}

TEST(CertProps, TableHasItsRowsInOrder) {
    EXPECT_STREQ(cert_prop_table[0].key, "subject_fulldn");
    EXPECT_STREQ(cert_prop_table[19].aliases[2], "subject_OrganizationalUnit");
    EXPECT_STREQ(cert_prop_table[26].oid, "0.9.2342.19200300.100.1.25");
    EXPECT_STREQ(cert_prop_table[36].key, "issuer_dsn");
    EXPECT_STREQ(cert_prop_table[55].display, "MD5 Fingerprint");
    for (int i = 0; i < CERT_PROPS_COUNT; ++i) EXPECT_EQ(cert_props_find(cert_prop_table[i].key), i);
}

TEST(CertProps, SlotLookup) {
    struct Case {
        const char* key;
        int slot;
    } cases[] = {
        {"subject_cn", 12},
        {"SUBJECT_CommonName", 12},
        {"subject_CN=Alice", 12},
        {"subject_s", 24},
        {"issuer_OrganizationalUnit", 38},
        {"serial_number", 49},
        {"subject_OID.2.5.4.3", 12},
        {"issuer_OID.2.5.4.3", 31},
        {"issuer_OID.2.5.4.3=x", 31},
        {"subject_OID.2.5.4.5", 17},
        {"issuer_OID.2.5.4.5", 36},
        {"subject_OID.2.5.4.13", 1},
        {"issuer_OID.2.5.4.13", 2},
        {"subject_OID.2.5.4.15", 5},
        {"subject_OID.1.2.3", -1},
        {"subject_OID.", -1},
        {"subject_x", -1},
        {"", -1},
        {"=subject_cn", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(cert_props_find(c.key), c.slot) << c.key;
    EXPECT_EQ(cert_props_find(nullptr), -1);
}

TEST(CertProps, DistinguishedNameFillsItsSlots) {
    Record r;
    ASSERT_EQ(cert_props_add_dn(r.p, "subject",
                                "CN=Alice \"Al\" Smith, OU=one, OU=\"two, with comma\", OU=three, O=Acme, "
                                "OID.2.5.4.15=Banking, E=alice@acme.test, noequals, L=, S=\"\", DC=example, X=unknown",
                                nullptr),
              0);
    EXPECT_EQ(r.values("subject_fulldn"),
              std::vector<std::string>{"CN=Alice 'Al' Smith, OU=one, OU='two, with comma', OU=three, O=Acme, "
                                       "OID.2.5.4.15=Banking, E=alice@acme.test, noequals, L=, S='', DC=example, X=unknown"});
    EXPECT_EQ(r.values("subject_cn"), std::vector<std::string>{"Alice \"Al\" Smith"});
    EXPECT_EQ(r.values("subject_ou"), (std::vector<std::string>{"one", "two, with comma", "three"}));
    EXPECT_EQ(r.values("subject_businesscategory"), std::vector<std::string>{"Banking"});
    EXPECT_EQ(r.values("subject_email"), std::vector<std::string>{"alice@acme.test"});
    EXPECT_EQ(r.values("subject_dc"), std::vector<std::string>{"example"});
    EXPECT_TRUE(r.values("subject_l").empty());
    EXPECT_TRUE(r.values("subject_st").empty());
    EXPECT_STREQ(cert_props_subject_cn(r.p), "Alice \"Al\" Smith");

    // As pairs: numbered down to the bare key.
    Pairs pairs = pairs_of(cert_props_to_pairs(r.p));
    Pairs ou;
    for (auto& kv : pairs)
        if (kv.first.rfind("subject_ou", 0) == 0) ou.push_back(kv);
    EXPECT_EQ(ou, (Pairs{{"subject_ou_2", "one"}, {"subject_ou_1", "two, with comma"}, {"subject_ou", "three"}}));
    EXPECT_EQ(pairs.front(), (std::pair<std::string, std::string>{"subject_fulldn", r.values("subject_fulldn")[0]}));
    Pairs plain = pairs_of(cert_props_to_plain_pairs(r.p));
    ASSERT_EQ(plain.size(), pairs.size());
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].first.rfind("subject_ou_", 0), std::string::npos);
}

TEST(CertProps, EscapedNamesOfTheBrowserDatabase) {
    Record r;
    // Backslash escapes, in and out of quotes, and a lone escaped quote.
    ASSERT_EQ(cert_props_add_dn(r.p, "issuer", "CN=a\\\"b,O=\"Acme, \\\"X\\\" Inc.\",OU=x\\,y,C=US", "\\"), 0);
    EXPECT_EQ(r.values("issuer_cn"), std::vector<std::string>{"a\\\"b"});
    EXPECT_EQ(r.values("issuer_o"), std::vector<std::string>{"Acme, \\\"X\\\" Inc."});
    EXPECT_EQ(r.values("issuer_ou"), std::vector<std::string>{"x\\,y"});
    EXPECT_EQ(r.values("issuer_c"), std::vector<std::string>{"US"});
    EXPECT_EQ(cert_props_add_dn(nullptr, "issuer", "CN=x", nullptr), -1);
    EXPECT_EQ(cert_props_add_dn(r.p, "issuer", nullptr, nullptr), -1);
}

TEST(CertProps, ValuesAndTests) {
    Record r;
    EXPECT_EQ(cert_props_add(r.p, "nonsense", "v"), -1);
    EXPECT_EQ(cert_props_add(r.p, "subject_g", nullptr), -1);
    ASSERT_EQ(cert_props_add(r.p, "subject_givenname", "Ann"), 0);
    ASSERT_EQ(cert_props_add(r.p, "subject_surname", "Lee"), 0);
    ASSERT_EQ(cert_props_add_text(r.p, "issuer_cn", "say \"hi\""), 0);
    EXPECT_EQ(r.values("issuer_cn"), std::vector<std::string>{"say 'hi'"});
    EXPECT_EQ(cert_props_has_value(r.p, "subject_g", "Ann"), 1);
    EXPECT_EQ(cert_props_has_value(r.p, "subject_g", "ann"), 0);
    EXPECT_EQ(cert_props_has_value(r.p, "subject_x", "Ann"), 0);
    // 2.5.4.42 is the given name, not the surname that its text begins with.
    EXPECT_EQ(cert_props_has_subject_value(r.p, "2.5.4.42", "Ann"), 1);
    EXPECT_EQ(cert_props_has_subject_value(r.p, "2.5.4.42=Ann", "Ann"), 1);
    EXPECT_EQ(cert_props_has_subject_value(r.p, "2.5.4.4", "Lee"), 1);
    EXPECT_EQ(cert_props_has_subject_value(r.p, "2.5.4.4", "Ann"), 0);
    EXPECT_EQ(cert_props_has_issuer_value(r.p, "2.5.4.3", "say 'hi'"), 1);
    EXPECT_EQ(cert_props_has_subject_value(r.p, "2.5.4.3", "say 'hi'"), 0);
    EXPECT_EQ(cert_props_subject_cn(r.p), nullptr);

    testing::internal::CaptureStdout();
    cert_props_print(r.p);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Subject Surname(2.5.4.4) : Lee\n Subject Given Name(2.5.4.42) : Ann\n"
              " Issuer Common Name(2.5.4.3) : say 'hi'\n");
}

TEST(CertProps, ResultWordTests) {
    struct Case {
        int32_t word;
        int a, b;
    } cases[] = {{-1, 0, 0}, {0, -1, -1}, {0x04, 0, -1}, {0x80, 0, -1}, {0x08, -1, 0}, {0x88, 0, 0}, {0x01, -1, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(cert_result_test_a(c.word), c.a) << c.word;
        EXPECT_EQ(cert_result_test_b(c.word), c.b) << c.word;
    }
}

}  // namespace
