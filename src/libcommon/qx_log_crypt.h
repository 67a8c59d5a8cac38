// The logger's encryption step: the cipher and coder handles, the random line
// key, one AES-256-CBC line, and the RSA-OAEP wrap of the key for the header.
// The logger composes these into its "^" lines and its key header; this file
// only binds them to the crypto front end. Until that front end is linked in,
// every step fails, so the logger's encrypt-mode sinks receive nothing.
// Internal to the logger.
#pragma once

#include <cstddef>

struct qx_log_crypt;  // the cipher handle and the base64 coder handle

// The public key under which the line key is wrapped (PEM text), or an empty
// text while no key is built in.
const char* qx_log_crypt_public_key();

// Creates the handles; 0, or -1 with *out left null.
int qx_log_crypt_open(qx_log_crypt** out);
// Frees the handles; 0, or -1 when one of them could not be freed.
int qx_log_crypt_close(qx_log_crypt* crypt);

// Fills the buffer with cryptographically random bytes; 0 or -1.
int qx_log_crypt_random(unsigned char* buffer, size_t size);

// AES-256-CBC with PKCS #7 padding, started afresh with key[0..31] and
// IV key[32..47]. Returns the ciphertext's length, or -1.
int qx_log_crypt_encrypt(qx_log_crypt* crypt, const unsigned char key[48], const char* text,
                         size_t length, unsigned char* out, size_t out_size);

// RSA public-key encryption with OAEP padding under the PEM key. Returns the
// ciphertext's length, or -1.
int qx_log_crypt_wrap(const char* public_pem, const unsigned char* data, size_t length,
                      unsigned char* out, size_t out_size);

// Base64 without line breaks, terminated. Returns the text's length, or -1.
int qx_log_crypt_base64(qx_log_crypt* crypt, const unsigned char* data, size_t length, char* out,
                        size_t out_size);
