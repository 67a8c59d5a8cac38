// The certificate library: property records of the certificates in the
// system's stores (the current user's and the machine's) and in the user's
// browser certificate database, read through the browser's own NSS and NSPR
// libraries loaded at run time.
#pragma once

#include <cstdint>

#include "libcert/cert_props.h"

struct qx_list;
struct cert_moz;
struct cert_capi;

// Either part is null when it could not start.
struct cert_ctx {
    cert_moz* moz;    // the browser's certificate database
    cert_capi* capi;  // the system's stores
};

// A new context with both parts attempted; null only when memory fails.
cert_ctx* cert_init();
void cert_free(cert_ctx* ctx);

// Lists of cert_props (free with qx_list_free(list, cert_props_free_element));
// null when there is nothing.
// The browser's CA certificates, then the ROOT stores (user, machine).
qx_list* cert_get_root_certs_prop_list(cert_ctx* ctx);
// The browser's user certificates, then the TrustedPublisher, TrustedPeople,
// Trust and My stores (each the user's, then the machine's).
qx_list* cert_get_user_certs_prop_list(cert_ctx* ctx);
// The root list followed by the user list.
qx_list* cert_get_all_certs_prop_list(cert_ctx* ctx);

// The same with a context of their own ("cert init failed." when none).
qx_list* cert_get_root_certs_prop_list_onseshot();
qx_list* cert_get_user_certs_prop_list_onseshot();
qx_list* cert_get_all_certs_prop_list_onseshot();

// Not offered: -1 ("Improper inputs" / "improper inputs" when an argument is
// missing).
int cert_get_hash(cert_ctx* ctx, const void* cert, char* out, uint32_t size);
int cert_get_verification_result(cert_ctx* ctx, const void* cert, int32_t* result);

// cert_props_free for qx_list_free.
void cert_props_free_element(void* props);
