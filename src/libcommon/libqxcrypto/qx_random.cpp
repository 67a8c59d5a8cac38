// Random bytes.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "libcommon/libqxcrypto/qx_crypto_handle.h"
#include "libcommon/libqxcrypto/qx_crypto_openssl.h"
#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_log.h"

// A random source: a context and the functions that work on it. qx_random_int and qx_random_buffer
// go through these pointers without naming the backend, and the void* parameters let the OpenSSL
// functions be stored without casts.
struct qx_random_handle {
    void* ctx;
    int (*get_int)(void*, uint32_t*);
    int (*get_buffer)(void*, unsigned char*, int);
    void (*free_ctx)(void*);
};

qx_random_openssl_ctx* qx_random_init_openssl(int method) {
    static const char* fn = "qx_random_init_openssl";
    // This function reads ctx->library without setting it: qx_openssl_bind is given the member's
    // offset and has to have filled it by the time it returns.
    auto* ctx = static_cast<qx_random_openssl_ctx*>(
        qx_openssl_bind(fn, sizeof(qx_random_openssl_ctx), offsetof(qx_random_openssl_ctx, library), "qx_dl_load failed"));
    if (!ctx) return nullptr;
    const qx_openssl_entry entries[] = {{"RAND_pseudo_bytes", &ctx->RAND_pseudo_bytes, nullptr},
                                        {"RAND_bytes", &ctx->RAND_bytes, nullptr}};
    // On failure the context is released through the normal free function, which lets go of the
    // library and then the memory. That memory ends in free(), so it must come from the malloc
    // family.
    if (qx_openssl_resolve_all(fn, ctx->library, entries, std::size(entries), "unable to get func ") != 0) {
        qx_random_free_openssl(ctx);
        return nullptr;
    }
    ctx->method = method;
    return ctx;
}

void qx_random_free_openssl(void* p) {
    auto* ctx = static_cast<qx_random_openssl_ctx*>(p);
    if (!ctx) return;
    if (ctx->library) qx_dl_free(ctx->library);
    free(ctx);
}

int qx_random_buffer_openssl(void* p, unsigned char* buffer, int length) {
    static const char* fn = "qx_random_buffer_openssl";
    auto* ctx = static_cast<qx_random_openssl_ctx*>(p);
    if (!ctx || !ctx->RAND_bytes) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid handle or function pointer");
        return -1;
    }
    // A negative length, which qx_random_buffer does not check, is refused here; a length of 0
    // goes on to RAND_bytes.
    if (!buffer || length < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid Input");
        return -1;
    }
    // RAND_bytes reports success only as 1. Both 0 and -1 are failures, and the buffer's content
    // must not be used after them.
    if (ctx->RAND_bytes(buffer, length) != 1) {
        QX_LOG(QX_LOG_ERROR, fn, "RAND_bytes failed.");
        return -1;
    }
    return 0;
}

int qx_random_int_openssl(void* p, uint32_t* value) {
    static const char* fn = "qx_random_int_openssl";
    auto* ctx = static_cast<qx_random_openssl_ctx*>(p);
    if (!ctx || !ctx->RAND_pseudo_bytes) {
        QX_LOG(QX_LOG_ERROR, fn, "Handle or function pointers corrupt");
        return -1;
    }
    if (!value) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    // Drawn into a local first, so *value keeps its old content when the generator fails.
    uint32_t cell = static_cast<uint32_t>(ctx->method);
    // In the crypto library RAND_pseudo_bytes is the strong generator itself.
    if (ctx->RAND_pseudo_bytes(reinterpret_cast<unsigned char*>(&cell), sizeof cell) <= 0) {
        QX_LOG(QX_LOG_ERROR, fn, "RAND_pseudo_bytes failed");
        return -1;
    }
    *value = cell;
    return 0;
}

qx_random_handle* qx_random_init(int method) {
    static const char* fn = "qx_random_init";
    // The context comes from the lambda handed to qx_crypto_handle_new, which leaves only the
    // three functions to set here. A new backend would need its own function for each of them.
    auto* h = qx_crypto_handle_new<qx_random_handle>(fn, [&] { return qx_random_init_openssl(method); });
    if (!h) return nullptr;
    h->get_int = qx_random_int_openssl;
    h->get_buffer = qx_random_buffer_openssl;
    h->free_ctx = qx_random_free_openssl;
    QX_LOG(QX_LOG_TRACE, fn, "initialization done");
    return h;
}

int qx_random_free(qx_random_handle* h) {
    static const char* fn = "qx_random_free";
    QX_LOG(QX_LOG_TRACE, fn, "de-initialization");
    return qx_crypto_handle_free(fn, h);
}

int qx_random_int(qx_random_handle* h, uint32_t* value) {
    static const char* fn = "qx_random_int";
    QX_LOG(QX_LOG_TRACE, fn, "getting random number");
    if (!h || !value) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    // A missing context or function counts as a failed draw and gives the same -1.
    if (!h->ctx || !h->get_int || h->get_int(h->ctx, value) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "failed");
        return -1;
    }
    QX_LOG(QX_LOG_TRACE, fn, "done");
    return 0;
}

int qx_random_buffer(qx_random_handle* h, unsigned char* buffer, int length) {
    static const char* fn = "qx_random_buffer";
    if (!h || !buffer) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    if (!h->ctx || !h->get_buffer || h->get_buffer(h->ctx, buffer, length) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "failed");
        return -1;
    }
    return 0;
}

// Makes a handle for a single number and frees it again. The result is -1 also when only the
// freeing failed, although *value has been written by then, so callers go by the return code and
// not by the value.
int qx_random_int_oneshot(int method, uint32_t* value) {
    static const char* fn = "qx_random_int_oneshot";
    if (!value) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        return -1;
    }
    qx_random_handle* h = qx_random_init(method);
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to obtain handle");
        return -1;
    }
    int rc = 0;
    // A failed draw does not return at once, because the handle still has to be freed.
    if (qx_random_int(h, value) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "qx_random_int failed");
        rc = -1;
    }
    if (qx_random_free(h) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "qx_random_free failed");
        rc = -1;
    }
    return rc;
}

// Sets up a whole handle for one buffer. A caller that draws often can keep a handle from
// qx_random_init and use qx_random_buffer, which does not set up OpenSSL again.
int qx_random_buffer_oneshot(int method, unsigned char* buffer, int length) {
    static const char* fn = "qx_random_buffer_oneshot";
    if (!buffer) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid input");
        return -1;
    }
    qx_random_handle* h = qx_random_init(method);
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to obtain handle");
        return -1;
    }
    int rc = 0;
    // Calls the backend directly instead of through qx_random_buffer. A null context is still
    // caught, by qx_random_buffer_openssl, which then gives -1.
    if (!h->get_buffer || h->get_buffer(h->ctx, buffer, length) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, " qx_random_buffer failed");
        rc = -1;
    }
    if (qx_random_free(h) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "qx_random_free failed");
        rc = -1;
    }
    return rc;
}
