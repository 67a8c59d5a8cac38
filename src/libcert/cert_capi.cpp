// The system's certificate stores, and the property record of an X509.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "libcert/cert_internal.h"
#include "libcommon/qx_list.h"
#include "libcommon/qx_log.h"
#include "platform/certstore.h"

namespace cs = plat::certstore;

struct cert_capi {
    // The stores need nothing loaded; the part only marks that they are used.
    int ready;
};

namespace {

constexpr const char* kCapiLabel = "capi";
constexpr const char* kCapiMachineLabel = "capi_machine";
// CRYPT_E_NOT_FOUND, the system's answer for an empty store.
constexpr unsigned kNotFound = 0x80092004u;

struct ShortKey {
    const char* oid;
    const char* key;
};
const ShortKey kShortKeys[] = {
    {"2.5.4.3", "CN"},       {"2.5.4.7", "L"},
    {"2.5.4.10", "O"},       {"2.5.4.11", "OU"},
    {"1.2.840.113549.1.9.1", "E"},
    {"2.5.4.6", "C"},        {"2.5.4.8", "S"},
    {"2.5.4.9", "STREET"},   {"2.5.4.12", "T"},
    {"2.5.4.42", "G"},       {"2.5.4.43", "I"},
    {"2.5.4.4", "SN"},       {"0.9.2342.19200300.100.1.25", "DC"},
    {"2.5.4.5", "SERIALNUMBER"}, {"2.5.4.13", "Description"},
    {"2.5.4.17", "PostalCode"},  {"2.5.4.46", "dnQualifier"},
};

std::string oid_text(const ASN1_OBJECT* obj) {
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return buf;
}

std::string value_text(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n >= 0 && std::memchr(utf8, 0, static_cast<size_t>(n)) == nullptr) {
        std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
        return out;
    }
    OPENSSL_free(utf8);
    // Not text: the encoded value in hex.
    unsigned char* der = nullptr;
    ASN1_TYPE* t = ASN1_TYPE_new();
    std::string out = "#";
    if (t && ASN1_TYPE_set1(t, ASN1_STRING_type(value), value) == 1) {
        int m = i2d_ASN1_TYPE(t, &der);
        if (m > 0) out += hex_lower(der, static_cast<size_t>(m), "");
        OPENSSL_free(der);
    }
    ASN1_TYPE_free(t);
    return out;
}

std::string quoted(const std::string& v) {
    bool need = v.empty() || v.front() == ' ' || v.back() == ' ' ||
                v.find_first_of(",+=\"<>#;\r\n") != std::string::npos;
    if (!need) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Seconds since 1970 of an ASN.1 time; 0 for earlier times or a bad value.
unsigned long long seconds(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    time_t s = timegm(&tm);
    return s < 0 ? 0 : static_cast<unsigned long long>(s);
}

// The content octets of the serial number's DER encoding, as the system
// stores it (a leading zero of a positive number included).
std::string serial_text(const ASN1_INTEGER* serial) {
    unsigned char* der = nullptr;
    int n = i2d_ASN1_INTEGER(serial, &der);
    std::string out;
    if (n >= 2) {
        size_t at = 2;
        if (der[1] & 0x80) at += der[1] & 0x7f;
        if (at < static_cast<size_t>(n)) out = hex_lower(der + at, static_cast<size_t>(n) - at, ":");
    }
    OPENSSL_free(der);
    return out;
}

std::string digest_lower(const std::string& der, const char* algorithm) {
    std::string upper = cs::thumbprint(der, algorithm);
    for (char& c : upper)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return upper;
}

// Reads one store into list; false when it cannot be opened.
bool read_store(cs::Scope scope, const char* store, qx_list* list) {
    static const char* fn = "capi_get_props_from_cert_store";
    bool user = scope == cs::Scope::current_user;
    int err = cs::OK;
    std::unique_ptr<cs::Store> s = cs::Store::open(scope, store, cs::Store::Access::read_only, &err);
    if (!s) {
        if (user)
            QX_LOG(QX_LOG_ERROR, fn, "cert store [%s] for the current user could not be opened", store);
        else
            QX_LOG(QX_LOG_ERROR, fn, "cert store [%s] for the local machine could not be opened", store);
        return false;
    }
    if (user)
        QX_LOG(QX_LOG_DEBUG, fn, "Opened current user cert store [%s]", store);
    else
        QX_LOG(QX_LOG_DEBUG, fn, "Opened local machine cert store [%s]", store);
    auto certs = s->certificates();
    if (certs.empty()) {
        QX_LOG(QX_LOG_DEBUG, fn, "No certificates found in cert store [%s]: [%u]", store, kNotFound);
        return true;
    }
    for (const auto& c : certs) {
        cert_props* p = cert_props_from_x509(c->x509(), c->der(), user ? kCapiLabel : kCapiMachineLabel);
        if (!p || qx_list_append(list, p) != 0) {
            cert_props_free(p);
            QX_LOG(QX_LOG_ERROR, fn, "unable to get certificate properties");
        }
    }
    return true;
}

qx_list* null_if_empty(qx_list* list) {
    if (list && qx_list_is_empty(list) == 0) {
        qx_list_free_nodes(list);
        return nullptr;
    }
    return list;
}

}  // namespace

std::string hex_lower(const unsigned char* data, size_t len, const char* sep) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        if (i && sep) out += sep;
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

std::string x500_name_text(const X509_NAME* name) {
    std::string out;
    int count = X509_NAME_entry_count(name);
    int last_set = -1;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        int set = X509_NAME_ENTRY_set(e);
        if (i > 0) out += set == last_set ? " + " : ", ";
        last_set = set;
        std::string oid = oid_text(X509_NAME_ENTRY_get_object(e));
        const char* key = nullptr;
        for (const ShortKey& k : kShortKeys)
            if (oid == k.oid) key = k.key;
        out += key ? std::string(key) : "OID." + oid;
        out += "=";
        out += quoted(value_text(X509_NAME_ENTRY_get_data(e)));
    }
    return out;
}

cert_props* cert_props_from_x509(const X509* x509, const std::string& der, const char* label) {
    if (!x509) return nullptr;
    cert_props* p = cert_props_new();
    if (!p) return nullptr;
    char buf[64];
    bool ok = cert_props_add(p, "subject_store", label) == 0 &&
              cert_props_add_dn(p, "subject", x500_name_text(X509_get_subject_name(x509)).c_str(), nullptr) == 0 &&
              cert_props_add_dn(p, "issuer", x500_name_text(X509_get_issuer_name(x509)).c_str(), nullptr) == 0;
    // The subject's serial-number attribute, once.
    const X509_NAME* subject = X509_get_subject_name(x509);
    for (int i = -1; ok && (i = X509_NAME_get_index_by_NID(subject, NID_serialNumber, i)) >= 0;) {
        std::string v = value_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        if (!v.empty() && !cert_props_has_value(p, "subject_serialnumber", v.c_str()))
            ok = cert_props_add(p, "subject_serialnumber", v.c_str()) == 0;
    }
    if (ok) {
        std::snprintf(buf, sizeof buf, "V%ld", X509_get_version(x509) + 1);
        ok = cert_props_add(p, "version", buf) == 0;
    }
    if (ok) ok = cert_props_add(p, "serial", serial_text(X509_get0_serialNumber(x509)).c_str()) == 0;
    if (ok) {
        std::snprintf(buf, sizeof buf, "%llu", seconds(X509_get0_notBefore(x509)));
        ok = cert_props_add(p, "time_valid_from", buf) == 0;
    }
    if (ok) {
        std::snprintf(buf, sizeof buf, "%llu", seconds(X509_get0_notAfter(x509)));
        ok = cert_props_add(p, "time_valid_to", buf) == 0;
    }
    if (ok) ok = cert_props_add(p, "sha1_hash", digest_lower(der, "sha1").c_str()) == 0;
    if (ok) ok = cert_props_add(p, "md5_hash", digest_lower(der, "md5").c_str()) == 0;
    if (!ok) {
        cert_props_free(p);
        return nullptr;
    }
    return p;
}

int capi_init(cert_ctx* ctx) {
    if (!ctx) return -1;
    auto capi = static_cast<cert_capi*>(qx_malloc(sizeof(cert_capi)));
    if (!capi) {
        QX_LOG(QX_LOG_ERROR, "capi_init", "unable to initialize the capi");
        return -1;
    }
    capi->ready = 1;
    ctx->capi = capi;
    return 0;
}

void capi_free(cert_ctx* ctx) {
    if (!ctx || !ctx->capi) return;
    qx_free(ctx->capi);
    ctx->capi = nullptr;
}

int capi_get_props_from_cert_store(cert_capi* capi, const char* store, qx_list* list) {
    static const char* fn = "capi_get_props_from_cert_store";
    if (!store) {
        QX_LOG(QX_LOG_ERROR, fn, "Store name cannot be null");
        return -1;
    }
    if (!capi) {
        QX_LOG(QX_LOG_ERROR, fn, "cert api struct cannot be null");
        return -1;
    }
    if (!list) {
        QX_LOG(QX_LOG_ERROR, fn, "cert list cannot be null");
        return -1;
    }
    read_store(cs::Scope::current_user, store, list);
    read_store(cs::Scope::local_machine, store, list);
    return 0;
}

qx_list* capi_get_root_list(cert_capi* capi) {
    if (!capi) return nullptr;
    qx_list* list = qx_list_create();
    if (!list) return nullptr;
    capi_get_props_from_cert_store(capi, "ROOT", list);
    return null_if_empty(list);
}

qx_list* capi_get_user_list(cert_capi* capi) {
    if (!capi) return nullptr;
    qx_list* list = qx_list_create();
    if (!list) return nullptr;
    for (const char* store : {"TrustedPublisher", "TrustedPeople", "Trust", "My"})
        if (capi_get_props_from_cert_store(capi, store, list) != 0)
            QX_LOG(QX_LOG_INFO, "capi_get_user_list", "Found no certificates in the cert store %s", store);
    return null_if_empty(list);
}
