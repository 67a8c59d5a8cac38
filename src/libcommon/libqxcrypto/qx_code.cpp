// Base64 through the crypto library's Base64 filter, one line without breaks.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <openssl/buffer.h>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "libcommon/libqxcrypto/qx_crypto_handle.h"
#include "libcommon/libqxcrypto/qx_crypto_openssl.h"
#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_log.h"

namespace {
// Encodes and decodes Base64 in memory by chaining OpenSSL's Base64 filter to a memory BIO. A
// handle carries a context with the looked-up library functions and the filter method;
// qx_code_init makes it, run_step sends each call through it, and the one-shots wrap init, one
// step and free. Encoding writes into the chain, flushes it and copies the sink's buffer out,
// while decoding reads the text through the chain into the caller's buffer. A null output turns
// either direction into a size query. Each conversion builds and frees its own chain, so no data
// carries over between calls.
constexpr int kNoNewline = 0x100;  // BIO_FLAGS_BASE64_NO_NL
constexpr int kCtrlFlush = 11;     // BIO_CTRL_FLUSH
constexpr int kCtrlGetMem = 115;   // BIO_C_GET_BUF_MEM_PTR

// Gives the Base64 filter its flag for one line without breaks and pushes it
// onto `end` (the memory sink or source); null after freeing both.
BIO* push_filter(qx_code_openssl_ctx* ctx, const char* fn, BIO* b64, BIO* end) {
    // Without this flag the encoder breaks its text into lines of 64 characters, which would make
    // it longer than the size the encoder reports, and the decoder expects line ends.
    ctx->BIO_set_flags(b64, kNoNewline);
    if (!ctx->BIO_test_flags(b64, kNoNewline)) {
        QX_LOG(QX_LOG_ERROR, fn, "BIO_set_flags failed");
    } else if (BIO* chain = ctx->BIO_push(b64, end)) {
        // The chain's head is the filter with `end` linked behind it, so one BIO_free_all on the
        // head releases both.
        return chain;
    } else {
        QX_LOG(QX_LOG_ERROR, fn, "BIO_push failed");
    }
    // The two are not linked on this path, so freeing one would not reach the other. Callers must
    // not free them again after a null result.
    ctx->BIO_free_all(b64);
    ctx->BIO_free_all(end);
    return nullptr;
}

}  // namespace

// The context is untyped and reached through these pointers, which is why the functions stored
// here take a void pointer and cast it back themselves.
struct qx_code_handle {
    void* ctx;
    int (*encode)(void*, const unsigned char*, int, unsigned char*, int*);
    int (*decode)(void*, const unsigned char*, int, unsigned char*, int*);
    void (*free_ctx)(void*);
};

qx_code_openssl_ctx* qx_code_init_openssl(int method) {
    static const char* fn = "qx_code_init_openssl";
    auto* ctx = static_cast<qx_code_openssl_ctx*>(
        qx_openssl_bind(fn, sizeof(qx_code_openssl_ctx), offsetof(qx_code_openssl_ctx, library), "qx_dl_load failed"));
    if (!ctx) return nullptr;
    // The rows carry no message of their own; a common prefix is passed to the resolver instead.
    const qx_openssl_entry entries[] = {
        {"BIO_new", &ctx->BIO_new, nullptr},
        {"BIO_free_all", &ctx->BIO_free_all, nullptr},
        {"BIO_push", &ctx->BIO_push, nullptr},
        {"BIO_write", &ctx->BIO_write, nullptr},
        {"BIO_s_mem", &ctx->BIO_s_mem, nullptr},
        {"BIO_f_base64", &ctx->BIO_f_base64, nullptr},
        {"BIO_ctrl", &ctx->BIO_ctrl, nullptr},
        {"BIO_new_mem_buf", &ctx->BIO_new_mem_buf, nullptr},
        {"BIO_read", &ctx->BIO_read, nullptr},
        {"BIO_set_flags", &ctx->BIO_set_flags, nullptr},
        {"BIO_test_flags", &ctx->BIO_test_flags, nullptr},
    };
    if (qx_openssl_resolve_all(fn, ctx->library, entries, std::size(entries), "unable to get func ") != 0) {
        qx_code_free_openssl(ctx);
        return nullptr;
    }
    // The method is looked at after the library has been bound, so a refusal has to release the
    // whole context.
    if (method != QX_CODE_BASE64) {
        QX_LOG(QX_LOG_WARN, fn, "unsupported coding method given");
        qx_code_free_openssl(ctx);
        return nullptr;
    }
    QX_LOG(QX_LOG_TRACE, fn, "coding base64");
    // The filter method is fetched once and reused for each conversion. It belongs to the library
    // and is valid only while the context holds that library.
    ctx->filter = ctx->BIO_f_base64();
    ctx->line_mode = 0;
    return ctx;
}

void qx_code_free_openssl(void* p) {
    auto* ctx = static_cast<qx_code_openssl_ctx*>(p);
    if (!ctx) return;
    if (ctx->library) qx_dl_free(ctx->library);
    free(ctx);
}

// Accepts an empty input, unlike the front end, which refuses a length of 0 before it gets here.
int qx_code_encode_openssl(void* p, const unsigned char* input, int input_length, unsigned char* output,
                           int* output_length) {
    static const char* fn = "qx_code_encode_openssl";
    auto* ctx = static_cast<qx_code_openssl_ctx*>(p);
    if (!ctx || !ctx->filter || !ctx->BIO_s_mem || !ctx->BIO_new || !ctx->BIO_push || !ctx->BIO_write ||
        !ctx->BIO_ctrl || !ctx->BIO_free_all) {
        QX_LOG(QX_LOG_ERROR, fn, "Handle or function pointers corrupt");
        return -1;
    }
    if (!input || !output_length || input_length < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "input or output pointers invalid");
        return -1;
    }
    // Each started group of 3 bytes becomes 4 characters: 10 bytes give (10 + 2) / 3 = 4 groups,
    // so 16 characters. No room is counted for a terminating zero, and none is written.
    if (!output) {
        *output_length = static_cast<int>(4 * ((static_cast<long long>(input_length) + 2) / 3));
        return 0;
    }
    const BIO_METHOD* mem_method = ctx->BIO_s_mem();
    if (!mem_method) {
        QX_LOG(QX_LOG_ERROR, fn, "BIO_s_mem failed");
        return -1;
    }
    BIO* b64 = ctx->BIO_new(ctx->filter);
    if (!b64) {
        QX_LOG(QX_LOG_ERROR, fn, "BIO_new failed - bioCmd");
        return -1;
    }
    BIO* mem = ctx->BIO_new(mem_method);
    if (!mem) {
        QX_LOG(QX_LOG_ERROR, fn, "BIO_new failed - bmem");
        // Until push_filter has linked them, each BIO has to be freed on its own.
        ctx->BIO_free_all(b64);
        return -1;
    }
    BIO* chain = push_filter(ctx, fn, b64, mem);
    if (!chain) return -1;
    // A write or flush that fails leaves a partial text: that is a failure,
    // never an encoding.
    if (ctx->BIO_write(chain, input, input_length) != input_length) {
        QX_LOG(QX_LOG_WARN, fn, "BIO_write wrote no data");
        ctx->BIO_free_all(chain);
        return -1;
    }
    // The filter holds back a last group of fewer than 3 bytes until it is flushed. Of 10 bytes,
    // the tenth comes out only here, as 4 characters ending in "==".
    if (ctx->BIO_ctrl(chain, kCtrlFlush, 0, nullptr) != 1) {
        QX_LOG(QX_LOG_WARN, fn, "BIO_flush failed");
        ctx->BIO_free_all(chain);
        return -1;
    }
    BUF_MEM* buffer = nullptr;
    // The filter passes this request on to the memory sink. The buffer still belongs to the sink,
    // so it must be copied before the chain is freed.
    if (ctx->BIO_ctrl(chain, kCtrlGetMem, 0, &buffer) != 1 || !buffer) {
        QX_LOG(QX_LOG_WARN, fn, "BIO_ctrl failed");
        ctx->BIO_free_all(chain);
        return -1;
    }
    // A negative capacity turns into a huge value in the cast and passes the first test, so the
    // second one catches it. Nothing has been copied and *output_length is unchanged when this
    // fails.
    if (static_cast<size_t>(*output_length) < buffer->length || *output_length < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Final buffer smaller than output");
        ctx->BIO_free_all(chain);
        return -1;
    }
    memcpy(output, buffer->data, buffer->length);
    *output_length = static_cast<int>(buffer->length);
    ctx->BIO_free_all(chain);
    return 0;
}

int qx_code_decode_openssl(void* p, const unsigned char* input, int input_length, unsigned char* output,
                           int* output_length) {
    static const char* fn = "qx_code_decode_openssl";
    auto* ctx = static_cast<qx_code_openssl_ctx*>(p);
    if (!ctx || !ctx->filter || !ctx->BIO_new_mem_buf || !ctx->BIO_new || !ctx->BIO_set_flags ||
        !ctx->BIO_test_flags || !ctx->BIO_push || !ctx->BIO_read || !ctx->BIO_free_all) {
        QX_LOG(QX_LOG_ERROR, fn, "Handle or function pointers corrupt");
        return -1;
    }
    if (!input || !output_length || input_length < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "input or output pointers invalid");
        return -1;
    }
    // The answer is an upper bound, as padding is not taken off: "QUJDRA==" has 8 characters and
    // gives 6, while it decodes to the 4 bytes "ABCD".
    if (!output) {
        QX_LOG(QX_LOG_DEBUG, fn, "coding size requested");
        *output_length = 3 * (input_length / 4);
        return 0;
    }
    // *output_length serves as capacity first and as result last, so the capacity is kept aside. A
    // negative one gives -8 before any BIO exists.
    int capacity = *output_length;
    if (capacity < 0) return -8;
    // The source reads the caller's text in place, so the input must stay unchanged until the
    // chain is freed.
    BIO* mem = ctx->BIO_new_mem_buf(input, input_length);
    if (!mem) {
        QX_LOG(QX_LOG_ERROR, fn, "BIO_new_mem_buf failed");
        return -1;
    }
    BIO* b64 = ctx->BIO_new(ctx->filter);
    if (!b64) {
        QX_LOG(QX_LOG_ERROR, fn, "BIO_new failed");
        ctx->BIO_free_all(mem);
        return -1;
    }
    BIO* chain = push_filter(ctx, fn, b64, mem);
    if (!chain) return -1;
    // Never more than the caller's capacity; data that does not fit is an
    // error, not a silent cut.
    int total = 0;
    // One read may deliver just a part of the data, so reading goes on behind what is already
    // there until the buffer is full or a read yields nothing.
    while (total < capacity) {
        int n = ctx->BIO_read(chain, output + total, capacity - total);
        if (n <= 0) break;
        total += n;
    }
    // A full buffer may mean an exact fit or more to come, and reading one byte further decides
    // it. With a capacity of 3 and a text of 4 bytes, the probe gets the fourth and the call
    // returns -8; *output_length is then left as it was.
    if (total == capacity) {
        unsigned char probe;
        if (ctx->BIO_read(chain, &probe, 1) > 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Output buffer too small");
            ctx->BIO_free_all(chain);
            return -8;
        }
    }
    if (total == 0) QX_LOG(QX_LOG_WARN, fn, "BIO_read read no data");
    *output_length = total;
    ctx->BIO_free_all(chain);
    return 0;
}

// Null when the method is unsupported or the library cannot be bound. The caller releases the
// handle with qx_code_free.
qx_code_handle* qx_code_init(int method) {
    static const char* fn = "qx_code_init";
    auto* h = qx_crypto_handle_new<qx_code_handle>(fn, [&] { return qx_code_init_openssl(method); });
    if (!h) return nullptr;
    h->encode = qx_code_encode_openssl;
    h->decode = qx_code_decode_openssl;
    h->free_ctx = qx_code_free_openssl;
    QX_LOG(QX_LOG_TRACE, fn, "initialization done");
    return h;
}

int qx_code_free(qx_code_handle* h) { return qx_crypto_handle_free("qx_code_free", h); }

namespace {

// Picks the direction by a pointer to the handle's member and leaves the call to the shared
// helper. The condition does not ask for an output, so size queries pass.
int run_step(qx_code_handle* h, bool encode, const unsigned char* input, int input_length, unsigned char* output,
             int* output_length) {
    return qx_crypto_handle_step(encode ? "qx_code_encode" : "qx_code_decode",
                                 encode ? "encoding failed" : "decoding failed", h,
                                 input && output_length && input_length > 0,
                                 encode ? &qx_code_handle::encode : &qx_code_handle::decode,
                                 [&](auto op) { return op(h->ctx, input, input_length, output, output_length); });
}

// Binds and releases the library for one conversion. Asking for the size and then converting does
// that twice, so a caller with much to convert does better with a handle.
int oneshot(int method, bool encode, const unsigned char* input, int input_length, unsigned char* output,
            int* output_length) {
    const char* fn = encode ? "qx_code_encode_buffer_oneshot" : "qx_code_decode_buffer_oneshot";
    // Checked before the handle is made, so that bad arguments do not cost a library load.
    if (!input || !output_length || input_length <= 0) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    qx_code_handle* h = qx_code_init(method);
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to obtain handle");
        return -1;
    }
    int rc = run_step(h, encode, input, input_length, output, output_length);
    if (rc != 0) QX_LOG(QX_LOG_ERROR, fn, "%s", encode ? "qx_code_encode failed" : "qx_code_decode failed");
    qx_code_free(h);
    return rc;
}

}  // namespace

// With a null output this stores the exact text length in *output_length and returns 0, ready for
// a second call with a buffer.
int qx_code_encode(qx_code_handle* h, const unsigned char* input, int input_length, unsigned char* output,
                   int* output_length) {
    return run_step(h, true, input, input_length, output, output_length);
}

// Size the buffer with a null output first, or expect -8 when the decoded data is longer than the
// capacity given.
int qx_code_decode(qx_code_handle* h, const unsigned char* input, int input_length, unsigned char* output,
                   int* output_length) {
    return run_step(h, false, input, input_length, output, output_length);
}

int qx_code_encode_buffer_oneshot(int method, const unsigned char* input, int input_length, unsigned char* output,
                                  int* output_length) {
    return oneshot(method, true, input, input_length, output, output_length);
}

int qx_code_decode_buffer_oneshot(int method, const unsigned char* input, int input_length, unsigned char* output,
                                  int* output_length) {
    return oneshot(method, false, input, input_length, output, output_length);
}
