// The posture report and the monitor report of a policy with several
// requirement kinds, checked against a seeded registry and the files of a
// machine root, on a described machine with a host name of its own (a private
// UTS namespace): the exact text against a golden file, xmllint's verdict and
// what python's ElementTree reads from it; and the elevated process's status
// reports read back.
#include "libposture/PostureInfo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "libposture/RemediationResult.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/py_oracle.h"
#include "support/reg_import.h"

namespace {

std::string data(const std::string& name) { return lktest::read_file(std::string(LUKOVA_TEST_DATA) + "/" + name); }

bool wellFormed(const std::string& xml)
{
    int rc = -1;
    lktest::run("printf '%s' " + lktest::shell_quote(xml) + " | xmllint --noout - 2>/dev/null", &rc);
    return rc == 0;
}

std::string summary(const std::string& xml) { return py_oracle::run(data("report_summary.py"), xml); }

// The text the body produces in a child process, which may change its host
// name and caches without touching this one's.
std::string inChild(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        lktest::capture_log();  // the log's callback serves the thread that set it: ours now
        std::string text = body();
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

// The machine every report here is made on: Windows 10 as the product
// reads it, a host named "pc-a&b" and no domain.
void onDescribedHost(const lktest::LukovaRoot& root)
{
    lktest::write_file(root / "/etc/os-release", "LUKOVA_WINDOWS_VERSION=10.0.19045\nLUKOVA_WINDOWS_PRODUCT_INFO=48\n");
    const std::string host = "pc-a&b";
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(host.c_str(), host.size()) != 0) _exit(3);
}

std::string architectureCode()
{
    std::string m = lktest::run("uname -m");
    if (m == "x86_64\n") return "9";
    if (m == "aarch64\n") return "12";
    return "0";
}

Rqmt* byId(std::list<Rqmt*>& list, const std::string& id)
{
    for (Rqmt* r : list)
        if (r->id == id) return r;
    return nullptr;
}

Check* checkOf(Rqmt* r, const std::string& id)
{
    for (Check* c : r->checks)
        if (c->id == id) return c;
    return nullptr;
}

// A pass over report.xml on the machine of report.reg: 1 passes without
// checks, 2 fails on its file, 3 could not be evaluated (its condition is the
// elevated process's, which was not allowed), 4 passes by its rule's first
// operand, 5 is not checked in this mode.
void checkThePolicy(PostureInfo& info)
{
    for (const char* id : {"1", "2", "4"}) byId(info.rqmtList, id)->doCheck();
    Rqmt* three = byId(info.rqmtList, "3");
    checkOf(three, "p1")->status = csNeedsElevation;
    three->setResult(REM_UNTRUSTED_NOT_EVALUATED);
}

class PostureReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        lktest::import_reg_file(std::string(LUKOVA_TEST_DATA) + "/report.reg");
        lktest::capture_log();
    }
    lktest::LukovaRoot root_;
};

TEST_F(PostureReport, MatchesTheGoldenReport)
{
    std::string report = inChild([&] {
        onDescribedHost(root_);
        PostureInfo info(nullptr, nullptr);
        if (!info.PopulateData(data("policies/report.xml"), false)) return std::string("policy refused");
        checkThePolicy(info);
        std::string text = "stale";
        std::vector<TavMsgProduct> products;
        info.GeneratePostureReport(text, products);
        // No security-product facade here: no product section, no products.
        if (!products.empty() || !lktest::logged(QX_LOG_ERROR, "Failed to load compliance module."))
            return std::string("products without a facade");
        return text;
    });
    std::string golden = data("reports/mixed_report.xml");
    golden.replace(golden.find("@ARCH@"), 6, architectureCode());
    EXPECT_EQ(report, golden);
    ASSERT_TRUE(wellFormed(report));
    EXPECT_EQ(summary(report),
              "root=report\n"
              "version=1000\n"
              "encryption=0\n"
              "key=k&42\n"
              "os_type=WINDOWS\n"
              "osversion=1.2.1.10.0.48\n"
              "build_number=19045\n"
              "architecture=" + architectureCode() + "\n"
              "user_name=[device-filter-LU]\n"
              "agent=x.y.z.d-todo\n"
              "sys_name=PC-A&B\n"
              "sys_user=root\n"
              "sys_domain=n/a\n"
              "sys_user_domain=PC-A&B\n"
              "package id=1 status=1 checks=\n"
              "package id=2 status=0 checks=r1:1,f1:0\n"
              "package id=3 status=0 checks=p1:unknown\n"
              "package id=4 status=1 checks=a1:1,a2:-1\n"
              "package id=5 status=0 checks=u1:-1\n");
}

TEST_F(PostureReport, AnEmptyPolicyKeepsHeaderAndHostAndTheMonitorItsPeriodicPackages)
{
    std::string reports = inChild([&] {
        onDescribedHost(root_);
        PostureInfo empty(nullptr, nullptr);
        empty.PopulateData("<dovivuzededar><version>1</version></dovivuzededar>", false);
        std::string text;
        std::vector<TavMsgProduct> products;
        empty.GeneratePostureReport(text, products);

        PostureInfo monitor(nullptr, nullptr);
        monitor.PopulateData(data("policies/report.xml"), true);
        for (Rqmt* r : monitor.monitorRqmtList) r->doCheck();
        return text + "\n" + monitor.GenerateMonitorReport() + "\n" + empty.GenerateMonitorReport();
    });
    std::string report = reports.substr(0, reports.find('\n'));
    ASSERT_TRUE(wellFormed(report));
    std::string seen = summary(report);
    EXPECT_EQ(seen.find("package"), std::string::npos);
    EXPECT_EQ(seen.substr(seen.rfind("sys_name=")), "sys_name=PC-A&B\nsys_user=root\nsys_domain=n/a\nsys_user_domain=PC-A&B\n");
    EXPECT_NE(seen.find("key=\n"), std::string::npos);

    // The hardware inventory is the only periodic requirement; its condition
    // writes the inventory in its own words.
    std::string monitor = reports.substr(report.size() + 1);
    EXPECT_EQ(monitor.rfind("<report><version>1000</version><package><id>6</id><status>1</status>"
                            "<check><chk_id>h1</chk_id>",
                            0),
              0u);
    EXPECT_NE(monitor.find("</check></package></report>\n<report><version>1000</version></report>"),
              std::string::npos);
    EXPECT_TRUE(wellFormed(monitor.substr(0, monitor.find('\n'))));
}

// ---- status reports of the elevated process -----------------------------------

class ElevatedStatusReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        lktest::capture_log();
        ASSERT_TRUE(user_.PopulateData(data("policies/report.xml"), false));
    }
    PostureInfo user_{nullptr, nullptr};
};

// What the elevated process does with a delegated package: load it as its
// whole policy, check it and report. Its report, applied here, carries the
// outcome over.
TEST_F(ElevatedStatusReport, TheElevatedProcesssReportCarriesTheOutcomeOver)
{
    Rqmt* three = byId(user_.rqmtList, "3");
    three->setResult(REM_UNTRUSTED_NOT_EVALUATED);
    checkOf(three, "p1")->status = csNeedsElevation;

    PostureInfo elevated(nullptr, nullptr);
    ASSERT_TRUE(elevated.PopulateData(three->packageXml, false));
    ASSERT_EQ(elevated.rqmtList.size(), 1u);
    Rqmt* there = elevated.rqmtList.front();
    checkOf(there, "p1")->status = csSuccess;
    there->setResult(REM_SUCCESS);
    std::string report;
    std::vector<TavMsgProduct> products;
    elevated.GeneratePostureReport(report, products);

    EXPECT_EQ(user_.UpdateRqmtReport(3, report), 0);
    EXPECT_EQ(three->result, REM_SUCCESS);
    EXPECT_EQ(three->status, RQMT_STATUS_PASSED);
    EXPECT_EQ(checkOf(three, "p1")->status, csSuccess);
    // The others are untouched.
    EXPECT_FALSE(byId(user_.rqmtList, "2")->checked);
}

TEST_F(ElevatedStatusReport, OnlyTheFirstPackageOfTheRightRequirementApplies)
{
    struct Case {
        const char* name;
        int id;
        std::string xml;
        int rc;
        int result;  // of requirement 2 afterwards
    };
    const std::string fail = "<package><id>2</id><status>0</status></package>";
    const std::string pass = "<package><id>2</id><status>1</status></package>";
    std::string deep;
    for (int i = 0; i < 200; ++i) deep = "<n>" + deep + "</n>";
    const Case cases[] = {
        {"single package", 2, pass, 0, REM_SUCCESS},
        {"report", 2, "<report><version>1000</version><key/>" + pass + "</report>", 0, REM_SUCCESS},
        {"only the first package", 2, "<report>" + fail + pass + "</report>", 0, REM_GENERIC_FAILURE},
        {"another requirement's first package", 2,
         "<report><package><id>1</id><status>1</status></package>" + pass + "</report>", 0, 77},
        {"no package in the report", 2, "<report><version>1000</version></report>", -1, 77},
        {"a malformed status", 2, "<package><id>2</id><status>maybe</status></package>", -1, 77},
        {"a check the requirement lacks", 2,
         "<package><id>2</id><check><chk_id>zz</chk_id><chk_status>1</chk_status></check><status>1</status>"
         "</package>",
         -1, 77},
        {"an unknown id", 99, pass, -1, 77},
        {"not XML", 2, "status=1", -1, 77},
        {"cut short", 2, "<report><package><id>2</id><status>1</status>", -1, 77},
        {"nested beyond the guard", 2, "<report>" + pass + deep + "</report>", -1, 77},
    };
    for (const Case& c : cases) {
        Rqmt* two = byId(user_.rqmtList, "2");
        two->result = 77;
        EXPECT_EQ(user_.UpdateRqmtReport(c.id, c.xml), c.rc) << c.name;
        EXPECT_EQ(two->result, c.result) << c.name;
    }
}

}  // namespace
