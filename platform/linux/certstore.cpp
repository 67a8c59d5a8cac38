// Certificate stores as folders of certificate files (see certstore.h).
#include "platform/certstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/folders.h"

namespace plat::certstore {

namespace {

constexpr size_t kMaxFile = 1 << 20;
constexpr size_t kMaxBundle = 8 << 20;
constexpr const char* kStoresFolder = "certstores";

struct Fd {
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Owned by root, or by the effective user for a user store, and writable by
// nobody else.
bool owner_ok(const struct stat& st, Scope scope) {
    bool owner = st.st_uid == 0 || (scope == Scope::current_user && st.st_uid == geteuid());
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool dir_ok(int fd, Scope scope) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && owner_ok(st, scope);
}

// Opens (and with `create`, makes) a folder below dirfd, refusing links and
// folders that fail the owner check.
int open_sub_dir(int dirfd, const char* name, Scope scope, bool create, unsigned mode, int* err) {
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(dirfd, name, mode) != 0 && errno != EEXIST) {
            *err = errno == EACCES || errno == EPERM || errno == EROFS ? ACCESS_DENIED : IO_ERROR;
            return -1;
        }
        fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        *err = errno == ENOENT ? NOT_FOUND : errno == ELOOP || errno == ENOTDIR ? ACCESS_DENIED : IO_ERROR;
        return -1;
    }
    if (!dir_ok(fd, scope)) {
        close(fd);
        *err = ACCESS_DENIED;
        return -1;
    }
    return fd;
}

bool read_all(int fd, size_t limit, std::string& out) {
    out.clear();
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<size_t>(n) > limit) return false;
        out.append(buf, static_cast<size_t>(n));
    }
}

// A regular file below dirfd (or an absolute path with dirfd AT_FDCWD) that
// passes the owner check, read whole.
bool read_trusted_file(int dirfd, const char* name, Scope scope, size_t limit, std::string& out) {
    Fd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) return false;
    struct stat st;
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || !owner_ok(st, scope) ||
        static_cast<unsigned long long>(st.st_size) > limit)
        return false;
    return read_all(fd.fd, limit, out);
}

// Every certificate of a file's text: the PEM blocks named CERTIFICATE or
// X509 CERTIFICATE, else the whole text as one DER certificate.
void parse_certificates(const std::string& text, std::vector<std::unique_ptr<Cert>>& out) {
    if (text.find("-----BEGIN") == std::string::npos) {
        if (auto c = Cert::from_der(text)) out.push_back(std::move(c));
        return;
    }
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
        if (std::strcmp(name, "CERTIFICATE") == 0 || std::strcmp(name, "X509 CERTIFICATE") == 0) {
            if (auto c = Cert::from_der(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))))
                out.push_back(std::move(c));
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    BIO_free(bio);
}

bool cert_file_name(const char* name) {
    if (name[0] == '.') return false;
    size_t n = std::strlen(name);
    for (const char* ext : {".pem", ".crt", ".cer", ".der"}) {
        size_t e = std::strlen(ext);
        if (n > e && strcasecmp(name + n - e, ext) == 0) return true;
    }
    return false;
}

std::string pem_text(const std::string& der) {
    std::string out;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return out;
    if (PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                      static_cast<long>(der.size())) > 0) {
        char* p = nullptr;
        long n = BIO_get_mem_data(bio, &p);
        if (n > 0) out.assign(p, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return out;
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- Cert ---------------------------------------------------------------------

std::unique_ptr<Cert> Cert::from_der(std::string der) {
    if (der.empty() || der.size() > kMaxFile) return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return nullptr;
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        X509_free(x);
        return nullptr;
    }
    return std::unique_ptr<Cert>(new Cert(std::move(der), x));
}

std::unique_ptr<Cert> Cert::from_pem(std::string_view pem) {
    std::vector<std::unique_ptr<Cert>> all;
    parse_certificates(std::string(pem), all);
    if (all.empty()) return nullptr;
    return std::move(all.front());
}

std::unique_ptr<Cert> Cert::from_x509(const X509* x509) {
    if (!x509) return nullptr;
    unsigned char* buf = nullptr;
    int n = i2d_X509(x509, &buf);
    if (n <= 0) return nullptr;
    std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    return from_der(std::move(der));
}

Cert::~Cert() { X509_free(x509_); }

// ---- digests and checks ---------------------------------------------------------

std::string thumbprint(const std::string& der, std::string_view algorithm) {
    const EVP_MD* md = nullptr;
    if (algorithm.size() == 4 && strncasecmp(algorithm.data(), "sha1", 4) == 0)
        md = EVP_sha1();
    else if (algorithm.size() == 3 && strncasecmp(algorithm.data(), "md5", 3) == 0)
        md = EVP_md5();
    if (!md) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &n, md, nullptr) != 1) return {};
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

bool same_thumbprint(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        int x = hex_value(a[i]), y = hex_value(b[i]);
        if (x < 0 || x != y) return false;
    }
    return true;
}

bool is_self_signed(const X509* x509) {
    if (!x509) return false;
    X509* x = const_cast<X509*>(x509);
    if (X509_check_issued(x, x) != X509_V_OK) return false;
    EVP_PKEY* key = X509_get0_pubkey(x);
    return key && X509_verify(x, key) == 1;
}

// ---- names and folders --------------------------------------------------------------

std::string canonical_name(std::string_view name) {
    static const char* const kKnown[] = {"ROOT",  "CA",            "My",
                                         "AddressBook", "Trust", "TrustedPeople",
                                         "TrustedPublisher", "Disallowed", "AuthRoot"};
    if (name.empty() || name.size() > 64 || name[0] == '.') return {};
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                     c == '_' || c == '-' || c == '.';
        if (!plain) return {};
    }
    for (const char* k : kKnown)
        if (std::strlen(k) == name.size() && strncasecmp(k, name.data(), name.size()) == 0) return k;
    return std::string(name);
}

namespace {

int stores_parent(Scope scope, std::string& out) {
    Folder f = scope == Scope::local_machine ? Folder::CommonAppData : Folder::RoamingAppData;
    if (!folder_path(f, out)) return ACCESS_DENIED;
    out += "/lukova";
    return OK;
}

}  // namespace

int store_dir(Scope scope, std::string_view name, std::string& out) {
    std::string canon = canonical_name(name);
    if (canon.empty()) return BAD_NAME;
    int rc = stores_parent(scope, out);
    if (rc != OK) return rc;
    out += "/";
    out += kStoresFolder;
    out += "/";
    out += canon;
    return OK;
}

// ---- Store -------------------------------------------------------------------------

std::unique_ptr<Store> Store::open(Scope scope, std::string_view name, Access access, int* err) {
    int dummy;
    if (!err) err = &dummy;
    std::string canon = canonical_name(name);
    if (canon.empty()) {
        *err = BAD_NAME;
        return nullptr;
    }
    bool write = access == Access::read_write;
    if (write && scope == Scope::local_machine && geteuid() != 0) {
        *err = ACCESS_DENIED;
        return nullptr;
    }
    std::string parent;
    if ((*err = stores_parent(scope, parent)) != OK) return nullptr;
    unsigned mode = scope == Scope::local_machine ? 0755 : 0700;
    if (write && !make_dirs(parent, mode)) {
        *err = errno == EACCES || errno == EPERM ? ACCESS_DENIED : IO_ERROR;
        return nullptr;
    }
    Fd top(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int fd = -1;
    if (top.fd < 0) {
        *err = errno == ENOENT ? NOT_FOUND : IO_ERROR;
    } else {
        Fd stores(open_sub_dir(top.fd, kStoresFolder, scope, write, mode, err));
        if (stores.fd >= 0) fd = open_sub_dir(stores.fd, canon.c_str(), scope, write, mode, err);
    }
    if (fd < 0) {
        // Not there yet: an empty store to a reader.
        if (!write && *err == NOT_FOUND) {
            *err = OK;
            return std::unique_ptr<Store>(new Store(scope, canon, -1, false));
        }
        return nullptr;
    }
    *err = OK;
    return std::unique_ptr<Store>(new Store(scope, canon, fd, write));
}

Store::~Store() {
    if (dirfd_ >= 0) close(dirfd_);
}

std::vector<std::unique_ptr<Cert>> Store::certificates() const {
    std::vector<std::unique_ptr<Cert>> out;
    if (dirfd_ >= 0) {
        std::vector<std::string> names;
        int dup_fd = fcntl(dirfd_, F_DUPFD_CLOEXEC, 0);
        DIR* d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
        if (!d && dup_fd >= 0) close(dup_fd);
        if (d) {
            rewinddir(d);
            while (struct dirent* e = readdir(d))
                if (cert_file_name(e->d_name)) names.emplace_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        std::string text;
        for (const std::string& n : names)
            if (read_trusted_file(dirfd_, n.c_str(), scope_, kMaxFile, text)) parse_certificates(text, out);
    }
    if (scope_ == Scope::local_machine && name_ == "ROOT") {
        std::string root, text;
        if (root_prefix(root) &&
            read_trusted_file(AT_FDCWD, (root + "/etc/ssl/certs/ca-certificates.crt").c_str(), scope_, kMaxBundle,
                              text))
            parse_certificates(text, out);
    }
    return out;
}

std::unique_ptr<Cert> Store::find_sha1(std::string_view thumbprint_hex) const {
    for (auto& c : certificates())
        if (same_thumbprint(thumbprint(c->der()), thumbprint_hex)) return std::move(c);
    return nullptr;
}

int Store::add(const Cert& cert, bool* existed) {
    if (existed) *existed = false;
    if (!writable_ || dirfd_ < 0) return ACCESS_DENIED;
    std::string print = thumbprint(cert.der());
    if (print.empty()) return BAD_DATA;
    if (find_sha1(print)) {
        if (existed) *existed = true;
        return OK;
    }
    std::string text = pem_text(cert.der());
    if (text.empty()) return BAD_DATA;

    static std::atomic<unsigned> counter{0};
    std::string final_name = print + ".pem";
    char tmp[128];
    std::snprintf(tmp, sizeof tmp, ".%s.%ld.%u.tmp", print.c_str(), static_cast<long>(getpid()), counter++);
    Fd fd(openat(dirfd_, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.fd < 0) return errno == EACCES ? ACCESS_DENIED : IO_ERROR;
    bool ok = fchmod(fd.fd, 0644) == 0 && write_all(fd.fd, text) && fsync(fd.fd) == 0;
    ok = close(fd.release()) == 0 && ok;
    if (!ok) {
        unlinkat(dirfd_, tmp, 0);
        return IO_ERROR;
    }
    // Never replaces a file: one added meanwhile under that name is kept.
    if (renameat2(dirfd_, tmp, dirfd_, final_name.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        unlinkat(dirfd_, tmp, 0);
        if (e != EEXIST) return IO_ERROR;
        if (existed) *existed = true;
    }
    fsync(dirfd_);
    return OK;
}

}  // namespace plat::certstore
