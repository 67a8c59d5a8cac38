// One candidate policy server and the single HTTP(S) exchange that tests it:
// the probe. The discovery runner makes one per candidate; the wisp agent's
// start-up makes one provisioning target for the server its package names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class HttpConnection;
class KiteHttpRunner;

// The legacy admission servers that answered a probe: skipped for six hours.
// Process-wide, under the discovery mutex of the HTTP connection.
class LegacyHeadend {
public:
    static constexpr uint64_t kIgnoreMs = 21600000;  // 6 hours

    // 0; -1 when the discovery mutex cannot be taken or released.
    static int32_t AddLegacyHeadend(const std::string& host);
    // 0 when the host is on the list and in force; -1 otherwise (an entry
    // that has run out is dropped), also when the mutex fails.
    static int32_t IsLegacyHeadend(const std::string& host);
    static int32_t ClearLegacyHeadends();

    // The clock of the entries (qx_tick_count_ms); tests move it.
    static uint64_t (*clock)();
};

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

    // The connection of this target's probes, made at the first use.
    HttpConnection* getConnection();

    // Runs the probe on the calling thread. 0 when a server was found (status
    // 1 or 2), -1 for a rejected candidate, or the failed HTTP call's result;
    // the outcome is in status. The discovery and certificate mutexes must
    // exist while it runs.
    uint32_t Probe();

    static const char* statusText(int32_t status);
    static uint32_t requestFlagsFor(uint32_t probeType);
    std::string toString() const;

    // Rebuilds the host-facts query that every status probe posts (once per
    // discovery round); getProbeQuery copies it, under its lock.
    static void refreshProbeQuery();
    static std::string getProbeQuery();

    // Stores this server in the known-servers record.
    void SaveTargetToServerRecord();

    // A host that a probe may be sent to on the word of an answer or a
    // record: a DNS name of letters, digits, hyphens, underscores and dots,
    // or an IP address literal (IPv6 with or without brackets), that the
    // ServerNameRules setting allows. Anything else could carry a port, a
    // user part or a path into the URL built from it.
    static bool isAcceptableHost(const std::string& host);
    // A port text of 1 to 65535 in decimal digits.
    static bool isValidPort(const std::string& port);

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
    // The description as the probe was started (toString then), for the
    // thread that started it: the probe changes the fields toString reads.
    std::string startedAs;

private:
    int32_t probeDiscoveryUrl();
    int32_t probeRecentConnectedHeadEnd();
    int32_t fetchPostureStatus();
    int32_t parsePostureStatusResponse();
    // The host this probe asks: the address of a first-stage target, else the host.
    const std::string& probedHost() const;
    // POSTs the host-facts query to https://server:posturePort<path>.
    int post(const std::string& server, const std::string& path, uint32_t flags);
};
