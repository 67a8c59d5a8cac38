// Discovery targets: one candidate policy server and its probe, the legacy
// head-end list, the host-facts query and the step that records a found
// server.
#include "libtavcommon/Target.h"

#include <ctime>
#include <list>
#include <new>

#include "libcommon/qx_clock.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_net.h"
#include "libcommon/qx_url.h"
#include "libcommoncpp/StringUtils.h"
#include "libcommoncpp/UserSession.h"
#include "libtavcommon/HttpConnection.h"
#include "libtavcommon/ServerRecordManager.h"
#include "libtavcommon/SystemInfo.h"

namespace {

const int32_t kRejected = -1;

// The attribute names of a probe's answer.
const std::string kPdp = "X-KOVA-PDP";
const std::string kVok = "X-Varlon-VOK";
const std::string kVokLegacy = "X-Varlon-VOKLegacy";
const std::string kWispAgent = "X-Varlon-WispAgent";
const std::string kPostureDomain = "X-KOVA-PostureDomain";
const std::string kSessionId = "X-KOVA-SessionId";
const std::string kConfigUri = "X-KOVA-LU_CONFIG_URI";
const std::string kPackageUri = "X-KOVA-LU_PKG_URI";
const std::string kPackagePort = "X-KOVA-LU_PKG_PORT";
const std::string kPackageVersion = "X-KOVA-LU_PKG_VER";
const std::string kPostureStatus = "X-KOVA-POSTURE_STATUS";
const std::string kPraConfig = "X-KOVA-PRA_CONFIG";
const std::string kPosturePort = "X-KOVA-POSTURE_PORT";
const std::string kPosturePath = "X-KOVA-POSTURE";
const std::string kStatusPath = "X-KOVA-STATUS_PATH";
const std::string kNgDiscoveryPath = "X-KOVA-NG_DISCOVERY_PATH";
const std::string kBackupServers = "X-KOVA-BACKUP_SERVERS";
const std::string kPublicKey = "X-KOVA-PublicKey";
const std::string kPdpWithSession = "X-KOVA-PDP-WITH-SESSION";

// The cached host-facts query and its lock.
CManualLock& query_lock() {
    static auto* lock = new CManualLock(500);
    return *lock;
}

std::string& cached_query() {
    static auto* query = new std::string;
    return *query;
}

// host -> time added; under the discovery mutex.
std::map<std::string, uint64_t>& legacy_headends() {
    static auto* map = new std::map<std::string, uint64_t>;
    return *map;
}

std::string remove_blanks_and_cr(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\r') out += c;
    return out;
}

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool is_host_syntax(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    uint8_t address[16];
    if (host.find(':') != std::string::npos) {
        // An IPv6 literal only, without zone or port.
        if (host.find('%') != std::string::npos || host.find("]:") != std::string::npos) return false;
        return qx_inet_pton6(host.c_str(), address) == 0;
    }
    size_t label = 0;
    for (char c : host) {
        if (!is_name_character(c)) return false;
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (++label > 63) {
            return false;
        }
    }
    return true;
}

// A path of the policy server: absolute, of printable characters.
bool is_server_path(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    for (char c : path)
        if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return false;
    return true;
}

// The posture path of a node: an absolute path, or a full https URL (used as
// it is by the session) whose host passes the same checks as the node's.
bool is_posture_path(const std::string& value) {
    if (is_server_path(value)) return true;
    if (qx_url_is_https(value.c_str()) != 0) return false;
    const size_t start = 8;  // after "https://"
    const size_t slash = value.find('/', start);
    const std::string authority = value.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash != std::string::npos && !is_server_path(value.substr(slash))) return false;
    std::string name = authority, port;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        name = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            port = authority.substr(close + 2);
            if (!Target::isValidPort(port)) return false;
        }
    } else if (const size_t colon = authority.find(':'); colon != std::string::npos) {
        name = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!Target::isValidPort(port)) return false;
    }
    return Target::isAcceptableHost(name);
}

}  // namespace

// ---- legacy head-ends -------------------------------------------------------------

uint64_t (*LegacyHeadend::clock)() = qx_tick_count_ms;

int32_t LegacyHeadend::AddLegacyHeadend(const std::string& host) {
    if (host.empty() || IsLegacyHeadend(host) == 0) return 0;
    if (discovery_mutex_lock() != 0) return -1;
    legacy_headends()[host] = clock();
    if (discovery_mutex_release() != 0) return -1;
    QX_LOG(QX_LOG_DEBUG, "LegacyHeadend::AddLegacyHeadend",
           "Found unsupported TAV Legacy device %s. Added to the ignore list.", host.c_str());
    return 0;
}

int32_t LegacyHeadend::IsLegacyHeadend(const std::string& host) {
    if (discovery_mutex_lock() != 0) return -1;
    int32_t result = -1;
    auto& map = legacy_headends();
    auto it = map.find(host);
    if (it != map.end()) {
        if (clock() <= it->second + kIgnoreMs)
            result = 0;
        else
            map.erase(it);
    }
    if (discovery_mutex_release() != 0) return -1;
    return result;
}

int32_t LegacyHeadend::ClearLegacyHeadends() {
    if (discovery_mutex_lock() != 0) return -1;
    legacy_headends().clear();
    return discovery_mutex_release() != 0 ? -1 : 0;
}

// ---- the target -----------------------------------------------------------------

Target::Target(uint32_t type) : probeType(type) {}

Target::~Target() { delete connection; }

HttpConnection* Target::getConnection() {
    if (!connection) connection = new (std::nothrow) HttpConnection();
    return connection;
}

const char* Target::statusText(int32_t value) {
    switch (value) {
        case TARGET_STATUS_UNKNOWN: return "Unknown.";
        case TARGET_STATUS_FOUND: return "Server is found.";
        case TARGET_STATUS_INVALID_CERT: return "Found server with invalid certificate";
        case TARGET_STATUS_UNAUTHORIZED: return "Unauthorized headend found.";
        case TARGET_STATUS_LEGACY: return "Legacy headend found";
        case TARGET_STATUS_INVALID: return "Invalid server.";
        case TARGET_STATUS_NOT_REACHABLE: return "Not Reachable.";
        case TARGET_STATUS_WISP_AGENT: return "Wisp agent is configured at server.";
        case TARGET_STATUS_GENERAL_ERROR: return "General Error.";
        default: return "Error mapping target error code to string";
    }
}

uint32_t Target::requestFlagsFor(uint32_t type) {
    switch (type) {
        case TARGET_AUTH_STATUS:
        case TARGET_PROVISIONING: return 12;
        case TARGET_NG_DISCOVERY: return 5;
        case TARGET_REDIRECTION: return 15;
        default: return 0;
    }
}

std::string Target::toString() const {
    switch (probeType) {
        case TARGET_AUTH_STATUS: return "Auth-Status target " + host + " with path " + statusPath;
        case TARGET_NG_DISCOVERY: return "Ng-Discovery target " + host + " with path " + ngDiscoveryPath;
        case TARGET_PROVISIONING:
            return "Provisioning target " + host + " with sessionID (" + sessionId + ") and port (" +
                   posturePort + ")";
        case TARGET_REDIRECTION: return "Redirection target " + address;
        default: return "Invalid probe type";
    }
}

void Target::setPosturePort(const std::string& value) { posturePort = value.empty() ? "8905" : value; }

void Target::setPosturePath(const std::string& value) {
    posturePath = value.empty() ? "/auth/varlon_validate.jsp" : value;
}

void Target::setNgDiscoveryPath(const std::string& value) {
    ngDiscoveryPath = value.empty() ? "/auth/ng-discovery" : value;
}

void Target::setStatusPath(const std::string& value) { statusPath = value.empty() ? "/auth/status" : value; }

void Target::setPraConfig(const std::string& value) { praConfig = value.empty() ? "0" : value; }

void Target::setBackupServers(const std::vector<std::string>& names) {
    backupServers.clear();
    for (const std::string& name : names) {
        if (!backupServers.empty()) backupServers += ",";
        backupServers += name;
    }
}

bool Target::isAcceptableHost(const std::string& candidate) {
    return is_host_syntax(candidate) && HttpConnection::matchServerNameRules(candidate);
}

bool Target::isValidPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

const std::string& Target::probedHost() const { return probeType == TARGET_REDIRECTION ? address : host; }

uint32_t Target::Probe() {
    requestFlags = requestFlagsFor(probeType);
    const int32_t result = probeType == TARGET_REDIRECTION || probeType == TARGET_PROVISIONING
                               ? probeDiscoveryUrl()
                               : probeRecentConnectedHeadEnd();
    QX_LOG(QX_LOG_DEBUG, "Target::Probe", "Status of %s is %d <%s>", toString().c_str(), status,
           statusText(status));
    return static_cast<uint32_t>(result);
}

int32_t Target::probeDiscoveryUrl() {
    const char* fn = "Target::probeDiscoveryUrl";
    status = TARGET_STATUS_GENERAL_ERROR;
    const std::string& probed = probedHost();
    if (probed.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Empty headend");
        return kRejected;
    }
    if (probeType == TARGET_PROVISIONING && (posturePort.empty() || sessionId.empty())) {
        QX_LOG(QX_LOG_ERROR, fn, "Empty posture port or session ID");
        return kRejected;
    }
    if (LegacyHeadend::IsLegacyHeadend(probed) == 0) {
        QX_LOG(QX_LOG_INFO, fn, "Skip probing for legacy TAV %s", toString().c_str());
        status = TARGET_STATUS_LEGACY;
        return kRejected;
    }
    HttpConnection* c = getConnection();
    if (!c) return kRejected;
    c->setTimeout(5);
    const std::string url =
        probeType == TARGET_REDIRECTION
            ? Url::Generate(URL_PROTOCOL_HTTP, address, "", "/auth/discovery")
            : Url::Generate(URL_PROTOCOL_HTTPS, host, posturePort, "/auth/lu-provisioning?portal-session-id=" + sessionId);
    std::string response;
    const int result = c->Get(url, requestFlags, &response);
    QX_LOG(QX_LOG_DEBUG, fn, "GET request to URL (%s), returned status %d <%s>", url.c_str(), result,
           qx_strerror(result));
    if (result != 0) {
        status = TARGET_STATUS_NOT_REACHABLE;
        return result;
    }
    return parsePostureStatusResponse();
}

int32_t Target::probeRecentConnectedHeadEnd() {
    const char* fn = "Target::probeRecentConnectedHeadEnd";
    if (host.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Empty headend");
        status = TARGET_STATUS_GENERAL_ERROR;
        return kRejected;
    }
    if (LegacyHeadend::IsLegacyHeadend(host) == 0) {
        QX_LOG(QX_LOG_INFO, fn, "Skip probing for legacy TAV %s", toString().c_str());
        status = TARGET_STATUS_LEGACY;
        return kRejected;
    }
    const int32_t result = fetchPostureStatus();
    if (result != 0) return result;
    QX_LOG(QX_LOG_DEBUG, fn, "Posture status for %s is (%s).", toString().c_str(), postureStatus.c_str());
    if (postureStatus == "Invalid") {
        status = TARGET_STATUS_INVALID;
        return kRejected;
    }
    return 0;
}

int Target::post(const std::string& server, const std::string& path, uint32_t flags) {
    const std::string url = Url::Generate(URL_PROTOCOL_HTTPS, server, posturePort, path);
    const std::string query = getProbeQuery();
    std::string response;
    const int result = connection->Post(url, &query, flags, &response);
    QX_LOG(QX_LOG_DEBUG, "Target::fetchPostureStatus", "POST request to URL (%s), returned status %d <%s>",
           url.c_str(), result, qx_strerror(result));
    return result;
}

int32_t Target::fetchPostureStatus() {
    const char* fn = "Target::fetchPostureStatus";
    HttpConnection* c = getConnection();
    if (!c) {
        status = TARGET_STATUS_GENERAL_ERROR;
        return kRejected;
    }
    const std::string& path = probeType == TARGET_NG_DISCOVERY ? ngDiscoveryPath : statusPath;
    c->setTimeout(probeType == TARGET_NG_DISCOVERY ? 10 : 5);
    int result = post(host, path, requestFlags);
    if (result != 0) {
        std::list<std::string> backups;
        if (!backupServers.empty()) SplitString(backupServers, backups, ",");
        for (const std::string& backup : backups) {
            // The names came from an unauthenticated answer or the record
            // file: only a host name that the rules allow is asked.
            if (!isAcceptableHost(backup)) {
                QX_LOG(QX_LOG_WARN, fn, "Ignoring backup server %s", backup.c_str());
                continue;
            }
            result = post(backup, path, requestFlags);
            if (result == 0) break;
        }
        if (result != 0) {
            status = TARGET_STATUS_NOT_REACHABLE;
            return result;
        }
    }
    if (probeType == TARGET_NG_DISCOVERY) {
        const std::string node = c->getHeader(kPdpWithSession);
        if (!node.empty()) {
            QX_LOG(QX_LOG_DEBUG, fn, "Probing PSN with session ID %s", node.c_str());
            if (!isAcceptableHost(node)) {
                QX_LOG(QX_LOG_INFO, fn, "Ignoring unauthorized head-end: %s", node.c_str());
                status = TARGET_STATUS_UNAUTHORIZED;
                return kRejected;
            }
            result = post(node, statusPath, 12);
            if (result != 0) {
                status = TARGET_STATUS_NOT_REACHABLE;
                return result;
            }
        }
    }
    return parsePostureStatusResponse();
}

int32_t Target::parsePostureStatusResponse() {
    const char* fn = "Target::parsePostureStatusResponse";
    HttpConnection* c = getConnection();
    std::list<std::string> lines;
    Tokenize(remove_blanks_and_cr(c->responseBody), '\n', &lines);
    std::string headend;
    for (const std::string& line : lines) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (name == kVokLegacy || name == kVok) {
            LegacyHeadend::AddLegacyHeadend(value);
            LegacyHeadend::AddLegacyHeadend(address);
            QX_LOG(QX_LOG_INFO, fn, "Ignoring KOVA head-end: %s provisioned for TAV Agent", value.c_str());
            status = TARGET_STATUS_LEGACY;
            return kRejected;
        }
        if (name == kWispAgent && value == "yes") {
            QX_LOG(QX_LOG_INFO, fn, "Ignoring KOVA head-end: %s provisioned for Wisp Agent", probedHost().c_str());
            status = TARGET_STATUS_WISP_AGENT;
            return kRejected;
        }
        if (name == kPdp) {
            // The node's name becomes the host of every later request: a
            // name that is no plain host, or that the rules refuse, is not
            // taken.
            if (!isAcceptableHost(value)) {
                QX_LOG(QX_LOG_INFO, fn, "Ignoring unauthorized head-end: %s", value.c_str());
                status = TARGET_STATUS_UNAUTHORIZED;
                return kRejected;
            }
            headend = value;
        }
    }
    if (headend.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Headend is empty. Possibly, content is not in the form 'X-KOVA-PDP'.");
        status = TARGET_STATUS_INVALID;
        return kRejected;
    }

    // The ports and paths go into the URLs of the session and of the
    // downloader (which is given the node as "host:package port"): they must
    // not be able to name another host.
    const std::string port = c->getHeader(kPosturePort);
    const std::string package_port = c->getHeader(kPackagePort);
    const std::string posture = c->getHeader(kPosturePath);
    const std::string status_path = c->getHeader(kStatusPath);
    const std::string ng_path = c->getHeader(kNgDiscoveryPath);
    const bool posture_ok = posture.empty() || is_posture_path(posture);
    if ((!port.empty() && !isValidPort(port)) || (!package_port.empty() && !isValidPort(package_port)) ||
        !posture_ok || (!status_path.empty() && !is_server_path(status_path)) ||
        (!ng_path.empty() && !is_server_path(ng_path))) {
        QX_LOG(QX_LOG_ERROR, fn, "Ignoring head-end %s: invalid port or path", headend.c_str());
        status = TARGET_STATUS_INVALID;
        return kRejected;
    }

    host = headend;
    postureDomain = c->getHeader(kPostureDomain);
    sessionId = c->hasSessionId() ? c->getSessionId() : c->getHeader(kSessionId);
    configUri = c->getHeader(kConfigUri);
    packageUri = c->getHeader(kPackageUri);
    packagePort = package_port;
    packageVersion = c->getHeader(kPackageVersion);
    if (configUri.empty() || packageUri.empty() || packageVersion.empty())
        QX_LOG(QX_LOG_WARN, fn, "Failed to retrieve attributes for downloader. Invalid KOVA response.");
    if (probeType == TARGET_AUTH_STATUS || probeType == TARGET_NG_DISCOVERY) {
        postureStatus = c->getHeader(kPostureStatus);
        setPraConfig(c->getHeader(kPraConfig));
    }
    setPosturePort(port);
    setPosturePath(posture);
    setStatusPath(status_path);
    setNgDiscoveryPath(ng_path);
    std::list<std::string> backups;
    const std::string announced = c->getHeader(kBackupServers);
    if (!announced.empty()) SplitString(announced, backups, ",");
    std::vector<std::string> kept;
    for (const std::string& backup : backups) {
        if (isAcceptableHost(backup))
            kept.push_back(backup);
        else
            QX_LOG(QX_LOG_WARN, fn, "Ignoring backup server %s", backup.c_str());
    }
    setBackupServers(kept);
    status = TARGET_STATUS_FOUND;

    if (verifyServer) {
        publicKey = c->getHeader(kPublicKey);
        std::string response;
        const int result = c->Get(c->requestUrl, 0, &response);
        if (result == HTTP_RESULT_CERT_FAILED) {
            status = TARGET_STATUS_INVALID_CERT;
            return 0;
        }
        if (result != 0) {
            status = TARGET_STATUS_GENERAL_ERROR;
            return kRejected;
        }
        // The first answer came without certificate checks; the key is taken
        // from the answer of the checked server.
        publicKey = c->getHeader(kPublicKey);
    }
    return 0;
}

// ---- the host-facts query and the record ---------------------------------------

void Target::refreshProbeQuery() {
    std::string ips, macs, name, udid;
    SystemInfo::getIpAndMacList(ips, macs);
    SystemInfo::getHostName(name);
    std::string query = "mac_list=" + UrlEncode(macs, 0, 0) + "&ip_list=" + UrlEncode(ips, 0, 0) +
                        "&hostname=" + UrlEncode(name, 0, 0);
    if (SystemInfo::GetUDID(udid) == 0) query += "&udid=" + udid;
    query_lock().Lock();
    cached_query() = query;
    query_lock().Unlock();
}

std::string Target::getProbeQuery() {
    query_lock().Lock();
    std::string copy = cached_query();
    query_lock().Unlock();
    return copy;
}

void Target::SaveTargetToServerRecord() {
    ServerRecordManager* manager = ServerRecordManager::GetInstance();
    if (!manager) {
        QX_LOG(QX_LOG_ERROR, "Target::SaveTargetToServerRecord", "Failed to get intance of ServerRecordManager");
        return;
    }
    ServerRecord record(host, posturePort, statusPath, ngDiscoveryPath, static_cast<int64_t>(time(nullptr)));
    record.setBackups(backupServers);
    manager->AddServerRecord(record);
    QX_LOG(QX_LOG_INFO, "Target::SaveTargetToServerRecord", "Updated %s", record.toString().c_str());
}
