// What the policy server told the agent about the session (the attributes its
// answers carry in XML comments "name=value") and the session's secrets: the
// client key and IV made for each login, the server IV, the decrypted posture
// policy and the RC4 keys of older servers. It encrypts the reports, wraps
// the client key for the server and decrypts the policy.
//
// Loop thread only, like the Authenticator that holds it.
#pragma once

#include <cstdint>
#include <string>

#include "posture_sm/ByteBuffer.h"

class TiXmlNode;
class TiXmlComment;
struct qx_random_handle;
struct qx_crypt_handle;
struct qx_code_handle;

// Reassessment failure actions.
enum PraFailureAction : int32_t {
    PRA_ACTION_CONTINUE = 1,
    PRA_ACTION_REMEDIATE = 2,
    PRA_ACTION_OTHER = 3,
};

constexpr int kLegacyKeyLength = 16;

// The legacy RC4 key of older servers: 32 hexadecimal digits in the file
// "LegacySessionKey" of the Kova Posture folder when that file is present and
// valid (no zero byte, since reports take the key as text), else the
// product's built-in value.
void LoadLegacyKey(unsigned char key[kLegacyKeyLength]);

class AuthInfo {
public:
    AuthInfo();
    ~AuthInfo();
    AuthInfo(const AuthInfo&) = delete;
    AuthInfo& operator=(const AuthInfo&) = delete;

    // ---- report cryptography ----
    // A fresh 32-byte client key and 16-byte IV; the key-ready flag says
    // whether both were made.
    bool InitializeKeyAndIV();
    // The client key wrapped with the server's RSA public key (PEM, OAEP),
    // Base64. The key-ready flag becomes the result.
    bool GetEncryptedSymmetricKey(const std::string& publicKeyPem, std::string& out);
    // Base64 of the client IV, only while the key is ready.
    bool GetClientIV(std::string& out);
    // AES-256-CBC under the client key while it is ready, else RC4 under the
    // RC4 session key or the legacy key; Base64.
    bool EncodeReport(const std::string& report, std::string& out);
    // The Base64 policy decrypted with the client key and the server IV.
    bool decryptAES256Data(const std::string& input, ByteBuffer& out);
    // Decrypts (or takes) the policy into the policy text and checks its
    // version; false, and no policy text at all, when it cannot be decrypted
    // or is no policy.
    bool processPostureData(const std::string& value);
    // RC4 of a Base64 text with the key.
    bool procRC4Data(const char* text, ByteBuffer& out, const ByteBuffer& key);
    bool isKeyReady() const { return m_keyReady; }

    // ---- the answer's attributes ----
    // The comments of the top level and of the direct children of each
    // top-level element, from the first node on. False when an answer named
    // no "error" (the previous status code is restored) or a comment failed.
    bool parseAuthInfo(const TiXmlNode* first);
    // One comment "name=value"; false only for a null comment or a policy
    // that could not be taken.
    bool parseComment(const TiXmlComment* comment);

    void resetDelays() { ipReleaseDelay = ipRenewDelay = vlanChangeDelay = 0; }
    void resetLogoutDelays() { logoutIpReleaseDelay = logoutIpRenewDelay = logoutVlanChangeDelay = 0; }
    void clearLegacySession();
    bool hasLegacySessionKey() const { return m_legacyKeyPresent; }

    // ---- members, as the server set them ----
    std::string policy;  // the posture policy text, decrypted
    int32_t errorCode = 0;

    std::string userKey;
    std::string ipsecAddress;
    std::string ipsecKey;
    std::string keyLife;
    std::string ipsecRole;
    std::string ipsecState;
    std::string pppId;
    std::string logoffUrl;
    std::string statusUrl;
    std::string reportUrl;
    std::string redirectUrl;
    std::string apList;
    std::string showMessage;
    std::string clientVersion;
    std::string clientDownloadUrl;

    bool scanRequired = false;
    int32_t sessionTime = 900;  // seconds
    std::string usagePolicy;
    bool exitOnLogoff = false;
    int32_t groupPolicyUpdate = 0;
    bool closeLoginScreen = false;
    int32_t closeLoginScreenDelay = 0;
    bool closeLogoutScreen = false;
    int32_t closeLogoutScreenDelay = 0;
    int32_t sessionNumber = 0;
    bool tempAccessOffered = false;
    std::string tempAccessButton;
    std::string tempAccessMessage;
    int32_t bypassConfig = 0;
    int32_t ipReleaseDelay = 0;
    int32_t ipRenewDelay = 0;
    int32_t vlanChangeDelay = 0;
    std::string clientMac;
    int32_t logoutIpReleaseDelay = 0;
    int32_t logoutIpRenewDelay = 0;
    int32_t logoutVlanChangeDelay = 0;
    int32_t gracePeriod = 0;        // seconds
    int32_t graceNotifyDelay = 0;   // seconds
    std::string replyMessage;
    bool replyMessageSet = false;
    bool prompt = false;
    std::string state;

    int32_t praInterval = -1;  // seconds; -1: no reassessment
    std::string praRequirementVersion = "0";
    int32_t praFailureAction = 0;

    int32_t monitoringInterval = 300;  // seconds

private:
    // The session keeps one handle per crypto family it uses often, as the
    // logger does, made at first use: the random bytes of its keys, AES for
    // its reports and policies, and Base64. Null when it cannot be made.
    qx_random_handle* randomSource();
    qx_crypt_handle* aes();
    qx_code_handle* coder();

    bool applyPolicy(const std::string& value, bool reassessment);
    bool takePostureData(const std::string& value);
    void setServerIV(const std::string& value);
    void setLegacySessionKey(const std::string& value);

    ByteBuffer m_serverIV;
    unsigned char m_legacyKey[kLegacyKeyLength];
    ByteBuffer m_rc4SessionKey;
    bool m_legacyKeyPresent = false;
    ByteBuffer m_clientKey;
    ByteBuffer m_clientIV;
    bool m_keyReady = false;

    qx_random_handle* m_random = nullptr;
    qx_crypt_handle* m_aes = nullptr;
    qx_code_handle* m_coder = nullptr;
};
