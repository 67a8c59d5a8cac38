// RSA with PEM keys: public-key encryption, the two raw transforms, and PKCS #1
// v1.5 signatures. Every call binds its own context.
#include <cstddef>
#include <cstdlib>
#include <iterator>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "libcommon/libqxcrypto/qx_crypto_openssl.h"
#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_log.h"

// Runs RSA operations with keys given as PEM text, through OpenSSL functions looked up at run time
// into a context of function pointers. The three transforms share transform(), signing and
// verifying have bodies of their own, and all five go through with_key(), which binds the library,
// reads the key, runs the operation and releases both. No context or key is kept from one call to
// the next. Results are 0 for success and -1 for failure; the transforms and signing also give -8
// when the output buffer is too small, with the needed size left in the length argument.
qx_acrypt_openssl_ctx* qx_acrypt_init_openssl() {
    static const char* fn = "qx_acrypt_init_openssl";
    auto* ctx = static_cast<qx_acrypt_openssl_ctx*>(qx_openssl_bind(
        fn, sizeof(qx_acrypt_openssl_ctx), offsetof(qx_acrypt_openssl_ctx, library), "qx_dl_load for loading OpenSSL failed"));
    if (!ctx) return nullptr;
    // Each row ties a library symbol to the slot that receives its address and to the text for a
    // failed look-up. A function added to the context needs a row here, or its slot is not filled.
    const qx_openssl_entry entries[] = {
        {"RSA_public_encrypt", &ctx->RSA_public_encrypt, "Unable to get function RSA_public_encrypt"},
        {"BIO_new_mem_buf", &ctx->BIO_new_mem_buf, "unable to get function BIO_new_mem_buf"},
        {"PEM_read_bio_RSA_PUBKEY", &ctx->PEM_read_bio_RSA_PUBKEY, "unable to get function PEM_read_bio_RSA_PUBKEY"},
        {"RSA_size", &ctx->RSA_size, "unable to get function RSA_size"},
        {"RSA_verify", &ctx->RSA_verify, "unable to get function RSA_verify"},
        {"RSA_sign", &ctx->RSA_sign, "unable to get function RSA_sign"},
        {"PEM_read_bio_RSAPrivateKey", &ctx->PEM_read_bio_RSAPrivateKey,
         "unable to get function PEM_read_bio_RSA_PRIVATE_KEY"},
        {"RSA_free", &ctx->RSA_free, "unable to get function RSA free"},
        {"RSA_public_decrypt", &ctx->RSA_public_decrypt, "unable to get function RSA public decrypt"},
        {"RSA_private_encrypt", &ctx->RSA_private_encrypt, "unable to get function RSA private encrypt"},
        {"BIO_free", &ctx->BIO_free, "unable to get function BIO_free"},
    };
    // The context is already allocated and holds the library here, so a failed look-up has to
    // release both before giving up.
    if (qx_openssl_resolve_all(fn, ctx->library, entries, std::size(entries), nullptr) != 0) {
        qx_acrypt_free_openssl(ctx);
        return nullptr;
    }
    return ctx;
}

// Unloads the library before the memory that holds its handle. The function pointers die with it,
// so keys and BIOs made through the context must be freed first.
void qx_acrypt_free_openssl(qx_acrypt_openssl_ctx* ctx) {
    if (!ctx) return;
    if (ctx->library) qx_dl_free(ctx->library);
    free(ctx);
}

namespace {

// Passes the four listed paddings through and turns any other value into no padding. OpenSSL then
// wants input exactly as long as the key's modulus, 256 bytes for a 2048-bit key.
int map_padding(int padding) {
    switch (padding) {
        case QX_RSA_PKCS1_PADDING:
        case QX_RSA_SSLV23_PADDING:
        case QX_RSA_PKCS1_OAEP_PADDING:
        case QX_RSA_X931_PADDING:
            return padding;
        default:
            return QX_RSA_NO_PADDING;
    }
}

// Digest ids to the crypto library's digest types.
int digest_type(int id) {
    // Signing and verifying must use the same type for an id, since the type is written into the
    // signature. An unknown id gives -1, which both callers test before they bind the library.
    switch (id) {
        case QX_HASH_SHA1: return 64;
        case QX_HASH_SHA256: return 672;
        case QX_HASH_SHA256_RSA: return 668;
        case QX_HASH_MD5: return 4;
        default: return -1;
    }
}

// Reads a PEM key through a memory source over the text; null after the
// family's warning.
RSA* read_key(qx_acrypt_openssl_ctx* ctx, const char* pem, bool private_key, const char* fn) {
    // A length of -1 tells OpenSSL to take the text up to its terminating zero. The source reads
    // the caller's text in place, so the text must outlive it.
    BIO* bio = ctx->BIO_new_mem_buf(pem, -1);
    if (!bio) {
        QX_LOG(QX_LOG_WARN, fn, "Failed to create memory BIO");
        return nullptr;
    }
    RSA* key = private_key ? ctx->PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr)
                           : ctx->PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr);
    // The parsed key holds its own numbers, so the source can go at once, whether or not the parse
    // succeeded.
    ctx->BIO_free(bio);
    if (!key) QX_LOG(QX_LOG_WARN, fn, "Failed to create RSA structure");
    return key;
}

// Binds a context and reads the key (private or public), hands both to `use`
// and frees them again; -1 after the family's lines when either cannot be had.
template <typename Use>
int with_key(const char* fn, const char* pem, bool private_key, Use use) {
    // The result of `use` is handed back as it is, which lets -8 through to the caller. `use` must
    // not keep the context or the key, as both are gone on return.
    qx_acrypt_openssl_ctx* ctx = qx_acrypt_init_openssl();
    if (!ctx) {
        QX_LOG(QX_LOG_DEBUG, fn, " Failed to get the openssl handle");
        return -1;
    }
    RSA* key = read_key(ctx, pem, private_key, fn);
    int rc = key ? use(ctx, key) : -1;
    // RSA_free lives in the loaded library, so the key goes first and the context after it.
    if (key) ctx->RSA_free(key);
    qx_acrypt_free_openssl(ctx);
    return rc;
}

enum class Transform { public_encrypt, public_decrypt, private_encrypt };

// On entry *output_length is the capacity of the output; on success it is the number of bytes
// written. The function name used in the log lines follows from the kind.
int transform(Transform kind, int length, const unsigned char* data, unsigned char* output, int* output_length,
              const char* pem, int padding) {
    const char* fn = kind == Transform::public_encrypt   ? "qx_acrypt_encrypt_oneshot_openssl"
                     : kind == Transform::public_decrypt ? "qx_acrypt_decrypt_oneshot_withPublicKey"
                                                         : "qx_acrypt_encrypt_oneshot_withPrivateKey";
    // Empty input may come with a null data pointer. A missing output is let through here, because
    // it asks for the size further down.
    if (!output_length || !pem || (length > 0 && !data) || length < 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    return with_key(fn, pem, kind == Transform::private_encrypt, [&](qx_acrypt_openssl_ctx* ctx, RSA* key) {
        int size = ctx->RSA_size(key);
        // A size query, or a buffer that could not hold the key's size: the
        // transform always writes that many bytes.
        if (!output || *output_length < size) {
            // With a 2048-bit key and a capacity of 100, *output_length becomes 256 and the call
            // returns -8; a retry with 256 bytes passes this check. Public encryption answers
            // without a log line.
            if (kind != Transform::public_encrypt) QX_LOG(QX_LOG_WARN, fn, "Memory not allocated for the input.");
            *output_length = size;
            return -8;
        }
        int p = map_padding(padding);
        int n = kind == Transform::public_encrypt   ? ctx->RSA_public_encrypt(length, data, output, key, p)
                : kind == Transform::public_decrypt ? ctx->RSA_public_decrypt(length, data, output, key, p)
                                                    : ctx->RSA_private_encrypt(length, data, output, key, p);
        *output_length = n;
        // The library's negative result has been stored in *output_length by now, so the caller
        // must go by the return code before using the length.
        if (n < 0) {
            QX_LOG(QX_LOG_WARN, fn, "%s",
                   kind == Transform::public_decrypt ? "Failed to decrypt the data" : "Failed to encrypt the data");
            return -1;
        }
        return 0;
    });
}

}  // namespace

int qx_acrypt_encrypt_oneshot_openssl(int length, const unsigned char* data, unsigned char* output,
                                      int* output_length, const char* public_key_pem, int padding) {
    return transform(Transform::public_encrypt, length, data, output, output_length, public_key_pem, padding);
}

int qx_acrypt_decrypt_oneshot_withPublicKey(int length, const unsigned char* data, unsigned char* output,
                                            int* output_length, const char* public_key_pem, int padding) {
    return transform(Transform::public_decrypt, length, data, output, output_length, public_key_pem, padding);
}

int qx_acrypt_encrypt_oneshot_withPrivateKey(int length, const unsigned char* data, unsigned char* output,
                                             int* output_length, const char* private_key_pem, int padding) {
    return transform(Transform::private_encrypt, length, data, output, output_length, private_key_pem, padding);
}

// Signs a digest the caller has already computed; nothing is hashed here. signature_length is the
// capacity on entry and the signature's size on success.
int qx_rsa_sign_oneshot_openssl(int digest_id, const unsigned char* digest, unsigned digest_length,
                                unsigned char* signature, unsigned* signature_length, const char* private_key_pem) {
    static const char* fn = "qx_rsa_sign_oneshot_openssl";
    int type = digest_type(digest_id);
    if (type < 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "Not a valid hash algorithm");
        return -1;
    }
    if (!digest || !digest_length || !signature || !signature_length || !private_key_pem) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    return with_key(fn, private_key_pem, true, [&](qx_acrypt_openssl_ctx* ctx, RSA* key) {
        // The capacity is checked before the library writes. A 2048-bit key needs 256 bytes, so a
        // capacity of 128 gives -8 and leaves 256 in *signature_length.
        if (*signature_length < static_cast<unsigned>(ctx->RSA_size(key))) {
            // RSA_sign writes the key's size whatever the buffer holds.
            QX_LOG(QX_LOG_WARN, fn, "RSA signing failed");
            *signature_length = static_cast<unsigned>(ctx->RSA_size(key));
            return -8;
        }
        if (ctx->RSA_sign(type, digest, digest_length, signature, signature_length, key) != 1) {
            QX_LOG(QX_LOG_WARN, fn, "RSA signing failed");
            return -1;
        }
        return 0;
    });
}

// Returns 0 for a signature that matches. A mismatch, bad arguments, an unreadable key and a
// library that cannot be bound all give -1, and only the log tells them apart.
int qx_rsa_verify_oneshot_openssl(int digest_id, const unsigned char* digest, unsigned digest_length,
                                  const unsigned char* signature, unsigned signature_length,
                                  const char* public_key_pem) {
    static const char* fn = "qx_rsa_verify_oneshot_openssl";
    if (!digest || !digest_length || !signature || !signature_length || !public_key_pem || !*public_key_pem) {
        QX_LOG(QX_LOG_DEBUG, fn, "RSA verify invalid input");
        return -1;
    }
    int type = digest_type(digest_id);
    if (type < 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "Not a valid hash algorithm");
        return -1;
    }
    return with_key(fn, public_key_pem, false, [&](qx_acrypt_openssl_ctx* ctx, RSA* key) {
        // RSA_verify reports a match as 1, so anything else is taken as a refusal.
        if (ctx->RSA_verify(type, digest, digest_length, signature, signature_length, key) != 1) {
            QX_LOG(QX_LOG_WARN, fn, "RSA verification failed");
            return -1;
        }
        return 0;
    });
}
