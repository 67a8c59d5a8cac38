// The requests to the policy server: each body read back by python's form
// decoder (field names and order, values), the wrapped key and the encrypted
// reports opened by openssl with the server's private key, and the request
// message as it reaches the network module through the router.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "SM/sm_router.h"
#include "libtavcommon/SystemInfo.h"
#include "messages/tav_msg_types.h"
#include "posture_sm/Authenticator.h"
#include "posture_sm/session_support.h"

using namespace session_test;
using Form = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

namespace {

const auto* kEnv = ::testing::AddGlobalTestEnvironment(new GlobalEnv);

struct Facts {
    std::string ip, mac, host, udid;
    bool haveUdid = false;
};

Facts facts()
{
    Facts f;
    SystemInfo::getIpAndMacList(f.ip, f.mac);
    SystemInfo::getHostName(f.host);
    f.haveUdid = SystemInfo::GetUDID(f.udid) == 0;
    return f;
}

// The device identifier from the runtime's fixture ("" makes it fail).
class UdidFixture {
public:
    explicit UdidFixture(const std::string& udid) : m_file(testpki::TempDir().path + ".udid")
    {
        testpki::write_file(m_file, udid.empty() ? "udid_size_status=-9994\n" : "udid=" + udid + "\n");
        setenv("LUKOVA_LURUNTIME_FIXTURE", m_file.c_str(), 1);
    }
    ~UdidFixture()
    {
        unsetenv("LUKOVA_LURUNTIME_FIXTURE");
        std::remove(m_file.c_str());
    }

private:
    std::string m_file;
};

TavMsgProduct product(const char* id, const char* name, const char* feature)
{
    TavMsgProduct p;
    p.id = id;
    p.name = name;
    p.version = std::string(id) + ".0";
    p.feature = feature;
    p.m_strVendorId = std::string("v") + id;
    p.m_strVendorName = std::string("Vendor ") + id;
    return p;
}

// A body's values hold only letters, digits and %XX escapes, besides the
// fields that go raw.
void expectEncoded(const std::string& body, const std::vector<std::string>& raw)
{
    size_t at = 0;
    while ((at = body.find('=', at)) != std::string::npos) {
        const size_t nameStart = body.rfind('&', at) == std::string::npos ? 0 : body.rfind('&', at) + 1;
        const std::string name = body.substr(nameStart, at - nameStart);
        size_t end = body.find('&', at);
        if (end == std::string::npos)
            end = body.size();
        const std::string value = body.substr(at + 1, end - at - 1);
        bool isRaw = false;
        for (const auto& r : raw)
            isRaw = isRaw || r == name;
        if (!isRaw) {
            for (char c : value) {
                EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '%') << name << "=" << value;
            }
        }
        at = end;
    }
}

class RequestsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        removeSettings();
        writeManifest("");
    }
    void TearDown() override
    {
        removeSettings();
        writeManifest("");
    }
};

}  // namespace

TEST_F(RequestsTest, LoginCarriesTheWrappedKeyAndTheProducts)
{
    UdidFixture udid("UDID-1.x");
    writeManifest("4.3.1");
    Authenticator a;
    a.sessionId = "S-1.a b";
    a.complianceVersion = "4.3.1.7";
    a.setProductList({product("1", "Defender AV", "AV"), product("2", "Firewall", "FW"),
                      product("3", "Spy Be Gone", "AS")});
    a.serverPublicKey = env()->publicBody;

    std::string body;
    ASSERT_TRUE(a.bldLoginPkt(body));
    EXPECT_EQ(body.rfind("provider=Device Filter&username=[device-filter]&os=", 0), 0u) << body;
    expectEncoded(body, {"provider", "username", "cm", "opswat"});
    EXPECT_NE(body.find("&opswat=4.3.1.7&ampid="), std::string::npos);

    const Form form = parseForm(body);
    const Facts f = facts();
    ASSERT_TRUE(f.haveUdid);
    EXPECT_EQ(names(form), (Names{"provider", "username", "os", "osversion", "architecture", "symmetric_key",
                                  "session_id", "mac_list", "ip_list", "cm", "hostname", "udid", "ops", "opswat",
                                  "ampid", "ampname", "ampversion", "ampfeatures", "amvid", "amvname",
                                  "stealthmode"}));
    EXPECT_EQ(field(form, "provider"), "Device Filter");
    EXPECT_EQ(field(form, "username"), "[device-filter]");
    EXPECT_EQ(field(form, "os"), a.osType);
    EXPECT_EQ(field(form, "osversion"), a.osVersion);
    EXPECT_EQ(field(form, "architecture"), a.osArch);
    EXPECT_EQ(field(form, "session_id"), "S-1.a b");
    EXPECT_EQ(field(form, "mac_list"), f.mac);
    EXPECT_EQ(field(form, "ip_list"), f.ip);
    EXPECT_EQ(field(form, "cm"), "n71nqjyw");
    EXPECT_EQ(field(form, "hostname"), f.host);
    EXPECT_EQ(field(form, "udid"), "UDID-1.x");
    EXPECT_EQ(field(form, "ops"), "1");
    EXPECT_EQ(field(form, "ampid"), "1:!:3");
    EXPECT_EQ(field(form, "ampname"), "Defender AV:!:Spy Be Gone");
    EXPECT_EQ(field(form, "ampversion"), "1.0:!:3.0");
    EXPECT_EQ(field(form, "ampfeatures"), "AV:!:AS");
    EXPECT_EQ(field(form, "amvid"), "v1:!:v3");
    EXPECT_EQ(field(form, "amvname"), "Vendor 1:!:Vendor 3");
    EXPECT_EQ(field(form, "stealthmode"), "0");

    // The server recovers the key that encrypts the reports.
    const std::string key = unwrapKey(field(form, "symmetric_key"));
    EXPECT_EQ(key.size(), 32u);
    a.stepList.setResult([] {
        TavMsgPostureResult r;
        r.report = "<report>ok</report>";
        return r;
    }());
    std::string report;
    ASSERT_TRUE(a.bldPostureDataPkt(report));
    const Form rf = parseForm(report);
    bool ok = false;
    EXPECT_EQ(aesDecrypt(field(rf, "dm_report"), key, b64decode(field(rf, "dm_report_client_IV")), &ok),
              "<report>ok</report>");
    EXPECT_TRUE(ok);
}

TEST_F(RequestsTest, FieldsThatComeAndGo)
{
    struct Case {
        const char* name;
        bool sessionId;
        bool sessionKey;   // the key comes with the new session
        bool settingsKey;  // the key from the settings
        const char* udid;
        bool stealth;
        bool v3;
        Names expected;
    } cases[] = {
        {"bare", false, false, false, "", false, false,
         {"provider", "username", "os", "osversion", "architecture", "mac_list", "ip_list", "cm", "hostname", "ops",
          "stealthmode"}},
        {"settings key, udid, stealth", false, false, true, "U1", true, false,
         {"provider", "username", "os", "osversion", "architecture", "symmetric_key", "mac_list", "ip_list", "cm",
          "hostname", "udid", "ops", "stealthmode"}},
        {"older module", true, true, false, "", false, true,
         {"provider", "username", "os", "osversion", "architecture", "symmetric_key", "session_id", "mac_list",
          "ip_list", "cm", "hostname", "ops", "opswat", "avvname", "avpname", "avpversion", "avpfeatures",
          "stealthmode"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdidFixture udid(c.udid);
        std::string settings;
        if (c.settingsKey)
            settings += "<PublicKey>" + env()->publicBody + "</PublicKey>";
        if (c.stealth)
            settings += "<StealthMode>1</StealthMode>";
        writeSettings(settings);
        writeManifest(c.v3 ? "3.6.1" : "");
        Authenticator a;
        if (c.sessionId)
            a.sessionId = "s1";
        if (c.sessionKey)
            a.serverPublicKey = env()->publicBody;
        if (c.v3)
            a.complianceVersion = "3.6.1";
        a.setProductList({product("9", "Firewall", "FW")});
        std::string body;
        ASSERT_TRUE(a.bldLoginPkt(body));
        const Form form = parseForm(body);
        EXPECT_EQ(names(form), c.expected);
        EXPECT_EQ(field(form, "stealthmode"), c.stealth ? "1" : "0");
        if (c.v3) {
            // No product of the three kinds: the names with empty values.
            EXPECT_NE(body.find("&avvname=&avpname=&avpversion=&avpfeatures=&"), std::string::npos);
        }
        if (c.sessionKey || c.settingsKey) {
            EXPECT_EQ(unwrapKey(field(form, "symmetric_key")).size(), 32u);
        }
    }
}

TEST_F(RequestsTest, OnlyTheExactLoginTagMakesAKey)
{
    Authenticator a;
    a.serverPublicKey = env()->publicBody;
    a.authInfo.userKey = "UK1";
    std::string body;
    ASSERT_TRUE(a.bldCommonUserInfo(body, "n71nqjywx"));
    const Form form = parseForm(body);
    EXPECT_EQ(field(form, "user_key"), "UK1");
    EXPECT_EQ(field(form, "symmetric_key"), "<absent>");
    EXPECT_FALSE(a.authInfo.isKeyReady());
}

TEST_F(RequestsTest, ReportsAndPolicyAnswers)
{
    UdidFixture udid("U-2");
    Authenticator a;
    a.serverPublicKey = env()->publicBody;
    a.authInfo.userKey = "UK4711";
    a.sessionId = "sess";
    a.complianceVersion = "4.1";
    std::string login;
    ASSERT_TRUE(a.bldLoginPkt(login));
    const std::string key = unwrapKey(field(parseForm(login), "symmetric_key"));
    TavMsgPostureResult r;
    r.report = "<report>posture</report>";
    a.stepList.setResult(r);

    const Names common = {"provider", "username", "os", "osversion", "architecture", "user_key", "session_id",
                          "mac_list", "ip_list", "cm", "hostname", "udid"};
    auto with = [&](Names tail) {
        Names n = common;
        n.insert(n.end(), tail.begin(), tail.end());
        return n;
    };
    struct Case {
        const char* cm;
        std::function<bool(std::string&)> build;
        Names expected;
        bool report;
    } cases[] = {
        {"wgw8vdl7", [&](std::string& b) { return a.bldPostureDataPkt(b); },
         with({"dm_report_client_IV", "dm_report", "ops", "opswat"}), true},
        {"e6kw1ue2", [&](std::string& b) { return a.bldTempAccessPkt(b); },
         with({"dm_report_client_IV", "dm_report", "ops", "opswat"}), true},
        {"r47qiw1h", [&](std::string& b) { return a.bldPolicyAcceptPkt(b); }, common, false},
        {"rh1qqrr6", [&](std::string& b) { return a.bldPolicyRejectPkt(b); }, common, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cm);
        std::string body;
        ASSERT_TRUE(c.build(body));
        expectEncoded(body, {"provider", "username", "cm", "opswat", "user_key"});
        const Form form = parseForm(body);
        EXPECT_EQ(names(form), c.expected);
        EXPECT_EQ(field(form, "cm"), c.cm);
        EXPECT_EQ(field(form, "user_key"), "UK4711");
        if (c.report) {
            EXPECT_EQ(field(form, "opswat"), "4.1");
            bool ok = false;
            EXPECT_EQ(aesDecrypt(field(form, "dm_report"), key, b64decode(field(form, "dm_report_client_IV")), &ok),
                      "<report>posture</report>");
            EXPECT_TRUE(ok);
        }
    }

    // Reassessment: the report under the same key; the tag of the dynamic
    // stage; the request wraps the session's key again.
    std::string body;
    ASSERT_TRUE(a.bldPRAReportPkt(body));
    EXPECT_EQ(body.rfind("&user_key=UK4711&cm=xtvd5lhf&ops=1&session_id=sess&mac_list=", 0), 0u) << body;
    Form form = parseForm(body);
    EXPECT_EQ(names(form), (Names{"user_key", "cm", "ops", "session_id", "mac_list", "ip_list", "hostname", "udid",
                                  "dm_report_client_IV", "dm_report"}));
    bool ok = false;
    EXPECT_EQ(aesDecrypt(field(form, "dm_report"), key, b64decode(field(form, "dm_report_client_IV")), &ok),
              "<report>posture</report>");
    a.stepList.setStage(STAGE_DYNAMIC);
    ASSERT_TRUE(a.bldPRAReportPkt(body));
    EXPECT_EQ(field(parseForm(body), "cm"), "9");

    a.authInfo.praRequirementVersion = "2.0-b";
    ASSERT_TRUE(a.bldPRARequestPkt(body));
    EXPECT_NE(body.find("&opswat=4.1&&ampid="), std::string::npos) << body;
    form = parseForm(body);
    EXPECT_EQ(field(form, "cm"), "ujuczhxc");
    EXPECT_EQ(field(form, "prarequirementversion"), "2.0-b");
    EXPECT_EQ(names(form).back(), "symmetric_key");
    EXPECT_EQ(unwrapKey(field(form, "symmetric_key")), key);

    ASSERT_TRUE(a.bldMonitorReport(body, "<monitor/>"));
    form = parseForm(body);
    EXPECT_EQ(names(form), (Names{"user_key", "cm", "ops", "session_id", "mac_list", "ip_list", "hostname", "udid",
                                  "dm_report_client_IV", "dm_report"}));
    EXPECT_EQ(field(form, "cm"), "10");
    EXPECT_EQ(aesDecrypt(field(form, "dm_report"), key, b64decode(field(form, "dm_report_client_IV")), &ok),
              "<monitor/>");
}

TEST_F(RequestsTest, Logout)
{
    UdidFixture udid("");
    const Facts f = facts();
    struct Case {
        const char* name;
        const char* clientMac;
        uint32_t flags;
        int32_t status;
        const char* logoutCase;
        int32_t statusAfter;
    } cases[] = {
        {"own MAC list", "", 0, AUTH_AUTHORIZED, "<absent>", AUTH_FAILED},
        {"server's MAC, session expired", "AA-BB", SF_SESSION_EXPIRED, AUTH_NONE, "1", AUTH_FAILED},
        {"expired during a reassessment", "AA-BB", SF_SESSION_EXPIRED | SF_PRA_RUNNING, AUTH_CANCELLED, "2",
         AUTH_CANCELLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Authenticator a;
        a.authInfo.userKey = "UK9";
        a.authInfo.clientMac = c.clientMac;
        a.setFlag(c.flags);
        a.authStatus = c.status;
        std::string body;
        ASSERT_TRUE(a.bldLogoutPkt(body));
        EXPECT_EQ(body.rfind("&user_key=UK9 &mac_list=", 0), 0u) << body;
        const Form form = parseForm(body);
        EXPECT_EQ(field(form, "user_key"), "UK9 ");
        EXPECT_EQ(field(form, "mac_list"), *c.clientMac ? c.clientMac : f.mac);
        EXPECT_EQ(field(form, "hostname"), f.host);
        EXPECT_EQ(field(form, "udid"), "<absent>");
        EXPECT_EQ(field(form, "logout_case"), c.logoutCase);
        EXPECT_FALSE(a.hasFlag(SF_SESSION_EXPIRED));
        EXPECT_EQ(a.authStatus, c.statusAfter);
    }
}

TEST_F(RequestsTest, UrlsAndTheRequestMessage)
{
    smtest::Recorder network;
    Authenticator a;
    a.serverHost = "kova.example";
    EXPECT_EQ(a.postureUrl(a.loginPath), "https://kova.example/auth/varlon_validate.jsp");
    a.dynUrl = "https://kova.example:8905/auth/varlon_validate.jsp";
    EXPECT_EQ(a.postureUrl(a.reportPath), a.dynUrl);
    EXPECT_EQ(a.logoutUrl(), "https://kova.example/auth/client_logout.jsp");
    a.serverHost = "fd00::1";
    EXPECT_EQ(a.logoutUrl(), "https://[fd00::1]/auth/client_logout.jsp");
    a.serverHost.clear();
    EXPECT_EQ(a.logoutUrl(), "");

    {
        smtest::Router router{{SLOT_NETWORK, &network}};
        router.at(0, [&] {
            EXPECT_EQ(a.buildAndSendHttpMsg(a.dynUrl, "a=1&b=2", 0), 0);
            EXPECT_EQ(a.buildAndSendHttpMsg(a.dynUrl, "&cm=10", 1), 0);
        });
        router.runUntil(30);
    }
    const auto sent = network.of(MSG_SN_HTTP_REQUEST);
    ASSERT_EQ(sent.size(), 2u);
    TavMsgHttpRequest request;
    ASSERT_EQ(request.Decode(sent[0].message.payload), 0);
    EXPECT_EQ(request.url, a.dynUrl);
    EXPECT_EQ(request.method, "post");
    EXPECT_EQ(request.pkt, "a=1&b=2");
    EXPECT_EQ(request.path, "");
    EXPECT_EQ(request.type, 0);
    ASSERT_EQ(request.Decode(sent[1].message.payload), 0);
    EXPECT_EQ(request.type, 1);
}
