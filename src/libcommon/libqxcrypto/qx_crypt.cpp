// Symmetric ciphers (AES-256-CBC, RC4): a handle restarted per message, buffer
// one-shots and file one-shots.
#include <fcntl.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "libcommon/libqxcrypto/qx_crypto_handle.h"
#include "libcommon/libqxcrypto/qx_crypto_openssl.h"
#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"

// Encrypts and decrypts with AES-256-CBC or RC4 through OpenSSL functions looked up at run time.
// This handle pairs a context with pointers to its operations: public calls go through the front_
// helpers to those pointers, which land in start, update and finish, where lengths are checked and
// OpenSSL is called. A message is one init, then updates, then one final, and the next init begins
// a new message on the same handle. The buffer and file one-shots run that sequence on a handle of
// their own. Output lengths carry the capacity in and the bytes written out.
struct qx_crypt_handle {
    void* ctx;
    int (*encrypt_init)(void*, const unsigned char*, int, const unsigned char*, int);
    int (*encrypt_update)(void*, unsigned char*, int*, const unsigned char*, int);
    int (*encrypt_final)(void*, unsigned char*, int*);
    int (*decrypt_init)(void*, const unsigned char*, int, const unsigned char*, int);
    int (*decrypt_update)(void*, unsigned char*, int*, const unsigned char*, int);
    int (*decrypt_final)(void*, unsigned char*, int*);
    void (*free_ctx)(void*);
};

namespace {

// The sizes are copied into each context by qx_crypt_init_openssl and drive the length checks in
// start, update and finish, so they must agree with what OpenSSL uses for the named cipher.
struct CipherInfo {
    int id;
    const char* name;
    int key_length;
    // 0 marks a cipher without an IV; start then drops whatever IV the caller passed.
    int iv_length;
    // 1 marks a stream cipher, which holds nothing back between updates.
    int block_size;
};
const CipherInfo kCiphers[] = {
    {QX_CRYPT_AES_256_CBC, "AES-256-CBC", 32, 16, 16},
    {QX_CRYPT_RC4, "RC4", 16, 0, 1},
};

// Null for an id that is not in the table, which is how an unsupported cipher is recognised.
const CipherInfo* cipher_info(int id) {
    for (const CipherInfo& c : kCiphers)
        if (c.id == id) return &c;
    return nullptr;
}

qx_crypt_openssl_ctx* record(void* p) { return static_cast<qx_crypt_openssl_ctx*>(p); }

// Begins a message in either direction. It may be called on a context whose last message was
// finished, failed or dropped halfway.
int start(void* p, bool encrypt, const unsigned char* key, int key_length, const unsigned char* iv, int iv_length) {
    const char* fn = encrypt ? "qx_crypt_encrypt_init_openssl" : "qx_crypt_decrypt_init_openssl";
    qx_crypt_openssl_ctx* ctx = record(p);
    // The pointer is chosen only when there is a context, so that a null one reaches the check
    // below instead of being read.
    auto init = ctx ? (encrypt ? ctx->EVP_EncryptInit_ex : ctx->EVP_DecryptInit_ex) : nullptr;
    if (!ctx || !init || !ctx->cipher_ctx) {
        QX_LOG(QX_LOG_ERROR, fn, "handle data corrupt");
        return -1;
    }
    // The cipher reads its own key and IV lengths from the pointers: shorter
    // buffers are refused rather than read past.
    if (!key || key_length < ctx->key_length || (iv && iv_length < ctx->iv_length)) {
        QX_LOG(QX_LOG_ERROR, fn, "key or IV shorter than the cipher's");
        return -1;
    }
    // Naming the cipher again at each init makes OpenSSL set the context up anew, so nothing of an
    // earlier message leaks into this one. A key longer than needed is accepted and its first
    // bytes are used: of 40 bytes given for AES-256-CBC, the first 32.
    if (init(ctx->cipher_ctx, ctx->cipher, nullptr, key, ctx->iv_length ? iv : nullptr) != 1) {
        QX_LOG(QX_LOG_ERROR, fn, "%s", encrypt ? "EVP_EncryptInit_ex failed" : "EVP_DecryptInit_ex failed");
        return -1;
    }
    return 0;
}

// Feeds a piece of any size; pieces need not end on a block border, because OpenSSL keeps the
// remainder for the next call.
int update(void* p, bool encrypt, unsigned char* output, int* output_length, const unsigned char* input,
           int input_length) {
    const char* fn = encrypt ? "qx_crypt_encrypt_update_openssl" : "qx_crypt_decrypt_update_openssl";
    qx_crypt_openssl_ctx* ctx = record(p);
    auto step = ctx ? (encrypt ? ctx->EVP_EncryptUpdate : ctx->EVP_DecryptUpdate) : nullptr;
    if (!ctx || !step || !ctx->cipher_ctx) {
        QX_LOG(QX_LOG_ERROR, fn, "handle data corrupt");
        return -1;
    }
    // An update writes up to its input and one block held back before.
    long long room = static_cast<long long>(input_length) + (ctx->block_size > 1 ? ctx->block_size : 0);
    // For 100 bytes of input AES-256-CBC needs a capacity of 116 and RC4 one of 100. The sum is
    // made in long long, so a length near the top of int cannot wrap round and pass.
    if (input_length < 0 || *output_length < room) {
        QX_LOG(QX_LOG_ERROR, fn, "output buffer too small");
        return -8;
    }
    // The count goes to a local first, so *output_length still holds the caller's capacity when
    // the step fails.
    int n = 0;
    // Success may come with no output at all: 10 bytes into AES-256-CBC encryption give 0 bytes,
    // as no block is full yet. Decryption also holds back the last full block, since it may
    // contain the padding: 32 bytes in give 16 out.
    if (step(ctx->cipher_ctx, output, &n, input, input_length) != 1) {
        QX_LOG(QX_LOG_ERROR, fn, "%s", encrypt ? "EVP_EncryptUpdate failed" : "EVP_DecryptUpdate failed");
        return -1;
    }
    *output_length = n;
    return 0;
}

// Ends a message by writing what the updates held back. The data is complete only after this step,
// so its output must be appended to theirs.
int finish(void* p, bool encrypt, unsigned char* output, int* output_length) {
    const char* fn = encrypt ? "qx_crypt_encrypt_final_openssl" : "qx_crypt_decrypt_final_openssl";
    qx_crypt_openssl_ctx* ctx = record(p);
    auto step = ctx ? (encrypt ? ctx->EVP_EncryptFinal_ex : ctx->EVP_DecryptFinal_ex) : nullptr;
    if (!ctx || !step || !ctx->cipher_ctx) {
        QX_LOG(QX_LOG_ERROR, fn, "handle data corrupt");
        return -1;
    }
    // The final writes at most one block, so 16 bytes are asked for with AES-256-CBC. RC4 asks for
    // 1 byte by the same rule, although it has nothing left to write.
    if (*output_length < ctx->block_size) {
        QX_LOG(QX_LOG_ERROR, fn, "output buffer too small");
        return -8;
    }
    int n = 0;
    // In AES-256-CBC decryption this is where a broken padding or a length that is no multiple of
    // 16 shows. The earlier updates have already delivered their output by then, so the caller
    // must discard it on failure.
    if (step(ctx->cipher_ctx, output, &n) != 1) {
        QX_LOG(QX_LOG_ERROR, fn, "%s", encrypt ? "EVP_EncryptFinal_ex failed" : "EVP_DecryptFinal_ex failed");
        return -1;
    }
    *output_length = n;
    return 0;
}

}  // namespace

// Looks the cipher up before binding, so an unsupported id fails without loading the library.
qx_crypt_openssl_ctx* qx_crypt_init_openssl(int cipher_id) {
    static const char* fn = "qx_crypt_init_openssl";
    const CipherInfo* info = cipher_info(cipher_id);
    if (!info) {
        QX_LOG(QX_LOG_ERROR, fn, "Unsupported algorithm");
        return nullptr;
    }
    auto* ctx = static_cast<qx_crypt_openssl_ctx*>(
        qx_openssl_bind(fn, sizeof(qx_crypt_openssl_ctx), offsetof(qx_crypt_openssl_ctx, library), "qx_dl_load failed"));
    if (!ctx) return nullptr;
    const qx_openssl_entry entries[] = {
        {"EVP_CIPHER_CTX_init", &ctx->EVP_CIPHER_CTX_init, nullptr},
        {"EVP_EncryptInit_ex", &ctx->EVP_EncryptInit_ex, nullptr},
        {"EVP_EncryptUpdate", &ctx->EVP_EncryptUpdate, nullptr},
        {"EVP_EncryptFinal_ex", &ctx->EVP_EncryptFinal_ex, nullptr},
        {"EVP_DecryptInit_ex", &ctx->EVP_DecryptInit_ex, nullptr},
        {"EVP_DecryptUpdate", &ctx->EVP_DecryptUpdate, nullptr},
        {"EVP_DecryptFinal_ex", &ctx->EVP_DecryptFinal_ex, nullptr},
        {"EVP_CIPHER_CTX_cleanup", &ctx->EVP_CIPHER_CTX_cleanup, nullptr},
        {"OpenSSL_add_all_ciphers", &ctx->OpenSSL_add_all_ciphers, nullptr},
        {"EVP_get_cipherbyname", &ctx->EVP_get_cipherbyname, nullptr},
    };
    // A single missing function fails the whole context, even if the caller would need just one
    // direction.
    if (qx_openssl_resolve_all(fn, ctx->library, entries, std::size(entries), "unable to get func ") != 0) {
        qx_crypt_free_openssl(ctx);
        return nullptr;
    }
    ctx->key_length = info->key_length;
    ctx->iv_length = info->iv_length;
    ctx->block_size = info->block_size;
    // This registers the ciphers under their names, and the look-up by name below searches that
    // register, so the order matters.
    ctx->OpenSSL_add_all_ciphers();
    ctx->EVP_CIPHER_CTX_init(&ctx->cipher_ctx);
    // A failed look-up shows at the first init.
    ctx->cipher = ctx->EVP_get_cipherbyname(info->name);
    return ctx;
}

// Takes a void pointer to fit the handle's free_ctx. The cleanup has to run while the library is
// still loaded, and it also clears the key material OpenSSL keeps in the cipher context.
void qx_crypt_free_openssl(void* p) {
    qx_crypt_openssl_ctx* ctx = record(p);
    if (!ctx) return;
    // The pointer is tested because this also runs after a failed resolve, when it may not have
    // been filled. A failed cleanup is logged and the release goes on.
    if (ctx->EVP_CIPHER_CTX_cleanup && ctx->EVP_CIPHER_CTX_cleanup(&ctx->cipher_ctx) == 0)
        QX_LOG(QX_LOG_WARN, "qx_crypt_free_openssl", "EVP_CIPHER_CTX_cleanup failed");
    if (ctx->library) qx_dl_free(ctx->library);
    free(ctx);
}

// This and the five functions after it have exactly the signatures of the handle's pointers, and
// each one fixes the direction for the shared body.
int qx_crypt_encrypt_init_openssl(void* ctx, const unsigned char* key, int key_length, const unsigned char* iv,
                                  int iv_length) {
    return start(ctx, true, key, key_length, iv, iv_length);
}
int qx_crypt_decrypt_init_openssl(void* ctx, const unsigned char* key, int key_length, const unsigned char* iv,
                                  int iv_length) {
    return start(ctx, false, key, key_length, iv, iv_length);
}
// Goes straight to the length check, which reads *output_length, so output_length must not be null
// here. The front end makes sure of that for calls through a handle.
int qx_crypt_encrypt_update_openssl(void* ctx, unsigned char* output, int* output_length, const unsigned char* input,
                                    int input_length) {
    return update(ctx, true, output, output_length, input, input_length);
}
int qx_crypt_decrypt_update_openssl(void* ctx, unsigned char* output, int* output_length, const unsigned char* input,
                                    int input_length) {
    return update(ctx, false, output, output_length, input, input_length);
}
// Needs a non-null output_length as well, holding the room left behind the output of the updates.
int qx_crypt_encrypt_final_openssl(void* ctx, unsigned char* output, int* output_length) {
    return finish(ctx, true, output, output_length);
}
int qx_crypt_decrypt_final_openssl(void* ctx, unsigned char* output, int* output_length) {
    return finish(ctx, false, output, output_length);
}

// --- The front end ---------------------------------------------------------

qx_crypt_handle* qx_crypt_init(int cipher_id) {
    static const char* fn = "qx_crypt_init";
    // The helper is handed the call that makes the context, with the cipher id captured in it. A
    // null handle means that no context could be had.
    auto* h = qx_crypto_handle_new<qx_crypt_handle>(fn, [&] { return qx_crypt_init_openssl(cipher_id); });
    if (!h) return nullptr;
    // Both directions are filled in, so one handle can encrypt a message and decrypt the next; the
    // init called decides which.
    h->encrypt_init = qx_crypt_encrypt_init_openssl;
    h->encrypt_update = qx_crypt_encrypt_update_openssl;
    h->encrypt_final = qx_crypt_encrypt_final_openssl;
    h->decrypt_init = qx_crypt_decrypt_init_openssl;
    h->decrypt_update = qx_crypt_decrypt_update_openssl;
    h->decrypt_final = qx_crypt_decrypt_final_openssl;
    h->free_ctx = qx_crypt_free_openssl;
    QX_LOG(QX_LOG_TRACE, fn, "initialization done");
    return h;
}

int qx_crypt_free(qx_crypt_handle* h) { return qx_crypto_handle_free("qx_crypt_free", h); }

namespace {

// Only a missing key or a zero length is refused here. A negative or short length goes on to
// start, which knows what the cipher needs.
int front_init(qx_crypt_handle* h, bool encrypt, const unsigned char* key, int key_length, const unsigned char* iv,
               int iv_length) {
    const char* fn = encrypt ? "qx_crypt_encrypt_init" : "qx_crypt_decrypt_init";
    return qx_crypto_handle_step(fn, encrypt ? "encrypting init failed" : "decrypting init failed", h,
                                 key && key_length != 0,
                                 encrypt ? &qx_crypt_handle::encrypt_init : &qx_crypt_handle::decrypt_init,
                                 [&](auto op) {
                                     // Just a trace line, because a missing IV is normal for RC4,
                                     // which has none.
                                     if (!iv) QX_LOG(QX_LOG_TRACE, fn, "No IV provided");
                                     return op(h->ctx, key, key_length, iv, iv_length);
                                 });
}

// An empty piece is refused rather than passed on, so callers must skip the update when they have
// no data. There is no size query either: a null output is an error.
int front_update(qx_crypt_handle* h, bool encrypt, unsigned char* output, int* output_length,
                 const unsigned char* input, int input_length) {
    return qx_crypto_handle_step(encrypt ? "qx_crypt_encrypt_update" : "qx_crypt_decrypt_update",
                                 encrypt ? "encrypting update failed" : "decrypting update failed", h,
                                 output && output_length && input && input_length != 0,
                                 encrypt ? &qx_crypt_handle::encrypt_update : &qx_crypt_handle::decrypt_update,
                                 [&](auto op) { return op(h->ctx, output, output_length, input, input_length); });
}

// Takes no input, so the output and its capacity are all there is to check before the handle's
// function runs.
int front_final(qx_crypt_handle* h, bool encrypt, unsigned char* output, int* output_length) {
    return qx_crypto_handle_step(encrypt ? "qx_crypt_encrypt_final" : "qx_crypt_decrypt_final",
                                 encrypt ? "encrypting final failed" : "decrypting final failed", h,
                                 output && output_length,
                                 encrypt ? &qx_crypt_handle::encrypt_final : &qx_crypt_handle::decrypt_final,
                                 [&](auto op) { return op(h->ctx, output, output_length); });
}

// One whole message through a handle: init with the key and IV, one update of
// the whole input, the final right behind it. 0 or the failing step's code;
// the failures logged under `fn`.
int buffer_through(const char* fn, qx_crypt_handle* h, bool encrypt, const unsigned char* key, int key_length,
                   const unsigned char* iv, int iv_length, const unsigned char* input, int input_length,
                   unsigned char* output, int* output_length) {
    // The capacity is kept aside because both steps draw on it. Encrypting 100 bytes with
    // AES-256-CBC into 128: the update needs 116 and writes 96, which leaves 32; the final needs
    // 16 and writes 16, so the result is 112. A capacity of 112 would fail at the update, so
    // callers should offer the input length plus 16.
    int capacity = *output_length;
    int rc = front_init(h, encrypt, key, key_length, iv, iv_length);
    if (rc != 0) QX_LOG(QX_LOG_ERROR, fn, "%s", encrypt ? "qx_crypt_encrypt_init failed" : "qx_crypt_decrypt_init failed");
    int produced = capacity;
    if (rc == 0) {
        rc = front_update(h, encrypt, output, &produced, input, input_length);
        if (rc != 0)
            QX_LOG(QX_LOG_ERROR, fn, "%s", encrypt ? "qx_crypt_encrypt_update failed" : "qx_crypt_decrypt_update failed");
    }
    // What the update did not use is the room for the final. The value matters only if the update
    // succeeded, since the final is skipped otherwise.
    int tail = capacity - produced;
    if (rc == 0) {
        rc = front_final(h, encrypt, output + produced, &tail);
        if (rc != 0)
            QX_LOG(QX_LOG_ERROR, fn, "%s", encrypt ? "qx_crypt_encrypt_final failed" : "qx_crypt_decrypt_final failed");
    }
    // Set only after all three steps succeeded. After a failure *output_length keeps the caller's
    // capacity, and the output may hold part of the message.
    if (rc == 0) *output_length = produced + tail;
    return rc;
}

// Tests lengths for zero only. Negative ones get past and are refused by start or update, which
// compare them with the cipher's sizes.
bool buffer_args_ok(const unsigned char* key, int key_length, const unsigned char* input, int input_length,
                    unsigned char* output, int* output_length) {
    return key && key_length && output && output_length && input && input_length;
}

// The one-shots' own handle; null after "Unable to obtain handle".
qx_crypt_handle* oneshot_handle(const char* fn, int cipher_id) {
    qx_crypt_handle* h = qx_crypt_init(cipher_id);
    if (!h) QX_LOG(QX_LOG_ERROR, fn, "Unable to obtain handle");
    return h;
}

// Loads and releases the library for one message. The arguments are checked first, so a bad call
// does not pay for that.
int buffer_oneshot(bool encrypt, int cipher_id, const unsigned char* key, int key_length, const unsigned char* iv,
                   int iv_length, const unsigned char* input, int input_length, unsigned char* output,
                   int* output_length) {
    const char* fn = encrypt ? "qx_crypt_encrypt_buffer_oneshot" : "qx_crypt_decrypt_buffer_oneshot";
    if (!buffer_args_ok(key, key_length, input, input_length, output, output_length)) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    qx_crypt_handle* h = oneshot_handle(fn, cipher_id);
    if (!h) return -1;
    int rc = buffer_through(fn, h, encrypt, key, key_length, iv, iv_length, input, input_length, output,
                            output_length);
    // Runs whatever the outcome, and rc keeps the code of the step that failed, such as -8 for a
    // short buffer.
    qx_crypt_free(h);
    return rc;
}

// The handle remains the caller's and is not freed here, not even after a failure. As each message
// begins with an init, the same handle can take one after another, with a different key or IV each
// time.
int buffer_with_handle(bool encrypt, qx_crypt_handle* h, const unsigned char* key, int key_length,
                       const unsigned char* iv, int iv_length, const unsigned char* input, int input_length,
                       unsigned char* output, int* output_length) {
    const char* fn = encrypt ? "qx_crypt_encrypt_buffer" : "qx_crypt_decrypt_buffer";
    if (!h || !buffer_args_ok(key, key_length, input, input_length, output, output_length)) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    return buffer_through(fn, h, encrypt, key, key_length, iv, iv_length, input, input_length, output,
                          output_length);
}

// Works through the file in pieces, so its size does not matter for memory. The two paths must
// name different files, because opening the output empties it before the first read.
int file_oneshot(bool encrypt, int cipher_id, const unsigned char* key, int key_length, const unsigned char* iv,
                 int iv_length, const char* input_path, const char* output_path) {
    const char* fn = encrypt ? "qx_crypt_encrypt_file_oneshot" : "qx_crypt_decrypt_file_oneshot";
    if (!key || !key_length || !input_path || !output_path) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    qx_crypt_handle* h = oneshot_handle(fn, cipher_id);
    if (!h) return -1;
    // The input is opened before the output, so that an unsupported cipher or a missing input file
    // leaves an existing output file untouched.
    int in = qx_file_open(input_path, O_RDONLY, 0);
    if (in < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to open input file");
        qx_crypt_free(h);
        return -1;
    }
    // An existing output file is emptied: the result is this run's alone.
    int out = qx_file_open(output_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // From here on the output file exists and is empty. If a later step fails, the file stays with
    // what was written so far, and the return code tells the caller not to use it.
    if (out < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to open output file");
        qx_file_close(in);
        qx_crypt_free(h);
        return -1;
    }
    int rc = front_init(h, encrypt, key, key_length, iv, iv_length);
    if (rc != 0) QX_LOG(QX_LOG_ERROR, fn, "%s", encrypt ? "qx_crypt_encrypt_init failed" : "qx_crypt_decrypt_init failed");
    unsigned char chunk[1024];
    // An update on a full chunk asks for 1024 + 16 = 1040 bytes with AES-256-CBC, so this buffer
    // must stay at least one block larger than the chunk.
    unsigned char buffer[2048];
    while (rc == 0) {
        int n = qx_file_read(in, chunk, sizeof chunk);
        if (n < 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Unable to read input file");
            rc = -1;
            break;
        }
        // The end of the input leads on to the final. An empty file gets there without any update,
        // and AES-256-CBC encryption then writes one block of 16 bytes that is all padding.
        if (n == 0) break;
        // Set back to the full size in each round, because the update replaces it with its count.
        // Carrying over 1024 from a full chunk would fall short of the 1040 needed next time.
        int produced = sizeof buffer;
        rc = front_update(h, encrypt, buffer, &produced, chunk, n);
        if (rc != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "%s", encrypt ? "qx_crypt_encrypt_update failed" : "qx_crypt_decrypt_update failed");
            break;
        }
        // An update that yields nothing is not written. A short write counts as a failure, and the
        // loop ends on rc.
        if (produced > 0 && qx_file_write(out, buffer, static_cast<uint32_t>(produced)) != produced) {
            QX_LOG(QX_LOG_ERROR, fn, "Unable to write output file");
            rc = -1;
        }
    }
    if (rc == 0) {
        // Skipped after a read, cipher or write error, since a closing block would make a cut-off
        // result look complete.
        int produced = sizeof buffer;
        rc = front_final(h, encrypt, buffer, &produced);
        if (rc != 0)
            QX_LOG(QX_LOG_ERROR, fn, "%s", encrypt ? "qx_crypt_encrypt_final failed" : "qx_crypt_decrypt_final failed");
        else if (produced > 0 && qx_file_write(out, buffer, static_cast<uint32_t>(produced)) != produced) {
            QX_LOG(QX_LOG_ERROR, fn, "Unable to write output file");
            rc = -1;
        }
    }
    qx_file_close(in);
    // Closing the output can report a write error that came late, so a failure here spoils an
    // otherwise good run. The input was only read, and its close result is not used.
    if (qx_file_close(out) != 0) rc = -1;
    qx_crypt_free(h);
    return rc;
}

}  // namespace

// Must come before the first update of a message. Calling it again abandons a message in progress
// and begins another.
int qx_crypt_encrypt_init(qx_crypt_handle* h, const unsigned char* key, int key_length, const unsigned char* iv,
                          int iv_length) {
    return front_init(h, true, key, key_length, iv, iv_length);
}
int qx_crypt_decrypt_init(qx_crypt_handle* h, const unsigned char* key, int key_length, const unsigned char* iv,
                          int iv_length) {
    return front_init(h, false, key, key_length, iv, iv_length);
}
// Set *output_length to the capacity before each call, as the previous call has left its byte
// count there. The capacity must cover the input plus 16 bytes for AES-256-CBC.
int qx_crypt_encrypt_update(qx_crypt_handle* h, unsigned char* output, int* output_length, const unsigned char* input,
                            int input_length) {
    return front_update(h, true, output, output_length, input, input_length);
}
int qx_crypt_decrypt_update(qx_crypt_handle* h, unsigned char* output, int* output_length, const unsigned char* input,
                            int input_length) {
    return front_update(h, false, output, output_length, input, input_length);
}
// Pass the place behind the bytes written so far. For AES-256-CBC it adds 1 to 16 bytes of padding
// to fill the last block, so a message of 96 bytes ends up as 112.
int qx_crypt_encrypt_final(qx_crypt_handle* h, unsigned char* output, int* output_length) {
    return front_final(h, true, output, output_length);
}
// A return of 0 says that the padding had the right form, not that the data is unchanged: neither
// cipher here carries a check of its content.
int qx_crypt_decrypt_final(qx_crypt_handle* h, unsigned char* output, int* output_length) {
    return front_final(h, false, output, output_length);
}

// Handles a whole message in one call, including init and final, so it must not be mixed with a
// message begun on the same handle by the step calls.
int qx_crypt_encrypt_buffer(qx_crypt_handle* handle, const unsigned char* key, int key_length,
                            const unsigned char* iv, int iv_length, const unsigned char* input, int input_length,
                            unsigned char* output, int* output_length) {
    return buffer_with_handle(true, handle, key, key_length, iv, iv_length, input, input_length, output,
                              output_length);
}

// The capacity must exceed the result: 112 bytes of AES-256-CBC text need 128 bytes of room, even
// if they decrypt to 100.
int qx_crypt_decrypt_buffer(qx_crypt_handle* handle, const unsigned char* key, int key_length,
                            const unsigned char* iv, int iv_length, const unsigned char* input, int input_length,
                            unsigned char* output, int* output_length) {
    return buffer_with_handle(false, handle, key, key_length, iv, iv_length, input, input_length, output,
                              output_length);
}

// Same capacity rule as the variant with a handle, but the cipher is chosen by id here.
int qx_crypt_encrypt_buffer_oneshot(int cipher_id, const unsigned char* key, int key_length, const unsigned char* iv,
                                    int iv_length, const unsigned char* input, int input_length,
                                    unsigned char* output, int* output_length) {
    return buffer_oneshot(true, cipher_id, key, key_length, iv, iv_length, input, input_length, output,
                          output_length);
}
int qx_crypt_decrypt_buffer_oneshot(int cipher_id, const unsigned char* key, int key_length, const unsigned char* iv,
                                    int iv_length, const unsigned char* input, int input_length,
                                    unsigned char* output, int* output_length) {
    return buffer_oneshot(false, cipher_id, key, key_length, iv, iv_length, input, input_length, output,
                          output_length);
}
// Returns 0 only if the whole input was read, converted and written and the output closed without
// error.
int qx_crypt_encrypt_file_oneshot(int cipher_id, const unsigned char* key, int key_length, const unsigned char* iv,
                                  int iv_length, const char* input_path, const char* output_path) {
    return file_oneshot(true, cipher_id, key, key_length, iv, iv_length, input_path, output_path);
}
// The padding is checked after the earlier blocks have been written, so a wrong key may show up
// only when most of the output file is already there.
int qx_crypt_decrypt_file_oneshot(int cipher_id, const unsigned char* key, int key_length, const unsigned char* iv,
                                  int iv_length, const char* input_path, const char* output_path) {
    return file_oneshot(false, cipher_id, key, key_length, iv, iv_length, input_path, output_path);
}
