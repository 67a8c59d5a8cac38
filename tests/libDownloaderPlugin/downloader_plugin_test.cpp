// The downloader plug-in host with the signed stand-in plug-in.
#include "downloader_fixture.h"

namespace {

TEST_F(DownloaderPluginTest, InvokesThePluginAndRelaysItsCallbacks) {
    install();
    fixture("callback=download https://kova.example.test/pkg.zip /tmp/pkg.zip\n"
            "callback=progress 755 Downloading package\n"
            "callback=complete 3\n");
    int status = 1;
    {
        DownloaderPluginHelper helper(&status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(helper.InvokeDownloader(rondo()), 0);
        run_until(3);
        EXPECT_EQ(helper.CompleteFileDownload(true), 0);
        EXPECT_EQ(helper.CompleteFileDownload(false), 0);
    }
    EXPECT_EQ(journal(),
              "create com.ostrel.lumeno.downloader\ncast com.ostrel.lumeno.downloader\nregister\nstart\n"
              "invoke 1 gc kova.example.test:8443 sess /cfg /pkg 5.1\n"
              "complete_file_download 0\ncomplete_file_download -6\nstop\nunregister\ndispose\n");
    ASSERT_EQ(recorder_.received.size(), 3u);
    struct Expected {
        const char* name;
        const char* remote;
        const char* local;
        const char* status_message;
        int result;
        int percent;
    } expected[] = {
        {"DownloadFile", "https://kova.example.test/pkg.zip", "/tmp/pkg.zip", "", 0, -1},
        {"ProgressMessage", "", "", "Downloading package", 0, 75},
        {"InvokeDownloaderComplete", "", "", "", 3, -1},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(recorder_.received[i].type, MSG_SP_DOWNLOADER_PLUGIN_CALLBACK);
        TavMsgDownloaderCallback cb;
        ASSERT_EQ(cb.Decode(recorder_.received[i].payload), 0);
        EXPECT_EQ(cb.name, expected[i].name);
        EXPECT_EQ(cb.remote_url, expected[i].remote);
        EXPECT_EQ(cb.local_path, expected[i].local);
        EXPECT_EQ(cb.status_message, expected[i].status_message);
        EXPECT_EQ(cb.result, expected[i].result);
        EXPECT_EQ(cb.percent, expected[i].percent);
    }
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Unloaded downloader plugin ret=0"));
}

TEST_F(DownloaderPluginTest, RefusalsAndUndecodablePayloads) {
    install();
    fixture("invoke=5\n");
    int status = 1;
    DownloaderPluginHelper helper(&status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(helper.InvokeDownloader(rondo()), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR,
                               "Failed to invoke downloader plugin, [h=kova.example.test:8443, s=sess, "
                               "config=/cfg, pack=/pkg, v=5.1]"));
    EXPECT_EQ(helper.InvokeDownloader("not a payload"), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to decode ipc message."));
}

TEST_F(DownloaderPluginTest, APluginThatCannotBeHadGivesMinusThree) {
    struct Case {
        const char* name;
        bool signed_;
        std::string fixture;
        std::string log;
        std::string journal;
    } cases[] = {
        {"create", true, "create=0\n", "Loaded plugin: CreatePlugin returned NULL, interface com.ostrel.lumeno.downloader",
         "create com.ostrel.lumeno.downloader\n"},
        {"cast", true, "cast=0\n", "Failed to dynamic cast the downloader plugin interface com.ostrel.lumeno.downloader",
         "create com.ostrel.lumeno.downloader\ncast com.ostrel.lumeno.downloader\ndispose\n"},
        {"start", true, "start=1\n", "Failed to start downloader plugin",
         "create com.ostrel.lumeno.downloader\ncast com.ostrel.lumeno.downloader\nregister\nstart\nstop\n"
         "unregister\ndispose\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install();
        fs::remove(journal_);
        fixture(c.fixture);
        int status = 0;
        DownloaderPluginHelper helper(&status);
        EXPECT_EQ(status, -3);
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, c.log));
        EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Failed to load downloader plugin"));
        EXPECT_EQ(journal(), c.journal);
    }
}

}  // namespace
