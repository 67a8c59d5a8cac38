// The policy servers that earlier sessions were handed to, so that the next
// discovery can probe them first and call them home: at most ten records,
// the most recent first, kept in "ConnectionData.xml" in the program-data
// "Kova Posture" folder. The root agent reads the file back and probes what
// it names, so it is written only through a new file that replaces it, and
// read without following a link.
//
// Used on the event loop thread of the agent service only.
#pragma once

#include <cstdint>
#include <list>
#include <string>

class ServerRecord {
public:
    ServerRecord(const std::string& primary, const std::string& port, const std::string& statusPath,
                 const std::string& ngDiscoveryPath, int64_t time);

    // The same policy service node: host, port and both paths equal, exactly.
    // Time and backups do not count.
    bool sameServer(const ServerRecord& other) const;
    // The comma-separated backup names; an empty text clears the list.
    void setBackups(const std::string& text);
    void addBackup(const std::string& name) { backups.push_back(name); }
    std::string toString() const;

    const std::string& getPrimary() const { return primary; }
    const std::string& getPort() const { return port; }
    const std::string& getStatusPath() const { return statusPath; }
    const std::string& getNgDiscoveryPath() const { return ngDiscoveryPath; }
    int64_t getTime() const { return time; }
    const std::list<std::string>& getBackups() const { return backups; }

private:
    int64_t time;  // seconds since 1970 (UTC) of the last hand-over
    std::string primary;
    std::string port;
    std::string statusPath;
    std::string ngDiscoveryPath;
    std::list<std::string> backups;
};

class ServerRecordManager {
public:
    // The process-wide manager; the first call loads the file. Null only when
    // it cannot be allocated.
    static ServerRecordManager* GetInstance();
    static void ReleaseInstance();

    // A record with an empty host, port or path is refused ("Invalid record").
    // An equal record is replaced; of more than ten records the oldest goes.
    // The file is written after the change.
    void AddServerRecord(const ServerRecord& record);
    void RemoveServerRecord(const ServerRecord& record);

    // Most recent first.
    const std::list<ServerRecord>& getRecords() const { return records; }

    // The record file in the program-data folder; empty when the folder is unknown.
    const std::string& getFilePath();

private:
    ServerRecordManager();
    ~ServerRecordManager() = default;
    ServerRecordManager(const ServerRecordManager&) = delete;
    ServerRecordManager& operator=(const ServerRecordManager&) = delete;

    void loadData();
    void save();
    void sortByTime();

    std::string filePath;
    size_t maxRecords = 10;
    std::list<ServerRecord> records;
    bool loading = false;  // the file is written once, after the whole load
};
