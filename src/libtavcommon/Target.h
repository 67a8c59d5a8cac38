// One candidate policy server and the single HTTP(S) exchange that tests it:
// the probe. The discovery runner makes one per candidate; the wisp agent's
// start-up makes one provisioning target for the server its package names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class HttpConnection;
class KiteHttpRunner;

enum TargetProbeType : uint32_t {
    TARGET_AUTH_STATUS = 1,   // a server of an earlier session
    TARGET_NG_DISCOVERY = 5,  // a call-home server
    TARGET_PROVISIONING = 10, // the wisp agent's server
    TARGET_REDIRECTION = 15,  // a first-stage address
};

enum TargetStatus : int32_t {
    TARGET_STATUS_UNKNOWN = 0,
    TARGET_STATUS_FOUND = 1,
    TARGET_STATUS_INVALID_CERT = 2,
    TARGET_STATUS_UNAUTHORIZED = 3,
    TARGET_STATUS_LEGACY = 4,
    TARGET_STATUS_INVALID = 5,
    TARGET_STATUS_NOT_REACHABLE = 6,
    TARGET_STATUS_WISP_AGENT = 7,
    TARGET_STATUS_GENERAL_ERROR = 8,
};

class Target {
public:
    explicit Target(uint32_t probeType);
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // Runs the probe on the calling thread. 0 when a server was found (status
    // 1 or 2), -1 for a rejected candidate, or the failed HTTP call's result;
    // the outcome is in status. The discovery and certificate mutexes must
    // exist while it runs.
    uint32_t Probe();

    static const char* statusText(int32_t status);
    static uint32_t requestFlagsFor(uint32_t probeType);
    std::string toString() const;

    std::string getHost() const { return host; }
    std::string getSessionId() const { return sessionId; }
    std::string getPostureDomain() const { return postureDomain; }
    std::string getPosturePath() const { return posturePath; }
    std::string getPosturePort() const { return posturePort; }
    std::string getPublicKey() const { return publicKey; }
    std::string getConfigUri() const { return configUri; }
    std::string getPackageUri() const { return packageUri; }
    std::string getPackagePort() const { return packagePort; }
    std::string getPackageVersion() const { return packageVersion; }
    std::string getPostureStatus() const { return postureStatus; }
    std::string getPraConfig() const { return praConfig; }
    std::string getStatusPath() const { return statusPath; }
    std::string getNgDiscoveryPath() const { return ngDiscoveryPath; }
    std::string getBackupServers() const { return backupServers; }

    // Each stores its default for an empty value.
    void setPosturePort(const std::string& value);     // "8905"
    void setPosturePath(const std::string& value);     // "/auth/varlon_validate.jsp"
    void setNgDiscoveryPath(const std::string& value); // "/auth/ng-discovery"
    void setStatusPath(const std::string& value);      // "/auth/status"
    void setPraConfig(const std::string& value);       // "0"
    void setBackupServers(const std::vector<std::string>& names);  // joined with ","

    // Fields in the order of the record; the creator assigns address, host,
    // sessionId, owner and verifyServer directly.
    std::string address;
    int32_t status = TARGET_STATUS_UNKNOWN;
    uint32_t probeType;
    HttpConnection* connection = nullptr;
    KiteHttpRunner* owner = nullptr;
    std::string host;
    std::string sessionId;
    std::string postureDomain;
    std::string configUri;
    std::string packageUri;
    std::string packagePort;
    std::string packageVersion;
    std::string posturePort;
    std::string posturePath;
    std::string ngDiscoveryPath;
    std::string statusPath;
    std::string praConfig;
    std::string postureStatus;
    std::string backupServers;
    std::string publicKey;
    uint32_t requestFlags = 0;
    // Also read the server's public key and check its certificate again.
    bool verifyServer = false;

private:
    uint32_t probeDiscoveryUrl();
    uint32_t probeRecentConnectedHeadEnd();
};
