// The known-servers record read from any file at all: the input is the text
// of ConnectionData.xml in the program-data folder of a throw-away machine
// root.
//
// Whatever the file, the manager holds at most ten records, each complete and
// newest first; adding one writes a file that reads back to the same list.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <tuple>

#include "libtavcommon/ServerRecordManager.h"
#include "libtavcommon/StoragePath.h"

namespace {

std::string g_file;

bool sound(const std::list<ServerRecord>& records) {
    if (records.size() > 10) return false;
    int64_t last = INT64_MAX;
    for (const ServerRecord& r : records) {
        if (r.getPrimary().empty() || r.getPort().empty() || r.getStatusPath().empty() ||
            r.getNgDiscoveryPath().empty() || r.getTime() == 0 || r.getTime() > last)
            return false;
        last = r.getTime();
    }
    return true;
}

// The same records; those of one time may come back in another order.
bool same(std::list<ServerRecord> a, std::list<ServerRecord> b) {
    auto key = [](const ServerRecord& r) {
        return std::make_tuple(-r.getTime(), r.getPrimary(), r.getPort(), r.getStatusPath(), r.getNgDiscoveryPath());
    };
    auto by_key = [&](const ServerRecord& x, const ServerRecord& y) { return key(x) < key(y); };
    a.sort(by_key);
    b.sort(by_key);
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (key(*i) != key(*j) || i->getBackups() != j->getBackups()) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char root[] = "/tmp/lukova-fuzz-XXXXXX";
    if (!mkdtemp(root)) abort();
    setenv("LUKOVA_ROOT", root, 1);
    setenv("HOME", root, 1);
    std::filesystem::create_directories(StoragePath::GetKovaPosturePath());
    g_file = StoragePath::GetKovaPosturePathWithFileName("ConnectionData.xml");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    chmod(g_file.c_str(), 0644);
    ServerRecordManager* m = ServerRecordManager::GetInstance();
    if (!m || !sound(m->getRecords())) abort();
    ServerRecord added("psn.example", "8905", "/auth/status", "/auth/ng-discovery", 4102444800);  // 2100
    added.setBackups("b1.example,b2.example");
    m->AddServerRecord(added);
    const std::list<ServerRecord> kept = m->getRecords();
    if (!sound(kept) || !kept.front().sameServer(added)) abort();
    ServerRecordManager::ReleaseInstance();
    m = ServerRecordManager::GetInstance();
    if (!m || !same(m->getRecords(), kept)) abort();
    ServerRecordManager::ReleaseInstance();
    return 0;
}
