// The primary back end's own handle, shared by its source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "libqxtransport/qx_transport_curl.h"
#include "libqxtransport/qx_transport_winhttp.h"

enum {
    QX_WINHTTP_KIND_GET = 1,
    QX_WINHTTP_KIND_POST = 2,
    QX_WINHTTP_KIND_HEAD = 3,
    QX_WINHTTP_TEXT_SIZE = 512,
    QX_WINHTTP_EXTRA_HEADERS_SIZE = 1000,
};

struct qx_transport_winhttp_handle {
    qxt::Session session;    // open from init to free or abort
    bool connection = false;  // a peer is set
    bool request = false;     // a request is open (kept for the next of its kind)
    int32_t certverify_mode = 2;
    int32_t protocol_mode = 1;  // 1 = HTTPS
    char pinned_thumbprint[QX_WINHTTP_TEXT_SIZE] = {};
    char pinned_algorithm[QX_WINHTTP_TEXT_SIZE] = {};
    int32_t accept_mode = 0;
    char server_thumbprint[QX_WINHTTP_TEXT_SIZE] = {};
    char server_algorithm[QX_WINHTTP_TEXT_SIZE] = {};
    uint32_t cert_failure_flags = 0;
    char host[QX_TRANSPORT_URL_SIZE] = {};
    uint16_t port = 443;
    char path[QX_TRANSPORT_URL_SIZE] = {};
    int32_t request_kind = 0;
    char extra_headers[QX_WINHTTP_EXTRA_HEADERS_SIZE] = {};  // lines, each ended by a line feed
    char proxy_host[QX_TRANSPORT_PROXY_HOST_SIZE] = {};
    int32_t proxy_port = 0;
    std::string headers;  // raw response headers of the last request
    std::string body;     // its body (empty after a probe)
    std::atomic<bool> abort_pending{false};
};
