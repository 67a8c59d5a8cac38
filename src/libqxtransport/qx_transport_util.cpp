// Helpers of the transport front end that need no handle: the library's
// bounded string functions and the certificate-information thumbprint.
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "libcommon/qx_file.h"
#include "libcommon/qx_string.h"
#include "libqxtransport/qx_transport.h"

size_t qx_transport_strlcpy(char* dst, const char* src, size_t size) {
    if (src == nullptr) return 0;
    const size_t length = strnlen(src, size);
    if (dst == nullptr || size == 0) return length;
    const size_t n = length < size ? length : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return length;
}

size_t qx_transport_wcsnlen(const char16_t* s, size_t size) {
    if (s == nullptr) return 0;
    size_t n = 0;
    while (n < size && s[n]) ++n;
    return n;
}

size_t qx_transport_strnlen(const char* s, size_t size) {
    return s == nullptr ? 0 : strnlen(s, size);
}

size_t qx_transport_wcslcpy(char16_t* dst, const char16_t* src, size_t size) {
    if (src == nullptr) return 0;
    const size_t length = qx_transport_wcsnlen(src, size);
    if (dst == nullptr || size == 0) return length;
    const size_t n = length < size ? length : size - 1;
    std::memcpy(dst, src, n * sizeof(char16_t));
    dst[n] = 0;
    return length;
}

int qx_transport_certinfo_digest(const qx_certinfo_record* record, char* out, uint32_t algorithm) {
    if (record == nullptr || out == nullptr) return -1;
    const EVP_MD* md = algorithm == QX_CALG_MD5 ? EVP_md5() : EVP_sha1();
    const unsigned expected = algorithm == QX_CALG_MD5 ? 16 : 20;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(record, sizeof *record, digest, &length, md, nullptr) || length > expected) return -1;
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    uint32_t room = sizeof hex - 1;
    if (qx_hex_encode(digest, length, hex, &room) != 0) return -1;
    qx_transport_strlcpy(out, hex, 2 * expected + 1);
    return out[0] ? 0 : -1;
}

static void put_le64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

static void put_text(char16_t* field, size_t size, const char* text) {
    if (text == nullptr) return;
    std::vector<char16_t> wide(strlen(text) + 1);
    if (qx_mb_to_wide(wide.data(), text, wide.size()) == nullptr) return;
    qx_transport_wcslcpy(field, wide.data(), size);
}

int qx_transport_certinfo_hash(const qx_transport_certinfo* info, char* out, uint32_t algorithm) {
    if (info == nullptr || out == nullptr) return -1;
    qx_certinfo_record record;
    std::memset(&record, 0, sizeof record);
    put_le64(record.expiry, info->expiry);
    put_le64(record.start, info->start);
    put_text(record.subject, 512, info->subject);
    put_text(record.issuer, 512, info->issuer);
    return qx_transport_certinfo_digest(&record, out, algorithm);
}
