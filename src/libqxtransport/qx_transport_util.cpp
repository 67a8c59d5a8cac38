// Helpers of the transport front end that need no handle.
#include "libqxtransport/qx_transport.h"

#include <cstring>

size_t qx_transport_strlcpy(char* dst, const char* src, size_t size) {
    if (src == nullptr) return 0;
    const size_t length = strnlen(src, size);
    if (dst == nullptr || size == 0) return length;
    const size_t n = length < size ? length : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return length;
}
