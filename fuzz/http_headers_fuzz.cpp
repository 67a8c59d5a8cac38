// Response headers over arbitrary raw text, as a back end hands them over.
//
// Whatever the text: every record's name and value end inside their fields;
// every lookup of a record's name gives a value that fits its output; and the
// Content-Length is -1 or a number the value's digits spell.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcommon/qx_list.h"
#include "libqxtransport/qx_httpheader.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "http headers fuzz: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) return 0;
    qx_list* list = qx_list_create();
    if (!list) return 0;
    qx_httpheader_parse(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), list);
    char out[QX_HTTP_HEADER_VALUE_SIZE];
    for (qx_list* n = qx_list_first(list); n != nullptr; n = qx_list_next(n)) {
        const auto* h = static_cast<const qx_http_header*>(n->data);
        if (!h) continue;
        if (memchr(h->name, 0, sizeof h->name) == nullptr || memchr(h->value, 0, sizeof h->value) == nullptr)
            fail("a record's text runs out of its field");
        for (uint32_t room : {1u, 8u, static_cast<uint32_t>(sizeof out)}) {
            if (qx_httpheader_get(list, h->name, out, room) == 0 && strlen(out) >= room)
                fail("a value longer than its output");
        }
    }
    qx_httpheader_get_status_code(list, out, sizeof out);
    qx_httpheader_get_http_version(list, out, sizeof out);
    qx_httpheader_get_content_type(list, out, sizeof out);
    qx_httpheader_get_location(list, out, sizeof out);
    const int64_t length = qx_httpheader_get_content_length(list);
    if (length < -1) fail("a negative length");
    if (length >= 0) {
        if (qx_httpheader_get(list, "Content-Length", out, sizeof out) != 0) fail("a length without its record");
        if (strtoll(out, nullptr, 10) != length) fail("a length its digits do not spell");
    }
    qx_httpheader_is_success(list);
    qx_httpheader_is_redirect(list);
    qx_httpheader_is_not_found(list);
    qx_httpheader_free(list);
    return 0;
}
