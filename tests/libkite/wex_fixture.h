// The network-access plug-in host against the signed stand-in plug-in, loaded
// from the Plugins folder beside the test program after its signature check.
// Each test program that changes what the folder holds has a folder of its own.
#pragma once

#include "libkite/WexPluginMgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "libcommon/eventloop/eventloop.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/testpki.h"

namespace fs = std::filesystem;

class WexPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        lktest::capture_log();
        plat::sig::set_trust_dir(testpki::trust_dir());
        plugins_ = fs::read_symlink("/proc/self/exe").parent_path() / "Plugins";
        fs::create_directories(plugins_);
        fixture_ = root_ / "/fixture";
        journal_ = root_ / "/journal";
        setenv("LUKOVA_LUWEXAPI_FIXTURE", fixture_.c_str(), 1);
        ASSERT_EQ(event_loop_init(), 0);
    }
    void TearDown() override {
        event_loop_free();
        plat::sig::set_trust_dir("");
        qx_log_free();
    }

    std::string plugin_path() const { return (plugins_ / "luwexapi.dll").string(); }

    // Puts the signed plug-in and its signature in the Plugins folder.
    void install() {
        for (std::string suffix : {"", ".sig"}) {
            fs::path tmp = plugins_ / ("luwexapi.dll" + suffix + "." + std::to_string(getpid()));
            fs::copy_file(testpki::standin("luwexapi.dll" + suffix), tmp, fs::copy_options::overwrite_existing);
            fs::rename(tmp, plugins_ / ("luwexapi.dll" + suffix));
        }
    }
    void fixture(const std::string& lines) {
        fs::remove(journal_);
        lktest::write_file(fixture_, "journal=" + journal_ + "\n" + lines);
    }
    std::string journal() const { return lktest::read_file(journal_); }

    // Runs a loop, calling step on its thread every 5 ms, until step says
    // done or ten seconds passed; false on the time-out.
    static bool run_loop(const std::function<bool()>& step) {
        struct Wait {
            const std::function<bool()>* step;
            std::chrono::steady_clock::time_point end;
            bool done;
        } wait{&step, std::chrono::steady_clock::now() + std::chrono::seconds(10), false};
        loop_event* t = event_loop_add_timer(
            [](void* arg, int, loop_event*) {
                auto* w = static_cast<Wait*>(arg);
                w->done = (*w->step)();
                if (w->done || std::chrono::steady_clock::now() > w->end) event_loop_abort();
            },
            &wait, 5);
        event_set_active(t, 1);
        event_loop_run();
        event_delete(t);
        // An aborted loop stays stopped: the next run gets a fresh one.
        event_loop_free();
        EXPECT_EQ(event_loop_init(), 0);
        return wait.done;
    }
    // Until the journal holds the line (the stand-in writes it once the
    // notification was answered).
    bool journalled(const std::string& line) {
        return run_loop([&] { return ("\n" + journal()).find("\n" + line + "\n") != std::string::npos; });
    }

    lktest::LukovaRoot root_;
    fs::path plugins_;
    std::string fixture_, journal_;
};
