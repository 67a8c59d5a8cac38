#include "posture_sm/Authenticator.h"

#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/ConfigData.h"
#include "libtavcommon/SystemInfo.h"
#include "libtavcommon/XmlGuard.h"
#include "libtavcommon/tinyxml_setup.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"
#include "posture_sm/SMNavPosture.h"

const char* const kCmLogin = "n71nqjyw";
const char* const kCmPostureReport = "wgw8vdl7";
const char* const kCmTempAccess = "e6kw1ue2";
const char* const kCmPolicyAccept = "r47qiw1h";
const char* const kCmPolicyReject = "rh1qqrr6";
const char* const kCmPraReport = "xtvd5lhf";
const char* const kCmPraReportDynamic = "9";
const char* const kCmPraRequest = "ujuczhxc";
const char* const kCmMonitorReport = "10";

namespace {

std::string enc(const std::string& value)
{
    return UrlEncode(value, 0, 0);
}

}  // namespace

Authenticator::Authenticator() : SMObj(SM_KIND_POSTURE, PM_INIT)
{
    SystemInfo::getOSType(osType);
    SystemInfo::getOSVersion(osVersion);
    SystemInfo::getOSBuild(osBuild);
    SystemInfo::getOSArch(osArch);
}

Authenticator::~Authenticator() = default;

SMNav* Authenticator::getSMNav()
{
    return SMNavPosture::getInstance();
}

void Authenticator::failAuthorisation()
{
    if (authStatus == AUTH_NONE || authStatus == AUTH_AUTHORIZED)
        authStatus = AUTH_FAILED;
}

// ---- requests -------------------------------------------------------------

std::string Authenticator::serverPublicKeyPem() const
{
    std::string key = serverPublicKey;
    if (key.empty()) {
        ConfigData config;
        config.GetConfigData(kCfgPublicKey, &key);
    }
    if (key.empty())
        return key;
    return "-----BEGIN PUBLIC KEY-----\n" + key + "\n-----END PUBLIC KEY-----\n";
}

void Authenticator::appendClientKey(std::string& out, bool fresh)
{
    const char* fn = "Authenticator::appendClientKey";
    const std::string pem = serverPublicKeyPem();
    if (pem.empty()) {
        QX_LOG(QX_LOG_INFO, fn, fresh ? "Publickey from configuration is empty. Probably Old KOVA"
                                      : "Publickey from configuration is empty. Probably old KOVA");
        return;
    }
    bool made = true;
    if (fresh || !authInfo.isKeyReady()) {
        made = authInfo.InitializeKeyAndIV();
        if (!made && !fresh)
            QX_LOG(QX_LOG_ERROR, fn, "Failed to initialize the symmetric key");
    }
    std::string wrapped;
    if (made && authInfo.GetEncryptedSymmetricKey(pem, wrapped)) {
        out += "&symmetric_key=" + enc(wrapped);
        QX_LOG(QX_LOG_DEBUG, fn, "Added symmetric_key tag");
    } else {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to initialize or encrypt the symmetric key");
    }
}

void Authenticator::appendHostFacts(std::string& out)
{
    std::string ipList, macList, hostName, udid;
    SystemInfo::getIpAndMacList(ipList, macList);
    out += "&mac_list=" + enc(macList) + "&ip_list=" + enc(ipList);
    SystemInfo::getHostName(hostName);
    out += "&hostname=" + enc(hostName);
    if (SystemInfo::GetUDID(udid) == 0)
        out += "&udid=" + enc(udid);
}

bool Authenticator::bldCommonUserInfo(std::string& out, const std::string& cm)
{
    const bool login = cm == kCmLogin;
    out += "provider=Device Filter&username=[device-filter]";
    out += "&os=" + enc(osType) + "&osversion=" + enc(osVersion) + "&architecture=" + enc(osArch);
    if (!login)
        out += "&user_key=" + authInfo.userKey;
    else
        appendClientKey(out, true);
    if (!sessionId.empty())
        out += "&session_id=" + enc(sessionId);
    std::string ipList, macList, hostName, udid;
    SystemInfo::getIpAndMacList(ipList, macList);
    out += "&mac_list=" + enc(macList) + "&ip_list=" + enc(ipList);
    out += "&cm=" + cm;
    SystemInfo::getHostName(hostName);
    out += "&hostname=" + enc(hostName);
    if (SystemInfo::GetUDID(udid) == 0)
        out += "&udid=" + enc(udid);
    return true;
}

bool Authenticator::appendReport(std::string& out, const std::string& report, const char* ivMissingLog,
                                 const char* ivAddedLog)
{
    const char* fn = "Authenticator::appendReport";
    std::string encoded, iv;
    if (!authInfo.EncodeReport(report, encoded))
        return false;
    const bool haveIV = authInfo.GetClientIV(iv);
    if (haveIV) {
        out += "&dm_report_client_IV=" + enc(iv);
        QX_LOG(QX_LOG_DEBUG, fn, "%s", ivAddedLog);
    } else {
        QX_LOG(QX_LOG_INFO, fn, "%s", ivMissingLog);
    }
    out += "&dm_report=" + enc(encoded);
    return true;
}

bool Authenticator::bldCommonPostureDataPkt(std::string& out, const std::string& cm)
{
    const char* fn = "Authenticator::bldCommonPostureDataPkt";
    std::string encoded, iv;
    if (!authInfo.EncodeReport(stepList.report(), encoded))
        return false;
    const bool haveIV = authInfo.GetClientIV(iv);
    if (!haveIV)
        QX_LOG(QX_LOG_INFO, fn, "Client IV is not initialized. Probably old KOVA");
    bldCommonUserInfo(out, cm);
    if (haveIV) {
        out += "&dm_report_client_IV=" + enc(iv);
        QX_LOG(QX_LOG_DEBUG, fn, "Added dm_report_client_IV");
    } else {
        QX_LOG(QX_LOG_INFO, fn, "strClientIV is not set. Probably old KOVA");
    }
    out += "&dm_report=" + enc(encoded);
    out += "&ops=" + std::to_string(ops != 0 ? 5 : 1);
    if (!complianceVersion.empty())
        out += "&opswat=" + complianceVersion;
    return true;
}

bool Authenticator::bldLoginPkt(std::string& out)
{
    out.clear();
    bldCommonUserInfo(out, kCmLogin);
    out += "&ops=" + std::to_string(ops != 0 ? 5 : 1);
    if (!complianceVersion.empty())
        out += "&opswat=" + complianceVersion + "&" + getAmQueryString();
    out += std::string("&stealthmode=") + (IsStealthMode() ? "1" : "0");
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "Authenticator::bldLoginPkt", "Login req pkt = %s", out.c_str());
    return true;
}

bool Authenticator::bldPostureDataPkt(std::string& out)
{
    out.clear();
    if (hasFlag(SF_GRACE_ENDED))
        clearGraceState();
    if (!bldCommonPostureDataPkt(out, kCmPostureReport))
        return false;
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "Authenticator::bldPostureDataPkt", "Posture report pkt = %s", out.c_str());
    return true;
}

bool Authenticator::bldTempAccessPkt(std::string& out)
{
    out.clear();
    if (!bldCommonPostureDataPkt(out, kCmTempAccess))
        return false;
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "Authenticator::bldTempAccessPkt", "Temporary access pkt = %s", out.c_str());
    return true;
}

bool Authenticator::bldPolicyAcceptPkt(std::string& out)
{
    out.clear();
    bldCommonUserInfo(out, kCmPolicyAccept);
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "Authenticator::bldPolicyAcceptPkt", "NW Policy accept pkt = %s", out.c_str());
    return true;
}

bool Authenticator::bldPolicyRejectPkt(std::string& out)
{
    out.clear();
    bldCommonUserInfo(out, kCmPolicyReject);
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "Authenticator::bldPolicyRejectPkt", "NW Policy reject pkt = %s", out.c_str());
    return true;
}

bool Authenticator::bldPRAReportPkt(std::string& out)
{
    out.clear();
    const char* cm = stepList.stage() == STAGE_DYNAMIC ? kCmPraReportDynamic : kCmPraReport;
    out += "&user_key=" + authInfo.userKey + "&cm=" + cm + "&ops=" + std::to_string(ops != 0 ? 5 : 1);
    if (!sessionId.empty())
        out += "&session_id=" + enc(sessionId);
    appendHostFacts(out);
    if (!appendReport(out, stepList.report(), "strClientIV is not set. Probably old KOVA",
                      "Added dm_report_client_IV"))
        return false;
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "Authenticator::bldPRAReportPkt", "Passive Re-Assessment report pkt = %s",
                     out.c_str());
    return true;
}

bool Authenticator::bldPRARequestPkt(std::string& out)
{
    out.clear();
    out += "&user_key=" + authInfo.userKey + "&cm=" + kCmPraRequest + "&ops=" + std::to_string(ops != 0 ? 5 : 1);
    if (!sessionId.empty())
        out += "&session_id=" + enc(sessionId);
    appendHostFacts(out);
    if (!complianceVersion.empty())
        out += "&opswat=" + complianceVersion + "&" + secondProductText + "&" + getAmQueryString();
    out += "&prarequirementversion=" + enc(authInfo.praRequirementVersion);
    appendClientKey(out, false);
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "Authenticator::bldPRARequestPkt", "Passive Re-Assessment request pkt = %s",
                     out.c_str());
    return true;
}

bool Authenticator::bldMonitorReport(std::string& out, const std::string& report)
{
    out.clear();
    out += "&user_key=" + authInfo.userKey + "&cm=" + kCmMonitorReport + "&ops=" +
           std::to_string(ops != 0 ? 5 : 1);
    if (!sessionId.empty())
        out += "&session_id=" + enc(sessionId);
    appendHostFacts(out);
    if (!appendReport(out, report, "strClientIV is not set. Probably old KOVA.", "added dm_report_client_IV"))
        return false;
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "Authenticator::bldMonitorReport", "Monitor Report: %s", out.c_str());
    return true;
}

bool Authenticator::bldLogoutPkt(std::string& out)
{
    out.clear();
    failAuthorisation();
    std::string mac = authInfo.clientMac;
    if (mac.empty()) {
        std::string ipList;
        SystemInfo::getIpAndMacList(ipList, mac);
    }
    out += "&user_key=" + authInfo.userKey + " " + "&mac_list=" + enc(mac);
    std::string hostName, udid;
    SystemInfo::getHostName(hostName);
    out += "&hostname=" + enc(hostName);
    if (SystemInfo::GetUDID(udid) == 0)
        out += "&udid=" + enc(udid);
    if (hasFlag(SF_SESSION_EXPIRED)) {
        out += hasFlag(SF_PRA_RUNNING) ? "&logout_case=2" : "&logout_case=1";
        clearFlag(SF_SESSION_EXPIRED);
    }
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "Authenticator::bldLogoutPkt", "Logoff req pkt = %s", out.c_str());
    return true;
}

std::string Authenticator::getAmQueryString() const
{
    std::string ids, names, versions, features, vendorIds, vendorNames;
    bool first = true;
    for (const auto& p : m_products) {
        if (p.feature != "AM" && p.feature != "AV" && p.feature != "AS")
            continue;
        const char* sep = first ? "" : ":!:";
        ids += sep + p.id;
        names += sep + p.name;
        versions += sep + p.version;
        features += sep + p.feature;
        vendorIds += sep + p.m_strVendorId;
        vendorNames += sep + p.m_strVendorName;
        first = false;
    }
    std::string query;
    if (IsComplianceModuleV3())
        query = "avvname=" + enc(vendorNames) + "&avpname=" + enc(names) + "&avpversion=" + enc(versions) +
                "&avpfeatures=" + enc(features);
    else
        query = "ampid=" + enc(ids) + "&ampname=" + enc(names) + "&ampversion=" + enc(versions) +
                "&ampfeatures=" + enc(features) + "&amvid=" + enc(vendorIds) + "&amvname=" + enc(vendorNames);
    QX_LOG(QX_LOG_DEBUG, "Authenticator::getAmQueryString", "AM Query String: %s", query.c_str());
    return query;
}

std::string Authenticator::postureUrl(const std::string& path) const
{
    if (!dynUrl.empty())
        return dynUrl;
    return Url::Generate(URL_PROTOCOL_HTTPS, serverHost, "", path);
}

std::string Authenticator::logoutUrl() const
{
    if (serverHost.empty())
        return "";
    return Url::Generate(URL_PROTOCOL_HTTPS, serverHost, "", logoutPath);
}

int Authenticator::buildAndSendHttpMsg(const std::string& url, const std::string& body, int32_t type)
{
    const char* fn = "Authenticator::buildAndSendHttpMsg";
    TavMsgHttpRequest request;
    request.url = url;
    request.method = "post";
    request.pkt = body;
    request.type = type;
    TavMsg message(MSG_SN_HTTP_REQUEST, "");
    const int rc = request.Encode(message.payload);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to encode MSG_SN_HTTP_REQUEST: %d", rc);
        return -1;
    }
    // The body holds the user key, the wrapped client key and the reports.
    std::string text;
    request.ToText(text);
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn, "%s, %s", msgTypeToString(MSG_SN_HTTP_REQUEST), text.c_str());
    GlobalUtil::postMessage(message);
    return 0;
}

// ---- answers --------------------------------------------------------------

bool Authenticator::GetHttpReqType(int32_t& type)
{
    TavMsgHttpResponse response;
    const int rc = response.Decode(m_messageData);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Authenticator::GetHttpReqType", "failed to parse http reponse: %d", rc);
        return false;
    }
    type = response.type;
    return true;
}

int32_t Authenticator::parsePostureData()
{
    const char* fn = "Authenticator::parsePostureData";
    TavMsgHttpResponse response;
    const int rc = response.Decode(m_messageData);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to parse http reponse: %d", rc);
        return PARSE_BAD_ANSWER;
    }
    if (response.success == 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to communicate with KOVA server.");
        return PARSE_NO_SERVER;
    }
    if (response.success == -1) {
        QX_LOG(QX_LOG_ERROR, fn, "Cert failure - failed to communicate with the policy server");
        return PARSE_CERT_FAILURE;
    }
    // The answer carries the user key, the IPsec and PPP keys and the policy.
    QX_LOG_SENSITIVE(QX_LOG_TRACE, fn, "Server response: %s", response.pkt.c_str());
    const std::string refused = XmlGuardCheck(response.pkt.c_str());
    if (!refused.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to parse HTTP Resp msg: %s", refused.c_str());
        return PARSE_BAD_ANSWER;
    }
    TiXmlDocument doc;
    doc.Parse(response.pkt.c_str());
    const TiXmlNode* first = doc.FirstChild();
    if (!first) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to parse HTTP Resp msg: %s", "No data found.");
        return PARSE_BAD_ANSWER;
    }
    if (!authInfo.parseAuthInfo(first))
        return PARSE_BAD_ANSWER;

    switch (authInfo.errorCode) {
    case 1010: packetType = PKT_REQUIREMENTS; break;
    case 1020: packetType = PKT_1020; break;
    case 1030: packetType = PKT_USAGE_POLICY; break;
    case 0: packetType = PKT_ACCESS; break;
    case 1040: packetType = PKT_RECHECK; break;
    case 5072: packetType = PKT_GRACE; break;
    default: packetType = PKT_ERROR; break;
    }

    if (packetType == PKT_GRACE && authInfo.gracePeriod >= 1) {
        setFlag(SF_GRACE);
        return PARSE_OK;
    }
    if (response.type != 1 && packetType != PKT_REQUIREMENTS && hasFlag(SF_GRACE)) {
        clearFlag(SF_GRACE);
        clearGraceState();
        sendUIStatus("", "", -1, 16);
    }
    return PARSE_OK;
}

void Authenticator::clearGraceState()
{
    authInfo.gracePeriod = 0;
    resetClock(CLOCK_GRACE);
    deleteTimer(SM_RC_TMO_GRACE_PERIOD, "SM_RC_TMO_GRACE_PERIOD");
    deleteTimer(SM_RC_TMO_GRACE_NOTI_DELAY, "SM_RC_TMO_GRACE_NOTI_DELAY");
    deleteTimer(SM_RC_TMO_GRACE_END_WARN, "SM_RC_TMO_GRACE_END_WARN");
}

bool Authenticator::parseNewSession()
{
    TavMsgNewSession session;
    const int rc = session.Decode(m_messageData);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "Authenticator::parseNewSession", "Failed to parse new session message: %d", rc);
        return false;
    }
    if (session.login_mode == 5)
        authStatus = AUTH_LOGOFF_QUARANTINE;
    else
        loginMode = static_cast<int32_t>(session.login_mode);
    serverHost = session.vok_name;
    dynUrl = session.dyn_url;
    sessionId = session.session_id;
    postureDomain = session.posture_domain;
    serverPublicKey = session.strPublicKey;
    posturePort = session.posture_port;
    if (session.pra_enabled != 0 && authInfo.praInterval == -1)
        authInfo.praInterval = 0;
    if (session.posture_status == "Compliant")
        authStatus = AUTH_AUTHORIZED;
    return true;
}

bool Authenticator::isSuccessStatus() const
{
    const int32_t code = authInfo.errorCode;
    return code == 0 || code == 1010 || code == 1020 || code == 1030;
}
