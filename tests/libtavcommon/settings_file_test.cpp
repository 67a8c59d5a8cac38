// Every reader of a settings file, with something else than a regular file
// at its path: a FIFO nobody writes to, a link to a good file, a folder. Each
// must come back at once and carry on as if there were no file; a reader
// that waits is ended by an alarm.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "libtavcommon/ConfigData.h"
#include "libtavcommon/JsonFileHandler.h"
#include "libtavcommon/LocalPolicy.h"
#include "libtavcommon/Preferences.h"
#include "libtavcommon/ServerRecordManager.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace fs = std::filesystem;

namespace {

struct Reader {
    const char* name;
    std::string file;  // beneath the product's data folder
    std::string good;  // a text the reader takes from a regular file
    // Whether the reader took the file's values.
    std::function<bool()> took;
};

TEST(SettingsFile, EveryReaderTakesOnlyARegularFile) {
    lktest::LukovaRoot root;
    const std::string product = root / "/var/lib/Ostrel/Ostrel Lumeno Orbis";
    const Reader readers[] = {
        {"settings", "/Kova Posture/KovaPostureCFG.xml", "<cfg><LogFileSize>9</LogFileSize></cfg>",
         [] {
             int v = 0;
             return ConfigData().GetConfigData(5, &v) == 2 && v == 9;
         }},
        {"preferences", "/Kova Posture/KovaPreferences.xml",
         "<p><BlockUntrustedCertificates>false</BlockUntrustedCertificates></p>",
         [] { return !Preferences().GetBlockUntrustedCertificates(); }},
        {"local policy", "/LumenoLocalPolicy.xml", "<p><BypassDownloader>true</BypassDownloader></p>",
         [] { return LocalPolicy().GetBypassDownloader(); }},
        {"known servers", "/Kova Posture/ConnectionData.xml",
         "<records><record><time>500</time><primary>a.example</primary><port>8905</port>"
         "<status_path>/s</status_path><ng-discovery>/n</ng-discovery></record></records>",
         [] {
             ServerRecordManager* m = ServerRecordManager::GetInstance();
             const bool any = !m->getRecords().empty();
             ServerRecordManager::ReleaseInstance();
             return any;
         }},
        {"signed JSON", "/Kova Posture/kovaposture.json", "{}",
         [] {
             JsonFileHandler::GetInstance();
             return !lktest::logged_with(QX_LOG_WARN, "Couldn't open Json file");
         }},
    };
    const std::string elsewhere = root / "/good";
    for (const auto& r : readers) {
        const std::string path = product + r.file;
        fs::create_directories(fs::path(path).parent_path());
        for (const char* kind : {"file", "fifo", "link", "folder"}) {
            SCOPED_TRACE(std::string(r.name) + ", " + kind);
            fs::remove_all(path);
            lktest::write_file(elsewhere, r.good);
            chmod(elsewhere.c_str(), 0644);
            if (kind == std::string("file"))
                fs::copy_file(elsewhere, path);
            else if (kind == std::string("fifo"))
                ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            else if (kind == std::string("link"))
                fs::create_symlink(elsewhere, path);
            else
                fs::create_directory(path);
            const bool expected = kind == std::string("file");
            LK_IN_CHILD({
                alarm(10);
                lktest::capture_log();
                return r.took() == expected ? "" : "the reader took what it should not, or not what it should";
            });
        }
    }
}

}  // namespace
