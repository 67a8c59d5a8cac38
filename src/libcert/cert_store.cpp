// The current user's stores through the platform's store layer.
#include "libcert/cert_store.h"

#include <cerrno>
#include <string>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"
#include "platform/certstore.h"

namespace cs = plat::certstore;

namespace {

constexpr char16_t kAddressBook[] = u"AddressBook";
constexpr size_t kMaxThumbprint = 512;

std::string narrow(const char16_t* wide) {
    size_t n = qx_wide_utf8_len(wide);
    if (n == 0) return {};
    std::string out(n, '\0');
    if (!qx_wide_to_utf8(out.data(), wide, n)) return {};
    out.resize(n - 1);
    return out;
}

}  // namespace

cert_store* certificate_init(const char16_t* store_name) {
    static const char* fn = "certificate_init";
    if (!store_name) {
        QX_LOG(QX_LOG_ERROR, fn, "Certificate initialization failure. Store name is Null.");
        return nullptr;
    }
    std::string name = narrow(store_name);
    int err = cs::OK;
    std::unique_ptr<cs::Store> store =
        name.empty() ? nullptr : cs::Store::open(cs::Scope::current_user, name, cs::Store::Access::read_write, &err);
    if (!store) {
        qx_set_last_error(-err);
        QX_LOG(QX_LOG_ERROR, fn, "Certificate initialization failure for %s.", name.c_str());
        return nullptr;
    }
    return store.release();
}

int certificate_close(cert_store* store) {
    if (!store) return -1;
    delete store;
    return 0;
}

int add_certificate_to_store(X509* cert) {
    static const char* fn = "add_certificate_to_store";
    if (!cert) {
        QX_LOG(QX_LOG_ERROR, fn, "Null certificate context.");
        return -1;
    }
    cert_store* store = certificate_init(kAddressBook);
    if (!store) return -1;
    int rc = cs::BAD_DATA;
    if (std::unique_ptr<cs::Cert> c = cs::Cert::from_x509(cert)) rc = store->add(*c);
    certificate_close(store);
    if (rc != cs::OK) {
        QX_LOG(QX_LOG_ERROR, fn, "CertAddCertificateContextToStore failed %lu", static_cast<unsigned long>(-rc));
        return -1;
    }
    return 0;
}

int is_certificate_in_store(const char* thumbprint, uint32_t size) {
    static const char* fn = "is_certificate_in_store";
    if (!thumbprint) return -1;
    size_t len = qx_strnlen(thumbprint, size < kMaxThumbprint ? size : kMaxThumbprint);
    std::string_view wanted(thumbprint, len);
    int err = cs::OK;
    std::unique_ptr<cs::Store> store =
        cs::Store::open(cs::Scope::current_user, "AddressBook", cs::Store::Access::read_only, &err);
    if (!store) return -1;
    for (const auto& c : store->certificates()) {
        std::string computed = cs::thumbprint(c->der());
        if (computed.empty()) {
            QX_LOG(QX_LOG_ERROR, fn, "CryptHashCertificate %lu", static_cast<unsigned long>(EINVAL));
            return -1;
        }
        if (cs::same_thumbprint(computed, wanted)) return 0;
    }
    return -1;
}
