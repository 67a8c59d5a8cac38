// The discovery session object on a real loop and router: the messages it
// posts for a new policy server, as the receiving modules decode them, and the
// compliance manifest it reads, written by ElementTree and checked by xmllint.
#include "kite_sm/KiteManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SM/sm_router.h"
#include "libtavcommon/StoragePath.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/py_oracle.h"

namespace fs = std::filesystem;

namespace {

using smtest::Recorder;
using smtest::Router;

class KiteManagerTest : public ::testing::Test {
protected:
    void SetUp() override { lktest::capture_log(); }
    void TearDown() override { qx_log_free(); }

    // Runs the steps on a loop whose state-machine, posture, user-interface,
    // network and timer slots record what reaches them.
    void run(const std::function<void()>& steps) {
        for (Recorder* r : {&sm_, &posture_, &ui_, &network_, &timers_}) r->received.clear();
        Router router{{SLOT_SM, &sm_},
                      {SLOT_POSTURE, &posture_},
                      {SLOT_UI, &ui_},
                      {SLOT_NETWORK, &network_},
                      {SLOT_SM_TIMERS, &timers_}};
        router.at(0, steps);
        router.runUntil(30);
    }
    template <class Payload>
    static Payload only(const Recorder& r, uint32_t type) {
        auto got = r.of(type);
        EXPECT_EQ(got.size(), 1u) << msgTypeToString(type);
        Payload p;
        if (!got.empty()) {
            EXPECT_EQ(p.Decode(got[0].message.payload), 0);
        }
        return p;
    }

    static std::string rondo(const std::string& host, const std::string& port, const std::string& path,
                             const std::string& lupackPort) {
        TavMsgRondoSession s;
        s.kova_fqdn = host;
        s.posture_port = port;
        s.posture_path = path;
        s.posture_domain = "corp";
        s.posture_status = "unknown";
        s.session_id = "c0a80001000a";
        s.config_uri = "/cfg.xml";
        s.lupack_uri = "/pack.zip";
        s.lupack_port = lupackPort;
        s.lupack_ver = "5.1.0";
        s.pra_enabled = 1;
        std::string out;
        EXPECT_EQ(s.Encode(out), 0);
        return out;
    }

    lktest::LukovaRoot root_;
    KiteManager kite_;
    Recorder sm_, posture_, ui_, network_, timers_;
};

TEST_F(KiteManagerTest, ANewServerBecomesAPostureSessionAndADownloaderInvocation) {
    struct Case {
        const char* host;
        const char* path;
        const char* lupackPort;
        const char* dynUrl;
        const char* downloaderHost;
        bool fullUrl;
    } cases[] = {
        {"kova.example.test", "/auth/varlon_validate.jsp", "", "https://kova.example.test:8905/auth/varlon_validate.jsp",
         "kova.example.test", false},
        {"kova.example.test", "https://KOVA.example.test:8443/auth/x.jsp", "8443",
         "https://KOVA.example.test:8443/auth/x.jsp", "kova.example.test:8443", true},
        // Another host than the one discovery validated gets nothing.
        {"kova.example.test", "https://other.example.test/collect?a=1", "", "https://kova.example.test:8905/collect?a=1",
         "kova.example.test", true},
        {"fd00::5", "/auth/varlon_validate.jsp", "", "https://[fd00::5]:8905/auth/varlon_validate.jsp", "fd00::5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        lktest::capture_log();
        run([&] {
            kite_.setPayload(rondo(c.host, "8905", c.path, c.lupackPort));
            EXPECT_EQ(kite_.handleNewSession(), 0);
            EXPECT_EQ(kite_.handleNewPostureSession(), 0);
            EXPECT_EQ(kite_.downloaderInvoke(), 0);
        });
        EXPECT_EQ(lktest::logged(QX_LOG_WARN, "Posture path should not be a full URL."), c.fullUrl);
        EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "MSG_SS_NEW_SESSION, New Posture Session"));

        auto s = only<TavMsgNewSession>(sm_, MSG_SS_NEW_SESSION);
        EXPECT_EQ(s.login_mode, 3u);
        EXPECT_EQ(s.vok_name, c.host);
        EXPECT_EQ(s.posture_port, "8905");
        EXPECT_EQ(s.posture_path, c.path);
        EXPECT_EQ(s.dyn_url, c.dynUrl);
        EXPECT_EQ(s.session_id, "c0a80001000a");
        EXPECT_EQ(s.posture_domain, "corp");
        EXPECT_EQ(s.posture_status, "unknown");
        EXPECT_EQ(s.pra_enabled, 1);
        EXPECT_EQ(s.sso_user + s.backup_servers + s.local_addr + s.strPublicKey, "");

        auto d = only<TavMsgRondoSession>(posture_, MSG_SP_INVOKE_DOWNLOADER_PLUGIN);
        TavMsgRondoSession expected;
        expected.kova_fqdn = c.downloaderHost;
        expected.session_id = "c0a80001000a";
        expected.config_uri = "/cfg.xml";
        expected.lupack_uri = "/pack.zip";
        expected.lupack_ver = "5.1.0";
        EXPECT_TRUE(d == expected) << d.kova_fqdn << " " << d.posture_port << " " << d.pra_enabled;
    }

    // A payload that is no session leaves the last one in place.
    run([&] {
        kite_.setPayload("not a session");
        EXPECT_NE(kite_.handleNewSession(), 0);
        kite_.SendUIHeadendFQDN();
    });
    bool parse_line = false;
    for (const auto& r : lktest::log_records())
        parse_line |= r.first == QX_LOG_ERROR && r.second.rfind("Failed to parse new target message: ", 0) == 0;
    EXPECT_TRUE(parse_line);
    auto fqdn = only<TavMsgStepStatus>(ui_, MSG_SU_STEP_STATUS);
    EXPECT_EQ(fqdn.Status, 12);
    EXPECT_EQ(fqdn.Description1, "fd00::5");
}

TEST_F(KiteManagerTest, UserInterfaceMessagesAreKeptForResending) {
    TavMsgCertRequest cert;
    cert.Style = 1;
    cert.AllowCertImport = 1;
    cert.ServerName = "kova.example.test";
    cert.CertProblems = {"The certificate has expired"};
    run([&] {
        kite_.sendUIStatus("Searching for policy server.", "second", 2, 40, 3, 1, 1, 0, 7);
        kite_.sendUICertRequest(cert);
        kite_.resendUIStatus();
        kite_.resendUICertRequest();
        kite_.downloaderCompleteFileDownload(true);
        kite_.downloaderCompleteFileDownload(false);
        kite_.downloaderUnload();
        kite_.restartSearch();
        kite_.timerPrc(MSG_SH_S_SETUP_TIMER, 501, 30, "search");
    });
    auto statuses = ui_.of(MSG_SU_STEP_STATUS);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].message.payload, statuses[1].message.payload);
    TavMsgStepStatus s;
    ASSERT_EQ(s.Decode(statuses[0].message.payload), 0);
    TavMsgStepStatus expected;
    expected.Status = 3;
    expected.Compliant = 2;
    expected.Phase = 0;
    expected.StepNumber = -1;
    expected.Progress = 40;
    expected.Attention = 1;
    expected.Cancellable = 1;
    expected.Restartable = 0;
    expected.ErrorMessage = 7;
    expected.Description1 = "Searching for policy server.";
    expected.Description2 = "second";
    EXPECT_TRUE(s == expected);
    EXPECT_TRUE(kite_.getLastStatus() == expected);

    auto certs = ui_.of(MSG_SU_CERT_REQUEST);
    ASSERT_EQ(certs.size(), 2u);
    for (const auto& c : certs) {
        TavMsgCertRequest got;
        ASSERT_EQ(got.Decode(c.message.payload), 0);
        EXPECT_TRUE(got == cert);
    }

    auto completions = posture_.of(MSG_SP_DOWNLOADER_COMPLETE_FILE_DOWNLOAD);
    ASSERT_EQ(completions.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        TavMsgPostureCommand command;
        ASSERT_EQ(command.Decode(completions[i].message.payload), 0);
        EXPECT_EQ(command.item, i == 0 ? 1 : 0);
        EXPECT_EQ(command.str, "");
    }
    ASSERT_EQ(posture_.of(MSG_SP_DOWNLOADER_UNLOAD).size(), 1u);
    EXPECT_EQ(posture_.of(MSG_SP_DOWNLOADER_UNLOAD)[0].message.payload, "");
    ASSERT_EQ(network_.of(MSG_NS_KITE_RESTART_SEARCH).size(), 1u);
    EXPECT_EQ(network_.of(MSG_NS_KITE_RESTART_SEARCH)[0].message.payload, "");
    auto timer = only<TavMsgTimer>(timers_, MSG_SH_S_SETUP_TIMER);
    EXPECT_EQ(timer.sm, 0);
    EXPECT_EQ(timer.return_code, 501);
    EXPECT_EQ(timer.ev_str, "search");
    EXPECT_EQ(timer.interval, 30u);
}

TEST_F(KiteManagerTest, TheComplianceModuleVersionComesFromItsManifest) {
    const std::string manifest = StoragePath::GetProgramDataPathWithFileName("LUManifestKovaCompliance.xml");
    ASSERT_TRUE(root_.contains(manifest));
    fs::create_directories(fs::path(manifest).parent_path());
    // Python statements that build the document as `root`; "" leaves no file.
    struct Case {
        const char* name;
        std::string build;
        std::string raw;
        std::string expected;
    } cases[] = {
        {"missing", "", "", "Not Found"},
        {"malformed", "", "<vpn><module version=\"4.3\">", "Not Found"},
        {"first child",
         "root = ET.Element('vpn'); ET.SubElement(root, 'module', version='4.3.2.1'); "
         "ET.SubElement(root, 'other', version='9')",
         "", "4.3.2.1"},
        {"child without version", "root = ET.Element('vpn'); ET.SubElement(root, 'module')", "", ""},
        {"no child", "root = ET.Element('vpn')", "", ""},
        {"another root", "root = ET.Element('manifest'); ET.SubElement(root, 'vpn', version='4.3')", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(manifest);
        if (!c.build.empty()) {
            py_oracle::run("import sys\nimport xml.etree.ElementTree as ET\n" + c.build +
                               "\nET.ElementTree(root).write(sys.stdin.read().strip(), xml_declaration=True)\n",
                           manifest);
            int status = -1;
            lktest::run("xmllint --noout " + lktest::shell_quote(manifest), &status);
            ASSERT_EQ(status, 0);
        } else if (!c.raw.empty()) {
            lktest::write_file(manifest, c.raw);
        }
        EXPECT_EQ(kite_.getComplianceModuleVersion(), c.expected);
        run([&] { kite_.sendUIOpswatSDKVersion(); });
        auto s = only<TavMsgStepStatus>(ui_, MSG_SU_STEP_STATUS);
        EXPECT_EQ(s.Status, 13);
        EXPECT_EQ(s.Compliant, 3);
        EXPECT_EQ(s.StepNumber, -1);
        EXPECT_EQ(s.Progress, -1);
        EXPECT_EQ(s.Description1, c.expected);
    }
}

}  // namespace
