// The requirement kinds whose remediation does not act on the machine: the
// file to fetch handed on, the web page opened in the browser the registry
// names (a copy of the child probe, whose argument vector is read back from
// /proc), and the local check's message.
#include "libposture/RqmtDist.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libcommon/qx_process.h"
#include "libposture/PostureInfo.h"
#include "libposture/RemediationResult.h"
#include "libposture/RqmtLaunchProg.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/processes.h"
#include "support/reg_import.h"

namespace {

using Strings = std::vector<std::string>;

// Builds requirements by number through the PostureInfo factory and checks the result each
// remediation returns and the address it leaves. The made helper casts the factory's raw pointer
// to the wanted class and takes ownership; an object of another class is deleted and null comes
// back. The link test also needs the machine root, then a browser copied into it and registered,
// before a remediation can succeed.
template <class T>
std::unique_ptr<T> made(int type)
{
    Rqmt* r = PostureInfo::createRqmtObj(type);
    T* t = dynamic_cast<T*>(r);
    if (t == nullptr) delete r;
    return std::unique_ptr<T>(t);
}

TEST(DistRqmt, EachKindHasItsClassAndInstructions)
{
    struct Case {
        int type;
        std::string mandatory, optional, manual;
    } cases[] = {
        {1, "rem_inst_mandatory_download", "rem_inst_optional_download", "rem_inst_unknown"},
        {2, "rem_inst_mandatory_download", "rem_inst_optional_download", "rem_inst_auto_launch_url"},
        {3, "rem_inst_mandatory_download", "rem_inst_optional_download", "rem_inst_unknown"},
        {9, "rem_inst_mandatory_launch", "rem_inst_optional_launch", "rem_inst_auto_launch_prog"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Rqmt> r(PostureInfo::createRqmtObj(c.type));
        ASSERT_TRUE(r) << c.type;
        EXPECT_EQ(r->type, c.type);
        EXPECT_EQ(r->remInstMandatory(), c.mandatory) << c.type;
        EXPECT_EQ(r->remInstOptional(), c.optional) << c.type;
        EXPECT_EQ(r->remInstManual(), c.manual) << c.type;
    }
    // Kinds 1 and 3 have the same three instruction texts, so only the cast inside made tells
    // their classes apart.
    EXPECT_TRUE(made<RqmtFileDist>(1));
    EXPECT_TRUE(made<RqmtLinkDist>(2));
    EXPECT_TRUE(made<RqmtLocalChk>(3));
    EXPECT_TRUE(made<RqmtLaunchProg>(9));
}

TEST(DistRqmt, TheFileToFetchIsHandedOn)
{
    auto r = made<RqmtFileDist>(1);
    // The old address shows that doRemediate writes the field even when path is empty; otherwise a
    // cleared field would look like an untouched one.
    r->remediationUrl = "stale";
    EXPECT_EQ(r->doRemediate(), REM_ASYNC_DOWNLOAD);
    EXPECT_EQ(r->remediationUrl, "");
    r->path = "https://kova.example.test/files/fix.exe?x=1&y=2";
    EXPECT_EQ(r->remediate(), REM_ASYNC_DOWNLOAD);
    EXPECT_EQ(r->remediationUrl, r->path);
    // Handing the address on through remediate() is not counted as an attempt.
    EXPECT_EQ(r->attempts, 0);
}

TEST(DistRqmt, ALocalCheckOnlyHasItsMessage)
{
    auto r = made<RqmtLocalChk>(3);
    // The path names a program that only fails, yet the result stays the same on three calls in a
    // row.
    r->path = "/bin/false";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r->doRemediate(), REM_MESSAGE_ONLY);
    EXPECT_EQ(r->remediationUrl, "");
    EXPECT_EQ(remediationResultText(REM_MESSAGE_ONLY), "The remediation has only a message to user.");
}

class LinkRqmt : public ::testing::Test {
protected:
    void SetUp() override { lktest::capture_log(); }
    void TearDown() override { qx_log_free(); }
    lktest::LukovaRoot root_;
};

TEST_F(LinkRqmt, OpensThePageInTheRegisteredBrowser)
{
    auto r = made<RqmtLinkDist>(2);
    r->path = "https://remedy.example.test/fix?a=1&b=\"two words\" --kiosk";
    // No browser is registered.
    EXPECT_EQ(r->doRemediate(), REM_LINK_FAILED);
    EXPECT_EQ(remediationResultText(REM_LINK_FAILED), "Failed on link remediation.");

    std::string browser = root_ / "/opt/Browser/lk-browser";
    lktest::copy_program(CHILD_PROBE, browser);
    // Without the C++ and registry escapes the command reads "browser" "%1", with %1 as the place
    // of the address.
    lktest::import_reg_text("Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\http\\shell\\open\\command]\n"
                            "@=\"\\\"" + browser + "\\\" \\\"%1\\\"\"\n");
    EXPECT_EQ(r->doRemediate(), REM_SUCCESS);
    uint32_t pid = 0;
    // The process may show up under its name only after doRemediate has returned, so the lookup is
    // repeated. A pid is taken only when exactly one process has the name.
    ASSERT_TRUE(lktest::wait_until([&] {
        qx_list* list = qx_find_processes_by_name("lk-browser");
        if (list != nullptr && qx_list_length(list) == 1) pid = static_cast<qx_process_info*>(qx_list_nth(list, 0))->pid;
        qx_list_free(list, qx_free);
        return pid != 0;
    }));
    // The whole address as one argument: its quotes and blanks start no
    // option of the browser.
    EXPECT_EQ(lktest::started_cmdline(static_cast<pid_t>(pid)), (Strings{browser, "", r->path}));
    // The browser is a process of its own, which the test has to end itself.
    qx_process_kill(pid);
}

}  // namespace
