// The cryptography of one whole posture session, in time per session: the
// login (a fresh client key and IV, the key wrapped under the server's RSA
// key), the policy the server sends encrypted under that key, the report, and
// one reassessment (its policy and its report). The server's own work (the
// key unwrapped and the policies encrypted, here with libcrypto directly) is
// not timed. Beside it, the same session's operations made directly on
// libcrypto, as the floor.
// The front end binds the RSA calls of the OpenSSL 1.0 interface; the
// reference uses the same ones.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_install.h"
#include "libtavcommon/tinyxml_setup.h"
#include "posture_sm/AuthInfo.h"

namespace {

const std::string kPolicy =
    "<dovivuzededar><version>KOVA: 2.1</version>" + std::string(4000, ' ') + "</dovivuzededar>";
const std::string kReport(16 * 1024, 'r');

struct ServerKey {
    EVP_PKEY* key = nullptr;
    std::string publicPem;
    ServerKey()
    {
        key = EVP_RSA_gen(2048);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        publicPem.assign(data, static_cast<size_t>(n));
        BIO_free(bio);
    }
    ~ServerKey() { EVP_PKEY_free(key); }
};
ServerKey& serverKey()
{
    static ServerKey k;
    return k;
}

std::string b64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string unb64(const std::string& text)
{
    std::string out(3 * (text.size() / 4) + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string aes(bool encrypt, const std::string& key, const std::string& iv, const std::string& in)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(in.size() + 32, '\0');
    int n = 0, tail = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                      reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

std::string unwrap(const std::string& wrapped)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(serverKey().key, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    size_t n = 0;
    EVP_PKEY_decrypt(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size());
    std::string out(n, '\0');
    EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(n);
    return out;
}

bool comment(AuthInfo& info, const std::string& text)
{
    TiXmlComment c;
    c.SetValue(text.c_str());
    return info.parseComment(&c);
}

void BM_SessionCrypto(benchmark::State& state)
{
    bench::Install::once();
    const std::string pem = serverKey().publicPem;
    for (auto _ : state) {
        auto info = std::make_unique<AuthInfo>();
        std::string wrapped, iv, report;
        // Login.
        bool ok = info->InitializeKeyAndIV() && info->GetEncryptedSymmetricKey(pem, wrapped);

        state.PauseTiming();
        const std::string key = unwrap(unb64(wrapped));
        std::string serverIv(16, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(serverIv.data()), 16);
        const std::string policy = b64(aes(true, key, serverIv, kPolicy));
        const std::string praPolicy = b64(aes(true, key, serverIv, kPolicy));
        state.ResumeTiming();

        // The policy, the report, then one reassessment.
        ok = ok && comment(*info, "X-KOVA-IV=" + b64(serverIv)) &&
             comment(*info, "X-Varlon-DM-Software-List=" + policy) && info->policy == kPolicy &&
             info->EncodeReport(kReport, report) && info->GetClientIV(iv) &&
             comment(*info, "X-Varlon-Passive-Reassessment-Software-List=" + praPolicy) &&
             info->EncodeReport(kReport, report) && info->GetClientIV(iv);
        info.reset();
        if (!ok) {
            state.SkipWithError("the session's cryptography failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same operations straight on libcrypto: random key and IV, the OAEP wrap,
// Base64 where the session uses it, and the AES of both policies and reports.
void BM_SessionCryptoDirect(benchmark::State& state)
{
    const std::string pem = serverKey().publicPem;
    for (auto _ : state) {
        std::string key(32, '\0'), iv(16, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32);
        RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
        // The key read and used as the front end does.
        BIO* bio = BIO_new_mem_buf(pem.data(), -1);
        RSA* rsa = PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        std::string wrapped(static_cast<size_t>(RSA_size(rsa)), '\0');
        RSA_public_encrypt(32, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<unsigned char*>(wrapped.data()), rsa, RSA_PKCS1_OAEP_PADDING);
        RSA_free(rsa);
        benchmark::DoNotOptimize(b64(wrapped));

        state.PauseTiming();
        std::string serverIv(16, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(serverIv.data()), 16);
        const std::string policy = b64(aes(true, key, serverIv, kPolicy));
        const std::string ivText = b64(serverIv);
        state.ResumeTiming();

        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 0)
                benchmark::DoNotOptimize(unb64(ivText));
            if (aes(false, key, unb64(ivText), unb64(policy)) != kPolicy) {
                state.SkipWithError("the policy did not decrypt");
                return;
            }
            benchmark::DoNotOptimize(b64(aes(true, key, iv, kReport)));
            benchmark::DoNotOptimize(b64(iv));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_SessionCrypto)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SessionCryptoDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
