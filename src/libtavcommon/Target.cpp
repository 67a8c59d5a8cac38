// Discovery targets. This build has no HTTP connection yet, so a probe that
// gets as far as its exchange ends as "Not Reachable.".
#include "libtavcommon/Target.h"

#include "libcommon/qx_log.h"

namespace {

const uint32_t kFailed = static_cast<uint32_t>(-1);

}  // namespace

Target::Target(uint32_t type) : probeType(type) {}

Target::~Target() = default;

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

uint32_t Target::Probe() {
    requestFlags = requestFlagsFor(probeType);
    uint32_t result = probeType == TARGET_REDIRECTION || probeType == TARGET_PROVISIONING
                          ? probeDiscoveryUrl()
                          : probeRecentConnectedHeadEnd();
    QX_LOG(QX_LOG_DEBUG, "Target::Probe", "Status of %s is %d <%s>", toString().c_str(), status,
           statusText(status));
    return result;
}

uint32_t Target::probeDiscoveryUrl() {
    status = TARGET_STATUS_GENERAL_ERROR;
    const std::string& probed = probeType == TARGET_REDIRECTION ? address : host;
    if (probed.empty()) {
        QX_LOG(QX_LOG_ERROR, "Target::probeDiscoveryUrl", "Empty headend");
        return kFailed;
    }
    if (probeType == TARGET_PROVISIONING && (posturePort.empty() || sessionId.empty())) {
        QX_LOG(QX_LOG_ERROR, "Target::probeDiscoveryUrl", "Empty posture port or session ID");
        return kFailed;
    }
    status = TARGET_STATUS_NOT_REACHABLE;
    return kFailed;
}

uint32_t Target::probeRecentConnectedHeadEnd() {
    if (host.empty()) {
        QX_LOG(QX_LOG_ERROR, "Target::probeRecentConnectedHeadEnd", "Empty headend");
        status = TARGET_STATUS_GENERAL_ERROR;
        return kFailed;
    }
    status = TARGET_STATUS_NOT_REACHABLE;
    return kFailed;
}
