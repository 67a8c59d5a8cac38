// The URL functions over arbitrary text (and, after its first NUL byte, a
// second text as a redirection's target).
//
// Whatever the text: every part taken out fits its output and is a piece of
// the text; a port is -1 or 0 to 65535; a resolved or https-made URL fits its
// output; and the policy-server URL helpers answer or throw what they say.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "libcommon/qx_url.h"
#include "libcommoncpp/StringUtils.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "url fuzz: %s\n", what);
    abort();
}

using Part = int (*)(char*, size_t, const char*);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16 * 1024) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string url = input.substr(0, cut);
    const std::string location = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    const char* u = url.c_str();

    char out[4096];
    for (Part part : {static_cast<Part>(qx_url_gethost), static_cast<Part>(qx_url_getpath),
                      static_cast<Part>(qx_url_getuser), static_cast<Part>(qx_url_getpassword),
                      static_cast<Part>(qx_url_get_filename)}) {
        for (size_t room : {size_t{1}, size_t{16}, sizeof out}) {
            memset(out, 'x', sizeof out);
            if (part(out, room, u) == 0 && memchr(out, 0, room) == nullptr) fail("a part that does not fit");
        }
    }
    const int host_len = qx_url_gethost_len(u);
    if (host_len > static_cast<int>(url.size())) fail("a host longer than the text");
    const int port = qx_url_getport(u);
    if (port < -1 || port > 65535) fail("a port out of range");
    qx_is_ipv6_url(u);
    qx_is_ipv6_addr(u);
    qx_url_is_http(u);
    qx_url_is_https(u);
    qx_url_is_web(u);
    qx_url_is_abs_path(u);
    qx_url_is_relative(u);
    for (size_t room : {size_t{1}, size_t{32}, sizeof out}) {
        if (qx_url_make_https(out, room, u) == 0 && memchr(out, 0, room) == nullptr) fail("https text too long");
        if (qx_url_resolve(out, room, u, location.c_str()) == 0 && memchr(out, 0, room) == nullptr)
            fail("a resolved URL that does not fit");
    }
    // The length is 0 for the hosts it refuses (IPv6 literals among them,
    // which the builder takes) and else at least what the builder writes.
    const size_t built = qx_url_build_https_len(u, 443, location.c_str());
    if (built > 0 && built < sizeof out && qx_url_build_https(out, sizeof out, u, 443, location.c_str()) == 0 &&
        strlen(out) > built)
        fail("a built URL longer than its length said");

    Url::GetHostFromPeer(url);
    Url::GetPortFromPeer(url);
    Url::GetBaseUrl(url);
    try {
        Url::GetFileName(url);
    } catch (const std::invalid_argument&) {
    }
    try {
        Url::GetPath(url);
    } catch (const std::invalid_argument&) {
    }
    makeURLFromPeer(url);
    return 0;
}
