// Publisher-signature checks of files. The sidecar signature is read once per
// check and every question (trust, signer, time stamp) is asked of those bytes
// and of the one open file, so neither can change half-way through.
#include "libcommon/qx_file_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_file_verdict.h"
#include "libcommon/qx_log.h"
#include "platform/sig.h"

namespace {

using plat::sig::Detached;

bool empty(const char* s) { return !s || !*s; }

// Opens a regular file for reading; -1 (and the last error) otherwise.
int open_regular(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qx_save_last_error();
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        qx_set_last_error(EINVAL);
        return -1;
    }
    return fd;
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

std::unique_ptr<Detached> load_sidecar(const char* path, plat::sig::FileStamp* stamp = nullptr) {
    plat::sig::FileStamp ignored;
    std::unique_ptr<Detached> sig = Detached::load(plat::sig::sidecar_path(path), stamp ? stamp : &ignored);
    if (!sig) qx_set_last_error(ENOENT);
    return sig;
}

// The subject of a check of the file open at fd, as it stands now. The
// sidecar's stamp is left for the caller (it is taken where it is read).
qx_verdict::Subject subject_now(int fd, const char* signer, uint64_t killdate) {
    qx_verdict::Subject s;
    s.file.size = -1;
    plat::sig::stamp_fd(fd, &s.file);
    s.trust = plat::sig::trust_state(&s.trust_settled);
    s.signer = signer;
    s.killdate = killdate;
    return s;
}

// check_signature_by_file on an open file and its loaded signature.
int signature_ok(int fd, const Detached* sig, const char* path, int type) {
    static const char* fn = "check_signature_by_file";
    if (empty(path)) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    if (type != QX_SIGNATURE_TYPE) {
        QX_LOG(QX_LOG_DEBUG, fn, "unsupported signature type");
        return -1;
    }
    if (!sig || !sig->verify(fd)) {
        if (sig) qx_set_last_error(EBADMSG);
        QX_LOG(QX_LOG_DEBUG, fn, "unable to verify trust for [%s]: %u", path,
               static_cast<unsigned>(qx_get_last_error()));
        return -1;
    }
    return 0;
}

// check_signer_by_file on a loaded signature.
int signer_ok(const Detached* sig, const char* path, const char* signer, int type) {
    static const char* fn = "check_signer_by_file";
    if (empty(path) || empty(signer)) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    if (type != QX_SIGNATURE_TYPE) {
        QX_LOG(QX_LOG_DEBUG, fn, "unsupported signature type");
        return -1;
    }
    if (!sig) {
        QX_LOG(QX_LOG_DEBUG, fn, "CryptQueryObject failed with (%d)", qx_get_last_error());
        return -1;
    }
    std::string name = sig->signer_name();
    if (name.empty()) {
        QX_LOG(QX_LOG_DEBUG, fn, "CertGetNameString failed with (%d)", 0);
        return -1;
    }
    if (name != signer) {
        QX_LOG(QX_LOG_DEBUG, fn, "signer comparison failed");
        return -1;
    }
    return 0;
}

int by_file(int fd, const Detached* sig, const char* path, const char* signer, int type) {
    if (empty(path) || empty(signer)) {
        QX_LOG(QX_LOG_DEBUG, "verify_by_file", "invalid input");
        return -1;
    }
    int rc = signature_ok(fd, sig, path, type);
    if (rc < 0) return rc;
    return signer_ok(sig, path, signer, type);
}

// check_signature_by_catalog on an open file; with a signer, only catalogues of
// that signer count (check_signer_by_catalog).
int catalog_ok(int fd, const char* path, const char* signer, int type, const char* fn) {
    if (empty(path)) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    if (type != QX_SIGNATURE_TYPE) {
        QX_LOG(QX_LOG_DEBUG, fn, "unsupported signature type");
        return -1;
    }
    QX_LOG(QX_LOG_TRACE, fn, "checking signature by catalog (%s)", path);
    if (fd < 0) return -1;
    std::string wanted = signer ? signer : "";
    std::string catalog;
    if (!plat::sig::catalog_lookup(fd, signer ? &wanted : nullptr, &catalog)) {
        QX_LOG(QX_LOG_DEBUG, fn, "unable to verify trust for [%s]: %u", path, static_cast<unsigned>(ENOENT));
        return -1;
    }
    return 0;
}

int by_catalog(int fd, const char* path, const char* signer, int type) {
    if (empty(path) || empty(signer)) {
        QX_LOG(QX_LOG_DEBUG, "verify_by_catalog", "invalid input");
        return -1;
    }
    if (strcmp(signer, QX_CATALOG_SIGNER) != 0) return -1;
    // The catalogue's own signer is compared too: any signed list of digests
    // on the machine must not vouch for a system file.
    return catalog_ok(fd, path, signer, type, "check_signer_by_catalog");
}

int timestamp_primary(const Detached* sig, const char* path, uint64_t* out) {
    static const char* fn = "GetTimestampFromFileSignature";
    int64_t when = 0;
    if (!sig->timestamp_token(&when) || when < 0) return -1;
    *out = static_cast<uint64_t>(when);
    QX_LOG(QX_LOG_TRACE, fn, "timestamp for (%s) - %llu", path, static_cast<unsigned long long>(*out));
    return 0;
}

// The platform's result codes of this route: its error in the 0x8007xxxx form
// for a countersignature that does not decode, the invalid-argument code when
// there is none.
constexpr int kNoCounterSigner = static_cast<int>(0x80070057u);
constexpr int kUndecodable = static_cast<int>(0x80070000u | EBADMSG);

int timestamp_fallback(const Detached* sig, uint64_t* out) {
    int64_t when = 0;
    Detached::Counter why = Detached::Counter::untrusted;
    if (!sig->timestamp_countersignature(&when, &why)) {
        if (why == Detached::Counter::absent) return kNoCounterSigner;
        return why == Detached::Counter::undecodable ? kUndecodable : -1;
    }
    if (when < 0) return -1;
    *out = static_cast<uint64_t>(when);
    return 0;
}

int timestamp(const Detached* sig, const char* path, uint64_t* out) {
    if (timestamp_primary(sig, path, out) == 0) return 0;
    QX_LOG(QX_LOG_WARN, "GetTimestamp", "Falling back to old method to get timestamp for (%s)", path);
    return timestamp_fallback(sig, out);
}

}  // namespace

int qx_file_verify(const char* path, const char* signer, int type) {
    return qx_file_verify_with_killdate(path, signer, type, QX_DEFAULT_KILLDATE);
}

int qx_file_verify_with_killdate(const char* path, const char* signer, int type, uint64_t killdate) {
    if (empty(path)) {
        QX_LOG(QX_LOG_DEBUG, "qx_file_verify_with_killdate", "invalid input");
        return -1;
    }
    if (!signer) return qx_file_verify_fd(-1, path, signer, type, killdate);
    Fd f(open_regular(path));
    return qx_file_verify_fd(f.fd, path, signer, type, killdate);
}

int qx_file_verify_fd(int fd, const char* path, const char* signer, int type, uint64_t killdate) {
    static const char* fn = "qx_file_verify_with_killdate";
    if (empty(path)) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    if (!signer) {
        QX_LOG(QX_LOG_DEBUG, fn, "file verification bypassed: file = [%s], signer = [%s], type = [%d]", path,
               "(null)", type);
        return 0;
    }
    QX_LOG(QX_LOG_TRACE, fn, "verifying file signature: file = [%s], signer = [%s], type = [%d]", path, signer,
           type);

    // A verdict kept about this very file, signature and trust folder stands
    // in for the check.
    qx_verdict::Subject before;
    const bool keepable = fd >= 0 && type == QX_SIGNATURE_TYPE;
    if (keepable) {
        before = subject_now(fd, signer, killdate);
        before.sidecar.size = -1;
        plat::sig::stamp_path(plat::sig::sidecar_path(path), &before.sidecar);
        if (qx_verdict::kept(before)) {
            QX_LOG(QX_LOG_TRACE, fn, "file signature verdict kept for (%s)", path);
            QX_LOG(QX_LOG_TRACE, fn, "file signature verified by file.");
            return 0;
        }
    }
    // Judged now, before the content is read: however long the check takes,
    // a change from here on then shows in the stamps taken after it.
    const bool settled = keepable && qx_verdict::settled(before);

    plat::sig::FileStamp sidecar;
    std::unique_ptr<Detached> sig = fd >= 0 ? load_sidecar(path, &sidecar) : nullptr;
    int rc = 0;
    if (by_file(fd, sig.get(), path, signer, type) == 0) {
        QX_LOG(QX_LOG_TRACE, fn, "file signature verified by file.");
    } else if (by_catalog(fd, path, signer, type) == 0) {
        QX_LOG(QX_LOG_TRACE, fn, "file signature verified by catalog.");
        sig.reset();  // the catalogue vouches for the file, not its sidecar
    } else {
        QX_LOG(QX_LOG_ERROR, fn, "unable to verify file signature: (%s)", path);
        rc = -1;
    }

    if (rc == 0 && strcmp(signer, QX_MAKER_SIGNER) == 0) {
        uint64_t stamped = 0;
        if (!sig || timestamp(sig.get(), path, &stamped) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "unable to get timestamp from file: (%s)", path);
            rc = -1;
        } else if (stamped < killdate) {
            QX_LOG(QX_LOG_ERROR, fn, "timestamp expired for file: (%s).", path);
            rc = -1;
        }
    }

    if (keepable) {
        if (rc != 0) {
            qx_verdict::forget(before.file);
        } else if (sig) {
            // Kept only when nothing changed while it was checked: the file,
            // its sidecar (as read) and the trust folder.
            qx_verdict::Subject after = subject_now(fd, signer, killdate);
            after.sidecar = sidecar;
            if (settled && after.file == before.file && after.trust == before.trust && sidecar == before.sidecar)
                qx_verdict::keep(after);
        }
    }
    return rc;
}

void qx_file_verify_set_verdict_lifetime(uint32_t ms) { qx_verdict::set_lifetime_ms(ms); }

int verify_by_file(const char* path, const char* signer, int type) {
    if (empty(path) || empty(signer)) {
        QX_LOG(QX_LOG_DEBUG, "verify_by_file", "invalid input");
        return -1;
    }
    Fd f(open_regular(path));
    std::unique_ptr<Detached> sig = f.fd >= 0 ? load_sidecar(path) : nullptr;
    return by_file(f.fd, sig.get(), path, signer, type);
}

int verify_by_catalog(const char* path, const char* signer, int type) {
    if (empty(path) || empty(signer)) {
        QX_LOG(QX_LOG_DEBUG, "verify_by_catalog", "invalid input");
        return -1;
    }
    if (strcmp(signer, QX_CATALOG_SIGNER) != 0) return -1;
    Fd f(open_regular(path));
    return by_catalog(f.fd, path, signer, type);
}

int check_signature_by_file(const char* path, int type) {
    if (empty(path)) return signature_ok(-1, nullptr, path, type);
    Fd f(open_regular(path));
    std::unique_ptr<Detached> sig = f.fd >= 0 ? load_sidecar(path) : nullptr;
    return signature_ok(f.fd, sig.get(), path, type);
}

int check_signer_by_file(const char* path, const char* signer, int type) {
    if (empty(path) || empty(signer) || type != QX_SIGNATURE_TYPE) return signer_ok(nullptr, path, signer, type);
    std::unique_ptr<Detached> sig = load_sidecar(path);
    return signer_ok(sig.get(), path, signer, type);
}

int check_signature_by_catalog(const char* path, int type) {
    if (empty(path) || type != QX_SIGNATURE_TYPE) return catalog_ok(-1, path, nullptr, type, "check_signature_by_catalog");
    Fd f(open_regular(path));
    return catalog_ok(f.fd, path, nullptr, type, "check_signature_by_catalog");
}

int check_signer_by_catalog(const char* path, const char* signer, int type) {
    if (empty(signer)) {
        QX_LOG(QX_LOG_DEBUG, "check_signer_by_catalog", "invalid input");
        return -1;
    }
    if (empty(path) || type != QX_SIGNATURE_TYPE) return catalog_ok(-1, path, signer, type, "check_signer_by_catalog");
    Fd f(open_regular(path));
    return catalog_ok(f.fd, path, signer, type, "check_signer_by_catalog");
}

int GetTimestamp(const char* path, uint64_t* time) {
    if (GetTimestampFromFileSignature(path, time) == 0) return 0;
    QX_LOG(QX_LOG_WARN, "GetTimestamp", "Falling back to old method to get timestamp for (%s)", path ? path : "");
    return GetTimestampFromFileSignatureByOID(path, time);
}

int GetTimestampFromFileSignature(const char* path, uint64_t* time) {
    static const char* fn = "GetTimestampFromFileSignature";
    if (empty(path) || !time) return -1;
    Fd f(open_regular(path));
    std::unique_ptr<Detached> sig = f.fd >= 0 ? load_sidecar(path) : nullptr;
    if (!sig || !sig->verify(f.fd)) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to verify trust for [%s]: %u", path,
               static_cast<unsigned>(sig ? EBADMSG : qx_get_last_error()));
        return -1;
    }
    return timestamp_primary(sig.get(), path, time);
}

int GetTimestampFromFileSignatureByOID(const char* path, uint64_t* time) {
    static const char* fn = "GetTimestampFromFileSignatureByOID";
    if (empty(path) || !time) {
        QX_LOG(QX_LOG_DEBUG, fn, "invalid input");
        return -1;
    }
    std::unique_ptr<Detached> sig = load_sidecar(path);
    if (!sig) {
        QX_LOG(QX_LOG_DEBUG, fn, "CryptQueryObject failed with (%d)", qx_get_last_error());
        return -1;
    }
    return timestamp_fallback(sig.get(), time);
}
