// The primary back end of the transport: every slot of qx_transport_ops, over
// the HTTP engine of this library. One session from init to free (or abort),
// one peer (host and port), one open request at a time, and the response
// headers and body of the last request kept in memory.
//
// Certificate verification modes: 0 tolerates an unknown issuer, a name that
// does not match and dates out of range, and checks nothing more; 1 does the
// same and then requires the pinned thumbprint; 2 (or any other value) applies
// every check, and a refused certificate fails the request with -2. The
// certificate is judged during the handshake, so a refused one (or a pin that
// does not match) sees no byte of the request.
#pragma once

#include <cstdint>

#include "libqxtransport/qx_transport.h"

typedef struct x509_st X509;

struct qx_transport_winhttp_handle;

// Null when the back end cannot start.
qx_transport_winhttp_handle* qx_transport_winhttp_init();
// Fills all 36 slots.
void qx_transport_winhttp_fill_ops(qx_transport_ops* ops);
// A back end made unloadable makes init fail, as a missing system library would.
void qx_transport_winhttp_set_loadable(int loadable);

int qx_transport_winhttp_sethttpver(void* h, int version);
int qx_transport_winhttp_setconntimeout(void* h, uint32_t seconds);
int qx_transport_winhttp_setrecvtimeout(void* h, uint32_t seconds);
int qx_transport_winhttp_setsendtimeout(void* h, uint32_t seconds);
int qx_transport_winhttp_setpeer(void* h, const char* url);
int qx_transport_winhttp_setuseragent(void* h, const char* text);
int qx_transport_winhttp_addheader(void* h, const char* line);
int qx_transport_winhttp_setcert(void* h, const char* algorithm, const char* thumbprint, int accept_mode);
int qx_transport_winhttp_get_cert_thumbprint(void* h, const char** thumbprint, const char** algorithm);
int qx_transport_winhttp_set_certverify_mode(void* h, int mode);
int qx_transport_winhttp_set_protocol_mode(void* h, int mode);
int qx_transport_winhttp_uriencode(void* h, char* out, const char* in, uint32_t size);
int qx_transport_winhttp_uridecode(void* h, char* out, const char* in, uint32_t size);
int qx_transport_winhttp_get(void* h, const char* path);
int qx_transport_winhttp_post(void* h, const char* path, const void* body, uint32_t length,
                              const char* content_type);
int qx_transport_winhttp_probe(void* h, const char* path);
int qx_transport_winhttp_get_headers_raw(void* h, char* buffer, uint32_t* size);
int qx_transport_winhttp_get_data(void* h, char* buffer, uint32_t* size);
int qx_transport_winhttp_get_data_to_file(void* h, const char* path);
int qx_transport_winhttp_setproxy(void* h, const char* host, int port);
int qx_transport_winhttp_resetproxy(void* h);
int qx_transport_winhttp_abort(void* h);
int qx_transport_winhttp_cert_unknownca(void* h);
int qx_transport_winhttp_cert_fatal(void* h);
int qx_transport_winhttp_get_cert_failure_reason(void* h, uint32_t* flags);
int qx_transport_winhttp_free(void* h);

// Keeps a certificate that matched its pin in the user's address book.
int qx_transport_winhttp_import_cert(X509* cert);

// Proxy strategies, slots 21 to 30.
int qx_transport_winhttp_setproxy_none(void* h, const char* url);
int qx_transport_winhttp_setproxy_auto(void* h, const char* url);
int qx_transport_winhttp_setproxy_autoiepac(void* h, const char* url);
int qx_transport_winhttp_setproxy_autoie(void* h, const char* url);
int qx_transport_winhttp_setproxy_autoreg(void* h, const char* url);
int qx_transport_winhttp_setproxy_autoffhttps(void* h, const char* url);
int qx_transport_winhttp_setproxy_autoffhttp(void* h, const char* url);
int qx_transport_winhttp_setproxy_autoenvhttps(void* h, const char* url);
int qx_transport_winhttp_setproxy_autoenvhttp(void* h, const char* url);
int qx_transport_winhttp_setproxy_autoenvall(void* h, const char* url);
