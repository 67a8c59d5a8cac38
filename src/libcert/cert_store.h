// The current user's certificate stores: opening one by name, adding a
// certificate to the address book and looking one up there by thumbprint.
// A certificate is an OpenSSL X509 object; the stores are those of
// platform/certstore.h.
#pragma once

#include <openssl/types.h>

#include <cstdint>

namespace plat::certstore {
class Store;
}
using cert_store = plat::certstore::Store;

// The current user's store of that name (created when missing), opened for
// reading and writing; null with "Certificate initialization failure. Store
// name is Null." or "Certificate initialization failure for %s." (both error).
cert_store* certificate_init(const char16_t* store_name);
// Closes a store from certificate_init; 0, or -1 for null.
int certificate_close(cert_store* store);

// Adds the certificate to the current user's "AddressBook" store, keeping an
// equal one that is there already (the store is only a record of accepted
// certificates; nothing trusts it). 0, or -1 with "Null certificate context."
// or "CertAddCertificateContextToStore failed %lu" (both error).
int add_certificate_to_store(X509* cert);

// 0 when a certificate of the current user's "AddressBook" store has the
// SHA-1 thumbprint (hex, compared without case) given in the first `size`
// bytes of `thumbprint` (at most 512 characters, up to a terminator); -1
// otherwise, for a null text or when a digest fails ("CryptHashCertificate %lu").
int is_certificate_in_store(const char* thumbprint, uint32_t size);
