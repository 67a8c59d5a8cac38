/*
 * Reads the server's answer into the fields of AuthInfo and encrypts the reports that go back.
 * parseAuthInfo walks the XML nodes and passes comments to parseComment, which splits each into a
 * name and a value and stores it. Some values decide how later ones are read: the server IV or the
 * RC4 session key must be in place before a software list encrypted with it arrives. m_keyReady
 * selects AES for reports and policies; otherwise m_legacyKeyPresent selects the session key. The
 * random, AES and Base64 handles are created on first use and shared by the methods.
 */
#include "posture_sm/AuthInfo.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/SettingsFile.h"
#include "libtavcommon/StoragePath.h"
#include "libtavcommon/XmlGuard.h"
#include "libtavcommon/tinyxml_setup.h"

namespace {

// The product's built-in legacy key. Reports take it as text up to its first
// zero byte and the "X-Varlon-Ref" path as 16 bytes; with no zero byte the two
// are the same key.
constexpr unsigned char kBuiltInLegacyKey[kLegacyKeyLength] = {
    0x4c, 0x6b, 0x37, 0x23, 0x71, 0x50, 0x32, 0x21, 0x76, 0x5a, 0x39, 0x40, 0x6d, 0x52, 0x34, 0x78};

// Constexpr, so that the check below fails the build rather than a run.
constexpr bool noZeroByte(const unsigned char* key, int n)
{
    for (int i = 0; i < n; ++i)
        if (key[i] == 0)
            return false;
    return true;
}
static_assert(noZeroByte(kBuiltInLegacyKey, kLegacyKeyLength),
              "the legacy key is also used as text: it must hold no zero byte");

// The pointer is good only while the string lives unchanged; callers pass the length separately,
// since the data may hold zero bytes.
const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Decimal text to integer as the server's numbers are read: leading blanks
// and a sign, then digits; no digits gives 0; out of range is clamped.
int32_t toNumber(const std::string& text)
{
    errno = 0;
    // strtoll itself stops at the limits of long long, and the tests below narrow the result to 32
    // bits. "12abc" gives 12 and "3000000000" gives 2147483647.
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

int32_t minutesToSeconds(const std::string& text)
{
    // Multiplied in 64 bits so that the product cannot overflow before it is clamped. "5" gives
    // 300; "40000000" would be 2400000000 and becomes 2147483647.
    const int64_t v = int64_t{toNumber(text)} * 60;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool flag(const std::string& value)
{
    // Exactly "1" is true; an empty value, "01" or "true" is false.
    return value == "1";
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // The cast matters: tolower is undefined for a negative char other than EOF.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

// Fills key with the built-in value first and replaces it only when the setting parses in full, so
// the caller gets a whole key on every path.
void LoadLegacyKey(unsigned char key[kLegacyKeyLength])
{
    const char* fn = "LoadLegacyKey";
    std::memcpy(key, kBuiltInLegacyKey, kLegacyKeyLength);
    std::string text;
    const std::string path = StoragePath::GetKovaPosturePathWithFileName("LegacySessionKey");
    // With no path or no readable setting, the built-in key stays and this function logs nothing.
    if (path.empty() || ReadSettingsFile(path, text, fn) != SettingsRead::Ok)
        return;
    Trim(text);
    // The length test below wants exactly 32 digits, so a line end left in the file must not
    // count.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    unsigned char parsed[kLegacyKeyLength];
    bool ok = text.size() == 2 * kLegacyKeyLength;
    for (int i = 0; ok && i < kLegacyKeyLength; ++i) {
        const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
        // Refuses the pair "00", because EncodeReport measures this key as text and would stop at
        // a zero byte. "07" passes and gives 7; "a5" gives 10 * 16 + 5 = 165. The loop ends at the
        // first bad pair.
        ok = hi >= 0 && lo >= 0 && (hi | lo) != 0;
        parsed[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    // Wiped before the result is looked at, so the text is cleared whether or not it parsed.
    explicit_bzero(text.data(), text.size());
    if (!ok) {
        QX_LOG(QX_LOG_ERROR, fn, "The legacy session key setting is not 16 non-zero bytes in hexadecimal; "
                                 "the built-in key is used");
        return;
    }
    std::memcpy(key, parsed, kLegacyKeyLength);
    explicit_bzero(parsed, sizeof parsed);
}

AuthInfo::AuthInfo() : m_rc4SessionKey(32), m_clientKey(32), m_clientIV(16)
{
    // Read once for each object, so a changed setting takes effect with the next AuthInfo.
    LoadLegacyKey(m_legacyKey);
}

// A handle that was never needed is still null and is skipped. The legacy key and the decrypted
// policy are overwritten before their memory is released.
AuthInfo::~AuthInfo()
{
    if (m_random)
        qx_random_free(m_random);
    if (m_aes)
        qx_crypt_free(m_aes);
    if (m_coder)
        qx_code_free(m_coder);
    explicit_bzero(m_legacyKey, sizeof m_legacyKey);
    if (!policy.empty())
        explicit_bzero(policy.data(), policy.size());
}

// EncodeReport then goes back to the legacy key unless an AES key is ready; the AES state is not
// touched.
void AuthInfo::clearLegacySession()
{
    m_legacyKeyPresent = false;
    m_rc4SessionKey.Clear();
}

// ---- report cryptography --------------------------------------------------

qx_random_handle* AuthInfo::randomSource()
{
    // A failed init leaves null, so the next call tries again. aes and coder work the same way,
    // and the destructor frees all three.
    if (!m_random)
        m_random = qx_random_init(0);
    return m_random;
}

qx_crypt_handle* AuthInfo::aes()
{
    if (!m_aes)
        m_aes = qx_crypt_init(QX_CRYPT_AES_256_CBC);
    return m_aes;
}

qx_code_handle* AuthInfo::coder()
{
    if (!m_coder)
        m_coder = qx_code_init(QX_CODE_BASE64);
    return m_coder;
}

// Draws a new AES-256 key and CBC IV for this client. The old pair is dropped first and m_keyReady
// is set last, so a failure at any step leaves the AES path switched off.
bool AuthInfo::InitializeKeyAndIV()
{
    const char* fn = "AuthInfo::InitializeKeyAndIV";
    m_clientKey.Clear();
    m_clientIV.Clear();
    m_keyReady = false;
    unsigned char key[32];
    unsigned char iv[16];
    // The call to randomSource creates m_random before the same condition uses it; the second draw
    // can then use the member directly.
    if (!randomSource() || qx_random_buffer(m_random, key, sizeof key) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "qx_random_buffer_oneshot failed. Key not initialized");
        return false;
    }
    m_clientKey.Assign(key, sizeof key);
    explicit_bzero(key, sizeof key);
    if (qx_random_buffer(m_random, iv, sizeof iv) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "qx_random_buffer_oneshot failed. IV not initialized");
        // A key without its IV is of no use, so neither is kept.
        m_clientKey.Clear();
        return false;
    }
    m_clientIV.Assign(iv, sizeof iv);
    m_keyReady = m_clientKey.length() == 32 && m_clientIV.length() == 16;
    return m_keyReady;
}

// Wraps the AES key with the server's RSA public key and returns it in Base64. Any failure
// switches m_keyReady off: the server would not hold the key, so reports must not be encrypted
// under it. InitializeKeyAndIV has to run again before another attempt.
bool AuthInfo::GetEncryptedSymmetricKey(const std::string& publicKeyPem, std::string& out)
{
    const char* fn = "AuthInfo::GetEncryptedSymmetricKey";
    if (!m_keyReady) {
        QX_LOG(QX_LOG_ERROR, fn, "Symmetric key/IV is not initialized");
        return false;
    }
    if (publicKeyPem.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Public key is empty");
        m_keyReady = false;
        return false;
    }
    int size = 0;
    // The first call has no output buffer and only asks for the size. It is expected to return -8
    // and set size; any other result, 0 included, is a failure.
    if (qx_acrypt_encrypt_oneshot_openssl(m_clientKey.length(), m_clientKey.data(), nullptr, &size,
                                          publicKeyPem.c_str(), QX_RSA_PKCS1_OAEP_PADDING) != -8 ||
        size <= 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to get input size for encrypting");
        m_keyReady = false;
        return false;
    }
    std::vector<unsigned char> wrapped(static_cast<size_t>(size), 0);
    // size goes in as the room available and is then used as the length written. A 2048-bit RSA
    // key gives 256 bytes.
    if (qx_acrypt_encrypt_oneshot_openssl(m_clientKey.length(), m_clientKey.data(), wrapped.data(), &size,
                                          publicKeyPem.c_str(), QX_RSA_PKCS1_OAEP_PADDING) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to encrypt symmetric key");
        m_keyReady = false;
        return false;
    }
    // The third argument of Base64 is the direction: false encodes, true decodes. 0 means success.
    if (Base64(std::string(reinterpret_cast<const char*>(wrapped.data()), static_cast<size_t>(size)), out,
               false, coder()) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to encode encrypted key");
        m_keyReady = false;
        return false;
    }
    m_keyReady = true;
    return true;
}

bool AuthInfo::GetClientIV(std::string& out)
{
    if (!m_keyReady)
        return false;
    // The 16 bytes become 24 characters. A failure here leaves m_keyReady as it was, unlike one in
    // GetEncryptedSymmetricKey.
    if (Base64(m_clientIV.str(), out, false, coder()) != 0) {
        QX_LOG(QX_LOG_ERROR, "AuthInfo::GetClientIV", "Failed to encode IV");
        return false;
    }
    return true;
}

// Encrypts a report and encodes it in Base64, with AES when the client key is ready and with RC4
// otherwise. A failure in the AES branch returns false and does not fall through to RC4.
bool AuthInfo::EncodeReport(const std::string& report, std::string& out)
{
    const char* fn = "AuthInfo::EncodeReport";
    // Keeps the buffer sizes below within int: the largest report allowed is 1073741791 bytes, and
    // twice that plus 1 is 2147483583, just under INT_MAX.
    if (report.size() > static_cast<size_t>(INT_MAX / 2 - 32))
        return false;
    const int inLength = static_cast<int>(report.size());
    std::vector<unsigned char> cipher;
    int outLength = 0;
    if (m_keyReady) {
        // CBC padding can add up to one 16-byte block, which the 32 spare bytes cover.
        cipher.resize(static_cast<size_t>(inLength) + 32);
        outLength = static_cast<int>(cipher.size());
        if (!aes() || qx_crypt_encrypt_buffer(m_aes, m_clientKey.data(), m_clientKey.length(), m_clientIV.data(),
                                              m_clientIV.length(), bytes(report), inLength, cipher.data(),
                                              &outLength) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "encryption failed");
            return false;
        }
        if (Base64(std::string(reinterpret_cast<const char*>(cipher.data()), static_cast<size_t>(outLength)),
                   out, false, coder()) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to encode data");
            return false;
        }
        QX_LOG(QX_LOG_TRACE, fn, "encryption successful");
        return true;
    }

    // Older servers: RC4 under the session key they sent, else the legacy key
    // as text.
    const unsigned char* key = m_legacyKey;
    // strnlen stops at the array's end, so a key that fills all 16 bytes needs no terminator.
    int keyLength = static_cast<int>(strnlen(reinterpret_cast<const char*>(m_legacyKey), kLegacyKeyLength));
    // m_legacyKeyPresent tells whether the server has sent a session key. It says nothing about
    // m_legacyKey, which is filled from construction on.
    if (m_legacyKeyPresent) {
        key = m_rc4SessionKey.data();
        keyLength = m_rc4SessionKey.length();
    }
    // RC4 output is as long as its input; the extra 1 keeps the buffer from being empty for an
    // empty report.
    cipher.resize(static_cast<size_t>(inLength) * 2 + 1);
    outLength = static_cast<int>(cipher.size());
    if (qx_crypt_encrypt_buffer_oneshot(QX_CRYPT_RC4, key, keyLength, nullptr, 0, bytes(report), inLength,
                                        cipher.data(), &outLength) != 0)
        return false;
    return Base64(std::string(reinterpret_cast<const char*>(cipher.data()), static_cast<size_t>(outLength)), out,
                  false, coder()) == 0;
}

// Decrypts what the server sent under the client's own key but with the server's IV, so
// setServerIV must have stored one first. out is written only on success.
bool AuthInfo::decryptAES256Data(const std::string& input, ByteBuffer& out)
{
    const char* fn = "AuthInfo::decryptAES256Data";
    if (m_serverIV.empty() || input.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "KOVA IV/input data is not available to decrypt AES256 data");
        return false;
    }
    std::string cipher;
    // The upper limit keeps the buffer size below, with its 32 spare bytes, within int.
    if (Base64(input, cipher, true, coder()) != 0 || cipher.empty() || cipher.size() > static_cast<size_t>(INT_MAX - 32)) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to decode base64 encrypted packet provided by KOVA");
        return false;
    }
    std::vector<unsigned char> plain(cipher.size() + 32);
    int length = static_cast<int>(plain.size());
    // A missing AES handle is turned into an error code so that it takes the same path as a failed
    // decryption, which wipes the buffer.
    const int rc = !aes() ? -1
                          : qx_crypt_decrypt_buffer(m_aes, m_clientKey.data(), m_clientKey.length(), m_serverIV.data(),
                                                    m_serverIV.length(), bytes(cipher), static_cast<int>(cipher.size()),
                                                    plain.data(), &length);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "AES256 decryption failed");
        explicit_bzero(plain.data(), plain.size());
        return false;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "AES256 decryption successful");
    // length now holds the size of the decrypted text, which is less than the buffer's.
    out.Assign(plain.data(), length);
    explicit_bzero(plain.data(), plain.size());
    return true;
}

// Decodes Base64 and decrypts with RC4 under the key given: the legacy key for a session key, the
// session key for a policy.
bool AuthInfo::procRC4Data(const char* text, ByteBuffer& out, const ByteBuffer& key)
{
    const char* fn = "AuthInfo::procRC4Data";
    if (!text) {
        QX_LOG(QX_LOG_ERROR, fn, "NULL Encrypted data pointer");
        return false;
    }
    std::string cipher;
    if (Base64(text, cipher, true, coder()) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to decode");
        return false;
    }
    // Empty input counts as success and leaves out as the caller made it.
    if (cipher.empty())
        return true;
    // Keeps the doubled buffer size below within int.
    if (cipher.size() > static_cast<size_t>(INT_MAX / 2))
        return false;
    std::vector<unsigned char> plain(cipher.size() * 2);
    int length = static_cast<int>(plain.size());
    if (qx_crypt_decrypt_buffer_oneshot(QX_CRYPT_RC4, key.data(), key.length(), nullptr, 0, bytes(cipher),
                                        static_cast<int>(cipher.size()), plain.data(), &length) != 0)
        return false;
    out.Assign(plain.data(), length);
    explicit_bzero(plain.data(), plain.size());
    return true;
}

bool AuthInfo::processPostureData(const std::string& value)
{
    // A policy that cannot be taken leaves none in force, neither the earlier
    // one nor a part of this one.
    if (!takePostureData(value)) {
        // takePostureData stores the text before it checks it, so clearing here covers each of its
        // failure returns.
        policy.clear();
        return false;
    }
    return true;
}

// Decrypts the policy by whichever scheme is in force, stores it and then checks its form. Callers
// go through processPostureData, which cleans up after a refusal.
bool AuthInfo::takePostureData(const std::string& value)
{
    const char* fn = "AuthInfo::processPostureData";
    // AES comes first: once the client key is ready, a policy sent under RC4 or as plain text is
    // not tried in those forms.
    if (m_keyReady) {
        ByteBuffer plain(256);
        if (!decryptAES256Data(value, plain)) {
            QX_LOG(QX_LOG_ERROR, fn, "AES256 decryption failed while processing received data");
            return false;
        }
        policy = plain.str();
        QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn, "Decrypted posture data, X-Varlon-DM-Software-List = %s",
                         policy.c_str());
    } else if (m_legacyKeyPresent) {
        ByteBuffer plain(256);
        if (!procRC4Data(value.c_str(), plain, m_rc4SessionKey)) {
            QX_LOG(QX_LOG_ERROR, fn, "RC4 decryption failed while processing received data");
            return false;
        }
        policy = plain.str();
        QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn, "Decrypted posture data, X-Varlon-DM-Software-List = %s",
                         policy.c_str());
    } else {
        policy = value;
        QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn, "Unencrypted posture data, X-Varlon-DM-Software-List = %s",
                         policy.c_str());
    }

    // For this version the text is accepted as it stands; the XML checks below apply to the
    // others.
    if (IsComplianceModuleV3())
        return true;
    // An empty result means that nothing was objected to. It runs ahead of Parse so that text it
    // refuses does not reach the parser.
    if (!XmlGuardCheck(policy.c_str()).empty())
        return false;
    TiXmlDocument doc;
    doc.Parse(policy.c_str());
    const TiXmlElement* root = doc.RootElement();
    if (!root || std::strcmp(root->Value(), "dovivuzededar") != 0)
        return false;
    const TiXmlElement* version = root->FirstChildElement("version");
    if (!version)
        return false;
    const char* text = version->GetText();
    // GetText returns null for an element without text, and a std::string must not be built from
    // null.
    const std::string versionText = text ? text : "";
    // rfind with position 0 is a prefix test: "KOVA: 2.4" passes, "KOVA: 3.0" does not.
    if (versionText.rfind("KOVA: 2.", 0) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Unsupported policy version: %s", versionText.c_str());
        // Reported through errorCode, not the return value: the policy is kept and parsing goes
        // on. It replaces a code read earlier, and an "error" comment that follows does not
        // overwrite it.
        errorCode = 5002;
    }
    return true;
}

// ---- attributes -----------------------------------------------------------

void AuthInfo::setServerIV(const std::string& value)
{
    const char* fn = "AuthInfo::parseComment";
    // An empty or undecodable value leaves the previous IV in force.
    if (value.empty()) {
        QX_LOG(QX_LOG_WARN, fn, "KOVA IV is empty");
        return;
    }
    std::string decoded;
    if (Base64(value, decoded, true, coder()) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to decode KOVA IV");
        return;
    }
    m_serverIV.Assign(decoded);
    QX_LOG(QX_LOG_DEBUG, fn, "Received KOVA IV");
}

void AuthInfo::setLegacySessionKey(const std::string& value)
{
    // The session key itself arrives encrypted under the legacy key, so that key is wrapped in a
    // ByteBuffer for procRC4Data.
    ByteBuffer key(m_legacyKey, kLegacyKeyLength, kLegacyKeyLength);
    ByteBuffer sessionKey(32);
    // Stored only on success; after a failure the earlier session key and its flag stay.
    if (procRC4Data(value.c_str(), sessionKey, key)) {
        m_rc4SessionKey = sessionKey;
        m_legacyKeyPresent = true;
    }
}

bool AuthInfo::applyPolicy(const std::string& value, bool reassessment)
{
    // In a reassessment an empty list means no change, so the policy in force stays. An empty
    // value from the ordinary list goes on to be processed.
    if (reassessment && value.empty())
        return true;
    return processPostureData(value);
}

// Handles one comment as a name and a value. False means a null node or a refused software list; a
// comment that does not split, or whose name is not known, is passed over with true.
bool AuthInfo::parseComment(const TiXmlComment* comment)
{
    if (!comment) {
        QX_LOG(QX_LOG_ERROR, "AuthInfo::parseComment", "NULL Node found");
        return false;
    }
    std::string name, value;
    if (!SplitKeyValue(comment->Value(), name, value))
        return true;

    // The names in the order they are compared; the first that matches wins.
    if (name == "X-Varlon-Ref") {
        setLegacySessionKey(value);
    } else if (name == "error") {
        // Takes a code only while none is set in this answer: values 0 and then 7 leave 0.
        if (errorCode == -1)
            errorCode = toNumber(value);
    } else if (name == "X-Varlon-UserKey") {
        userKey = value;
    } else if (name == "X-Varlon-IPSecIP") {
        ipsecAddress = value;
    } else if (name == "X-Varlon-IPSecKey") {
        ipsecKey = value;
    } else if (name == "X-Varlon-KeyLife") {
        keyLife = value;
    } else if (name == "X-Varlon-IPSec-State") {
        ipsecState = value;
    } else if (name == "X-Varlon-PPP-Id") {
        pppId = value;
    } else if (name == "X-Varlon-PPP-Key") {
        // Not used.
    } else if (name == "X-Varlon-APList") {
        apList = value;
    } else if (name == "LogoffUrl") {
        logoffUrl = value;
    } else if (name == "X-Varlon-StatusURL") {
        statusUrl = value;
    } else if (name == "X-Varlon-ReportURL") {
        reportUrl = value;
    } else if (name == "X-Varlon-RedirectURL") {
        redirectUrl = value;
    } else if (name == "X-Varlon-Client-Version") {
        clientVersion = value;
    } else if (name == "X-Varlon-Client-DownloadURL") {
        clientDownloadUrl = value;
    } else if (name == "X-Varlon-ShowMessage") {
        showMessage = value;
    } else if (name == "role ipsec") {
        ipsecRole = value;
    } else if (name == "X-Varlon-DM-Scan-Req") {
        scanRequired = flag(value);
    } else if (name == "X-Varlon-DmLogoff-Exit") {
        exitOnLogoff = flag(value);
    } else if (name == "X-Varlon-Gp-Update") {
        groupPolicyUpdate = toNumber(value);
    } else if (name == "X-Varlon-Auto-Close-Login-Scr") {
        closeLoginScreen = flag(value);
    } else if (name == "X-Varlon-Auto-Close-Login-Scr-Time") {
        closeLoginScreenDelay = toNumber(value);
    } else if (name == "X-Varlon-Auto-Close-Logout-Scr") {
        closeLogoutScreen = flag(value);
    } else if (name == "X-Varlon-Auto-Close-Logout-Scr-Time") {
        closeLogoutScreenDelay = toNumber(value);
    } else if (name == "X-Varlon-DM-Session-Time") {
        sessionTime = toNumber(value);
    } else if (name == "X-Varlon-Session") {
        sessionNumber = toNumber(value);
    } else if (name == "X-Varlon-DM-Policy") {
        usagePolicy = value;
    } else if (name == "X-Varlon-DM-Software-List") {
        // The one branch that passes on a failure, which ends the walk in parseAuthInfo.
        return applyPolicy(value, false);
    } else if (name == "X-Varlon-DHCP-Release-Delay") {
        ipReleaseDelay = toNumber(value);
    } else if (name == "X-Varlon-DHCP-Renew-Delay") {
        ipRenewDelay = toNumber(value);
    } else if (name == "X-Varlon-VLAN-Change-Delay") {
        vlanChangeDelay = toNumber(value);
    } else if (name == "X-Varlon-Client-MAC") {
        clientMac = value;
    } else if (name == "X-Varlon-Reply-Message") {
        replyMessage = value;
        // An empty message replaces the text but neither sets nor clears the flag.
        if (!value.empty())
            replyMessageSet = true;
    } else if (name == "X-Varlon-State") {
        state = value;
    } else if (name == "X-Varlon-Prompt") {
        prompt = flag(value);
    } else if (name == "X-Varlon-DmTmpAccess") {
        tempAccessOffered = flag(value);
    } else if (name == "X-Varlon-DmTmpAccess-Btn") {
        // The button and message texts arrive URL-encoded, so "%20" becomes a blank.
        tempAccessButton = UrlDecode(value);
    } else if (name == "X-Varlon-DmTmpAccess-Msg") {
        tempAccessMessage = UrlDecode(value);
    } else if (name == "X-Varlon-Posture-Bypass-Config") {
        bypassConfig = toNumber(value);
    } else if (name == "X-Varlon-Passive-Reassessment-Interval") {
        // Sent in minutes and kept in seconds: "240" gives 14400. An empty value gives 0 here,
        // while for the monitoring interval and the grace period it keeps the old one.
        praInterval = minutesToSeconds(value);
    } else if (name == "X-Varlon-Passive-Reassessment-Software-List") {
        applyPolicy(value, true);
    } else if (name == "X-Varlon-Passive-Reassessment-Software-List-Version") {
        if (!value.empty())
            praRequirementVersion = value;
    } else if (name == "X-Varlon-Passive-Reassessment-Action-On-Failure") {
        // Any other word, an empty value included, counts as PRA_ACTION_OTHER.
        praFailureAction = value == "continue"    ? PRA_ACTION_CONTINUE
                           : value == "remediate" ? PRA_ACTION_REMEDIATE
                                                  : PRA_ACTION_OTHER;
    } else if (name == "X-Varlon-Passive-Reassessment-Grace-Timer") {
        // Writes the same field as X-Varlon-DM-Session-Time, so the later of the two in an answer
        // wins. The number is stored without conversion.
        if (!value.empty())
            sessionTime = toNumber(value);
    } else if (name == "X-Varlon-Logout-DHCP-Release-Delay") {
        logoutIpReleaseDelay = toNumber(value);
    } else if (name == "X-Varlon-Logout-DHCP-Renew-Delay") {
        logoutIpRenewDelay = toNumber(value);
    } else if (name == "X-Varlon-Logout-VLAN-Change-Delay") {
        logoutVlanChangeDelay = toNumber(value);
    } else if (name == "X-Varlon-Monitoring-Interval") {
        if (!value.empty())
            monitoringInterval = minutesToSeconds(value);
    } else if (name == "X-KOVA-IV") {
        setServerIV(value);
    } else if (name == "X-Varlon-Grace-Period") {
        if (!value.empty())
            gracePeriod = minutesToSeconds(value);
    } else if (name == "X-Varlon-Grace-Period-Delay") {
        if (!value.empty())
            graceNotifyDelay = minutesToSeconds(value);
    }
    return true;
}

// Reads the comments among the given siblings and their direct children, in document order, and
// stops at the first that fails. Values stored before a failure stay. True means that the answer
// was read and carried a code; whether that code reports an error is for the caller to see in
// errorCode.
bool AuthInfo::parseAuthInfo(const TiXmlNode* first)
{
    const char* fn = "AuthInfo::parseAuthInfo";
    const int32_t previous = errorCode;
    // -1 marks that this answer has given no code yet; parseComment relies on it to take the first
    // one.
    errorCode = -1;
    bool ok = true;
    for (const TiXmlNode* node = first; node && ok; node = node->NextSibling()) {
        if (const TiXmlComment* comment = node->ToComment()) {
            ok = parseComment(comment);
            continue;
        }
        // One level down. Only a policy that cannot be taken fails a
        // comment, and it fails the answer here too: otherwise the previous
        // policy would be checked as if it were the server's current one.
        for (const TiXmlNode* child = node->FirstChild(); child && ok; child = child->NextSibling())
            if (const TiXmlComment* comment = child->ToComment())
                ok = parseComment(comment);
    }
    // An answer without a code fails, and the earlier one comes back: with 0 before the call,
    // errorCode is 0 again and the result is false.
    if (errorCode == -1) {
        errorCode = previous;
        ok = false;
    }
    if (ok)
        QX_LOG(QX_LOG_TRACE, fn, "XML parse success");
    else
        QX_LOG(QX_LOG_ERROR, fn, "XML parse with error");
    return ok;
}
