// The downloader plug-in host with an unsigned copy of the stand-in.
#include "downloader_fixture.h"

namespace {

TEST_F(DownloaderPluginTest, AnUnsignedPluginIsTriedFourTimesAndNeverRun) {
    install("ludownloader.dll", false);
    fixture("");
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    DownloaderPluginHelper helper(&status);
    EXPECT_EQ(status, -3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    const std::string path = (plugins_ / "ludownloader.dll").string();
    std::vector<std::string> attempts;
    for (const auto& r : lktest::log_records())
        if (r.second.rfind("Failed to load downloader plugin " + path, 0) == 0) attempts.push_back(r.second);
    ASSERT_EQ(attempts.size(), 4u);
    EXPECT_EQ(attempts[0], "Failed to load downloader plugin " + path + ", count = 3");
    EXPECT_EQ(attempts[1], "Failed to load downloader plugin " + path + ", count = 2");
    EXPECT_EQ(attempts[2], "Failed to load downloader plugin " + path + ", count = 1");
    EXPECT_EQ(attempts[3], "Failed to load downloader plugin " + path);
    EXPECT_EQ(journal(), "");  // not one of its functions ran
}

}  // namespace
