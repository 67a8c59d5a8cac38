// Certificate store folders, checked against the openssl command line: the
// thumbprints it computes and the files it reads back.
#include "platform/certstore.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/cert_mint.h"
#include "support/lukova_root.h"

namespace cs = plat::certstore;
namespace fs = std::filesystem;

namespace {

class CertStore : public ::testing::Test {
protected:
    void SetUp() override {
        mint.ca("ca", "/CN=Store Test CA/O=Lukova Test");
        mint.leaf("leaf", "/CN=leaf.test/O=Lukova Test", "ca");
        mint.ca("other", "/CN=Other CA");
    }

    std::string dir(cs::Scope scope, const std::string& name) {
        std::string out;
        EXPECT_EQ(cs::store_dir(scope, name, out), cs::OK);
        return out;
    }

    // A machine store folder with the given files (owned by root, 0644).
    std::string machine_store(const std::string& name) {
        std::string d = dir(cs::Scope::local_machine, name);
        fs::create_directories(d);
        return d;
    }

    std::vector<std::string> sha1s(const cs::Store& s) {
        std::vector<std::string> out;
        for (const auto& c : s.certificates()) out.push_back(cs::thumbprint(c->der()));
        return out;
    }

    lktest::LukovaRoot root;
    lktest::CertMint mint;
};

TEST_F(CertStore, ThumbprintsAreThoseOfOpensslOverTheDer) {
    for (const char* name : {"ca", "leaf"}) {
        auto from_pem = cs::Cert::from_pem(mint.pem(name));
        ASSERT_TRUE(from_pem);
        EXPECT_EQ(from_pem->der(), mint.der(name));
        EXPECT_EQ(cs::thumbprint(from_pem->der()), mint.fingerprint(name, "sha1"));
        EXPECT_EQ(cs::thumbprint(from_pem->der(), "MD5"), mint.fingerprint(name, "md5"));
    }
    EXPECT_EQ(cs::thumbprint("x", "sha256"), "");
    EXPECT_TRUE(cs::same_thumbprint("ab12", "AB12"));
    EXPECT_FALSE(cs::same_thumbprint("ab12", "ab1"));
    EXPECT_FALSE(cs::same_thumbprint("zz", "zz"));
    // Trailing bytes after the certificate are not a certificate.
    EXPECT_FALSE(cs::Cert::from_der(mint.der("ca") + "x"));
    EXPECT_FALSE(cs::Cert::from_der("not a certificate"));
}

TEST_F(CertStore, SelfSignedMeansIssuedAndSignedByItself) {
    EXPECT_TRUE(cs::is_self_signed(cs::Cert::from_pem(mint.pem("ca"))->x509()));
    EXPECT_FALSE(cs::is_self_signed(cs::Cert::from_pem(mint.pem("leaf"))->x509()));
    // Its own name as issuer, but signed by another key.
    mint.leaf("impostor", "/CN=Other CA", "other", "v3_ca", "-set_serial 7");
    auto impostor = cs::Cert::from_pem(mint.pem("impostor"));
    ASSERT_TRUE(impostor);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(impostor->x509()), X509_get_issuer_name(impostor->x509())), 0);
    EXPECT_FALSE(cs::is_self_signed(impostor->x509()));
    EXPECT_FALSE(cs::is_self_signed(nullptr));
}

TEST_F(CertStore, AddWritesAFileOpensslReadsAndKeepsAnEqualOne) {
    auto leaf = cs::Cert::from_pem(mint.pem("leaf"));
    ASSERT_TRUE(leaf);
    int err = -1;
    auto store = cs::Store::open(cs::Scope::current_user, "addressbook", cs::Store::Access::read_write, &err);
    ASSERT_TRUE(store) << err;
    EXPECT_EQ(store->name(), "AddressBook");
    bool existed = true;
    ASSERT_EQ(store->add(*leaf, &existed), cs::OK);
    EXPECT_FALSE(existed);
    ASSERT_EQ(store->add(*cs::Cert::from_der(mint.der("leaf")), &existed), cs::OK);
    EXPECT_TRUE(existed);

    std::string d = dir(cs::Scope::current_user, "AddressBook");
    EXPECT_EQ(d, root.home() + "/.config/lukova/certstores/AddressBook");
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(d)) files.push_back(e.path().filename());
    ASSERT_EQ(files, std::vector<std::string>{mint.fingerprint("leaf", "sha1") + ".pem"});
    std::string file = d + "/" + files[0];
    EXPECT_EQ(mint.openssl("x509 -in " + mint.q(file) + " -noout -fingerprint -sha1"),
              mint.openssl("x509 -in leaf.pem -noout -fingerprint -sha1"));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // What a reader opened later sees.
    auto reader = cs::Store::open(cs::Scope::current_user, "AddressBook", cs::Store::Access::read_only);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->find_sha1(cs::thumbprint(leaf->der())));
    EXPECT_FALSE(reader->find_sha1(mint.fingerprint("ca", "sha1")));
    EXPECT_EQ(reader->add(*leaf), cs::ACCESS_DENIED);
}

TEST_F(CertStore, ReadsPemBundlesAndDerAndPassesOverEverythingElse) {
    std::string d = machine_store("ROOT");
    lktest::write_file(d + "/bundle.crt", mint.pem("ca") + "junk between\n" + mint.pem("other"));
    lktest::write_file(d + "/leaf.der", mint.der("leaf"));
    lktest::write_file(d + "/notes.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
    lktest::write_file(d + "/readme.txt", mint.pem("leaf"));       // not a certificate file name
    lktest::write_file(d + "/.hidden.pem", mint.pem("leaf"));      // ours in the making
    lktest::write_file(root / "/elsewhere.pem", mint.pem("leaf"));
    fs::create_symlink(root / "/elsewhere.pem", d + "/link.pem");  // a link is never followed
    lktest::write_file(d + "/writable.pem", mint.pem("leaf"));
    chmod((d + "/writable.pem").c_str(), 0666);

    auto store = cs::Store::open(cs::Scope::local_machine, "Root", cs::Store::Access::read_only);
    ASSERT_TRUE(store);
    EXPECT_EQ(sha1s(*store), (std::vector<std::string>{mint.fingerprint("ca", "sha1"), mint.fingerprint("other", "sha1"),
                                                       mint.fingerprint("leaf", "sha1")}));

    // The machine's ROOT store ends with the system's CA bundle.
    lktest::write_file(root / "/etc/ssl/certs/ca-certificates.crt", mint.pem("leaf"));
    EXPECT_EQ(sha1s(*store).back(), mint.fingerprint("leaf", "sha1"));
    EXPECT_EQ(sha1s(*store).size(), 4u);
    auto my = cs::Store::open(cs::Scope::local_machine, "My", cs::Store::Access::read_only);
    ASSERT_TRUE(my);
    EXPECT_TRUE(my->certificates().empty());  // missing: empty
}

TEST_F(CertStore, RefusesFoldersOthersMayChange) {
    std::string d = machine_store("CA");
    lktest::write_file(d + "/ca.pem", mint.pem("ca"));
    ASSERT_TRUE(cs::Store::open(cs::Scope::local_machine, "CA", cs::Store::Access::read_only));

    chmod(d.c_str(), 0775);
    int err = 0;
    EXPECT_FALSE(cs::Store::open(cs::Scope::local_machine, "CA", cs::Store::Access::read_only, &err));
    EXPECT_EQ(err, cs::ACCESS_DENIED);
    chmod(d.c_str(), 0755);

    // A store folder that is a link.
    fs::rename(d, d + ".real");
    fs::create_directory_symlink(d + ".real", d);
    EXPECT_FALSE(cs::Store::open(cs::Scope::local_machine, "CA", cs::Store::Access::read_only, &err));
    EXPECT_EQ(err, cs::ACCESS_DENIED);
    EXPECT_FALSE(cs::Store::open(cs::Scope::local_machine, "CA", cs::Store::Access::read_write, &err));

    // The stores' own folder open to the group.
    chmod(fs::path(d).parent_path().c_str(), 0775);
    EXPECT_FALSE(cs::Store::open(cs::Scope::local_machine, "ROOT", cs::Store::Access::read_only, &err));
    EXPECT_EQ(err, cs::ACCESS_DENIED);
}

TEST_F(CertStore, StoreNames) {
    struct Case {
        const char* name;
        const char* canonical;
    } cases[] = {
        {"my", "My"}, {"ROOT", "ROOT"}, {"trustedpublisher", "TrustedPublisher"}, {"Vendor Store-1", "Vendor Store-1"},
        {"", ""},     {"..", ""},       {".hidden", ""},                        {"a/b", ""},
        {"a\\b", ""}, {"x\n", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cs::canonical_name(c.name), c.canonical) << c.name;
        int err = 0;
        auto s = cs::Store::open(cs::Scope::current_user, c.name, cs::Store::Access::read_only, &err);
        EXPECT_EQ(s != nullptr, *c.canonical != '\0') << c.name;
        if (!s) {
            EXPECT_EQ(err, cs::BAD_NAME);
        }
    }
    EXPECT_EQ(cs::canonical_name(std::string(65, 'a')), "");
}

}  // namespace
