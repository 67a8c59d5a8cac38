// The fallback back end's own handle, shared by its source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "libqxtransport/qx_transport_curl.h"
#include "libqxtransport/qx_transport_wininet.h"

struct qx_transport_wininet_handle {
    qxt::Session session;
    bool connection = false;
    bool request = false;
    char pinned_thumbprint[512] = {};
    char pinned_algorithm[512] = {};
    char host[QX_TRANSPORT_URL_SIZE] = {};
    uint16_t port = 443;
    char path[QX_TRANSPORT_URL_SIZE] = {};
    int32_t request_kind = 0;
    char extra_headers[1000] = {};  // lines, each ended by CR LF
    char proxy_host[QX_TRANSPORT_PROXY_HOST_SIZE] = {};
    int32_t proxy_port = 0;
    std::string headers;
    std::string body;
    std::atomic<bool> abort_pending{false};
};
