// The posture module of a posture process, in this process, driven over a
// real posture link by a peer that plays the agent service
// (peers/link_peer.py, which decodes the results on its own reading of the
// payloads): the command table over the real requirement and check classes
// on files of a throw-away machine root, the engine's reports, refused
// policies, work handed to the elevated process, the product query from the
// signed SDK stand-in, error reports and the downloader plug-in.
#include "mod_posture/ModulePosture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "libopswat/standin_fixture.h"
#include "libposture/Posture.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "platform/sig.h"
#include "support/link_harness.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/processes.h"
#include "support/testpki.h"

namespace {

using lklink::Frame;
using lklink::parse_frame;
using lklink::Peer;
namespace fs = std::filesystem;

// Quotes s as a JSON string. Quotes and backslashes get a backslash and a newline becomes the two
// characters \n, so a policy of several lines still travels as one line; other control characters
// pass through unchanged.
std::string json_text(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out + "\"";
}

// Builds the peer's "send" line for a TavMsgPostureCommand. In these tests item 0 stands for a
// pass over the policy and any other item for the one requirement with that id. An empty policy
// makes the module work on what it was last given. Elevation is allowed unless a test passes 0.
std::string command(uint32_t type, int item, const std::string& policy = "", int elevation = 1)
{
    return "send " + std::to_string(type) + " TavMsgPostureCommand {\"item\":" + std::to_string(item) +
           ",\"str\":" + json_text(policy) + ",\"isElevationAllowed\":" + std::to_string(elevation) + "}";
}

// A check on one file, met or not by whether the path exists. The id is what a package's criteria
// name and what comes back as chk_id in the report, so it has to be distinct within a package.
std::string file_check(const std::string& id, const std::string& op, const std::string& path)
{
    return "<check><id>" + id + "</id><category>2</category><type>201</type><operation>" + op +
           "</operation><param>" + path + "</param></check>";
}

// The text form's report member.
std::string report_of(const std::string& body)
{
    // The 8 is the length of the opening marker. With report:"<r/>",items: the markers are at 0
    // and 12, and substr(8, 4) gives <r/>. A body that lacks either marker gives an empty string,
    // so a search in the result then fails instead of throwing.
    const size_t a = body.find("report:\"");
    const size_t b = body.find("\",items:");
    return a == std::string::npos || b == std::string::npos ? std::string() : body.substr(a + 8, b - a - 8);
}

// The expected text of one requirement in the items list. The status is written in decimal, so
// 0x1000002 appears as 16777218. The members without a parameter are fixed at 0 or empty, which
// makes a comparison fail as well when one of them is set unexpectedly.
std::string item(int id, int enforce, int status, const std::string& name, const std::string& description,
                 int remediable)
{
    return "{id:" + std::to_string(id) + ",enforce:" + std::to_string(enforce) + ",manual:0,status:" +
           std::to_string(status) + ",name:\"" + name + "\",description:\"" + description +
           "\",m_strPreRemMsg:\"\",isDynamic:0,isRemdReq:" + std::to_string(remediable) + "}";
}

// Each test gets its own machine root, peer and module. SetUp leaves the module unstarted, so that
// a test can first write settings, install files or set the environment, and then call start().
class PostureEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The peer listens before start() is called, so the port is open when the module connects;
        // start() then accepts that connection.
        agent_ = std::make_unique<Peer>(lklink::python_peer());
        ASSERT_EQ(agent_->ask("listen 60012"), "ok");
        present_ = root_ / "/opt/App/present.cfg";
        missing_ = root_ / "/opt/App/missing.cfg";
        lktest::write_file(present_, "on\n");
    }
    void TearDown() override
    {
        // The loop goes before the role, because the loop's thread runs the role's module. The
        // trust directory is set by some tests only and is not tied to an object here, so it is
        // cleared for the next test.
        loop_.reset();
        role_.reset();
        plat::sig::set_trust_dir("");
    }

    void start(bool elevated)
    {
        // The tests read what the module sends to the network and agent modules through role_,
        // with wait_for and seen. Those messages stay in this process, while the ones for the
        // service arrive at agent_ as frames.
        role_ = std::make_unique<lklink::TestRole>(
            3, std::initializer_list<std::pair<int, Module*>>{{SLOT_POSTURE, new ModulePosture(elevated)}},
            std::set<uint32_t>{TAV_MODULE_NETWORK, TAV_MODULE_AGENT, TAV_MODULE_ELEVATION, TAV_MODULE_SM});
        loop_ = std::make_unique<lklink::LoopThread>();
        // Log capture begins before the module is initialized, on the same thread, so that
        // messages from its start can be found by logged() too.
        ASSERT_EQ(loop_->call([this] {
            lktest::capture_log();
            return role_->start()[SLOT_POSTURE];
        }),
                  0);
        ASSERT_EQ(agent_->ask("accept 10000"), "ok");
    }

    Frame next() { return parse_frame(agent_->ask("recv 5000")); }
    // The frames up to and with the first of that type.
    Frame until(uint32_t type)
    {
        Frame f;
        // Earlier frames are read and dropped, so a test that cares about progress reports uses
        // next() instead. The search also ends at a frame of type 0 or after 50 frames; the frame
        // returned is then of another type, and the caller's own checks have to notice it.
        for (int i = 0; i < 50 && (f = next()).type != type && f.type != 0;) ++i;
        return f;
    }
    bool logged(uint32_t level, const std::string& text)
    {
        // The records are read on the loop's thread, where the module writes them, so the search
        // does not run while the module is handling a message.
        return loop_->call([&] { return lktest::logged(level, text); });
    }

    lktest::LukovaRoot root_;
    std::string present_, missing_;
    std::unique_ptr<Peer> agent_;
    std::unique_ptr<lklink::TestRole> role_;
    std::unique_ptr<lklink::LoopThread> loop_;
};

// The steps build on each other: the first command brings the policy, and the single checks,
// remediations and audit pass that follow send none and work on that one. A step moved ahead of
// the first pass, or a new policy put between them, changes what the later ones find.
TEST_F(PostureEngineTest, PassesAuditMonitorAndRemediationOverTheRealClasses)
{
    start(false);
    // This process is not elevated, so it answers that it is ready, with an empty payload. An
    // elevated one ends on the same message, as the test of the elevated process shows.
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_PP_CHECK_IF_NOT_ELEVATED)), "ok");
    EXPECT_EQ(agent_->ask("recv 5000"), "frame " + std::to_string(MSG_PS_READY) + " - ");

    // Four outcomes in one policy. Package 1 has no checks and passes; 2 passes on a file that
    // exists; 3 fails, since neither operand of "a | b" does; 4 is an audit requirement, optional
    // 2. The optional value comes back as enforce, and a package without one gets 1.
    const std::string policy =
        "<dovivuzededar><version>1</version><key>K</key>"
        "<package><id>1</id><name>Plain</name><description>plain one</description><type>15</type></package>"
        "<package><id>2</id><name>Config</name><description>keep the config</description><type>3</type>"
        "<optional>0</optional>" +
        file_check("c2", "exists", present_) +
        "</package>"
        "<package><id>3</id><name>Fetch</name><description>get the fix</description><type>1</type>"
        "<path>http://127.0.0.1:1/fix.exe</path><criteria>a | b</criteria>" +
        file_check("a", "exists", missing_) + file_check("b", "exists", missing_ + ".2") +
        "</package>"
        "<package><id>4</id><name>Audit</name><type>15</type><optional>2</optional>" +
        file_check("c4", "does not exist", present_) + "</package></dovivuzededar>";

    // Check mode 0: progress per requirement of the mode, then the pass.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 0, policy)), "ok");
    // Three reports for four packages: the audit requirement is neither announced nor counted. Ids
    // start at 1 and the index at 0, so package 2 is reported as id 2 with index 1 of count 3.
    for (int i = 0; i < 3; ++i) {
        Frame f = next();
        EXPECT_EQ(f.type, MSG_PS_CHK_UPDATE);
        EXPECT_NE(f.body.find("{id:" + std::to_string(i + 1) + ",status:0,index:" + std::to_string(i) +
                              ",count:3,isMonitorReq:0,report:\"\","),
                  std::string::npos)
            << f.body;
    }
    Frame f = next();
    ASSERT_EQ(f.type, MSG_PS_CHK_DONE);
    const std::string done = f.body;
    // The final list does hold the audit requirement, with the same status as the failed one,
    // 0x1000002. Only the report tells them apart: chk_status is 0 for a check that failed and -1
    // for one that was not run.
    EXPECT_NE(done.find(item(1, 1, 0, "Plain", "plain one", 0) + "," + item(2, 0, 0, "Config", "keep the config", 1) +
                        "," + item(3, 1, 0x1000002, "Fetch", "get the fix", 1) + "," +
                        item(4, 2, 0x1000002, "Audit", "", 0)),
              std::string::npos)
        << done;
    const std::string report = report_of(done);
    // rfind with position 0 matches at the start of the string only, so this is a test for a
    // prefix. The key is the one of the policy, while the version is the report's own: 1000,
    // although the policy says 1.
    EXPECT_EQ(report.rfind("<report><version>1000</version><encryption>0</encryption><key>K</key><os_type>", 0), 0u)
        << report;
    // Each package with the status of its checks; the rule's second operand
    // was reached, the audit requirement was not checked.
    EXPECT_NE(report.find("<package><id>1</id><status>1</status></package>"
                          "<package><id>2</id><status>1</status><check><chk_id>c2</chk_id><chk_status>1</chk_status>"
                          "</check></package>"
                          "<package><id>3</id><status>0</status><check><chk_id>a</chk_id><chk_status>0</chk_status>"
                          "</check><check><chk_id>b</chk_id><chk_status>0</chk_status></check></package>"
                          "<package><id>4</id><status>0</status><check><chk_id>c4</chk_id><chk_status>-1</chk_status>"
                          "</check></package></report>"),
              std::string::npos)
        << report;

    // One requirement again; an unknown one is not reported.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 9)), "ok");
    // Both commands go out before anything is read. If the unknown id 9 were answered, its frame
    // would come first and the check for id 2 below would fail.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 2)), "ok");
    f = next();
    EXPECT_EQ(f.type, MSG_PS_CHK_UPDATE);
    // An index and count of -1 mark a requirement checked alone, outside a pass. Its answer is an
    // update that already carries the items and not a separate final message.
    EXPECT_NE(f.body.find("{id:2,status:0,index:-1,count:-1,"), std::string::npos) << f.body;
    EXPECT_NE(f.body.find(",items:[" + item(2, 0, 0, "Config", "keep the config", 1) + "]"), std::string::npos);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "No requirement was found by the ID(9)"));

    // Remediations: the file to fetch is handed on with its location; one that
    // passes now is not remediated; an unknown one answers -1.
    ASSERT_EQ(agent_->ask(command(MSG_SP_RMD, 3)), "ok");
    // The url member depends on the kind of requirement: for the file to fetch it is the package's
    // path, for the requirement below it is the description.
    EXPECT_EQ(next().body, "{id:3,status:14,url:\"http://127.0.0.1:1/fix.exe\"}");
    ASSERT_EQ(agent_->ask(command(MSG_SP_RMD, 2)), "ok");
    EXPECT_EQ(next().body, "{id:2,status:0,url:\"keep the config\"}");
    ASSERT_EQ(agent_->ask(command(MSG_SP_RMD, 77)), "ok");
    // The id is -1 rather than the 77 that was asked for, and 16777218 is 0x1000002, the status of
    // a failed requirement, in decimal.
    EXPECT_EQ(next().body, "{id:-1,status:16777218,url:\"\"}");

    // The fix arrives: the requirement passes on its next check.
    lktest::write_file(missing_ + ".2", "fixed\n");
    // Only the file of check b now exists. With the criteria "a | b" that is enough, though check
    // a still fails. No policy is sent, so this is a fresh look at the disk with the requirement
    // already loaded.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 3)), "ok");
    f = next();
    EXPECT_NE(f.body.find(",items:[" + item(3, 1, 0, "Fetch", "get the fix", 1) + "]"), std::string::npos) << f.body;

    // The audit pass: only the audit requirement, no progress reports.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_AUDIT, 0)), "ok");
    // next() and not until(): a progress report sent during the audit pass would be read here and
    // fail the check of the type.
    f = next();
    EXPECT_EQ(f.type, MSG_PS_CHK_DONE);
    // The check that stood at -1 after the normal pass has now run. It gives 0 because it wants
    // the file to be absent and SetUp wrote it.
    EXPECT_NE(report_of(f.body).find("<package><id>4</id><status>0</status><check><chk_id>c4</chk_id>"
                                     "<chk_status>0</chk_status></check></package>"),
              std::string::npos);
    // The mode is read on the loop's thread, since the engine is used by the module there. It
    // keeps the value of the last pass, here 2 after the audit.
    EXPECT_EQ(loop_->call([this] { return role_->slot<ModulePosture>(SLOT_POSTURE)->engine()->GetCheckMode(); }), 2u);

    // The monitor keeps the periodic requirements of its own policy only, and
    // reports them again without a new one.
    const std::string monitor = "<package><id>7</id><name>Periodic</name><type>15</type>"
                                "<check><id>inv</id><category>12</category><type>1201</type>"
                                "<evaluation>periodic</evaluation></check></package>"
                                "<package><id>8</id><name>Static</name><type>15</type></package>";
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_MONITOR, 0, monitor)), "ok");
    // No policy this time, so the module has to have kept the first one. Both reports are compared
    // in the same loop and must be identical.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_MONITOR, 0)), "ok");
    for (int i = 0; i < 2; ++i) {
        f = next();
        EXPECT_EQ(f.type, MSG_PS_MONITOR_DONE);
        // The inventory of the periodic check, which passes: empty without an SDK.
        EXPECT_EQ(report_of(f.body), "<report><version>1000</version><package><id>7</id><status>1</status>"
                                     "<check><chk_id>inv</chk_id><diff>0</diff></check></package>"
                                     "</report>");
    }
    // The periodic requirement of a normal policy is not checked but noted.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 0, monitor)), "ok");
    // The same packages are now sent as a normal policy. Package 8 may bring progress reports
    // first, so they are skipped. The periodic requirement is marked in the items and left out of
    // the report.
    f = until(MSG_PS_CHK_DONE);
    EXPECT_NE(f.body.find("isMonitorReq:1"), std::string::npos) << f.body;
    EXPECT_EQ(report_of(f.body).find("<id>7</id>"), std::string::npos);

    // Dynamic listening over a policy without dynamic requirements reports nothing.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_DYN_LSN, 0, policy)), "ok");
    // Silence can only be shown for a time. A report that came later than 300 ms would be read by
    // the next step that receives a frame.
    EXPECT_EQ(agent_->ask("quiet 300"), "quiet");

    // Usage data of a requirement the policy lacks is only logged.
    ASSERT_EQ(agent_->ask(command(MSG_SP_SEND_REMED_PH_DATA, 66)), "ok");
    // This command has no answer frame to wait for, so the log is polled until the message
    // appears.
    EXPECT_TRUE(lktest::wait_until([&] { return logged(QX_LOG_ERROR, "LUAS: No req found with id 66."); }));

    // HTTP requests go to this process's network module.
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_HTTP_REQUEST) + " 0102"), "ok");
    // The two bytes arrive as they were sent, under the network module's message type. They are no
    // valid request, which shows that the posture module relays the payload without decoding it.
    EXPECT_EQ(role_->wait_for(MSG_PN_HTTP_REQUEST).payload, "\x01\x02");
}

// A policy may come with the root element, with an XML declaration and a comment before it, or as
// bare packages. One that is not well formed, is nested too deep or is empty is refused as a
// whole, and no part of it is evaluated.
TEST_F(PostureEngineTest, APolicyIsEvaluatedAsWhatItIsOrRefused)
{
    start(false);
    const std::string body = "<version>1</version><package><id>5</id><name>Config</name><type>15</type>" +
                             file_check("c", "exists", present_) + "</package>";
    const std::string wrapped = "<dovivuzededar>" + body + "</dovivuzededar>";
    // 200 elements opened and none closed: the input is both very deep and incomplete, and it has
    // to end in an error report like the others.
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "<package>";
    // The flag picks the message that must end the case. In the case cut short, the 20 characters
    // removed are the closing root tag, 16 characters, and the last 4 of </package>, so the text
    // ends in "</pack".
    struct Case {
        std::string policy;
        bool evaluated;
    } cases[] = {
        {wrapped, true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- issued for this session -->\n" + wrapped, true},
        {"<!-- bare -->" + body, true},
        {wrapped.substr(0, wrapped.size() - 20), false},  // cut short
        {"<dovivuzededar>" + body + "<package><id>6</id></dovivuzededar>", false},
        {deep, false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy.substr(0, 80));
        ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 0, c.policy)), "ok");
        // An accepted policy gives progress reports before the final message, and until() skips
        // them. For a refused one the type is checked again below, because until() may return a
        // frame of another type.
        Frame f = until(c.evaluated ? MSG_PS_CHK_DONE : MSG_PS_ERROR);
        if (c.evaluated) {
            EXPECT_NE(report_of(f.body).find("<package><id>5</id><status>1</status>"), std::string::npos) << f.body;
        } else {
            EXPECT_EQ(f.type, MSG_PS_ERROR);
            EXPECT_EQ(f.body, "Failed to load the posture policy");
        }
        // One final message per policy. The wait also keeps a late frame of this case from being
        // taken for an answer to the next one.
        EXPECT_EQ(agent_->ask("quiet 100"), "quiet");
    }
    // A refused policy leaves nothing of the last one to check or remediate.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 5)), "ok");
    EXPECT_EQ(agent_->ask("quiet 200"), "quiet");
    EXPECT_TRUE(logged(QX_LOG_ERROR, "No requirement was found by the ID(5)"));
    // An unclosed package again, but sent to the monitor, whose error text names the monitor
    // policy. The two kinds of policy are told apart in what the service is shown.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_MONITOR, 0, "<package>")), "ok");
    EXPECT_EQ(next().body, "Failed to load the monitor policy");
}

// When the product library cannot be loaded, a condition on it counts as failed and not as met.
// That matters most for the forbidden application: finding no products must not be taken as proof
// that it is absent.
TEST_F(PostureEngineTest, SecurityProductRequirementsWithoutTheSdkNeverPass)
{
    start(false);
    // Mandatory: security product conditions while no SDK is installed,
    // beside a requirement that passes on its own checks.
    const std::string policy =
        "<package><id>2</id><name>Antivirus</name><type>4</type><optional>0</optional>"
        "<check><id>av</id><category>5</category><type>501</type><value_type>3</value_type><value>1</value>"
        "<param>1001</param></check></package>"
        "<package><id>3</id><name>No forbidden app</name><type>17</type><optional>0</optional>"
        "<check><id>app</id><category>12</category><type>1202</type><productId>501</productId>"
        "<version>.*</version></check></package>"
        "<package><id>4</id><name>Firewall or config</name><type>18</type><optional>0</optional>"
        "<criteria>cfg | fw</criteria>" +
        file_check("cfg", "exists", present_) +
        "<check><id>fw</id><category>13</category><type>1301</type></check></package>";
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 0, policy)), "ok");
    Frame f = until(MSG_PS_CHK_DONE);
    // Requirements 2 and 3 fail. Requirement 4 passes although its firewall check cannot, because
    // "cfg | fw" is met by the file that exists.
    EXPECT_NE(f.body.find(",items:[" + item(2, 0, 0x1000002, "Antivirus", "", 1) + "," +
                          item(3, 0, 0x1000002, "No forbidden app", "", 1) + "," +
                          item(4, 0, 0, "Firewall or config", "", 1) + "]"),
              std::string::npos)
        << f.body;
    EXPECT_NE(report_of(f.body).find("<package><id>2</id><status>0</status><check><chk_id>av</chk_id>"
                                     "<chk_status>0</chk_status></check></package>"),
              std::string::npos);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Failed to load compliance module"));
    // Terminating is the elevated process's work: handed over, not done here.
    ASSERT_EQ(agent_->ask(command(MSG_SP_RMD, 3)), "ok");
    // The answer has status 25 and no url, and comes before the elevated process has done
    // anything. The request to start that process goes to the agent module once, which the next
    // line counts.
    EXPECT_EQ(next().body, "{id:3,status:25,url:\"\"}");
    EXPECT_EQ(role_->seen(MSG_PA_START_POSTURE_ELEVATED).size(), 1u);
}

// Two payloads of one byte that do not decode, with different error codes in the text, and a
// command that decodes but whose type the module does not support. Each gets one error frame, and
// the module goes on to handle the next case.
TEST_F(PostureEngineTest, ErrorsAreReportedAsText)
{
    start(false);
    struct Case {
        std::string send;
        std::string text;
    } cases[] = {
        {"send_raw " + std::to_string(MSG_SP_START_CHK) + " 4b", "Failed to decode the posture message " +
                                                                       std::to_string(MSG_SP_START_CHK) + ", err=-2"},
        {"send_raw " + std::to_string(MSG_SP_RMD) + " 01", "Failed to decode the posture message " +
                                                               std::to_string(MSG_SP_RMD) + ", err=-1"},
        {command(MSG_SP_CANCEL, 0), "unsupported posture msg type (" + std::to_string(MSG_SP_CANCEL) + ")"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(agent_->ask(c.send), "ok");
        // The complete frame is compared, so the payload has to be the bare text, without a
        // terminating zero or any wrapping.
        EXPECT_EQ(agent_->ask("recv 5000"), "frame " + std::to_string(MSG_PS_ERROR) + " - " + lklink::hex(c.text));
    }
}

// The steps depend on each other: the elevated process is first not allowed, then asked for, then
// ready, and stays ready for the single checks near the end. The peer plays both the service and
// the elevated process, so the messages of either are sent through agent_.
TEST_F(PostureEngineTest, AdministratorWorkGoesToTheElevatedProcessWhenAllowed)
{
    // The user is no administrator here: the agent service is asked.
    lktest::write_file(root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture/KovaPostureCFG.xml",
                       "<cfg><DisableUAC>1</DisableUAC></cfg>");
    start(false);
    // Package 1 is a file check that this process does itself. Packages 3 and 4 need administrator
    // rights and are the ones handed over, so two answers are due in a full pass.
    const std::string policy =
        "<package><id>1</id><name>Config</name><type>15</type>" + file_check("c1", "exists", present_) +
        "</package>"
        "<package><id>3</id><name>Patches</name><type>11</type>"
        "<check><id>c3</id><category>9</category><type>902</type></check></package>"
        "<package><id>4</id><name>Encryption</name><type>15</type>"
        "<check><id>c4</id><category>5</category><type>1002</type></check></package>";
    // Not allowed (the server is not trusted): not evaluated, reported at
    // once; and not remediated.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 0, policy, 0)), "ok");
    Frame f = until(MSG_PS_CHK_DONE);
    // 0x300001c is the status of work that needs the elevated process when that is not allowed.
    // The remediation below answers with the same value in decimal, 50331676.
    EXPECT_NE(f.body.find(item(3, 1, 0x300001c, "Patches", "", 1)), std::string::npos) << f.body;
    EXPECT_NE(f.body.find(item(4, 1, 0x300001c, "Encryption", "", 0)), std::string::npos) << f.body;
    EXPECT_TRUE(role_->seen(MSG_PA_START_POSTURE_ELEVATED).empty());
    ASSERT_EQ(agent_->ask(command(MSG_SP_RMD, 3, "", 0)), "ok");
    EXPECT_EQ(next().body, "{id:3,status:50331676,url:\"\"}");

    // Allowed: the elevated process is asked for; once it is ready it gets
    // each package, and the second answer ends the pass.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 0, policy, 1)), "ok");
    // One progress report for each of the three packages, the two handed over included. They come
    // before any result of the elevated process.
    EXPECT_EQ(next().type, MSG_PS_CHK_UPDATE);
    EXPECT_EQ(next().type, MSG_PS_CHK_UPDATE);
    EXPECT_EQ(next().type, MSG_PS_CHK_UPDATE);
    EXPECT_EQ(agent_->ask("quiet 300"), "quiet");  // nothing final yet
    EXPECT_EQ(role_->seen(MSG_PA_START_POSTURE_ELEVATED).size(), 1u);
    // The packages are held back until this message; only then are they sent, 3 first and 4 after
    // it. Sent earlier, they would have no process to go to.
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_EP_READY)), "ok");
    f = next();
    EXPECT_EQ(f.type, MSG_PE_CHK);
    // The package as a TinyXML printer with its default settings writes it.
    EXPECT_EQ(f.body, "{item:3,str:\"<package>\n    <id>3</id>\n    <name>Patches</name>\n    <type>11</type>\n"
                      "    <check>\n        <id>c3</id>\n        <category>9</category>\n        <type>902</type>\n"
                      "    </check>\n</package>\n\",isElevationAllowed:0}");
    EXPECT_EQ(next().type, MSG_PE_CHK);
    // This text is used as a format string, with %d for the requirement, the package and the
    // check. Another percent sign in it would have to be doubled. The result must fit the 512
    // bytes of the buffer, as snprintf would cut it and leave the peer with broken JSON.
    const std::string answer = "send " + std::to_string(MSG_EP_CHK_UPDATE) +
                               " TavMsgPostureResult {\"id\":%d,\"report\":\"<report><version>1000</version>"
                               "<package><id>%d</id><status>1</status><check><chk_id>c%d</chk_id>"
                               "<chk_status>1</chk_status></check></package></report>\"}";
    char text[512];
    snprintf(text, sizeof text, answer.c_str(), 3, 3, 3);
    ASSERT_EQ(agent_->ask(text), "ok");
    // Package 4 is still out, so the pass must not end yet. The final message comes with the
    // second answer and holds the results of both.
    EXPECT_EQ(agent_->ask("quiet 300"), "quiet");
    snprintf(text, sizeof text, answer.c_str(), 4, 4, 4);
    ASSERT_EQ(agent_->ask(text), "ok");
    f = next();
    EXPECT_EQ(f.type, MSG_PS_CHK_DONE);
    EXPECT_NE(report_of(f.body).find("<package><id>3</id><status>1</status><check><chk_id>c3</chk_id><chk_status>1"
                                     "</chk_status></check></package><package><id>4</id><status>1</status>"),
              std::string::npos)
        << f.body;
    // An answer nobody asked for changes nothing.
    ASSERT_EQ(agent_->ask("send " + std::to_string(MSG_EP_CHK_UPDATE) + " TavMsgPostureResult {\"id\":3}"), "ok");
    EXPECT_EQ(agent_->ask("quiet 300"), "quiet");
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Unexpected RqmtUpdate, no delegated checks requested."));

    // One requirement alone: the ready process gets it at once.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 4)), "ok");
    f = next();
    EXPECT_EQ(f.type, MSG_PE_CHK);
    EXPECT_NE(f.body.find("{item:4,"), std::string::npos);
    snprintf(text, sizeof text, answer.c_str(), 4, 4, 4);
    ASSERT_EQ(agent_->ask(text), "ok");
    f = next();
    // A delegated check of one requirement ends in an update with index and count -1, just as one
    // done in this process does. No final message follows from a single check.
    EXPECT_EQ(f.type, MSG_PS_CHK_UPDATE);
    EXPECT_NE(f.body.find("{id:4,status:0,index:-1,count:-1,"), std::string::npos);
    EXPECT_NE(f.body.find(item(4, 1, 0, "Encryption", "", 0)), std::string::npos) << f.body;
    // An answer that cannot be applied still ends the wait: the requirement fails.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 4)), "ok");
    EXPECT_EQ(next().type, MSG_PE_CHK);
    ASSERT_EQ(agent_->ask("send " + std::to_string(MSG_EP_CHK_UPDATE) +
                          " TavMsgPostureResult {\"id\":4,\"report\":\"<report><package>\"}"),
              "ok");
    f = next();
    EXPECT_EQ(f.type, MSG_PS_CHK_UPDATE);
    EXPECT_NE(f.body.find(item(4, 1, 0x1000002, "Encryption", "", 0)), std::string::npos) << f.body;

    // A recycle asks for the elevated process to be stopped; a soft one keeps this one.
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_RECYCLE_POSTURE) + " " + lklink::hex("soft_reset")),
              "ok");
    // The payload of a soft recycle is sent back with the ready message, and the process stays.
    // The recycle with an empty payload below is the one that ends the loop.
    EXPECT_EQ(agent_->ask("recv 5000"), "frame " + std::to_string(MSG_PS_READY) + " - " + lklink::hex("soft_reset"));
    EXPECT_EQ(role_->wait_for(MSG_PA_STOP_POSTURE_ELEVATED).type, MSG_PA_STOP_POSTURE_ELEVATED);
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_RECYCLE_POSTURE)), "ok");
    EXPECT_TRUE(loop_->wait_ended());
}

// In the elevated role the module takes its work under the MSG_PE_ types and answers under the
// MSG_EP_ ones. Each command brings its package along, and the item has to be that package's id.
TEST_F(PostureEngineTest, TheElevatedProcessChecksWhatItIsGivenAndEndsWhenItConnectedFirst)
{
    start(true);
    ASSERT_EQ(agent_->ask(command(MSG_PE_CHK, 3,
                                  "<package><id>3</id><name>Config</name><type>15</type>" +
                                      file_check("c3", "exists", present_) + "</package>")),
              "ok");
    Frame f = next();
    EXPECT_EQ(f.type, MSG_EP_CHK_UPDATE);
    // The answer has the form the other process expects in reply to a delegated check: one
    // requirement, index and count -1, and a report holding only that package.
    EXPECT_NE(f.body.find("{id:3,status:0,index:-1,count:-1,"), std::string::npos) << f.body;
    EXPECT_NE(report_of(f.body).find("<package><id>3</id><status>1</status><check><chk_id>c3</chk_id>"
                                     "<chk_status>1</chk_status></check></package></report>"),
              std::string::npos)
        << f.body;
    // A remediation there answers as the elevated process.
    ASSERT_EQ(agent_->ask(command(MSG_PE_RMD, 5,
                                  "<package><id>5</id><name>Check</name><description>read this</description>"
                                  "<type>3</type>" +
                                      file_check("c5", "exists", missing_) + "</package>")),
              "ok");
    f = next();
    EXPECT_EQ(f.type, MSG_EP_RMD_UPDATE);
    // The check fails since the file is missing, so there is something to remediate. For this type
    // that means showing the description, which travels in the url member with status 30.
    EXPECT_EQ(f.body, "{id:5,status:30,url:\"read this\"}");
    // The question whether the process is not elevated ends this one, without a ready message.
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_PP_CHECK_IF_NOT_ELEVATED)), "ok");
    EXPECT_TRUE(loop_->wait_ended());
}

TEST_F(PostureEngineTest, TheProductQueryComesFromTheSecurityProductFacade)
{
    // The trust directory, the library, the fixture and the settings are put in place before
    // start(), so the module finds them from its first use of the library on.
    plat::sig::set_trust_dir(testpki::trust_dir());
    opswat_test::install_standin("libwaapi.dll", opswat_test::program_dir() / "opswat" / "libwaapi.dll");
    const std::string journal = root_ / "/journal";
    const std::string fixture = root_ / "/waapi.json";
    setenv("LUKOVA_WAAPI_FIXTURE", fixture.c_str(), 1);
    // Two products of one vendor: Shield has definitions and Wall has none, so the answer is built
    // both with and without them. The version given here, 4.3.2500.0, differs on purpose from the
    // one in the manifest written below.
    lktest::write_file(fixture, "{\"journal\": \"" + journal + "\", \"sdk_version\": \"4.3.2500.0\", \"products\": ["
                       "{\"signature\": 11, \"id\": 1001, \"name\": \"Shield\", \"vendor_id\": 7, "
                       "\"vendor_name\": \"Acme\", \"categories\": [5], \"version\": \"4.18\", \"enabled\": true, "
                       "\"definitions\": [{\"type\": \"antivirus\", \"version\": \"1.2.3\", "
                       "\"source_time\": \"1700000000\"}]},"
                       "{\"signature\": 13, \"id\": 1003, \"name\": \"Wall\", \"vendor_id\": 7, "
                       "\"vendor_name\": \"Acme\", \"categories\": [7], \"version\": \"2.1\"}]}");
    const std::string product_dir = root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis";
    lktest::write_file(product_dir + "/LUManifestKovaCompliance.xml", "<vpn><compliance version=\"4.3.1\"/></vpn>");
    lktest::write_file(product_dir + "/Kova Posture/KovaPostureCFG.xml", "<cfg><ASMode>0</ASMode></cfg>");
    start(false);

    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_AV_QUERY_INFO)), "ok");
    Frame f = next();
    ASSERT_EQ(f.type, MSG_PS_AV_QUERY_INFO);
    // The version reported is 4.3.1, from the compliance manifest, and not the 4.3.2500.0 that the
    // library gives. With equal numbers in both places this check could not tell the sources
    // apart.
    EXPECT_EQ(f.body.rfind("{opswat_sdk_version:\"4.3.1\",products:[{", 0), 0u) << f.body;
    EXPECT_NE(f.body.find("name:\"Shield\""), std::string::npos) << f.body;
    EXPECT_NE(f.body.find("name:\"Wall\""), std::string::npos) << f.body;
    EXPECT_NE(f.body.find("def_version:\"1.2.3\""), std::string::npos) << f.body;
}

// The query is still answered when the library is absent, with an empty version and an empty list.
// The service therefore gets a reply in either case, and the failure itself is found only in the
// log.
TEST_F(PostureEngineTest, WithoutAComplianceModuleTheProductQueryHasNoVersion)
{
    start(false);
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_AV_QUERY_INFO)), "ok");
    Frame f = next();
    ASSERT_EQ(f.type, MSG_PS_AV_QUERY_INFO);
    EXPECT_EQ(f.body, "{opswat_sdk_version:\"\",products:[]}");
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Failed to load compliance module."));
}

TEST_F(PostureEngineTest, TheDownloaderPlugInIsInvokedOnceUntilItHasCompleted)
{
    plat::sig::set_trust_dir(testpki::trust_dir());
    // The plug-in is looked for beside the running program, not under the machine root, so it is
    // copied there together with its signature. That folder outlives the test, hence the
    // overwriting of copies left by an earlier run.
    const fs::path plugins = fs::read_symlink("/proc/self/exe").parent_path() / "Plugins";
    fs::create_directories(plugins);
    for (std::string suffix : {"", ".sig"})
        fs::copy_file(testpki::standin("ludownloader.dll" + suffix), plugins / ("ludownloader.dll" + suffix),
                      fs::copy_options::overwrite_existing);
    const std::string journal = root_ / "/journal";
    const std::string fixture = root_ / "/fixture";
    setenv("LUKOVA_LUDOWNLOADER_FIXTURE", fixture.c_str(), 1);
    lktest::write_file(fixture, "journal=" + journal + "\ncallback=download http://127.0.0.1:1/pkg /tmp/x/pkg\n");
    start(false);

    const std::string session = "TavMsgRondoSession {\"kova_fqdn\":\"kova.example\",\"session_id\":\"s1\"}";
    ASSERT_EQ(agent_->ask("send " + std::to_string(MSG_SP_INVOKE_DOWNLOADER_PLUGIN) + " " + session), "ok");
    // The invocation is answered first, with item 0. The callback that the plug-in makes comes
    // after it as a frame of its own.
    EXPECT_EQ(next().body, "{item:0,str:\"\",isElevationAllowed:0}");
    // The plug-in asks for a file: a download for this process's network
    // module, and the callback relayed to the state machines.
    Frame f = next();
    EXPECT_EQ(f.type, MSG_PS_DOWNLOADER_PLUGIN_CALLBACK);
    EXPECT_NE(f.body.find("name:\"DownloadFile\",remote_url:\"http://127.0.0.1:1/pkg\""), std::string::npos);
    TavMsgHttpRequest request;
    // The callback's arguments have become a complete request for the network module: the URL and
    // path of the fixture, with the method filled in as "get".
    ASSERT_EQ(request.Decode(role_->wait_for(MSG_PN_HTTP_REQUEST).payload), 0);
    EXPECT_EQ(request.url, "http://127.0.0.1:1/pkg");
    EXPECT_EQ(request.method, "get");
    EXPECT_EQ(request.path, "/tmp/x/pkg");

    // Not yet complete: a second invocation answers 0 and invokes nothing.
    ASSERT_EQ(agent_->ask("send " + std::to_string(MSG_SP_INVOKE_DOWNLOADER_PLUGIN) + " " + session), "ok");
    EXPECT_EQ(next().body, "{item:0,str:\"\",isElevationAllowed:0}");
    std::string text = lktest::read_file(journal);
    size_t invokes = 0;
    // The leading newline limits the count to lines that begin with "invoke", and ++at moves past
    // the match so that it is not found again. An entry on the very first line of the journal
    // would not be counted.
    for (size_t at = 0; (at = text.find("\ninvoke ", at)) != std::string::npos; ++at)
        ++invokes;
    EXPECT_EQ(invokes, 1u) << text;

    // Item 1 in this command reaches the plug-in as 0, which is the value in the journal entry
    // looked for below.
    ASSERT_EQ(agent_->ask(command(MSG_SP_DOWNLOADER_COMPLETE_FILE_DOWNLOAD, 1)), "ok");
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_DOWNLOADER_UNLOAD)), "ok");
    // The first unload disposes of the plug-in, and the second finds no helper and logs an error.
    // As the commands are handled in order, that error shows that the completion and the first
    // unload are done, and the journal can be read.
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_DOWNLOADER_UNLOAD)), "ok");
    ASSERT_TRUE(lktest::wait_until([&] { return logged(QX_LOG_ERROR, "downloaderPluginHelper is not created"); }));
    text = lktest::read_file(journal);
    EXPECT_NE(text.find("complete_file_download 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("dispose"), std::string::npos) << text;
}

}  // namespace
