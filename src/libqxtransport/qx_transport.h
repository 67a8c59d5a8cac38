// The HTTP client interface of the procedural layer: plain functions over an
// opaque transport handle.
//
// A handle talks to one peer URL at a time and carries a table of back-end
// operations, filled at init from the primary back end or, when that one
// cannot start, from the fallback. The front end checks arguments, logs, keeps
// what does not depend on the back end (peer and referrer, time-outs, redirect
// count, proxy, the raw and parsed response headers) and sends every network
// operation through the table.
//
// Results are 0 for success and -1 for failure unless a function says
// otherwise; -2 from a request means the server certificate failed
// verification. Time-outs are seconds throughout this interface. A handle is
// used by one thread at a time; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

struct qx_list;

// Copies at most size - 1 bytes of src and always terminates dst when size is
// above 0. Returns the length of src bounded by size; 0 for a null src (which
// copies nothing). A null dst or size 0 copies nothing.
size_t qx_transport_strlcpy(char* dst, const char* src, size_t size);
// The same over UTF-16 text, size in characters.
size_t qx_transport_wcslcpy(char16_t* dst, const char16_t* src, size_t size);
// Characters before a terminator, at most size; 0 for null or size 0.
size_t qx_transport_strnlen(const char* s, size_t size);
size_t qx_transport_wcsnlen(const char16_t* s, size_t size);

enum {
    QX_TRANSPORT_TYPE = 4,  // the only transport type there is
    QX_TRANSPORT_URL_SIZE = 2084,
    QX_TRANSPORT_PROXY_HOST_SIZE = 256,
    QX_TRANSPORT_PROXY_STRATEGIES = 10,
    QX_TRANSPORT_PROXYDETECT_ON_HOST_CHANGE = 2,
};

// Certificate failure flags, as the back ends record them (a bit set).
enum : uint32_t {
    QX_CERT_FLAG_REV_FAILED = 0x1,
    QX_CERT_FLAG_INVALID_CERT = 0x2,
    QX_CERT_FLAG_CERT_REVOKED = 0x4,
    QX_CERT_FLAG_INVALID_CA = 0x8,
    QX_CERT_FLAG_CN_INVALID = 0x10,
    QX_CERT_FLAG_DATE_INVALID = 0x20,
    QX_CERT_FLAG_WRONG_USAGE = 0x40,
    QX_CERT_FLAG_CHANNEL_ERROR = 0x80000000u,
    QX_CERT_FLAGS_FATAL = 0x80000046u,
};

// The back-end operations in slot order (36 slots). Each takes the back end's
// own handle first. A null slot is an operation the back end does not offer.
struct qx_transport_ops {
    int (*sethttpver)(void* backend, int version);                                      // 0
    int (*setconntimeout)(void* backend, uint32_t seconds);                             // 1
    int (*setrecvtimeout)(void* backend, uint32_t seconds);                             // 2
    int (*setsendtimeout)(void* backend, uint32_t seconds);                             // 3
    int (*setpeer)(void* backend, const char* url);                                     // 4
    int (*setuseragent)(void* backend, const char* text);                               // 5
    int (*addheader)(void* backend, const char* line);                                  // 6
    int (*setcert)(void* backend, const char* algorithm, const char* thumbprint, int accept_mode);  // 7
    int (*get_cert_thumbprint)(void* backend, const char** thumbprint, const char** algorithm);      // 8
    int (*set_certverify_mode)(void* backend, int mode);                                // 9
    int (*set_protocol_mode)(void* backend, int mode);                                  // 10
    int (*uriencode)(void* backend, char* out, const char* in, uint32_t size);          // 11
    int (*uridecode)(void* backend, char* out, const char* in, uint32_t size);          // 12
    int (*get)(void* backend, const char* resource);                                    // 13
    int (*post)(void* backend, const char* resource, const void* body, uint32_t length,
                const char* content_type);                                              // 14
    int (*probe)(void* backend, const char* resource);                                  // 15
    int (*get_headers_raw)(void* backend, char* buffer, uint32_t* size);                // 16
    int (*get_data)(void* backend, char* buffer, uint32_t* size);                       // 17
    int (*get_data_to_file)(void* backend, const char* path);                           // 18
    int (*setproxy)(void* backend, const char* host, int port);                         // 19
    int (*resetproxy)(void* backend);                                                   // 20
    int (*setproxy_strategy[QX_TRANSPORT_PROXY_STRATEGIES])(void* backend, const char* peer);  // 21-30
    int (*abort)(void* backend);                                                        // 31
    int (*cert_unknownca)(void* backend);                                               // 32
    int (*cert_fatal)(void* backend);                                                   // 33
    int (*get_cert_failure_reason)(void* backend, uint32_t* flags);                     // 34
    int (*free)(void* backend);                                                         // 35
};
static_assert(sizeof(qx_transport_ops) == 36 * sizeof(void*), "36 back-end slots");

// One heap block, zero-filled at creation. Callers treat it as opaque.
struct qx_transport_handle {
    void* backend;
    char peer[QX_TRANSPORT_URL_SIZE];
    char referrer[QX_TRANSPORT_URL_SIZE];
    char proxy_host[QX_TRANSPORT_PROXY_HOST_SIZE];
    uint16_t proxy_port;
    char* headers_raw;
    uint32_t headers_raw_size;
    qx_list* headers;  // of qx_http_header
    uint32_t conn_timeout;
    uint32_t recv_timeout;
    uint32_t send_timeout;
    int32_t redir_count;
    int32_t proxydetect_mode;
    qx_transport_ops ops;
    uint64_t max_response;  // body bytes a request keeps in memory; 0 = no limit
};

// The certificate facts the pinning thumbprint of the information form is
// computed over: validity as FILETIME values (100 ns since 1601) and the
// subject and issuer texts (narrow, null for none).
struct qx_transport_certinfo {
    uint64_t expiry;
    uint64_t start;
    const char* subject;
    const char* issuer;
};

// The bytes hashed for that thumbprint: 2064 bytes, little-endian, zero-filled.
struct qx_certinfo_record {
    uint8_t expiry[8];
    uint8_t start[8];
    char16_t subject[512];
    char16_t issuer[512];
};
static_assert(sizeof(qx_certinfo_record) == 2064, "the record is 2064 bytes");

// Digest algorithm ids of the certificate-information thumbprint.
enum : uint32_t {
    QX_CALG_MD5 = 0x8003,
    QX_CALG_SHA1 = 0x8004,
};

// ---- life ----------------------------------------------------------------------
qx_transport_handle* qx_transport_init(uint32_t type);
int qx_transport_free(qx_transport_handle* h);
int qx_transport_global_init();
void qx_transport_global_free(uint32_t type);

// ---- settings ------------------------------------------------------------------
int qx_transport_sethttpver(qx_transport_handle* h, int version);
int qx_transport_setconntimeout(qx_transport_handle* h, uint32_t seconds);
int qx_transport_setrecvtimeout(qx_transport_handle* h, uint32_t seconds);
int qx_transport_setsendtimeout(qx_transport_handle* h, uint32_t seconds);
int qx_transport_setredircount(qx_transport_handle* h, int32_t count);
int qx_transport_set_proxydetect_mode(qx_transport_handle* h, int32_t mode);
int qx_transport_setpeer(qx_transport_handle* h, const char* url);
int qx_transport_setuseragent(qx_transport_handle* h, const char* text);
int qx_transport_addheader(qx_transport_handle* h, const char* line);
int qx_transport_setcookie(qx_transport_handle* h, const char* cookie);
int qx_transport_setproxy(qx_transport_handle* h, const char* proxy, uint32_t port);
int qx_transport_resetproxy(qx_transport_handle* h);
int qx_transport_detect_proxy(qx_transport_handle* h);
int qx_transport_setcert(qx_transport_handle* h, const char* algorithm, const char* thumbprint, int accept_mode);
int qx_transport_setcert_byhash(qx_transport_handle* h, const char* text);
int qx_transport_set_certverify_mode(qx_transport_handle* h, int mode);
int qx_transport_set_protocol_mode(qx_transport_handle* h, int mode);
// The most bytes of a response body that later requests on this handle keep
// in memory: a longer body ends the request as a failure (-1), so that a peer
// cannot make the process hold an endless answer. 0 (the default) sets no limit.
int qx_transport_set_max_response_size(qx_transport_handle* h, uint64_t bytes);

// ---- requests and responses -------------------------------------------------------
int qx_transport_get(qx_transport_handle* h, const char* resource);
int qx_transport_post(qx_transport_handle* h, const char* resource, const void* body, uint32_t length,
                      const char* content_type);
int qx_transport_probe(qx_transport_handle* h, const char* resource);
int qx_transport_get_data(qx_transport_handle* h, char* buffer, uint32_t* size);
int qx_transport_get_data_to_file(qx_transport_handle* h, const char* path);
int qx_transport_get_headers_raw(qx_transport_handle* h, char* buffer, uint32_t* size);
int qx_transport_abort(qx_transport_handle* h);

// ---- server certificate of the last request -------------------------------------
int qx_transport_get_cert_thumbprint(qx_transport_handle* h, const char** thumbprint, const char** algorithm);
// 0 when the last request failed with a fatal certificate error, -1 when not.
int qx_transport_cert_fatal(qx_transport_handle* h);
// 0 when an unknown issuer was the only problem, -1 when not; -3 when it
// cannot be asked.
int qx_transport_cert_unknownca(qx_transport_handle* h);
int qx_transport_get_cert_failure_reason(qx_transport_handle* h, uint32_t* flags);

// ---- URI escaping -----------------------------------------------------------------
int qx_transport_uriencode(qx_transport_handle* h, char* out, const char* in, uint32_t size);
int qx_transport_uridecode(qx_transport_handle* h, char* out, const char* in, uint32_t size);

// ---- parsed response headers (-1 for a null handle) ------------------------------
int64_t qx_transport_get_content_length(qx_transport_handle* h);
int qx_transport_get_content_type(qx_transport_handle* h, char* out, uint32_t size);
int qx_transport_get_header(qx_transport_handle* h, const char* name, char* out, uint32_t size);
int qx_transport_get_http_version(qx_transport_handle* h, char* out, uint32_t size);
int qx_transport_get_status_code(qx_transport_handle* h, char* out, uint32_t size);
int qx_transport_is_not_found(qx_transport_handle* h);
int qx_transport_is_success(qx_transport_handle* h);

// ---- certificate-information thumbprint -----------------------------------------
// Upper-case hex of the MD5 (QX_CALG_MD5) or SHA-1 (any other id) digest of
// the record into out (at least 41 bytes).
int qx_transport_certinfo_digest(const qx_certinfo_record* record, char* out, uint32_t algorithm);
// Builds the record from the information, then digests it.
int qx_transport_certinfo_hash(const qx_transport_certinfo* info, char* out, uint32_t algorithm);

// ---- the process-wide single handle --------------------------------------------
// One shared handle with a reference count, for single-threaded use: each
// function calls its namesake on the shared handle.
int qx_transport_init_s(uint32_t type);
int qx_transport_free_s();
int qx_transport_reinit_s(uint32_t type);
int qx_transport_sethttpver_s(int version);
int qx_transport_setconntimeout_s(uint32_t seconds);
int qx_transport_setrecvtimeout_s(uint32_t seconds);
int qx_transport_setsendtimeout_s(uint32_t seconds);
int qx_transport_setredircount_s(int32_t count);
int qx_transport_set_proxydetect_mode_s(int32_t mode);
int qx_transport_setpeer_s(const char* url);
int qx_transport_setuseragent_s(const char* text);
int qx_transport_addheader_s(const char* line);
int qx_transport_setcookie_s(const char* cookie);
int qx_transport_setproxy_s(const char* proxy, uint32_t port);
int qx_transport_resetproxy_s();
int qx_transport_detect_proxy_s();
int qx_transport_setcert_s(const char* algorithm, const char* thumbprint);
int qx_transport_set_certverify_mode_s(int mode);
int qx_transport_get_s(const char* resource);
int qx_transport_post_s(const char* resource, const void* body, uint32_t length, const char* content_type);
int qx_transport_probe_s(const char* resource);
int qx_transport_get_data_s(char* buffer, uint32_t* size);
int qx_transport_get_data_to_file_s(const char* path);
int qx_transport_get_headers_raw_s(char* buffer, uint32_t* size);
int qx_transport_abort_s();
int qx_transport_uriencode_s(char* out, const char* in, uint32_t size);
int qx_transport_uridecode_s(char* out, const char* in, uint32_t size);
int64_t qx_transport_get_content_length_s();
int qx_transport_get_content_type_s(char* out, uint32_t size);
int qx_transport_get_header_s(const char* name, char* out, uint32_t size);
int qx_transport_get_status_code_s(char* out, uint32_t size);
int qx_transport_is_not_found_s();
int qx_transport_is_success_s();
