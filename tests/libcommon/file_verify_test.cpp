/*
 * Makes small files, signs them with test certificates, spoils some of them, and compares the
 * answers of the verification functions with expected results and, for the fixture table, with
 * openssl itself. A test writes its file with file(), sign() puts a .sig beside it, and
 * countersign() may then rewrite that .sig, so signing has to come first. The suite shares one
 * temporary folder and one setting of the trust and catalogue folders, so file names must differ
 * between tests. The time zone, the log capture and the catalogue folder's contents are changed
 * inside single tests.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "libcommon/qx_file_verify.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/testpki.h"

using testpki::q;
using testpki::run;
using testpki::sign;

namespace {

constexpr uint64_t kDay = 86400;

class FileVerify : public ::testing::Test {
protected:
    static testpki::TempDir* tmp;
    static int64_t signed_at;

    static void SetUpTestSuite() {
        tmp = new testpki::TempDir;
        plat::sig::set_trust_dir(testpki::trust_dir());
        // The folder is named here but created by the catalogue test, so tests that run before
        // that one check files with no catalogue folder in place.
        plat::sig::set_catalog_dir(*tmp / "catalog");
        signed_at = time(nullptr);
    }
    static void TearDownTestSuite() {
        delete tmp;
        plat::sig::set_trust_dir("");
        plat::sig::set_catalog_dir("");
    }

    // A new file with its own content under the suite's folder.
    static std::string file(const std::string& name) {
        // The name is part of the content, so files of different names have different digests, and
        // a signature or catalogue entry for one does not fit another. Using a name twice
        // overwrites the file but leaves an older .sig beside it.
        std::string path = *tmp / name;
        testpki::write_file(path, "content of " + name + "\n\x01\x02\x00\xff binary tail");
        return path;
    }

    // Seconds since the epoch as decimal text, the form in which countersign() passes a time to
    // the tool. With the clock at 1000, now_arg(-1) gives "999".
    static std::string now_arg(int64_t delta = 0) { return std::to_string(time(nullptr) + delta); }

    // Needs an existing f.sig, which is both input and output of the command. `who` picks a
    // certificate and key pair from the test PKI, so a signer that is no time stamp authority can
    // be tried too. `mode` is added as a last argument when not empty and asks for a spoiled
    // countersignature.
    static bool countersign(const std::string& f, const std::string& who, const std::string& when,
                            const std::string& mode = "") {
        std::string pki = testpki::dir();
        return run(q(testpki::sigtool()) + " attach-countersig " + q(f + ".sig") + " " + q(pki + "/" + who + ".pem") +
                   " " + q(pki + "/" + who + ".key") + " " + when + " " + q(f + ".sig") +
                   (mode.empty() ? "" : " " + mode)) == 0;
    }

    static uint64_t now() { return static_cast<uint64_t>(time(nullptr)); }
};

testpki::TempDir* FileVerify::tmp = nullptr;
int64_t FileVerify::signed_at = 0;

// The two results are kept apart because a valid signature is not enough for acceptance: the
// signer's name and a usable time stamp count as well. A file with a good signature by another
// signer is therefore true, false. `make` returns false when the preparation itself failed, which
// must not be mistaken for a refusal.
struct Fixture {
    const char* name;
    std::function<bool(const std::string&)> make;
    bool signature_valid;  // what openssl cms -verify must say too
    bool accepted;         // qx_file_verify with the maker's name
};

TEST_F(FileVerify, AgreesWithOpensslOnEveryFixture) {
    const Fixture fixtures[] = {
        {"signed", [](const std::string& f) { return sign(f); }, true, true},
        {"tampered",
         [](const std::string& f) {
             // Signed first and changed afterwards, so the signature covers the bytes without the
             // appended tail. The result of signing is kept, because a failed signing would also
             // end in a refusal and hide what is being tested.
             bool ok = sign(f);
             testpki::write_file(f, testpki::read_file(f) + "appended");
             return ok;
         },
         false, false},
        {"untrusted", [](const std::string& f) { return sign(f, "rogue-maker"); }, false, false},
        {"expired", [](const std::string& f) { return sign(f, "expired"); }, false, false},
        {"wrong-signer", [](const std::string& f) { return sign(f, "vendor"); }, true, false},
        {"signer-case", [](const std::string& f) { return sign(f, "maker-case"); }, true, false},
        {"no-signature", [](const std::string&) { return true; }, false, false},
        {"garbage-signature",
         [](const std::string& f) {
             testpki::write_file(f + ".sig", "not a signature");
             return true;
         },
         false, false},
        {"no-time-stamp", [](const std::string& f) { return sign(f, "maker", "none"); }, true, false},
        {"forged-token-rogue-tsa", [](const std::string& f) { return sign(f, "maker", "rogue-tsa"); }, true, false},
        {"forged-token-of-other-signature",
         [](const std::string& f) {
             // A genuine token, but over another signature's value.
             std::string other = f + ".other";
             testpki::write_file(other, "other content");
             std::string pki = testpki::dir();
             // Both files are signed without a time stamp, then the token is requested over the
             // signature value of the other file and attached to the signature of f. The token is
             // sound in itself, so what gives it away is that it does not match f's own signature
             // value. The steps are joined with &&, so a failing one makes the fixture fail
             // instead of leaving f merely without a stamp, which would be refused too.
             return sign(other, "maker", "none") && sign(f, "maker", "none") &&
                    run(q(testpki::sigtool()) + " sigvalue " + q(other + ".sig") + " " + q(f + ".v") +
                        " && echo 01 > " + q(f + ".serial") + " && export LUKOVA_TSA_SERIAL=" + q(f + ".serial") +
                        " && openssl ts -query -data " + q(f + ".v") + " -sha256 -cert -no_nonce -out " +
                        q(f + ".tsq") + " && openssl ts -reply -config " + q(pki + "/tsa.cnf") + " -queryfile " +
                        q(f + ".tsq") + " -token_out -out " + q(f + ".tok") + " 2>/dev/null && " +
                        q(testpki::sigtool()) + " attach-token " + q(f + ".sig") + " " + q(f + ".tok") + " " +
                        q(f + ".sig")) == 0;
         },
         true, false},
        {"countersignature", [](const std::string& f) { return sign(f, "maker", "none") && countersign(f, "tsa", now_arg(-1)); },
         true, true},
        {"forged-countersignature-time",
         [](const std::string& f) { return sign(f, "maker", "none") && countersign(f, "tsa", now_arg(-1), "tamper"); },
         true, false},
        {"countersignature-of-other-data",
         [](const std::string& f) {
             return sign(f, "maker", "none") && countersign(f, "tsa", now_arg(-1), "other-digest");
         },
         true, false},
        {"countersignature-not-by-tsa",
         [](const std::string& f) { return sign(f, "maker", "none") && countersign(f, "maker", now_arg(-1)); },
         true, false},
        {"countersignature-rogue-tsa",
         [](const std::string& f) { return sign(f, "maker", "none") && countersign(f, "rogue-tsa", now_arg(-1)); },
         true, false},
    };
    for (const Fixture& fx : fixtures) {
        SCOPED_TRACE(fx.name);
        std::string f = file(fx.name);
        // A fixture that cannot be made ends the whole test, while a wrong answer below is
        // recorded and the loop goes on to the next fixture.
        ASSERT_TRUE(fx.make(f));
        EXPECT_EQ(testpki::openssl_verifies(f), fx.signature_valid);
        // This check knows neither the expected signer nor the time stamp rule, so it has to agree
        // with openssl even where the full check on the next line refuses, as for "no-time-stamp".
        EXPECT_EQ(check_signature_by_file(f.c_str(), 1) == 0, fx.signature_valid);
        EXPECT_EQ(qx_file_verify(f.c_str(), QX_MAKER_SIGNER, 1) == 0, fx.accepted);
    }
}

TEST_F(FileVerify, SignerNames) {
    std::string maker = file("names-maker");
    std::string vendor = file("names-vendor");
    std::string unsigned_file = file("names-unsigned");
    ASSERT_TRUE(sign(maker));
    ASSERT_TRUE(sign(vendor, "vendor"));

    EXPECT_EQ(check_signer_by_file(maker.c_str(), QX_MAKER_SIGNER, 1), 0);
    // The signer is the caller's choice: the same kind of file that the table refuses under the
    // maker's name passes when its real signer is asked for.
    EXPECT_EQ(qx_file_verify(vendor.c_str(), "OPSWAT, Inc.", 1), 0);
    // Byte for byte: other letter case or a prefix is another signer.
    EXPECT_EQ(qx_file_verify(maker.c_str(), "ostrel, inc.", 1), -1);
    EXPECT_EQ(qx_file_verify(maker.c_str(), "Ostrel", 1), -1);
    // A null signer is let through unchecked, an empty one refused.
    EXPECT_EQ(qx_file_verify(unsigned_file.c_str(), nullptr, 1), 0);
    // The file is properly signed, so the refusal comes from the empty name alone. In the null
    // case above even an unsigned file passes, so a caller that loses its signer name gets no
    // check at all.
    EXPECT_EQ(qx_file_verify(maker.c_str(), "", 1), -1);
    EXPECT_EQ(qx_file_verify(nullptr, QX_MAKER_SIGNER, 1), -1);
    EXPECT_EQ(qx_file_verify("", QX_MAKER_SIGNER, 1), -1);
    // Only type 1 exists.
    EXPECT_EQ(qx_file_verify(maker.c_str(), QX_MAKER_SIGNER, 2), -1);
    EXPECT_EQ(check_signature_by_file(maker.c_str(), 2), -1);
    EXPECT_EQ(check_signature_by_catalog(maker.c_str(), 2), -1);
    // Not a regular file.
    EXPECT_EQ(qx_file_verify(tmp->path.c_str(), QX_MAKER_SIGNER, 1), -1);
}

TEST_F(FileVerify, KillDateAppliesToTheMakerOnly) {
    std::string maker = file("kill-maker");
    std::string vendor = file("kill-vendor");
    ASSERT_TRUE(sign(maker));
    ASSERT_TRUE(sign(vendor, "vendor"));

    // Capture starts before the first check and the records are not cleared in between, so the
    // messages looked for below are specific: they name the file or the route taken.
    lktest::capture_log();
    // The stamp was made moments ago, so a kill date one day back lies before it and the file
    // passes; one day ahead, the same stamp is too old.
    EXPECT_EQ(qx_file_verify_with_killdate(maker.c_str(), QX_MAKER_SIGNER, 1, now() - kDay), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "file signature verified by file."));
    EXPECT_EQ(qx_file_verify_with_killdate(maker.c_str(), QX_MAKER_SIGNER, 1, now() + kDay), -1);
    // The return value is -1 for any refusal, so the message is what shows that the date was the
    // reason.
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "timestamp expired for file: (" + maker + ")."));
    // The kill date is about ten years ahead, later than the stamp, and would refuse a file of the
    // maker.
    EXPECT_EQ(qx_file_verify_with_killdate(vendor.c_str(), "OPSWAT, Inc.", 1, now() + 3650 * kDay), 0);

    // Without any time stamp, both methods fail.
    std::string bare = file("kill-bare");
    ASSERT_TRUE(sign(bare, "maker", "none"));
    EXPECT_EQ(qx_file_verify(bare.c_str(), QX_MAKER_SIGNER, 1), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Falling back to old method to get timestamp for (" + bare + ")"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "unable to get timestamp from file: (" + bare + ")"));
    qx_log_free();
}

TEST_F(FileVerify, TimeStampsAreUtcOnBothRoutes) {
    // Far from UTC, so a local-time slip would show.
    const char* old_tz = getenv("TZ");
    // Copied before setenv(), which may invalidate the text that getenv() returned. Afterwards
    // old_tz serves just to tell whether the variable was set.
    std::string saved = old_tz ? old_tz : "";
    // This zone is 14 hours ahead of UTC, so a mix-up would shift a stamp by 50400 seconds, far
    // beyond the two seconds of slack allowed below.
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();

    std::string token = file("ts-token");
    std::string counter = file("ts-counter");
    int64_t before = time(nullptr);
    ASSERT_TRUE(sign(token));
    int64_t after = time(nullptr);
    // After the test certificates were made, which the chain is judged at.
    int64_t stamped = before - 1;
    ASSERT_TRUE(sign(counter, "maker", "none"));
    ASSERT_TRUE(countersign(counter, "tsa", std::to_string(stamped)));

    uint64_t t = 0;
    ASSERT_EQ(GetTimestampFromFileSignature(token.c_str(), &t), 0);
    EXPECT_GE(static_cast<int64_t>(t), before - 2);
    EXPECT_LE(static_cast<int64_t>(t), after + 2);
    ASSERT_EQ(GetTimestamp(token.c_str(), &t), 0);
    EXPECT_GE(static_cast<int64_t>(t), before - 2);

    // A countersignature is not a time stamp token, so the first route must fail here; otherwise
    // the fallback would not be what GetTimestamp is tested on further down.
    EXPECT_EQ(GetTimestampFromFileSignature(counter.c_str(), &t), -1);
    ASSERT_EQ(GetTimestampFromFileSignatureByOID(counter.c_str(), &t), 0);
    EXPECT_EQ(static_cast<int64_t>(t), stamped);
    // Cleared so that the value left by the direct call cannot make the next comparison pass.
    t = 0;
    ASSERT_EQ(GetTimestamp(counter.c_str(), &t), 0);
    EXPECT_EQ(static_cast<int64_t>(t), stamped);
    // The countersignature time decides the kill date as well.
    EXPECT_EQ(qx_file_verify_with_killdate(counter.c_str(), QX_MAKER_SIGNER, 1, stamped), 0);
    // Together with the line above this fixes the boundary: a stamp equal to the kill date passes,
    // one second older is refused. With a stamp of 1000, kill date 1000 is accepted and 1001 is
    // not.
    EXPECT_EQ(qx_file_verify_with_killdate(counter.c_str(), QX_MAKER_SIGNER, 1, stamped + 1), -1);

    // An unset variable and an empty one can mean different zones, so the variable is removed
    // again if it was not there before.
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(FileVerify, FallbackTimeStampGivesThePlatformCodes) {
    std::string bare = file("fallback-bare");
    std::string junk = file("fallback-junk");
    ASSERT_TRUE(sign(bare, "maker", "none"));
    // Signed without a token, so the attribute attached next is the one thing the time stamp
    // search can find.
    ASSERT_TRUE(sign(junk, "maker", "none"));
    // A countersignature attribute holding a SEQUENCE that is no signer
    // information (a certificate).
    ASSERT_EQ(run("openssl x509 -in " + q(testpki::dir() + "/ca.pem") + " -outform DER -out " + q(junk + ".der") +
                  " && " + q(testpki::sigtool()) + " attach-attr " + q(junk + ".sig") + " 1.2.840.113549.1.9.6 " +
                  q(junk + ".der") + " " + q(junk + ".sig")),
              0);

    uint64_t t = 0;
    // The value does not fit a positive int; the cast turns it into -2147024809, which is distinct
    // from the plain -1 of the other failures.
    const int no_counter_signer = static_cast<int>(0x80070057u);
    EXPECT_EQ(GetTimestampFromFileSignatureByOID(bare.c_str(), &t), no_counter_signer);
    // GetTimestamp hands on the code of the fallback route, not the -1 of the token route tried
    // before it.
    EXPECT_EQ(GetTimestamp(bare.c_str(), &t), no_counter_signer);
    EXPECT_EQ(GetTimestampFromFileSignatureByOID(junk.c_str(), &t), static_cast<int>(0x80070000u | EBADMSG));
    // The full check reduces such codes to -1, so its callers do not see which time stamp error
    // occurred.
    EXPECT_EQ(qx_file_verify(junk.c_str(), QX_MAKER_SIGNER, 1), -1);
}

TEST_F(FileVerify, CatalogueVouchesOnlyUnderItsOwnSigner) {
    std::string cat_dir = *tmp / "catalog";
    std::filesystem::create_directories(cat_dir);
    std::string listed = file("cat-listed");
    std::string vendor_listed = file("cat-vendor-listed");
    std::string unlisted = file("cat-unlisted");
    // Gives the digest in the same form as the product code computes it, so the lists written
    // below match what the lookup searches for.
    auto sha = [](const std::string& f) {
        int fd = open(f.c_str(), O_RDONLY);
        std::string h = plat::sig::file_sha256_hex(fd);
        close(fd);
        return h;
    };
    // Catalogues as the openssl command line makes them: signed, content attached.
    auto make_catalog = [&](const std::string& name, const std::string& signer, const std::string& lines) {
        // The plain list stays outside the catalogue folder, so the folder receives just the
        // signed .cat file.
        std::string list = *tmp / (name + ".txt");
        testpki::write_file(list, lines);
        std::string pki = testpki::dir();
        return run("openssl cms -sign -nodetach -binary -outform DER -in " + q(list) + " -signer " +
                   q(pki + "/" + signer + ".pem") + " -inkey " + q(pki + "/" + signer + ".key") + " -out " +
                   q(cat_dir + "/" + name + ".cat")) == 0;
    };
    // The digest stands behind an unrelated line and ends in CRLF, so the lookup has to go past
    // lines that do not match and cope with the carriage return.
    ASSERT_TRUE(make_catalog("system", "msft", "0000\n" + sha(listed) + "\r\n"));
    ASSERT_TRUE(make_catalog("thirdparty", "vendor", sha(vendor_listed) + "\n"));

    EXPECT_EQ(qx_file_verify(listed.c_str(), QX_CATALOG_SIGNER, 1), 0);
    EXPECT_EQ(check_signature_by_catalog(listed.c_str(), 1), 0);
    // The file has no .sig of its own, and the catalogue listing it is signed under another name
    // than the maker's, so neither route can accept it.
    EXPECT_EQ(qx_file_verify(listed.c_str(), QX_MAKER_SIGNER, 1), -1);
    EXPECT_EQ(qx_file_verify(unlisted.c_str(), QX_CATALOG_SIGNER, 1), -1);
    // Listed only in a catalogue of another signer: that list does not vouch for
    // a system file.
    EXPECT_EQ(check_signature_by_catalog(vendor_listed.c_str(), 1), 0);
    // The check above asks whether a validly signed catalogue lists the file and says yes; this
    // one also asks who signed that catalogue. Both answers are needed, or any trusted signer
    // could vouch for system files.
    EXPECT_EQ(check_signer_by_catalog(vendor_listed.c_str(), QX_CATALOG_SIGNER, 1), -1);
    EXPECT_EQ(qx_file_verify(vendor_listed.c_str(), QX_CATALOG_SIGNER, 1), -1);
    // A changed file has another digest.
    testpki::write_file(listed, "changed");
    // The catalogue lists digests, not paths, so the unchanged entry no longer covers the file at
    // this path.
    EXPECT_EQ(qx_file_verify(listed.c_str(), QX_CATALOG_SIGNER, 1), -1);
}

TEST_F(FileVerify, ChecksTheOpenFileNotWhatThePathNamesLater) {
    std::string good = file("fd-good");
    ASSERT_TRUE(sign(good));
    // Opened before the rename, so the descriptor keeps referring to the signed file after its
    // name has been taken over.
    int fd = open(good.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The path now names other bytes; the open file is still the signed one.
    std::string other = file("fd-other");
    ASSERT_EQ(rename(other.c_str(), good.c_str()), 0);
    // The signature beside the path is still the one made for the old bytes, so checking by path
    // meets new content with an old signature and fails.
    EXPECT_EQ(qx_file_verify(good.c_str(), QX_MAKER_SIGNER, 1), -1);
    // The content comes from the descriptor, while the path still leads to the matching .sig. A
    // caller that goes on to use the same descriptor therefore uses the bytes that were checked.
    EXPECT_EQ(qx_file_verify_fd(fd, good.c_str(), QX_MAKER_SIGNER, 1, QX_DEFAULT_KILLDATE), 0);
    close(fd);
}

}  // namespace
