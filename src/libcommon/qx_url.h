// Taking URLs apart and putting them together for the HTTP side: host, port,
// path, user and password, IPv6 tests, the kind of a URL, https URLs and
// redirect targets. Works on narrow texts by markers, without decoding.
//
// The authority (user part, host, port) ends at the first "/", "?" or "#"
// after the scheme, so nothing in the path or query can change the host or
// the port that a request goes to.
#pragma once

#include <cstddef>
#include <cstdint>

// Work buffer sizes, terminator included.
enum {
    QX_URL_HOST_MAX = 256,
    QX_URL_MAX = 2084,
    QX_URL_PATH_MAX = 4096,
};

int qx_url_gethost(char* out, size_t size, const char* url);
int qx_url_gethost_len(const char* url);
int qx_url_getport(const char* url);
int qx_url_getpath(char* out, size_t size, const char* url);
int qx_url_getuser(char* out, size_t size, const char* url);
int qx_url_getpassword(char* out, size_t size, const char* url);
int qx_url_get_filename(char* out, size_t size, const char* url);

int qx_is_ipv6_url(const char* url);
int qx_is_ipv6_addr(const char* host);

int qx_url_is_http(const char* text);
int qx_url_is_https(const char* text);
int qx_url_is_web(const char* text);
int qx_url_is_abs_path(const char* text);
int qx_url_is_relative(const char* text);

int qx_url_build_https(char* out, size_t size, const char* host, uint16_t port, const char* path);
size_t qx_url_build_https_len(const char* host, uint16_t port, const char* path);
int qx_url_make_https(char* out, size_t size, const char* url);
int qx_url_resolve(char* out, size_t size, const char* current, const char* location);
