// Digests: one-shots over a buffer or a file, each binding its own context.
#include <fcntl.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "libcommon/libqxcrypto/qx_crypto_openssl.h"
#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"

namespace {

// One supported algorithm; the name serves both to match the caller's text and to ask OpenSSL for
// the digest.
struct Algo {
    int id;
    const char* name;
};
// The entry with the null name ends the table: both loops over it stop on the name, not on the id,
// so new algorithms go before it.
const Algo kAlgos[] = {{QX_HASH_SHA1, "SHA1"}, {QX_HASH_SHA256, "SHA256"}, {QX_HASH_MD5, "MD5"}, {-1, nullptr}};

// Gives nullptr for an id outside the table, such as the -1 from qx_hash_get_algo, and find_digest
// turns that into -1.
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
    // SHA256 has a size of 32, so a capacity of 20 stops here with -8 before anything is written
    // to the caller's buffer.
    int size = ctx->EVP_MD_size(*md);
    if (size <= 0 || static_cast<unsigned>(size) > capacity) {
        QX_LOG(level, fn, "Insufficient digest length");
        return -8;
    }
    return 0;
}

// One digest through a fresh context: bound, looked up, checked against the
// capacity and started; `feed` gives it the data; then finished into the
// caller's buffer. Failures are logged at `level`.
template <typename Feed>
int run_digest(const char* fn, uint32_t level, int algorithm, unsigned char* digest, unsigned* digest_length,
               Feed feed) {
    qx_hash_openssl_ctx* ctx = qx_hash_init_openssl();
    if (!ctx) {
        QX_LOG(level, fn, " Failed to get the openssl handle");
        return -1;
    }
    const EVP_MD* md = nullptr;
    // *digest_length is the capacity on entry and becomes the real length only at the very end, so
    // after a failure the caller still has its capacity.
    int rc = find_digest(ctx, algorithm, *digest_length, level, fn, &md);
    // From here each step runs only while rc is 0, and a failure falls through instead of
    // returning, so that the releases at the bottom still happen.
    EVP_MD_CTX* mdctx = rc == 0 ? ctx->EVP_MD_CTX_new() : nullptr;
    if (rc == 0 && !mdctx) rc = -1;
    if (rc == 0 && ctx->EVP_DigestInit(mdctx, md) != 1) {
        QX_LOG(level, fn, "EVP_DigestInit() resulted in an error");
        rc = -1;
    }
    if (rc == 0) rc = feed(ctx, mdctx);
    unsigned out = 0;
    if (rc == 0 && ctx->EVP_DigestFinal(mdctx, digest, &out) != 1) {
        QX_LOG(level, fn, "EVP_DigestFinal() resulted in an error");
        rc = -1;
    }
    if (rc == 0) *digest_length = out;
    // The order matters: EVP_MD_CTX_free is a pointer held in ctx and leads into the library that
    // qx_hash_free_openssl lets go of.
    if (mdctx) ctx->EVP_MD_CTX_free(mdctx);
    qx_hash_free_openssl(ctx);
    return rc;
}

}  // namespace

qx_hash_openssl_ctx* qx_hash_init_openssl() {
    static const char* fn = "qx_hash_init_openssl";
    auto* ctx = static_cast<qx_hash_openssl_ctx*>(qx_openssl_bind(
        fn, sizeof(qx_hash_openssl_ctx), offsetof(qx_hash_openssl_ctx, library), "qx_dl_load for loading OpenSSL failed"));
    if (!ctx) return nullptr;
    const qx_openssl_entry entries[] = {
        {"EVP_DigestInit", &ctx->EVP_DigestInit, nullptr},
        {"EVP_DigestUpdate", &ctx->EVP_DigestUpdate, nullptr},
        {"EVP_DigestFinal", &ctx->EVP_DigestFinal, nullptr},
        {"EVP_get_digestbyname", &ctx->EVP_get_digestbyname, nullptr},
        {"EVP_MD_size", &ctx->EVP_MD_size, nullptr},
        {"OpenSSL_add_all_digests", &ctx->OpenSSL_add_all_digests, nullptr},
        {"EVP_cleanup", &ctx->EVP_cleanup, nullptr},
        {"EVP_MD_CTX_new", &ctx->EVP_MD_CTX_new, nullptr},
        {"EVP_MD_CTX_free", &ctx->EVP_MD_CTX_free, nullptr},
    };
    if (qx_openssl_resolve_all(fn, ctx->library, entries, std::size(entries), "Unable to get function ") != 0) {
        qx_hash_free_openssl(ctx);
        return nullptr;
    }
    // Registers the digests that EVP_get_digestbyname later finds by name, so it comes before the
    // context is handed out.
    ctx->OpenSSL_add_all_digests();
    return ctx;
}

void qx_hash_free_openssl(qx_hash_openssl_ctx* ctx) {
    if (!ctx) return;
    // A context given up during binding may have no EVP_cleanup yet, hence the test, which relies
    // on unresolved members being null. The call has to precede qx_dl_free because its code lives
    // in that library.
    if (ctx->EVP_cleanup) ctx->EVP_cleanup();
    if (ctx->library) qx_dl_free(ctx->library);
    free(ctx);
}

// Maps a name to an id without regard to case: "md5" gives QX_HASH_MD5. A null or empty name
// selects SHA1, but an unknown one gives -1 rather than that default.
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
        // The table's names are shorter than 10 characters, so the comparison reaches their
        // terminators and matches whole names: "SHA25" and "SHA2567" both fail against "SHA256".
        if (strncasecmp(a->name, name, 10) == 0) {
            QX_LOG(QX_LOG_DEBUG, fn, "Found algo : '%s'", a->name);
            return a->id;
        }
    }
    return -1;
}

// Bad input, an empty buffer included, gives -8; a provider other than OpenSSL gives -1.
int qx_hash_get_oneshot(int algorithm, const void* data, int length, unsigned char* digest, unsigned* digest_length,
                        int provider) {
    if (!data || length <= 0 || !digest || !digest_length || *digest_length == 0) {
        QX_LOG(QX_LOG_DEBUG, "qx_hash_get_oneshot", "Improper inputs");
        return -8;
    }
    if (provider != QX_HASH_PROVIDER_OPENSSL) return -1;
    return qx_hash_get_oneshot_openssl(algorithm, data, length, digest, digest_length);
}

// Relies on the checks in qx_hash_get_oneshot: length is cast to size_t and *digest_length is read
// with no further test. The lambda can capture by reference because run_digest calls it before
// returning.
int qx_hash_get_oneshot_openssl(int algorithm, const void* data, int length, unsigned char* digest,
                                unsigned* digest_length) {
    static const char* fn = "qx_hash_get_oneshot_openssl";
    auto feed = [&](qx_hash_openssl_ctx* ctx, EVP_MD_CTX* mdctx) {
        if (ctx->EVP_DigestUpdate(mdctx, data, static_cast<size_t>(length)) != 1) {
            QX_LOG(QX_LOG_DEBUG, fn, "EVP_DigestUpdate() resulted in an error");
            return -1;
        }
        return 0;
    };
    return run_digest(fn, QX_LOG_DEBUG, algorithm, digest, digest_length, feed);
}

// A capacity of 0 is not caught here; for a known algorithm find_digest answers it with -8 once
// the library is bound.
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
    // The file is opened only once the digest has started.
    auto feed = [&](qx_hash_openssl_ctx* ctx, EVP_MD_CTX* mdctx) {
        int fd = qx_file_open(path, O_RDONLY, 0);
        if (fd < 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Could not open file %s", path);
            return -1;
        }
        int rc = 0;
        // With full reads a 70000-byte file comes in as 32768, 32768 and 4464 bytes, and then 0
        // ends the loop. Short reads do no harm since only n bytes are hashed. An empty file gives
        // the digest of no data.
        std::vector<unsigned char> chunk(kFileChunk);
        for (;;) {
            int n = qx_file_read(fd, chunk.data(), static_cast<uint32_t>(chunk.size()));
            if (n < 0) {
                // A read error is not the end of the file: the digest of what
                // came so far is not the file's.
                QX_LOG(QX_LOG_ERROR, fn, "Could not read file %s", path);
                rc = -1;
                // Leaves the loop rather than the function, so that the descriptor is closed
                // below.
                break;
            }
            if (n == 0) break;
            if (ctx->EVP_DigestUpdate(mdctx, chunk.data(), static_cast<size_t>(n)) != 1) {
                QX_LOG(QX_LOG_ERROR, fn, "EVP_DigestUpdate() resulted in an error");
                rc = -1;
                break;
            }
        }
        qx_file_close(fd);
        return rc;
    };
    return run_digest(fn, QX_LOG_ERROR, algorithm, digest, digest_length, feed);
}
