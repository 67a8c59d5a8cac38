// The application condition over the newer SDK's stand-in: the static tests
// of an installed or running application, and the periodic inventory whose
// reports python's ElementTree reads back, with the hashes of the real
// programs the listed processes run checked against sha256sum.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <vector>

#include "libposture/CheckApplication.h"
#include "libposture/products/opswat_support.h"
#include "support/processes.h"
#include "support/py_oracle.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using lktest::CheckSpec;

// One line per element of the report: "check diff", then "app" and "proc"
// lines with their children's texts in order.
const char kReader[] = R"PY(
import sys
import xml.etree.ElementTree as ET
for check in ET.fromstring("<r>" + sys.stdin.read() + "</r>"):
    print("check " + check.findtext("chk_id") + " diff=" + check.findtext("diff"))
    for app in check.findall("application"):
        print("app " + " ".join(f.tag + "=" + (f.text or "") for f in app if f.tag != "process"))
        for p in app.findall("process"):
            print("  proc " + " ".join(f.tag + "=" + (f.text or "") for f in p))
)PY";

std::string tag(const char* name, const std::string& text)
{
    return std::string("<") + name + ">" + lktest::xml_text(text) + "</" + name + ">";
}

class ApplicationCheck : public lktest::SdkMachine {
protected:
    static std::string sha256(const std::string& file)
    {
        int status = -1;
        std::string out = lktest::run("sha256sum " + lktest::shell_quote(file), &status);
        out = out.substr(0, 64);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
        return out;
    }

    static std::string process(pid_t pid, const std::string& file)
    {
        return R"({"process_id": )" + std::to_string(pid) + R"(, "file_path": ")" + file + R"("})";
    }

    // The fixture's applications: the editor in the version given, running
    // the processes given, and the chat and firewall tools.
    static std::string applications(const std::string& editorVersion, const std::vector<std::string>& editorProcs)
    {
        std::string procs;
        for (const std::string& p : editorProcs) procs += (procs.empty() ? "" : ",") + p;
        return R"("applications": [
          {"signature": 31, "product": {"id": 501, "name": "Editor"}, "vendor": {"id": 5, "name": "Ink & Co"},
           "version": ")" +
               editorVersion + R"(", "categories": [6, 1], "install_directories": ["/opt/editor", "/opt/editor2"],
           "running": true, "running_processes": [)" +
               procs + R"(]},
          {"signature": 32, "product": {"id": 502, "name": "Chat <Pro>"}, "vendor": {"id": 6, "name": "Talk"},
           "version": "1.0", "categories": [8], "running": false},
          {"signature": 33, "product": {"id": 503, "name": "Wallbreaker"}, "vendor": {"id": 7, "name": "Acme"},
           "version": "3.3", "categories": [7], "running": false}])";
    }

    // Each pass: the machine's members, then the check's report read back.
    std::vector<std::string> passes(const CheckSpec& spec, const std::vector<std::string>& machines)
    {
        const std::string out = in_child([&](std::string& text) {
            auto check = lktest::make_check(spec);
            REQUIRE(dynamic_cast<CheckApplication*>(check.get()) != nullptr);
            REQUIRE(check->isPeriodic());
            for (const std::string& machine : machines) {
                sdk4("", machine);
                REQUIRE(check->run() == 1);
                std::string report;
                REQUIRE(check->appendStatusXml(report));
                text += py_oracle::run(kReader, report) + "--\n";
            }
            return std::string();
        });
        std::vector<std::string> reports;
        for (size_t at = 0, next; (next = out.find("--\n", at)) != std::string::npos; at = next + 3)
            reports.push_back(out.substr(at, next - at));
        return reports;
    }

};

TEST_F(ApplicationCheck, InstalledOrRunning)
{
    auto app = [](const char* type, const std::string& productId, const std::string& version) {
        return CheckSpec{12, type, "", "", "", "", tag("productId", productId) + tag("version", version)};
    };
    struct Case {
        const char* name;
        CheckSpec spec;
        int status;
        std::string calls;
        std::string extra = "";
    } cases[] = {
        {"1201 installed", app("1201", "501", "^2\\."), 0, "100001"},
        {"1201 any version", app("1201", "501", ".*"), 0, "100001"},
        {"1201 another version", app("1201", "501", "^3"), 1, "100001"},
        {"1201 not installed", app("1201", "999", ".*"), 1, "100001"},
        {"1202 installed, stopped", app("1202", "502", ".*"), 1, "100001,101:32"},
        {"1202 running", app("1202", "501", "2"), 0, "100001,101:31"},
        {"1202 state unreadable", app("1202", "501", "2"), 0, "100001,101:31", R"("errors": {"101:31": -1})"},
        {"1202 not installed asks no state", app("1202", "501", "^9"), 1, "100001"},
        {"inventory unreadable", app("1201", "501", ".*"), 0, "100001", R"("errors": {"100001": -1})"},
        {"no product id", {12, "1201", "", "", "", "", tag("version", ".*")}, 0, ""},
        {"no version", {12, "1201", "", "", "", "", tag("productId", "501")}, 0, ""},
    };
    const std::string out = in_child([&](std::string& text) {
        for (const Case& c : cases) {
            sdk4("", c.extra);
            g_reloadOpswatApplications = true;
            clear_journal();
            auto check = lktest::make_check(c.spec);
            REQUIRE(!check->isPeriodic());
            const int status = check->run();
            text += std::string(c.name) + "\t" + std::to_string(status) + " " + calls() + "\n";
        }
        return std::string();
    });
    std::string expected;
    for (const Case& c : cases) expected += std::string(c.name) + "\t" + std::to_string(c.status) + " " + c.calls + "\n";
    EXPECT_EQ(out, expected);
}

// The running inventory: the applications with a process, each process with
// the hash of the program it runs; then what changed.
TEST_F(ApplicationCheck, RunningInventoryAndItsChanges)
{
    const std::string file = root_ / "/opt/editor/editor";
    const pid_t first = start("/opt/editor/editor");
    const pid_t second = start("/opt/editor/editor");
    const std::string p1 = process(first, file), p2 = process(second, file);
    const std::string hash = sha256(file);
    ASSERT_EQ(hash.size(), 64u);
    const CheckSpec spec{12, "1202", "", "", "", "", tag("evaluation", "periodic") + tag("monitor", "ALL")};
    auto reports = passes(spec, {applications("2.0", {p1}), applications("2.0", {p1, p2}), applications("2.0", {p2}),
                                 R"("errors": {"100001": -1})", applications("2.0", {p2})});
    ASSERT_EQ(reports.size(), 5u);
    const std::string editor =
        "app diff=%d id=501 name=Editor vendor=Ink & Co version=2.0 path=/opt/editor category=FileShare,Browser\n";
    auto line = [&](int diff) {
        std::string l = editor;
        l.replace(l.find("%d"), 2, std::to_string(diff));
        return l;
    };
    auto proc = [&](int diff, pid_t pid) {
        return "  proc diff=" + std::to_string(diff) + " pid=" + std::to_string(pid) + " path=" + file +
               (diff == 1 ? "" : " hash=" + hash) + "\n";
    };
    // Only the editor runs; the first report is whole.
    EXPECT_EQ(reports[0], "check c1 diff=0\n" + line(0) + proc(0, first));
    // A new process alone.
    EXPECT_EQ(reports[1], "check c1 diff=1\n" + line(2) + proc(0, second));
    // A process gone.
    EXPECT_EQ(reports[2], "check c1 diff=1\n" + line(2) + proc(1, first));
    // A failed inventory keeps the last one: no change.
    EXPECT_EQ(reports[3], "check c1 diff=1\n");
    EXPECT_EQ(reports[4], "check c1 diff=1\n");
}

// The installed inventory of chosen categories: an upgrade is a removal and
// an addition; "ALL" anywhere first inventories everything.
TEST_F(ApplicationCheck, InstalledInventoryOfChosenCategories)
{
    const std::string wall = "app diff=%d id=503 name=Wallbreaker vendor=Acme version=3.3 category=FireWall\n";
    auto editor = [](int diff, const char* version) {
        return "app diff=" + std::to_string(diff) + " id=501 name=Editor vendor=Ink & Co version=" + version +
               " path=/opt/editor category=Browser\n";
    };
    auto with = [](std::string l, int diff) {
        l.replace(l.find("%d"), 2, std::to_string(diff));
        return l;
    };
    const CheckSpec chosen{12, "1201", "", "", "", "",
                           tag("evaluation", "periodic") + tag("monitor", "FireWall,Browser")};
    auto reports = passes(chosen, {applications("2.0", {}), applications("2.1", {}), applications("2.1", {})});
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], "check c1 diff=0\n" + editor(0, "2.0") + with(wall, 0));
    EXPECT_EQ(reports[1], "check c1 diff=1\n" + editor(1, "2.0") + editor(0, "2.1"));
    EXPECT_EQ(reports[2], "check c1 diff=1\n");

    const CheckSpec all{12, "1201", "", "", "", "", tag("evaluation", "periodic") + tag("monitor", "ALL,Browser")};
    reports = passes(all, {applications("2.0", {})});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0],
              "check c1 diff=0\n"
              "app diff=0 id=502 name=Chat <Pro> vendor=Talk version=1.0 category=InstantMessenger\n"
              "app diff=0 id=501 name=Editor vendor=Ink & Co version=2.0 path=/opt/editor category=FileShare,Browser\n" +
                  with(wall, 0));
}

// Without a monitor tag the first evaluation takes no inventory; after a
// failed first inventory the next report is whole again.
TEST_F(ApplicationCheck, ReportsAfterNothingWasKnown)
{
    const CheckSpec untagged{12, "1201", "", "", "", "", tag("evaluation", "periodic")};
    auto reports = passes(untagged, {applications("2.0", {}), applications("2.0", {})});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], "check c1 diff=0\n");
    EXPECT_EQ(reports[1].substr(0, reports[1].find('\n')), "check c1 diff=0");
    EXPECT_EQ(std::count(reports[1].begin(), reports[1].end(), '\n'), 4);

    const CheckSpec fw{12, "1201", "", "", "", "", tag("evaluation", "periodic") + tag("monitor", "FireWall")};
    reports = passes(fw, {R"("errors": {"100001": -1})", applications("2.0", {})});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], "check c1 diff=0\n");
    EXPECT_EQ(reports[1], "check c1 diff=0\napp diff=0 id=503 name=Wallbreaker vendor=Acme version=3.3 category=FireWall\n");
}

}  // namespace
