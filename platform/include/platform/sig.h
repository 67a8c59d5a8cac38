// Publisher signatures of files: a detached CMS signature in the sidecar
// "<file>.sig" (DER), checked with OpenSSL against the product's trust folder
// of PEM CA certificates, and catalogues (signed lists of file digests).
// Nothing here fetches certificates or revocation data from the network.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plat::sig {

// The folder of PEM CA certificates every check is anchored in (the maker's and
// the vendors' CAs and the time-stamping authorities; never the system bundle).
// Default: $LUKOVA_ROOT/etc/lukova/trust.
void set_trust_dir(const std::string& dir);
std::string trust_dir();

// The folder of catalogues ("*.cat"). Default: $LUKOVA_ROOT/etc/lukova/catalog.
void set_catalog_dir(const std::string& dir);
std::string catalog_dir();

// The sidecar path of a file: "<path>.sig".
std::string sidecar_path(const std::string& path);

// What tells one state of a file from another: which file it is (device and
// inode), its size and its modification and change times. A file replaced,
// rewritten or touched gets another stamp; the change time cannot be set back.
struct FileStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = -1;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of an open file, or of the file a path names (links followed).
bool stamp_fd(int fd, FileStamp* out);
bool stamp_path(const std::string& path, FileStamp* out);
// Whether the stamp's last change lies far enough back that a change made
// now would show in a new stamp: file times advance in steps of the kernel's
// clock tick, so two changes within one step can leave the same times.
bool stamp_settled(const FileStamp& stamp);

// The state of the trust folder as one value: the folder's own stamp and the
// name and stamp of every certificate file in it. Any certificate added,
// removed, replaced or rewritten, and another folder set, give another state.
// *settled (when given) says whether all of it is settled (stamp_settled).
std::string trust_state(bool* settled = nullptr);

// A detached signature, read once from its sidecar, so that every question asked
// of it (trust, signer, time stamps) concerns the same bytes.
class Detached {
public:
    ~Detached();
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

    // Null when the sidecar is missing, unreadable, too large or not a CMS
    // SignedData without content.
    static std::unique_ptr<Detached> load(const std::string& sig_path);
    // The same, reading the sidecar through one open descriptor whose stamp,
    // taken before and after the read, goes to *stamp; a sidecar that changed
    // while it was read gives a stamp of size -1.
    static std::unique_ptr<Detached> load(const std::string& sig_path, FileStamp* stamp);
    static std::unique_ptr<Detached> from_der(const std::string& der);

    // Why a signature was refused.
    enum class Failure {
        none,
        unreadable,   // the signed file could not be read
        untrusted,    // no chain to the trust folder (or no signer certificate)
        expired,      // a certificate of the chain is outside its validity
        wrong_usage,  // the signer certificate is not for code signing
        bad_digest,   // the content or the signature does not match
    };

    // Verifies the signature over the whole content of fd (read from offset 0):
    // the signer certificates' chains to the trust folder and their key usage
    // (code signing, or no extended key usage at all), then the digest and the
    // signature. The chains are judged at the verified time stamp when there is
    // one (trusted_signing_time), else now.
    bool verify(int fd, Failure* why = nullptr) const;

    // The simple display name of the first signer's certificate: its CN, else
    // OU, else O, else the e-mail address; empty when there is none.
    std::string signer_name() const;
    // One attribute of that certificate's subject, by its object identifier
    // text ("2.5.4.3"); empty when there is no signer or no such attribute.
    std::string signer_subject_attribute(const std::string& oid) const;

    // The time (seconds since 1970, UTC) of an RFC 3161 time-stamp token in the
    // unsigned attribute id-aa-timeStampToken whose own signature verifies
    // against a trusted time-stamping certificate and whose imprint covers this
    // signature's value.
    bool timestamp_token(int64_t* when) const;
    // The signingTime of a PKCS #9 countersignature (unsigned attribute
    // 1.2.840.113549.1.9.6), counted only when the countersignature verifies
    // against a trusted time-stamping certificate and its message digest is
    // that of this signature's value. Without a signing time, *when is 0.
    // When it does not count, *why (if given) says whether there was none,
    // one that does not decode, or one that does not verify.
    enum class Counter { absent, undecodable, untrusted };
    bool timestamp_countersignature(int64_t* when, Counter* why = nullptr) const;
    // The first of the two above that holds and names a moment after 1970.
    bool trusted_signing_time(int64_t* when) const;

    struct Impl;

private:
    explicit Detached(Impl* impl);
    static bool check_token(Impl* impl, int64_t* when);
    static bool check_countersignature(Impl* impl, int64_t* when, Counter* why);
    Impl* impl_;
};

// Looks up the SHA-256 of fd's content (upper-case hex, the member tag) in the
// catalogues of catalog_dir(). A catalogue counts only when its signature
// verifies against the trust folder and, when `signer` is given, its signer's
// display name equals it byte for byte. On success *catalog gets its path.
bool catalog_lookup(int fd, const std::string* signer, std::string* catalog);

// Upper-case hex SHA-256 of fd's content from offset 0; empty on a read error.
std::string file_sha256_hex(int fd);

}  // namespace plat::sig
