// The crypto front end is not linked in yet: no step can run, so the logger
// drops every record meant for an encrypt-mode sink and writes no key header.
#include "libcommon/qx_log_crypt.h"

const char* qx_log_crypt_public_key() { return ""; }

int qx_log_crypt_open(qx_log_crypt** out)
{
    if (out)
        *out = nullptr;
    return -1;
}

int qx_log_crypt_close(qx_log_crypt* crypt) { return crypt ? -1 : 0; }

int qx_log_crypt_random(unsigned char*, size_t) { return -1; }

int qx_log_crypt_encrypt(qx_log_crypt*, const unsigned char*, const char*, size_t, unsigned char*,
                         size_t)
{
    return -1;
}

int qx_log_crypt_wrap(const char*, const unsigned char*, size_t, unsigned char*, size_t)
{
    return -1;
}

int qx_log_crypt_base64(qx_log_crypt*, const unsigned char*, size_t, char*, size_t) { return -1; }
