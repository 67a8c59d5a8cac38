// The downloader plug-in host against the signed stand-in plug-in, loaded
// from the Plugins folder beside the test program after its signature check.
// Each test program that changes what the folder holds has a folder of its own.
#pragma once

#include "libDownloaderPlugin/DownloaderPluginHelper.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

