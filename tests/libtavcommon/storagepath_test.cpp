/*
 * Checks the paths that StoragePath composes: the shared data tree, the user's folder, the working
 * folders and the folders derived from where the library itself lies. The fixture gives each test
 * a root of its own and a captured log; expected values are built from that root or from the test
 * executable's folder and compared as plain strings. Cases that switch the mode with qx_path_init
 * run in LK_IN_CHILD blocks, whose code returns empty text for success and a description of the
 * mismatch otherwise.
 */
#include "libtavcommon/StoragePath.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace fs = std::filesystem;
using lktest::LukovaRoot;

namespace {

using lktest::logged;

class StoragePathTest : public ::testing::Test {
protected:
    void SetUp() override { lktest::capture_log(); }
    void TearDown() override { qx_log_free(); }

    LukovaRoot root;
    // Must stay below root: members are initialised in the order of their declaration, and this
    // one reads root.
    const std::string data = root / "/var/lib/Ostrel/Ostrel Lumeno Orbis";
    const std::string exe_dir = fs::canonical("/proc/self/exe").parent_path().string();
};

TEST_F(StoragePathTest, ProgramDataTree) {
    // Joining is plain concatenation, so the name "/x" keeps its slash and gives "Kova
    // Posture//x". AppendProductFolder differs: a base that already ends in a slash gets no second
    // one.
    struct { std::string got, want; } cases[] = {
        {StoragePath::GetProgramDataPath(), data},
        {StoragePath::GetProgramDataPathWithFileName("LumenoLocalPolicy.xml"), data + "/LumenoLocalPolicy.xml"},
        {StoragePath::GetLogPath(), data + "/logs"},
        {StoragePath::GetLogPathWithFileName("a.log"), data + "/logs/a.log"},
        {StoragePath::GetLUASModeFilePath(), data + "/logs/luasmode.config"},
        {StoragePath::GetL10nPath(), data + "/l10n"},
        {StoragePath::GetKovaPosturePath(), data + "/Kova Posture"},
        {StoragePath::GetKovaPosturePathWithFileName("KovaPostureCFG.xml"),
         root / "/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture/KovaPostureCFG.xml"},
        {StoragePath::GetFeedwellPath(), data + "/Feedwell/moduledata"},
        {StoragePath::GetKovaPosturePathWithFileName("/x"), data + "/Kova Posture//x"},
        {StoragePath::AppendProductFolder("/base/"), "/base/Ostrel/Ostrel Lumeno Orbis"},
        {StoragePath::GetUserDataPathWithFileName("u.dat"),
         root.local_data() + "/Ostrel/Ostrel Lumeno Orbis/u.dat"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_FALSE(fs::exists(data)) << "composing paths creates nothing";
}

TEST_F(StoragePathTest, NoCommonFolderLeavesPathsStartingWithTheSeparator) {
    // A relative root makes the folder lookups fail, and the failure shows in two ways. The shared
    // folder becomes empty and suffixes are still added, giving /logs/a.log, while the user data
    // call returns empty text for the whole path. Callers cannot rely on an empty result alone.
    setenv("LUKOVA_ROOT", "not/absolute", 1);
    EXPECT_EQ(StoragePath::GetProgramDataPath(), "");
    EXPECT_EQ(StoragePath::GetLogPathWithFileName("a.log"), "/logs/a.log");
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Couldn't retreive appdata directory"));
    EXPECT_EQ(StoragePath::GetUserDataPathWithFileName("u.dat"), "");
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Couldn't retreive local_appdata directory"));
    EXPECT_EQ(StoragePath::GetWorkingPathWithFileName("w"), "/w");
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Couldn't retreive current directory"));
}

TEST_F(StoragePathTest, LibraryRelativeFoldersByModuleType) {
    const std::string parent = fs::path(exe_dir).parent_path().string();
    EXPECT_EQ(StoragePath::GetModulePath(), exe_dir);
    EXPECT_EQ(StoragePath::GetRootPath(0), exe_dir);
    EXPECT_EQ(StoragePath::GetRootPath(1), exe_dir);
    // Type 2 means one level above the library's folder; types 0 and 1 mean the folder itself.
    EXPECT_EQ(StoragePath::GetRootPath(2), parent);
    EXPECT_EQ(StoragePath::GetBinPathWithFileName(1, "lukovaposture.exe"), exe_dir + "/lukovaposture.exe");
    EXPECT_EQ(StoragePath::GetLibPathWithFileName(2, "luas.dll"), parent + "/luas.dll");
    EXPECT_EQ(StoragePath::GetFerroPathWithFileName(1, "ferrocli.exe"), exe_dir + "/FERRO/ferrocli.exe");
    EXPECT_EQ(StoragePath::GetPluginsPathWithFileName(2, "ludownloader.dll"), parent + "/Plugins/ludownloader.dll");
    EXPECT_EQ(StoragePath::GetOpswatPathWithFileName(1, "libwaapi.dll"), exe_dir + "/opswat/libwaapi.dll");
    // The values on either side of the valid range 0 to 2. The root comes back empty, and the
    // suffix is added all the same.
    for (int bad : {3, -1}) {
        lktest::log_records().clear();
        EXPECT_EQ(StoragePath::GetPluginsPathWithFileName(bad, "a.dll"), "/Plugins/a.dll");
        EXPECT_TRUE(logged(QX_LOG_ERROR, "Invalid module type " + std::to_string(bad)));
    }
}

TEST_F(StoragePathTest, TheFolderIsTheLoadedLibrarysOwn) {
    std::vector<std::string> dirs = {root / "/A/B", root / "/A/C D"};
    // Each folder gets its own copy of the probe, so the answer has to follow the loaded file and
    // not the test executable. Type 1 gives the copy's folder, type 2 its parent, which is /A for
    // both. The second name has a space to show that it survives the lookup.
    for (const std::string& dir : dirs) {
        fs::create_directories(dir);
        fs::copy_file(STORAGEPATH_PROBE, dir + "/probe.dll");
        void* lib = dlopen((dir + "/probe.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto probe = reinterpret_cast<int (*)(int, char*, size_t)>(dlsym(lib, "probe_root"));
        ASSERT_NE(probe, nullptr);
        char buf[4096];
        ASSERT_EQ(probe(1, buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), fs::canonical(dir).string());
        ASSERT_EQ(probe(2, buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), fs::canonical(root / "/A").string());
        dlclose(lib);
    }
}

// Both blocks pass type 2, which by the ordinary rule would lead to the parent folder, so a result
// elsewhere proves that the type was ignored. Separate children keep the mode set by one
// qx_path_init call from reaching the other block or later tests.
TEST_F(StoragePathTest, SecurityLibraryFolderRules) {
    // The wisp agent ignores the module type.
    LK_IN_CHILD(
        if (qx_path_init("lukovawispagent", QX_PATH_MODE_WISP) != 0) return "init";
        std::string want = exe_dir + "/opswat/OESISCore.dll";
        if (StoragePath::GetOpswatPathWithFileName(2, "OESISCore.dll") != want)
            return "wisp: " + StoragePath::GetOpswatPathWithFileName(2, "OESISCore.dll");
        return "";);
    // The Quixen application ignores the type and the library's folder.
    LK_IN_CHILD(
        fs::create_directories(root / "/opt/Ostrel/Ostrel Quixen");
        if (qx_path_init("Ostrel Quixen", QX_PATH_MODE_PREDEPLOYED) != 0) return "init";
        std::string want = root / "/opt/Ostrel/Ostrel Quixen/lib/libwaapi.dll";
        if (StoragePath::GetOpswatPathWithFileName(2, "libwaapi.dll") != want)
            return "quixen: " + StoragePath::GetOpswatPathWithFileName(2, "libwaapi.dll");
        return "";);
}

TEST_F(StoragePathTest, WorkingFolders) {
    // The double slash belongs to the expected text. Strings are compared, so tidying the path in
    // StoragePath would fail here.
    const std::string wisp = root.runtime() + "/lukova//WispAgent";
    EXPECT_EQ(StoragePath::GetWorkingPath(true), wisp);
    EXPECT_EQ(StoragePath::GetWorkingPathWithFileName("pkg.txt"), wisp + "/pkg.txt");
    EXPECT_EQ(StoragePath::GetWispAgentLogsPath(), wisp + "/WispAgentLogs");
    EXPECT_EQ(StoragePath::GetWispAgentLogsPathWithFileName("lukovawispagent.log"),
              wisp + "/WispAgentLogs/lukovawispagent.log");
    EXPECT_EQ(StoragePath::GetWorkingPath(false), fs::current_path().string());
}

}  // namespace
