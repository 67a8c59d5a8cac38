// Certificate stores in their Linux form: one folder of certificate files per
// store, the current user's and the machine's, read and written with OpenSSL.
//
// Layout:
//   machine:      $LUKOVA_ROOT/var/lib/lukova/certstores/<Name>/
//   current user: $XDG_CONFIG_HOME (or ~/.config)/lukova/certstores/<Name>/
// A store holds one certificate per file, PEM ("-----BEGIN CERTIFICATE-----")
// or DER, named "<SHA-1 thumbprint, upper-case hex>.pem" when this layer writes
// it; files it did not write may use any name ending in ".pem", ".crt", ".cer"
// or ".der", and a PEM file may hold several certificates. The machine's ROOT
// store also lists the system's CA bundle ($LUKOVA_ROOT/etc/ssl/certs/
// ca-certificates.crt), read-only.
//
// Trust: a machine store folder, its "certstores" parent and each file must be
// owned by root and writable by nobody else; a user store the same with the
// effective user (or root) as owner. Folders and files are opened without
// following links and files are checked on the open descriptor, so what was
// checked is what is read. Only root writes a machine store. A store that does
// not exist yet opens as an empty one; writing creates it (folders 0755 for
// the machine, 0700 for the user; files 0644).
//
// Thumbprints are digests of the certificate's encoded form as it was stored
// (the bytes of the DER), as the system's certificate stores compute them.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat::certstore {

enum class Scope { current_user, local_machine };

// Results.
enum : int {
    OK = 0,
    NOT_FOUND = -2,       // no such store (read-only open of a missing folder never gives it)
    ACCESS_DENIED = -5,   // wrong owner or mode, a link, or a write without the right
    BAD_NAME = -87,       // a store name that is empty, too long or not a plain name
    BAD_DATA = -13,       // not a certificate
    IO_ERROR = -29,
};

// One certificate: its encoded form as stored and the parsed object.
class Cert {
public:
    // Null when der is not exactly one DER certificate.
    static std::unique_ptr<Cert> from_der(std::string der);
    // The first certificate of a PEM text (null when there is none).
    static std::unique_ptr<Cert> from_pem(std::string_view pem);
    // A copy of the certificate's own encoding (i2d).
    static std::unique_ptr<Cert> from_x509(const X509* x509);
    ~Cert();
    Cert(const Cert&) = delete;
    Cert& operator=(const Cert&) = delete;

    const std::string& der() const { return der_; }
    const X509* x509() const { return x509_; }

private:
    Cert(std::string der, X509* x509) : der_(std::move(der)), x509_(x509) {}
    std::string der_;
    X509* x509_;
};

// Upper-case hex of the digest of the encoded certificate ("sha1" or "md5");
// empty for another algorithm or on failure.
std::string thumbprint(const std::string& der, std::string_view algorithm = "sha1");

// Equal thumbprint texts: same length, hex digits compared without case.
bool same_thumbprint(std::string_view a, std::string_view b);

// Issued by itself: subject and issuer equal, and its signature verifies with
// its own public key.
bool is_self_signed(const X509* x509);

// The folder of the store (nothing is created). BAD_NAME or ACCESS_DENIED
// (no usable root or home) when there is none.
int store_dir(Scope scope, std::string_view name, std::string& out);

// The canonical spelling of a store name: the system's well-known stores
// ("ROOT", "CA", "My", "AddressBook", "Trust", "TrustedPeople",
// "TrustedPublisher", "Disallowed", "AuthRoot") whatever the letter case,
// other plain names as given; empty for a name that is not plain (letters,
// digits, " ", "_", "-" and ".", not starting with ".", at most 64 characters).
std::string canonical_name(std::string_view name);

// An opened store. Its folder stays open, so every later operation works on
// the folder that passed the checks.
class Store {
public:
    enum class Access { read_only, read_write };

    // Read-only: a missing store is an empty one. Read-write: the store is
    // created when missing. *err (may be null) gets the result.
    static std::unique_ptr<Store> open(Scope scope, std::string_view name, Access access, int* err = nullptr);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Scope scope() const { return scope_; }
    const std::string& name() const { return name_; }

    // Every certificate, in the order of the file names (bytes), the bundle
    // of the machine's ROOT store last. Files that are not certificates, are
    // too large (1 MiB) or fail the owner check are passed over.
    std::vector<std::unique_ptr<Cert>> certificates() const;

    // The first certificate whose SHA-1 thumbprint equals the text (compared
    // without case), or null.
    std::unique_ptr<Cert> find_sha1(std::string_view thumbprint_hex) const;

    // Adds the certificate unless one with the same SHA-1 thumbprint is there
    // already (then *existed is true and the store is unchanged). The file
    // appears complete or not at all. OK, ACCESS_DENIED (read-only store),
    // BAD_DATA or IO_ERROR.
    int add(const Cert& cert, bool* existed = nullptr);

private:
    Store(Scope scope, std::string name, int dirfd, bool writable)
        : scope_(scope), name_(std::move(name)), dirfd_(dirfd), writable_(writable) {}
    Scope scope_;
    std::string name_;
    int dirfd_;  // -1: the store does not exist (read-only and empty)
    bool writable_;
};

}  // namespace plat::certstore
