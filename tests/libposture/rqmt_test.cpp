// Requirements: pass or fail from the checks and the criteria, the retry
// loop of remediation, status reports of the elevated process, and the
// package element.
#include "libposture/Rqmt.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "libposture/OpswatReload.h"
#include "libposture/RemediationResult.h"
#include "libtavcommon/tinyxml_setup.h"
#include "support/log_records.h"

namespace {

// A condition with scripted answers that notes every run in a shared trace.
class Scripted : public Check {
public:
    Scripted(const std::string& checkId, std::string* trace, std::deque<int> answers = {1})
        : Check(ccRegistry), trace_(trace), answers_(std::move(answers)) {
        id = checkId;
        checkXml = "<check><id>" + checkId + "</id></check>";
    }
    int doCheck() override {
        *trace_ += id + " ";
        int a = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
        return a;
    }
    bool isDynamic() override { return dynamic; }
    bool dynamic = false;

private:
    std::string* trace_;
    std::deque<int> answers_;
};

// A requirement whose remediation answers from a script and whose waits are
// only noted.
class Remediable : public Rqmt {
public:
    explicit Remediable(std::deque<int> results) : Rqmt(RQMT_LOCAL_CHECK), results_(std::move(results)) {}
    int doRemediate() override {
        int r = results_.front();
        if (results_.size() > 1) results_.pop_front();
        ++remediations;
        return r;
    }
    std::vector<int> pauses;
    int remediations = 0;

protected:
    void pause(int seconds) override { pauses.push_back(seconds); }

private:
    std::deque<int> results_;
};

Scripted* add(Rqmt& r, const std::string& id, std::string* trace, std::deque<int> answers = {1})
{
    auto* c = new Scripted(id, trace, std::move(answers));
    r.checks.push_back(c);
    return c;
}

TEST(Rqmt, WithoutChecksItPasses)
{
    lktest::capture_log();
    Rqmt r(RQMT_DEFAULT);
    EXPECT_EQ(r.status, RQMT_STATUS_NOT_CHECKED);
    EXPECT_EQ(r.result, REM_GENERIC_FAILURE);
    EXPECT_EQ(r.doCheck(), 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.status, RQMT_STATUS_PASSED);
    EXPECT_TRUE(r.checked);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "check list is empty."));
}

TEST(Rqmt, AllChecksInOrderStopAtTheFirstFailure)
{
    lktest::capture_log();
    std::string trace;
    Rqmt r(RQMT_DEFAULT);
    r.name = "av";
    add(r, "A", &trace);
    Scripted* b = add(r, "B", &trace, {0});
    Scripted* c = add(r, "C", &trace);
    c->status = 1;  // a stale status from an earlier pass is cleared
    EXPECT_EQ(r.doCheck(), REM_GENERIC_FAILURE);
    EXPECT_EQ(trace, "A B ");
    EXPECT_EQ(b->status, 0);
    EXPECT_EQ(c->status, -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "check result for <check><id>B</id></check> failed"));
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Checking rqmt, [av]:Optional"));
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "check result of rqmt, [av]:FAILED"));
}

TEST(Rqmt, CriteriaRunOnlyTheChecksTheyReach)
{
    struct Case {
        const char* criteria;
        std::deque<int> a, b, c;
        int result;
        const char* trace;
    };
    const Case cases[] = {
        {"A | B", {1}, {1}, {1}, 0, "A "},
        {"A | B", {0}, {1}, {1}, 0, "A B "},
        {"A & B", {0}, {1}, {1}, REM_GENERIC_FAILURE, "A "},
        {"!A & (C | B)", {0}, {1}, {0}, 0, "A C B "},
        {"B&A&A", {1}, {1}, {1}, 0, "B A A "},  // a check named twice runs twice
        {"A | B", {-2}, {0}, {1}, REM_GENERIC_FAILURE, "A B "},
    };
    for (const auto& c : cases) {
        std::string trace;
        Rqmt r(RQMT_DEFAULT);
        r.criteria = c.criteria;
        add(r, "A", &trace, c.a);
        add(r, "B", &trace, c.b);
        add(r, "C", &trace, c.c);
        EXPECT_EQ(r.doCheck(), c.result) << c.criteria;
        EXPECT_EQ(trace, c.trace) << c.criteria;
    }
}

TEST(Rqmt, BadCriteriaFailTheRequirement)
{
    struct Case {
        const char* criteria;
        std::deque<int> a;
        const char* log;
        const char* trace;
    };
    const Case cases[] = {
        {"A B", {1}, "invalid criteria syntax: (A B).", ""},
        {"A & Z", {1}, "check criteria evaluation failed.", "A "},
        {"(A", {1}, "invalid criteria syntax: ((A).", ""},
    };
    for (const auto& c : cases) {
        lktest::capture_log();
        std::string trace;
        Rqmt r(RQMT_DEFAULT);
        r.criteria = c.criteria;
        add(r, "A", &trace, c.a);
        EXPECT_EQ(r.doCheck(), REM_GENERIC_FAILURE) << c.criteria;
        EXPECT_EQ(trace, c.trace) << c.criteria;
        EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, c.log)) << c.criteria;
    }
    // An unknown operand that the evaluation never reaches does no harm.
    std::string trace;
    Rqmt r(RQMT_DEFAULT);
    r.criteria = "A | Z";
    add(r, "A", &trace, {1});
    EXPECT_EQ(r.doCheck(), 0);
}

TEST(Rqmt, ElevationIsNotedFromEitherPath)
{
    for (const char* criteria : {"", "A"}) {
        std::string trace;
        Rqmt r(RQMT_DEFAULT);
        r.criteria = criteria;
        add(r, "A", &trace, {-2, 1});
        r.doCheck();
        EXPECT_TRUE(r.needsElevation) << criteria;
        r.doCheck();
        EXPECT_FALSE(r.needsElevation) << criteria;  // cleared by the next evaluation
    }
}

TEST(Rqmt, StatusFollowsEnforcement)
{
    struct Case {
        int enforcement;
        int check;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, 2, "Mandatory"}, {1, 0, 1, "Optional"}, {2, 0, 1, "Audit"},
        {0, 1, 0, "Mandatory"}, {5, 0, 1, "Unknown"},
    };
    for (const auto& c : cases) {
        std::string trace;
        Rqmt r(RQMT_DEFAULT);
        r.enforcement = c.enforcement;
        add(r, "A", &trace, {c.check});
        r.doCheck();
        EXPECT_EQ(r.status, c.status) << c.enforcement;
        EXPECT_EQ(r.enforcementText(), c.text);
    }
    Rqmt r(RQMT_DEFAULT);
    r.enforcement = RQMT_MANDATORY;
    EXPECT_EQ(r.setResult(REM_UNTRUSTED_NOT_EVALUATED), REM_UNTRUSTED_NOT_EVALUATED);
    EXPECT_EQ(r.status, RQMT_STATUS_FAILED_MANDATORY);
    EXPECT_TRUE(r.checked);
}

TEST(Rqmt, RemediationRetries)
{
    struct Case {
        int retry;
        std::deque<int> checks;    // the requirement's check answers, in turn
        std::deque<int> results;   // the remediation's results, in turn
        int expect;
        int remediations;
        std::vector<int> pauses;
    };
    const Case cases[] = {
        {0, {0}, {REM_GENERIC_FAILURE}, REM_GENERIC_FAILURE, 1, {}},
        {2, {0}, {REM_GENERIC_FAILURE}, REM_GENERIC_FAILURE, 3, {5, 5}},
        {2, {0}, {REM_ACCESS_DENIED}, REM_ACCESS_DENIED, 1, {}},             // definite: no retry
        {2, {0}, {REM_REBOOT_REQUIRED}, REM_REBOOT_REQUIRED, 3, {5, 5}},     // not definite
        {2, {0, 1}, {REM_GENERIC_FAILURE}, REM_SUCCESS, 1, {}},              // passes after the first try
        {2, {0, 0, 1}, {REM_LAUNCHED}, REM_LAUNCHED, 2, {5}},
        {2, {1}, {REM_GENERIC_FAILURE}, REM_SUCCESS, 0, {}},                 // nothing to do
        {-1, {0}, {REM_GENERIC_FAILURE}, REM_GENERIC_FAILURE, 1, {}},
    };
    for (const auto& c : cases) {
        std::string trace;
        Remediable r(c.results);
        r.remediationRetry = c.retry;
        r.remediationDelay = 5;
        add(r, "A", &trace, c.checks);
        EXPECT_EQ(r.doSingleRemediate(""), c.expect) << c.retry << " " << std::hex << c.results.front();
        EXPECT_EQ(r.remediations, c.remediations) << c.retry;
        EXPECT_EQ(r.attempts, c.remediations - 1);
        EXPECT_EQ(r.pauses, c.pauses) << c.retry;
    }
}

TEST(Rqmt, RemediationLogAndReloadFlags)
{
    lktest::capture_log();
    std::string trace;
    Remediable r({REM_GENERIC_FAILURE});
    r.name = "Patch";
    r.id = "7";
    r.remediationRetry = 2;
    r.remediationDelay = 9;
    add(r, "A", &trace, {0})->sdkBacked = true;
    g_reloadOpswatProducts = g_reloadOpswatApplications = false;
    r.doSingleRemediate("");
    EXPECT_TRUE(g_reloadOpswatProducts);
    EXPECT_TRUE(g_reloadOpswatApplications);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Initiating remediation for rqmt [name : Patch id: 7, try 3, total retry "
                                            "2, retry interval=9] "));
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Remediation: Result: Generic Failure.."));

    Rqmt plain(RQMT_DEFAULT);
    EXPECT_EQ(plain.remediate(), REM_GENERIC_FAILURE);
    EXPECT_EQ(plain.attempts, 0);
    EXPECT_EQ(plain.result, REM_GENERIC_FAILURE);  // a remediation alone leaves the result
}

class StatusReport : public ::testing::Test {
protected:
    StatusReport() : r(RQMT_DEFAULT) {
        r.id = "12";
        r.enforcement = RQMT_MANDATORY;
        a = add(r, "a1", &trace);
        b = add(r, "b1", &trace);
    }
    int apply(const std::string& xml) {
        doc.Clear();
        doc.Parse(xml.c_str());
        return r.UpdateStatus(doc.RootElement());
    }
    std::string trace;
    Rqmt r;
    Scripted* a;
    Scripted* b;
    TiXmlDocument doc;
};

TEST_F(StatusReport, AppliesItsOwnPackage)
{
    lktest::capture_log();
    EXPECT_EQ(apply("<package><id>12</id><status>0</status><check><chk_id>b1</chk_id><chk_status>0</chk_status>"
                    "</check><check><chk_id>a1</chk_id><chk_status>1</chk_status></check><note>x</note></package>"),
              0);
    EXPECT_EQ(r.result, REM_GENERIC_FAILURE);
    EXPECT_EQ(r.status, RQMT_STATUS_FAILED_MANDATORY);
    EXPECT_EQ(a->status, 1);
    EXPECT_EQ(b->status, 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "Ignored tag: (note) in report package."));

    EXPECT_EQ(apply("<package><status>1</status><id>12</id></package>"), 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.status, RQMT_STATUS_PASSED);
}

TEST_F(StatusReport, ForeignOrMalformedPackages)
{
    struct Case {
        const char* xml;
        int rc;
    };
    const Case cases[] = {
        {"<package><id>13</id><status>1</status></package>", 0},
        {"<package><status>1</status></package>", 0},
        {"<package><id>12</id><status>2</status></package>", -1},
        {"<package><id>12</id><check><chk_id>zz</chk_id><chk_status>1</chk_status></check></package>", -1},
        {"<package><id>12</id><check><chk_id>a1</chk_id><chk_status>-2</chk_status></check></package>", -1},
    };
    for (const auto& c : cases) {
        lktest::capture_log();
        r.result = 77;
        r.status = RQMT_STATUS_NOT_CHECKED;
        r.checked = false;
        EXPECT_EQ(apply(c.xml), c.rc) << c.xml;
        EXPECT_EQ(r.result, 77) << c.xml;
        EXPECT_EQ(r.status, RQMT_STATUS_NOT_CHECKED) << c.xml;
        EXPECT_FALSE(r.checked) << c.xml;
    }
    lktest::capture_log();
    apply("<package><id>12</id><status>yes</status></package>");
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "unknown status value (yes) in package (12)"));
}

int g_changed = 0;
void* g_context = nullptr;
void onChange(int id, void* context)
{
    g_changed = id;
    g_context = context;
}

TEST(Rqmt, DynamicChecksReportThroughTheRequirement)
{
    std::string trace;
    Rqmt r(RQMT_USB_BLOCK);
    r.id = "31";
    Scripted* usb = add(r, "u", &trace);
    usb->dynamic = true;
    Scripted* other = add(r, "o", &trace);
    EXPECT_TRUE(r.isDynamic());
    int context = 0;
    r.setDynamicCallback(&onChange, &context);
    ASSERT_NE(usb->dynamicCallback, nullptr);
    EXPECT_EQ(other->dynamicCallback, nullptr);

    usb->status = 0;  // a device arrived
    usb->dynamicCallback(usb->id, usb->dynamicContext);
    EXPECT_EQ(g_changed, 31);
    EXPECT_EQ(g_context, &context);
    EXPECT_EQ(r.result, REM_GENERIC_FAILURE);

    usb->status = 1;
    usb->dynamicCallback(usb->id, usb->dynamicContext);
    EXPECT_EQ(r.result, 0);

    g_changed = 0;
    usb->dynamicCallback("nope", usb->dynamicContext);
    EXPECT_EQ(g_changed, 0);
}

// ---- the package element ------------------------------------------------------

TEST(Rqmt, ReadsThePackage)
{
    lktest::capture_log();
    TiXmlDocument doc;
    doc.Parse("<package><id>5</id><name>Antivirus</name><version>2</version><description>Keep it on</description>"
              "<type>14</type><path>%SYSTEM%</path><size>1024</size><action>run</action>"
              "<criteria>r1 | f1</criteria><optional>0</optional><remediation_retry>3</remediation_retry>"
              "<remediation_delay>10</remediation_delay><remediation_type>1</remediation_type>"
              "<severity>4</severity><vendorId>v</vendorId><productId>p</productId><empty/><odd>x</odd>"
              "<check><id>r1</id><category>1</category><type>101</type></check>"
              "<check><id>s1</id><category>7</category></check>"
              "<check><id>f1</id><category>2</category><type>204</type></check>"
              "<cmd><id>1</id><filepath>fix.exe</filepath></cmd></package>");
    Rqmt r(RQMT_USB_BLOCK);
    EXPECT_TRUE(r.populateData(doc.RootElement()->FirstChild()));
    EXPECT_EQ(r.id, "5");
    EXPECT_EQ(r.name, "Antivirus");
    EXPECT_EQ(r.version, "2");
    EXPECT_EQ(r.description, "Keep it on");
    EXPECT_EQ(r.path, "%SYSTEM%");
    EXPECT_EQ(r.size, 1024);
    EXPECT_EQ(r.action, "run");
    EXPECT_EQ(r.criteria, "r1 | f1");
    EXPECT_EQ(r.enforcement, RQMT_MANDATORY);
    EXPECT_EQ(r.remediationRetry, 3);
    EXPECT_EQ(r.remediationDelay, 10);
    EXPECT_EQ(r.remediationType, 1);
    EXPECT_EQ(r.severity, 4);
    EXPECT_EQ(r.vendorId, "v");
    EXPECT_EQ(r.productId, "p");
    ASSERT_EQ(r.checks.size(), 2u);  // category 7 has no class
    EXPECT_EQ(r.checks.front()->id, "r1");
    EXPECT_EQ(r.checks.front()->category, ccRegistry);
    EXPECT_EQ(r.checks.front()->packageSize, 1024);
    EXPECT_EQ(r.checks.front()->checkXml, "<check><id>r1</id><category>1</category><type>101</type></check>");
    EXPECT_EQ(r.checks.back()->type, 204);
    ASSERT_EQ(r.cmds.size(), 1u);
    EXPECT_EQ(r.cmds.front()->filepath, "fix.exe");
    EXPECT_EQ(r.preRemMsg, "IT policy prohibits the use of USB storage devices.");
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Invalid check category: (7)."));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Unexpected requirement tag: (odd)."));
    EXPECT_FALSE(lktest::logged(QX_LOG_WARN, "Unexpected requirement tag: (empty)."));

    // Defaults of the constructor.
    Rqmt d(RQMT_DEFAULT);
    EXPECT_EQ(d.enforcement, RQMT_OPTIONAL);
    EXPECT_EQ(d.attempts, -1);
    EXPECT_TRUE(d.preRemMsg.empty());
}

TEST(Rqmt, ProcessModulesAndNames)
{
    struct Case {
        int checkType;
        int module;
    };
    for (const Case& c : {Case{902, 1}, Case{903, 1}, Case{1002, 1}, Case{901, 0}, Case{101, 0}}) {
        std::string trace;
        Rqmt r(RQMT_DEFAULT);
        add(r, "A", &trace)->type = c.checkType;
        int module = -1;
        std::string info = "x";
        EXPECT_EQ(r.getCheckProcModuleInfo(module, info), 0);
        EXPECT_EQ(module, c.module) << c.checkType;
        EXPECT_TRUE(info.empty());
    }
    const char* kinds[] = {"Unknown", "File", "Link", "Check", "AMDef", "Unknown", "Unknown", "ASDef", "WinUpdate",
                           "Launch", "WSUS", "PMUpdate", "PMEnable", "PMActivateGUI", "USBBlock", "Default",
                           "AppUninstall", "AppKill", "FWEnable", "AMEnable", "Unknown"};
    for (int t = 0; t <= 20; ++t) EXPECT_EQ(Rqmt::remediationKindName(t), kinds[t]) << t;

    Rqmt r(RQMT_DEFAULT);
    EXPECT_EQ(r.remInstMandatory(), "rem_inst_mandatory_download");
    EXPECT_EQ(r.remInstOptional(), "rem_inst_optional_download");
    EXPECT_EQ(r.remInstManual(), "rem_inst_unknown");
}

}  // namespace
