// Whole posture runs, one scenario each, with the real host executables (the
// agent service, the posture processes it starts), the project's scripted
// policy server and the console user interface (stage_harness.h).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "posture_run/stage_harness.h"
#include "support/py_oracle.h"

namespace {

using namespace std::chrono_literals;
using lkrun::attrs;
using lkrun::Stage;

// The machine with every file the default policy looks for.
const char kCompliantFiles[] =
    R"("files": {"/opt/App/app.cfg": "mode=strict\n", "/opt/App/fix.cfg": "fixed=1\n"})";

// package id -> status of a posture report, as ElementTree reads it.
std::map<std::string, std::string> packages(const std::string& report)
{
    const char* reader = R"PY(
import sys
import xml.etree.ElementTree as ET
for p in ET.fromstring(sys.stdin.read()).findall("package"):
    print(p.findtext("id"), p.findtext("status"))
)PY";
    std::map<std::string, std::string> out;
    for (const auto& line : py_oracle::lines(py_oracle::run(reader, report)))
        out[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    return out;
}

const std::map<std::string, std::string> kAllPassed = {{"1", "1"}, {"2", "1"}, {"3", "1"}, {"4", "1"}};

}  // namespace

TEST(PostureRun, Compliant)
{
    Stage stage(std::string("{") + kCompliantFiles + "}");
    ASSERT_GE(stage.wait_for("verdict: access granted"), 0);
    EXPECT_EQ(stage.count("popup:"), 0);
    const auto requests = stage.requests();
    ASSERT_EQ(stage.kinds(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
    EXPECT_TRUE(requests[0].key);  // the client key went wrapped for the server
    EXPECT_EQ(packages(requests[1].report), kAllPassed);
    for (const char* r : {"Application settings", "Engine level", "Agent running", "Security fix"})
        EXPECT_GE(stage.wait_for(std::string("requirement: ") + r + ": passed", 1s), 0) << r;
    EXPECT_EQ(stage.stop(), 0);
    EXPECT_GE(stage.wait_for("stage: agent service stopped with status 0", 1s), 0);
}

TEST(PostureRun, NonCompliantThenRemediatedThenCompliant)
{
    Stage stage;
    ASSERT_GE(stage.wait_for("verdict: access granted"), 0);
    const int save = stage.wait_for("answer: OK (" + stage.root() + "/opt/App/fix.cfg)", 1s);
    EXPECT_GE(save, 0);
    EXPECT_GE(stage.wait_for("status: Downloading file ...", 1s, save), 0);
    EXPECT_EQ(lktest::read_file(stage.root() + "/opt/App/fix.cfg"), "fixed=1\n");
    const auto requests = stage.requests();
    ASSERT_EQ(stage.kinds(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
    // One report, after the remediation: all passed.
    EXPECT_EQ(packages(requests[1].report), kAllPassed);
    EXPECT_EQ(stage.stop(), 0);
}
