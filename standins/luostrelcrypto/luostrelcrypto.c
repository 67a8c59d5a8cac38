/* The product's crypto library: Debian's libcrypto (OpenSSL 3) behind the
 * OpenSSL 1.0 names that the crypto front end binds. Every name that 3.0 still
 * exports resolves, through this library's handle, to libcrypto itself; only
 * the names that 3.0 turned into macros or dropped are defined here.
 *
 * Loading any provider explicitly stops OpenSSL from loading the default one
 * on its own, so both the legacy provider (RC4) and the default one are loaded,
 * once per process. */
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

/* 3.0 spells these as macros; the library exports them as functions. */
#undef OpenSSL_add_all_digests
#undef OpenSSL_add_all_ciphers
#undef EVP_cleanup
#undef EVP_MD_size
#undef EVP_CIPHER_CTX_init
#undef EVP_CIPHER_CTX_cleanup

#define EXPORT __attribute__((visibility("default")))

static pthread_once_t providers_once = PTHREAD_ONCE_INIT;
static OSSL_PROVIDER* legacy_provider;
static OSSL_PROVIDER* default_provider;

/* Runs before OpenSSL's own clean-up at exit (registered after it), so that
 * every reference taken here, by each copy of this library, is given back. */
static void unload_providers(void) {
    if (legacy_provider) OSSL_PROVIDER_unload(legacy_provider);
    if (default_provider) OSSL_PROVIDER_unload(default_provider);
    legacy_provider = default_provider = NULL;
}

static void load_providers(void) {
    legacy_provider = OSSL_PROVIDER_load(NULL, "legacy");
    default_provider = OSSL_PROVIDER_load(NULL, "default");
    atexit(unload_providers);
}

static void init_all(uint64_t what) {
    OPENSSL_init_crypto(what, NULL);
    pthread_once(&providers_once, load_providers);
}

EXPORT void OpenSSL_add_all_digests(void) { init_all(OPENSSL_INIT_ADD_ALL_DIGESTS); }

EXPORT void OpenSSL_add_all_ciphers(void) { init_all(OPENSSL_INIT_ADD_ALL_CIPHERS); }

/* Nothing to clean up in 3.0; the library's tables live until exit. */
EXPORT void EVP_cleanup(void) {}

EXPORT int EVP_MD_size(const EVP_MD* md) { return EVP_MD_get_size(md); }

/* 3.0 cipher contexts are opaque, so the record holds a pointer cell: init
 * allocates the context into it, cleanup frees it and clears the cell. */
EXPORT void EVP_CIPHER_CTX_init(EVP_CIPHER_CTX** cell) {
    if (cell) *cell = EVP_CIPHER_CTX_new();
}

EXPORT int EVP_CIPHER_CTX_cleanup(EVP_CIPHER_CTX** cell) {
    if (!cell) return 0;
    EVP_CIPHER_CTX_free(*cell);
    *cell = NULL;
    return 1;
}
