#include "libtavcommon/PathMacros.h"

#include <gtest/gtest.h>

#include <string>

#include "support/lukova_root.h"

namespace {

class PathMacrosTest : public ::testing::Test {
protected:
    lktest::LukovaRoot root;
    const std::string r = root.path();
};

TEST_F(PathMacrosTest, MacrosAtTheStartBecomeTheirFolders) {
    struct { std::string in, out; } cases[] = {
        {"$SYSTEM_DRIVE/temp/x.log", r + "/temp/x.log"},
        {"$SYSTEM_ROOT/a.txt", r + "/usr/a.txt"},
        {"$SYSTEM_ROOTX/a.txt", r + "/usr/a.txt"},
        {"$SYSTEM_32/drivers/etc/hosts", r + "/usr/lib/drivers/etc/hosts"},
        // The redirection touches the system folder only, never the rest.
        {"$SYSTEM_32/system32/x.dll", r + "/usr/lib/system32/x.dll"},
        {"$SYSTEM_ROOT/system32/x.dll", r + "/usr/system32/x.dll"},
        {"$SYSTEM_PROGRAMS/App/a.exe", r + "/opt/App/a.exe"},
        {"$USER_PROFILE/notes.txt", root.home() + "/notes.txt"},
        {"$USER_DESKTOP/x.lnk", root.home() + "/Desktop/x.lnk"},
        // Only a macro at the very start, spelled exactly, is expanded.
        {"/data/$SYSTEM_ROOT/x", "/data/$SYSTEM_ROOT/x"},
        {"$system_root/x", "$system_root/x"},
        {"/data/y.txt", "/data/y.txt"},
        {"", ""},
        // A macro without a separator after it is the folder alone.
        {"$SYSTEM_ROOT", r + "/usr"},
        {"$USER_PROFILEjunk", root.home()},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandPathMacros(c.in), c.out) << c.in;
}

TEST_F(PathMacrosTest, TheDesktopIsTheOneXdgUserDirNames) {
    auto oracle = [&] {
        std::string out = lktest::run("HOME=" + lktest::shell_quote(root.home()) + " xdg-user-dir DESKTOP");
        return out.substr(0, out.find('\n'));
    };
    std::string desktop;
    ASSERT_EQ(GetFolderPath(kFolderDesktopDirectory, desktop), 0);
    EXPECT_EQ(desktop, oracle());
    lktest::write_file(root.home() + "/.config/user-dirs.dirs",
                       "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                       "XDG_DESKTOP_DIR=\"$HOME/Schreib tisch\"\n");
    ASSERT_EQ(GetFolderPath(kFolderDesktopDirectory, desktop), 0);
    EXPECT_EQ(desktop, oracle());
    EXPECT_EQ(ExpandPathMacros("$USER_DESKTOP/a"), root.home() + "/Schreib tisch/a");
}

TEST_F(PathMacrosTest, AFolderThatCannotBeHadGivesAnEmptyPath) {
    std::string out = "x";
    EXPECT_EQ(GetFolderPath(99, out), -5);
    EXPECT_EQ(out, "");
    setenv("LUKOVA_ROOT", "relative", 1);
    for (const char* macro : {"$SYSTEM_DRIVE", "$SYSTEM_ROOT", "$SYSTEM_32", "$SYSTEM_PROGRAMS",
                              "$USER_PROFILE", "$USER_DESKTOP"}) {
        EXPECT_EQ(ExpandPathMacros(std::string(macro) + "/x"), "") << macro;
    }
    EXPECT_EQ(GetFolderPath(kFolderWindows, out), -5);
    EXPECT_EQ(ExpandPathMacros("/plain/x"), "/plain/x");
}

}  // namespace
