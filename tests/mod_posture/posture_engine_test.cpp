// The posture module of a posture process, in this process, driven over a
// real posture link by a peer that plays the agent service
// (peers/link_peer.py, which decodes the results on its own reading of the
// payloads): the command table, the engine's reports, work handed to the
// elevated process, error reports and the downloader plug-in.
#include "mod_posture/ModulePosture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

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

std::string json_text(const std::string& s)
{
    std::string out = "\"";
    for (char c : s)
        out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out + "\"";
}

std::string command(uint32_t type, int item, const std::string& policy = "", int elevation = 1)
{
    return "send " + std::to_string(type) + " TavMsgPostureCommand {\"item\":" + std::to_string(item) +
           ",\"str\":" + json_text(policy) + ",\"isElevationAllowed\":" + std::to_string(elevation) + "}";
}

const char kPolicy[] =
    "<version>1</version><key>K</key>"
    "<package><id>1</id><name>Plain</name><description>plain one</description><type>15</type></package>"
    "<package><id>2</id><name>File</name><type>3</type>"
    "<check><id>c2</id><type>201</type></check></package>"
    "<package><id>4</id><name>Audit</name><type>15</type><optional>2</optional></package>";

const std::string kItemPlain =
    "{id:1,enforce:1,manual:0,status:0,name:\"Plain\",description:\"plain one\",m_strPreRemMsg:\"\",isDynamic:0,"
    "isRemdReq:0}";
const std::string kItemFile =
    "{id:2,enforce:1,manual:0,status:16777218,name:\"File\",description:\"\",m_strPreRemMsg:\"\",isDynamic:0,"
    "isRemdReq:1}";

std::string result(int id, int index, int count, const std::string& report, const std::string& items)
{
    return "{id:" + std::to_string(id) + ",status:0,index:" + std::to_string(index) + ",count:" +
           std::to_string(count) + ",isMonitorReq:0,report:\"" + report + "\",items:[" + items + "],products:[]}";
}

class PostureEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent_ = std::make_unique<Peer>(lklink::python_peer());
        ASSERT_EQ(agent_->ask("listen 60012"), "ok");
    }
    void TearDown() override
    {
        loop_.reset();
        role_.reset();
        plat::sig::set_trust_dir("");
    }

    void start(bool elevated)
    {
        role_ = std::make_unique<lklink::TestRole>(
            3, std::initializer_list<std::pair<int, Module*>>{{SLOT_POSTURE, new ModulePosture(elevated)}},
            std::set<uint32_t>{TAV_MODULE_NETWORK, TAV_MODULE_AGENT, TAV_MODULE_ELEVATION, TAV_MODULE_SM});
        loop_ = std::make_unique<lklink::LoopThread>();
        ASSERT_EQ(loop_->call([this] {
            lktest::capture_log();
            return role_->start()[SLOT_POSTURE];
        }),
                  0);
        ASSERT_EQ(agent_->ask("accept 10000"), "ok");
    }

    Frame next() { return parse_frame(agent_->ask("recv 5000")); }
    bool logged(uint32_t level, const std::string& text)
    {
        return loop_->call([&] { return lktest::logged(level, text); });
    }

    lktest::LukovaRoot root_;
    std::unique_ptr<Peer> agent_;
    std::unique_ptr<lklink::TestRole> role_;
    std::unique_ptr<lklink::LoopThread> loop_;
};

TEST_F(PostureEngineTest, ChecksMonitorAuditAndRemediationReportBackOverTheLink)
{
    start(false);
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_PP_CHECK_IF_NOT_ELEVATED)), "ok");
    EXPECT_EQ(agent_->ask("recv 5000"), "frame " + std::to_string(MSG_PS_READY) + " - ");

    // The whole policy of check mode 0: progress per requirement, then the pass.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 0, kPolicy)), "ok");
    Frame f = next();
    EXPECT_EQ(f.type, MSG_PS_CHK_UPDATE);
    EXPECT_EQ(f.body, result(1, 0, 2, "",
                             "{id:1,enforce:1,manual:0,status:0,name:\"Plain\",description:\"plain one\","
                             "m_strPreRemMsg:\"\",isDynamic:0,isRemdReq:0}"));
    EXPECT_EQ(next().type, MSG_PS_CHK_UPDATE);
    f = next();
    EXPECT_EQ(f.type, MSG_PS_CHK_DONE);
    const std::string report = "<report><version>1000</version><encryption>0</encryption><key>K</key>"
                               "<package><id>1</id><status>1</status></package>"
                               "<package><id>2</id><status>0</status></package>"
                               "<package><id>4</id><status>1</status></package></report>";
    EXPECT_EQ(f.body, result(0, -1, -1, report,
                             kItemPlain + "," + kItemFile +
                                 ",{id:4,enforce:2,manual:0,status:0,name:\"Audit\",description:\"\","
                                 "m_strPreRemMsg:\"\",isDynamic:0,isRemdReq:0}"));

    // One requirement again, on the policy already loaded; an unknown one is not reported.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 9)), "ok");
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 2)), "ok");
    f = next();
    EXPECT_EQ(f.type, MSG_PS_CHK_UPDATE);
    EXPECT_EQ(f.body, result(2, -1, -1, report, kItemFile));
    EXPECT_TRUE(logged(QX_LOG_ERROR, "No requirement was found by the ID(9)"));

    // The audit pass: only the audit requirement, no progress reports.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_AUDIT, 0)), "ok");
    f = next();
    EXPECT_EQ(f.type, MSG_PS_CHK_DONE);
    EXPECT_EQ(loop_->call([this] { return role_->slot<ModulePosture>(SLOT_POSTURE)->engine()->GetCheckMode(); }), 2u);

    // The monitor: its own policy, then the same again without one.
    const std::string monitor = "<package><id>7</id><name>Periodic</name><type>15</type></package>";
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_MONITOR, 0, monitor)), "ok");
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_MONITOR, 0)), "ok");
    for (int i = 0; i < 2; ++i) {
        f = next();
        EXPECT_EQ(f.type, MSG_PS_MONITOR_DONE);
        EXPECT_NE(f.body.find("report:\"<report><version>1000</version><package><id>7</id><status>1</status>"
                              "</package></report>\""),
                  std::string::npos)
            << f.body;
    }

    // Dynamic listening over a policy without dynamic requirements reports nothing.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_DYN_LSN, 0, kPolicy)), "ok");
    EXPECT_EQ(agent_->ask("quiet 300"), "quiet");

    // A remediation answers through the remediation update.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 0, kPolicy)), "ok");
    for (int i = 0; i < 3; ++i)
        next();
    ASSERT_EQ(agent_->ask(command(MSG_SP_RMD, 1)), "ok");
    f = next();
    EXPECT_EQ(f.type, MSG_PS_RMD_UPDATE);
    EXPECT_EQ(f.body, "{id:1,status:50331667,url:\"plain one\"}");

    // The product query; HTTP requests go to this process's network module.
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_AV_QUERY_INFO)), "ok");
    EXPECT_EQ(next().type, MSG_PS_AV_QUERY_INFO);
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_HTTP_REQUEST) + " 0102"), "ok");
    EXPECT_EQ(role_->wait_for(MSG_PN_HTTP_REQUEST).payload, "\x01\x02");
}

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
        EXPECT_EQ(agent_->ask("recv 5000"), "frame " + std::to_string(MSG_PS_ERROR) + " - " + lklink::hex(c.text));
    }
}

TEST_F(PostureEngineTest, AdministratorWorkGoesToTheElevatedProcessWhenAllowed)
{
    // The user is no administrator here: the agent service is asked.
    lktest::write_file(root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture/KovaPostureCFG.xml",
                       "<cfg><DisableUAC>1</DisableUAC></cfg>");
    start(false);
    const std::string policy = std::string(kPolicy) +
                               "<package><id>3</id><name>Patches</name><type>4</type>"
                               "<check><id>c3</id><type>902</type></check></package>";
    // Not allowed (the server is not trusted): not evaluated, reported at once.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 0, policy, 0)), "ok");
    Frame f;
    while ((f = next()).type == MSG_PS_CHK_UPDATE) {
    }
    EXPECT_EQ(f.type, MSG_PS_CHK_DONE);
    EXPECT_NE(f.body.find("{id:3,enforce:1,manual:0,status:50331676,"), std::string::npos) << f.body;
    EXPECT_TRUE(role_->seen(MSG_PA_START_POSTURE_ELEVATED).empty());

    // Allowed: the elevated process is asked for; once it is ready it gets
    // the one package, and its answer ends the pass.
    ASSERT_EQ(agent_->ask(command(MSG_SP_START_CHK, 0, policy, 1)), "ok");
    while ((f = next()).type == MSG_PS_CHK_UPDATE) {
    }
    EXPECT_EQ(f.type, 0u);  // nothing final yet
    EXPECT_EQ(role_->seen(MSG_PA_START_POSTURE_ELEVATED).size(), 1u);
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_EP_READY)), "ok");
    f = next();
    EXPECT_EQ(f.type, MSG_PE_CHK);
    // The package as a TinyXML printer with its default settings writes it.
    EXPECT_EQ(f.body, "{item:3,str:\"<package>\n    <id>3</id>\n    <name>Patches</name>\n    <type>4</type>\n"
                      "    <check>\n        <id>c3</id>\n        <type>902</type>\n    </check>\n</package>\n\","
                      "isElevationAllowed:0}");
    ASSERT_EQ(agent_->ask("send " + std::to_string(MSG_EP_CHK_UPDATE) +
                          " TavMsgPostureResult {\"id\":3,\"report\":\"<package><id>3</id><status>1</status>"
                          "</package>\"}"),
              "ok");
    f = next();
    EXPECT_EQ(f.type, MSG_PS_CHK_DONE);
    EXPECT_NE(f.body.find("<package><id>3</id><status>1</status></package>"), std::string::npos) << f.body;
    // An answer nobody asked for changes nothing.
    ASSERT_EQ(agent_->ask("send " + std::to_string(MSG_EP_CHK_UPDATE) + " TavMsgPostureResult {\"id\":3}"), "ok");
    EXPECT_EQ(agent_->ask("quiet 300"), "quiet");
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Unexpected RqmtUpdate, no delegated checks requested."));

    // A recycle asks for the elevated process to be stopped; a soft one keeps this one.
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_RECYCLE_POSTURE) + " " + lklink::hex("soft_reset")),
              "ok");
    EXPECT_EQ(agent_->ask("recv 5000"), "frame " + std::to_string(MSG_PS_READY) + " - " + lklink::hex("soft_reset"));
    EXPECT_EQ(role_->wait_for(MSG_PA_STOP_POSTURE_ELEVATED).type, MSG_PA_STOP_POSTURE_ELEVATED);
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_RECYCLE_POSTURE)), "ok");
    EXPECT_TRUE(loop_->wait_ended());
}

TEST_F(PostureEngineTest, TheElevatedProcessChecksWhatItIsGivenAndEndsWhenItConnectedFirst)
{
    start(true);
    ASSERT_EQ(agent_->ask(command(MSG_PE_CHK, 3,
                                  "<package><id>3</id><name>Patches</name><type>4</type>"
                                  "<check><id>c3</id><type>902</type></check></package>")),
              "ok");
    Frame f = next();
    EXPECT_EQ(f.type, MSG_EP_CHK_UPDATE);
    EXPECT_NE(f.body.find("report:\"<report><version>1000</version><encryption>0</encryption><key></key>"
                          "<package><id>3</id><status>0</status></package></report>\""),
              std::string::npos)
        << f.body;
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_PP_CHECK_IF_NOT_ELEVATED)), "ok");
    EXPECT_TRUE(loop_->wait_ended());
}

TEST_F(PostureEngineTest, TheDownloaderPlugInIsInvokedOnceUntilItHasCompleted)
{
    plat::sig::set_trust_dir(testpki::trust_dir());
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
    EXPECT_EQ(next().body, "{item:0,str:\"\",isElevationAllowed:0}");
    // The plug-in asks for a file: a download for this process's network
    // module, and the callback relayed to the state machines.
    Frame f = next();
    EXPECT_EQ(f.type, MSG_PS_DOWNLOADER_PLUGIN_CALLBACK);
    EXPECT_NE(f.body.find("name:\"DownloadFile\",remote_url:\"http://127.0.0.1:1/pkg\""), std::string::npos);
    TavMsgHttpRequest request;
    ASSERT_EQ(request.Decode(role_->wait_for(MSG_PN_HTTP_REQUEST).payload), 0);
    EXPECT_EQ(request.url, "http://127.0.0.1:1/pkg");
    EXPECT_EQ(request.method, "get");
    EXPECT_EQ(request.path, "/tmp/x/pkg");

    // Not yet complete: a second invocation answers 0 and invokes nothing.
    ASSERT_EQ(agent_->ask("send " + std::to_string(MSG_SP_INVOKE_DOWNLOADER_PLUGIN) + " " + session), "ok");
    EXPECT_EQ(next().body, "{item:0,str:\"\",isElevationAllowed:0}");
    std::string text = lktest::read_file(journal);
    size_t invokes = 0;
    for (size_t at = 0; (at = text.find("\ninvoke ", at)) != std::string::npos; ++at)
        ++invokes;
    EXPECT_EQ(invokes, 1u) << text;

    ASSERT_EQ(agent_->ask(command(MSG_SP_DOWNLOADER_COMPLETE_FILE_DOWNLOAD, 1)), "ok");
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_DOWNLOADER_UNLOAD)), "ok");
    ASSERT_EQ(agent_->ask("send_raw " + std::to_string(MSG_SP_DOWNLOADER_UNLOAD)), "ok");
    ASSERT_TRUE(lktest::wait_until([&] { return logged(QX_LOG_ERROR, "downloaderPluginHelper is not created"); }));
    text = lktest::read_file(journal);
    EXPECT_NE(text.find("complete_file_download 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("dispose"), std::string::npos) << text;
}

}  // namespace
