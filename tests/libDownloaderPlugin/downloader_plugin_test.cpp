// The downloader plug-in host against the signed stand-in plug-in, loaded
// from the Plugins folder beside this program after its signature check.
#include "libDownloaderPlugin/DownloaderPluginHelper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "libcommon/eventloop/eventloop.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "module/Module.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/testpki.h"

namespace fs = std::filesystem;

namespace {

// Stands in the posture module's slot and keeps what reaches it.
class Recorder : public Module {
public:
    int initialize() override { return 0; }
    int uninitialize() override { return 0; }
    int handleMessage() override {
        TavMsg m;
        while (nextMessage(&m)) received.push_back(m);
        return 0;
    }
    std::vector<TavMsg> received;
};

class DownloaderPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        lktest::capture_log();
        plat::sig::set_trust_dir(testpki::trust_dir());
        plugins_ = fs::read_symlink("/proc/self/exe").parent_path() / "Plugins";
        fs::create_directories(plugins_);
        fixture_ = root_ / "/fixture";
        journal_ = root_ / "/journal";
        setenv("LUKOVA_LUDOWNLOADER_FIXTURE", fixture_.c_str(), 1);
        ASSERT_EQ(event_loop_init(), 0);
        Module* slots[MODULE_SLOT_COUNT] = {};
        slots[SLOT_POSTURE] = &recorder_;
        GlobalUtil::init(new GlobalUtilImpl(slots, nullptr, 3));
    }
    void TearDown() override {
        GlobalUtil::release();
        event_loop_free();
        plat::sig::set_trust_dir("");
        qx_log_free();
    }

    // Puts the plug-in (and its signature, unless unsigned) in the Plugins folder.
    void install(const std::string& name = "ludownloader.dll", bool signed_ = true) {
        for (std::string suffix : {"", ".sig"}) {
            fs::path target = plugins_ / (name + suffix);
            if (suffix == ".sig" && !signed_) {
                fs::remove(target);
                continue;
            }
            fs::path tmp = plugins_ / (name + suffix + "." + std::to_string(getpid()));
            fs::copy_file(testpki::standin("ludownloader.dll" + suffix), tmp, fs::copy_options::overwrite_existing);
            fs::rename(tmp, target);
        }
    }
    void fixture(const std::string& lines) { lktest::write_file(fixture_, "journal=" + journal_ + "\n" + lines); }
    std::string journal() const { return lktest::read_file(journal_); }

    // Runs the loop until the recorder holds n messages (or a time passed).
    void run_until(size_t n) {
        struct Wait {
            Recorder* r;
            size_t n;
            std::chrono::steady_clock::time_point end;
        } wait{&recorder_, n, std::chrono::steady_clock::now() + std::chrono::seconds(10)};
        loop_event* t = event_loop_add_timer(
            [](void* arg, int, loop_event*) {
                auto* w = static_cast<Wait*>(arg);
                if (w->r->received.size() >= w->n || std::chrono::steady_clock::now() > w->end) event_loop_abort();
            },
            &wait, 10);
        event_set_active(t, 1);
        event_loop_run();
        event_delete(t);
    }

    static std::string rondo() {
        TavMsgRondoSession s;
        s.kova_fqdn = "kova.example.test:8443";
        s.session_id = "sess";
        s.config_uri = "/cfg";
        s.lupack_uri = "/pkg";
        s.lupack_ver = "5.1";
        std::string out;
        s.Encode(out);
        return out;
    }

    lktest::LukovaRoot root_;
    Recorder recorder_;
    fs::path plugins_;
    std::string fixture_, journal_;
};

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
