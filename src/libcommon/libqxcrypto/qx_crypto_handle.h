// The front-end handles of the crypto families share one shape: a zero-filled
// heap record whose field `ctx` holds the back-end context and whose
// `free_ctx` releases it, the operations in between.
#pragma once

#include <cstdlib>

#include "libcommon/qx_log.h"

// A new handle over the back-end context that `bind` gives; null after the
// family's lines when either cannot be had. The caller fills the operations.
template <typename Handle, typename Bind>
Handle* qx_crypto_handle_new(const char* fn, Bind bind) {
    auto* h = static_cast<Handle*>(calloc(1, sizeof(Handle)));
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "memory allocation failure");
        QX_LOG(QX_LOG_ERROR, fn, "initialization failed");
        return nullptr;
    }
    h->ctx = bind();
    if (!h->ctx) {
        QX_LOG(QX_LOG_ERROR, fn, "initialization failed");
        free(h);
        return nullptr;
    }
    return h;
}

// One operation through a handle (`member` names it), logged as every family
// logs it: "invalid input" for a missing handle or arguments (`args_ok`
// false), "not initialized" for a handle without back end or operation, each
// followed by `failed`; else what `call` gives the operation, followed by
// `failed` when that is not 0.
template <typename Handle, typename Op, typename Call>
int qx_crypto_handle_step(const char* fn, const char* failed, Handle* h, bool args_ok, Op Handle::*member, Call call) {
    if (!h || !args_ok) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid input");
        QX_LOG(QX_LOG_ERROR, fn, "%s", failed);
        return -1;
    }
    Op op = h->*member;
    if (!h->ctx || !op) {
        QX_LOG(QX_LOG_ERROR, fn, "not initialized");
        QX_LOG(QX_LOG_ERROR, fn, "%s", failed);
        return -1;
    }
    int rc = call(op);
    if (rc != 0) QX_LOG(QX_LOG_ERROR, fn, "%s", failed);
    return rc;
}

// Releases the back-end context and the handle: 0, or -1 for no handle.
template <typename Handle>
int qx_crypto_handle_free(const char* fn, Handle* h) {
    if (!h) {
        QX_LOG(QX_LOG_ERROR, fn, "invalid handle");
        return -1;
    }
    if (h->free_ctx) h->free_ctx(h->ctx);
    free(h);
    QX_LOG(QX_LOG_TRACE, fn, "de-initialization done");
    return 0;
}
