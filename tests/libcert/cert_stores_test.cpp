// Property lists of the system's stores and the current user's address book,
// over certificates made by openssl and compared with what openssl says of them.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "libcert/cert.h"
#include "libcert/cert_store.h"
#include "libcommon/qx_list.h"
#include "platform/certstore.h"
#include "support/cert_mint.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace cs = plat::certstore;
namespace fs = std::filesystem;

namespace {

using Values = std::map<std::string, std::vector<std::string>>;

// A record as key -> values, empty slots left out.
Values values_of(const cert_props* p) {
    Values out;
    for (int i = 0; i < CERT_PROPS_COUNT; ++i)
        for (uint32_t v = 0; v < p->slots[i].count; ++v) out[cert_prop_table[i].key].push_back(p->slots[i].values[v]);
    return out;
}

std::vector<Values> list_values(qx_list* list) {
    std::vector<Values> out;
    for (qx_list* n = qx_list_first(list); n; n = qx_list_next(n)) out.push_back(values_of(static_cast<cert_props*>(n->data)));
    qx_list_free(list, cert_props_free_element);
    return out;
}

X509* x509_of(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class CertStores : public ::testing::Test {
protected:
    void SetUp() override {
        mint.ca("ca",
                "/C=US/ST=WA/L=Town/O=Acme, Inc./OU=one/OU=two/OU=three/CN=Acme \"Root\"/emailAddress=ca@acme.test"
                "/DC=example/serialNumber=42/businessCategory=Banking");
        // Version 1, a serial whose first byte needs a leading zero, and a
        // validity that ends after 2049 (a GeneralizedTime).
        mint.leaf("alice", "/CN=Alice/O=Acme", "ca", "", "-set_serial 0x80aa -days 30000");
        mint.ca("other", "/CN=Other Root");
        mint.leaf("peer", "/CN=peer.test+OU=multi/O=Peers", "other");
    }

    void put(cs::Scope scope, const std::string& store, const std::string& file, const std::string& data) {
        std::string d;
        ASSERT_EQ(cs::store_dir(scope, store, d), cs::OK);
        fs::create_directories(d);
        if (scope == cs::Scope::current_user) {
            fs::permissions(fs::path(d).parent_path(), fs::perms::owner_all);
            fs::permissions(d, fs::perms::owner_all);
        }
        lktest::write_file(d + "/" + file, data);
    }

    lktest::LukovaRoot root;
    lktest::CertMint mint;
};

TEST_F(CertStores, RootAndUserListsWithoutBrowser) {
    put(cs::Scope::current_user, "ROOT", "ca.pem", mint.pem("ca"));
    put(cs::Scope::local_machine, "ROOT", "other.pem", mint.pem("other"));
    put(cs::Scope::current_user, "My", "alice.cer", mint.der("alice"));
    put(cs::Scope::local_machine, "TrustedPeople", "peer.crt", mint.pem("peer"));

    lktest::capture_log();
    cert_ctx* ctx = cert_init();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->moz, nullptr);  // no browser registered
    EXPECT_NE(ctx->capi, nullptr);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "capi cert store enabled"));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "failed to initialize mozilla certificates"));

    std::vector<Values> roots = list_values(cert_get_root_certs_prop_list(ctx));
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0]["subject_store"], std::vector<std::string>{"capi"});
    EXPECT_EQ(roots[1]["subject_store"], std::vector<std::string>{"capi_machine"});
    EXPECT_EQ(roots[1]["sha1_hash"], std::vector<std::string>{lower(mint.fingerprint("other", "sha1"))});
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Opened current user cert store [ROOT]"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Opened local machine cert store [ROOT]"));

    Values& ca = roots[0];
    EXPECT_EQ(ca["subject_fulldn"],
              std::vector<std::string>{"C=US, S=WA, L=Town, O='Acme, Inc.', OU=one, OU=two, OU=three, "
                                       "CN='Acme ''Root''', E=ca@acme.test, DC=example, SERIALNUMBER=42, "
                                       "OID.2.5.4.15=Banking"});
    EXPECT_EQ(ca["subject_ou"], (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(ca["subject_o"], std::vector<std::string>{"Acme, Inc."});
    EXPECT_EQ(ca["subject_st"], std::vector<std::string>{"WA"});
    EXPECT_EQ(ca["subject_e"], std::vector<std::string>{"ca@acme.test"});
    EXPECT_EQ(ca["subject_dc"], std::vector<std::string>{"example"});
    EXPECT_EQ(ca["subject_businesscategory"], std::vector<std::string>{"Banking"});
    EXPECT_EQ(ca["subject_serialnumber"], std::vector<std::string>{"42"});  // once, not twice
    EXPECT_EQ(ca["version"], std::vector<std::string>{"V3"});
    EXPECT_EQ(ca["issuer_fulldn"], ca["subject_fulldn"]);

    std::vector<Values> users = list_values(cert_get_user_certs_prop_list(ctx));
    ASSERT_EQ(users.size(), 2u);
    Values& peer = users[0];  // TrustedPeople comes before My
    EXPECT_EQ(peer["subject_store"], std::vector<std::string>{"capi_machine"});
    // The parts of a multi-valued name part stay together, in their encoded order.
    EXPECT_EQ(peer["subject_ou"], std::vector<std::string>{"multi + CN=peer.test"});
    EXPECT_EQ(peer.count("subject_cn"), 0u);
    Values& alice = users[1];
    EXPECT_EQ(alice["subject_store"], std::vector<std::string>{"capi"});
    EXPECT_EQ(alice["subject_cn"], std::vector<std::string>{"Alice"});
    EXPECT_EQ(alice["issuer_ou"], (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(alice["issuer_cn"], std::vector<std::string>{"Acme \"\"Root\"\""});
    EXPECT_EQ(alice.count("issuer_dsn"), 0u);  // the system names it SERIALNUMBER, which has no issuer slot
    EXPECT_EQ(alice["version"], std::vector<std::string>{"V1"});
    EXPECT_EQ(mint.serial("alice"), "80AA");
    EXPECT_EQ(alice["serial"], std::vector<std::string>{"00:80:aa"});
    EXPECT_EQ(alice["time_valid_from"], std::vector<std::string>{std::to_string(mint.date("alice", "startdate"))});
    EXPECT_EQ(alice["time_valid_to"], std::vector<std::string>{std::to_string(mint.date("alice", "enddate"))});
    EXPECT_GT(std::stoll(alice["time_valid_to"][0]), 2524608000LL);  // after 2050
    EXPECT_EQ(alice["sha1_hash"], std::vector<std::string>{lower(mint.fingerprint("alice", "sha1"))});
    EXPECT_EQ(alice["md5_hash"], std::vector<std::string>{lower(mint.fingerprint("alice", "md5"))});

    std::vector<Values> all = list_values(cert_get_all_certs_prop_list(ctx));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["sha1_hash"], roots[0]["sha1_hash"]);
    EXPECT_EQ(all[3]["sha1_hash"], users[1]["sha1_hash"]);
    cert_free(ctx);

    EXPECT_EQ(list_values(cert_get_all_certs_prop_list_onseshot()).size(), 4u);
}

TEST_F(CertStores, EmptyStoresGiveNoList) {
    lktest::capture_log();
    EXPECT_EQ(cert_get_root_certs_prop_list_onseshot(), nullptr);
    EXPECT_EQ(cert_get_user_certs_prop_list_onseshot(), nullptr);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "No certificates found in cert store [My]: [2148081668]"));
    EXPECT_EQ(cert_get_root_certs_prop_list(nullptr), nullptr);

    cert_ctx* ctx = cert_init();
    int32_t word = 0;
    char out[8];
    EXPECT_EQ(cert_get_hash(ctx, nullptr, out, sizeof out), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Improper inputs"));
    EXPECT_EQ(cert_get_verification_result(ctx, ctx, nullptr), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "improper inputs"));
    EXPECT_EQ(cert_get_verification_result(ctx, ctx, &word), -1);
    cert_free(ctx);
}

TEST_F(CertStores, AddressBookKeepsOneCopyAndAnswersByThumbprint) {
    X509* peer = x509_of(mint.pem("peer"));
    ASSERT_NE(peer, nullptr);

    std::string print = mint.fingerprint("peer", "sha1");
    EXPECT_EQ(is_certificate_in_store(print.c_str(), static_cast<uint32_t>(print.size() + 1)), -1);
    ASSERT_EQ(add_certificate_to_store(peer), 0);
    ASSERT_EQ(add_certificate_to_store(peer), 0);
    X509_free(peer);

    std::string d;
    ASSERT_EQ(cs::store_dir(cs::Scope::current_user, "AddressBook", d), cs::OK);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(d)) files.push_back(e.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{print + ".pem"});
    EXPECT_EQ(mint.openssl("x509 -in " + mint.q(d + "/" + files[0]) + " -noout -subject"),
              mint.openssl("x509 -in peer.pem -noout -subject"));

    EXPECT_EQ(is_certificate_in_store(lower(print).c_str(), 512), 0);
    // Only the first `size` bytes count.
    EXPECT_EQ(is_certificate_in_store(print.c_str(), 20), -1);
    std::string ca = mint.fingerprint("ca", "sha1");
    EXPECT_EQ(is_certificate_in_store(ca.c_str(), 512), -1);
    EXPECT_EQ(is_certificate_in_store(nullptr, 512), -1);
}

TEST_F(CertStores, StoreOpeningAndItsErrors) {
    lktest::capture_log();
    EXPECT_EQ(add_certificate_to_store(nullptr), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Null certificate context."));
    EXPECT_EQ(certificate_init(nullptr), nullptr);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Certificate initialization failure. Store name is Null."));
    EXPECT_EQ(certificate_init(u"../ROOT"), nullptr);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Certificate initialization failure for ../ROOT."));
    EXPECT_EQ(certificate_close(nullptr), -1);

    cert_store* s = certificate_init(u"Trust");
    ASSERT_NE(s, nullptr);
    std::string d;
    cs::store_dir(cs::Scope::current_user, "Trust", d);
    EXPECT_TRUE(fs::is_directory(d));
    EXPECT_EQ(certificate_close(s), 0);

    // An address book that someone else may write is not used.
    cs::store_dir(cs::Scope::current_user, "AddressBook", d);
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all | fs::perms::others_write);
    X509* peer = x509_of(mint.pem("peer"));
    EXPECT_EQ(add_certificate_to_store(peer), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Certificate initialization failure for AddressBook."));
    X509_free(peer);
}

}  // namespace
