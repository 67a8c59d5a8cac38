// The two proxy strategies that run a proxy configuration script: automatic
// discovery (the script at http://wpad/wpad.dat) and the script named in the
// user's Internet settings. The script is served by a loopback peer; the
// resolver process (lukovaproxy.exe, signed, beside this program) runs it
// with libproxy under an account without rights; the request then goes
// through the proxy the script chose.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>
#include <string>
#include <vector>

#include "libcommon/net/net_topology.h"
#include "libqxtransport/http_peer.h"
#include "libqxtransport/qx_proxy_resolver.h"
#include "libqxtransport/qx_transport.h"
#include "libqxtransport/qx_transport_winhttp.h"
#include "libqxtransport/qx_transport_winhttp_handle.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/policy_server.h"
#include "support/reg_import.h"
#include "support/testpki.h"

namespace {

using httptest::HttpPeer;
using policytest::js;

// Its own mount namespace, so that "wpad" can be named in /etc/hosts.
const bool kIsolated = nettest::isolate();

std::string pac(int proxyPort) {
    return "function FindProxyForURL(url, host) {\n"
           "  if (host == \"127.0.0.7\") return \"PROXY 127.0.0.1:" +
           std::to_string(proxyPort) +
           "; DIRECT\";\n"
           "  return \"DIRECT\";\n"
           "}\n";
}

std::string script_server(int port, const std::string& path, const std::string& script) {
    return "{\"port\": " + std::to_string(port) + ", \"routes\": {" + js(path) + ": {\"headers\": [[\"Content-Type\", " +
           "\"application/x-ns-proxy-autoconfig\"]], \"body\": " + js(script) + "}}}";
}

class ProxyScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kIsolated);
        lktest::capture_log();
        plat::sig::set_trust_dir(testpki::trust_dir());
        qx_transport_winhttp_set_loadable(1);
        h_ = qx_transport_init(QX_TRANSPORT_TYPE);
        ASSERT_NE(h_, nullptr);
    }
    void TearDown() override {
        qx_transport_free(h_);
        plat::sig::set_trust_dir("");
        qx_log_free();
    }
    qx_transport_winhttp_handle* backend() const { return static_cast<qx_transport_winhttp_handle*>(h_->backend); }
    // A GET of http://127.0.0.7/x (where nothing answers but through the
    // proxy) with the session as the strategy left it.
    std::string fetch() {
        EXPECT_EQ(qx_transport_set_proxydetect_mode(h_, 0), 0);
        EXPECT_EQ(qx_transport_setpeer(h_, "http://127.0.0.7/x"), 0);
        if (qx_transport_get(h_, nullptr) != 0) return "<failed>";
        uint32_t size = 0;
        qx_transport_get_data(h_, nullptr, &size);
        std::string out(size, '\0');
        qx_transport_get_data(h_, out.data(), &size);
        return out;
    }

    lktest::LukovaRoot root_;
    qx_transport_handle* h_ = nullptr;
};

TEST_F(ProxyScriptTest, TheScriptOfTheInternetSettingsChoosesTheProxy) {
    HttpPeer proxy("{\"port\": 0, \"proxy\": true, \"routes\": {\"/x\": {\"body\": \"through the proxy\"}}}");
    HttpPeer scripts(script_server(0, "/proxy.pac", pac(proxy.port())));
    lktest::import_reg_text(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\n"
        "\"AutoConfigURL\"=\"" +
        scripts.url("http", "/proxy.pac") + "\"\n");

    ASSERT_EQ(qx_transport_winhttp_setproxy_autoiepac(h_->backend, "127.0.0.7"), 0);
    EXPECT_EQ(backend()->session.proxy, qxt::ProxyKind::List);
    EXPECT_EQ(backend()->session.proxy_list, "127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_FALSE(scripts.requests().empty());
    for (const auto& r : scripts.requests()) EXPECT_EQ(r.target, "/proxy.pac");
    EXPECT_EQ(fetch(), "through the proxy");
    EXPECT_EQ(proxy.requests().back().target, "http://127.0.0.7/x");

    // Where the script says DIRECT only, no proxy.
    ASSERT_EQ(qx_transport_winhttp_setproxy_autoiepac(h_->backend, "127.0.0.8"), 0);
    EXPECT_EQ(backend()->session.proxy, qxt::ProxyKind::Direct);
}

TEST_F(ProxyScriptTest, AutomaticDiscoveryTakesTheScriptOfTheWpadHost) {
    std::ofstream("/tmp/hosts") << "127.0.0.1 localhost\n127.0.0.1 wpad\n";
    ASSERT_EQ(mount("/tmp/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    HttpPeer proxy("{\"port\": 0, \"proxy\": true, \"routes\": {\"/x\": {\"body\": \"found by discovery\"}}}");
    HttpPeer wpad(script_server(80, "/wpad.dat", pac(proxy.port())));

    ASSERT_EQ(qx_transport_winhttp_setproxy_auto(h_->backend, "127.0.0.7"), 0);
    EXPECT_EQ(backend()->session.proxy_list, "127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_EQ(wpad.requests().at(0).target, "/wpad.dat");
    EXPECT_EQ(fetch(), "found by discovery");
    umount("/etc/hosts");
}

TEST_F(ProxyScriptTest, WithoutAScriptNothingIsApplied) {
    lktest::import_reg_text(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\n"
        "\"AutoConfigURL\"=\"http://127.0.0.1:9/none.pac\"\n");
    EXPECT_EQ(qx_transport_winhttp_setproxy_autoiepac(h_->backend, "127.0.0.7"), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "could not obtain proxy info for url (https://127.0.0.7/)"));
    // Nothing answers for "wpad" here.
    EXPECT_EQ(qx_transport_winhttp_setproxy_auto(h_->backend, "https://127.0.0.7"), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "could not obtain automatic proxy data for url (https://127.0.0.7/)"));
    EXPECT_EQ(backend()->session.proxy, qxt::ProxyKind::Direct);
}

// Each run answers: a resolver that died now and then on its way out, its
// answer found but lost, left the session without the script's proxy.
TEST_F(ProxyScriptTest, TheResolverAnswersEveryTime) {
    HttpPeer scripts(script_server(0, "/proxy.pac", pac(9)));
    const std::string source = qxt::proxy_source_script(scripts.url("http", "/proxy.pac"));
    for (int run = 0; run < 40; ++run) {
        std::vector<std::string> proxies;
        ASSERT_TRUE(qxt::resolve_proxies("https://127.0.0.8/", source, &proxies)) << "run " << run;
        EXPECT_EQ(proxies, std::vector<std::string>{"direct://"});
    }
}

TEST_F(ProxyScriptTest, TheResolverRunsOnlyAsTheMakersProgram) {
    HttpPeer scripts(script_server(0, "/proxy.pac", pac(9)));
    std::vector<std::string> proxies;
    ASSERT_TRUE(qxt::resolve_proxies("https://127.0.0.7/", qxt::proxy_source_script(scripts.url("http", "/proxy.pac")),
                                     &proxies));
    EXPECT_EQ(proxies, (std::vector<std::string>{"http://127.0.0.1:9", "direct://"}));
    // The script came to the resolver, and a root caller's resolver runs as nobody.
    ASSERT_FALSE(scripts.requests().empty());
    for (const auto& r : scripts.requests()) EXPECT_EQ(r.peer_uid, geteuid() == 0 ? 65534 : static_cast<int>(geteuid()));
    const size_t fetched = scripts.requests().size();
    // With another trust folder its signature does not count.
    testpki::TempDir empty;
    plat::sig::set_trust_dir(empty.path);
    EXPECT_FALSE(qxt::resolve_proxies("https://127.0.0.7/", qxt::proxy_source_script(scripts.url("http", "/proxy.pac")),
                                      &proxies));
    EXPECT_EQ(scripts.requests().size(), fetched);  // not started at all
}

}  // namespace
