// The wisp agent as it is run: unpacked into its working folder and started
// by its package, whose file name names the policy server. It writes its log
// into a log folder of its own, starts its posture process, probes the
// server named by the package (the provisioning request, then the same
// request with full certificate checks) and starts a posture session with
// the node the answer names, as its user-interface peer sees.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "liblutav/host_process.h"
#include "libtavcommon/StoragePath.h"
#include "messages/tav_msg_types.h"
#include "support/agent_network.h"
#include "support/link_harness.h"
#include "support/lukova_root.h"
#include "support/policy_server.h"
#include "support/processes.h"
#include "support/testpki.h"

namespace {

using namespace std::chrono_literals;
using httptest::HttpPeer;
using lkhost::HostProcess;

const bool kIsolated = nettest::isolate();

const char kSession[] = "0123456789abcdefABCDEF";  // 22 characters

TEST(WispAgent, StartedByItsPackageItFindsTheServerItNames) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
    ASSERT_TRUE(kIsolated);
    lktest::LukovaRoot root;
    ASSERT_TRUE(agentnet::up());
    ASSERT_TRUE(agentnet::logged_on(0));
    const std::string trust = root / "/etc/lukova/trust";
    std::filesystem::create_directories(trust);
    std::filesystem::copy(testpki::trust_dir(), trust, std::filesystem::copy_options::recursive);

    // The node answers the provisioning request over TLS with a certificate
    // nobody trusts: the probe itself skips the checks, the check after it
    // refuses the handshake.
    policytest::Answer node = policytest::found(agentnet::kNode, {{"X-KOVA-PublicKey", "KEY"},
                                                                 {"X-KOVA-POSTURE_PORT", "8905"}});
    HttpPeer server(policytest::node(agentnet::kNode, {{"/auth/lu-provisioning", node}}, 8905, "node-rogue"), "gw");

    // The program in its working folder, started by the package, whose
    // name is <product>_<server>_<port>_<session id><4 or more characters>.
    ASSERT_EQ(lktest::run("echo -n $XDG_RUNTIME_DIR"), root.runtime());
    const std::string folder = root.runtime() + "/lukova/WispAgent";
    std::filesystem::create_directories(folder);
    chmod((root.runtime() + "/lukova").c_str(), 0700);
    chmod(folder.c_str(), 0700);
    lktest::copy_program(WISP_PROGRAM, folder + "/lukovawispagent.exe", true);
    const std::string package =
        root / ("/LumenoSetup_" + std::string(agentnet::kNode) + "_8905_" + kSession + ".exe");
    lktest::copy_program("/bin/sh", package);
    HostProcess wisp(package, {package, "-c", "\"$0\"; exit $?", folder + "/lukovawispagent.exe"},
                     {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}, {"SSL_CERT_FILE", httptest::cert("ca")}});

    lklink::Peer ui(lklink::python_peer());
    bool connected = false;
    for (int i = 0; i < 300 && !connected; ++i) {
        connected = ui.ask("connect 60011") == "ok";
        if (!connected) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(connected);
    bool started = false;
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (!started && std::chrono::steady_clock::now() < end) {
        const lklink::Frame f = lklink::parse_frame(ui.ask("recv 200"));
        started = f.type == MSG_SU_STEP_STATUS && f.body.find("Scanning system") != std::string::npos;
    }
    EXPECT_TRUE(started);

    auto seen = server.requests();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, std::string("/auth/lu-provisioning?portal-session-id=") + kSession);
    EXPECT_NE(seen[0].header("User-Agent").find("Lumeno Wisp Agent v."), std::string::npos);
    // The second, checked request never got past the handshake.
    bool refused = false;
    for (const auto& c : server.connections(2)) refused |= !c.tls_error.empty() && c.bytes == 0;
    EXPECT_TRUE(refused);

    // Its log, in the folder it made for it.
    const std::string log = folder + "/WispAgentLogs/lukovawispagent.log";
    EXPECT_TRUE(lktest::wait_until(
        [&] {
            std::error_code ec;
            return std::filesystem::file_size(log, ec) > 0 && !ec;
        },
        5000))
        << log;
    struct stat st {};
    ASSERT_EQ(stat((folder + "/WispAgentLogs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    wisp.signal(SIGTERM);
    nettest::sh("pkill -TERM -f lukovawispagent.exe 2>/dev/null");
    wisp.wait(20s);
    agentnet::down();
    umount("/root");
}

}  // namespace
