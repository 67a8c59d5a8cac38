// The process-wide single handle: one shared transport handle with a
// reference count, for single-threaded callers. Nothing here locks.
#include "libcommon/qx_log.h"
#include "libqxtransport/qx_transport.h"

namespace {
qx_transport_handle* g_shared = nullptr;
int32_t g_refcount = 0;
}  // namespace

int qx_transport_init_s(uint32_t type)
{
    if (g_shared) {
        ++g_refcount;
        return 0;
    }
    g_shared = qx_transport_init(type);
    if (!g_shared)
        return -1;
    g_refcount = 1;
    return 0;
}

int qx_transport_free_s()
{
    if (g_refcount < 0) {
        QX_LOG(QX_LOG_DEBUG, "qx_transport_free_s", "refcount less than zero.");
        return -1;
    }
    if (g_refcount == 0)
        return 0;
    if (g_refcount == 1) {
        g_refcount = 0;
        qx_transport_handle* h = g_shared;
        g_shared = nullptr;
        return qx_transport_free(h);
    }
    --g_refcount;
    return 0;
}

int qx_transport_reinit_s(uint32_t type)
{
    qx_transport_free_s();
    return qx_transport_init_s(type) == 0 ? 0 : -1;
}

int qx_transport_sethttpver_s(int v) { return qx_transport_sethttpver(g_shared, v); }
int qx_transport_setconntimeout_s(uint32_t s) { return qx_transport_setconntimeout(g_shared, s); }
int qx_transport_setrecvtimeout_s(uint32_t s) { return qx_transport_setrecvtimeout(g_shared, s); }
int qx_transport_setsendtimeout_s(uint32_t s) { return qx_transport_setsendtimeout(g_shared, s); }
int qx_transport_setredircount_s(int32_t c) { return qx_transport_setredircount(g_shared, c); }
int qx_transport_set_proxydetect_mode_s(int32_t m) { return qx_transport_set_proxydetect_mode(g_shared, m); }
int qx_transport_setpeer_s(const char* url) { return qx_transport_setpeer(g_shared, url); }
int qx_transport_setuseragent_s(const char* text) { return qx_transport_setuseragent(g_shared, text); }
int qx_transport_addheader_s(const char* line) { return qx_transport_addheader(g_shared, line); }
int qx_transport_setcookie_s(const char* cookie) { return qx_transport_setcookie(g_shared, cookie); }
int qx_transport_setproxy_s(const char* proxy, uint32_t port) { return qx_transport_setproxy(g_shared, proxy, port); }
int qx_transport_resetproxy_s() { return qx_transport_resetproxy(g_shared); }
int qx_transport_detect_proxy_s() { return qx_transport_detect_proxy(g_shared); }
int qx_transport_setcert_s(const char* algorithm, const char* thumbprint)
{
    return qx_transport_setcert(g_shared, algorithm, thumbprint, 0);
}
int qx_transport_set_certverify_mode_s(int mode) { return qx_transport_set_certverify_mode(g_shared, mode); }
int qx_transport_get_s(const char* resource) { return qx_transport_get(g_shared, resource); }
int qx_transport_post_s(const char* resource, const void* body, uint32_t length, const char* content_type)
{
    return qx_transport_post(g_shared, resource, body, length, content_type);
}
int qx_transport_probe_s(const char* resource) { return qx_transport_probe(g_shared, resource); }
int qx_transport_get_data_s(char* buffer, uint32_t* size) { return qx_transport_get_data(g_shared, buffer, size); }
int qx_transport_get_data_to_file_s(const char* path) { return qx_transport_get_data_to_file(g_shared, path); }
int qx_transport_get_headers_raw_s(char* buffer, uint32_t* size)
{
    return qx_transport_get_headers_raw(g_shared, buffer, size);
}
int qx_transport_abort_s() { return qx_transport_abort(g_shared); }
int qx_transport_uriencode_s(char* out, const char* in, uint32_t size)
{
    return qx_transport_uriencode(g_shared, out, in, size);
}
int qx_transport_uridecode_s(char* out, const char* in, uint32_t size)
{
    return qx_transport_uridecode(g_shared, out, in, size);
}
int64_t qx_transport_get_content_length_s() { return qx_transport_get_content_length(g_shared); }
int qx_transport_get_content_type_s(char* out, uint32_t size) { return qx_transport_get_content_type(g_shared, out, size); }
int qx_transport_get_header_s(const char* name, char* out, uint32_t size)
{
    return qx_transport_get_header(g_shared, name, out, size);
}
int qx_transport_get_status_code_s(char* out, uint32_t size) { return qx_transport_get_status_code(g_shared, out, size); }
int qx_transport_is_not_found_s() { return qx_transport_is_not_found(g_shared); }
int qx_transport_is_success_s() { return qx_transport_is_success(g_shared); }
