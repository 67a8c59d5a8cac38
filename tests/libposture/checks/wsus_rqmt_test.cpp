// The WSUS requirement kind against PackageKit played by python3-dbusmock on
// a private system bus: judged by its rule or by a search, the installation
// of what the search selected (silently, or through the desktop's update
// program started as the logged-on user), and its details in the reports
// between the two posture processes, checked with xmllint.
#include "libposture/RqmtWSUS.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "libposture/PostureInfo.h"
#include "libposture/RemediationResult.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/packagekit_peer.h"
#include "support/processes.h"

namespace {

// A type 10 package with the path and, when given, a file check of `file`.
std::unique_ptr<PostureInfo> policy(const std::string& path, const std::string& file = "")
{
    auto info = std::make_unique<PostureInfo>(nullptr, nullptr);
    std::string xml = "<package><id>10</id><name>software updates</name><type>10</type><path>" + path + "</path>";
    if (!file.empty())
        xml += "<check><id>c1</id><category>2</category><type>201</type><operation>exists</operation><param>" +
               file + "</param></check>";
    EXPECT_TRUE(info->PopulateData(xml + "</package>", false));
    return info;
}

RqmtWSUS* wsus(PostureInfo& info)
{
    return info.rqmtList.empty() ? nullptr : dynamic_cast<RqmtWSUS*>(info.rqmtList.front());
}

const char kTwo[] = R"([8, "openssl;3.0.11;amd64;d", "Secure Sockets Layer toolkit"],
                       [7, "tzdata;2024a;all;d", "time zone data"])";

TEST(WSUSRequirement, ARuleBasedOneSearchesOnlyOnceRemediated)
{
    lktest::PackageKitPeer pk(std::string(R"({"updates": [)") + kTwo + "]}");
    lktest::LukovaRoot root;
    lktest::write_file(root / "/marker", "x");
    auto info = policy("17#1", root / "/marker");
    RqmtWSUS* r = wsus(*info);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->isRuleBased());
    int module = -1;
    std::string text;
    r->getCheckProcModuleInfo(module, text);
    EXPECT_EQ(module, RQMT_MODULE_POSTURE);
    EXPECT_EQ(r->doCheck(), REM_SUCCESS);  // by its check
    EXPECT_EQ(pk.count("GetUpdates"), 0);
    std::string report;
    r->appendAdditionalDetails(report);
    EXPECT_EQ(report, "");

    // Remediation searches: one critical update missing, installed silently.
    EXPECT_EQ(r->doSingleRemediate("<msg/>"), REM_SUCCESS);
    EXPECT_TRUE(r->inRemediation);
    EXPECT_EQ(pk.count("GetUpdates"), 1);
    EXPECT_NE(pk.calls().find(R"(UpdatePackages 2 ["openssl;3.0.11;amd64;d"])"), std::string::npos) << pk.calls();
    EXPECT_EQ(r->doCheck(), REM_GENERIC_FAILURE);  // the mock still lists it
    EXPECT_EQ(pk.count("GetUpdates"), 2);
}

TEST(WSUSRequirement, ASearchedOneRunsElevatedAndPassesWhenNothingIsMissing)
{
    lktest::PackageKitPeer pk(R"({"updates": []})");
    auto info = policy("41#20");
    RqmtWSUS* r = wsus(*info);
    ASSERT_NE(r, nullptr);
    int module = -1;
    std::string text;
    EXPECT_EQ(r->getCheckProcModuleInfo(module, text), 0);
    EXPECT_EQ(module, RQMT_MODULE_ELEVATED);
    module = -1;
    EXPECT_EQ(r->getRemProcModuleInfo(module, text), 0);
    EXPECT_EQ(module, RQMT_MODULE_ELEVATED);
    EXPECT_EQ(r->doCheck(), REM_SUCCESS);
    EXPECT_EQ(r->status, RQMT_STATUS_PASSED);
    EXPECT_FALSE(r->search.session);
    EXPECT_EQ(r->doRemediate(), REM_WSUS_SEARCH_FAILURE);
    EXPECT_EQ(r->remInstMandatory(), "rem_inst_mandatory_win_update");
    EXPECT_EQ(r->remInstManual(), "rem_inst_auto_win_update");

    auto empty = policy("");
    EXPECT_EQ(wsus(*empty)->doCheck(), REM_GENERIC_FAILURE);
}

TEST(WSUSRequirement, SilentInstallationOutcomes)
{
    struct Case {
        const char* scenario;
        int result;
        const char* installed;  // the install call, "" for none
    } cases[] = {
        {R"({})", REM_SUCCESS, R"(UpdatePackages 2 ["openssl;3.0.11;amd64;d", "tzdata;2024a;all;d"])"},
        {R"({"fail_download": ["tzdata;2024a;all;d"]})", REM_GENERIC_FAILURE,
         R"(UpdatePackages 2 ["openssl;3.0.11;amd64;d"])"},
        {R"({"restart": "tzdata;2024a;all;d"})", REM_REBOOT_REQUIRED, "UpdatePackages 2 ["},
        {R"({"fail_install": true})", REM_GENERIC_FAILURE, "UpdatePackages 2 ["},
        {R"({"fail_download": ["openssl;3.0.11;amd64;d", "tzdata;2024a;all;d"]})", REM_GENERIC_FAILURE, ""},
        {R"({"refuse": ["UpdatePackages"]})", REM_GENERIC_FAILURE, ""},
    };
    lktest::capture_log();
    for (const Case& c : cases) {
        std::string scenario = c.scenario;
        scenario.insert(1, std::string(R"("updates": [)") + kTwo + "]" + (scenario.size() > 2 ? ", " : ""));
        lktest::PackageKitPeer pk(scenario);
        auto info = policy("5#4");
        RqmtWSUS* r = wsus(*info);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->doCheck(), REM_GENERIC_FAILURE);
        EXPECT_EQ(r->doRemediate(), c.result) << scenario;
        std::string calls = pk.calls();
        if (*c.installed)
            EXPECT_NE(calls.find(c.installed), std::string::npos) << scenario << "\n" << calls;
        else
            EXPECT_EQ(calls.find("UpdatePackages 2 "), std::string::npos) << scenario << "\n" << calls;
    }
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Update time zone data (tzdata 2024a) failed to download"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Reboot required for one of the updates"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "WSUS download/install update failed - Error text: ERR_WITH_DOWNLOAD, "
                                             "Return value: 0x80070005, Error code: 16"));
    qx_log_free();
}

// The desktop's update program, started as the session's user; what a new
// search still lists afterwards was not installed.
class WSUSWizard : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(lktest::private_run()); }
    void SetUp() override
    {
        chmod(root_.path().c_str(), 0755);
        root_.mkdirs("/usr/bin");
        lktest::logind_session("4", 65534);
        lktest::capture_log();
    }
    void TearDown() override { qx_log_free(); }
    void install_updater()
    {
        const std::string program = root_ / "/usr/bin/gnome-software";
        lktest::write_file(program, "#!/bin/sh\nid -u > " + root_ / "/var/tmp/wizard" + "\necho \"$@\" >> " +
                                        root_ / "/var/tmp/wizard" + "\n");
        chmod(program.c_str(), 0755);
    }
    int remediate(const std::string& scenario)
    {
        lktest::PackageKitPeer pk(scenario);
        auto info = policy("9#4");
        RqmtWSUS* r = wsus(*info);
        EXPECT_EQ(r->doCheck(), REM_GENERIC_FAILURE);
        EXPECT_TRUE(r->search.showWizard);
        return r->doRemediate();
    }
    lktest::LukovaRoot root_;
};

TEST_F(WSUSWizard, TheUserInstallsThroughTheDesktopProgram)
{
    install_updater();
    struct Case {
        const char* after;
        int result;
    } cases[] = {
        {R"("updates_later": [])", REM_SUCCESS},
        {R"("updates_later": [[7, "tzdata;2024a;all;d", "time zone data"]])", REM_GENERIC_FAILURE},
        // Prepared by the program for the next start.
        {R"("updates_later": [)" "[8, \"openssl;3.0.11;amd64;d\", \"x\"]], "
         R"("prepared": ["openssl;3.0.11;amd64;d"])",
         REM_REBOOT_REQUIRED},
    };
    for (const Case& c : cases) {
        unlink((root_ / "/var/tmp/wizard").c_str());
        EXPECT_EQ(remediate(std::string(R"({"updates": [)") + kTwo + "], " + c.after + "}"), c.result) << c.after;
        EXPECT_EQ(lktest::read_file(root_ / "/var/tmp/wizard"), "65534\n--mode=updates\n");
    }
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Update time zone data (tzdata 2024a) failed to install"));
}

TEST_F(WSUSWizard, NoDesktopProgramIsAFailedWizard)
{
    EXPECT_EQ(remediate(std::string(R"({"updates": [)") + kTwo + "]}"), REM_NETWORK_ERROR);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "WSUS update failed - Error text: ERR_RUNWIZARD, Return value: "
                                             "0x80070002, Error code: 8"));
}

// What the elevated process reports, the user's process reads back, and
// reports to the server again the same.
TEST(WSUSDetails, TheReportCarriesTheSearchBetweenTheProcesses)
{
    lktest::PackageKitPeer pk(R"({"updates": [[8, "a;1;amd64;d", "Fix <CVE> & \"quotes\" 'too'"],
                                              [7, "b;2;all;d", "plain"]]})");
    auto elevated = policy("5#4");
    RqmtWSUS* found = wsus(*elevated);
    ASSERT_EQ(found->doCheck(), REM_GENERIC_FAILURE);
    std::string package;
    found->genRqmtReport(package);
    EXPECT_NE(package.find("<status>0</status><req_error>Updates available for installation</req_error>"
                           "<req_description><wsus_text>Missing windows updates: 2</wsus_text><wsus_text>Fix "
                           "&lt;CVE&gt; &amp; &quot;quotes&quot; &#39;too&#39; (a 1)</wsus_text>"),
              std::string::npos)
        << package;
    int rc = -1;
    lktest::write_file("/tmp/wsus-report.xml", "<report>" + package + "</report>");
    lktest::run("xmllint --noout /tmp/wsus-report.xml 2>&1", &rc);
    EXPECT_EQ(rc, 0) << package;
    unlink("/tmp/wsus-report.xml");

    auto user = policy("5#4");
    ASSERT_EQ(user->UpdateRqmtReport(10, "<report>" + package + "</report>"), 0);
    RqmtWSUS* read = wsus(*user);
    EXPECT_EQ(read->result, REM_GENERIC_FAILURE);
    EXPECT_EQ(read->search.titles, found->search.titles);
    EXPECT_EQ(read->search.errorText, "Updates available for installation");
    std::string again;
    read->genRqmtReport(again);
    EXPECT_EQ(again, package);
}

TEST(WSUSDetails, WhatIsReadFromTheElements)
{
    lktest::capture_log();
    RqmtWSUS r;
    r.path = "5#4";
    EXPECT_TRUE(r.parseAdditionalDetails("<req_description><wsus_text>Missing windows updates: 3</wsus_text>"
                                         "<wsus_text>one</wsus_text><wsus_text>two</wsus_text></req_description>"));
    EXPECT_EQ(r.search.titles, (std::list<std::string>{"one", "two"}));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Mismatching counts: expected 3, found 2"));

    EXPECT_FALSE(r.parseAdditionalDetails("<req_description><wsus_text>3 missing</wsus_text></req_description>"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Invalid wsus_text string: 3 missing"));
    EXPECT_FALSE(r.parseAdditionalDetails("<req_description><other>x</other></req_description>"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "req_description with no wsus_text"));
    EXPECT_FALSE(r.parseAdditionalDetails("<req_error></req_error>"));
    EXPECT_FALSE(r.parseAdditionalDetails("<something>else</something>"));
    EXPECT_EQ(r.search.titles, (std::list<std::string>{"one", "two"}));

    EXPECT_TRUE(r.parseAdditionalDetails("<req_error>a &lt;b&gt; text</req_error>"));
    EXPECT_EQ(r.search.errorText, "a <b> text");
    std::string report;
    r.appendAdditionalDetails(report);
    EXPECT_EQ(report.rfind("<req_error>a &lt;b&gt; text</req_error>", 0), 0u) << report;
    qx_log_free();
}

}  // namespace
