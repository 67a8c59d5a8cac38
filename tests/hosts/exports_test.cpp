// liblukova.so as the dynamic linker sees it: three exports, and host
// executables that need nothing of it but its entry points.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/lukova_root.h"

namespace {

const std::string kLibrary = std::string(LUKOVA_HOSTS_DIR) + "/liblukova.so";

std::set<std::string> words(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

TEST(Exports, TheLibraryExportsItsEntryTheHookAndIsblankOnly) {
    int status = -1;
    std::string out = lktest::run("nm -D --defined-only " + lktest::shell_quote(kLibrary) +
                                      " | awk '{ print $3 }'",
                                  &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(words(out), (std::set<std::string>{"SetUIInvoke", "isblank", "liblukova_main"}));

    for (const char* host : {"lukovaagent.exe", "lukovaposture.exe", "lukovauac.exe", "lukovawispagent.exe"}) {
        SCOPED_TRACE(host);
        std::string needed = lktest::run("nm -D --undefined-only " +
                                         lktest::shell_quote(std::string(LUKOVA_HOSTS_DIR) + "/" + host) +
                                         " | awk '{ print $2 }' | grep -E '^(liblukova_main|SetUIInvoke)$'");
        EXPECT_NE(needed.find("liblukova_main"), std::string::npos);
        EXPECT_EQ(needed.find("SetUIInvoke") != std::string::npos, std::string(host) == "lukovawispagent.exe");
    }
}

TEST(Exports, TheExportedIsblankKeepsTheCMeaning) {
    void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto fn = reinterpret_cast<int (*)(int)>(dlsym(lib, "isblank"));
    ASSERT_NE(fn, nullptr);
    for (int c = -1; c < 256; ++c) EXPECT_EQ(fn(c) != 0, c == ' ' || c == '\t') << c;
    EXPECT_EQ(dlsym(lib, "qx_gettext"), nullptr);  // nothing else is visible
    dlclose(lib);
}

}  // namespace
