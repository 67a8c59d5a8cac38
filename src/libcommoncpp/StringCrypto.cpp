// The string utilities that rest on the crypto front end and the product
// runtime: Base64 and the SHA-256 of a file.
#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "luruntime/luruntime.h"

int GetFileSHA256(const std::u16string& path, unsigned char* out, size_t size) {
    CSha256HashManagerImpl* manager = CSha256HashManagerImpl::AcquireInstance();
    if (!manager || !out || size > UINT32_MAX) return -1;
    return manager->GetHashSHA256(path.c_str(), out, static_cast<uint32_t>(size), 0) == LU_STATUS_SUCCESS ? 0 : -1;
}

namespace {

// Base64 through a coder of its own (null) or the caller's.
int base64(const std::string& input, std::string& output, bool decode, qx_code_handle* coder) {
    static const char* fn = "Base64";
    if (input.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to decode, input is empty");
        return -1;
    }
    if (input.size() > static_cast<size_t>(INT_MAX) / 2) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to decode, memory allocation failed");
        return -1;
    }
    // Twice the input holds any decoding; an encoding of fewer than three
    // bytes needs four characters, more than twice its input.
    size_t room = input.size() * 2;
    if (!decode) room = std::max(room, 4 * ((input.size() + 2) / 3));
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(room);
    } catch (const std::bad_alloc&) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to decode, memory allocation failed");
        return -1;
    }
    int length = static_cast<int>(buffer.size());
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    const int n = static_cast<int>(input.size());
    int rc;
    if (coder)
        rc = decode ? qx_code_decode(coder, in, n, buffer.data(), &length)
                    : qx_code_encode(coder, in, n, buffer.data(), &length);
    else
        rc = decode ? qx_code_decode_buffer_oneshot(QX_CODE_BASE64, in, n, buffer.data(), &length)
                    : qx_code_encode_buffer_oneshot(QX_CODE_BASE64, in, n, buffer.data(), &length);
    if (rc != 0) return rc;
    output.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
    return 0;
}

}  // namespace

int Base64(const std::string& input, std::string& output, bool decode) {
    return base64(input, output, decode, nullptr);
}

int Base64(const std::string& input, std::string& output, bool decode, qx_code_handle* coder) {
    if (!coder) {
        QX_LOG(QX_LOG_ERROR, "Base64", "no coder");
        return -1;
    }
    return base64(input, output, decode, coder);
}
