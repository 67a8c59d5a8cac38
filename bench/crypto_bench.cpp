// Throughput of SHA-256 and AES-256-CBC through the crypto front end (the
// signed crypto library, bound at run time) beside the same operation called
// directly on libcrypto, in one run.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bench_install.h"
#include "libcommon/libqxcrypto/qx_crypto.h"

namespace {

void install() { bench::Install::once(); }

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Each one-shot binds the library afresh: load, signature check, entry points.
void Sha256FrontEnd(benchmark::State& state) {
    install();
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 'a');
    unsigned char digest[64];
    for (auto _ : state) {
        unsigned len = sizeof digest;
        if (qx_hash_get_oneshot(QX_HASH_SHA256, data.data(), static_cast<int>(data.size()), digest, &len, 1) != 0)
            state.SkipWithError("digest failed");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Sha256Direct(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 'a');
    unsigned char digest[64];
    for (auto _ : state) {
        unsigned len = sizeof digest;
        EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// As the logger encrypts: one handle, restarted for every message.
void Aes256CbcFrontEndHandle(benchmark::State& state) {
    install();
    std::vector<unsigned char> in(static_cast<size_t>(state.range(0)), 'a'), out(in.size() + 32);
    qx_crypt_handle* h = qx_crypt_init(QX_CRYPT_AES_256_CBC);
    if (!h) {
        state.SkipWithError("no cipher handle");
        return;
    }
    for (auto _ : state) {
        int len = static_cast<int>(out.size());
        qx_crypt_encrypt_init(h, kKey, 32, kIv, 16);
        qx_crypt_encrypt_update(h, out.data(), &len, in.data(), static_cast<int>(in.size()));
        int tail = static_cast<int>(out.size()) - len;
        qx_crypt_encrypt_final(h, out.data() + len, &tail);
        benchmark::DoNotOptimize(out.data());
    }
    qx_crypt_free(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Aes256CbcFrontEndOneshot(benchmark::State& state) {
    install();
    std::vector<unsigned char> in(static_cast<size_t>(state.range(0)), 'a'), out(in.size() + 32);
    for (auto _ : state) {
        int len = static_cast<int>(out.size());
        if (qx_crypt_encrypt_buffer_oneshot(QX_CRYPT_AES_256_CBC, kKey, 32, kIv, 16, in.data(),
                                            static_cast<int>(in.size()), out.data(), &len) != 0)
            state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Aes256CbcDirect(benchmark::State& state) {
    std::vector<unsigned char> in(static_cast<size_t>(state.range(0)), 'a'), out(in.size() + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0, tail = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, kIv);
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 64 bytes, a report (16 KiB) and a large file-sized buffer.
#define SIZES Arg(64)->Arg(16384)->Arg(1 << 20)
BENCHMARK(Sha256FrontEnd)->SIZES;
BENCHMARK(Sha256Direct)->SIZES;
BENCHMARK(Aes256CbcFrontEndHandle)->SIZES;
BENCHMARK(Aes256CbcFrontEndOneshot)->SIZES;
BENCHMARK(Aes256CbcDirect)->SIZES;

}  // namespace
