// Threads binding the crypto library at the same time: each one-shot loads,
// checks (most often from the kept verdict) and unloads the library while the
// others do the same, and every answer stays right. Meant for the
// ThreadSanitizer build too.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "support/crypto_install.h"
#include "support/openssl_cli.h"

TEST(ConcurrentBinding, TwoThreadsBindingAtOnceGetTheirAnswers)
{
    testpki::CryptoInstall install;
    ASSERT_TRUE(install.ok());
    // Let the installed library settle, so that verdicts are kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));

    const unsigned char key[32] = {7};
    const unsigned char iv[16] = {3};
    const std::string plain(1000, 'p');
    std::vector<unsigned char> expected(plain.size() + 32);
    int expectedLength = static_cast<int>(expected.size());
    ASSERT_EQ(qx_crypt_encrypt_buffer_oneshot(QX_CRYPT_AES_256_CBC, key, 32, iv, 16,
                                              reinterpret_cast<const unsigned char*>(plain.data()),
                                              static_cast<int>(plain.size()), expected.data(), &expectedLength),
              0);

    auto work = [&](int* failures) {
        for (int i = 0; i < 100; ++i) {
            unsigned char digest[32];
            unsigned length = sizeof digest;
            if (qx_hash_get_oneshot(QX_HASH_SHA256, "abc", 3, digest, &length, 1) != 0 ||
                testpki::hex(std::string(reinterpret_cast<char*>(digest), length)) !=
                    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
                ++*failures;
            std::vector<unsigned char> out(plain.size() + 32);
            int n = static_cast<int>(out.size());
            if (qx_crypt_encrypt_buffer_oneshot(QX_CRYPT_AES_256_CBC, key, 32, iv, 16,
                                                reinterpret_cast<const unsigned char*>(plain.data()),
                                                static_cast<int>(plain.size()), out.data(), &n) != 0 ||
                n != expectedLength || std::memcmp(out.data(), expected.data(), static_cast<size_t>(n)) != 0)
                ++*failures;
        }
    };
    int failures[2] = {0, 0};
    std::thread a(work, &failures[0]);
    std::thread b(work, &failures[1]);
    a.join();
    b.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
}
