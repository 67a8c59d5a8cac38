// The fallback back end of the transport, used when the primary one cannot
// start. It offers fewer operations: no verification or protocol modes, no
// server thumbprint, no failure flags and no URI decoding, and every request
// goes over HTTPS. Most failures are silent.
//
// Server certificates get every check, except that a pinned thumbprint stands
// in for the issuer, name and date checks; a refused certificate or pin fails
// the request with -1 (this back end never answers -2).
#pragma once

#include <cstdint>

#include "libqxtransport/qx_transport.h"

struct qx_transport_wininet_handle;

qx_transport_wininet_handle* qx_transport_wininet_init();
// Fills its slots; 8, 28 to 30 and 32 to 34 stay empty.
void qx_transport_wininet_fill_ops(qx_transport_ops* ops);
void qx_transport_wininet_set_loadable(int loadable);

int qx_transport_wininet_sethttpver(void* h, int version);
int qx_transport_wininet_setconntimeout(void* h, uint32_t seconds);
int qx_transport_wininet_setrecvtimeout(void* h, uint32_t seconds);
int qx_transport_wininet_setsendtimeout(void* h, uint32_t seconds);
int qx_transport_wininet_setpeer(void* h, const char* url);
int qx_transport_wininet_setuseragent(void* h, const char* text);
int qx_transport_wininet_addheader(void* h, const char* line);
int qx_transport_wininet_setcert(void* h, const char* algorithm, const char* thumbprint, int accept_mode);
int qx_transport_wininet_set_certverify_mode(void* h, int mode);
int qx_transport_wininet_set_protocol_mode(void* h, int mode);
int qx_transport_wininet_uriencode(void* h, char* out, const char* in, uint32_t size);
int qx_transport_wininet_uridecode(void* h, char* out, const char* in, uint32_t size);
int qx_transport_wininet_get(void* h, const char* path);
int qx_transport_wininet_post(void* h, const char* path, const void* body, uint32_t length,
                              const char* content_type);
int qx_transport_wininet_probe(void* h, const char* path);
int qx_transport_wininet_get_headers_raw(void* h, char* buffer, uint32_t* size);
int qx_transport_wininet_get_data(void* h, char* buffer, uint32_t* size);
int qx_transport_wininet_get_data_to_file(void* h, const char* path);
int qx_transport_wininet_setproxy(void* h, const char* host, int port);
int qx_transport_wininet_resetproxy(void* h);
int qx_transport_wininet_abort(void* h);
int qx_transport_wininet_free(void* h);

// Proxy strategies, slots 21 to 27.
int qx_transport_wininet_setproxy_none(void* h, const char* url);
int qx_transport_wininet_setproxy_auto(void* h, const char* url);
int qx_transport_wininet_setproxy_autoffhttps(void* h, const char* url);
int qx_transport_wininet_setproxy_autoffhttp(void* h, const char* url);
int qx_transport_wininet_setproxy_autoenvhttps(void* h, const char* url);
int qx_transport_wininet_setproxy_autoenvhttp(void* h, const char* url);
int qx_transport_wininet_setproxy_autoenvall(void* h, const char* url);
