// The agent service finds its policy server, as the real programs do it: the
// agent host runs as a service in this test's namespaces with a logged-on
// session, its posture process beside it, the policy server played by the
// scripted peer on the addresses of a gateway namespace, and a user-interface
// peer on the UI link. Each road of discovery in turn: the default gateway,
// the configured discovery host, a known server's backup, the call-home list
// of the second stage; the back-off of empty rounds; a network change and a
// rescan that search again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libtavcommon/ConfigData.h"
#include "libtavcommon/StoragePath.h"
#include "liblutav/host_process.h"
#include "messages/tav_msg_types.h"
#include "support/agent_network.h"
#include "support/link_harness.h"
#include "support/lukova_root.h"
#include "support/notify_socket.h"
#include "support/policy_server.h"
#include "support/testpki.h"

namespace {

using namespace std::chrono_literals;
using httptest::HttpPeer;
using lkhost::HostProcess;
using policytest::Answer;

const bool kIsolated = nettest::isolate();

// The user-interface program's side of the UI link.
class UiPeer {
public:
    bool connect() {
        for (int i = 0; i < 300; ++i) {
            if (peer_.ask("connect 60010") == "ok") return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Waits for a frame of the type whose text form holds the text, among
    // those from the mark on; false after the limit.
    bool wait(uint32_t type, const std::string& text, std::chrono::milliseconds limit = 30s, size_t from = 0) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (size_t seen = from;; ++seen) {
            for (; seen < frames_.size(); ++seen)
                if (frames_[seen].type == type && frames_[seen].body.find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            const lklink::Frame f = lklink::parse_frame(peer_.ask("recv 200"));
            if (f.type != 0) frames_.push_back(f);
            --seen;
        }
    }
    size_t mark() const { return frames_.size(); }
    size_t count(uint32_t type, const std::string& text) const {
        size_t n = 0;
        for (const auto& f : frames_) n += f.type == type && f.body.find(text) != std::string::npos;
        return n;
    }
    std::string send(uint32_t type, const std::string& name, const std::string& json) {
        return peer_.ask("send " + std::to_string(type) + " " + name + " " + json);
    }

private:
    lklink::Peer peer_{lklink::python_peer()};
    std::vector<lklink::Frame> frames_;
};

std::string step(const std::string& description) { return "Description1:\"" + description + "\""; }

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the agent service runs as root";
        ASSERT_TRUE(kIsolated);
        ASSERT_TRUE(agentnet::up());
        ASSERT_TRUE(agentnet::logged_on(0));
        // The machine's trust folder holds the build's test CA, for the
        // programs the agent starts.
        const std::string trust = root_ / "/etc/lukova/trust";
        std::filesystem::create_directories(trust);
        std::filesystem::copy(testpki::trust_dir(), trust, std::filesystem::copy_options::recursive);
        chmod(root_.path().c_str(), 0755);
        std::filesystem::create_directories(StoragePath::GetKovaPosturePath());
        lktest::write_file(StoragePath::GetProgramDataPathWithFileName("LumenoLocalPolicy.xml"),
                           "<LocalPolicy><BypassDownloader>true</BypassDownloader></LocalPolicy>");
        lktest::write_file(StoragePath::GetProgramDataPathWithFileName("LUManifestKovaCompliance.xml"),
                           "<vpn><module version=\"4.3.2\"/></vpn>");
    }
    void TearDown() override {
        if (agent_) {
            agent_->signal(SIGTERM);
            if (agent_->wait(20s) == HostProcess::kRunning) ADD_FAILURE() << "the agent did not stop";
        }
        agent_.reset();
        nettest::sh("pkill -KILL -f lukovaposture.exe 2>/dev/null");
        agentnet::down();
        umount("/root");
    }
    void settings(const std::string& elements) {
        std::string path;
        GetKovaPostureCfgPath(path);
        lktest::write_file(path, "<cfg><RetransmissionDelay>1</RetransmissionDelay>"
                                 "<RetransmissionLimit>1</RetransmissionLimit>" +
                                     elements + "</cfg>");
        chmod(path.c_str(), 0644);
    }
    // The agent, from the build's folder or from another one (`program`).
    void start_agent(const std::string& program = AGENT_PROGRAM) {
        notify_ = std::make_unique<lktest::NotifySocket>(root_ / "/notify.sock");
        agent_ = std::make_unique<HostProcess>(program, std::vector<std::string>{program},
                                               std::map<std::string, std::string>{
                                                   {"NOTIFY_SOCKET", notify_->path()},
                                                   {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"},
                                                   {"SSL_CERT_FILE", httptest::cert("ca")},
                                                   {"SSL_CERT_DIR", "/nonexistent"}});
        ASSERT_TRUE(ui_.connect());
    }
    // The agent took the node as its policy server and started a posture session with it.
    // (Among the UI's frames from the mark on.)
    void expect_session(const std::string& node, size_t from = 0) {
        EXPECT_TRUE(ui_.wait(MSG_SU_STEP_STATUS, "{Status:12,Compliant:0,Phase:0,StepNumber:0,Progress:0,Attention:0,"
                                                 "Cancellable:0,Restartable:0,ErrorMessage:0," + step(node),
                             30s, from));
        // The posture machine's first steps (its session came as MSG_SS_NEW_SESSION).
        EXPECT_TRUE(ui_.wait(MSG_SU_STEP_STATUS, "Scanning system", 30s, from));
    }

    lktest::LukovaRoot root_;
    std::unique_ptr<lktest::NotifySocket> notify_;
    std::unique_ptr<HostProcess> agent_;
    UiPeer ui_;
};

// A gateway that names no node.
std::string nothing_at(const std::string& host) {
    Answer a;
    a.lines = {"Nothing here"};
    return policytest::discovery(host, a);
}

TEST_F(DiscoveryTest, TheGatewayAnswersAndANetworkChangeOrARescanSearchesAgain) {
    settings("");
    HttpPeer gateway(policytest::discovery(agentnet::kGateway, policytest::found(agentnet::kNode)), "gw");
    start_agent();
    expect_session(agentnet::kNode);
    auto seen = gateway.requests();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/auth/discovery");
    EXPECT_EQ(seen[0].header("Host"), agentnet::kGateway);
    EXPECT_FALSE(seen[0].has_header("User-Agent"));

    // The network changes: no default gateway, then the gateway again.
    ASSERT_TRUE(nettest::run({"ip route del default"}));
    EXPECT_TRUE(ui_.wait(MSG_SU_STEP_STATUS, step("Limited or no connectivity.")));
    const size_t before = gateway.requests().size();
    size_t mark = ui_.mark();
    ASSERT_TRUE(nettest::run({"ip route add default via 10.51.0.1 dev lk1 metric 100"}));
    EXPECT_TRUE(lktest::wait_until([&] { return gateway.requests().size() > before; }, 20000));
    EXPECT_TRUE(ui_.wait(MSG_SU_STEP_STATUS, step("Searching for policy server."), 30s, mark));
    expect_session(agentnet::kNode, mark);

    // The user's rescan.
    const size_t again = gateway.requests().size();
    mark = ui_.mark();
    EXPECT_EQ(ui_.send(MSG_US_ACTION, "TavMsgAction", "{\"Action\": 7}"), "ok");
    EXPECT_TRUE(lktest::wait_until([&] { return gateway.requests().size() > again; }, 20000));
    expect_session(agentnet::kNode, mark);
}

TEST_F(DiscoveryTest, TheConfiguredDiscoveryHostAnswers) {
    settings(std::string("<DiscoveryHost>") + agentnet::kNode2 + "</DiscoveryHost>");
    HttpPeer gateway(nothing_at(agentnet::kGateway), "gw");
    HttpPeer configured(policytest::discovery(agentnet::kNode2, policytest::found(agentnet::kNode)), "gw");
    start_agent();
    expect_session(agentnet::kNode);
    EXPECT_EQ(configured.requests().at(0).target, "/auth/discovery");
    EXPECT_FALSE(gateway.requests().empty());  // asked in the same round
}

TEST_F(DiscoveryTest, AKnownServersBackupAnswers) {
    settings("");
    // The record as another program writes it: Python's ElementTree.
    const std::string record = StoragePath::GetKovaPosturePathWithFileName("ConnectionData.xml");
    ASSERT_EQ(lktest::run("/usr/bin/python3 -c \"\n"
                          "import xml.etree.ElementTree as E, sys\n"
                          "root = E.Element('records'); r = E.SubElement(root, 'record')\n"
                          "for n, v in [('primary', '10.61.0.3'), ('port', '8905'), ('status_path', '/auth/status'),"
                          " ('ng-discovery', '/auth/ng-discovery'), ('time', '1700000000')]:\n"
                          "    E.SubElement(r, n).text = v\n"
                          "b = E.SubElement(r, 'backups'); E.SubElement(b, 'backup').text = '10.61.0.1'\n"
                          "E.ElementTree(root).write(sys.argv[1], xml_declaration=True)\n\" " +
                          lktest::shell_quote(record) + " && echo ok"),
              "ok\n");
    HttpPeer gateway(nothing_at(agentnet::kGateway), "gw");
    // Nothing answers on the primary (10.61.0.3); the backup is a node.
    HttpPeer backup(policytest::node(agentnet::kNode, {{"/auth/status", policytest::found(agentnet::kNode)}}, 8905,
                                     "node-rogue"),
                    "gw");
    start_agent();
    expect_session(agentnet::kNode);
    auto seen = backup.requests();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/auth/status");
    EXPECT_TRUE(policytest::form_field(seen[0].body, "mac_list").has_value());
    EXPECT_TRUE(policytest::form_field(seen[0].body, "hostname").has_value());
    EXPECT_NE(policytest::form_field(seen[0].body, "ip_list").value_or("").find(agentnet::kAgentAddress),
              std::string::npos);
    // The record now leads with the server handed to posture.
    EXPECT_EQ(lktest::run("xmllint --xpath 'string(/records/record[1]/primary)' " + lktest::shell_quote(record)),
              std::string(agentnet::kNode) + "\n");
}

TEST_F(DiscoveryTest, TheCallHomeListIsAskedInTheSecondStage) {
    settings(std::string("<CallHomeList>") + agentnet::kNode + ":8905</CallHomeList>");
    HttpPeer gateway(nothing_at(agentnet::kGateway), "gw");
    HttpPeer home(policytest::node(agentnet::kNode, {{"/auth/ng-discovery", policytest::found(agentnet::kNode)}},
                                   8905, "node-rogue"),
                  "gw");
    start_agent();
    expect_session(agentnet::kNode);
    auto seen = home.requests();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/auth/ng-discovery");
    // Only after the first stage's probe of the gateway.
    ASSERT_FALSE(gateway.requests().empty());
    EXPECT_LT(gateway.requests()[0].t, seen[0].t);
}

TEST_F(DiscoveryTest, AnEmptyRoundBacksOff) {
    settings("<BackOffTimerLimit>7</BackOffTimerLimit><PeriodicProbing>0</PeriodicProbing>");
    HttpPeer gateway(nothing_at(agentnet::kGateway), "gw");
    start_agent();
    // Rounds 6 and 7 seconds apart (the interval grows by a second from 5),
    // then none: the next interval passes the limit and periodic probing is off.
    ASSERT_TRUE(lktest::wait_until([&] { return gateway.requests().size() >= 3; }, 25000));
    std::this_thread::sleep_for(9s);
    auto seen = gateway.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NEAR(seen[1].t - seen[0].t, 6.0, 0.6);
    EXPECT_NEAR(seen[2].t - seen[1].t, 7.0, 0.6);
    EXPECT_TRUE(ui_.wait(MSG_SU_STEP_STATUS, step("Searching for policy server.")));
}

// The downloader plug-in in the user's posture process fetches its files
// through that process's executor: a server whose certificate nobody trusts is
// put to the user (through the discovery machine and the UI link), an
// acceptance pins the certificate there and the download goes through, a
// refusal sends nothing, and a server that later shows another certificate
// under the pin gets no request either.
class DownloaderCertificateTest : public DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        if (IsSkipped()) return;
        settings("");
        std::filesystem::remove(StoragePath::GetProgramDataPathWithFileName("LumenoLocalPolicy.xml"));
        lktest::write_file(StoragePath::GetKovaPosturePathWithFileName("KovaPreferences.xml"),
                           "<KovaPreferences><BlockUntrustedCertificates>false</BlockUntrustedCertificates>"
                           "</KovaPreferences>");
        // The programs in a folder of this test's own, the plug-in beside them.
        bin_ = root_ / "/opt/bin";
        lktest::copy_program(AGENT_PROGRAM, bin_ + "/lukovaagent.exe", true);
        lktest::copy_program(POSTURE_PROGRAM, bin_ + "/lukovaposture.exe", true);
        lktest::copy_program(testpki::standin("ludownloader.dll"), bin_ + "/Plugins/ludownloader.dll", true);
        journal_ = root_ / "/var/tmp/journal";
        gateway_ = std::make_unique<HttpPeer>(
            policytest::discovery(agentnet::kGateway, policytest::found(agentnet::kNode)), "gw");
    }
    void downloads(const std::vector<std::string>& callbacks) {
        std::string text = "journal=" + journal_ + "\n";
        for (const auto& c : callbacks) text += "callback=" + c + "\n";
        lktest::write_file(root_ / "/etc/lukova/ludownloader.fixture", text);
    }
    static std::string node(const std::string& cert, int port = 8905) {
        Answer one, two;
        one.lines = {"ONE"};
        two.lines = {"TWO"};
        return policytest::node(agentnet::kNode, {{"/pkg/one.bin", one}, {"/pkg/two.bin", two}}, port, cert);
    }
    std::string journal() const { return lktest::read_file(journal_); }
    bool journaled(const std::string& line) {
        return lktest::wait_until([&] { return journal().find(line + "\n") != std::string::npos; }, 20000);
    }
    std::string reply(int connect, int import) const {
        return "{\"type\": 1, \"bConnect\": " + std::to_string(connect) + ", \"bImportCert\": " +
               std::to_string(import) + ", \"bUnblock\": 0}";
    }
    std::string file(const std::string& name) const { return root_ / ("/var/tmp/" + name); }

    std::string bin_, journal_;
    std::unique_ptr<HttpPeer> gateway_;
};

TEST_F(DownloaderCertificateTest, AnAcceptedCertificateIsPinnedAndAnotherOneUnderThePinRefused) {
    downloads({"download https://10.61.0.1:8905/pkg/one.bin " + file("one.bin"), "pause 6000",
               "download https://10.61.0.1:8905/pkg/two.bin " + file("two.bin")});
    auto server = std::make_unique<HttpPeer>(node("node-rogue"), "gw");
    start_agent(bin_ + "/lukovaagent.exe");
    ASSERT_TRUE(ui_.wait(MSG_SU_CERT_REQUEST, "ServerName:\"10.61.0.1\""));
    EXPECT_EQ(ui_.count(MSG_SU_CERT_REQUEST, "{Style:1,AllowCertImport:0,ServerName:\"10.61.0.1\","
                                             "Destination:\"posture\",CertProblems:[\"Certificate is not trusted.\"]}"),
              1u);
    EXPECT_TRUE(server->requests().empty());  // nothing went before the user's answer

    EXPECT_EQ(ui_.send(MSG_US_CERT_REPLY, "TavMsgCertReply", reply(1, 1)), "ok");
    ASSERT_TRUE(journaled("complete_file_download 0"));
    EXPECT_EQ(lktest::read_file(file("one.bin")), "ONE\r\n");
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].target, "/pkg/one.bin");

    // Another certificate on the same server before the second download.
    const int port = server->port();
    server.reset();
    HttpPeer impostor(node("node-rogue2", port), "gw");
    ASSERT_TRUE(journaled("complete_file_download -6"));
    EXPECT_TRUE(impostor.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(file("two.bin")) && lktest::read_file(file("two.bin")) == "TWO\r\n");
    EXPECT_EQ(ui_.count(MSG_SU_CERT_REQUEST, "ServerName"), 1u);  // not asked again under the pin
    EXPECT_TRUE(ui_.wait(MSG_SU_STEP_STATUS, step("Failed to retrieve downloader from policy server")));
}

TEST_F(DownloaderCertificateTest, ARefusedCertificateSendsNothing) {
    downloads({"download https://10.61.0.1:8905/pkg/one.bin " + file("one.bin")});
    HttpPeer server(node("node-rogue"), "gw");
    start_agent(bin_ + "/lukovaagent.exe");
    ASSERT_TRUE(ui_.wait(MSG_SU_CERT_REQUEST, "ServerName:\"10.61.0.1\""));
    EXPECT_EQ(ui_.send(MSG_US_CERT_REPLY, "TavMsgCertReply", reply(0, 0)), "ok");
    ASSERT_TRUE(journaled("complete_file_download -6"));
    EXPECT_TRUE(server.requests().empty());
    for (const auto& c : server.connections(1)) EXPECT_EQ(c.bytes, 0) << c.conn;
    EXPECT_FALSE(std::filesystem::exists(file("one.bin")));
}

}  // namespace
