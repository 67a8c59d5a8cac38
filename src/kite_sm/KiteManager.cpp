#include "kite_sm/KiteManager.h"

#include <vector>

#include "kite_sm/SMNavKite.h"
#include "libcommon/gettext/qx_gettext.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"
#include "libcommon/qx_url.h"
#include "libcommoncpp/StringUtils.h"
#include "libcommoncpp/UserSession.h"
#include "libtavcommon/SettingsFile.h"
#include "libtavcommon/StoragePath.h"
#include "libtavcommon/XmlGuard.h"
#include "libtavcommon/tinyxml_setup.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"

namespace {

// The one manifest file of the compliance module (the name the rest of the
// agent reads it by).
const char kManifestName[] = "LUManifestKovaCompliance.xml";

const int32_t kStatusHeadendFqdn = 12;
const int32_t kStatusSdkVersion = 13;

std::string unbracketed(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::string host_of(const std::string& url) {
    std::vector<char> host(url.size() + 1, '\0');
    if (qx_url_gethost(host.data(), host.size(), url.c_str()) != 0) return std::string();
    return unbracketed(host.data());
}

std::string path_of(const std::string& url) {
    std::vector<char> path(url.size() + 1, '\0');
    if (qx_url_getpath(path.data(), path.size(), url.c_str()) != 0) return std::string();
    return path.data();
}

}  // namespace

KiteManager::KiteManager() : SMObj(SM_KIND_KITE, KT_UNKNOWN) {}

KiteManager::~KiteManager() { SMNavKite::releaseInstance(); }

SMNav* KiteManager::getSMNav() { return SMNavKite::getInstance(); }

void KiteManager::post(uint32_t type, const std::string& payload, const std::string& text) {
    GlobalUtil::postMessage(TavMsg(type, payload));
    QX_LOG(QX_LOG_DEBUG, "KiteManager::post", "%s, %s", msgTypeToString(type), text.c_str());
}

template <class Payload>
void KiteManager::postPayload(uint32_t type, const Payload& payload, const char* function) {
    std::string encoded, text;
    if (payload.Encode(encoded) != 0) {
        QX_LOG(QX_LOG_ERROR, function, "Failed to encode %s", msgTypeToString(type));
        return;
    }
    payload.ToText(text);
    post(type, encoded, text);
}

int32_t KiteManager::handleNewSession() {
    TavMsgRondoSession incoming;
    int rc = incoming.Decode(m_payload);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, "KiteManager::handleNewSession", "Failed to parse new target message: %d", rc);
        return rc;
    }
    session = incoming;
    return 0;
}

int32_t KiteManager::handleNewPostureSession() {
    const char* fn = "KiteManager::handleNewPostureSession";
    TavMsgNewSession s;
    s.login_mode = 3;
    s.vok_name = session.kova_fqdn;
    s.posture_port = session.posture_port;
    s.posture_path = session.posture_path;
    s.session_id = session.session_id;
    s.posture_domain = session.posture_domain;
    s.posture_status = session.posture_status;
    s.pra_enabled = session.pra_enabled;
    if (qx_url_is_https(session.posture_path.c_str()) == 0) {
        QX_LOG(QX_LOG_WARN, fn, "Posture path should not be a full URL.");
        // The path comes with a discovery answer that nothing vouches for:
        // the whole session may go only to the server discovery validated.
        const std::string host = host_of(session.posture_path);
        if (!host.empty() && qx_stricmp(host.c_str(), unbracketed(session.kova_fqdn).c_str()) == 0) {
            s.dyn_url = session.posture_path;
        } else {
            QX_LOG(QX_LOG_ERROR, fn, "Posture URL %s is not on the policy server %s; its path is used there",
                   session.posture_path.c_str(), session.kova_fqdn.c_str());
            s.dyn_url = Url::Generate(URL_PROTOCOL_HTTPS, session.kova_fqdn, session.posture_port,
                                      path_of(session.posture_path));
        }
    } else {
        s.dyn_url = Url::Generate(URL_PROTOCOL_HTTPS, session.kova_fqdn, session.posture_port, session.posture_path);
    }
    std::string encoded;
    if (s.Encode(encoded) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to encode %s", msgTypeToString(MSG_SS_NEW_SESSION));
        return 1;
    }
    post(MSG_SS_NEW_SESSION, encoded, "New Posture Session");
    return 0;
}

int32_t KiteManager::downloaderInvoke() {
    TavMsgRondoSession s;
    s.kova_fqdn = session.kova_fqdn;
    if (!session.lupack_port.empty()) s.kova_fqdn += ":" + session.lupack_port;
    s.session_id = session.session_id;
    s.config_uri = session.config_uri;
    s.lupack_uri = session.lupack_uri;
    s.lupack_ver = session.lupack_ver;
    std::string encoded, text;
    if (s.Encode(encoded) != 0) {
        QX_LOG(QX_LOG_ERROR, "KiteManager::downloaderInvoke", "Failed to encode new target info");
        return 1;
    }
    s.ToText(text);
    post(MSG_SP_INVOKE_DOWNLOADER_PLUGIN, encoded, text);
    return 0;
}

void KiteManager::downloaderCompleteFileDownload(bool downloaded) {
    TavMsgPostureCommand command;
    command.item = downloaded ? 1 : 0;
    postPayload(MSG_SP_DOWNLOADER_COMPLETE_FILE_DOWNLOAD, command, "KiteManager::downloaderCompleteFileDownload");
}

void KiteManager::downloaderUnload() { post(MSG_SP_DOWNLOADER_UNLOAD, "", ""); }

void KiteManager::restartSearch() { post(MSG_NS_KITE_RESTART_SEARCH, "", ""); }

void KiteManager::timerPrc(uint32_t type, int32_t code, uint32_t interval, const std::string& name) {
    TavMsgTimer request;
    request.sm = 0;
    request.return_code = code;
    request.ev_str = name;
    request.interval = interval;
    postPayload(type, request, "KiteManager::timerPrc");
}

void KiteManager::sendUIStatus(const std::string& description1, const std::string& description2, int32_t compliant,
                               int32_t progress, int32_t status, int32_t attention, int32_t cancellable,
                               int32_t restartable, int32_t errorMessage) {
    TavMsgStepStatus s;
    s.Status = status;
    s.Compliant = compliant;
    s.Phase = 0;
    s.StepNumber = -1;
    s.Progress = progress;
    s.Attention = attention;
    s.Cancellable = cancellable;
    s.Restartable = restartable;
    s.ErrorMessage = errorMessage;
    s.Description1 = description1;
    s.Description2 = description2;
    lastStatus = s;
    postPayload(MSG_SU_STEP_STATUS, lastStatus, "KiteManager::sendUIStatus");
}

void KiteManager::resendUIStatus() { postPayload(MSG_SU_STEP_STATUS, lastStatus, "KiteManager::resendUIStatus"); }

void KiteManager::SendUIHeadendFQDN() { sendUIHeadendName(session.kova_fqdn); }

void KiteManager::sendUIHeadendName(const std::string& name) {
    TavMsgStepStatus s;
    s.Status = kStatusHeadendFqdn;
    s.Description1 = name;
    postPayload(MSG_SU_STEP_STATUS, s, "KiteManager::SendUIHeadendFQDN");
}

void KiteManager::sendUIEmptyLists() {
    const TavMsgRemediationList empty;
    postPayload(MSG_SU_FULL_POSTURE_LIST, empty, "KiteManager::sendUIEmptyLists");
    postPayload(MSG_SU_RMD_LIST, empty, "KiteManager::sendUIEmptyLists");
}

void KiteManager::sendUIPrefRefresh() {
    std::string encoded;
    if (TavMsgPreferenceList().Encode(encoded) != 0) return;
    post(MSG_SU_PREF_LIST, encoded, "Refresh UI Preference");
}

void KiteManager::forwardCertReply(uint32_t type, const TavMsgCertReply& reply) {
    postPayload(type, reply, "KiteManager::forwardCertReply");
}

void KiteManager::sendUIOpswatSDKVersion() {
    TavMsgStepStatus s;
    s.Status = kStatusSdkVersion;
    s.Compliant = 3;
    s.StepNumber = -1;
    s.Progress = -1;
    s.Description1 = getComplianceModuleVersion();
    postPayload(MSG_SU_STEP_STATUS, s, "KiteManager::sendUIOpswatSDKVersion");
}

void KiteManager::sendUICertRequest(const TavMsgCertRequest& request) {
    lastCertRequest = request;
    postPayload(MSG_SU_CERT_REQUEST, lastCertRequest, "KiteManager::sendUICertRequest");
}

void KiteManager::resendUICertRequest() {
    postPayload(MSG_SU_CERT_REQUEST, lastCertRequest, "KiteManager::resendUICertRequest");
}

std::string KiteManager::getComplianceModuleVersion() {
    const char* fn = "KiteManager::getComplianceModuleVersion";
    std::string text;
    TiXmlDocument doc;
    const std::string path = StoragePath::GetProgramDataPathWithFileName(kManifestName);
    bool loaded = !path.empty() && ReadSettingsFile(path, text, fn) == SettingsRead::Ok &&
                  XmlGuardCheck(text.c_str()).empty();
    if (loaded) {
        doc.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        loaded = !doc.Error() && doc.RootElement() != nullptr;
    }
    if (!loaded) return qx_gettext_locale("Not Found", GetLULocale().c_str());
    const TiXmlElement* root = doc.RootElement();
    const TiXmlElement* module = root->ValueStr() == "vpn" ? root->FirstChildElement() : nullptr;
    const char* version = module != nullptr ? module->Attribute("version") : nullptr;
    return version != nullptr ? version : "";
}
