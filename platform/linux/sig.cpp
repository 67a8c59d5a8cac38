// Detached CMS signatures and catalogues over OpenSSL 3 (linked directly: this
// is the check that vouches for the crypto library the agent loads later).
#include "platform/sig.h"

#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace plat::sig {

namespace {

// One MiB, which also caps each certificate file of the trust folder.
constexpr size_t kMaxSidecar = 1 << 20;       // a signature is a few KiB
constexpr size_t kMaxCatalog = 16 << 20;
constexpr const char* kTimeStampTokenOid = "1.2.840.113549.1.9.16.2.14";

// Set by callers that may run during static initialisation, so kept in
// function-local statics.
struct Dirs {
    // Guards both strings. An empty string means no folder was set, and the getters then fall back
    // to config_dir.
    std::mutex mutex;
    std::string trust;
    std::string catalog;
};
Dirs& dirs() {
    static Dirs d;
    return d;
}

// A folder of the product's configuration beneath the machine root; empty (so
// nothing is trusted) when the root is invalid.
std::string config_dir(const char* name) {
    std::string prefix;
    // An empty path can be neither opened nor examined, so list_files returns no names for it and
    // trust_state ends its key with "none".
    if (!plat::root_prefix(prefix)) return {};
    return prefix + "/etc/lukova/" + name;
}

template <typename T, void (*F)(T*)>
struct Del {
    // F is part of the type, so the deleter holds no state. It must return void, which is why
    // BioPtr uses BIO_free_all: BIO_free returns an int.
    void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Del<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Del<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Del<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Del<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Del<PKCS7, PKCS7_free>>;
using P7SiPtr = std::unique_ptr<PKCS7_SIGNER_INFO, Del<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>>;
using TsCtxPtr = std::unique_ptr<TS_VERIFY_CTX, Del<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using TstPtr = std::unique_ptr<TS_TST_INFO, Del<TS_TST_INFO, TS_TST_INFO_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Del<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Del<ASN1_OBJECT, ASN1_OBJECT_free>>;

// Frees the stack and drops one reference per certificate, as the result of CMS_get1_certs needs.
// The stack from CMS_get0_signers lends its certificates and must be freed with sk_X509_free
// instead.
void free_x509_stack(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }
using CertsPtr = std::unique_ptr<STACK_OF(X509), Del<STACK_OF(X509), free_x509_stack>>;

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Reads the whole regular file open at fd, of at most `cap` bytes.
bool read_small_fd(int fd, size_t cap, std::string* out) {
    // Reading starts at the descriptor's current position, so callers pass one they have just
    // opened. On failure out may hold part of the content.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > cap) return false;
    out->clear();
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
        // The size from fstat was only a first look; a file that grows while it is read is stopped
        // here.
        if (out->size() > cap) return false;
    }
    return true;
}

// Reads a whole regular file of at most `cap` bytes.
bool read_small_file(const std::string& path, size_t cap, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = read_small_fd(fd, cap, out);
    close(fd);
    return ok;
}

FileStamp stamp_of(const struct stat& st) {
    // Times become nanoseconds since the epoch: 2 s and 5 ns give 2000000005. ctime is kept beside
    // mtime because a program can set mtime back, while doing so moves ctime forward.
    FileStamp s;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<int64_t>(st.st_size);
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

// Every field has a fixed width, so no separators are needed. The bytes may include zeros, so the
// key must be handled as a std::string with its length and never as a C string.
void append_stamp(std::string* key, const FileStamp& s) {
    key->append(reinterpret_cast<const char*>(&s.dev), sizeof s.dev);
    key->append(reinterpret_cast<const char*>(&s.ino), sizeof s.ino);
    key->append(reinterpret_cast<const char*>(&s.size), sizeof s.size);
    key->append(reinterpret_cast<const char*>(&s.mtime_ns), sizeof s.mtime_ns);
    key->append(reinterpret_cast<const char*>(&s.ctime_ns), sizeof s.ctime_ns);
}

// Sorted names of the regular files in `dir` that end in one of the suffixes.
std::vector<std::string> list_files(const std::string& dir, std::initializer_list<const char*> suffixes) {
    // A folder that cannot be opened gives an empty list, the same as a folder without matches.
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        bool match = false;
        for (const char* s : suffixes) match = match || ends_with(name, s);
        if (!match) continue;
        struct stat st;
        // With flags 0 fstatat follows symbolic links, so a link to a regular file is listed and a
        // dangling one is not.
        if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    closedir(d);
    // readdir gives no fixed order. trust_state needs one for a stable key, and catalog_lookup for
    // a stable first match.
    std::sort(names.begin(), names.end());
    return names;
}

// The names of the trust folder's certificate files, listed again only when
// the folder itself changed (an entry added, removed or renamed) or when the
// last listing saw a folder too freshly changed to trust its times.
struct TrustListing {
    // Guards all the fields below, which are replaced together.
    std::mutex mutex;
    std::string dir;
    FileStamp stamp;
    std::vector<std::string> names;
    bool valid = false;
};
TrustListing& trust_listing() {
    // Never destroyed, so code that still runs during process exit can use it.
    static TrustListing* l = new TrustListing;  // lives to the end of the process
    return *l;
}

// The caller takes stamp before the listing is made. An entry added in between therefore leaves a
// stamp that no longer matches the folder, and the next call lists again.
std::vector<std::string> trust_names(const std::string& dir, const FileStamp& stamp) {
    TrustListing& l = trust_listing();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.valid && l.dir == dir && l.stamp == stamp) return l.names;
    std::vector<std::string> names = list_files(dir, {".pem", ".crt"});
    l.dir = dir;
    l.stamp = stamp;
    l.names = names;
    // Within one clock tick a second change could leave the same stamp, so a listing under a fresh
    // stamp is returned but not reused.
    l.valid = stamp_settled(stamp);
    return names;
}

// The trust folder's certificates, parsed once and parsed again whenever the
// folder's state changes.
struct TrustCache {
    // Guards key and certs. It is held while trust_names takes the listing's mutex, so code that
    // holds the listing's mutex must never take this one.
    std::mutex mutex;
    std::string key;
    // The cache owns one reference to each certificate.
    std::vector<X509*> certs;
};
TrustCache& trust_cache() {
    static TrustCache* c = new TrustCache;  // lives to the end of the process
    return *c;
}

// Every certificate returned carries its own reference, which the caller must release with
// X509_free. A reload in another thread can then empty the cache without harming a list already
// handed out.
std::vector<X509*> trust_certs() {
    std::string dir = trust_dir();
    bool settled = false;
    // The state is taken before the files are read. If a file changes during the reading, the next
    // call computes another key and parses again.
    std::string key = trust_state(&settled);
    TrustCache& cache = trust_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.key != key || !settled) {
        for (X509* c : cache.certs) X509_free(c);
        cache.certs.clear();
        FileStamp stamp;
        std::vector<std::string> names = stamp_path(dir, &stamp) ? trust_names(dir, stamp) : std::vector<std::string>{};
        for (const std::string& name : names) {
            std::string text;
            // A file that cannot be read or is too large is passed over, and the others still
            // count.
            if (!read_small_file(dir + "/" + name, kMaxSidecar, &text)) continue;
            // The BIO reads text in place, so text is declared first and outlives it. The loop
            // takes every certificate of the file and stops at the end or at the first block that
            // does not parse.
            BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
            if (!bio) continue;
            while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) cache.certs.push_back(cert);
        }
        // A folder that is still changing is parsed afresh next time.
        cache.key = settled ? key : std::string();
    }
    // Taken under the lock, before another thread can drop the cache's own references.
    for (X509* c : cache.certs) X509_up_ref(c);
    return cache.certs;
}

// A fresh store of every certificate in the trust folder. With `any_purpose`
// chains are checked for any purpose and the caller checks the key usage it
// needs (code signing); otherwise the verification sets its own purpose (time
// stamping), which a purpose of the store would override.
StorePtr load_store(bool any_purpose = false) {
    // An empty or missing trust folder still gives a store, one against which no chain verifies.
    // Null is returned only when the store could not be created.
    StorePtr store(X509_STORE_new());
    std::vector<X509*> certs = trust_certs();
    for (X509* cert : certs) {
        if (store) X509_STORE_add_cert(store.get(), cert);
        // The store takes its own reference when it adds a certificate, so the one from
        // trust_certs is released here, also when there is no store.
        X509_free(cert);
    }
    if (!store) return nullptr;
    if (any_purpose) X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

bool asn1_time_to_unix(const ASN1_TIME* t, int64_t* out) {
    // Reads t as UTC: timegm ignores the local time zone, which mktime would apply.
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // The null check matters because ASN1_TIME_to_tm fills in the current time for a null pointer,
    // and a missing time would pass for now.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    *out = static_cast<int64_t>(timegm(&tm));
    return true;
}

// Code signing, or no extended key usage at all (such a certificate may sign
// anything).
bool code_signing_allowed(X509* cert) {
    // Makes up for the store's "any" purpose, which leaves usage unchecked. A certificate limited
    // to server authentication is refused; one that lists code signing among others is accepted.
    uint32_t flags = X509_get_extension_flags(cert);
    if (!(flags & EXFLAG_XKUSAGE)) return true;
    return (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
}

std::string entry_text(X509_NAME* name, int nid) {
    // Starting after index -1 finds the first entry of this kind; later duplicates are ignored.
    int idx = X509_NAME_get_index_by_NID(name, nid, -1);
    if (idx < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    // Names come in several ASN.1 string types, and this brings them all to UTF-8 in a buffer that
    // OpenSSL allocates. A negative length means nothing was allocated.
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) return {};
    std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return s;
}

// The simple display name: CN, else OU, else O, else the e-mail address, at most
// 511 UTF-16 units as the platform's name buffer holds.
std::string display_name(X509* cert) {
    if (!cert) return {};
    X509_NAME* subject = X509_get_subject_name(cert);
    std::string name;
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        name = entry_text(subject, nid);
        if (!name.empty()) break;
    }
    // A zero byte inside the name would cut it short for any reader of C strings, so such a name
    // counts as none.
    if (name.find('\0') != std::string::npos) return {};
    size_t units = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // Continuation bytes add nothing, and a lead byte from 0xF0 up stands for a surrogate
        // pair. C3 A9 counts 1 unit and F0 9F 98 80 counts 2. A name of 512 ASCII letters gives an
        // empty result, not a shortened one.
        if ((c & 0xC0) == 0x80) continue;
        units += (c >= 0xF0) ? 2 : 1;
        if (units > 511) return {};
    }
    return name;
}

// Verifies a certificate's chain to the store for one purpose, at now.
bool chain_ok(X509_STORE* store, X509* cert, STACK_OF(X509)* untrusted, int purpose) {
    // The untrusted certificates only help to build the path; the trust itself must come from the
    // store.
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, untrusted) != 1) return false;
    X509_STORE_CTX_set_purpose(ctx.get(), purpose);
    return X509_verify_cert(ctx.get()) == 1;
}

bool digest_equals(const EVP_MD* md, const ASN1_OCTET_STRING* data, const ASN1_OCTET_STRING* expected) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // md is null when OpenSSL does not know the algorithm, and expected is null when the attribute
    // is missing; both count as a mismatch.
    if (!md || !data || !expected) return false;
    if (EVP_Digest(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)), out, &n, md,
                   nullptr) != 1)
        return false;
    // Lengths are compared first, so memcmp never reads past a short expected value.
    return static_cast<int>(n) == ASN1_STRING_length(expected) &&
           memcmp(out, ASN1_STRING_get0_data(expected), n) == 0;
}

// The DER bytes of the first value of an unsigned attribute of type SEQUENCE.
bool unsigned_attr_sequence(CMS_SignerInfo* si, const ASN1_OBJECT* oid, std::string* der) {
    int idx = CMS_unsigned_get_attr_by_OBJ(si, oid, -1);
    if (idx < 0) return false;
    X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, idx);
    ASN1_TYPE* value = attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
    if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence) return false;
    // For a SEQUENCE, OpenSSL keeps the complete encoding with tag and length, so the copy can go
    // straight to a d2i function.
    der->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value->value.sequence)),
                static_cast<size_t>(ASN1_STRING_length(value->value.sequence)));
    return true;
}

// Digest of fd's whole content from offset 0 with one algorithm.
bool digest_fd(int fd, const EVP_MD* md, unsigned char* out, unsigned int* out_len) {
    // out must have room for EVP_MAX_MD_SIZE bytes. pread leaves the descriptor's position as it
    // was, so the caller's own reading is not disturbed.
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    std::vector<char> buf(65536);
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(fd, buf.data(), buf.size(), off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return false;
        off += n;
    }
    return EVP_DigestFinal_ex(ctx.get(), out, out_len) == 1;
}

std::string hex_upper(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0x3F becomes "3F".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// A BIO over fd's content from offset 0 that does not close fd.
BioPtr content_bio(int fd) {
    // Unlike digest_fd this moves the descriptor's position. A descriptor that cannot seek, such
    // as a pipe, gives null.
    if (lseek(fd, 0, SEEK_SET) != 0) return nullptr;
    return BioPtr(BIO_new_fd(fd, BIO_NOCLOSE));
}

}  // namespace

void set_trust_dir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(dirs().mutex);
    // Takes effect without clearing any cache, since the folder's path is part of both the
    // listing's check and the trust key. An empty dir brings back the default folder.
    dirs().trust = dir;
}

std::string trust_dir() {
    // Returns a copy made under the lock, so a later set_trust_dir cannot change it in the
    // caller's hands.
    std::lock_guard<std::mutex> lock(dirs().mutex);
    return dirs().trust.empty() ? config_dir("trust") : dirs().trust;
}

void set_catalog_dir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(dirs().mutex);
    dirs().catalog = dir;
}

std::string catalog_dir() {
    std::lock_guard<std::mutex> lock(dirs().mutex);
    return dirs().catalog.empty() ? config_dir("catalog") : dirs().catalog;
}

std::string sidecar_path(const std::string& path) { return path + ".sig"; }

bool stamp_fd(int fd, FileStamp* out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *out = stamp_of(st);
    return true;
}

bool stamp_path(const std::string& path, FileStamp* out) {
    // stat follows symbolic links, so the stamp is that of the target. On failure out is left as
    // it was.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    *out = stamp_of(st);
    return true;
}

bool stamp_settled(const FileStamp& stamp) {
    // A second covers the clock tick of every file system the product lives on.
    constexpr int64_t kSettle = 1000000000;
    // A stamp is settled when another change could no longer leave it the same. With ctime 0.4 s
    // ago the answer is no, with 1.5 s ago yes. mtime only has to lie not in the future, because
    // setting it moves ctime too.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return stamp.ctime_ns <= now_ns - kSettle && stamp.mtime_ns <= now_ns;
}

// Builds a key that changes whenever the trust folder does: the path, the folder's stamp, then
// each file's name and stamp. The files need stamps of their own because writing into an existing
// file does not touch the folder's times.
std::string trust_state(bool* settled) {
    std::string dir = trust_dir();
    std::string key = dir;
    key += '\0';
    bool all = true;
    FileStamp stamp;
    if (!stamp_path(dir, &stamp)) {
        // A missing folder is a settled state, so its empty certificate list may be cached.
        if (settled) *settled = true;
        return key + "none";
    }
    append_stamp(&key, stamp);
    // One fresh stamp, of the folder or of any file, makes the whole state unsettled.
    all = stamp_settled(stamp);
    for (const std::string& name : trust_names(dir, stamp)) {
        key += name;
        key += '\0';
        FileStamp file;
        if (stamp_path(dir + "/" + name, &file)) {
            append_stamp(&key, file);
            all = all && stamp_settled(file);
        } else {
            // The file vanished after it was listed; the marker keeps this key apart from one that
            // has the file's stamp.
            key += "gone";
        }
    }
    if (settled) *settled = all;
    return key;
}

struct Detached::Impl {
    // Owns the parsed message. si and signer point into it and must not be freed or used after it.
    CmsPtr cms;
    CMS_SignerInfo* si = nullptr;  // the first signer, owned by cms
    // Null when no embedded certificate matches the first signer; the name and attribute methods
    // then return empty strings.
    X509* signer = nullptr;        // its certificate among the embedded ones, owned by cms
    // The time stamps are checked once per signature read: -1 not yet, 0 no, 1 yes.
    int token_state = -1;
    // The const methods write these results without a lock, so one Detached must not be used by
    // two threads at once.
    int64_t token_time = 0;
    int counter_state = -1;
    int64_t counter_time = 0;
    Detached::Counter counter_why = Detached::Counter::absent;
};

// Takes ownership of impl, which the destructor deletes.
Detached::Detached(Impl* impl) : impl_(impl) {}
Detached::~Detached() { delete impl_; }

std::unique_ptr<Detached> Detached::from_der(const std::string& der) {
    // d2i advances the pointer it is given, so it gets a local copy.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    // The message must be signed data, carry no content of its own, declare plain data as its
    // content type and have at least one signer. Anything else gives null, so the other methods
    // can rely on si.
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
    if (CMS_is_detached(cms.get()) != 1) return nullptr;
    if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) return nullptr;
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (!infos || sk_CMS_SignerInfo_num(infos) < 1) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->si = sk_CMS_SignerInfo_value(infos, 0);
    // Matches the signer identifiers against the embedded certificates.
    CMS_set1_signers_certs(cms.get(), nullptr, 0);
    // Reads the match made by the call just above, so the order matters. The pointer is borrowed,
    // and moving cms into impl keeps it valid because the message itself stays in place.
    CMS_SignerInfo_get0_algs(impl->si, nullptr, &impl->signer, nullptr, nullptr);
    impl->cms = std::move(cms);
    return std::unique_ptr<Detached>(new Detached(impl.release()));
}

std::unique_ptr<Detached> Detached::load(const std::string& sig_path) {
    std::string der;
    if (!read_small_file(sig_path, kMaxSidecar, &der)) return nullptr;
    return from_der(der);
}

// Also reports which state of the file was read. A stamp left at its default tells the caller that
// the content cannot be tied to one state.
std::unique_ptr<Detached> Detached::load(const std::string& sig_path, FileStamp* stamp) {
    *stamp = FileStamp{};
    int fd = open(sig_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FileStamp before, after;
    std::string der;
    // The file is stamped before and after reading through the same descriptor, so a rename over
    // the path in the meantime cannot mix two files.
    bool ok = stamp_fd(fd, &before) && read_small_fd(fd, kMaxSidecar, &der) && stamp_fd(fd, &after);
    close(fd);
    if (!ok) return nullptr;
    // When the stamps differ the file changed during the reading. The bytes are still parsed, but
    // no stamp is given out.
    if (before == after) *stamp = before;
    return from_der(der);
}

// Checks the chains first and the content last, and stops at the first failure, so why holds one
// reason. It moves the descriptor's position.
bool Detached::verify(int fd, Failure* why) const {
    auto fail = [why](Failure f) {
        if (why) *why = f;
        return false;
    };
    if (why) *why = Failure::none;
    StorePtr store = load_store(true);
    if (!store) return fail(Failure::untrusted);
    int64_t stamped = 0;
    // With a trusted time stamp, chains are judged at the stamped moment. A certificate valid from
    // day 0 to 100 and stamped on day 50 still passes on day 200; without the stamp it is reported
    // as expired.
    bool at_stamp = trusted_signing_time(&stamped);

    // Every signer's chain first, for a precise reason when one fails.
    CertsPtr certs(CMS_get1_certs(impl_->cms.get()));
    // Usable before CMS_verify because from_der has already matched the signers to their
    // certificates. Signers without an embedded certificate are not in this stack.
    STACK_OF(X509)* signers = CMS_get0_signers(impl_->cms.get());
    int count = signers ? sk_X509_num(signers) : 0;
    // With no certificate to check the loop would be skipped, so this case must fail by itself.
    Failure chain = count < 1 ? Failure::untrusted : Failure::none;
    for (int i = 0; i < count && chain == Failure::none; ++i) {
        X509* cert = sk_X509_value(signers, i);
        StoreCtxPtr ctx(X509_STORE_CTX_new());
        if (!cert || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, certs.get()) != 1) {
            chain = Failure::untrusted;
            break;
        }
        if (at_stamp) X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(stamped));
        if (X509_verify_cert(ctx.get()) != 1) {
            // Only the two date errors become expired; every other chain error counts as
            // untrusted.
            int err = X509_STORE_CTX_get_error(ctx.get());
            chain = (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID)
                        ? Failure::expired
                        : Failure::untrusted;
        } else if (!code_signing_allowed(cert)) {
            chain = Failure::wrong_usage;
        }
    }
    // Frees the stack only; the certificates belong to the message.
    sk_X509_free(signers);
    if (chain != Failure::none) return fail(chain);

    // The call below skips its own chain check because it would run at the current time and undo
    // the judgement at the stamped time. Its other failures, a signer without a certificate
    // included, are all reported as bad_digest.
    BioPtr content = content_bio(fd);
    if (!content) return fail(Failure::unreadable);
    // The chains stand; what remains is the content digest and the signature.
    if (CMS_verify(impl_->cms.get(), nullptr, store.get(), content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        return fail(Failure::bad_digest);
    return true;
}

std::string Detached::signer_name() const { return display_name(impl_->signer); }

std::string Detached::signer_subject_attribute(const std::string& oid) const {
    if (!impl_->signer) return {};
    // The 1 accepts dotted numbers only, so a short name such as "CN" gives an empty result.
    ObjPtr obj(OBJ_txt2obj(oid.c_str(), 1));
    if (!obj) return {};
    X509_NAME* subject = X509_get_subject_name(impl_->signer);
    int idx = X509_NAME_get_index_by_OBJ(subject, obj.get(), -1);
    if (idx < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) return {};
    std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return text;
}

bool Detached::timestamp_token(int64_t* when) const {
    // The answer is kept, a negative one too, so a later change of the trust folder does not alter
    // it for this object. when is written only on success.
    if (impl_->token_state < 0) impl_->token_state = check_token(impl_, &impl_->token_time) ? 1 : 0;
    if (impl_->token_state == 1) *when = impl_->token_time;
    return impl_->token_state == 1;
}

bool Detached::timestamp_countersignature(int64_t* when, Counter* why) const {
    if (impl_->counter_state < 0)
        impl_->counter_state = check_countersignature(impl_, &impl_->counter_time, &impl_->counter_why) ? 1 : 0;
    if (impl_->counter_state == 1) *when = impl_->counter_time;
    // why is written only on failure, and the kept reason is given again on repeated calls.
    if (impl_->counter_state == 0 && why) *why = impl_->counter_why;
    return impl_->counter_state == 1;
}

bool Detached::check_token(Impl* impl_, int64_t* when) {
    ObjPtr oid(OBJ_txt2obj(kTimeStampTokenOid, 1));
    std::string der;
    // Only the first signer's attribute is looked at, as everywhere si is used.
    if (!oid || !unsigned_attr_sequence(impl_->si, oid.get(), &der)) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    if (!token) return false;

    StorePtr store = load_store();
    TsCtxPtr ctx(TS_VERIFY_CTX_new());
    ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(impl_->si);
    if (!store || !ctx || !value) return false;
    // The token must stamp this very signature: its imprint is the digest of the
    // signature value.
    BIO* data = BIO_new_mem_buf(ASN1_STRING_get0_data(value), ASN1_STRING_length(value));
    if (!data) return false;
    TS_VERIFY_CTX_set_data(ctx.get(), data);  // owned by ctx from here
    // The context frees its store, so ownership is released to it; keeping it in the smart pointer
    // as well would free it twice.
    TS_VERIFY_CTX_set_store(ctx.get(), store.release());
    // No nonce or policy is checked, since there is no request here to compare the token with.
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_DATA | TS_VFY_SIGNER);
    if (TS_RESP_verify_token(ctx.get(), token.get()) != 1) return false;

    // The time is read only after the token has been verified.
    TstPtr info(PKCS7_to_TS_TST_INFO(token.get()));
    return info && asn1_time_to_unix(TS_TST_INFO_get_time(info.get()), when);
}

bool Detached::check_countersignature(Impl* impl_, int64_t* when, Counter* why) {
    const ASN1_OBJECT* oid = OBJ_nid2obj(NID_pkcs9_countersignature);
    *why = CMS_unsigned_get_attr_by_OBJ(impl_->si, oid, -1) < 0 ? Counter::absent : Counter::undecodable;
    std::string der;
    // The reason is set ahead of each stage: absent or undecodable until the attribute has been
    // parsed, and untrusted for every failure after that.
    if (!unsigned_attr_sequence(impl_->si, oid, &der)) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    P7SiPtr csi(d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!csi) return false;
    *why = Counter::untrusted;
    // The digest and the signing time both live in the authenticated attributes, so a
    // countersignature without them proves nothing here.
    if (!csi->issuer_and_serial || !csi->auth_attr || sk_X509_ATTRIBUTE_num(csi->auth_attr) == 0) return false;

    // The countersigner's certificate travels among the signature's certificates.
    CertsPtr certs(CMS_get1_certs(impl_->cms.get()));
    if (!certs) return false;
    // The certificate found is borrowed from certs, which must stay alive until its key has been
    // used below.
    X509* cert = X509_find_by_issuer_and_serial(certs.get(), csi->issuer_and_serial->issuer,
                                                csi->issuer_and_serial->serial);
    StorePtr store = load_store();
    if (!cert || !store || !chain_ok(store.get(), cert, certs.get(), X509_PURPOSE_TIMESTAMP_SIGN)) return false;

    // Its message digest must be that of this signature's value.
    const EVP_MD* md = EVP_get_digestbyobj(csi->digest_alg->algorithm);
    // Null when there is no message digest attribute; digest_equals then refuses.
    ASN1_OCTET_STRING* digest = PKCS7_digest_from_attributes(csi->auth_attr);
    if (!digest_equals(md, CMS_SignerInfo_get0_signature(impl_->si), digest)) return false;

    // And its signature over its authenticated attributes (DER as a SET OF).
    unsigned char* attrs = nullptr;
    // In the message these attributes stand under a context tag, but the signature covers them
    // with the SET OF tag. They are encoded again for that reason; the bytes as received would not
    // verify.
    int attrs_len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(csi->auth_attr), &attrs,
                                  ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (attrs_len <= 0) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY* key = X509_get0_pubkey(cert);
    // Hashes the encoded attributes with md and checks the result against the signature in
    // enc_digest.
    bool ok = ctx && key && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx.get(), ASN1_STRING_get0_data(csi->enc_digest),
                               static_cast<size_t>(ASN1_STRING_length(csi->enc_digest)), attrs,
                               static_cast<size_t>(attrs_len)) == 1;
    // Freed before ok is tested, so the failing path does not leak the buffer.
    OPENSSL_free(attrs);
    if (!ok) return false;

    // A countersignature without a signing time stamps the moment 0.
    ASN1_TYPE* t = PKCS7_get_signed_attribute(csi.get(), NID_pkcs9_signingTime);
    if (!t) {
        *when = 0;
        return true;
    }
    // Both time types share one string layout in the union, so utctime serves for either.
    if (t->type != V_ASN1_UTCTIME && t->type != V_ASN1_GENERALIZEDTIME) return false;
    return asn1_time_to_unix(t->value.utctime, when);
}

bool Detached::trusted_signing_time(int64_t* when) const {
    int64_t t = 0;
    // The token is asked first, and the countersignature only if the token fails. A time of 0,
    // which a countersignature without a signing time gives, does not count, so verify then judges
    // the chains at the current time.
    if ((timestamp_token(&t) || timestamp_countersignature(&t)) && t > 0) {
        *when = t;
        return true;
    }
    return false;
}

std::string file_sha256_hex(int fd) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // SHA-256 gives 32 bytes, hence 64 characters. An empty string means the file could not be
    // read.
    if (!digest_fd(fd, EVP_sha256(), out, &n)) return {};
    return hex_upper(out, n);
}

// Succeeds when a validly signed catalogue lists the file's digest on a line of its own. Any
// catalogue that fails a step is skipped, and the first match in name order wins.
bool catalog_lookup(int fd, const std::string* signer, std::string* catalog) {
    std::string tag = file_sha256_hex(fd);
    if (tag.empty()) return false;
    std::string dir = catalog_dir();
    for (const std::string& name : list_files(dir, {".cat"})) {
        std::string path = dir + "/" + name;
        std::string der;
        if (!read_small_file(path, kMaxCatalog, &der)) continue;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
        // A detached catalogue is skipped, because the list of digests has to be inside the signed
        // message.
        if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) == 1)
            continue;
        // Built anew for each catalogue, at little cost, since trust_certs keeps the parsed
        // certificates.
        StorePtr store = load_store(true);
        BioPtr out(BIO_new(BIO_s_mem()));
        // Here CMS_verify checks the chains itself, at the current time, and writes the signed
        // content to out. Only that verified content is searched.
        if (!store || !out || CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY) != 1)
            continue;
        STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
        // Usage and name are those of the first signer; a null signer accepts any name.
        bool signer_ok = signers && sk_X509_num(signers) >= 1 && code_signing_allowed(sk_X509_value(signers, 0)) &&
                         (!signer || display_name(sk_X509_value(signers, 0)) == *signer);
        sk_X509_free(signers);
        if (!signer_ok) continue;
        char* data = nullptr;
        long len = BIO_get_mem_data(out.get(), &data);
        // data points into the BIO, so the list is copied out.
        std::string content(data ? data : "", data ? static_cast<size_t>(len) : 0);
        size_t pos = 0;
        while (pos < content.size()) {
            size_t end = content.find('\n', pos);
            // The last line may lack a newline. For "AB\r\nCD" the first line ends at 3 and is
            // trimmed to "AB", the second runs from 4 to 6, and pos becomes 7, which ends the
            // loop.
            if (end == std::string::npos) end = content.size();
            std::string line = content.substr(pos, end - pos);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
            // An exact comparison: the tag is in upper case, so a digest listed in lower case does
            // not match.
            if (line == tag) {
                if (catalog) *catalog = path;
                return true;
            }
            pos = end + 1;
        }
    }
    return false;
}

}  // namespace plat::sig
