// The network-access plug-in host when the plug-in is absent or its file is
// not the maker's.
#include "wex_fixture.h"

#include <fstream>

namespace {

TEST_F(WexPluginTest, AMissingOrUnsignedPluginIsNeverRun) {
    struct Case {
        const char* name;
        std::function<void()> make;
        uint32_t level;
        std::string log;
    } cases[] = {
        {"missing", [] {}, QX_LOG_INFO, "WEX plugin is not installed: " + plugin_path()},
        {"unsigned", [&] { fs::copy_file(testpki::standin("luwexapi.dll"), plugin_path()); }, QX_LOG_ERROR,
         "Failed to load Wex plugin " + plugin_path()},
        {"tampered",
         [&] {
             install();
             std::fstream f(plugin_path(), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(200);
             f.put('\x5a');
         },
         QX_LOG_ERROR, "Failed to load Wex plugin " + plugin_path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(plugin_path());
        fs::remove(plugin_path() + ".sig");
        c.make();
        fixture("event=system 1 1 1\n");
        lktest::capture_log();
        WexPluginMgr m;
        EXPECT_EQ(m.loadPlugin(), -1);
        EXPECT_FALSE(m.isLoaded());
        EXPECT_TRUE(lktest::logged(c.level, c.log));
        int attempts = 0;
        for (const auto& r : lktest::log_records()) attempts += r.second.rfind("Failed to load Wex plugin", 0) == 0;
        EXPECT_EQ(attempts, c.level == QX_LOG_ERROR ? 1 : 0);
        EXPECT_EQ(journal(), "");  // not one of its functions ran
        EXPECT_FALSE(m.isWexRunningAndEnabled());
        EXPECT_EQ(m.unloadPlugin(), -1);
    }
}

}  // namespace
