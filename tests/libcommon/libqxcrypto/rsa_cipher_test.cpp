#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "support/crypto_install.h"
#include "support/openssl_cli.h"

using testpki::hex;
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
const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
std::string pem(const char* name) { return testpki::read_file(testpki::dir() + "/" + name); }

// RSA -------------------------------------------------------------------------

TEST(Rsa, OaepDecryptsWithOpensslPkeyutl) {
    testpki::OpensslCli cli;
    struct {
        const char* key;
        const char* pub;
        int size;
    } keys[] = {{"jsonkey.pem", "jsonkey.pub.pem", 256}, {"logkey.pem", "logkey.pub.pem", 512}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key);
        std::string pub = pem(k.pub);
        std::string secret = random_bytes(48, 7);
        int len = 0;
        ASSERT_EQ(qx_acrypt_encrypt_oneshot_openssl(48, u(secret), nullptr, &len, pub.c_str(), 4), -8);
        ASSERT_EQ(len, k.size);
        std::vector<unsigned char> out(static_cast<size_t>(len));
        ASSERT_EQ(qx_acrypt_encrypt_oneshot_openssl(48, u(secret), out.data(), &len, pub.c_str(), 4), 0);
        EXPECT_EQ(len, k.size);
        bool ok = false;
        std::string plain = cli.run_on(std::string(out.begin(), out.end()),
                                       "pkeyutl -decrypt -inkey " + q(testpki::dir() + "/" + k.key) +
                                           " -pkeyopt rsa_padding_mode:oaep -in {in} -out {out}",
                                       &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(hex(plain), hex(secret));
    }
}

TEST(Rsa, EncryptionRefusals) {
    std::string pub = pem("jsonkey.pub.pem");
    std::string data = random_bytes(48, 1);
    std::vector<unsigned char> out(256);
    int len = 256;
    // An unknown padding is no padding, and 48 bytes are not a full block.
    EXPECT_EQ(qx_acrypt_encrypt_oneshot_openssl(48, u(data), out.data(), &len, pub.c_str(), 7), -1);
    // A buffer that cannot hold the key's size is answered like a size query.
    auto small = std::make_unique<unsigned char[]>(100);
    len = 100;
    EXPECT_EQ(qx_acrypt_encrypt_oneshot_openssl(48, u(data), small.get(), &len, pub.c_str(), 4), -8);
    EXPECT_EQ(len, 256);
    len = 256;
    EXPECT_EQ(qx_acrypt_encrypt_oneshot_openssl(48, u(data), out.data(), &len, "not a key", 4), -1);
    // The raw transforms: the private key encrypts what the public key decrypts.
    std::string priv = pem("jsonkey.pem");
    len = 256;
    ASSERT_EQ(qx_acrypt_encrypt_oneshot_withPrivateKey(48, u(data), out.data(), &len, priv.c_str(), 1), 0);
    std::vector<unsigned char> back(256);
    int back_len = 256;
    ASSERT_EQ(qx_acrypt_decrypt_oneshot_withPublicKey(len, out.data(), back.data(), &back_len, pub.c_str(), 1), 0);
    EXPECT_EQ(std::string(back.begin(), back.begin() + back_len), data);
}

TEST(Rsa, SignaturesAgreeWithOpensslDgst) {
    testpki::OpensslCli cli;
    std::string message = "the settings file\r\nbyte for byte\n";
    std::string key = testpki::dir() + "/jsonkey.pem", pub_path = testpki::dir() + "/jsonkey.pub.pem";
    std::string pub = pem("jsonkey.pub.pem");
    unsigned char digest[64];
    unsigned dlen = sizeof digest;
    ASSERT_EQ(qx_hash_get_oneshot(QX_HASH_SHA256, message.data(), static_cast<int>(message.size()), digest, &dlen, 1), 0);

    // openssl's signature verifies here...
    bool ok = false;
    std::string theirs = cli.run_on(message, "dgst -sha256 -sign " + q(key) + " -out {out} {in}", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(qx_rsa_verify_oneshot_openssl(1, digest, dlen, u(theirs), static_cast<unsigned>(theirs.size()), pub.c_str()), 0);
    std::string bad = theirs;
    bad[10] ^= 1;
    EXPECT_EQ(qx_rsa_verify_oneshot_openssl(1, digest, dlen, u(bad), static_cast<unsigned>(bad.size()), pub.c_str()), -1);

    // ... and ours there.
    std::string priv = pem("jsonkey.pem");
    unsigned char sig[256];
    unsigned slen = sizeof sig;
    ASSERT_EQ(qx_rsa_sign_oneshot_openssl(1, digest, dlen, sig, &slen, priv.c_str()), 0);
    ASSERT_EQ(slen, 256u);
    std::string sig_path = cli.path("ours.sig");
    testpki::write_file(sig_path, std::string(reinterpret_cast<char*>(sig), slen));
    cli.run_on(message, "dgst -sha256 -verify " + q(pub_path) + " -signature " + q(sig_path) + " -out {out} {in}", &ok);
    EXPECT_TRUE(ok);

    // SHA-1 and MD5 DigestInfo signatures round-trip too.
    for (int id : {0, 3}) {
        unsigned len = id == 0 ? 20 : 16;
        slen = sizeof sig;
        ASSERT_EQ(qx_rsa_sign_oneshot_openssl(id, digest, len, sig, &slen, priv.c_str()), 0) << id;
        EXPECT_EQ(qx_rsa_verify_oneshot_openssl(id, digest, len, sig, slen, pub.c_str()), 0) << id;
    }
}

TEST(Rsa, SignatureRefusals) {
    std::string pub = pem("jsonkey.pub.pem"), priv = pem("jsonkey.pem");
    unsigned char digest[32] = {1, 2, 3};
    unsigned char sig[256] = {0};
    unsigned slen = sizeof sig;
    // Any zero argument, before anything is loaded.
    EXPECT_EQ(qx_rsa_verify_oneshot_openssl(1, nullptr, 32, sig, 256, pub.c_str()), -1);
    EXPECT_EQ(qx_rsa_verify_oneshot_openssl(1, digest, 0, sig, 256, pub.c_str()), -1);
    EXPECT_EQ(qx_rsa_verify_oneshot_openssl(1, digest, 32, sig, 0, pub.c_str()), -1);
    EXPECT_EQ(qx_rsa_verify_oneshot_openssl(1, digest, 32, sig, 256, nullptr), -1);
    EXPECT_EQ(qx_rsa_verify_oneshot_openssl(9, digest, 32, sig, 256, pub.c_str()), -1);
    EXPECT_EQ(qx_rsa_sign_oneshot_openssl(9, digest, 32, sig, &slen, priv.c_str()), -1);
    // The crypto library (OpenSSL 3) no longer signs with the signature
    // algorithm's own identifier in the DigestInfo.
    slen = sizeof sig;
    EXPECT_EQ(qx_rsa_sign_oneshot_openssl(2, digest, 32, sig, &slen, priv.c_str()), -1);
    // A signature buffer below the key's size.
    slen = 100;
    EXPECT_EQ(qx_rsa_sign_oneshot_openssl(1, digest, 32, sig, &slen, priv.c_str()), -8);
}

// Ciphers -------------------------------------------------------------------

const std::string kKey = random_bytes(32, 11);
const std::string kIv = random_bytes(16, 12);

std::string crypt(bool encrypt, int cipher, const std::string& in, const std::string& key = kKey,
                  const std::string& iv = kIv, int* rc = nullptr) {
    std::vector<unsigned char> out(in.size() + 32);
    int len = static_cast<int>(out.size());
    auto fn = encrypt ? qx_crypt_encrypt_buffer_oneshot : qx_crypt_decrypt_buffer_oneshot;
    int r = fn(cipher, u(key), static_cast<int>(key.size()), iv.empty() ? nullptr : u(iv),
               static_cast<int>(iv.size()), u(in), static_cast<int>(in.size()), out.data(), &len);
    if (rc) *rc = r;
    return r == 0 ? std::string(out.begin(), out.begin() + len) : std::string("<failed>");
}

TEST(Cipher, AgreesWithOpensslEnc) {
    testpki::OpensslCli cli;
    std::string aes = "enc -aes-256-cbc -K " + hex(kKey) + " -iv " + hex(kIv) + " -in {in} -out {out}";
    // RC4 lives in OpenSSL 3's legacy provider.
    std::string rc4 = "enc -rc4 -provider legacy -provider default -K " + hex(kKey.substr(0, 16)) +
                      " -in {in} -out {out}";
    for (size_t n : {1, 15, 16, 17, 1000, 65536}) {
        SCOPED_TRACE(n);
        std::string in = random_bytes(n, static_cast<unsigned>(n));
        bool ok = false;
        std::string want = cli.run_on(in, aes, &ok);
        ASSERT_TRUE(ok);
        std::string got = crypt(true, QX_CRYPT_AES_256_CBC, in);
        EXPECT_EQ(hex(got), hex(want));
        EXPECT_EQ(got.size(), (n / 16 + 1) * 16);
        EXPECT_EQ(crypt(false, QX_CRYPT_AES_256_CBC, want), in);

        want = cli.run_on(in, rc4, &ok);
        ASSERT_TRUE(ok);
        got = crypt(true, QX_CRYPT_RC4, in, kKey.substr(0, 16), "");
        EXPECT_EQ(got.size(), n);
        EXPECT_EQ(hex(got), hex(want));
        EXPECT_EQ(crypt(false, QX_CRYPT_RC4, got, kKey.substr(0, 16), ""), in);
    }
}

TEST(Cipher, OneHandleForManyMessages) {
    // As the logger does: one handle, a new start per line.
    qx_crypt_handle* h = qx_crypt_init(QX_CRYPT_AES_256_CBC);
    ASSERT_NE(h, nullptr);
    for (const std::string& line : {std::string("first line"), std::string(40, 'x'), std::string("third")}) {
        unsigned char out[128];
        int len = sizeof out;
        ASSERT_EQ(qx_crypt_encrypt_init(h, u(kKey), 32, u(kIv), 16), 0);
        ASSERT_EQ(qx_crypt_encrypt_update(h, out, &len, u(line), static_cast<int>(line.size())), 0);
        int tail = static_cast<int>(sizeof out) - len;
        ASSERT_EQ(qx_crypt_encrypt_final(h, out + len, &tail), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len + tail)),
                  crypt(true, QX_CRYPT_AES_256_CBC, line));
    }
    EXPECT_EQ(qx_crypt_free(h), 0);
    EXPECT_EQ(qx_crypt_free(nullptr), -1);
}

TEST(Cipher, RefusesShortKeysAndBuffers) {
    std::string in = random_bytes(100, 5);
    int rc = 0;
    // Heap copies of exactly the given length, so a read past them is caught.
    auto exact = [](const std::string& s) {
        auto p = std::make_unique<unsigned char[]>(s.size());
        memcpy(p.get(), s.data(), s.size());
        return p;
    };
    std::unique_ptr<unsigned char[]> short_key = exact(kKey.substr(0, 8));
    std::unique_ptr<unsigned char[]> short_iv = exact(kIv.substr(0, 8));
    std::vector<unsigned char> out(200);
    int len = static_cast<int>(out.size());
    EXPECT_EQ(qx_crypt_encrypt_buffer_oneshot(QX_CRYPT_AES_256_CBC, short_key.get(), 8, u(kIv), 16, u(in), 100,
                                              out.data(), &len),
              -1);
    len = static_cast<int>(out.size());
    EXPECT_EQ(qx_crypt_encrypt_buffer_oneshot(QX_CRYPT_RC4, short_key.get(), 8, nullptr, 0, u(in), 100, out.data(), &len),
              -1);
    len = static_cast<int>(out.size());
    EXPECT_EQ(qx_crypt_encrypt_buffer_oneshot(QX_CRYPT_AES_256_CBC, u(kKey), 32, short_iv.get(), 8, u(in), 100,
                                              out.data(), &len),
              -1);
    // The output must hold the input and one block.
    auto small = std::make_unique<unsigned char[]>(100);
    len = 100;
    EXPECT_NE(qx_crypt_encrypt_buffer_oneshot(QX_CRYPT_AES_256_CBC, u(kKey), 32, u(kIv), 16, u(in), 100, small.get(), &len),
              0);
    len = 116;
    auto enough = std::make_unique<unsigned char[]>(116);
    EXPECT_EQ(qx_crypt_encrypt_buffer_oneshot(QX_CRYPT_AES_256_CBC, u(kKey), 32, u(kIv), 16, u(in), 100, enough.get(), &len),
              0);
    EXPECT_EQ(len, 112);
    // Nothing to encrypt, an unknown cipher, a wrong key for the padding check.
    crypt(true, QX_CRYPT_AES_256_CBC, "", kKey, kIv, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(qx_crypt_init(2), nullptr);
    std::string sealed = crypt(true, QX_CRYPT_AES_256_CBC, in);
    std::string wrong = kKey;
    wrong[0] ^= 1;
    crypt(false, QX_CRYPT_AES_256_CBC, sealed, wrong, kIv, &rc);
    EXPECT_NE(rc, 0);
    // No IV is a zero IV.
    EXPECT_EQ(crypt(true, QX_CRYPT_AES_256_CBC, in, kKey, ""), crypt(true, QX_CRYPT_AES_256_CBC, in, kKey, std::string(16, '\0')));
}

TEST(Cipher, FileOneShots) {
    testpki::TempDir dir;
    std::string plain = dir / "plain.bin", sealed = dir / "sealed.bin", back = dir / "back.bin";
    std::string content = random_bytes(5000, 3);
    testpki::write_file(plain, content);
    testpki::write_file(sealed, std::string(20000, 'z'));  // emptied first
    ASSERT_EQ(qx_crypt_encrypt_file_oneshot(QX_CRYPT_AES_256_CBC, u(kKey), 32, u(kIv), 16, plain.c_str(), sealed.c_str()), 0);
    EXPECT_EQ(testpki::read_file(sealed), crypt(true, QX_CRYPT_AES_256_CBC, content));
    ASSERT_EQ(qx_crypt_decrypt_file_oneshot(QX_CRYPT_AES_256_CBC, u(kKey), 32, u(kIv), 16, sealed.c_str(), back.c_str()), 0);
    EXPECT_EQ(testpki::read_file(back), content);
    // A read error is no end of file.
    EXPECT_EQ(qx_crypt_encrypt_file_oneshot(QX_CRYPT_AES_256_CBC, u(kKey), 32, u(kIv), 16, dir.path.c_str(), back.c_str()), -1);
    EXPECT_EQ(qx_crypt_encrypt_file_oneshot(QX_CRYPT_AES_256_CBC, u(kKey), 32, u(kIv), 16, (dir / "none").c_str(), back.c_str()), -1);
}

}  // namespace
