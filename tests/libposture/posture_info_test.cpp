// Posture policies from XML fixtures (well-formed by xmllint) into the
// requirement lists, by check mode and for the monitor.
#include "libposture/PostureInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "libposture/RemediationResult.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace {

std::string fixture(const std::string& name)
{
    return lktest::read_file(std::string(LUKOVA_TEST_DATA) + "/policies/" + name);
}

// xmllint's verdict on a text; a bare list of header elements is checked
// inside a root of its own.
bool wellFormed(const std::string& xml, bool bare = false)
{
    int rc = -1;
    std::string text = bare ? "<r>" + xml + "</r>" : xml;
    lktest::run("printf '%s' " + lktest::shell_quote(text) + " | xmllint --noout - 2>/dev/null", &rc);
    return rc == 0;
}

std::string ids(const std::list<Rqmt*>& list)
{
    std::string out;
    for (const Rqmt* r : list) out += r->id + " ";
    return out;
}

std::string unwrap(std::string xml)
{
    xml.erase(0, xml.find('>') + 1);
    xml.erase(xml.rfind("</dovivuzededar>"));
    return xml;
}

std::vector<int> g_reports;
void onReport(int id, void* context)
{
    g_reports.push_back(id);
    EXPECT_EQ(context, &g_reports);
}

TEST(PostureInfo, ParsesAWrappedPolicy)
{
    std::string xml = fixture("mixed.xml");
    ASSERT_TRUE(wellFormed(xml));
    lktest::capture_log();
    PostureInfo info(nullptr, nullptr);
    EXPECT_TRUE(info.PopulateData(xml, false));
    EXPECT_EQ(info.version, "1.3");
    EXPECT_EQ(info.encryption, "0");
    EXPECT_EQ(info.key, "k-1234");
    // 5 is periodic and goes to the monitor; 7, 8, 9 and the empty package
    // make no requirement.
    EXPECT_EQ(ids(info.rqmtList), "1 2 3 4 6 10 ");
    EXPECT_TRUE(info.hasPeriodicRqmts);
    EXPECT_TRUE(info.monitorRqmtList.empty());
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Invalid requirement type: (5)"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Invalid requirement type: (6)"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Invalid requirement type: (0)"));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Unexpected posture header tag (server)"));

    Rqmt* first = info.rqmtList.front();
    EXPECT_EQ(first->type, RQMT_DEFAULT);
    EXPECT_EQ(Rqmt::remediationKindName(first->type), "Default");
    EXPECT_EQ(first->enforcement, RQMT_OPTIONAL);  // no "optional" element
    ASSERT_EQ(first->checks.size(), 2u);
    EXPECT_EQ(first->checks.front()->param, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kova  Test\\Value");
    Rqmt* launch = *std::next(info.rqmtList.begin(), 4);
    EXPECT_EQ(launch->type, RQMT_LAUNCH_PROG);
    EXPECT_EQ(launch->remediationRetry, 2);
    EXPECT_EQ(launch->cmds.front()->filepath, "Fix/fix.exe");
}

TEST(PostureInfo, WrappedAndBareGiveTheSameRequirements)
{
    std::string wrapped = fixture("mixed.xml");
    std::string bare = unwrap(wrapped);
    ASSERT_TRUE(wellFormed(bare, true));
    PostureInfo a(nullptr, nullptr);
    PostureInfo b(nullptr, nullptr);
    EXPECT_TRUE(a.PopulateData(wrapped, false));
    EXPECT_TRUE(b.PopulateData(bare, false));
    EXPECT_EQ(ids(a.rqmtList), ids(b.rqmtList));
    EXPECT_EQ(b.key, "k-1234");
    auto pa = a.rqmtList.begin();
    for (Rqmt* r : b.rqmtList) EXPECT_EQ(r->packageXml, (*pa++)->packageXml);

    // A declaration or comments before the wrapper leave the policy what it is.
    for (const std::string& lead : {std::string("<?xml version=\"1.0\"?>\n"), std::string("<!-- policy -->"),
                                    std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- a --><!-- b -->")}) {
        lktest::capture_log();
        PostureInfo c(nullptr, nullptr);
        ASSERT_TRUE(wellFormed(lead + wrapped));
        EXPECT_TRUE(c.PopulateData(lead + wrapped, false));
        EXPECT_EQ(ids(c.rqmtList), ids(a.rqmtList)) << lead;
        EXPECT_EQ(c.key, "k-1234");
        EXPECT_FALSE(lktest::logged(QX_LOG_WARN, "Unexpected posture header tag (dovivuzededar)"));
    }
}

TEST(PostureInfo, CheckModesSelectTheRequirements)
{
    struct Case {
        uint32_t mode;
        const char* ids;
    };
    // 3 and 10 hold a USB check (dynamic); 4 and 10 are audit requirements.
    const Case cases[] = {
        {POSTURE_STATIC_CHECK, "1 2 6 "},
        {POSTURE_DYNAMIC_CHECK, "3 "},
        {POSTURE_AUDIT, "4 10 "},
        {POSTURE_DYNAMIC_LISTEN, "3 10 "},
        {7, ""},
    };
    PostureInfo info(nullptr, nullptr);
    ASSERT_TRUE(info.PopulateData(fixture("mixed.xml"), false));
    for (const auto& c : cases) {
        info.checkMode = c.mode;
        info.resetCurrent();
        std::string walked;
        for (Rqmt* r = info.currentRqmt(); r != nullptr; r = info.currentRqmt()) {
            walked += r->id + " ";
            bool done = false;
            info.checkNextRqmt(done, false);
            EXPECT_EQ(done, info.currentRqmt() == nullptr);
        }
        EXPECT_EQ(walked, c.ids) << c.mode;
        std::string first = c.ids;
        first = first.substr(0, first.find(' '));
        Rqmt* f = info.firstInCheckMode();
        EXPECT_EQ(f == nullptr ? std::string() : f->id, first) << c.mode;
        EXPECT_EQ(info.countInCheckMode(), static_cast<uint32_t>(std::count(walked.begin(), walked.end(), ' ')));
    }
}

TEST(PostureInfo, DynamicListenKeepsOnlyDynamicRequirements)
{
    g_reports.clear();
    PostureInfo info(&onReport, &g_reports);
    info.checkMode = POSTURE_DYNAMIC_LISTEN;
    ASSERT_TRUE(info.PopulateData(fixture("mixed.xml"), false));
    EXPECT_EQ(ids(info.rqmtList), "3 10 ");

    // A device arrival seen by the USB check reaches the engine's report.
    Check* usb = info.rqmtList.front()->checks.front();
    ASSERT_NE(usb->dynamicCallback, nullptr);
    usb->status = csFailure;
    usb->dynamicCallback(usb->id, usb->dynamicContext);
    EXPECT_EQ(g_reports, std::vector<int>{3});
    EXPECT_EQ(info.rqmtList.front()->result, REM_GENERIC_FAILURE);

    std::string xml = fixture("static_only.xml");
    ASSERT_TRUE(wellFormed(xml, true));
    EXPECT_TRUE(info.PopulateData(xml, false));
    EXPECT_TRUE(info.rqmtList.empty());
    EXPECT_EQ(info.version, "2");
}

TEST(PostureInfo, MonitorPolicyKeepsThePeriodicRequirements)
{
    PostureInfo info(nullptr, nullptr);
    ASSERT_TRUE(info.PopulateData(fixture("static_only.xml"), false));
    EXPECT_EQ(ids(info.rqmtList), "21 22 ");
    EXPECT_FALSE(info.hasPeriodicRqmts);

    ASSERT_TRUE(info.PopulateData(fixture("mixed.xml"), true));
    EXPECT_EQ(ids(info.monitorRqmtList), "5 ");
    EXPECT_FALSE(info.hasPeriodicRqmts);
    EXPECT_EQ(ids(info.rqmtList), "21 22 ");  // the other list is left alone
    EXPECT_EQ(info.runMonitorChecks(), 0);
    EXPECT_TRUE(info.monitorRqmtList.front()->checked);

    // A second population of the same list replaces it.
    ASSERT_TRUE(info.PopulateData(fixture("mixed.xml"), false));
    EXPECT_EQ(ids(info.rqmtList), "1 2 3 4 6 10 ");
    EXPECT_EQ(ids(info.monitorRqmtList), "5 ");
}

TEST(PostureInfo, ChecksAPassAndItsOverallStatus)
{
    lktest::capture_log();
    PostureInfo info(nullptr, nullptr);
    ASSERT_TRUE(info.PopulateData(fixture("mixed.xml"), false));
    EXPECT_EQ(info.overallStatus(), 0);  // nothing checked yet

    // Static pass: 1 (optional) fails, its checks are not available here; 2
    // has no checks and passes; 6 passes.
    std::vector<bool> passed;
    bool done = false;
    while (!done) passed.push_back(info.checkNextRqmt(done, true));
    EXPECT_EQ(passed, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(info.overallStatus(), 1);

    EXPECT_TRUE(info.checkNextRqmt(done, true));
    EXPECT_TRUE(done);
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "check requested, but no more requirements left."));

    // A mandatory requirement that could not be evaluated is not compliant.
    (*std::next(info.rqmtList.begin()))->setResult(REM_UNTRUSTED_NOT_EVALUATED);
    EXPECT_EQ(info.overallStatus(), 2);
    // Audit requirements never count.
    info.rqmtList.front()->setResult(0);
    (*std::next(info.rqmtList.begin()))->setResult(0);
    for (Rqmt* r : info.rqmtList)
        if (r->enforcement == RQMT_AUDIT) r->setResult(REM_GENERIC_FAILURE);
    EXPECT_EQ(info.overallStatus(), 0);
}

TEST(PostureInfo, PackageTextsParseAgain)
{
    PostureInfo info(nullptr, nullptr);
    ASSERT_TRUE(info.PopulateData(fixture("mixed.xml"), false));
    for (Rqmt* r : info.rqmtList) {
        EXPECT_TRUE(wellFormed(r->packageXml)) << r->packageXml;
        PostureInfo again(nullptr, nullptr);
        ASSERT_TRUE(again.PopulateData(r->packageXml, false));
        ASSERT_EQ(again.rqmtList.size(), 1u);
        Rqmt* copy = again.rqmtList.front();
        EXPECT_EQ(copy->id, r->id);
        EXPECT_EQ(copy->type, r->type);
        EXPECT_EQ(copy->enforcement, r->enforcement);
        EXPECT_EQ(copy->criteria, r->criteria);
        EXPECT_EQ(copy->packageXml, r->packageXml);
        ASSERT_EQ(copy->checks.size(), r->checks.size());
        auto c = r->checks.begin();
        for (Check* k : copy->checks) {
            EXPECT_EQ(k->checkXml, (*c)->checkXml);
            EXPECT_EQ(k->param, (*c)->param);
            ++c;
        }
    }
}

TEST(PostureInfo, AMalformedPolicyYieldsNothing)
{
    std::string xml = fixture("mixed.xml");
    std::string nested;
    for (int i = 0; i < 200; ++i) nested += "<n>";
    nested += "<package><id>1</id><type>15</type></package>";
    for (int i = 0; i < 200; ++i) nested += "</n>";
    // Well formed but larger than a policy may be.
    std::string large = xml + "<!--" + std::string(4 * 1024 * 1024, 'x') + "-->";
    for (const std::string& text : {xml.substr(0, xml.size() / 2), std::string("<version>1</version><package>"),
                                    nested, large, std::string(""), std::string("   ")}) {
        lktest::capture_log();
        PostureInfo info(nullptr, nullptr);
        ASSERT_TRUE(info.PopulateData(fixture("static_only.xml"), false));
        EXPECT_FALSE(info.PopulateData(text, false)) << text.substr(0, 40);
        EXPECT_TRUE(info.rqmtList.empty()) << text.substr(0, 40);
        EXPECT_EQ(info.currentRqmt(), nullptr);
        bool refused = false;
        for (const auto& r : lktest::log_records())
            if (r.second.rfind("posture policy does not parse: ", 0) == 0) refused = true;
        EXPECT_TRUE(refused) << text.substr(0, 40);
    }
}

}  // namespace
