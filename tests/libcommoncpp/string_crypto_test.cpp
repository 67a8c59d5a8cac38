// Base64 and the file SHA-256 of the string utilities, against the openssl
// command line and sha256sum.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libcommoncpp/StringUtils.h"
#include "support/crypto_install.h"
#include "support/openssl_cli.h"

using testpki::q;

namespace {

testpki::CryptoInstall* install = nullptr;

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        install = new testpki::CryptoInstall;
        ASSERT_TRUE(install->ok());
    }
    void TearDown() override { delete install; }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

TEST(StringBase64, AgreesWithOpenssl) {
    testpki::OpensslCli cli;
    // One and two bytes need more room than twice their length.
    for (size_t n : {1, 2, 3, 4, 5, 57, 1000}) {
        SCOPED_TRACE(n);
        std::string in = random_bytes(n, static_cast<unsigned>(n));
        std::string encoded = "untouched";
        ASSERT_EQ(Base64(in, encoded, false), 0);
        EXPECT_EQ(encoded, cli.run_on(in, "base64 -A -in {in} -out {out}"));
        std::string decoded;
        ASSERT_EQ(Base64(encoded, decoded, true), 0);
        EXPECT_EQ(decoded, in);
    }
    std::string out = "untouched";
    EXPECT_EQ(Base64("", out, true), -1);
    EXPECT_EQ(Base64("", out, false), -1);
    EXPECT_EQ(out, "untouched");
}

TEST(FileSha256, AgreesWithSha256sum) {
    testpki::TempDir dir;
    // A name beyond ASCII, with a character outside the basic plane.
    std::string name = dir / "caf\xC3\xA9-\xF0\x9F\x98\x80.bin";
    testpki::write_file(name, random_bytes(200000, 4));
    std::string want = lktest::run("sha256sum " + q(name) + " | cut -c1-64");
    unsigned char digest[32];
    ASSERT_EQ(GetFileSHA256(Utf8ToWide(name), digest, sizeof digest), 0);
    std::string hex = BytesToHexString(digest, sizeof digest);
    EXPECT_EQ(ToLower(hex) + "\n", want);
    EXPECT_EQ(hex.size(), 64u);

    EXPECT_EQ(GetFileSHA256(Utf8ToWide(name), digest, 16), -1);
    EXPECT_EQ(GetFileSHA256(Utf8ToWide(dir / "missing"), digest, sizeof digest), -1);
    // A folder opens but cannot be read.
    EXPECT_EQ(GetFileSHA256(Utf8ToWide(dir.path), digest, sizeof digest), -1);
    EXPECT_EQ(GetFileSHA256(u"", digest, sizeof digest), -1);
}

}  // namespace
