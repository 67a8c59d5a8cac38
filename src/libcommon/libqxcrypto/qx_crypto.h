// The crypto front end: digests, random bytes, Base64, RSA and symmetric
// ciphers as plain functions over opaque handles. The cryptography is the
// product's crypto library, luostrelcrypto.dll, loaded from the product's
// folder only when its signature shows the maker as publisher, and bound
// function by function.
//
// Results: 0 success, -1 failure, -8 invalid parameter or an output buffer
// that is too small (and the answer of a size query). Output lengths are
// in/out: the capacity on entry, the bytes produced on return.
#pragma once

#include <cstdint>

// Digest ids.
enum {
    QX_HASH_SHA1 = 0,
    QX_HASH_SHA256 = 1,
    QX_HASH_SHA256_RSA = 2,  // signatures only
    QX_HASH_MD5 = 3,
};
// The only digest provider.
#define QX_HASH_PROVIDER_OPENSSL 1
// The only coding method.
#define QX_CODE_BASE64 0
// Cipher ids.
enum {
    QX_CRYPT_AES_256_CBC = 0,
    QX_CRYPT_RC4 = 1,
};
// RSA paddings as the callers pass them.
enum {
    QX_RSA_PKCS1_PADDING = 1,
    QX_RSA_SSLV23_PADDING = 2,
    QX_RSA_NO_PADDING = 3,
    QX_RSA_PKCS1_OAEP_PADDING = 4,
    QX_RSA_X931_PADDING = 5,
};

struct qx_random_handle;
struct qx_code_handle;
struct qx_crypt_handle;

// The full path of the crypto library into a buffer of at least 4096 bytes.
int qx_openssl_path_to_ostrelcrypto_lib(char* buffer, unsigned size);

// --- Digests -------------------------------------------------------------

int qx_hash_get_algo(const char* name);
int qx_hash_get_oneshot(int algorithm, const void* data, int length, unsigned char* digest,
                        unsigned* digest_length, int provider);
int qx_hash_get_file_oneshot(int algorithm, const char* path, unsigned char* digest,
                             unsigned* digest_length);

// --- Random bytes --------------------------------------------------------

qx_random_handle* qx_random_init(int method);
int qx_random_free(qx_random_handle* handle);
int qx_random_int(qx_random_handle* handle, uint32_t* value);
// `length` random bytes through a kept handle.
int qx_random_buffer(qx_random_handle* handle, unsigned char* buffer, int length);
int qx_random_int_oneshot(int method, uint32_t* value);
int qx_random_buffer_oneshot(int method, unsigned char* buffer, int length);

// --- Base64 (one line, no line breaks) -----------------------------------

qx_code_handle* qx_code_init(int method);
int qx_code_free(qx_code_handle* handle);
// A null output asks for the size: 4 * ceil(n / 3) to encode, 3 * (n / 4) to
// decode (no terminator is counted or written).
int qx_code_encode(qx_code_handle* handle, const unsigned char* input, int input_length,
                   unsigned char* output, int* output_length);
int qx_code_decode(qx_code_handle* handle, const unsigned char* input, int input_length,
                   unsigned char* output, int* output_length);
int qx_code_encode_buffer_oneshot(int method, const unsigned char* input, int input_length,
                                  unsigned char* output, int* output_length);
int qx_code_decode_buffer_oneshot(int method, const unsigned char* input, int input_length,
                                  unsigned char* output, int* output_length);

// --- RSA (PEM keys; every call binds the library afresh) -----------------

// A null output (or a capacity below the key's size) stores the key's size in
// *output_length and gives -8.
int qx_acrypt_encrypt_oneshot_openssl(int length, const unsigned char* data, unsigned char* output,
                                      int* output_length, const char* public_key_pem, int padding);
int qx_acrypt_decrypt_oneshot_withPublicKey(int length, const unsigned char* data,
                                            unsigned char* output, int* output_length,
                                            const char* public_key_pem, int padding);
int qx_acrypt_encrypt_oneshot_withPrivateKey(int length, const unsigned char* data,
                                             unsigned char* output, int* output_length,
                                             const char* private_key_pem, int padding);
// *signature_length: the capacity on entry (at least the key's size).
int qx_rsa_sign_oneshot_openssl(int digest_id, const unsigned char* digest, unsigned digest_length,
                                unsigned char* signature, unsigned* signature_length,
                                const char* private_key_pem);
int qx_rsa_verify_oneshot_openssl(int digest_id, const unsigned char* digest, unsigned digest_length,
                                  const unsigned char* signature, unsigned signature_length,
                                  const char* public_key_pem);

// --- Symmetric ciphers ---------------------------------------------------

// Keys and IVs must be at least the cipher's own lengths (AES-256-CBC 32 and
// 16, RC4 16 and none); exactly that many bytes are used. An update needs room
// for its input plus one block, a final for one block.
qx_crypt_handle* qx_crypt_init(int cipher_id);
int qx_crypt_free(qx_crypt_handle* handle);
int qx_crypt_encrypt_init(qx_crypt_handle* handle, const unsigned char* key, int key_length,
                          const unsigned char* iv, int iv_length);
int qx_crypt_encrypt_update(qx_crypt_handle* handle, unsigned char* output, int* output_length,
                            const unsigned char* input, int input_length);
int qx_crypt_encrypt_final(qx_crypt_handle* handle, unsigned char* output, int* output_length);
int qx_crypt_decrypt_init(qx_crypt_handle* handle, const unsigned char* key, int key_length,
                          const unsigned char* iv, int iv_length);
int qx_crypt_decrypt_update(qx_crypt_handle* handle, unsigned char* output, int* output_length,
                            const unsigned char* input, int input_length);
int qx_crypt_decrypt_final(qx_crypt_handle* handle, unsigned char* output, int* output_length);

// One whole message (init, one update, final) through a kept handle, as the
// one-shots below do through a handle of their own; the arguments and results
// are theirs.
int qx_crypt_encrypt_buffer(qx_crypt_handle* handle, const unsigned char* key, int key_length,
                            const unsigned char* iv, int iv_length, const unsigned char* input,
                            int input_length, unsigned char* output, int* output_length);
int qx_crypt_decrypt_buffer(qx_crypt_handle* handle, const unsigned char* key, int key_length,
                            const unsigned char* iv, int iv_length, const unsigned char* input,
                            int input_length, unsigned char* output, int* output_length);

int qx_crypt_encrypt_buffer_oneshot(int cipher_id, const unsigned char* key, int key_length,
                                    const unsigned char* iv, int iv_length,
                                    const unsigned char* input, int input_length,
                                    unsigned char* output, int* output_length);
int qx_crypt_decrypt_buffer_oneshot(int cipher_id, const unsigned char* key, int key_length,
                                    const unsigned char* iv, int iv_length,
                                    const unsigned char* input, int input_length,
                                    unsigned char* output, int* output_length);
int qx_crypt_encrypt_file_oneshot(int cipher_id, const unsigned char* key, int key_length,
                                  const unsigned char* iv, int iv_length, const char* input_path,
                                  const char* output_path);
int qx_crypt_decrypt_file_oneshot(int cipher_id, const unsigned char* key, int key_length,
                                  const unsigned char* iv, int iv_length, const char* input_path,
                                  const char* output_path);
