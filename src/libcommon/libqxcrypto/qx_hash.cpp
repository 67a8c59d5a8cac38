// Digests: one-shots over a buffer or a file, each binding its own context.
#include <fcntl.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "libcommon/libqxcrypto/qx_crypto_openssl.h"
#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"

namespace {

struct Algo {
    int id;
    const char* name;
};
const Algo kAlgos[] = {{QX_HASH_SHA1, "SHA1"}, {QX_HASH_SHA256, "SHA256"}, {QX_HASH_MD5, "MD5"}, {-1, nullptr}};

const char* digest_name(int algorithm) {
    for (const Algo* a = kAlgos; a->name; ++a)
        if (a->id == algorithm) return a->name;
    return nullptr;
}

constexpr size_t kFileChunk = 32768;

// The digest looked up and checked against the capacity: 0, -1 or -8.
int find_digest(qx_hash_openssl_ctx* ctx, int algorithm, unsigned capacity, uint32_t level, const char* fn,
                const EVP_MD** md) {
    const char* name = digest_name(algorithm);
    *md = name ? ctx->EVP_get_digestbyname(name) : nullptr;
    if (!*md) {
        QX_LOG(level, fn, "Failed to initialize the message digest");
        return -1;
    }
    int size = ctx->EVP_MD_size(*md);
    if (size <= 0 || static_cast<unsigned>(size) > capacity) {
        QX_LOG(level, fn, "Insufficient digest length");
        return -8;
    }
    return 0;
}

}  // namespace

qx_hash_openssl_ctx* qx_hash_init_openssl() {
    static const char* fn = "qx_hash_init_openssl";
    auto* ctx = static_cast<qx_hash_openssl_ctx*>(qx_openssl_bind(
        fn, sizeof(qx_hash_openssl_ctx), offsetof(qx_hash_openssl_ctx, library), "qx_dl_load for loading OpenSSL failed"));
    if (!ctx) return nullptr;
    struct {
        const char* name;
        void* slot;
    } entries[] = {
        {"EVP_DigestInit", &ctx->EVP_DigestInit},
        {"EVP_DigestUpdate", &ctx->EVP_DigestUpdate},
        {"EVP_DigestFinal", &ctx->EVP_DigestFinal},
        {"EVP_get_digestbyname", &ctx->EVP_get_digestbyname},
        {"EVP_MD_size", &ctx->EVP_MD_size},
        {"OpenSSL_add_all_digests", &ctx->OpenSSL_add_all_digests},
        {"EVP_cleanup", &ctx->EVP_cleanup},
        {"EVP_MD_CTX_new", &ctx->EVP_MD_CTX_new},
        {"EVP_MD_CTX_free", &ctx->EVP_MD_CTX_free},
    };
    for (const auto& e : entries) {
        std::string text = std::string("Unable to get function ") + e.name;
        if (qx_openssl_resolve(fn, ctx->library, e.name, e.slot, text.c_str()) != 0) {
            qx_hash_free_openssl(ctx);
            return nullptr;
        }
    }
    ctx->OpenSSL_add_all_digests();
    return ctx;
}

void qx_hash_free_openssl(qx_hash_openssl_ctx* ctx) {
    if (!ctx) return;
    if (ctx->EVP_cleanup) ctx->EVP_cleanup();
    if (ctx->library) qx_dl_free(ctx->library);
    free(ctx);
}

int qx_hash_get_algo(const char* name) {
    static const char* fn = "qx_hash_get_algo";
    if (!name) {
        QX_LOG(QX_LOG_DEBUG, fn, "No algo passed in. Default SHA1");
        return QX_HASH_SHA1;
    }
    if (!*name) {
        QX_LOG(QX_LOG_DEBUG, fn, "Passed in algo zero length. Default SHA1");
        return QX_HASH_SHA1;
    }
    for (const Algo* a = kAlgos; a->name; ++a) {
        QX_LOG(QX_LOG_DEBUG, fn, "algo : '%s'", a->name);
        if (strncasecmp(a->name, name, 10) == 0) {
            QX_LOG(QX_LOG_DEBUG, fn, "Found algo : '%s'", a->name);
            return a->id;
        }
    }
    return -1;
}

int qx_hash_get_oneshot(int algorithm, const void* data, int length, unsigned char* digest, unsigned* digest_length,
                        int provider) {
    if (!data || length <= 0 || !digest || !digest_length || *digest_length == 0) {
        QX_LOG(QX_LOG_DEBUG, "qx_hash_get_oneshot", "Improper inputs");
        return -8;
    }
    if (provider != QX_HASH_PROVIDER_OPENSSL) return -1;
    return qx_hash_get_oneshot_openssl(algorithm, data, length, digest, digest_length);
}

int qx_hash_get_oneshot_openssl(int algorithm, const void* data, int length, unsigned char* digest,
                                unsigned* digest_length) {
    static const char* fn = "qx_hash_get_oneshot_openssl";
    qx_hash_openssl_ctx* ctx = qx_hash_init_openssl();
    if (!ctx) {
        QX_LOG(QX_LOG_DEBUG, fn, " Failed to get the openssl handle");
        return -1;
    }
    const EVP_MD* md = nullptr;
    int rc = find_digest(ctx, algorithm, *digest_length, QX_LOG_DEBUG, fn, &md);
    EVP_MD_CTX* mdctx = rc == 0 ? ctx->EVP_MD_CTX_new() : nullptr;
    if (rc == 0 && !mdctx) rc = -1;
    if (rc == 0 && ctx->EVP_DigestInit(mdctx, md) != 1) {
        QX_LOG(QX_LOG_DEBUG, fn, "EVP_DigestInit() resulted in an error");
        rc = -1;
    }
    if (rc == 0 && ctx->EVP_DigestUpdate(mdctx, data, static_cast<size_t>(length)) != 1) {
        QX_LOG(QX_LOG_DEBUG, fn, "EVP_DigestUpdate() resulted in an error");
        rc = -1;
    }
    unsigned out = 0;
    if (rc == 0 && ctx->EVP_DigestFinal(mdctx, digest, &out) != 1) {
        QX_LOG(QX_LOG_DEBUG, fn, "EVP_DigestFinal() resulted in an error");
        rc = -1;
    }
    if (rc == 0) *digest_length = out;
    if (mdctx) ctx->EVP_MD_CTX_free(mdctx);
    qx_hash_free_openssl(ctx);
    return rc;
}

int qx_hash_get_file_oneshot(int algorithm, const char* path, unsigned char* digest, unsigned* digest_length) {
    if (!path || !digest || !digest_length) {
        QX_LOG(QX_LOG_DEBUG, "qx_hash_get_file_oneshot", "Invalid input");
        return -8;
    }
    return qx_hash_get_file_oneshot_openssl(algorithm, path, digest, digest_length);
}

int qx_hash_get_file_oneshot_openssl(int algorithm, const char* path, unsigned char* digest,
                                     unsigned* digest_length) {
    static const char* fn = "qx_hash_get_file_oneshot_openssl";
    qx_hash_openssl_ctx* ctx = qx_hash_init_openssl();
    if (!ctx) {
        QX_LOG(QX_LOG_ERROR, fn, " Failed to get the openssl handle");
        return -1;
    }
    const EVP_MD* md = nullptr;
    int rc = find_digest(ctx, algorithm, *digest_length, QX_LOG_ERROR, fn, &md);
    EVP_MD_CTX* mdctx = rc == 0 ? ctx->EVP_MD_CTX_new() : nullptr;
    if (rc == 0 && !mdctx) rc = -1;
    if (rc == 0 && ctx->EVP_DigestInit(mdctx, md) != 1) {
        QX_LOG(QX_LOG_ERROR, fn, "EVP_DigestInit() resulted in an error");
        rc = -1;
    }
    int fd = -1;
    if (rc == 0) {
        fd = qx_file_open(path, O_RDONLY, 0);
        if (fd < 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Could not open file %s", path);
            rc = -1;
        }
    }
    if (rc == 0) {
        std::vector<unsigned char> chunk(kFileChunk);
        for (;;) {
            int n = qx_file_read(fd, chunk.data(), static_cast<uint32_t>(chunk.size()));
            if (n < 0) {
                // A read error is not the end of the file: the digest of what
                // came so far is not the file's.
                QX_LOG(QX_LOG_ERROR, fn, "Could not read file %s", path);
                rc = -1;
                break;
            }
            if (n == 0) break;
            if (ctx->EVP_DigestUpdate(mdctx, chunk.data(), static_cast<size_t>(n)) != 1) {
                QX_LOG(QX_LOG_ERROR, fn, "EVP_DigestUpdate() resulted in an error");
                rc = -1;
                break;
            }
        }
    }
    unsigned out = 0;
    if (rc == 0 && ctx->EVP_DigestFinal(mdctx, digest, &out) != 1) {
        QX_LOG(QX_LOG_ERROR, fn, "EVP_DigestFinal() resulted in an error");
        rc = -1;
    }
    if (rc == 0) *digest_length = out;
    if (fd >= 0) qx_file_close(fd);
    if (mdctx) ctx->EVP_MD_CTX_free(mdctx);
    qx_hash_free_openssl(ctx);
    return rc;
}
