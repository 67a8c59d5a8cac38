#include "libtavcommon/ServerRecordManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/StoragePath.h"
#include "libtavcommon/XmlGuard.h"
#include "libtavcommon/tinyxml_setup.h"

namespace {

const char kFileName[] = "ConnectionData.xml";
const char kDefaultNgDiscoveryPath[] = "/auth/ng-discovery";

ServerRecordManager* g_instance = nullptr;

enum class FileRead { Ok, Missing, Unusable };

// The file's bytes, never through a link at its name. own: the file must be
// one that only root or this account can have written.
FileRead read_record_file(const std::string& path, bool own, std::string& text, std::string& why) {
    if (path.empty()) return FileRead::Missing;
    const qx_read_result got = qx_file_read_regular(path.c_str(), kXmlMaxTextSize, own, text);
    if (got == QX_READ_OK) return FileRead::Ok;
    if (got == QX_READ_MISSING) return FileRead::Missing;
    why = qx_read_result_text(got);
    return FileRead::Unusable;
}

std::string child_text(const TiXmlElement* parent, const char* name) {
    const TiXmlElement* e = parent->FirstChildElement(name);
    const char* text = e != nullptr ? e->GetText() : nullptr;
    return text != nullptr ? text : "";
}

// The decimal value of the whole text; 0 for anything else.
int64_t parse_time(const std::string& text) {
    if (text.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
        return 0;
    return static_cast<int64_t>(value);
}

void add_text_element(TiXmlElement& parent, const char* name, const std::string& value) {
    TiXmlElement* e = new TiXmlElement(name);
    e->LinkEndChild(new TiXmlText(value));
    parent.LinkEndChild(e);
}

// Writes text as the file at path: a new file in the same folder, readable by
// every account, that then replaces the old one, so neither a link at the
// name nor a write cut short can touch anything but a finished file.
bool replace_file(const std::string& path, const std::string& text) {
    const char* fn = "ServerRecordManager::save";
    size_t sep = path.rfind('/');
    if (sep == std::string::npos) return false;
    std::string folder = sep == 0 ? "/" : path.substr(0, sep);
    std::vector<char> temp(path.begin(), path.end());
    const char suffix[] = ".XXXXXX";
    temp.insert(temp.end(), suffix, suffix + sizeof suffix);  // with the terminator
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        QX_LOG(QX_LOG_WARN, fn, "Failed to create a file beside %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    bool ok = qx_file_write(fd, text.data(), static_cast<uint32_t>(text.size())) == static_cast<int>(text.size()) &&
              qx_file_set_everyone_acl(temp.data()) == 0 && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && qx_file_rename(temp.data(), path.c_str()) != 0) ok = false;
    if (!ok) {
        QX_LOG(QX_LOG_WARN, fn, "Failed to write server record file %s", path.c_str());
        unlink(temp.data());
        return false;
    }
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace

// ---- ServerRecord ----

ServerRecord::ServerRecord(const std::string& primary_, const std::string& port_, const std::string& statusPath_,
                           const std::string& ngDiscoveryPath_, int64_t time_)
    : time(time_), primary(primary_), port(port_), statusPath(statusPath_), ngDiscoveryPath(ngDiscoveryPath_) {}

bool ServerRecord::sameServer(const ServerRecord& other) const {
    return primary == other.primary && port == other.port && statusPath == other.statusPath &&
           ngDiscoveryPath == other.ngDiscoveryPath;
}

void ServerRecord::setBackups(const std::string& text) {
    backups.clear();
    if (!text.empty()) SplitString(text, backups, ",");
}

std::string ServerRecord::toString() const {
    return "server record " + primary + ", with posture port " + port + ", status path " + statusPath +
           ", and ng-discovery path " + ngDiscoveryPath;
}

// ---- ServerRecordManager ----

ServerRecordManager* ServerRecordManager::GetInstance() {
    if (g_instance == nullptr) g_instance = new (std::nothrow) ServerRecordManager();
    return g_instance;
}

void ServerRecordManager::ReleaseInstance() {
    delete g_instance;
    g_instance = nullptr;
}

ServerRecordManager::ServerRecordManager() { loadData(); }

const std::string& ServerRecordManager::getFilePath() {
    if (filePath.empty()) filePath = StoragePath::GetKovaPosturePathWithFileName(kFileName);
    return filePath;
}

void ServerRecordManager::AddServerRecord(const ServerRecord& record) {
    if (record.getPrimary().empty() || record.getPort().empty() || record.getStatusPath().empty() ||
        record.getNgDiscoveryPath().empty()) {
        QX_LOG(QX_LOG_ERROR, "ServerRecordManager::AddServerRecord", "Invalid record");
        return;
    }
    RemoveServerRecord(record);
    // The ten most recent stay, even when the new record is older than them
    // (a file of another writer may list its records in any order).
    records.push_front(record);
    sortByTime();
    while (records.size() > maxRecords) records.pop_back();
    save();
}

void ServerRecordManager::RemoveServerRecord(const ServerRecord& record) {
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (!it->sameServer(record)) continue;
        QX_LOG(QX_LOG_DEBUG, "ServerRecordManager::RemoveServerRecord", "Removed old %s", it->toString().c_str());
        records.erase(it);
        save();
        return;
    }
}

void ServerRecordManager::loadData() {
    const char* fn = "ServerRecordManager::loadData";
    std::string text, why;
    TiXmlDocument doc;
    FileRead got = read_record_file(getFilePath(), true, text, why);
    if (got == FileRead::Ok && !(why = XmlGuardCheck(text.c_str())).empty()) got = FileRead::Unusable;
    if (got == FileRead::Ok) {
        doc.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        if (doc.Error()) {
            why = doc.ErrorDesc();
            got = FileRead::Unusable;
        }
    }
    if (got != FileRead::Ok) {
        QX_LOG(QX_LOG_WARN, fn, "Failed to load server record file the system path.");
        if (got == FileRead::Unusable) {
            // The file of the user's older location is the user's to change:
            // it is taken over only while the agent has no file of its own.
            QX_LOG(QX_LOG_WARN, fn, "Server record file %s is not used: %s", getFilePath().c_str(), why.c_str());
            return;
        }
        std::string older = StoragePath::GetUserDataPathWithFileNameFromService(kFileName);
        QX_LOG(QX_LOG_DEBUG, fn, "Local App Data Path is %s ", older.c_str());
        text.clear();
        got = read_record_file(older, false, text, why);
        if (got == FileRead::Ok && XmlGuardCheck(text.c_str()).empty())
            doc.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        if (got != FileRead::Ok || text.empty() || doc.Error() || doc.RootElement() == nullptr) {
            QX_LOG(QX_LOG_INFO, fn, "No old server record file found in user location");
            return;
        }
    }

    const TiXmlElement* root = doc.FirstChildElement("records");
    if (root == nullptr) return;
    bool accepted = false;
    loading = true;
    for (const TiXmlElement* e = root->FirstChildElement("record"); e != nullptr; e = e->NextSiblingElement("record")) {
        std::string primary = child_text(e, "primary");
        std::string port = child_text(e, "port");
        std::string statusPath = child_text(e, "status_path");
        std::string ngDiscoveryPath = child_text(e, "ng-discovery");
        int64_t time = parse_time(child_text(e, "time"));
        if (ngDiscoveryPath.empty()) ngDiscoveryPath = kDefaultNgDiscoveryPath;
        if (primary.empty() || port.empty() || statusPath.empty() || time == 0) continue;
        ServerRecord record(primary, port, statusPath, ngDiscoveryPath, time);
        if (const TiXmlElement* backups = e->FirstChildElement("backups")) {
            for (const TiXmlElement* b = backups->FirstChildElement("backup"); b != nullptr;
                 b = b->NextSiblingElement("backup"))
                record.addBackup(b->GetText() != nullptr ? b->GetText() : "");
        }
        AddServerRecord(record);
        accepted = true;
    }
    loading = false;
    // Every accepted record lands in the program-data file, which also moves
    // the records of the older location there.
    if (accepted) save();
    sortByTime();
    while (records.size() > maxRecords) records.pop_back();
}

// Most recent first; records of the same time keep their order.
void ServerRecordManager::sortByTime() {
    records.sort([](const ServerRecord& a, const ServerRecord& b) { return a.getTime() > b.getTime(); });
}

void ServerRecordManager::save() {
    if (loading) return;
    const std::string& path = getFilePath();
    if (path.empty()) return;
    sortByTime();

    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
    TiXmlElement* root = new TiXmlElement("records");
    doc.LinkEndChild(root);
    for (const ServerRecord& r : records) {
        TiXmlElement* record = new TiXmlElement("record");
        root->LinkEndChild(record);
        add_text_element(*record, "primary", r.getPrimary());
        add_text_element(*record, "port", r.getPort());
        add_text_element(*record, "status_path", r.getStatusPath());
        add_text_element(*record, "ng-discovery", r.getNgDiscoveryPath());
        char time[24];
        snprintf(time, sizeof time, "%" PRId64, r.getTime());
        add_text_element(*record, "time", time);
        if (!r.getBackups().empty()) {
            TiXmlElement* backups = new TiXmlElement("backups");
            record->LinkEndChild(backups);
            for (const std::string& b : r.getBackups()) add_text_element(*backups, "backup", b);
        }
    }
    TiXmlPrinter printer;
    doc.Accept(&printer);
    replace_file(path, printer.Str());
}
