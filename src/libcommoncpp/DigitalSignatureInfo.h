// The signer of a file's own signature (the detached CMS signature
// "<file>.sig") and the platform's trust answer for it; and whether the
// interactive user is an administrator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plat::sig {
class Detached;
}

// Answers of VerifyTrust, as the platform's trust provider gives them.
constexpr int32_t QX_TRUST_E_NOSIGNATURE = static_cast<int32_t>(0x800B0100);
constexpr int32_t QX_TRUST_E_BAD_DIGEST = static_cast<int32_t>(0x80096010);
constexpr int32_t QX_CERT_E_UNTRUSTEDROOT = static_cast<int32_t>(0x800B0109);
constexpr int32_t QX_CERT_E_EXPIRED = static_cast<int32_t>(0x800B0101);
constexpr int32_t QX_CERT_E_WRONG_USAGE = static_cast<int32_t>(0x800B0110);
constexpr int32_t QX_TRUST_E_SUBJECT_NOT_TRUSTED = static_cast<int32_t>(0x800B0004);

// Name types of GetNameString.
enum {
    QX_CERT_NAME_EMAIL_TYPE = 1,
    QX_CERT_NAME_ATTR_TYPE = 3,           // type parameter: the OID text (const char*)
    QX_CERT_NAME_SIMPLE_DISPLAY_TYPE = 4,
};

class DigitalSignatureInfo {
public:
    explicit DigitalSignatureInfo(const std::string& path);
    virtual ~DigitalSignatureInfo();

    // The name of the signer's certificate into buffer (UTF-16, at most
    // length units with the terminator). The units the whole name needs with
    // its terminator when buffer is null or length is 0, else the units
    // written; 1 for an empty name, 0 when the file has no readable signer.
    uint32_t GetNameString(uint32_t type, uint32_t flags, const void* type_param, char16_t* buffer, uint32_t length);
    std::string GetSubjectAttribute(const std::string& oid);
    // 0 when the file's signature is valid and chains to the trust folder.
    int32_t VerifyTrust();

private:
    bool load();

    std::string m_path;
    std::unique_ptr<plat::sig::Detached> m_signature;
};

bool IsFileTrusted(std::string path);
// 3 when the interactive user is an administrator, else 0 (also without one).
int IsLoggedOnUserAdmin();
// 3 when the calling thread's credentials (those it impersonates, else the
// process's) are an administrator's: uid 0, or a member of "sudo" or "wheel".
int IsCurrentTokenAdmin();
