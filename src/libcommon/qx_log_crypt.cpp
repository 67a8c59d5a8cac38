// The logger's encryption step over the crypto front end: an AES-256-CBC
// handle restarted for every line, a Base64 coder, random line keys, and the
// RSA-OAEP wrap of the line key under the built-in public key.
#include "libcommon/qx_log_crypt.h"

#include <climits>
#include <cstdlib>

#include "libcommon/libqxcrypto/qx_crypto.h"

// kLogPublicKey: the build's LUKOVA_LOG_PUBLIC_KEY.
#include "qx_log_public_key.inc"

struct qx_log_crypt {
    qx_crypt_handle* cipher;
    qx_code_handle* coder;
};

namespace {
constexpr int kKeyLength = 32;
constexpr int kIvLength = 16;

int as_int(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }
}  // namespace

const char* qx_log_crypt_public_key() { return kLogPublicKey; }

int qx_log_crypt_open(qx_log_crypt** out) {
    if (!out) return -1;
    *out = nullptr;
    auto* c = static_cast<qx_log_crypt*>(calloc(1, sizeof(qx_log_crypt)));
    if (!c) return -1;
    c->cipher = qx_crypt_init(QX_CRYPT_AES_256_CBC);
    c->coder = c->cipher ? qx_code_init(QX_CODE_BASE64) : nullptr;
    if (!c->coder) {
        qx_log_crypt_close(c);
        return -1;
    }
    *out = c;
    return 0;
}

int qx_log_crypt_close(qx_log_crypt* c) {
    if (!c) return 0;
    int rc = 0;
    if (c->cipher && qx_crypt_free(c->cipher) != 0) rc = -1;
    if (c->coder && qx_code_free(c->coder) != 0) rc = -1;
    free(c);
    return rc;
}

int qx_log_crypt_random(unsigned char* buffer, size_t size) {
    if (!buffer || size > static_cast<size_t>(INT_MAX)) return -1;
    return qx_random_buffer_oneshot(0, buffer, static_cast<int>(size)) == 0 ? 0 : -1;
}

int qx_log_crypt_encrypt(qx_log_crypt* c, const unsigned char key[48], const char* text, size_t length,
                         unsigned char* out, size_t out_size) {
    if (!c || !c->cipher || !key || !text || length == 0 || length > static_cast<size_t>(INT_MAX) || !out)
        return -1;
    // Every line starts afresh with the same key and IV, so it decrypts alone.
    if (qx_crypt_encrypt_init(c->cipher, key, kKeyLength, key + kKeyLength, kIvLength) != 0) return -1;
    int room = as_int(out_size);
    int produced = room;
    if (qx_crypt_encrypt_update(c->cipher, out, &produced, reinterpret_cast<const unsigned char*>(text),
                                static_cast<int>(length)) != 0)
        return -1;
    int tail = room - produced;
    if (qx_crypt_encrypt_final(c->cipher, out + produced, &tail) != 0) return -1;
    return produced + tail;
}

int qx_log_crypt_wrap(const char* public_pem, const unsigned char* data, size_t length, unsigned char* out,
                      size_t out_size) {
    if (!public_pem || !*public_pem || !data || !out || length > static_cast<size_t>(INT_MAX)) return -1;
    int size = 0;
    // The first call asks for the key's size.
    if (qx_acrypt_encrypt_oneshot_openssl(static_cast<int>(length), data, nullptr, &size, public_pem,
                                          QX_RSA_PKCS1_OAEP_PADDING) != -8 ||
        size <= 0 || static_cast<size_t>(size) > out_size)
        return -1;
    if (qx_acrypt_encrypt_oneshot_openssl(static_cast<int>(length), data, out, &size, public_pem,
                                          QX_RSA_PKCS1_OAEP_PADDING) != 0)
        return -1;
    return size;
}

int qx_log_crypt_base64(qx_log_crypt* c, const unsigned char* data, size_t length, char* out, size_t out_size) {
    if (!c || !c->coder || !data || !out || out_size == 0 || length > static_cast<size_t>(INT_MAX)) return -1;
    int room = as_int(out_size - 1);  // and the terminator
    if (qx_code_encode(c->coder, data, static_cast<int>(length), reinterpret_cast<unsigned char*>(out), &room) != 0)
        return -1;
    out[room] = '\0';
    return room;
}
