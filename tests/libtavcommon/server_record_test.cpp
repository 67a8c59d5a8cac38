// The known-servers record against files checked and written by xmllint and
// Python's ElementTree. The process has a mount namespace of its own with an
// empty /run, where the test leaves the session file of the logged-on user
// whose older record location the manager may read.
#include "libtavcommon/ServerRecordManager.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libtavcommon/StoragePath.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/py_oracle.h"

namespace fs = std::filesystem;

namespace {

class PrivateRun : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        fs::create_directories("/run/systemd/system");
        fs::create_directories("/run/systemd/sessions");
        // The logged-on user is "nobody" (uid 65534).
        std::ofstream("/run/systemd/sessions/3")
            << "UID=65534\nUSER=nobody\nACTIVE=1\nSTATE=active\nREMOTE=0\nTYPE=tty\nCLASS=user\n";
    }
};

[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateRun);

// Prints the records of a file as ElementTree reads them, one line each:
// primary|port|status_path|ng-discovery|time|backups|<B when a backups element exists>
const char kReadRecords[] = R"PY(
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.stdin.read().strip()).getroot()
assert root.tag == "records", root.tag
for r in root:
    assert r.tag == "record"
    names = [c.tag for c in r]
    want = ["primary", "port", "status_path", "ng-discovery", "time"]
    assert names[:5] == want and names[5:] in ([], ["backups"]), names
    b = r.find("backups")
    backups = ",".join(x.text or "" for x in b) if b is not None else ""
    print("|".join([r.find(n).text or "" for n in want] + [backups, "B" if b is not None else ""]))
)PY";

// Writes records with ElementTree from lines of the same form; "-" leaves an
// element out, and the element order is the file's own.
const char kWriteRecords[] = R"PY(
import sys
import xml.etree.ElementTree as ET
lines = sys.stdin.read().splitlines()
path = lines[0]
root = ET.Element("records")
for line in lines[1:]:
    f = line.split("|")
    r = ET.SubElement(root, "record")
    for name, value in zip(["time", "primary", "port", "status_path", "ng-discovery"], f[:5]):
        if value != "-":
            ET.SubElement(r, name).text = value
    if len(f) > 5 and f[5]:
        b = ET.SubElement(r, "backups")
        for name in f[5].split(","):
            ET.SubElement(b, "backup").text = name
ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)
)PY";

class ServerRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        lktest::capture_log();
        ServerRecordManager::ReleaseInstance();
        folder_ = StoragePath::GetKovaPosturePath();
        ASSERT_TRUE(root_.contains(folder_));
        fs::create_directories(folder_);
        file_ = folder_ + "/ConnectionData.xml";
        older_ = root_.path() + "/nonexistent/.local/share/Ostrel/Ostrel Lumeno Orbis/ConnectionData.xml";
    }
    void TearDown() override {
        ServerRecordManager::ReleaseInstance();
        qx_log_free();
    }

    static std::vector<std::string> read_with_python(const std::string& path) {
        return py_oracle::lines(py_oracle::run(kReadRecords, path));
    }
    static void write_with_python(const std::string& path, const std::string& lines) {
        fs::create_directories(fs::path(path).parent_path());
        py_oracle::run(kWriteRecords, path + "\n" + lines);
    }
    static std::vector<std::string> listed(const ServerRecordManager& m) {
        std::vector<std::string> out;
        for (const ServerRecord& r : m.getRecords()) {
            std::string backups;
            for (const std::string& b : r.getBackups()) backups += (backups.empty() ? "" : ",") + b;
            out.push_back(r.getPrimary() + "|" + r.getPort() + "|" + r.getStatusPath() + "|" +
                          r.getNgDiscoveryPath() + "|" + std::to_string(r.getTime()) + "|" + backups);
        }
        return out;
    }
    static bool xmllint_accepts(const std::string& path) {
        int status = -1;
        lktest::run("xmllint --noout " + lktest::shell_quote(path) + " 2>&1", &status);
        return status == 0;
    }
    static ServerRecord record(const std::string& host, int64_t time, const std::string& backups = "") {
        ServerRecord r(host, "8905", "/auth/status", "/auth/ng-discovery", time);
        r.setBackups(backups);
        return r;
    }
    // The names in the folder besides the record file itself.
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder_))
            if (e.path().filename() != "ConnectionData.xml") out.push_back(e.path().filename());
        return out;
    }

    lktest::LukovaRoot root_;
    std::string folder_, file_, older_;
};

TEST_F(ServerRecordTest, KeepsTheTenMostRecentNewestFirst) {
    ServerRecordManager* m = ServerRecordManager::GetInstance();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getFilePath(), file_);
    EXPECT_TRUE(m->getRecords().empty());
    for (int i = 1; i <= 11; ++i)
        m->AddServerRecord(record("pdp" + std::to_string(i) + ".example.test", 1700000000 + i,
                                  i % 2 ? "b" + std::to_string(i) + ".example.test,c.example.test" : ""));

    ASSERT_TRUE(xmllint_accepts(file_));
    std::string text = lktest::read_file(file_);
    EXPECT_EQ(text.substr(0, text.find('\n')), "<?xml version=\"1.0\" ?>");
    std::vector<std::string> expected;
    for (int i = 11; i >= 2; --i) {
        std::string backups = i % 2 ? "b" + std::to_string(i) + ".example.test,c.example.test" : "";
        expected.push_back("pdp" + std::to_string(i) + ".example.test|8905|/auth/status|/auth/ng-discovery|" +
                           std::to_string(1700000000 + i) + "|" + backups + "|" + (backups.empty() ? "" : "B"));
    }
    EXPECT_EQ(read_with_python(file_), expected);
    std::vector<std::string> in_memory;
    for (const std::string& line : expected) in_memory.push_back(line.substr(0, line.rfind('|')));
    EXPECT_EQ(listed(*m), in_memory);

    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(strays().empty()) << strays()[0];

    // A server older than all ten does not push out a more recent one.
    m->AddServerRecord(record("stale.example.test", 5));
    EXPECT_EQ(listed(*m), in_memory);

    // A new manager reads back exactly what was written.
    ServerRecordManager::ReleaseInstance();
    EXPECT_EQ(listed(*ServerRecordManager::GetInstance()), in_memory);
}

TEST_F(ServerRecordTest, AnEqualServerIsReplacedAndMovesToTheFront) {
    ServerRecordManager* m = ServerRecordManager::GetInstance();
    m->AddServerRecord(record("a.example.test", 100, "old.example.test"));
    m->AddServerRecord(record("b.example.test", 200));
    m->AddServerRecord(record("a.example.test", 300, "x.example.test,y.example.test"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG,
                               "Removed old server record a.example.test, with posture port 8905, status path "
                               "/auth/status, and ng-discovery path /auth/ng-discovery"));
    // Case counts, and so does every path.
    m->AddServerRecord(record("A.example.test", 50));
    m->AddServerRecord(ServerRecord("b.example.test", "8905", "/auth/status", "/auth/other", 60));
    EXPECT_EQ(read_with_python(file_),
              (std::vector<std::string>{
                  "a.example.test|8905|/auth/status|/auth/ng-discovery|300|x.example.test,y.example.test|B",
                  "b.example.test|8905|/auth/status|/auth/ng-discovery|200||",
                  "b.example.test|8905|/auth/status|/auth/other|60||",
                  "A.example.test|8905|/auth/status|/auth/ng-discovery|50||",
              }));

    m->RemoveServerRecord(record("b.example.test", 0));
    EXPECT_EQ(read_with_python(file_).size(), 3u);
    m->RemoveServerRecord(record("none.example.test", 0));
    EXPECT_EQ(m->getRecords().size(), 3u);

    const std::string before = lktest::read_file(file_);
    for (ServerRecord invalid : {ServerRecord("", "8905", "/s", "/n", 1), ServerRecord("h", "", "/s", "/n", 1),
                                 ServerRecord("h", "1", "", "/n", 1), ServerRecord("h", "1", "/s", "", 1)}) {
        lktest::capture_log();
        m->AddServerRecord(invalid);
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Invalid record"));
    }
    EXPECT_EQ(m->getRecords().size(), 3u);
    EXPECT_EQ(lktest::read_file(file_), before);
}

TEST_F(ServerRecordTest, LoadsAFileOfAnotherWriterAndSkipsIncompleteRecords) {
    // time|primary|port|status_path|ng-discovery|backups; out of time order.
    std::string lines =
        "500|nong.example.test|8905|/auth/status|-|b1.example.test,b2.example.test\n"
        "-|notime.example.test|8905|/auth/status|/ng\n"
        "0|zerotime.example.test|8905|/auth/status|/ng\n"
        "abc|badtime.example.test|8905|/auth/status|/ng\n"
        "600|-|8905|/auth/status|/ng\n"
        "601||8905|/auth/status|/ng\n"
        "602|noport.example.test|-|/auth/status|/ng\n"
        "603|nostatus.example.test|8905|-|/ng\n";
    for (int i = 1; i <= 11; ++i)
        lines += std::to_string(1000 + (i * 7) % 11) + "|s" + std::to_string(i) + ".example.test|443|/s|/n\n";
    write_with_python(file_, lines);

    ServerRecordManager* m = ServerRecordManager::GetInstance();
    // Twelve complete records: the ten most recent stay, newest first.
    std::vector<std::string> expected;
    for (int t = 1010; t >= 1001; --t) {
        int i = 1;
        while ((1000 + (i * 7) % 11) != t) ++i;
        expected.push_back("s" + std::to_string(i) + ".example.test|443|/s|/n|" + std::to_string(t) + "|");
    }
    EXPECT_EQ(listed(*m), expected);
    EXPECT_EQ(read_with_python(file_).size(), 10u);
    EXPECT_TRUE(xmllint_accepts(file_));

    // The record without ng-discovery gets the default path, with its backups.
    write_with_python(file_, "500|nong.example.test|8905|/auth/status|-|b1.example.test,b2.example.test\n");
    ServerRecordManager::ReleaseInstance();
    EXPECT_EQ(listed(*ServerRecordManager::GetInstance()),
              (std::vector<std::string>{
                  "nong.example.test|8905|/auth/status|/auth/ng-discovery|500|b1.example.test,b2.example.test"}));
    EXPECT_EQ(read_with_python(file_),
              (std::vector<std::string>{"nong.example.test|8905|/auth/status|/auth/ng-discovery|500|"
                                        "b1.example.test,b2.example.test|B"}));
}

TEST_F(ServerRecordTest, TakesOverTheUsersOlderFileWhenItHasNone) {
    write_with_python(older_, "700|old.example.test|8905|/auth/status|/auth/ng-discovery|bk.example.test\n");
    const std::string older_text = lktest::read_file(older_);
    ServerRecordManager* m = ServerRecordManager::GetInstance();
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Failed to load server record file the system path."));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Local App Data Path is " + older_ + " "));
    EXPECT_EQ(listed(*m), (std::vector<std::string>{
                              "old.example.test|8905|/auth/status|/auth/ng-discovery|700|bk.example.test"}));
    EXPECT_EQ(read_with_python(file_),
              (std::vector<std::string>{"old.example.test|8905|/auth/status|/auth/ng-discovery|700|bk.example.test|B"}));
    EXPECT_EQ(lktest::read_file(older_), older_text);

    // Neither file: an empty list and nothing written.
    fs::remove(file_);
    fs::remove(older_);
    ServerRecordManager::ReleaseInstance();
    lktest::capture_log();
    EXPECT_TRUE(ServerRecordManager::GetInstance()->getRecords().empty());
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "No old server record file found in user location"));
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ServerRecordTest, AnUnusableFileGivesNoRecordsAndIsReplacedWhole) {
    const std::string elsewhere = root_.path() + "/elsewhere.xml";
    write_with_python(elsewhere, "800|planted.example.test|8905|/auth/status|/n\n");
    const std::string planted = lktest::read_file(elsewhere);
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "<a>";
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"malformed", [&] { lktest::write_file(file_, "<records><record><primary>h</primary>"); }},
        {"too deep", [&] { lktest::write_file(file_, "<records>" + deep); }},
        {"not xml", [&] { lktest::write_file(file_, "\xff\xfe garbage"); }},
        {"link", [&] { fs::create_symlink(elsewhere, file_); }},
        {"writable by all",
         [&] {
             fs::copy_file(elsewhere, file_);
             chmod(file_.c_str(), 0666);
         }},
    };
    // The user's older file is not taken instead.
    write_with_python(older_, "900|user.example.test|8905|/auth/status|/n\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file_);
        c.make();
        ServerRecordManager::ReleaseInstance();
        lktest::capture_log();
        ServerRecordManager* m = ServerRecordManager::GetInstance();
        EXPECT_TRUE(m->getRecords().empty());
        EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Failed to load server record file the system path."));

        m->AddServerRecord(record("new.example.test", 1000));
        struct stat st {};
        ASSERT_EQ(lstat(file_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(read_with_python(file_),
                  (std::vector<std::string>{"new.example.test|8905|/auth/status|/auth/ng-discovery|1000||"}));
        EXPECT_EQ(lktest::read_file(elsewhere), planted);
        EXPECT_TRUE(strays().empty());
    }
}

}  // namespace
