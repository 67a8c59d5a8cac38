// The logged-on user's data folder as the service sees it. The process gets a
// mount namespace of its own with an empty /run, where the test leaves the
// session files systemd-logind would keep.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libtavcommon/StoragePath.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace fs = std::filesystem;

namespace {

// Written into the tmpfs that PrivateRun mounts. The host's own /run is commonly a tmpfs as well,
// so the file system type alone cannot tell the two apart; logind_session looks for this file too,
// and spares it when clearing so that a second call still passes.
const char kMarker[] = "/run/.lukova-private-run";

class PrivateRun : public ::testing::Environment {
public:
    void SetUp() override {
        // The order of the three steps matters: first a separate namespace, then private
        // propagation, then the tmpfs. A new namespace can inherit shared mounts, and without the
        // second step the empty /run could spread to the host. These calls need administrator
        // rights.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        std::ofstream(kMarker) << "private\n";
    }
};

// GoogleTest takes ownership of the environment and runs its SetUp before the first test, so
// registering it during static initialisation is early enough.
[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateRun);

// One active logind session of the uid, or none.
void logind_session(const char* uid) {
    struct statfs st {};
    // Aborts instead of failing an assertion, because the loop below empties /run and must not be
    // reached on the host's.
    if (statfs("/run", &st) != 0 || st.f_type != TMPFS_MAGIC || !fs::exists(kMarker)) std::abort();
    for (const auto& e : fs::directory_iterator("/run"))
        if (e.path() != kMarker) fs::remove_all(e.path());
    fs::create_directories("/run/systemd/system");
    fs::create_directories("/run/systemd/sessions");
    if (uid == nullptr) return;
    std::ofstream f("/run/systemd/sessions/3");
    f << "UID=" << uid << "\nUSER=x\nACTIVE=1\nSTATE=active\nREMOTE=0\nTYPE=tty\nCLASS=user\n";
}

// Takes field 5, counted from 0, of name:password:uid:gid:comment:home:shell. An unknown user
// gives no line and so an empty result.
std::string passwd_home(const std::string& user) {
    std::string line = lktest::run("getent passwd " + user);
    std::vector<std::string> fields;
    std::stringstream s(line.substr(0, line.find('\n')));
    std::string f;
    while (std::getline(s, f, ':')) fields.push_back(f);
    return fields.size() > 5 ? fields[5] : std::string();
}

TEST(StoragePathService, TheLoggedOnUsersFolderComesFromTheAccount) {
    lktest::LukovaRoot root;
    lktest::capture_log();
    const std::string home = passwd_home("nobody");
    ASSERT_FALSE(home.empty());
    logind_session("65534");
    std::string folder;
    ASSERT_EQ(StoragePath::getUserPathFromService(folder), 0);
    EXPECT_EQ(folder, root.path() + home + "/.local/share");
    EXPECT_EQ(StoragePath::GetUserDataPathWithFileNameFromService("ConnectionData.xml"),
              root.path() + home + "/.local/share/Ostrel/Ostrel Lumeno Orbis/ConnectionData.xml");
    EXPECT_FALSE(fs::exists(root.path() + home)) << "nothing is created";

    logind_session(nullptr);
    lktest::capture_log();
    EXPECT_EQ(StoragePath::GetUserDataPathWithFileNameFromService("ConnectionData.xml"), "");
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Couldn't retrieve user directory path"));
    // Compares just the start of the message, so the text after it may vary.
    bool token_line = false;
    for (const auto& r : lktest::log_records())
        token_line |= r.second.rfind("Failed to get the user token", 0) == 0;
    EXPECT_TRUE(token_line);
}

}  // namespace
