// The certificate context and its property lists.
#include "libcert/cert.h"

#include "libcert/cert_internal.h"
#include "libcommon/qx_list.h"
#include "libcommon/qx_log.h"

cert_ctx* cert_init() {
    static const char* fn = "cert_init";
    QX_LOG(QX_LOG_DEBUG, fn, "initializing certificate subsystem ... ");
    auto ctx = static_cast<cert_ctx*>(qx_malloc(sizeof(cert_ctx)));
    if (!ctx) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to allocate memory");
        return nullptr;
    }
    ctx->moz = nullptr;
    ctx->capi = nullptr;
    if (moz_init(ctx) == 0)
        QX_LOG(QX_LOG_INFO, fn, "mozilla cert store enabled");
    else
        QX_LOG(QX_LOG_WARN, fn, "failed to initialize mozilla certificates");
    if (capi_init(ctx) == 0)
        QX_LOG(QX_LOG_INFO, fn, "capi cert store enabled");
    else
        QX_LOG(QX_LOG_WARN, fn, "failed to initialize capi certificates");
    QX_LOG(QX_LOG_DEBUG, fn, "initializing certificate subsystem ... done ");
    return ctx;
}

void cert_free(cert_ctx* ctx) {
    static const char* fn = "cert_free";
    if (!ctx) return;
    if (ctx->moz) {
        QX_LOG(QX_LOG_DEBUG, fn, "freeing mozilla certificate module");
        moz_free(ctx);
    }
    if (ctx->capi) {
        QX_LOG(QX_LOG_DEBUG, fn, "freeing capi certificate module");
        capi_free(ctx);
    }
    qx_free(ctx);
    QX_LOG(QX_LOG_DEBUG, fn, "certificate subsystem freed");
}

qx_list* cert_get_root_certs_prop_list(cert_ctx* ctx) {
    if (!ctx) return nullptr;
    qx_list* moz = ctx->moz ? moz_get_root_list(ctx->moz) : nullptr;
    qx_list* capi = ctx->capi ? capi_get_root_list(ctx->capi) : nullptr;
    return qx_list_merge(moz, capi);
}

qx_list* cert_get_user_certs_prop_list(cert_ctx* ctx) {
    if (!ctx) return nullptr;
    qx_list* moz = ctx->moz ? moz_get_user_list(ctx->moz) : nullptr;
    qx_list* capi = ctx->capi ? capi_get_user_list(ctx->capi) : nullptr;
    return qx_list_merge(moz, capi);
}

qx_list* cert_get_all_certs_prop_list(cert_ctx* ctx) {
    if (!ctx) return nullptr;
    return qx_list_merge(cert_get_root_certs_prop_list(ctx), cert_get_user_certs_prop_list(ctx));
}

namespace {

qx_list* oneshot(const char* fn, qx_list* (*get)(cert_ctx*)) {
    cert_ctx* ctx = cert_init();
    if (!ctx) {
        QX_LOG(QX_LOG_ERROR, fn, "cert init failed.");
        return nullptr;
    }
    qx_list* list = get(ctx);
    cert_free(ctx);
    return list;
}

}  // namespace

qx_list* cert_get_root_certs_prop_list_onseshot() {
    return oneshot("cert_get_root_certs_prop_list_onseshot", cert_get_root_certs_prop_list);
}

qx_list* cert_get_user_certs_prop_list_onseshot() {
    return oneshot("cert_get_user_certs_prop_list_onseshot", cert_get_user_certs_prop_list);
}

qx_list* cert_get_all_certs_prop_list_onseshot() {
    return oneshot("cert_get_all_certs_prop_list_onseshot", cert_get_all_certs_prop_list);
}

int cert_get_hash(cert_ctx* ctx, const void* cert, char* out, uint32_t size) {
    if (!ctx || !cert || !out || size == 0) {
        QX_LOG(QX_LOG_ERROR, "cert_get_hash", "Improper inputs");
        return -1;
    }
    return -1;
}

int cert_get_verification_result(cert_ctx* ctx, const void* cert, int32_t* result) {
    if (!ctx || !cert || !result) {
        QX_LOG(QX_LOG_ERROR, "cert_get_verification_result", "improper inputs");
        return -1;
    }
    return -1;
}

void cert_props_free_element(void* props) { cert_props_free(static_cast<cert_props*>(props)); }
