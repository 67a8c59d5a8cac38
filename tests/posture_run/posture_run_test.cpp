// Whole posture runs, one scenario each, with the real host executables (the
// agent service, the posture processes it starts), the project's scripted
// policy server and the console user interface (stage_harness.h).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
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
    // The agent's event log (its standard error here) keeps the session's
    // secrets out: the user key, the request bodies with the wrapped client
    // key and the reports, the policy as decrypted.
    const std::string log = lktest::read_file(stage.root() + "/stage/agent.log");
    ASSERT_NE(log.find("Lumeno agent started"), std::string::npos);
    for (const char* secret : {"UK-demo", "user_key=", "symmetric_key=", "dm_report=", "dovivuzededar"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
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

namespace {

// Answers of the default run with the given ones in place.
std::string answers(const std::map<std::string, std::string>& given)
{
    std::map<std::string, std::string> all = {
        {"n71nqjyw", "[" + attrs({{"error", "1010"}, {"X-Varlon-UserKey", "UK-run"},
                                  {"X-Varlon-DM-Software-List", "{policy}"}}) + "]"},
        {"wgw8vdl7", "[" + attrs({{"error", "0"}}) + "]"},
        {"logout", "[" + attrs({{"error", "0"}}) + "]"},
    };
    for (const auto& [k, v] : given)
        all[k] = v;
    std::string out = "\"answers\": {";
    bool first = true;
    for (const auto& [k, v] : all) {
        out += std::string(first ? "" : ", ") + "\"" + k + "\": " + v;
        first = false;
    }
    return out + "}";
}

// The default login answer with more attributes; given later by `delay` seconds.
std::string loginWith(const std::vector<std::pair<std::string, std::string>>& more, int delay = 0)
{
    std::vector<std::pair<std::string, std::string>> a = {
        {"error", "1010"}, {"X-Varlon-UserKey", "UK-run"}, {"X-Varlon-DM-Software-List", "{policy}"}};
    a.insert(a.end(), more.begin(), more.end());
    std::string answer = attrs(a);
    if (delay > 0)
        answer.insert(answer.size() - 1, ", \"delay\": " + std::to_string(delay));
    return "[" + answer + "]";
}

}  // namespace

// A remediation that does not fix the requirement: the user retries once,
// then cancels; the report goes with the requirement failing and the server
// denies access.
TEST(PostureRun, ARemediationThatFails)
{
    const std::string policy =
        "<dovivuzededar><version>KOVA: 2.0</version><key>k</key>"
        "<package><id>1</id><name>Notice read</name><description>Read the notice first</description><type>3</type>"
        "<optional>0</optional><remediation_type>1</remediation_type>"
        "<check><id>n1</id><category>2</category><type>201</type><operation>exists</operation>"
        "<param>{root}/opt/App/notice.txt</param></check></package></dovivuzededar>";
    Stage stage("{\"policy\": " + lkrun::js(policy) + ", " +
                answers({{"wgw8vdl7", "[" + attrs({{"error", "5072"}}) + "]"}}) + "}");
    ASSERT_GE(stage.wait_for("verdict: access denied"), 0);
    EXPECT_EQ(stage.count("popup: Read the notice first [Retry=2, Cancel=8]"), 2);
    EXPECT_EQ(stage.count("answer: Retry"), 1);
    EXPECT_EQ(stage.count("answer: Cancel"), 1);
    const auto requests = stage.requests();
    ASSERT_EQ(stage.kinds(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
    EXPECT_EQ(packages(requests[1].report), (std::map<std::string, std::string>{{"1", "0"}}));
    EXPECT_EQ(stage.stop(), 0);
}

// The server grants a grace period of a minute: access for that long, then
// a new login and report, which the server accepts.
TEST(PostureRun, GracePeriodThenReReport)
{
    Stage stage(std::string("{") + kCompliantFiles + ", " +
                answers({{"wgw8vdl7", "[" + attrs({{"error", "5072"}, {"X-Varlon-Grace-Period", "1"}}) + ", " +
                                          attrs({{"error", "0"}}) + "]"}}) +
                "}");
    const int grace = stage.wait_for("status: Network access allowed for limited period. | In grace period.");
    ASSERT_GE(grace, 0);
    EXPECT_EQ(stage.count("verdict:"), 0);
    ASSERT_GE(stage.wait_for("verdict: access granted", 100s, grace), 0);
    EXPECT_EQ(stage.kinds(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7", "n71nqjyw", "wgw8vdl7"}));
    EXPECT_EQ(stage.stop(), 0);
}

// The reassessment right after access (an interval of nothing): its report
// answered with requirements again ends the session with a logout.
TEST(PostureRun, ReassessmentEndingInLogout)
{
    Stage stage(std::string("{") + kCompliantFiles + ", " +
                answers({{"n71nqjyw", loginWith({{"X-Varlon-Passive-Reassessment-Interval", ""}})},
                         {"ujuczhxc",
                          "[" + attrs({{"error", "1040"}, {"X-Varlon-Passive-Reassessment-Software-List", "{policy}"}}) +
                              "]"},
                         {"xtvd5lhf", "[" + attrs({{"error", "1010"}}) + "]"}}) +
                "}");
    ASSERT_GE(stage.wait_for("verdict: access granted"), 0);
    ASSERT_GE(stage.wait_for("popup: Internal system error. [OK=2]"), 0);
    lkrun::eventually([&] { return stage.kinds().size() >= 5; }, 10s);
    const auto requests = stage.requests();
    ASSERT_EQ(stage.kinds(),
              (std::vector<std::string>{"n71nqjyw", "wgw8vdl7", "ujuczhxc", "xtvd5lhf", "logout"}));
    EXPECT_EQ(packages(requests[3].report), kAllPassed);
    EXPECT_EQ(stage.stop(), 0);
}

// Monitoring as the policy asks: the monitor report right after access, the
// next one a minute later.
TEST(PostureRun, MonitoringReports)
{
    const std::string policy =
        "<dovivuzededar><version>KOVA: 2.0</version><key>k</key>"
        "<package><id>1</id><name>Application settings</name><type>15</type><optional>0</optional>"
        "<check><id>f1</id><category>2</category><type>201</type><operation>exists</operation>"
        "<param>{root}/opt/App/app.cfg</param></check></package>"
        "<package><id>20</id><name>Inventory</name><type>15</type>"
        "<check><id>hw</id><category>14</category><type>1401</type><evaluation>periodic</evaluation></check>"
        "</package></dovivuzededar>";
    Stage stage("{\"policy\": " + lkrun::js(policy) + ", " +
                answers({{"n71nqjyw", loginWith({{"X-Varlon-Monitoring-Interval", "1"}})},
                         {"10", "[" + attrs({{"error", "0"}}) + "]"}}) +
                "}");
    ASSERT_GE(stage.wait_for("verdict: access granted"), 0);
    std::vector<lkrun::PostureRequest> monitors;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point first, second;
    while (std::chrono::steady_clock::now() - start < 100s && monitors.size() < 2) {
        monitors.clear();
        for (const auto& r : stage.requests())
            if (r.kind == "10")
                monitors.push_back(r);
        if (monitors.size() == 1 && first == std::chrono::steady_clock::time_point())
            first = std::chrono::steady_clock::now();
        if (monitors.size() == 2)
            second = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_LT(first - start, 10s);
    EXPECT_GT(second - first, 50s);
    for (const auto& m : monitors)
        EXPECT_NE(m.report.find("<chk_id>hw</chk_id>"), std::string::npos) << m.report;
    EXPECT_EQ(stage.stop(), 0);
}

// The requirement waits for the user, who does nothing: when the session
// time the server gave runs out the report goes as it stands.
TEST(PostureRun, SessionTimeOut)
{
    Stage stage("{\"ui\": [\"--no-remediate\"], " +
                answers({{"n71nqjyw", loginWith({{"X-Varlon-DM-Session-Time", "3"}})},
                         {"wgw8vdl7", "[" + attrs({{"error", "5072"}}) + "]"}}) +
                "}");
    const int waiting = stage.wait_for("status: Update your system. (30%)");
    ASSERT_GE(waiting, 0);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_GE(stage.wait_for("verdict: access denied", 60s, waiting), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(stage.count("answer:"), 0);
    const auto requests = stage.requests();
    ASSERT_EQ(stage.kinds(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
    EXPECT_EQ(packages(requests[1].report).at("4"), "0");
    EXPECT_EQ(stage.stop(), 0);
}

// The server goes while the report waits for its answer: discovery starts
// again (the user sees the search) and finds the server once it is back.
TEST(PostureRun, ServerGoneMidSessionThenFoundAgain)
{
    Stage stage(std::string("{") + kCompliantFiles + ", " +
                answers({{"wgw8vdl7", "[{\"hold\": true}, " + attrs({{"error", "0"}}) + "]"}}) + "}");
    ASSERT_TRUE(lkrun::eventually(
        [&] { return stage.kinds() == std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}; }, 60s));
    const size_t before = stage.lines().size();
    stage.command("server stop");
    const int told = stage.wait_for("status: Searching for policy server.", 60s, before);
    ASSERT_GE(told, 0);
    stage.command("server start");
    ASSERT_GE(stage.wait_for("verdict: access granted", 90s, told), 0);
    EXPECT_EQ(stage.kinds(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7", "n71nqjyw", "wgw8vdl7"}));
    EXPECT_EQ(stage.stop(), 0);
}

// The posture ports show a certificate of an authority the agent does not
// trust, and the user's preferences let the user decide: the user is asked;
// accepted (and imported), the session goes on; refused, no request reaches
// the server.
TEST(PostureRun, UntrustedCertificateAcceptedOrRefused)
{
    for (const char* answer : {"accept", "reject"}) {
        SCOPED_TRACE(answer);
        Stage stage(std::string("{") + kCompliantFiles +
                    ", \"cert\": \"untrusted\", \"preferences\": "
                    "\"<BlockUntrustedCertificates>false</BlockUntrustedCertificates>\", \"ui\": [\"--cert\", \"" +
                    answer + "\"]}");
        ASSERT_GE(stage.wait_for(std::string("-> ") + answer), 0);
        if (std::string(answer) == "accept") {
            EXPECT_GE(stage.wait_for("verdict: access granted"), 0);
            EXPECT_EQ(stage.kinds(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
        } else {
            EXPECT_LT(stage.wait_for("verdict:", 8s), 0);
            EXPECT_TRUE(stage.kinds().empty());
        }
        EXPECT_EQ(stage.stop(), 0);
    }
}

// Login answers a server should not give: each is told to the user and the
// agent goes on (it stops cleanly when asked).
TEST(PostureRun, MalformedServerAnswers)
{
    struct Case {
        const char* name;
        std::string answer;
        const char* shown;
        bool searching = false;  // shown after the login's answer
    } cases[] = {
        {"not XML", "{\"body\": \"<<<not xml\"}", "status: Posture failed due to server issues"},
        {"no error attribute", attrs({{"X-Varlon-UserKey", "u"}}), "status: Posture failed due to server issues"},
        {"policy under another key",
         attrs({{"error", "1010"}, {"X-Varlon-UserKey", "u"}, {"X-Varlon-DM-Software-List", "{policy_other_key}"}}),
         "status: Posture failed due to server issues"},
        {"client too old", attrs({{"error", "5011"}}), "status: This client version is incompatible with the server."},
        // As for a server that cannot be reached: the agent service looks for
        // one again.
        {"no answer at all", "{\"close\": true}", "status: Searching for policy server.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage(std::string("{") + kCompliantFiles + ", " + answers({{"n71nqjyw", "[" + c.answer + "]"}}) + "}");
        // The login's step comes before the login goes out; the agent may
        // have answered the server's close before the test sees the request.
        const int login = stage.wait_for("status: Scanning system ...");
        ASSERT_GE(login, 0);
        ASSERT_TRUE(lkrun::eventually([&] { return !stage.kinds().empty(); }, 60s));
        EXPECT_GE(stage.wait_for(c.shown, 60s, c.searching ? login + 1 : 0), 0);
        EXPECT_EQ(stage.count("verdict:"), 0);
        EXPECT_EQ(stage.count("stage: agent service stopped"), 0);
        EXPECT_EQ(stage.stop(), 0);
    }
}

// A server that answers discovery but drops every login: each session
// fails, and discovery looks for a server again after the rounds' back-off
// (6 s, then 7 s, 8 s, ...), not at once.
TEST(PostureRun, AServerThatDropsEveryLoginIsAskedAgainAfterTheBackOff)
{
    Stage stage(std::string("{") + kCompliantFiles + ", " + answers({{"n71nqjyw", "[{\"close\": true}]"}}) + "}");
    ASSERT_TRUE(lkrun::eventually([&] { return !stage.kinds().empty(); }, 60s));
    const size_t after = stage.lines().size();
    std::this_thread::sleep_for(25s);
    // A session's login is sent again once, a second later: the logins of
    // one session lie within a few seconds.
    std::vector<double> logins, sessions;
    for (const auto& r : stage.requests())
        if (r.kind == "n71nqjyw")
            logins.push_back(r.t);
    for (double t : logins)
        if (sessions.empty() || t - sessions.back() > 3)
            sessions.push_back(t);
    ASSERT_GE(sessions.size(), 3u);  // discovery goes on
    EXPECT_LE(sessions.size(), 5u);
    EXPECT_LE(logins.size(), 2 * sessions.size());
    for (size_t i = 1; i < sessions.size(); ++i)
        EXPECT_GT(sessions[i] - sessions[i - 1], 5.5 + static_cast<double>(i - 1)) << i;
    EXPECT_GE(stage.wait_for("status: Searching for policy server.", 1s, after), 0);
    EXPECT_EQ(stage.count("verdict:"), 0);
    EXPECT_EQ(stage.stop(), 0);
}

namespace {

// The pids of the running programs of that file name.
std::vector<pid_t> running(const std::string& name)
{
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
        if (!ec && exe.filename() == name)
            out.push_back(std::stoi(pid));
    }
    return out;
}

}  // namespace

namespace {

// The user's posture process, killed; true once the agent has started the
// next one.
bool killUserPosture()
{
    const auto before = running("lukovaposture.exe");
    if (before.size() != 1 || kill(before[0], SIGKILL) != 0)
        return false;
    std::vector<pid_t> after;
    return lkrun::eventually(
        [&] { return (after = running("lukovaposture.exe")).size() == 1 && after[0] != before[0]; }, 30s);
}

}  // namespace

// The user's posture process is killed while a requirement waits for the
// user: the agent starts it again, and the assessment begins again with the
// new process (no rescan, no new login), up to the same requirement, which
// the user then updates. A second loss in the same assessment ends it: the
// user is told, the session logs out and access is denied.
TEST(PostureRun, APostureProcessKilledMidRunIsStartedAgain)
{
    for (int kills : {1, 2}) {
        SCOPED_TRACE(kills);
        Stage stage(R"({"ui": ["--no-remediate", "--save-to", "{root}/opt/App"]})");
        int waiting = stage.wait_for("status: Update your system. (30%)");
        ASSERT_GE(waiting, 0);
        ASSERT_TRUE(killUserPosture());
        waiting = stage.wait_for("status: Update your system. (30%)", 60s, waiting + 1);
        ASSERT_GE(waiting, 0);
        if (kills == 1) {
            stage.command("ui action 1 4");
            ASSERT_GE(stage.wait_for("verdict: access granted", 60s, waiting), 0);
            EXPECT_EQ(stage.kinds(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
            EXPECT_EQ(packages(stage.requests()[1].report), kAllPassed);
        } else {
            ASSERT_TRUE(killUserPosture());
            EXPECT_GE(stage.wait_for("popup: Internal system error. [OK=2]", 60s, waiting), 0);
            EXPECT_GE(stage.wait_for("verdict: access denied", 60s, waiting), 0);
            EXPECT_EQ(stage.kinds(), (std::vector<std::string>{"n71nqjyw", "logout"}));
        }
        EXPECT_EQ(stage.stop(), 0);
    }
}

// The user's posture process is lost with the check pass it was given (it
// is stopped before it reads the policy, then killed): the pass is run again
// in the new process and the session reaches its verdict.
TEST(PostureRun, APostureProcessKilledDuringTheCheckPass)
{
    Stage stage(std::string("{") + kCompliantFiles + ", " +
                answers({{"n71nqjyw", loginWith({}, 3)}}) +
                "}");
    ASSERT_TRUE(lkrun::eventually([&] { return !stage.kinds().empty(); }, 60s));
    const auto process = running("lukovaposture.exe");
    ASSERT_EQ(process.size(), 1u);
    ASSERT_EQ(kill(process[0], SIGSTOP), 0);
    // The pass is handed to it (the agent's record shows it).
    ASSERT_TRUE(lkrun::eventually(
        [&] {
            return lktest::read_file(stage.root() + "/stage/agent.log")
                       .find("New State = PM_CHECK, New Event = EV_INIT_CHECK") != std::string::npos;
        },
        30s));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(killUserPosture());
    ASSERT_GE(stage.wait_for("verdict: access granted"), 0);
    const auto requests = stage.requests();
    ASSERT_EQ(stage.kinds(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
    EXPECT_EQ(packages(requests[1].report), kAllPassed);
    EXPECT_EQ(stage.stop(), 0);
}

// A session user without administrator rights: the user's posture process
// runs as that user, and the remediation that launches a program goes to the
// elevated posture process, which the agent starts as root.
TEST(PostureRun, AUserWithoutAdministratorRightsAndTheElevatedProcess)
{
    const std::string policy =
        "<dovivuzededar><version>KOVA: 2.0</version><key>k</key>"
        "<package><id>1</id><name>Application settings</name><type>15</type><optional>0</optional>"
        "<check><id>f1</id><category>2</category><type>201</type><operation>exists</operation>"
        "<param>{root}/opt/App/app.cfg</param></check></package>"
        "<package><id>2</id><name>Guard started</name><type>9</type><optional>0</optional>"
        "<remediation_type>1</remediation_type>"
        "<cmd><id>1</id><fileroot>{root}/opt/Probe</fileroot><filepath>/lk-probe</filepath>"
        "<fileparams>mark={root}/var/tmp/started</fileparams></cmd>"
        "<check><id>g1</id><category>2</category><type>201</type><operation>exists</operation>"
        "<param>{root}/var/tmp/started</param></check></package></dovivuzededar>";
    Stage stage("{\"policy\": " + lkrun::js(policy) + ", \"session_uid\": 65534, " +
                "\"files\": {\"/opt/App/app.cfg\": \"mode=strict\\n\"}, \"copy\": {\"/opt/Probe/lk-probe\": " +
                lkrun::js(RUN_PROBE) + "}, \"settings\": \"<SignatureCheck>0</SignatureCheck>\"}");
    ASSERT_GE(stage.wait_for("verdict: access granted"), 0);
    std::string uid;
    for (pid_t pid : running("lukovaposture.exe"))
        if (lktest::read_file("/proc/" + std::to_string(pid) + "/cmdline").find("--elevated") == std::string::npos)
            uid = lktest::read_file("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(uid.find("Uid:\t65534\t"), std::string::npos) << uid;
    const std::string mark = lktest::read_file(stage.root() + "/var/tmp/started");
    EXPECT_FALSE(mark.empty());
    const std::string log = lktest::read_file(stage.root() + "/stage/agent.log");
    EXPECT_NE(log.find("Launch an elevated posture process as requested"), std::string::npos);
    EXPECT_EQ(stage.kinds(), (std::vector<std::string>{"n71nqjyw", "wgw8vdl7"}));
    EXPECT_EQ(packages(stage.requests()[1].report), (std::map<std::string, std::string>{{"1", "1"}, {"2", "1"}}));
    EXPECT_EQ(stage.stop(), 0);
}
