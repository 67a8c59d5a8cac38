// The session's attributes and cryptography against the real tools: the
// client key unwrapped and the reports decrypted by the openssl command line
// with the server's private key, policies the server would send encrypted by
// openssl, and answers parsed from XML fixtures that xmllint accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "libcommon/qx_log.h"
#include "libtavcommon/tinyxml_setup.h"
#include "posture_sm/AuthInfo.h"
#include "posture_sm/session_support.h"
#include "support/log_records.h"

using namespace session_test;

namespace {

// pem() takes the server's public key body from env(), so the environment has to be registered
// before any test here runs.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new GlobalEnv);

// Puts the PEM frame round the bare Base64 body, since GetEncryptedSymmetricKey takes a whole PEM
// text and refuses an empty one.
std::string pem()
{
    return "-----BEGIN PUBLIC KEY-----\n" + env()->publicBody + "\n-----END PUBLIC KEY-----\n";
}

std::string readData(const std::string& name)
{
    return testpki::read_file(std::string(LUKOVA_TEST_DATA) + "/" + name);
}

// Parses an answer body as the session does: from its first node.
bool parseAnswer(AuthInfo& info, const std::string& xml)
{
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    // Only the first node is handed over; parseAuthInfo goes on to the siblings by itself. Answers
    // such as an error comment followed by an IV comment and a policy comment depend on that.
    return info.parseAuthInfo(doc.FirstChild());
}

// The client key and IV the agent made, as the server recovers them.
struct ServerSide {
    // Raw bytes, not Base64: 32 for the key and 16 for the IV.
    std::string key, iv;
};
// Plays one login. The order matters: the key must exist before it can be wrapped, and GetClientIV
// gives the IV only once the wrap has succeeded. The checks are EXPECT because ASSERT returns
// without a value and so cannot be used in a function that returns one.
ServerSide makeClientKey(AuthInfo& info)
{
    EXPECT_TRUE(info.InitializeKeyAndIV());
    std::string wrapped, iv;
    EXPECT_TRUE(info.GetEncryptedSymmetricKey(pem(), wrapped));
    EXPECT_TRUE(info.GetClientIV(iv));
    return {unwrapKey(wrapped), b64decode(iv)};
}

// Holds the legacy key setting on disk for the length of a scope, so a test that leaves early
// through an ASSERT does not pass its key on to the next test. All instances use the same path: a
// second one overwrites the first, and the first to be destroyed removes the file for both.
class LegacyKeyFile {
public:
    explicit LegacyKeyFile(const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
        testpki::write_file(path(), text);
    }
    // Removing a file that is already gone is no error, so a test may delete the setting itself
    // before the scope ends.
    ~LegacyKeyFile() { std::filesystem::remove(path()); }
    static std::string path() { return kovaFile("LegacySessionKey"); }
};

// The two bytes c3 a9 are one UTF-8 character; comparing the decrypted text with this string also
// shows that bytes outside ASCII come through unchanged.
const std::string kReport =
    "<report><requirement id=\"1\" status=\"0\">Antivirus \xc3\xa9tat</requirement>"
    "<requirement id=\"2\" status=\"1\"/></report>";

}  // namespace

TEST(ByteBufferTest, GrowsByItsStepOrWhatIsMissing)
{
    const unsigned char bytes[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ByteBuffer b(10);
    // Neither a length of zero nor a null source may allocate, whatever the other argument is; the
    // capacity stays 0 instead of rising to the step.
    b.Append(bytes, 0);
    b.Append(nullptr, 5);
    EXPECT_EQ(b.length(), 0);
    EXPECT_EQ(b.capacity(), 0);
    b.Append(bytes, 3);
    EXPECT_EQ(b.capacity(), 10);  // the step
    b.Append(bytes, 20);
    EXPECT_EQ(b.capacity(), 23);  // what was missing: 3 + 20 - 10 more
    EXPECT_EQ(b.length(), 23);
    b.Append(bytes, 0);
    EXPECT_EQ(b.capacity(), 23);

    const unsigned char patch[2] = {0xAA, 0xBB};
    // 22 + 2 = 24 exceeds the length of 23, so the whole write is refused, not cut short. Byte 22
    // keeps its 20, the last of the twenty bytes appended after the first three.
    b.WriteAt(22, patch, 2);  // would run past the end
    EXPECT_EQ(b.data()[22], 20);
    // 21 + 2 = 23 ends exactly at the length, the last offset at which two bytes fit.
    b.WriteAt(21, patch, 2);
    EXPECT_EQ(b.data()[21], 0xAA);
    EXPECT_EQ(b.data()[22], 0xBB);

    ByteBuffer copy(4);
    copy = b;
    EXPECT_TRUE(copy == b);
    // Assign replaces the contents instead of appending to the 23 bytes copied from b, so only two
    // bytes remain.
    copy.Assign(bytes, 2);
    EXPECT_FALSE(copy == b);
    EXPECT_EQ(copy.str(), std::string("\x01\x02", 2));
    copy.Clear();
    EXPECT_EQ(copy.length(), 0);
    // Clear gives the storage back as well; it does not just reset the length.
    EXPECT_EQ(copy.capacity(), 0);
    EXPECT_FALSE(copy == ByteBuffer());  // empty buffers hold no data
}

TEST(AuthInfoCryptoTest, ServerUnwrapsTheKeyAndDecryptsTheReport)
{
    AuthInfo info;
    const ServerSide server = makeClientKey(info);
    ASSERT_EQ(server.key.size(), 32u);
    ASSERT_EQ(server.iv.size(), 16u);

    std::string report;
    ASSERT_TRUE(info.EncodeReport(kReport, report));
    // Starts as false so that the check below can only pass if the decryption itself reported
    // success.
    bool ok = false;
    EXPECT_EQ(aesDecrypt(report, server.key, server.iv, &ok), kReport);
    EXPECT_TRUE(ok);

    // A second login makes a new key.
    const ServerSide again = makeClientKey(info);
    EXPECT_NE(again.key, server.key);
    EXPECT_NE(again.iv, server.iv);
}

TEST(AuthInfoCryptoTest, ASessionBindsEachOftenUsedFamilyOnce)
{
    // Login, policy, report and a reassessment: the random source, AES and
    // Base64 are bound once for the session; only the key wrap (a size query
    // and the wrap) binds per use.
    lktest::capture_log();
    {
        AuthInfo info;
        const ServerSide server = makeClientKey(info);
        // Sixteen bytes, one AES block. The two directions share the client key but not the IV:
        // the policy is encrypted under the IV the server sends with it, the reports under the IV
        // the client made at login.
        const std::string serverIV = "0123456789abcdef";
        const std::string policy = "<dovivuzededar><version>KOVA: 2.1</version></dovivuzededar>";
        // The login's list and the reassessment's list arrive under different names, but both end
        // up in info.policy and are decrypted in the same way.
        for (const char* name : {"X-Varlon-DM-Software-List", "X-Varlon-Passive-Reassessment-Software-List"}) {
            const std::string xml = "<!--error=0--><!--X-KOVA-IV=" + b64encode(serverIV) + "--><!--" + name + "=" +
                                    aesEncrypt(policy, server.key, serverIV) + "-->";
            ASSERT_TRUE(parseAnswer(info, xml));
            EXPECT_EQ(info.policy, policy);
            std::string report;
            ASSERT_TRUE(info.EncodeReport(kReport, report));
            bool ok = false;
            EXPECT_EQ(aesDecrypt(report, server.key, server.iv, &ok), kReport);
        }
    }
    int binds = 0;
    for (const auto& r : lktest::log_records())
        if (r.second.rfind("using openssl library ", 0) == 0)
            ++binds;
    qx_log_free();
    // The sum is exact: one bind each for the random source, AES and Base64, and two for the
    // single key wrap. Two rounds of policy and report add none, so a family bound again per use
    // shows up here as a larger number.
    EXPECT_EQ(binds, 3 + 2);
}

TEST(AuthInfoCryptoTest, WithoutAWrappedKeyReportsTakeTheLegacyPath)
{
    LegacyKeyFile setting("00112233445566778899aabbccddeeff\n");  // a zero byte: refused
    AuthInfo builtIn;
    std::string fallback;
    ASSERT_TRUE(builtIn.EncodeReport(kReport, fallback));
    // Takes the refused setting away so that the next session finds no file at all; the two
    // reports can then be compared.
    std::filesystem::remove(LegacyKeyFile::path());

    AuthInfo noSetting;
    std::string beforeLogin;
    ASSERT_TRUE(noSetting.EncodeReport(kReport, beforeLogin));
    // RC4 under the one built-in key: a refused setting changes nothing.
    EXPECT_EQ(beforeLogin, fallback);
    // Equal outputs alone would also be seen if both sessions sent the report unencrypted; this
    // rules that out.
    EXPECT_NE(b64decode(beforeLogin), kReport);

    // Sixteen bytes with no zero among them, so unlike the first setting this one is accepted.
    const std::string key = "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x01";
    LegacyKeyFile configured(testpki::hex(key));
    AuthInfo info;
    // A key that cannot be wrapped leaves the client key unused.
    ASSERT_TRUE(info.InitializeKeyAndIV());
    std::string wrapped, iv;
    // A failed wrap has to withdraw the client key: the server could never recover it, so a report
    // encrypted under it would be unreadable there. The IV is withheld for the same reason.
    EXPECT_FALSE(info.GetEncryptedSymmetricKey("", wrapped));
    EXPECT_FALSE(info.isKeyReady());
    EXPECT_FALSE(info.GetClientIV(iv));
    // The key is made anew so that the second failure starts from a fresh key and not from the
    // state the first one left.
    ASSERT_TRUE(info.InitializeKeyAndIV());
    // This time the PEM frame is present but the body yields no usable public key, so the failure
    // comes at a later step than with the empty text.
    EXPECT_FALSE(info.GetEncryptedSymmetricKey("-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n",
                                               wrapped));
    EXPECT_FALSE(info.isKeyReady());

    std::string report;
    ASSERT_TRUE(info.EncodeReport(kReport, report));
    bool ok = false;
    // The report opens with the configured key, which shows that the failed wraps led to RC4 and
    // that an accepted setting replaces the built-in key.
    EXPECT_EQ(rc4(b64decode(report), key, &ok), kReport);
    EXPECT_TRUE(ok);
}

TEST(AuthInfoCryptoTest, PolicyFromTheServer)
{
    const std::string policy2 =
        "<dovivuzededar><version>KOVA: 2.1</version><package><id>7</id></package></dovivuzededar>";
    const std::string policy1 = "<dovivuzededar><version>KOVA: 1.0</version></dovivuzededar>";
    const std::string noVersion = "<dovivuzededar><package/></dovivuzededar>";
    const std::string serverIV = "0123456789abcdef";

    // Each row builds one answer. The field parsed is what parseAuthInfo returns and code is the
    // error code afterwards. They are separate: version 1.0 is still parsed and its policy kept,
    // but the answer's error=0 becomes 5002, while a policy without a version fails and leaves the
    // code at 0.
    struct Case {
        const char* name;
        std::string plain;
        bool ivFirst;
        bool wrongKey;
        bool nested;  // the policy comment inside an element
        bool parsed;
        int32_t code;
    } cases[] = {
        {"version 2", policy2, true, false, false, true, 0},
        {"old version", policy1, true, false, false, true, 5002},
        {"no version", noVersion, true, false, false, false, 0},
        {"IV after the policy", policy2, false, false, false, false, 0},
        {"another key", policy2, true, true, false, false, 0},
        {"another key, one level down", policy2, true, true, true, false, 0},
        {"one level down", policy2, true, false, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthInfo info;
        const ServerSide server = makeClientKey(info);
        // The wrong key has the right length of 32 bytes, so the row tests a decryption with other
        // key bytes and not a refused key size.
        const std::string key = c.wrongKey ? std::string(32, 'k') : server.key;
        const std::string iv = "<!--X-KOVA-IV=" + b64encode(serverIV) + "-->";
        const std::string list = "<!--X-Varlon-DM-Software-List=" + aesEncrypt(c.plain, key, serverIV) + "-->";
        std::string xml = "<!--error=0-->";
        // Comments are read in document order, so a policy that comes before its IV cannot be
        // decrypted. The flag puts the IV on one side of the list or the other.
        xml += c.ivFirst ? iv : "";
        // With the list inside an element, a failure has to find its way up from the inner level
        // to the result of the whole answer.
        xml += c.nested ? "<a>" + list + "</a>" : list;
        xml += c.ivFirst ? "" : iv;
        // A recognisable old policy, so that the last check can tell a cleared policy from one
        // that was merely left alone.
        info.policy = "<previous/>";
        EXPECT_EQ(parseAnswer(info, xml), c.parsed);
        EXPECT_EQ(info.errorCode, c.code);
        // A policy that is not taken leaves none, not the previous one.
        EXPECT_EQ(info.policy, c.parsed ? c.plain : "");
    }
}

TEST(AuthInfoCryptoTest, OlderServersPlainOrRc4)
{
    const std::string policy = "<dovivuzededar><version>KOVA: 2.0</version></dovivuzededar>";
    {
        // This session has made no client key and received no session key, so the list is taken as
        // plain text. Version 2.0 is recent enough: the code stays 1010 and does not turn into
        // 5002 as it does for 1.0.
        AuthInfo info;
        EXPECT_TRUE(parseAnswer(info, "<!--error=1010--><!--X-Varlon-DM-Software-List=" + policy + "-->"));
        EXPECT_EQ(info.policy, policy);
        EXPECT_EQ(info.errorCode, 1010);
    }

    // The session key comes RC4-encrypted under the legacy key; the policy
    // and the reports are RC4 under the session key.
    const std::string legacy = "Zq8#Wm2!Lp5@Rt7%";
    // Must be on disk before the answer is parsed, because the session key in it can only be
    // opened with this key.
    LegacyKeyFile setting(testpki::hex(legacy));
    const std::string session = "session-key-0001";
    AuthInfo info;
    // The session key comes ahead of the list that is encrypted under it. Two layers are built
    // here: the session key under the legacy key, then the policy under the session key.
    const std::string xml = "<r><!--X-Varlon-Ref=" + b64encode(rc4(session, legacy)) +
                            "--><!--error=1010--><!--X-Varlon-DM-Software-List=" +
                            b64encode(rc4(policy, session)) + "--></r>";
    EXPECT_TRUE(parseAnswer(info, xml));
    EXPECT_TRUE(info.hasLegacySessionKey());
    EXPECT_EQ(info.policy, policy);
    std::string report;
    ASSERT_TRUE(info.EncodeReport(kReport, report));
    // Opened with the session key and not the legacy one: once the server has sent a session key,
    // it takes over for the reports too.
    EXPECT_EQ(rc4(b64decode(report), session), kReport);

    // A list that does not decrypt fails the answer and leaves no policy.
    lktest::capture_log();
    // The same session object still holds the session key from the answer before, so the empty
    // list goes to RC4 and fails there instead of being taken as a plain policy.
    EXPECT_FALSE(parseAnswer(info, "<r><!--error=1010--><!--X-Varlon-DM-Software-List=--></r>"));
    EXPECT_EQ(info.policy, "");
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "RC4 decryption failed while processing received data"));
    qx_log_free();

    // Dropping the session key sends the next report back to the configured legacy key, which is
    // still on disk.
    info.clearLegacySession();
    ASSERT_TRUE(info.EncodeReport(kReport, report));
    EXPECT_EQ(rc4(b64decode(report), legacy), kReport);
}

TEST(AuthInfoAttributesTest, FixtureAnswer)
{
    const std::string xml = readData("answer_attributes.xml");
    // An exit status of 0 means that xmllint found the fixture well formed, so a failure further
    // down is about the reading of the attributes and not about broken XML.
    ASSERT_EQ(testpki::run("xmllint --noout " + testpki::q(std::string(LUKOVA_TEST_DATA) + "/answer_attributes.xml")),
              0);
    AuthInfo info;
    ASSERT_TRUE(parseAnswer(info, xml));

    // The getters capture info by reference and turn numbers into text, so that one table can hold
    // both kinds of field. In the minutes rows the expected values are seconds: 900 is 15 minutes
    // and 600 is 10. The rows that say "keeps" expect what a new AuthInfo already holds, such as
    // 300 for the monitoring interval.
    struct Expect {
        const char* what;
        std::function<std::string()> got;
        std::string want;
    } expected[] = {
        {"the first error counts", [&] { return std::to_string(info.errorCode); }, "1010"},
        {"user key", [&] { return info.userKey; }, "UK4711abc"},
        {"session time", [&] { return std::to_string(info.sessionTime); }, "1200"},
        {"client MAC", [&] { return info.clientMac; }, "00-11-22-33-44-55"},
        {"reassessment minutes", [&] { return std::to_string(info.praInterval); }, "900"},
        {"any other failure action", [&] { return std::to_string(info.praFailureAction); }, "3"},
        {"empty version keeps", [&] { return info.praRequirementVersion; }, "0"},
        {"empty monitoring keeps", [&] { return std::to_string(info.monitoringInterval); }, "300"},
        {"flag", [&] { return std::to_string(info.tempAccessOffered); }, "1"},
        {"flag only for 1", [&] { return std::to_string(info.scanRequired); }, "0"},
        {"exit on logoff", [&] { return std::to_string(info.exitOnLogoff); }, "1"},
        {"URL-decoded button", [&] { return info.tempAccessButton; }, "Get access!"},
        {"URL-decoded message", [&] { return info.tempAccessMessage; }, "50% off"},
        {"grace minutes", [&] { return std::to_string(info.gracePeriod); }, "600"},
        {"empty grace delay keeps", [&] { return std::to_string(info.graceNotifyDelay); }, "0"},
        {"empty delay", [&] { return std::to_string(info.ipReleaseDelay); }, "0"},
        {"leading digits", [&] { return std::to_string(info.ipRenewDelay); }, "7"},
        {"no digits", [&] { return std::to_string(info.vlanChangeDelay); }, "0"},
        {"split at the first =", [&] { return info.usagePolicy; }, "Be nice = be safe"},
        {"session number", [&] { return std::to_string(info.sessionNumber); }, "42"},
        {"two levels down is not read", [&] { return info.replyMessage; }, ""},
        {"after the element", [&] { return std::to_string(info.logoutVlanChangeDelay); }, "9"},
        {"name with a blank", [&] { return info.ipsecRole; }, "initiator"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(e.got(), e.want) << e.what;

    // Action words.
    for (auto [word, action] : {std::pair<const char*, int>{"continue", 1}, {"remediate", 2}, {"Continue", 3}}) {
        // The words are matched by case: "continue" gives 1, but "Continue" falls under any other
        // word and gives 3. The same object is used throughout, so each answer must overwrite the
        // action of the one before.
        EXPECT_TRUE(parseAnswer(info, std::string("<!--error=0--><!--X-Varlon-Passive-Reassessment-Action-On-Failure=") +
                                          word + "-->"));
        EXPECT_EQ(info.praFailureAction, action) << word;
    }
}

TEST(AuthInfoAttributesTest, AnAnswerWithoutErrorFails)
{
    lktest::capture_log();
    AuthInfo info;
    ASSERT_TRUE(parseAnswer(info, "<!--error=1030-->"));
    EXPECT_EQ(info.errorCode, 1030);
    // The comment with blanks round error=0 does not count as the answer's error, so the answer
    // has none and fails, although its user key was readable.
    EXPECT_FALSE(parseAnswer(info, "<a><!--X-Varlon-UserKey=k--></a><!-- error=0 -->"));
    EXPECT_EQ(info.errorCode, 1030);  // the previous code is back
    // Only the error code is restored. Attributes read before the failure was known stay in place,
    // so a failed answer can still change the session.
    EXPECT_EQ(info.userKey, "k");
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "XML parse with error"));
    // A null node is reported through the result and the log; it must not be dereferenced.
    EXPECT_FALSE(info.parseComment(nullptr));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "NULL Node found"));
    qx_log_free();
}

TEST(AuthInfoAttributesTest, SecretsAreLoggedOnlyAsSensitiveRecords)
{
    // The callback sink is a plain sink: sensitive records never reach it.
    lktest::capture_log();
    // Opens the callback to all levels, so that the secret's absence is due to the record being
    // sensitive and not to its level being filtered out.
    qx_log_set_callback_level(QX_LOG_ALL);
    AuthInfo info;
    // The policy is sent in plain form, so the marker is in the parser's hands as readable text
    // and would show up in any ordinary record that quotes the attribute.
    const std::string policy = "<dovivuzededar><version>KOVA: 2.0</version><secret>s3cr3t</secret></dovivuzededar>";
    ASSERT_TRUE(parseAnswer(info, "<!--error=0--><!--X-Varlon-DM-Software-List=" + policy + "-->"));
    for (const auto& [level, text] : lktest::log_records())
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    qx_log_free();
}
