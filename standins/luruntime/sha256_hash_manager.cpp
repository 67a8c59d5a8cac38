/*
 * Hashes a file's contents with SHA-256 through OpenSSL, reading it in blocks so that its size
 * does not matter. GetHashSHA256 checks its arguments, turns the UTF-16 path into the UTF-8 that
 * open takes, and then carries one status through digest set-up, reading and finishing. The first
 * failure in that chain stops the later steps, yet the context and the descriptor are released on
 * every path that opened the file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <openssl/evp.h>

#include "luruntime/luruntime.h"

namespace {

// UTF-16 to UTF-8; false for a broken surrogate pair.
bool to_utf8(const char16_t* in, std::string* out) {
    for (; *in; ++in) {
        uint32_t c = *in;
        if (c >= 0xD800 && c <= 0xDBFF) {
            uint32_t low = in[1];
            // When a high surrogate ends the text, in[1] is the terminator; 0 lies below 0xDC00,
            // so the pair is refused without reading further.
            if (low < 0xDC00 || low > 0xDFFF) return false;
            // For 0xD83D 0xDE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++in;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if (c < 0x800) {
            *out += static_cast<char>(0xC0 | (c >> 6));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out += static_cast<char>(0xE0 | (c >> 12));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (c >> 18));
            *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

}  // namespace

CSha256HashManagerImpl* CSha256HashManagerImpl::AcquireInstance() {
    static CSha256HashManagerImpl instance;
    return &instance;
}

LU_STATUSCODE CSha256HashManagerImpl::GetHashSHA256(const char16_t* path, unsigned char* hash, uint32_t size,
                                                    uint32_t flags) {
    if (!path || !hash || flags != 0) return LU_STATUS_INVALID_PARAMETER;
    if (size < 32) return LU_STATUS_BUFFER_TOO_SMALL;
    std::string file;
    // An empty path or a broken surrogate pair counts as a bad argument, not as a file error.
    if (!to_utf8(path, &file) || file.empty()) return LU_STATUS_INVALID_PARAMETER;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return LU_STATUS_FILE_ERROR;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A context that could not be allocated also ends up as a file error; the loop and the
    // finishing step are then skipped, and EVP_MD_CTX_free accepts null.
    LU_STATUSCODE rc = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 ? LU_STATUS_SUCCESS
                                                                                 : LU_STATUS_FILE_ERROR;
    unsigned char buf[65536];
    while (rc == LU_STATUS_SUCCESS) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal has consumed nothing, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = LU_STATUS_FILE_ERROR;  // a read error is not the end of the file
        if (n <= 0) break;
        if (EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) != 1) rc = LU_STATUS_FILE_ERROR;
    }
    unsigned int len = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    if (rc == LU_STATUS_SUCCESS && (EVP_DigestFinal_ex(ctx, digest, &len) != 1 || len != 32)) rc = LU_STATUS_FILE_ERROR;
    // The digest is copied out only after everything succeeded, so a failed call leaves the
    // caller's buffer as it was.
    if (rc == LU_STATUS_SUCCESS)
        for (unsigned i = 0; i < 32; ++i) hash[i] = digest[i];
    EVP_MD_CTX_free(ctx);
    close(fd);
    return rc;
}
