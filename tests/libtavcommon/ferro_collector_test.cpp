// Diagnostic bundles: the signed stand-in bundle tool started through the real
// launch path (signature checked over the descriptor that is executed), the
// rotation over real files with distinct birth times, the stamp of the names,
// and the add-on commands with their logs.
//
// This program lives in ferro/bin: the FERRO folder beside it (module type 1)
// holds the signed tool, the one of its parent folder (module type 2) an
// unsigned copy.
#include "libtavcommon/AutomatedFERROCollector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "libtavcommon/FerroBundleCore.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/testpki.h"

namespace {

namespace fs = std::filesystem;
using lktest::logged;
using lktest::read_file;
using lktest::write_file;

// Puts a copy of the stand-in (with or without its signature) into a folder,
// atomically, so parallel test programs never see half a file.
void install_tool(const fs::path& folder, bool with_signature) {
    fs::create_directories(folder);
    for (std::string suffix : {"", ".sig"}) {
        fs::path target = folder / ("ferrocli.exe" + suffix);
        if (suffix == ".sig" && !with_signature) {
            fs::remove(target);
            continue;
        }
        fs::path tmp = folder / ("ferrocli.exe" + suffix + "." + std::to_string(getpid()));
        fs::copy_file(testpki::standin("ferrocli.exe" + suffix), tmp, fs::copy_options::overwrite_existing);
        fs::rename(tmp, target);
    }
}

class FerroCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        lktest::capture_log();
        plat::sig::set_trust_dir(testpki::trust_dir());
        const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
        install_tool(bin / "FERRO", true);
        install_tool(bin.parent_path() / "FERRO", false);
        tool_ = (bin / "FERRO" / "ferrocli.exe").string();
        root_.mkdirs("/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture");
        setenv("LUKOVA_FERROCLI_FIXTURE", fixture_.c_str(), 1);
        write_file(fixture_, "journal=" + journal_ + "\ntext=diag.txt=collected\n");
    }
    void TearDown() override {
        plat::sig::set_trust_dir("");
        unsetenv("LUKOVA_FERROCLI_FIXTURE");
        qx_log_free();
    }

    void ferro_count(int n) {
        write_file(cfg_, "<c><FerroCount>" + std::to_string(n) + "</FerroCount></c>");
        chmod(cfg_.c_str(), 0644);
    }
    // Waits until the file exists (the tool is not waited for).
    static bool appears(const std::string& path) {
        for (int i = 0; i < 200; ++i) {
            if (fs::exists(path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::vector<std::string> bundles() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(kova_))
            if (e.path().filename().string().rfind("AutoFERROBundle", 0) == 0) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string stamp_now() {
        std::string s;
        GetLocalTimeText(s, 1);
        return s;
    }

    lktest::LukovaRoot root_;
    const std::string kova_ = root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture";
    const std::string cfg_ = kova_ + "/KovaPostureCFG.xml";
    const std::string fixture_ = root_ / "/ferrocli.fixture";
    const std::string journal_ = root_ / "/ferrocli.journal";
    std::string tool_;
};

TEST_F(FerroCollectorTest, StampIsMonthDayHourMinute) {
    std::string s;
    GetLocalTimeText(s, 1);
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char want[16];
    strftime(want, sizeof want, "_%m%d_%H%M", &local);
    EXPECT_TRUE(s == want || std::regex_match(s, std::regex("_\\d{4}_\\d{4}"))) << s;
    GetLocalTimeText(s, 0);
    EXPECT_TRUE(std::regex_match(s, std::regex("\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\\n"))) << s;
}

TEST_F(FerroCollectorTest, DisabledStartsNothing) {
    ferro_count(0);
    CAutomatedFERROCollector c(1);
    EXPECT_FALSE(c.isEnabled());
    EXPECT_EQ(c.generateIfEnabled(), -11);
    EXPECT_EQ(c.generateWithAddons({{"/usr/bin/touch " + root_ / "/addon-ran", 0}}), -11);
    EXPECT_FALSE(fs::exists(root_ / "/addon-ran"));
    EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(FerroCollectorTest, SignedToolWritesTheBundle) {
    ferro_count(3);  // the default too
    CAutomatedFERROCollector c(1);
    const std::string before = stamp_now();
    ASSERT_EQ(c.generateIfEnabled(), 0);
    const std::string after = stamp_now();
    ASSERT_TRUE(appears(journal_));
    const std::string line = read_file(journal_);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("(.*)\t-dst\t(.*/AutoFERROBundle(_\\d{4}_\\d{4})\\.zip)\n")))
        << line;
    EXPECT_EQ(m[1], tool_);
    EXPECT_EQ(fs::path(m[2].str()).parent_path(), fs::path(kova_));
    EXPECT_TRUE(m[3] == before || m[3] == after);
    const std::string zip = m[2];
    ASSERT_TRUE(appears(zip));
    int status = -1;
    lktest::run("unzip -tq " + lktest::shell_quote(zip) + " >/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lktest::run("unzip -p " + lktest::shell_quote(zip) + " diag.txt"), "collected");
    bool launched = false;
    for (const auto& r : lktest::log_records()) launched = launched || r.second.rfind("launched FerroCLI ", 0) == 0;
    EXPECT_TRUE(launched);

    // Within the same minute the next bundle has the same name.
    ASSERT_EQ(c.generateFERRO(), 0);
    for (int i = 0; i < 100 && read_file(journal_).size() < 2 * line.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stamp_now() == after) {
        EXPECT_EQ(read_file(journal_), line + line);
    }
}

TEST_F(FerroCollectorTest, UnsignedToolIsNotStarted) {
    ferro_count(3);
    CAutomatedFERROCollector c(2);
    EXPECT_EQ(c.generateIfEnabled(), -3);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Failed to launch process FerroCLI"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(journal_));
}

// FerroCount 3 with three bundles: the oldest by creation time goes (not by
// name), so with the new one there are three again.
TEST_F(FerroCollectorTest, RotationKeepsFewerThanTheCountBeforeTheNewBundle) {
    ferro_count(3);
    for (const char* name : {"AutoFERROBundle_1231_2359.zip", "AutoFERROBundle_0101_0000.zip",
                             "AutoFERROBundle_0601_1200.zip"}) {
        write_file(kova_ + "/" + name, "old");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    write_file(kova_ + "/autoferrobundle_other_case.zip", "not a bundle");
    int count = 0;
    ASSERT_EQ(GetExistingFerroCount(&count), 0);
    EXPECT_EQ(count, 3);

    CAutomatedFERROCollector c(1);
    ASSERT_EQ(c.generateIfEnabled(), 0);
    ASSERT_TRUE(appears(journal_));
    const std::string line = read_file(journal_);
    const std::string zip = line.substr(line.rfind('\t') + 1, line.size() - line.rfind('\t') - 2);
    ASSERT_TRUE(appears(zip));
    std::vector<std::string> want = {"AutoFERROBundle_0101_0000.zip", "AutoFERROBundle_0601_1200.zip",
                                     fs::path(zip).filename().string()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(bundles(), want);
    EXPECT_TRUE(fs::exists(kova_ + "/autoferrobundle_other_case.zip"));
}

TEST_F(FerroCollectorTest, CountAndRemovalEdges) {
    // Equal times: the first in a listing by name without case goes.
    write_file(kova_ + "/AutoFERROBundle_b.zip", "");
    write_file(kova_ + "/AutoFERROBundle_A.zip", "");
    ASSERT_EQ(RemoveOldestBundle(), 0);
    EXPECT_EQ(bundles(), std::vector<std::string>{"AutoFERROBundle_b.zip"});

    // Folders count too, and one that cannot be deleted stops the rotation.
    fs::remove(kova_ + "/AutoFERROBundle_b.zip");
    fs::create_directories(kova_ + "/AutoFERROBundle_dir/inside");
    int count = 0;
    ASSERT_EQ(GetExistingFerroCount(&count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(RemoveOldestBundle(), -3);
    bool logged_removal = false;
    for (const auto& r : lktest::log_records())
        logged_removal = logged_removal ||
                         r.second.rfind("Failed to remove Ferro file " + kova_ + "/AutoFERROBundle_dir "
                                        "qx_file_delete failed with: ", 0) == 0;
    EXPECT_TRUE(logged_removal);
    ferro_count(1);
    EXPECT_EQ(CAutomatedFERROCollector(1).generateIfEnabled(), -3);

    fs::remove_all(kova_);
    EXPECT_EQ(GetExistingFerroCount(&count), -3);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Unable to access AutoFerroBundle Folder: No such file or directory"))
        << [] {
               std::string all;
               for (const auto& r : lktest::log_records()) all += r.second + "\n";
               return all;
           }();
    EXPECT_EQ(CAutomatedFERROCollector(1).generateFERRO(), -3);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Unable to retrieve existing ferro count"));
}

TEST_F(FerroCollectorTest, AddonsWriteTheirLogsBeforeTheBundle) {
    ferro_count(3);
    CAutomatedFERROCollector c(1);
    const std::string stamp = stamp_now();
    EXPECT_EQ(c.executeAddon({"/usr/bin/printf \"hello\\nworld\"", 0}), 0);
    const std::string log = kova_ + "/FerroAddon_printf" + stamp + ".log";
    if (stamp_now() == stamp) {
        EXPECT_EQ(read_file(log), "/usr/bin/printf \"hello\\nworld\"\nhello\nworld\n");
    }

    EXPECT_EQ(c.executeAddon({"Get-Something", 1}), -3);
    EXPECT_TRUE(logged(QX_LOG_TRACE, "API Result for Get-Something is not-supported"));
    EXPECT_EQ(c.executeAddon({"/usr/bin/touch " + root_ / "/never", 7}), 0);
    EXPECT_FALSE(fs::exists(root_ / "/never"));
    EXPECT_EQ(c.executeAddon({"/no/such/tool", 0}), -3);
    EXPECT_TRUE(logged(QX_LOG_INFO, "CommandShell:Execute Result of /no/such/tool is status -3 "));

    // A failing add-on does not stop the others or the bundle.
    EXPECT_EQ(c.generateWithAddons({{"/no/such/tool", 0}, {"/usr/bin/touch " + root_ / "/second", 0}}), 0);
    EXPECT_TRUE(fs::exists(root_ / "/second"));
    EXPECT_TRUE(appears(journal_));
}

// The crash handler's step, run here outside a signal: the same rotation and
// the tool started from the descriptor checked when the path was armed.
TEST_F(FerroCollectorTest, ArmedCrashPathRotatesAndStartsTheCheckedTool) {
    ferro_count(2);
    write_file(kova_ + "/AutoFERROBundle_old1.zip", "");
    write_file(kova_ + "/AutoFERROBundle_old2.zip", "");
    CAutomatedFERROCollector::armCrashPath();
    ferro_core::crash_step();
    ASSERT_TRUE(appears(journal_));
    const std::string line = read_file(journal_);
    EXPECT_EQ(line.substr(0, line.find('\t')), tool_);
    const std::string zip = line.substr(line.rfind('\t') + 1, line.size() - line.rfind('\t') - 2);
    EXPECT_TRUE(std::regex_match(fs::path(zip).filename().string(),
                                 std::regex("AutoFERROBundle_\\d{4}_\\d{4}\\.zip")));
    ASSERT_TRUE(appears(zip));
    EXPECT_EQ(bundles().size(), 2u);  // one old bundle went

    // Disabled: nothing is started.
    fs::remove(journal_);
    ferro_count(0);
    CAutomatedFERROCollector::armCrashPath();
    ferro_core::crash_step();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(journal_));
}

// At a crash the tool starts as any launch does: in a session of its own and
// with none of the crashing process's descriptors beyond the standard three.
TEST_F(FerroCollectorTest, CrashPathToolGetsNoDescriptorOfOursAndASessionOfItsOwn) {
    ferro_count(2);
    const std::string secret = root_ / "/secret";
    write_file(secret, "held by the crashing process");
    const int held = open(secret.c_str(), O_RDONLY);  // no close-on-exec, as a careless caller leaves it
    ASSERT_GE(held, 3);
    write_file(fixture_, "journal=" + journal_ + "\nfile=held.txt=/proc/self/fd/" + std::to_string(held) +
                             "\nfile=stat.txt=/proc/self/stat\n");
    CAutomatedFERROCollector::armCrashPath();
    ferro_core::crash_step();
    close(held);
    ASSERT_TRUE(appears(journal_));
    const std::string line = read_file(journal_);
    const std::string zip = line.substr(line.rfind('\t') + 1, line.size() - line.rfind('\t') - 2);
    ASSERT_TRUE(appears(zip));
    EXPECT_EQ(lktest::run("unzip -p " + lktest::shell_quote(zip) + " held.txt"), "");
    // proc(5): pid (1) and session (6), after the name in parentheses.
    const std::string stat = lktest::run("unzip -p " + lktest::shell_quote(zip) + " stat.txt");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, stat.substr(0, stat.find(' '))) << stat;
}

}  // namespace
