#include "libcommoncpp/DigitalSignatureInfo.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "libcommoncpp/LoggedOnUser.h"
#include "libcommoncpp/StringUtils.h"
#include "platform/identity.h"
#include "platform/sig.h"

namespace {

bool group_id(const char* name, gid_t* out) {
    struct group g;
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(name, &g, buf.data(), buf.size(), &found) != 0 || !found) return false;
    *out = g.gr_gid;
    return true;
}

}  // namespace

DigitalSignatureInfo::DigitalSignatureInfo(const std::string& path) : m_path(path) {}

DigitalSignatureInfo::~DigitalSignatureInfo() = default;

// The signature is read at the first question about its signer and kept; a
// failure leaves nothing, so the next question tries again.
bool DigitalSignatureInfo::load() {
    if (!m_signature) m_signature = plat::sig::Detached::load(plat::sig::sidecar_path(m_path));
    return m_signature != nullptr;
}

uint32_t DigitalSignatureInfo::GetNameString(uint32_t type, uint32_t, const void* type_param, char16_t* buffer,
                                             uint32_t length) {
    if (!load()) return 0;
    std::string name;
    if (type == QX_CERT_NAME_SIMPLE_DISPLAY_TYPE)
        name = m_signature->signer_name();
    else if (type == QX_CERT_NAME_EMAIL_TYPE)
        name = m_signature->signer_subject_attribute("1.2.840.113549.1.9.1");
    else if (type == QX_CERT_NAME_ATTR_TYPE && type_param)
        name = m_signature->signer_subject_attribute(static_cast<const char*>(type_param));
    std::u16string wide = Utf8ToWide(name);
    uint32_t needed = static_cast<uint32_t>(wide.size()) + 1;
    if (!buffer || length == 0) return needed;
    uint32_t n = needed <= length ? needed - 1 : length - 1;
    wide.copy(buffer, n);
    buffer[n] = u'\0';
    return n + 1;
}

std::string DigitalSignatureInfo::GetSubjectAttribute(const std::string& oid) {
    if (!load()) return {};
    return m_signature->signer_subject_attribute(oid);
}

int32_t DigitalSignatureInfo::VerifyTrust() {
    using Failure = plat::sig::Detached::Failure;
    int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return QX_TRUST_E_SUBJECT_NOT_TRUSTED;
    }
    std::unique_ptr<plat::sig::Detached> sig = plat::sig::Detached::load(plat::sig::sidecar_path(m_path));
    Failure why = Failure::none;
    bool ok = sig && sig->verify(fd, &why);
    close(fd);
    if (!sig) return QX_TRUST_E_NOSIGNATURE;
    if (ok) return 0;
    switch (why) {
        case Failure::bad_digest: return QX_TRUST_E_BAD_DIGEST;
        case Failure::untrusted: return QX_CERT_E_UNTRUSTEDROOT;
        case Failure::expired: return QX_CERT_E_EXPIRED;
        case Failure::wrong_usage: return QX_CERT_E_WRONG_USAGE;
        default: return QX_TRUST_E_SUBJECT_NOT_TRUSTED;
    }
}

bool IsFileTrusted(std::string path) { return DigitalSignatureInfo(path).VerifyTrust() == 0; }

int IsCurrentTokenAdmin() {
    plat::Credentials creds;
    if (const plat::Credentials* imp = plat::thread_impersonation()) {
        creds = *imp;
    } else {
        creds.uid = geteuid();
        creds.gid = getegid();
        int n = getgroups(0, nullptr);
        if (n > 0) {
            creds.groups.resize(static_cast<size_t>(n));
            n = getgroups(n, creds.groups.data());
            creds.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
    }
    if (creds.uid == 0) return 3;
    for (const char* name : {"sudo", "wheel"}) {
        gid_t admin;
        if (!group_id(name, &admin)) continue;
        if (creds.gid == admin) return 3;
        for (gid_t g : creds.groups)
            if (g == admin) return 3;
    }
    return 0;
}

int IsLoggedOnUserAdmin() {
    plat::Handle* cookie = ImpersonateLoggedOnUserOnThread();
    if (!cookie) return 0;
    int admin = IsCurrentTokenAdmin();
    VX_StopLoggedOnUserImpersonation(cookie);
    return admin;
}
