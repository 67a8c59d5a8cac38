// The browser's certificate database read through NSS and NSPR loaded at run
// time, against a database that certutil and pk12util made and what certutil
// and openssl say of its certificates. NSS and NSPR hold process-wide state,
// so every case runs in a child process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libcert/cert.h"
#include "libcert/cert_internal.h"
#include "libcommon/qx_list.h"
#include "platform/sig.h"
#include "support/cert_mint.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/reg_import.h"
#include "support/testpki.h"

namespace fs = std::filesystem;

namespace {

using Values = std::map<std::string, std::vector<std::string>>;

std::vector<Values> list_values(qx_list* list) {
    std::vector<Values> out;
    for (qx_list* n = qx_list_first(list); n; n = qx_list_next(n)) {
        auto p = static_cast<cert_props*>(n->data);
        Values v;
        for (int i = 0; i < CERT_PROPS_COUNT; ++i)
            for (uint32_t k = 0; k < p->slots[i].count; ++k) v[cert_prop_table[i].key].push_back(p->slots[i].values[k]);
        out.push_back(v);
    }
    qx_list_free(list, cert_props_free_element);
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The records of one store label.
std::vector<Values> with_label(const std::vector<Values>& all, const std::string& label) {
    std::vector<Values> out;
    for (const Values& v : all)
        if (v.count("subject_store") && v.at("subject_store")[0] == label) out.push_back(v);
    return out;
}

const char* const kLibs[] = {"libnss3.so", "libnssutil3.so", "libplc4.so", "libplds4.so", "libnspr4.so"};

class CertMoz : public ::testing::Test {
protected:
    void SetUp() override {
        mint.ca("ca", "/C=US/O=Moz Test, Inc./OU=one/OU=two/OU=three/CN=Moz \"Test\" CA/DC=example");
        mint.leaf("alice", "/CN=Alice/O=Acme", "ca", "", "-set_serial 0x80aa -days 30000");
        mint.leaf("server", "/CN=server.test", "ca", "leaf", "-set_serial 77");
        mint.openssl("pkcs12 -export -in alice.pem -inkey alice.key -out alice.p12 -passout pass: -name alice");

        profile = root.home() + "/.mozilla/firefox/x1y2.default";
        fs::create_directories(profile);
        certutil("-N --empty-password");
        certutil("-A -n moz-ca -t C,, -i " + mint.q(mint.path("ca.pem")));
        certutil("-A -n server -t ,, -i " + mint.q(mint.path("server.pem")));
        ASSERT_EQ(testpki::run("pk12util -i " + mint.q(mint.path("alice.p12")) + " -d sql:" + mint.q(profile) +
                               " -W '' >/dev/null 2>&1"),
                  0);

        install = root / "/opt/Mozilla Firefox";
        fs::create_directories(install);
        lktest::import_reg_text(
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mozilla\\Mozilla Firefox]\n"
            "\"CurrentVersion\"=\"115.6.0esr (x64 en-US)\"\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mozilla\\Mozilla Firefox\\115.6.0esr (x64 en-US)\\Main]\n"
            "\"Install Directory\"=\"" +
            install + "\"\n");
        plat::sig::set_trust_dir(testpki::trust_dir());
    }

    void certutil(const std::string& args) {
        ASSERT_EQ(testpki::run("certutil -d sql:" + mint.q(profile) + " " + args + " >/dev/null 2>&1"), 0) << args;
    }

    // What certutil exports of a nickname, as openssl's fingerprint.
    std::string exported_sha1(const std::string& nick) {
        std::string pem = lktest::run("certutil -d sql:" + mint.q(profile) + " -L -a -n " + mint.q(nick));
        lktest::write_file(mint.path(nick + "-export.pem"), pem);
        return lower(mint.fingerprint(nick + "-export", "sha1"));
    }

    // Copies of the system's NSS and NSPR in the install folder, each signed
    // by a code-signing certificate of the test PKI named `signer` (none when
    // empty).
    void install_copies(const std::string& signer) {
        if (!signer.empty())
            mint.leaf("codesign", "/CN=" + signer, testpki::dir() + "/ca", "codesign");
        for (const char* lib : kLibs) {
            std::string to = install + "/" + lib;
            fs::copy_file(std::string("/usr/lib/x86_64-linux-gnu/") + lib, to);
            if (!signer.empty())
                mint.openssl("cms -sign -binary -md sha256 -nosmimecap -outform DER -in " + mint.q(to) +
                             " -signer codesign.pem -inkey codesign.key -out " + mint.q(to + ".sig"));
        }
    }

    // True when the process maps the file (by inode).
    static bool maps_file(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return false;
        std::ifstream maps("/proc/self/maps");
        std::string line;
        std::string ino = " " + std::to_string(st.st_ino) + " ";
        while (std::getline(maps, line))
            if (line.find(ino) != std::string::npos) return true;
        return false;
    }

    lktest::LukovaRoot root;
    lktest::CertMint mint;
    std::string profile;
    std::string install;
};

TEST_F(CertMoz, SystemNssReadsTheProfileDatabase) {
    const std::string ca_sha1 = exported_sha1("moz-ca");
    const std::string alice_sha1 = exported_sha1("alice");
    const long long alice_to = mint.date("alice", "enddate");
    LK_IN_CHILD({
        lktest::capture_log();
        cert_ctx* ctx = cert_init();
        if (!ctx || !ctx->moz) return std::string("the browser's database was not opened");
        if (!lktest::logged(QX_LOG_DEBUG, "mozilla profile path: (" + profile + ")")) return std::string("no path");
        if (!lktest::logged(QX_LOG_INFO, "mozilla cert store enabled")) return std::string("not enabled");
        // Debian's browser has no NSS of its own: the system's is used.
        if (!maps_file("/usr/lib/x86_64-linux-gnu/libnss3.so")) return std::string("system NSS not mapped");

        std::vector<Values> roots = with_label(list_values(cert_get_root_certs_prop_list(ctx)), "firefox");
        // The CA is listed; the certificate without CA trust is not.
        if (roots.size() != 1) return "roots: " + std::to_string(roots.size());
        Values& ca = roots[0];
        if (ca["sha1_hash"] != std::vector<std::string>{ca_sha1}) return "sha1 " + ca["sha1_hash"][0];
        if (ca["md5_hash"] != std::vector<std::string>{lower(mint.fingerprint("ca", "md5"))}) return std::string("md5");
        if (ca["subject_fulldn"] !=
            std::vector<std::string>{"DC=example,CN=Moz \\'Test\\' CA,OU=three,OU=two,OU=one,O='Moz Test, Inc.',C=US"})
            return "fulldn " + ca["subject_fulldn"][0];
        if (ca["subject_ou"] != std::vector<std::string>{"three", "two", "one"}) return std::string("ou");
        if (ca["subject_o"] != std::vector<std::string>{"Moz Test, Inc."}) return std::string("o");
        if (ca["subject_cn"] != std::vector<std::string>{"Moz \\\"Test\\\" CA"}) return "cn " + ca["subject_cn"][0];
        if (ca["subject_dc"] != std::vector<std::string>{"example"}) return std::string("dc");
        if (ca["version"] != std::vector<std::string>{"V3"}) return std::string("version");
        if (ca["time_valid_from"] != std::vector<std::string>{std::to_string(mint.date("ca", "startdate"))})
            return std::string("from");

        std::vector<Values> users = with_label(list_values(cert_get_user_certs_prop_list(ctx)), "firefox");
        if (users.size() != 1) return "users: " + std::to_string(users.size());
        Values& alice = users[0];
        if (alice["sha1_hash"] != std::vector<std::string>{alice_sha1}) return std::string("alice sha1");
        if (alice["serial"] != std::vector<std::string>{"00:80:aa"}) return "serial " + alice["serial"][0];
        if (alice["version"] != std::vector<std::string>{"V1"}) return std::string("alice version");
        // A validity end after 2049 is a GeneralizedTime.
        if (alice["time_valid_to"] != std::vector<std::string>{std::to_string(alice_to)})
            return "to " + alice["time_valid_to"][0];
        if (alice["issuer_ou"] != std::vector<std::string>{"three", "two", "one"}) return std::string("issuer ou");
        cert_free(ctx);

        // Once more in the same process.
        std::vector<Values> again = with_label(list_values(cert_get_root_certs_prop_list_onseshot()), "firefox");
        if (again.size() != 1) return "again: " + std::to_string(again.size());
        return std::string();
    });
}

TEST_F(CertMoz, TrustFlagsDecideTheRootList) {
    certutil("-M -n server -t C,,");
    const std::string server_sha1 = exported_sha1("server");
    LK_IN_CHILD({
        std::vector<Values> roots = with_label(list_values(cert_get_root_certs_prop_list_onseshot()), "firefox");
        if (roots.size() != 2) return "roots: " + std::to_string(roots.size());
        for (const Values& v : roots)
            if (v.at("sha1_hash")[0] == server_sha1) return std::string();
        return std::string("server not listed");
    });
}

TEST_F(CertMoz, LibrariesSignedByTheBrowserMakerComeFromItsFolder) {
    install_copies("Mozilla Corporation");
    LK_IN_CHILD({
        cert_ctx* ctx = cert_init();
        if (!ctx || !ctx->moz) return std::string("not opened");
        for (const char* lib : kLibs)
            if (!maps_file(install + "/" + lib)) return std::string("not mapped: ") + lib;
        if (maps_file("/usr/lib/x86_64-linux-gnu/libnss3.so")) return std::string("system NSS mapped too");
        std::vector<Values> roots = with_label(list_values(cert_get_root_certs_prop_list(ctx)), "firefox");
        cert_free(ctx);
        return roots.size() == 1 ? std::string() : "roots: " + std::to_string(roots.size());
    });
}

TEST_F(CertMoz, LibrariesOfAnotherSignerUnsignedOrIncompleteAreNotUsed) {
    struct Case {
        const char* signer;
        const char* missing;  // a library left out of the folder
    } cases[] = {{"OPSWAT, Inc.", nullptr}, {"", nullptr}, {"Mozilla Corporation", "libplc4.so"}};
    for (const Case& c : cases) {
        fs::remove_all(install);
        fs::create_directories(install);
        install_copies(c.signer);
        if (c.missing) fs::remove(install + "/" + c.missing);
        LK_IN_CHILD({
            lktest::capture_log();
            cert_ctx* ctx = cert_init();
            if (!ctx || ctx->moz || !ctx->capi) return std::string("wrong parts");
            if (!lktest::logged(QX_LOG_ERROR, "unable to load mozilla libs.")) return std::string("no log");
            if (maps_file(install + "/libnss3.so") || maps_file("/usr/lib/x86_64-linux-gnu/libnss3.so"))
                return std::string("NSS mapped");
            bool none = with_label(list_values(cert_get_all_certs_prop_list(ctx)), "firefox").empty();
            cert_free(ctx);
            return none ? std::string() : std::string("browser records");
        });
    }
}

TEST_F(CertMoz, SystemLibrariesOnlyWhereOnlyRootWrites) {
    std::string sysdir = moz_system_lib_dir();
    ASSERT_EQ(sysdir, "/usr/lib/x86_64-linux-gnu");
    std::string real;
    EXPECT_TRUE(moz_system_library(sysdir + "/libnss3.so", sysdir, &real));
    EXPECT_EQ(real, sysdir + "/libnss3.so");
    // The same file through the /lib link resolves into the folder.
    EXPECT_TRUE(moz_system_library("/lib/x86_64-linux-gnu/libnspr4.so", sysdir, &real));
    EXPECT_FALSE(moz_system_library(sysdir + "/no-such-library.so", sysdir, &real));
    EXPECT_FALSE(moz_system_library("/usr/bin/certutil", sysdir, &real));  // not in the folder
    EXPECT_FALSE(moz_system_library(sysdir, "/usr/lib", &real));           // not a file

    // A copy in a folder of a tree that others may write (/tmp).
    install_copies("");
    std::string copy = install + "/libnss3.so";
    EXPECT_FALSE(moz_system_library(copy, install, &real));
    // A link from the folder to a file elsewhere.
    fs::create_symlink(copy, install + "/libalias.so");
    EXPECT_FALSE(moz_system_library(install + "/libalias.so", sysdir, &real));
}

TEST_F(CertMoz, NoProfileNoDatabase) {
    fs::remove_all(root.home() + "/.mozilla");
    LK_IN_CHILD({
        lktest::capture_log();
        cert_ctx* ctx = cert_init();
        if (!ctx || ctx->moz) return std::string("opened");
        if (!lktest::logged(QX_LOG_ERROR, "unable to initialize mozilla api.")) return std::string("no log");
        cert_free(ctx);
        return std::string();
    });
}

}  // namespace
