// The OpenSSL back end of the crypto front end: one context per handle or
// one-shot, holding the loaded crypto library and the entry points bound from
// it by name. The entry points keep the OpenSSL 1.0 names and signatures that
// the crypto library exports.
//
// Only OpenSSL's type declarations are included: its function headers spell
// several of these names as macros, which would rewrite the fields below.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

typedef struct bio_method_st BIO_METHOD;  // as <openssl/bio.h> declares it

struct qx_hash_openssl_ctx {
    void* library;
    int (*EVP_DigestInit)(EVP_MD_CTX*, const EVP_MD*);
    int (*EVP_DigestUpdate)(EVP_MD_CTX*, const void*, size_t);
    int (*EVP_DigestFinal)(EVP_MD_CTX*, unsigned char*, unsigned int*);
    const EVP_MD* (*EVP_get_digestbyname)(const char*);
    int (*EVP_MD_size)(const EVP_MD*);
    void (*OpenSSL_add_all_digests)(void);
    void (*EVP_cleanup)(void);
    // Digest contexts are opaque since 1.1, so they are made and freed by the
    // library.
    EVP_MD_CTX* (*EVP_MD_CTX_new)(void);
    void (*EVP_MD_CTX_free)(EVP_MD_CTX*);
};

struct qx_random_openssl_ctx {
    void* library;
    int method;
    int (*RAND_pseudo_bytes)(unsigned char*, int);
    int (*RAND_bytes)(unsigned char*, int);
};

struct qx_code_openssl_ctx {
    void* library;
    const BIO_METHOD* filter;  // BIO_f_base64(), taken at init
    BIO* (*BIO_new_mem_buf)(const void*, int);
    int (*BIO_read)(BIO*, void*, int);
    void (*BIO_set_flags)(BIO*, int);
    int (*BIO_test_flags)(const BIO*, int);
    BIO* (*BIO_new)(const BIO_METHOD*);
    void (*BIO_free_all)(BIO*);
    BIO* (*BIO_push)(BIO*, BIO*);
    int (*BIO_write)(BIO*, const void*, int);
    const BIO_METHOD* (*BIO_s_mem)(void);
    long (*BIO_ctrl)(BIO*, int, long, void*);
    const BIO_METHOD* (*BIO_f_base64)(void);
    int line_mode;  // 0: no line breaks
};

struct qx_acrypt_openssl_ctx {
    void* library;
    int (*RSA_public_encrypt)(int, const unsigned char*, unsigned char*, RSA*, int);
    BIO* (*BIO_new_mem_buf)(const void*, int);
    RSA* (*PEM_read_bio_RSA_PUBKEY)(BIO*, RSA**, void*, void*);
    int (*RSA_size)(const RSA*);
    int (*RSA_verify)(int, const unsigned char*, unsigned int, const unsigned char*, unsigned int, RSA*);
    int (*RSA_sign)(int, const unsigned char*, unsigned int, unsigned char*, unsigned int*, RSA*);
    RSA* (*PEM_read_bio_RSAPrivateKey)(BIO*, RSA**, void*, void*);
    void (*RSA_free)(RSA*);
    int (*RSA_public_decrypt)(int, const unsigned char*, unsigned char*, RSA*, int);
    int (*RSA_private_encrypt)(int, const unsigned char*, unsigned char*, RSA*, int);
    // The memory source over the key text is freed with it.
    int (*BIO_free)(BIO*);
};

struct qx_crypt_openssl_ctx {
    const EVP_CIPHER* cipher;
    // The crypto library's EVP_CIPHER_CTX_init and _cleanup act on a cell that
    // holds the (opaque) context.
    void (*EVP_CIPHER_CTX_init)(EVP_CIPHER_CTX**);
    int (*EVP_EncryptInit_ex)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*,
                              const unsigned char*);
    int (*EVP_EncryptUpdate)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
    int (*EVP_EncryptFinal_ex)(EVP_CIPHER_CTX*, unsigned char*, int*);
    int (*EVP_DecryptInit_ex)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*,
                              const unsigned char*);
    int (*EVP_DecryptUpdate)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
    int (*EVP_DecryptFinal_ex)(EVP_CIPHER_CTX*, unsigned char*, int*);
    int (*EVP_CIPHER_CTX_cleanup)(EVP_CIPHER_CTX**);
    void (*OpenSSL_add_all_ciphers)(void);
    const EVP_CIPHER* (*EVP_get_cipherbyname)(const char*);
    void* library;
    EVP_CIPHER_CTX* cipher_ctx;
    // The cipher's own lengths: key, IV and block.
    int key_length;
    int iv_length;
    int block_size;
};

// --- Binding (shared by every family) ------------------------------------

// Steps 1 to 4 of every binding: the library path, a zero-filled record of
// `size` bytes, the signed load and the "using openssl library" line. The
// record, with the library handle stored at `library_offset`, or null after
// the family's failure line.
void* qx_openssl_bind(const char* function, size_t size, size_t library_offset,
                      const char* load_failure);
// One entry point to bind: its name, the field it goes to and, where the
// family has its own text for a missing one, that text.
struct qx_openssl_entry {
    const char* name;
    void* slot;
    const char* text;
};
// Resolves the entry points in their order; the first missing one logs its
// text, or `prefix` followed by its name (at error), and gives -1.
int qx_openssl_resolve_all(const char* function, void* library, const qx_openssl_entry* entries,
                           size_t count, const char* prefix);

// --- Back ends -------------------------------------------------------------

qx_hash_openssl_ctx* qx_hash_init_openssl();
void qx_hash_free_openssl(qx_hash_openssl_ctx* ctx);
int qx_hash_get_oneshot_openssl(int algorithm, const void* data, int length, unsigned char* digest,
                                unsigned* digest_length);
int qx_hash_get_file_oneshot_openssl(int algorithm, const char* path, unsigned char* digest,
                                     unsigned* digest_length);

qx_random_openssl_ctx* qx_random_init_openssl(int method);
int qx_random_int_openssl(void* ctx, uint32_t* value);
int qx_random_buffer_openssl(void* ctx, unsigned char* buffer, int length);
void qx_random_free_openssl(void* ctx);

qx_code_openssl_ctx* qx_code_init_openssl(int method);
int qx_code_encode_openssl(void* ctx, const unsigned char* input, int input_length,
                           unsigned char* output, int* output_length);
int qx_code_decode_openssl(void* ctx, const unsigned char* input, int input_length,
                           unsigned char* output, int* output_length);
void qx_code_free_openssl(void* ctx);

qx_acrypt_openssl_ctx* qx_acrypt_init_openssl();
void qx_acrypt_free_openssl(qx_acrypt_openssl_ctx* ctx);

qx_crypt_openssl_ctx* qx_crypt_init_openssl(int cipher_id);
void qx_crypt_free_openssl(void* ctx);
int qx_crypt_encrypt_init_openssl(void* ctx, const unsigned char* key, int key_length,
                                  const unsigned char* iv, int iv_length);
int qx_crypt_encrypt_update_openssl(void* ctx, unsigned char* output, int* output_length,
                                    const unsigned char* input, int input_length);
int qx_crypt_encrypt_final_openssl(void* ctx, unsigned char* output, int* output_length);
int qx_crypt_decrypt_init_openssl(void* ctx, const unsigned char* key, int key_length,
                                  const unsigned char* iv, int iv_length);
int qx_crypt_decrypt_update_openssl(void* ctx, unsigned char* output, int* output_length,
                                    const unsigned char* input, int input_length);
int qx_crypt_decrypt_final_openssl(void* ctx, unsigned char* output, int* output_length);
