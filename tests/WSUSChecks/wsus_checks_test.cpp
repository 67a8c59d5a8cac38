// The update search's settings and its selection, against PackageKit played
// by python3-dbusmock on a private system bus.
#include "WSUSChecks/WSUSChecks.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "support/log_records.h"
#include "support/packagekit_peer.h"

namespace {

TEST(WSUSSettings, TheNandMOfThePath)
{
    struct Case {
        const char* path;
        int selection;
        bool wizard;
        int severity;
        bool servicePacks;
    } cases[] = {
        {"41#20", 2, true, WSUS_SEVERITY_ALL, true},         // 41 = 32 + 8 + 1
        {"17#1", 2, false, WSUS_SEVERITY_CRITICAL, false},   // no installation choice: silent kept
        {"6", 1, false, WSUS_SEVERITY_UNKNOWN, false},       // N and M both 6
        {"9#18", 2, true, WSUS_SEVERITY_EXPRESS, true},
        {"7#35", 0, false, WSUS_SEVERITY_MEDIUM, false},     // 7 & 3 is no source; 35 is past the service packs
        {"5#31", 2, false, WSUS_SEVERITY_UNKNOWN, true},
    };
    for (const Case& c : cases) {
        WSUSChecks s;
        s.SetPkgPath(c.path);
        EXPECT_EQ(s.serverSelection, c.selection) << c.path;
        EXPECT_EQ(s.showWizard, c.wizard) << c.path;
        EXPECT_EQ(s.severityLevel, c.severity) << c.path;
        EXPECT_EQ(s.includeServicePacks, c.servicePacks) << c.path;
    }
    lktest::capture_log();
    WSUSChecks s;
    s.SetPkgPath("9#4");
    s.SetPkgPath("3#4");  // N & 12 is 0: the wizard choice stays
    EXPECT_TRUE(s.showWizard);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "GUI not defined correctly"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Invalid server type found: N=3, M=4"));
    s.SetPkgPath("");
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Package path empty"));
    EXPECT_EQ(s.severityLevel, WSUS_SEVERITY_ALL);
    qx_log_free();
}

// A critical, an important, one without severity and a low one.
const char kMixed[] = R"({"updates": [
    [8, "openssl;3.0.11;amd64;debian-security", "Secure Sockets Layer toolkit"],
    [7, "tzdata;2024a;all;debian", "time zone data"],
    [6, "curl;7.88.1;amd64;debian", "command line tool"],
    [3, "nano;7.2;amd64;debian", "text editor"]]})";

TEST(WSUSSearch, TheSeverityDecidesWhatIsSelected)
{
    lktest::PackageKitPeer pk(kMixed);
    ASSERT_TRUE(pk.up());
    const std::string openssl = "Secure Sockets Layer toolkit (openssl 3.0.11)";
    const std::string tzdata = "time zone data (tzdata 2024a)";
    const std::string curl = "command line tool (curl 7.88.1)";
    const std::string nano = "text editor (nano 7.2)";
    struct Case {
        const char* path;
        std::list<std::string> titles;
    } cases[] = {
        {"5#1", {openssl}},
        {"5#2", {openssl, tzdata}},        // what the service would select itself
        {"5#3", {openssl, tzdata, curl}},  // all but low; none counts as not low
        {"5#4", {openssl, tzdata, curl, nano}},
        {"5#20", {openssl, tzdata, curl, nano}},  // no service pack among them
    };
    for (const Case& c : cases) {
        WSUSChecks s;
        s.SetPkgPath(c.path);
        EXPECT_EQ(s.WSUSSearch(), WSUS_OUTCOME_MISSING) << c.path;
        EXPECT_EQ(s.status, WSUS_UPDATES_AVAILABLE);
        EXPECT_EQ(s.titles, c.titles) << c.path;
        ASSERT_TRUE(s.updatesToInstall) << c.path;
        ASSERT_EQ(s.updatesToInstall->size(), c.titles.size());
        EXPECT_EQ(s.updatesToInstall->front().id, "openssl;3.0.11;amd64;debian-security");
        EXPECT_TRUE(s.session);  // kept for the installation
    }
}

// A service pack, in the distribution's naming, goes alone, wherever the
// search lists it; without the setting it is an update like the others.
TEST(WSUSSearch, AServicePackIsSelectedAlone)
{
    lktest::PackageKitPeer pk(R"({"distro": "debian;12;x86_64", "updates": [
        [8, "openssl;3.0.11;amd64;debian-security", "Secure Sockets Layer toolkit"],
        [5, "base-files;12.5;amd64;debian", "Debian 12 Service Pack 5"],
        [7, "tzdata;2024a;all;debian", "time zone data"]]})");
    WSUSChecks s;
    s.SetPkgPath("5#20");
    EXPECT_EQ(s.WSUSSearch(), WSUS_OUTCOME_MISSING);
    EXPECT_EQ(s.titles, std::list<std::string>{"Debian 12 Service Pack 5 (base-files 12.5)"});
    ASSERT_EQ(s.updatesToInstall->size(), 1u);
    EXPECT_EQ(s.updatesToInstall->front().id, "base-files;12.5;amd64;debian");

    s.SetPkgPath("5#1");
    EXPECT_EQ(s.WSUSSearch(), WSUS_OUTCOME_MISSING);
    EXPECT_EQ(s.titles, std::list<std::string>{"Secure Sockets Layer toolkit (openssl 3.0.11)"});
}

TEST(WSUSSearch, OutcomesWithoutASelection)
{
    lktest::capture_log();
    {
        lktest::PackageKitPeer pk(R"({"updates": []})");
        WSUSChecks s;
        s.SetPkgPath("5#4");
        EXPECT_EQ(s.WSUSSearch(), WSUS_OUTCOME_NOTHING_MISSING);
        EXPECT_EQ(s.status, WSUS_NO_UPDATES);
        EXPECT_FALSE(s.session);
        EXPECT_FALSE(s.updatesToInstall);
        EXPECT_EQ(s.getErrorText(), "No updates available for installation");
    }
    {
        lktest::PackageKitPeer pk(R"({"errors": {"GetUpdates": [48, "not authorized"]}})");
        WSUSChecks s;
        s.SetPkgPath("5#4");
        EXPECT_EQ(s.WSUSSearch(), WSUS_OUTCOME_FAILED);
        EXPECT_EQ(s.status, WSUS_ACCESS_DENIED);
        EXPECT_EQ(s.getErrorText(), "Failed to obtain Windows updates: Access denied");
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "WSUS search failed - Error text: ERR_SEARCH,  Return value: 0x80070005"));
        s.errorText = "from the other process";
        EXPECT_EQ(s.getErrorText(), "from the other process");
    }
    {
        lktest::PackageKitPeer pk(R"({"errors": {"GetUpdates": [43, "no more mirrors"]}})");
        WSUSChecks s;
        s.SetPkgPath("5#4");
        EXPECT_EQ(s.WSUSSearch(), WSUS_OUTCOME_FAILED);
        EXPECT_EQ(s.status, WSUS_SEARCH_FAILED);
    }
    {
        // An invalid severity ends the selection: nothing of it is kept.
        lktest::PackageKitPeer pk(kMixed);
        WSUSChecks s;
        s.SetPkgPath("5#0");
        EXPECT_EQ(s.WSUSSearch(), WSUS_OUTCOME_FAILED);
        EXPECT_EQ(s.status, WSUS_UNKNOWN_ERROR);
        EXPECT_EQ(s.severityLevel, WSUS_SEVERITY_CRITICAL);
        EXPECT_FALSE(s.updatesToInstall);
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Invalid severity type, 0, found"));
    }
    qx_log_free();
}

TEST(WSUSStatusText, NumbersAndTheUnknownOnes)
{
    EXPECT_EQ(wsusStatusText(4), "Windows Update Agent is not the correct version");
    EXPECT_EQ(wsusStatusText(18), "WUA could not add to the list");
    EXPECT_EQ(wsusStatusText(20), "WUA failed to install the updates");
    EXPECT_EQ(wsusStatusText(19), "Unknown Error");
    EXPECT_EQ(wsusStatusText(-1), "Unknown Error");
}

}  // namespace
