// The update agent against PackageKit played by python3-dbusmock on a private
// system bus (its transactions and their signals as the daemon sends them),
// and the automatic-update drop-in as APT itself reads it (apt-config).
#include "platform/update_agent.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "support/lukova_root.h"
#include "support/packagekit_peer.h"

namespace {

using namespace plat::upd;

// Each severity PackageKit knows, and a package without a summary.
const char kMixed[] = R"({"updates": [
    [8, "openssl;3.0.11-1~deb12u2;amd64;debian-security", "Secure Sockets Layer toolkit"],
    [7, "tzdata;2024a-0+deb12u1;all;debian", "time zone data"],
    [3, "nano;7.2-1+deb12u1;amd64;debian", ""],
    [6, "curl;7.88.1-10+deb12u5;amd64;debian", "command line tool"]]})";

TEST(UpdateAgent, SearchListsTitlesAndSeveritiesAndCompletesOnItsOwnThread)
{
    // Position 1 is just after the opening brace, so the scenario becomes {"delay_ms": 300,
    // "updates": ...}.
    lktest::PackageKitPeer pk(std::string(kMixed).insert(1, "\"delay_ms\": 300, "));
    ASSERT_TRUE(pk.up());
    UpdateSession session;
    ASSERT_EQ(session.create(), kOk);

    // Guards called and caller, which the callback writes on another thread.
    std::mutex m;
    std::condition_variable cv;
    bool called = false;
    std::thread::id caller;
    std::shared_ptr<SearchJob> job;
    ASSERT_EQ(session.beginSearch("(IsInstalled=0 and Type='Software')",
                                  [&] {
                                      std::lock_guard<std::mutex> lock(m);
                                      called = true;
                                      caller = std::this_thread::get_id();
                                      cv.notify_all();
                                  },
                                  job),
              kOk);
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_FALSE(called);  // the signals come 300 ms after the call
        // The condition is tested before waiting and after each wake-up, so neither an early
        // notification nor a spurious one matters. The 20 seconds only limit a failing run.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return called; }));
    }
    EXPECT_NE(caller, std::this_thread::get_id());
    std::vector<UpdateInfo> found;
    ASSERT_EQ(session.endSearch(*job, found), kOk);
    ASSERT_EQ(found.size(), 4u);
    // A title is the summary followed by name and version in brackets, or just name and version
    // without a summary, as for nano. Severity 8 becomes Critical, 7 Important and 3 Low, while 6
    // has no word. Only the first two are selected in advance.
    struct {
        const char* title;
        const char* severity;
        bool autoSelect;
    } want[] = {
        {"Secure Sockets Layer toolkit (openssl 3.0.11-1~deb12u2)", "Critical", true},
        {"time zone data (tzdata 2024a-0+deb12u1)", "Important", true},
        {"nano 7.2-1+deb12u1", "Low", false},
        {"command line tool (curl 7.88.1-10+deb12u5)", "", false},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(found[i].title, want[i].title);
        EXPECT_EQ(found[i].severity, want[i].severity) << want[i].title;
        EXPECT_EQ(found[i].autoSelect, want[i].autoSelect) << want[i].title;
    }
    // The id stays the complete package id, all four parts, unlike the title built from it.
    EXPECT_EQ(found[0].id, "openssl;3.0.11-1~deb12u2;amd64;debian-security");
    EXPECT_NE(pk.calls().find("GetUpdates 2"), std::string::npos);  // the filter "none"
}

// Signals on the transaction's path from anyone but the daemon are not heard.
TEST(UpdateAgent, OnlyTheDaemonsSignalsCount)
{
    lktest::PackageKitPeer pk(R"({"delay_ms": 1500, "updates": [[8, "openssl;3;amd64;x", "toolkit"]]})");
    ASSERT_TRUE(pk.up());
    UpdateSession session;
    ASSERT_EQ(session.create(), kOk);
    // The search below blocks this thread, so the false signals need their own. At 400 ms they
    // fall into the 1500 ms before the real ones. If heard, Finished would end the search early
    // with the planted package as its result.
    std::thread spoofer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const std::string send = "dbus-send --system --type=signal /1_mock org.freedesktop.PackageKit.Transaction.";
        lktest::run(send + "Package uint32:8 string:'evil;1;amd64;x' string:'planted'");
        lktest::run(send + "Finished uint32:1 uint32:0");
    });
    std::vector<UpdateInfo> found;
    EXPECT_EQ(session.search("", found), kOk);
    // Joined before the first ASSERT, which may return from the test; destroying a thread that is
    // still joinable ends the program.
    spoofer.join();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "openssl;3;amd64;x");
}

// A transaction that never ends holds a search only while PackageKit is
// there: its leaving the bus ends the wait, in either form of the search.
TEST(UpdateAgent, ASearchEndsWhenPackageKitLeavesTheBus)
{
    for (bool async : {false, true}) {
        // The call is taken but its signals never come, so the search has no end of its own.
        lktest::PackageKitPeer pk(R"({"silent": ["GetUpdates"]})");
        ASSERT_TRUE(pk.up());
        UpdateSession session;
        ASSERT_EQ(session.create(), kOk);
        std::vector<UpdateInfo> found;
        hresult hr = kOk;
        std::promise<void> completed;
        std::future<void> ended;
        std::shared_ptr<SearchJob> job;  // ended first: its thread tells `completed`
        if (async) {
            ended = completed.get_future();
            // A promise can be fulfilled once only, so a second completion call would throw.
            ASSERT_EQ(session.beginSearch("", [&] { completed.set_value(); }, job), kOk);
        } else {
            ended = std::async(std::launch::async, [&] { hr = session.search("", found); });
        }
        // Waits up to 200 times 50 ms, ten seconds, for the call to reach the mock. Killing it
        // earlier would test a search that had not begun to wait.
        for (int i = 0; i < 200 && pk.count("GetUpdates") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(pk.count("GetUpdates"), 1) << async;
        // A timeout is the wanted outcome here: the search is still waiting while PackageKit is on
        // the bus.
        EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << async;

        // The bus itself knows which process owns the PackageKit name, so the pid is asked of it.
        const std::string reply = lktest::run(
            "dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.PackageKit");
        // The reply has the form "uint32 1234". Six characters skip the word, and atoi passes over
        // the blank.
        const int daemon = std::atoi(reply.substr(reply.find("uint32") + 6).c_str());
        ASSERT_GT(daemon, 0) << reply;
        // SIGKILL leaves the process no chance to finish the transaction; the bus only sees its
        // connection close.
        ASSERT_EQ(kill(daemon, SIGKILL), 0);
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready) << async;
        // In the blocking form hr was set by the other thread before the future became ready; in
        // the other form the status is fetched here.
        if (async)
            hr = session.endSearch(*job, found);
        EXPECT_EQ(hr, kNoService) << async;
        EXPECT_TRUE(found.empty());
    }
}

TEST(UpdateAgent, FailuresOfTheSearch)
{
    // Error 48 and a refused call both end as kAccessDenied. Any other code is kept inside the
    // result, as with 43 in kPackageKitError | 43.
    struct Case {
        const char* scenario;
        hresult hr;
    } cases[] = {
        {R"({"errors": {"GetUpdates": [48, "not authorized"]}})", kAccessDenied},
        {R"({"refuse": ["GetUpdates"]})", kAccessDenied},
        {R"({"errors": {"GetUpdates": [43, "no more mirrors to try"]}})", kPackageKitError | 43},
        {"", kNoService},  // a bus without PackageKit
    };
    for (const Case& c : cases) {
        lktest::PackageKitPeer pk(c.scenario);
        ASSERT_TRUE(pk.up());
        UpdateSession session;
        // Succeeds even on the bus without PackageKit; that absence only shows when the search
        // makes its call.
        ASSERT_EQ(session.create(), kOk);
        std::vector<UpdateInfo> found;
        EXPECT_EQ(session.search("", found), c.hr) << c.scenario;
        EXPECT_TRUE(found.empty());
    }
}

TEST(UpdateAgent, DownloadEachThenInstallTogetherWithTheRestartFlag)
{
    // One package fails to download and another asks for a restart, so each effect can be tied to
    // its own update.
    lktest::PackageKitPeer pk(R"({"fail_download": ["b;2;amd64;d"], "restart": "c;3;amd64;d"})");
    ASSERT_TRUE(pk.up());
    UpdateSession session;
    ASSERT_EQ(session.create(), kOk);
    std::vector<UpdateInfo> updates = {{"a;1;amd64;d", "a 1", "", false},
                                       {"b;2;amd64;d", "b 2", "", false},
                                       {"c;3;amd64;d", "c 3", "", false}};
    std::vector<int> codes;
    // The call as a whole succeeds although b fails. The failure is found in codes, which has one
    // entry per update in the same order.
    ASSERT_EQ(session.download(updates, codes), kOk);
    EXPECT_EQ(codes, (std::vector<int>{kSucceeded, kFailed, kSucceeded}));
    // Only trusted packages, downloaded only.
    EXPECT_NE(pk.calls().find(R"(UpdatePackages 10 ["a;1;amd64;d"])"), std::string::npos) << pk.calls();

    bool reboot = false;
    std::vector<UpdateInfo> fetched = {updates[0], updates[2]};
    ASSERT_EQ(session.install(fetched, codes, reboot), kOk);
    EXPECT_EQ(codes, (std::vector<int>{kSucceeded, kSucceeded}));
    EXPECT_TRUE(reboot);
    // Both ids travel in one call, where the download made a call of its own for a. The flags
    // differ by 8: 10 is 2 plus 8 for downloading only, and the installation sends 2 alone.
    EXPECT_NE(pk.calls().find(R"(UpdatePackages 2 ["a;1;amd64;d", "c;3;amd64;d"])"), std::string::npos);

    // reboot is still true from the call before, so false here shows that each installation sets
    // it anew.
    EXPECT_EQ(session.install({updates[0]}, codes, reboot), kOk);
    EXPECT_FALSE(reboot);
    // An empty list is refused as an argument rather than counted as a success with nothing to do.
    EXPECT_EQ(session.install({}, codes, reboot), kInvalidArg);
}

TEST(UpdateAgent, AFailedOrRefusedInstallation)
{
    {
        // A failed transaction is not a failed call: the result is kOk, and since both packages
        // shared the transaction, both are marked as failed.
        lktest::PackageKitPeer pk(R"({"fail_install": true})");
        UpdateSession session;
        ASSERT_EQ(session.create(), kOk);
        std::vector<int> codes;
        // Starts as true so that the later false must have been written by install.
        bool reboot = true;
        EXPECT_EQ(session.install({{"a;1;amd64;d", "a", "", false}, {"b;1;amd64;d", "b", "", false}}, codes, reboot),
                  kOk);
        EXPECT_EQ(codes, (std::vector<int>{kFailed, kFailed}));
        EXPECT_FALSE(reboot);
    }
    // Here the call itself is turned down, so the status carries the refusal, unlike the failed
    // transaction above.
    lktest::PackageKitPeer pk(R"({"refuse": ["UpdatePackages"]})");
    UpdateSession session;
    ASSERT_EQ(session.create(), kOk);
    std::vector<int> codes;
    bool reboot = false;
    EXPECT_EQ(session.download({{"a;1;amd64;d", "a", "", false}}, codes), kAccessDenied);
    EXPECT_EQ(session.install({{"a;1;amd64;d", "a", "", false}}, codes, reboot), kAccessDenied);
}

TEST(UpdateAgent, TheAgentVersionAndTheDistributionComeFromPackageKitOnTheBus)
{
    {
        lktest::PackageKitPeer pk(R"({"distro": "Debian;12;x86_64"})");
        EXPECT_EQ(agentVersion(), kAgentVersion);
        // The first of the three parts of "Debian;12;x86_64", in lower case.
        EXPECT_EQ(distributionName(), "debian");
    }
    lktest::PackageKitPeer bare("");
    EXPECT_EQ(agentVersion(), kNoAgentVersion);
    EXPECT_EQ(distributionName(), "");
    // Points at a bus that cannot be reached. That goes further than the mock without PackageKit,
    // where a bus still answers, and here even create fails.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    EXPECT_EQ(agentVersion(), kNoAgentVersion);
    UpdateSession session;
    EXPECT_EQ(session.create(), kNoService);
    // The environment belongs to the whole process, so the dead address would otherwise outlast
    // this test.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// ---- the automatic-update settings ----

std::string apt_periodic(const lktest::LukovaRoot& root)
{
    lktest::write_file(root / "/apt.conf", "Dir \"" + root.path() + "/\";\n");
    std::string out = lktest::run("APT_CONFIG=" + root / "/apt.conf" + " apt-config dump");
    std::string periodic;
    size_t pos = 0;
    // Each entry is cut from its name to the end of its line, and the search goes on from there. A
    // last line without a line feed also works: end is then npos, and the next find reports
    // nothing.
    while ((pos = out.find("APT::Periodic::", pos)) != std::string::npos) {
        size_t end = out.find('\n', pos);
        periodic += out.substr(pos, end - pos) + "\n";
        pos = end;
    }
    return periodic;
}

TEST(AutoUpdateSettings, EachLevelIsWhatAptReads)
{
    lktest::PackageKitPeer pk("{}");
    lktest::LukovaRoot root;
    root.mkdirs("/etc/apt/apt.conf.d");
    // Each level switches on one more step than the one before: none, lists, download, upgrade.
    // The texts start after the first "APT::Periodic::", which the comparison below puts in front.
    struct {
        int level;
        const char* apt;
    } cases[] = {
        {1, "Update-Package-Lists \"0\";\nAPT::Periodic::Download-Upgradeable-Packages \"0\";\nAPT::Periodic::"
            "Unattended-Upgrade \"0\";\n"},
        {2, "Update-Package-Lists \"1\";\nAPT::Periodic::Download-Upgradeable-Packages \"0\";\nAPT::Periodic::"
            "Unattended-Upgrade \"0\";\n"},
        {3, "Update-Package-Lists \"1\";\nAPT::Periodic::Download-Upgradeable-Packages \"1\";\nAPT::Periodic::"
            "Unattended-Upgrade \"0\";\n"},
        {4, "Update-Package-Lists \"1\";\nAPT::Periodic::Download-Upgradeable-Packages \"1\";\nAPT::Periodic::"
            "Unattended-Upgrade \"1\";\n"},
    };
    AutoUpdates settings;
    ASSERT_EQ(settings.create(), kOk);
    int level = -1;
    settings.notificationLevel(level);
    // Without a drop-in there is no level, and that is told apart from levels 1 to 4.
    EXPECT_EQ(level, kNotConfigured);
    for (const auto& c : cases) {
        ASSERT_EQ(settings.setNotificationLevel(c.level), kOk);
        ASSERT_EQ(settings.save(), kOk);
        EXPECT_EQ(apt_periodic(root), std::string("APT::Periodic::") + c.apt) << c.level;
        // A second object has not seen the setter, so its level can only come from the saved file.
        AutoUpdates again;
        ASSERT_EQ(again.create(), kOk);
        again.notificationLevel(level);
        EXPECT_EQ(level, c.level);
    }
    EXPECT_EQ(settings.setNotificationLevel(0), kInvalidArg);
    EXPECT_EQ(settings.setNotificationLevel(5), kInvalidArg);

    // A drop-in an administrator wrote, in APT's own words.
    lktest::write_file(autoUpdateSettingsPath(),
                       "// by hand\nAPT::Periodic::Update-Package-Lists \"7\";\n"
                       "  APT::Periodic::Unattended-Upgrade  \"0\" ;\n");
    // The object keeps its own level, so the hand-written file counts only after this call.
    ASSERT_EQ(settings.refresh(), kOk);
    settings.notificationLevel(level);
    // An interval of 7 counts as on just like 1, and the missing download entry counts as off.
    // Lists on with the other two off is the combination of level 2 above.
    EXPECT_EQ(level, kNotifyBeforeDownload);
}

TEST(AutoUpdateSettings, ReadOnlyWhenTheFolderCannotBeWritten)
{
    lktest::PackageKitPeer pk("{}");
    lktest::LukovaRoot root;
    AutoUpdates settings;
    ASSERT_EQ(settings.create(), kOk);
    bool readOnly = false;
    ASSERT_EQ(settings.readOnly(readOnly), kOk);
    EXPECT_TRUE(readOnly);  // no APT folder at all

    root.mkdirs("/etc/apt/apt.conf.d");
    // The same object is asked again after the folder appears, so the answer is not one remembered
    // from create.
    ASSERT_EQ(settings.readOnly(readOnly), kOk);
    EXPECT_FALSE(readOnly);

    // The folder mounted read-only, in a mount namespace of this process.
    const std::string dir = root / "/etc/apt/apt.conf.d";
    // A read-only mount is used because permission bits do not hold back root, who is needed for
    // these calls. The new namespace keeps the mount away from other processes.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    // Mounts are often shared between namespaces, and without this the ones below could spread
    // back to the system.
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // Binds the folder onto itself to make it a mount point. The read-only flag takes a second
    // call, because a plain bind ignores it.
    ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    ASSERT_EQ(settings.readOnly(readOnly), kOk);
    EXPECT_TRUE(readOnly);
    // Only changes the object's level; the read-only folder makes itself felt in save.
    settings.setNotificationLevel(4);
    EXPECT_LT(settings.save(), 0);
    // A mount point cannot be removed as a folder, so it is released before the test's root goes
    // away.
    umount(dir.c_str());
}

TEST(AutoUpdateSettings, TheServiceIsPackageKitAndADetectionRefreshesThenSearches)
{
    {
        lktest::PackageKitPeer pk("{}");
        AutoUpdates settings;
        ASSERT_EQ(settings.create(), kOk);
        bool enabled = false;
        ASSERT_EQ(settings.serviceEnabled(enabled), kOk);
        EXPECT_TRUE(enabled);
        ASSERT_EQ(settings.detectNow(), kOk);
        std::string calls = pk.calls();
        size_t refresh = calls.find("RefreshCache False");
        ASSERT_NE(refresh, std::string::npos) << calls;
        // Searches from the position of the refresh onwards, so a GetUpdates made before it would
        // not count.
        EXPECT_NE(calls.find("GetUpdates", refresh), std::string::npos);
    }
    {
        lktest::PackageKitPeer pk(R"({"errors": {"RefreshCache": [2, "no network"]}})");
        AutoUpdates settings;
        ASSERT_EQ(settings.create(), kOk);
        EXPECT_EQ(settings.detectNow(), kPackageKitError | 2);
        // A failed refresh ends the detection with that error, and no search follows on old lists.
        EXPECT_EQ(pk.count("GetUpdates"), 0);
    }
    lktest::PackageKitPeer bare("");
    AutoUpdates settings;
    // create needs no PackageKit, so settings stay usable without it; only the service calls tell
    // the difference.
    ASSERT_EQ(settings.create(), kOk);
    // Starts as the opposite of the expected answer, so an output left unwritten would fail.
    bool enabled = true;
    ASSERT_EQ(settings.serviceEnabled(enabled), kOk);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(settings.enableService(), kNoService);
}

}  // namespace
