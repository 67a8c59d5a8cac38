// The browser's certificate database through its own NSS and NSPR, loaded at
// run time. Only the headers of NSS are used here; every function is
// resolved from the loaded libraries.
#include <cert.h>
#include <dlfcn.h>
#include <nss.h>
#include <pk11pub.h>
#include <prinit.h>
#include <secder.h>
#include <sechash.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <string>

#include "libbrowser/firefox.h"
#include "libcert/cert_internal.h"
#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_list.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommon/qx_registry.h"

namespace {

constexpr const char* kVersionValue = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Mozilla\\Mozilla Firefox\\CurrentVersion";
constexpr const char* kInstallDirValue =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Mozilla\\Mozilla Firefox\\%s\\Main\\Install Directory";
constexpr const char* kSigner = "Mozilla Corporation";
constexpr const char* kNss = "libnss3.so";
constexpr const char* kPlc = "libplc4.so";
constexpr const char* kNspr = "libnspr4.so";
constexpr const char* kLabel = "firefox";

}  // namespace

struct cert_moz {
    void* nss3;
    void* plc4;
    void* nspr4;
    qx_list* dirs;  // the folder each library was loaded from

    decltype(&PR_Init) pr_init;
    decltype(&PR_Initialized) pr_initialized;
    decltype(&PR_Cleanup) pr_cleanup;
    decltype(&NSS_IsInitialized) nss_is_initialized;
    decltype(&NSS_Init) nss_init;
    decltype(&NSS_Shutdown) nss_shutdown;
    decltype(&CERT_GetDefaultCertDB) cert_get_default_cert_db;
    decltype(&PK11_ListCerts) pk11_list_certs;
    decltype(&CERT_DestroyCertList) cert_destroy_cert_list;
    decltype(&CERT_GetCertNicknames) cert_get_cert_nicknames;
    decltype(&CERT_FreeNicknames) cert_free_nicknames;
    decltype(&DER_DecodeTimeChoice) der_decode_time_choice;
    decltype(&HASH_HashBuf) hash_hash_buf;
    decltype(&PORT_GetError) port_get_error;

    CERTCertDBHandle* certdb;
};

std::string moz_system_lib_dir() {
    std::string dir;
    if (void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD)) {
        struct link_map* map = nullptr;
        if (dlinfo(libc, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
            char real[PATH_MAX];
            if (realpath(map->l_name, real)) {
                dir = real;
                dir.erase(dir.rfind('/'));
            }
        }
        dlclose(libc);
    }
    return dir;
}

bool moz_system_library(const std::string& path, const std::string& sysdir, std::string* real) {
    char buf[PATH_MAX];
    if (sysdir.empty() || !realpath(path.c_str(), buf)) return false;
    std::string r = buf;
    if (r.compare(0, sysdir.size() + 1, sysdir + "/") != 0) return false;
    struct stat st;
    if (lstat(r.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    for (std::string p = r;;) {
        if (lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
        if (p == "/") break;
        size_t slash = p.rfind('/');
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
    *real = r;
    return true;
}

namespace {

// One of the browser's libraries: from its install folder, signed by the
// browser's maker; or, for a browser that has no NSS of its own in that
// folder (it uses the system's), the system's own copy.
void* load_browser_lib(const std::string& install_dir, bool own_nss, const char* name, qx_list* dirs) {
    static const char* fn = "moz_init";
    std::string dir = install_dir;
    void* h = nullptr;
    if (own_nss) {
        std::string path = install_dir + QX_PATH_SEP_STR + name;
        if (qx_file_exists(path.c_str()) == 0) h = qx_dl_load_alt(path.c_str(), kSigner);
    } else {
        std::string sysdir = moz_system_lib_dir();
        std::string real;
        if (moz_system_library(sysdir + "/" + name, sysdir, &real)) {
            h = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (h)
                QX_LOG(QX_LOG_DEBUG, fn, "system library (%s) loaded", real.c_str());
            else
                QX_LOG(QX_LOG_WARN, fn, "unable to load (%s): %s", real.c_str(), dlerror());
            dir = sysdir;
        } else {
            QX_LOG(QX_LOG_DEBUG, fn, "no system library (%s)", name);
        }
    }
    if (h) qx_list_append(dirs, qx_strdup(dir.c_str()));
    return h;
}

void unload(cert_moz* moz) {
    for (void** h : {&moz->nss3, &moz->plc4, &moz->nspr4}) {
        if (*h) qx_dl_free(*h);
        *h = nullptr;
    }
    qx_list_free(moz->dirs, qx_free);
    moz->dirs = nullptr;
}

template <typename F>
bool resolve(void* lib, const char* name, F* out) {
    *out = reinterpret_cast<F>(qx_dl_getfunc(lib, name));
    if (!*out) {
        QX_LOG(QX_LOG_ERROR, "moz_init", "unable to get func %s", name);
        return false;
    }
    return true;
}

bool resolve_all(cert_moz* m) {
    return resolve(m->nspr4, "PR_Init", &m->pr_init) && resolve(m->nspr4, "PR_Initialized", &m->pr_initialized) &&
           resolve(m->nspr4, "PR_Cleanup", &m->pr_cleanup) &&
           resolve(m->nss3, "NSS_IsInitialized", &m->nss_is_initialized) &&
           resolve(m->nss3, "NSS_Init", &m->nss_init) && resolve(m->nss3, "NSS_Shutdown", &m->nss_shutdown) &&
           resolve(m->nss3, "CERT_GetDefaultCertDB", &m->cert_get_default_cert_db) &&
           resolve(m->nss3, "PK11_ListCerts", &m->pk11_list_certs) &&
           resolve(m->nss3, "CERT_DestroyCertList", &m->cert_destroy_cert_list) &&
           resolve(m->nss3, "CERT_GetCertNicknames", &m->cert_get_cert_nicknames) &&
           resolve(m->nss3, "CERT_FreeNicknames", &m->cert_free_nicknames) &&
           // Both kinds of validity time (UTCTime ends with 2049).
           resolve(m->nss3, "DER_DecodeTimeChoice", &m->der_decode_time_choice) &&
           resolve(m->nss3, "HASH_HashBuf", &m->hash_hash_buf) &&
           resolve(m->nss3, "PORT_GetError", &m->port_get_error);
}

void clear_funcs(cert_moz* m) {
    m->pr_init = nullptr;
    m->pr_initialized = nullptr;
    m->pr_cleanup = nullptr;
    m->nss_is_initialized = nullptr;
    m->nss_init = nullptr;
    m->nss_shutdown = nullptr;
    m->cert_get_default_cert_db = nullptr;
    m->pk11_list_certs = nullptr;
    m->cert_destroy_cert_list = nullptr;
    m->cert_get_cert_nicknames = nullptr;
    m->cert_free_nicknames = nullptr;
    m->der_decode_time_choice = nullptr;
    m->hash_hash_buf = nullptr;
    m->port_get_error = nullptr;
}

// NSS shut down (when it runs), NSPR cleaned up (when it reports itself
// initialized), the functions cleared and the libraries unloaded.
void release(cert_moz* m) {
    static const char* fn = "moz_free";
    if (m->nss_is_initialized && m->nss_shutdown && m->nss_is_initialized()) {
        if (m->nss_shutdown() != SECSuccess)
            QX_LOG(QX_LOG_ERROR, fn, "NSS_Shutdown failed (%d)", m->port_get_error ? m->port_get_error() : 0);
    }
    if (m->pr_initialized && m->pr_cleanup && m->pr_initialized()) m->pr_cleanup();
    clear_funcs(m);
    m->certdb = nullptr;
    unload(m);
    qx_free(m);
}

bool install_dir(std::string& out) {
    char version[QX_REG_DATA_MAX];
    if (qx_reg_get_value_string(kVersionValue, version, sizeof version, 0) != 0 || version[0] == '\0') return false;
    char value_path[QX_REG_DATA_MAX + 128];
    std::snprintf(value_path, sizeof value_path, kInstallDirValue, version);
    char dir[QX_REG_DATA_MAX];
    if (qx_reg_get_value_string(value_path, dir, sizeof dir, 0) != 0 || !qx_path_is_absolute(dir)) return false;
    out = dir;
    while (out.size() > 1 && out.back() == QX_PATH_SEP) out.pop_back();
    return true;
}

unsigned long long seconds(const cert_moz* m, const SECItem* t) {
    PRTime us = 0;
    if (m->der_decode_time_choice(&us, t) != SECSuccess || us < 0) return 0;
    return static_cast<unsigned long long>(us / 1000000);
}

std::string digest(const cert_moz* m, HASH_HashType type, unsigned len, const SECItem& der) {
    unsigned char out[64];
    if (m->hash_hash_buf(type, out, der.data, der.len) != SECSuccess) return {};
    return hex_lower(out, len, "");
}

cert_props* props_of(const cert_moz* m, const CERTCertificate* c) {
    cert_props* p = cert_props_new();
    if (!p) return nullptr;
    char buf[64];
    // The database's names escape with a backslash (RFC 1485).
    bool ok = cert_props_add(p, "subject_store", kLabel) == 0 && c->subjectName && c->issuerName &&
              cert_props_add_dn(p, "subject", c->subjectName, "\\") == 0 &&
              cert_props_add_dn(p, "issuer", c->issuerName, "\\") == 0;
    if (ok) {
        // An absent version is v1; a present one is a small DER integer.
        unsigned long v = 0;
        for (unsigned i = 0; i < c->version.len && i < sizeof v; ++i) v = (v << 8) | c->version.data[i];
        std::snprintf(buf, sizeof buf, "V%lu", v + 1);
        ok = cert_props_add(p, "version", buf) == 0;
    }
    if (ok) ok = cert_props_add(p, "serial", hex_lower(c->serialNumber.data, c->serialNumber.len, ":").c_str()) == 0;
    if (ok) {
        std::snprintf(buf, sizeof buf, "%llu", seconds(m, &c->validity.notBefore));
        ok = cert_props_add(p, "time_valid_from", buf) == 0;
    }
    if (ok) {
        std::snprintf(buf, sizeof buf, "%llu", seconds(m, &c->validity.notAfter));
        ok = cert_props_add(p, "time_valid_to", buf) == 0;
    }
    if (ok) ok = cert_props_add(p, "sha1_hash", digest(m, HASH_AlgSHA1, 20, c->derCert).c_str()) == 0;
    if (ok) ok = cert_props_add(p, "md5_hash", digest(m, HASH_AlgMD5, 16, c->derCert).c_str()) == 0;
    if (!ok) {
        cert_props_free(p);
        return nullptr;
    }
    return p;
}

qx_list* list_of(cert_moz* m, PK11CertListType type) {
    static const char* fn = "moz_get_props_list";
    if (!m) return nullptr;
    CERTCertList* certs = m->pk11_list_certs(type, nullptr);
    if (!certs) return nullptr;
    qx_list* list = qx_list_create();
    if (list) {
        for (CERTCertListNode* n = CERT_LIST_HEAD(certs); !CERT_LIST_END(n, certs); n = CERT_LIST_NEXT(n)) {
            cert_props* p = n->cert ? props_of(m, n->cert) : nullptr;
            if (!p || qx_list_append(list, p) != 0) {
                cert_props_free(p);
                QX_LOG(QX_LOG_ERROR, fn, "unable to get mozilla certificate properties list");
            }
        }
    }
    m->cert_destroy_cert_list(certs);
    if (list && qx_list_is_empty(list) == 0) {
        qx_list_free_nodes(list);
        return nullptr;
    }
    return list;
}

}  // namespace

int moz_get_profile_path(char* out, uint32_t size) { return ff_get_profile_path(out, size); }

int moz_init(cert_ctx* ctx) {
    static const char* fn = "moz_init";
    if (!ctx) return -1;
    QX_LOG(QX_LOG_DEBUG, fn, "initializing mozilla certificate module...");
    std::string dir;
    if (!install_dir(dir)) {
        QX_LOG(QX_LOG_DEBUG, fn, "unable to find the firefox install directory");
        return -1;
    }
    auto m = static_cast<cert_moz*>(qx_malloc(sizeof(cert_moz)));
    if (!m) return -1;
    std::memset(static_cast<void*>(m), 0, sizeof *m);
    m->dirs = qx_list_create();
    if (m->dirs) {
        bool own_nss = qx_file_exists((dir + QX_PATH_SEP_STR + kNss).c_str()) == 0;
        m->nss3 = load_browser_lib(dir, own_nss, kNss, m->dirs);
        if (m->nss3) m->plc4 = load_browser_lib(dir, own_nss, kPlc, m->dirs);
        if (m->plc4) m->nspr4 = load_browser_lib(dir, own_nss, kNspr, m->dirs);
    }
    if (!m->nss3 || !m->plc4 || !m->nspr4) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to load mozilla libs.");
        unload(m);
        qx_free(m);
        return -1;
    }
    if (!resolve_all(m)) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to initialize mozilla funcs.");
        clear_funcs(m);
        unload(m);
        qx_free(m);
        return -1;
    }

    bool ok = true;
    if (!m->pr_initialized()) {
        m->pr_init(PR_USER_THREAD, PR_PRIORITY_NORMAL, 0);
        if (!m->pr_initialized()) {
            QX_LOG(QX_LOG_ERROR, fn, "PR_Init failed");
            ok = false;
        }
    }
    if (ok && !m->nss_is_initialized()) {
        char profile[QX_PATH_MAX];
        if (moz_get_profile_path(profile, sizeof profile) != 0) {
            ok = false;
        } else {
            QX_LOG(QX_LOG_DEBUG, fn, "mozilla profile path: (%s)", profile);
            if (m->nss_init(profile) != SECSuccess) {
                QX_LOG(QX_LOG_ERROR, fn, "NSS_Init failed (%d)", m->port_get_error());
                ok = false;
            } else if (!m->nss_is_initialized()) {
                QX_LOG(QX_LOG_ERROR, fn, "NSS not initialized");
                ok = false;
            }
        }
    }
    if (ok) {
        m->certdb = m->cert_get_default_cert_db();
        if (!m->certdb) {
            QX_LOG(QX_LOG_ERROR, fn, "unable to get cert db");
            ok = false;
        }
    }
    if (!ok) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to initialize mozilla api.");
        release(m);
        return -1;
    }
    ctx->moz = m;
    return 0;
}

void moz_free(cert_ctx* ctx) {
    if (!ctx || !ctx->moz) return;
    release(ctx->moz);
    ctx->moz = nullptr;
}

qx_list* moz_get_root_list(cert_moz* moz) { return list_of(moz, PK11CertListCAUnique); }

qx_list* moz_get_user_list(cert_moz* moz) { return list_of(moz, PK11CertListUserUnique); }
