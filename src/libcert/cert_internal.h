// Between the parts of the certificate library.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "libcert/cert.h"

// The system's stores.
int capi_init(cert_ctx* ctx);
void capi_free(cert_ctx* ctx);
qx_list* capi_get_root_list(cert_capi* capi);
qx_list* capi_get_user_list(cert_capi* capi);
// Appends the records of the user's and then the machine's store of that name
// to list; 0, or -1 for a missing argument.
int capi_get_props_from_cert_store(cert_capi* capi, const char* store, qx_list* list);

// The browser's database.
int moz_init(cert_ctx* ctx);
void moz_free(cert_ctx* ctx);
int moz_get_profile_path(char* out, uint32_t size);
qx_list* moz_get_root_list(cert_moz* moz);
qx_list* moz_get_user_list(cert_moz* moz);
// The folder of the system's own libraries: the one the C library came from.
std::string moz_system_lib_dir();
// The system's own library: a regular file in sysdir that it and every folder
// above it are owned by root and writable by nobody else, so that only the
// system's administrator can have put it there; *real gets its resolved path.
bool moz_system_library(const std::string& path, const std::string& sysdir, std::string* real);

// The record of one certificate of a store, labelled with the store kind.
cert_props* cert_props_from_x509(const X509* x509, const std::string& der, const char* label);

// The name in the system's X.500 text form: its attributes in encoded order
// joined by ", " (those of one multi-valued part by " + "), each as KEY=value
// with the system's short keys (CN, OU, O, L, S, C, E, STREET, T, G, I, SN,
// SERIALNUMBER, DC, Description, PostalCode, dnQualifier) or OID.<identifier>,
// values holding , + = " < > # ; a line end, or leading or trailing blanks in
// double quotes (a quote inside doubled).
std::string x500_name_text(const X509_NAME* name);

// Lower-case hex of bytes, joined by sep.
std::string hex_lower(const unsigned char* data, size_t len, const char* sep);
