#include "libcommon/qx_path.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/lukova_root.h"

namespace fs = std::filesystem;
using lktest::LukovaRoot;

namespace {

std::string get(int (*fn)(char*, size_t)) {
    char buf[QX_PATH_MAX];
    return fn(buf, sizeof buf) == 0 ? std::string(buf) : std::string("<failed>");
}

std::string stat_line(const std::string& path) {
    return lktest::run("stat -c '%a %U %F' " + lktest::shell_quote(path));
}

class PathTest : public ::testing::Test {
protected:
    LukovaRoot root;
    const std::string product_home = root.local_data() + "/Ostrel/Ostrel Lumeno Orbis";
    const std::string location = root / "/opt/Ostrel/Ostrel Lumeno Orbis";
};

TEST_F(PathTest, PredeployedModeNeedsTheInstalledLocationButBuildsTheHomeTreeFirst) {
    LK_IN_CHILD(
        if (qx_path_get_mode() != QX_PATH_MODE_UNSET) return "mode before set-up";
        if (get(qx_path_get_base_dir) != "/") return "base before set-up: " + get(qx_path_get_base_dir);
        if (qx_path_init("Ostrel Lumeno Orbis", QX_PATH_MODE_PREDEPLOYED) != -1)
            return "missing location accepted";
        for (const char* sub : {"", "/lib", "/bin", "/log"})
            if (!fs::is_directory(product_home + sub)) return "home tree lacks " + product_home + sub;
        if (qx_path_get_mode() != QX_PATH_MODE_UNSET) return "mode changed by a failed set-up";

        fs::create_directories(location);
        if (qx_path_init("Ostrel Lumeno Orbis", QX_PATH_MODE_PREDEPLOYED) != 0) return "init failed";
        if (qx_path_get_mode() != QX_PATH_MODE_PREDEPLOYED || qx_path_is_wisp_agent())
            return "mode after set-up";
        if (get(qx_path_get_base_dir) != location + "/") return "base " + get(qx_path_get_base_dir);
        if (get(qx_path_get_bin_dir) != location + "/bin") return "bin " + get(qx_path_get_bin_dir);
        if (get(qx_path_get_l10n_dir) != location + "/l10n") return "l10n";
        if (get(qx_path_get_location_dir) != location + "/") return "location";
        if (get(qx_path_get_home_dir) != product_home + "/") return "home " + get(qx_path_get_home_dir);
        if (get(qx_path_get_log_dir) != product_home + "/log") return "log " + get(qx_path_get_log_dir);
        char buf[QX_PATH_MAX];
        if (qx_path_get_lib_file("luas.dll", buf, sizeof buf) != 0 ||
            std::string(buf) != location + "/lib/luas.dll")
            return std::string("lib file ") + buf;
        if (qx_path_get_log_file("a.log", buf, sizeof buf) != 0 ||
            std::string(buf) != product_home + "/log/a.log")
            return std::string("log file ") + buf;
        if (qx_path_get_bin_file(nullptr, buf, sizeof buf) != -1) return "null file name";
        if (qx_path_in_location((location + "/bin/x.exe").c_str()) != 0) return "in location";
        if (qx_path_in_location("/elsewhere/x.exe") != -1) return "not in location";
        // The tree is the user's own.
        if (stat_line(product_home + "/log") != "700 root directory\n" && geteuid() == 0)
            return "log folder: " + stat_line(product_home + "/log");
        return "";);
}

TEST_F(PathTest, WispModeUsesTheLocationWithoutRequiringIt) {
    LK_IN_CHILD(
        if (qx_path_init("lukovawispagent", QX_PATH_MODE_WISP) != 0) return "init failed";
        if (!qx_path_is_wisp_agent()) return "not wisp";
        if (get(qx_path_get_base_dir) != root / "/opt/Ostrel/lukovawispagent/") return "base";
        if (!fs::is_directory(root.local_data() + "/Ostrel/lukovawispagent/log")) return "home tree";
        return "";);
}

TEST_F(PathTest, QuixenAnswerIsDecidedAtTheFirstCall) {
    LK_IN_CHILD(
        if (qx_is_quixen_app()) return "quixen before set-up";
        fs::create_directories(root / "/opt/Ostrel/Ostrel Quixen");
        if (qx_path_init("Ostrel Quixen", QX_PATH_MODE_PREDEPLOYED) != 0) return "init";
        if (qx_is_quixen_app()) return "answer changed after set-up";
        return "";);
    LK_IN_CHILD(
        fs::create_directories(root / "/opt/Ostrel/Ostrel Quixen");
        if (qx_path_init("Ostrel Quixen", QX_PATH_MODE_PREDEPLOYED) != 0) return "init";
        if (!qx_is_quixen_app()) return "not quixen";
        return "";);
}

TEST_F(PathTest, SetHomePathBuildsATreeUnderTheMakerFolder) {
    LK_IN_CHILD(
        if (qx_path_set_home_path(nullptr) != -1) return "null name";
        if (qx_path_set_home_path("Other") != 0) return "failed";
        if (get(qx_path_get_home_dir) != root.local_data() + "/Ostrel/Other/") return "home";
        if (!fs::is_directory(root.local_data() + "/Ostrel/Other/bin")) return "tree";
        return "";);
}

TEST_F(PathTest, SystemFoldersLieUnderTheRoot) {
    EXPECT_EQ(get(qx_path_get_common_appdata), root / "/var/lib");
    EXPECT_EQ(get(qx_path_get_program_files), root / "/opt");
    EXPECT_TRUE(fs::is_directory(root / "/opt"));
    EXPECT_EQ(get(qx_path_to_home), root.local_data());
    EXPECT_EQ(get(qx_path_get_appdata), root.home() + "/.config");

    // XDG folders are honoured, and one outside the root is taken beneath it.
    setenv("XDG_DATA_HOME", (root.home() + "/data").c_str(), 1);
    EXPECT_EQ(get(qx_path_to_home), root.home() + "/data");
    setenv("XDG_DATA_HOME", "/somewhere/data", 1);
    EXPECT_EQ(get(qx_path_to_home), root / "/somewhere/data");
    setenv("HOME", "/home/elsewhere", 1);
    EXPECT_EQ(get(qx_path_get_appdata), root / "/home/elsewhere/.config");
    EXPECT_TRUE(fs::is_directory(root / "/home/elsewhere/.config"));
}

TEST_F(PathTest, AnInvalidRootComputesNothing) {
    for (const char* bad : {"relative/root", "/tmp/../etc"}) {
        setenv("LUKOVA_ROOT", bad, 1);
        char buf[QX_PATH_MAX] = "x";
        EXPECT_EQ(qx_path_get_common_appdata(buf, sizeof buf), -1) << bad;
        EXPECT_EQ(qx_path_to_home(buf, sizeof buf), -1) << bad;
        EXPECT_EQ(qx_path_get_temp_dir(buf, sizeof buf), -1) << bad;
    }
}

TEST_F(PathTest, TemporaryFolderIsPrivateAndTheWispFolderRefusesPlantedEntries) {
    const std::string temp = root.runtime() + "/lukova/";
    EXPECT_EQ(get(qx_path_get_temp_dir), temp);
    EXPECT_EQ(stat_line(temp), "700 " + std::string(getpwuid(geteuid())->pw_name) + " directory\n");
    const std::string wisp = temp + "/WispAgent";  // doubled separator, as the folder ends in one
    EXPECT_EQ(get(qx_path_get_wisp_agent_dir), wisp);
    EXPECT_TRUE(fs::is_directory(wisp));

    // A link planted where the folder should be is refused, its target untouched.
    fs::remove(wisp);
    const std::string target = root / "/target";
    fs::create_directories(target);
    fs::create_directory_symlink(target, wisp);
    EXPECT_EQ(get(qx_path_get_wisp_agent_dir), "<failed>");
    EXPECT_EQ(stat_line(target).substr(0, 3), "755");

    // So is a folder that belongs to another user.
    if (geteuid() == 0) {
        fs::remove(wisp);
        fs::create_directory(wisp);
        ASSERT_EQ(chown(wisp.c_str(), 65534, 65534), 0);
        EXPECT_EQ(get(qx_path_get_wisp_agent_dir), "<failed>");
    }
}

TEST_F(PathTest, WithoutARuntimeFolderTheMachineTempHoldsAPerUserFolder) {
    unsetenv("XDG_RUNTIME_DIR");
    const std::string mine = root / "/var/tmp/lukova-" + std::to_string(geteuid());
    EXPECT_EQ(get(qx_path_get_temp_dir), mine + "/");
    fs::remove(mine);

    // The usual name taken by a link: a fresh private folder instead, never the link.
    const std::string target = root / "/target";
    fs::create_directories(target);
    fs::create_directory_symlink(target, mine);
    std::string temp = get(qx_path_get_temp_dir);
    ASSERT_NE(temp, "<failed>");
    EXPECT_EQ(temp.rfind(mine + "-", 0), 0u) << temp;
    EXPECT_FALSE(fs::is_symlink(temp.substr(0, temp.size() - 1)));
    EXPECT_EQ(stat_line(temp).substr(0, 4), "700 ");
    EXPECT_EQ(get(qx_path_get_temp_dir), temp) << "the fallback is kept for the process";
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(PathTest, TemporaryFilesAreNewEmptyAndPrivate) {
    char a[QX_PATH_MAX], b[QX_PATH_MAX];
    ASSERT_EQ(qx_path_get_temp_file(a, sizeof a), 0);
    ASSERT_EQ(qx_path_get_temp_file(b, sizeof b), 0);
    EXPECT_NE(std::string(a), std::string(b));
    for (const std::string& p : {std::string(a), std::string(b)}) {
        EXPECT_EQ(p.rfind(root.runtime() + "/lukova/tmz", 0), 0u) << p;
        EXPECT_EQ(fs::file_size(p), 0u);
        EXPECT_EQ(stat_line(p).substr(0, 4), "600 ");
    }
    char small[8];
    EXPECT_EQ(qx_path_get_temp_file(small, sizeof small), -1);
    EXPECT_EQ(small[0], '\0');
}

TEST(PathText, SplitJoinAndAbsolute) {
    char buf[64];
    struct { const char* path; int rc; const char* dir; const char* file; } cases[] = {
        {"/a/b/c.txt", 0, "/a/b", "c.txt"},
        {"/c.txt", 0, "", "c.txt"},
        {"c.txt", -1, "", "c.txt"},
        {"/a/b/", 0, "/a/b", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qx_path_dirname(c.path, buf, sizeof buf), c.rc) << c.path;
        if (c.rc == 0) {
            EXPECT_STREQ(buf, c.dir) << c.path;
        }
        ASSERT_EQ(qx_path_get_file(c.path, buf, sizeof buf), 0) << c.path;
        EXPECT_STREQ(buf, c.file) << c.path;
    }
    EXPECT_EQ(qx_path_dirname("/abcdef/x", buf, 7), -1);  // "/abcdef" needs 8 bytes
    EXPECT_EQ(qx_path_dirname("/abcdef/x", buf, 8), 0);

    EXPECT_EQ(qx_path_join(buf, sizeof buf, "/a", "b.txt"), 0);
    EXPECT_STREQ(buf, "/a/b.txt");
    EXPECT_EQ(qx_path_join(buf, sizeof buf, "/a", nullptr), 0);
    EXPECT_STREQ(buf, "/a");
    EXPECT_EQ(qx_path_join(buf, 5, "/a", "b.txt"), -1) << "a cut path would name another file";
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(qx_path_join(nullptr, 5, "/a", "b"), -1);
    EXPECT_EQ(qx_path_join(buf, sizeof buf, nullptr, "b"), -1);
    EXPECT_EQ(qx_path_get_file("x", buf, 0), -1);

    struct { const char* path; int absolute; } abs[] = {
        {"/opt/x.dll", 1}, {"/", 1}, {"/a..b/c", 1}, {"/opt/../etc/x", 0}, {"/opt/..", 0},
        {"opt/x", 0}, {"", 0}, {nullptr, 0}, {"C:\\x.dll", 0},
    };
    for (const auto& c : abs) EXPECT_EQ(qx_path_is_absolute(c.path), c.absolute) << (c.path ? c.path : "null");
}

TEST(PathText, CurrentDirectory) {
    LukovaRoot root;
    char old[QX_PATH_MAX], buf[QX_PATH_MAX];
    ASSERT_EQ(qx_path_get_current_dir(old, sizeof old), 0);
    ASSERT_EQ(qx_path_set_current_dir(root.path().c_str()), 0);
    ASSERT_EQ(qx_path_get_current_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), fs::canonical(root.path()).string());
    EXPECT_EQ(qx_path_set_current_dir((root.path() + "/missing").c_str()), -1);
    ASSERT_EQ(qx_path_set_current_dir(old), 0);
}

}  // namespace
