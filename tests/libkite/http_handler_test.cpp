// The HTTP request executor of the network modules on a real loop and router,
// against the scripted HTTP peer on loopback: requests of the state machines
// and of the posture module and their responses, retries spaced by the
// settings, cancellation by a newer request, the untrusted-certificate prompt
// and the user's answers (pin, refusal, blocked by preference), and the IP
// refresh of an interface the test makes.
#include "libkite/NetworkModule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SM/sm_router.h"
#include "libtavcommon/ConfigData.h"
#include "libtavcommon/StoragePath.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/policy_server.h"

namespace {

using httptest::HttpPeer;
using smtest::decoded;
using smtest::encoded;
using smtest::Received;
using smtest::Recorder;
using smtest::Router;

std::string request(const std::string& url, const std::string& method, const std::string& body,
                    const std::string& path = "", int32_t type = 7) {
    TavMsgHttpRequest r;
    r.url = url;
    r.method = method;
    r.pkt = body;
    r.path = path;
    r.type = type;
    return encoded(r);
}

std::string reply(int connect, int import, int unblock = 0) {
    TavMsgCertReply r;
    r.bConnect = connect;
    r.bImportCert = import;
    r.bUnblock = unblock;
    return encoded(r);
}

std::string peer_config(int port, const std::string& cert, const std::string& route) {
    std::string tls;
    if (!cert.empty())
        tls = ", \"tls\": {\"cert\": " + policytest::js(httptest::cert(cert)) +
              ", \"key\": " + policytest::js(httptest::cert_key(cert)) + "}";
    return "{\"port\": " + std::to_string(port) + tls + ", \"routes\": {\"/p\": " + route + "}}";
}

bool logged_prefix(uint32_t level, const std::string& prefix) {
    for (const auto& [l, text] : lktest::log_records())
        if (l == level && text.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

const char kAnswer[] = R"({"body": "<!--error=0-->answer"})";
// Headers, then the connection ends before the promised body: a transport failure.
const char kBroken[] = R"({"headers": [["Content-Length", "100"]], "body": "x", "cut_body_at": 0})";

class HttpHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        lktest::capture_log();
        httptest::trust_test_ca();
        ASSERT_EQ(cert_mutex_open(), 0);
        settings("<RetransmissionDelay>1</RetransmissionDelay><RetransmissionLimit>2</RetransmissionLimit>");
        preferences(false);
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& r : lktest::log_records()) std::fprintf(stderr, "log %u: %s\n", r.first, r.second.c_str());
        cert_map_clear();
        cert_mutex_close();
        qx_log_free();
    }
    void settings(const std::string& elements) {
        std::string path;
        GetKovaPostureCfgPath(path);
        lktest::write_file(path, "<cfg>" + elements + "</cfg>");
        chmod(path.c_str(), 0644);
    }
    void preferences(bool block) {
        lktest::write_file(StoragePath::GetKovaPosturePathWithFileName("KovaPreferences.xml"),
                           std::string("<KovaPreferences><BlockUntrustedCertificates>") + (block ? "true" : "false") +
                               "</BlockUntrustedCertificates></KovaPreferences>");
    }

    // Runs the steps on a loop with the web-client network module and
    // recorders for the state machines, the posture module and the UI.
    void run(int64_t until, const std::vector<std::pair<int64_t, std::function<void()>>>& steps) {
        for (Recorder* r : {&sm_, &posture_}) r->received.clear();
        Router router{{{SLOT_SM, &sm_}, {SLOT_POSTURE, &posture_}}, [] {
                          Router::Owned m;
                          m.emplace_back(SLOT_NETWORK, std::make_unique<ModuleWebClientNetwork>());
                          EXPECT_EQ(m.back().second->initialize(), 0);
                          return m;
                      }};
        for (const auto& [ms, step] : steps) router.at(ms, step);
        router.runUntil(until);
    }
    static std::function<void()> post(uint32_t type, const std::string& payload) {
        return [type, payload] { Router::post(type, payload); };
    }

    lktest::LukovaRoot root_;
    Recorder sm_, posture_;
};

TEST_F(HttpHandlerTest, RequestsOfTheMachinesAndOfThePostureModuleAreAnswered) {
    HttpPeer peer(peer_config(0, "good", kAnswer));
    const std::string file = root_ / "/var/tmp/download.bin";
    run(2000, {{0, post(MSG_SN_HTTP_REQUEST, request(peer.url("https", "/p"), "post", "cm=n71&user=a b"))},
               {200, post(MSG_PN_HTTP_REQUEST, request(peer.url("https", "/p?x=1"), "get", ""))},
               {400, post(MSG_PN_HTTP_REQUEST, request(peer.url("https", "/p"), "get", "", file))}});

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "cm=n71&user=a b");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_NE(seen[0].header("User-Agent").find("Lumeno"), std::string::npos);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/p?x=1");

    auto machines = sm_.of(MSG_NS_HTTP_RESPONSE);
    ASSERT_EQ(machines.size(), 1u);
    auto r = decoded<TavMsgHttpResponse>(machines[0]);
    EXPECT_EQ(r.success, 1);
    EXPECT_EQ(r.pkt, "<!--error=0-->answer");
    EXPECT_EQ(r.type, 7);

    auto posture = posture_.of(MSG_NP_HTTP_RESPONSE);
    ASSERT_EQ(posture.size(), 2u);
    EXPECT_EQ(decoded<TavMsgHttpResponse>(posture[0]).pkt, "<!--error=0-->answer");
    auto download = decoded<TavMsgHttpResponse>(posture[1]);
    EXPECT_EQ(download.success, 1);
    EXPECT_EQ(download.pkt, "");
    EXPECT_EQ(lktest::read_file(file), "<!--error=0-->answer");
}

TEST_F(HttpHandlerTest, AFailingServerIsTriedAgainAfterTheDelayUpToTheLimit) {
    HttpPeer broken(peer_config(0, "good", kBroken));
    HttpPeer working(peer_config(0, "good", kAnswer));
    const std::string body = "cm=wgw8vdl7";
    run(4500, {{0, post(MSG_SN_HTTP_REQUEST, request(broken.url("https", "/p"), "post", body))},
               // The same server again: no retry until it has answered once.
               {3000, post(MSG_SN_HTTP_REQUEST, request(broken.url("https", "/p"), "post", body + "&n=2"))},
               {3500, post(MSG_SN_HTTP_REQUEST, request(working.url("https", "/p"), "post", body))}});

    auto seen = broken.requests();
    ASSERT_EQ(seen.size(), 4u);  // the first try, two retries, the later request once
    for (const auto& s : seen) EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(seen[1].body, body);
    EXPECT_EQ(seen[2].body, body);
    EXPECT_EQ(seen[3].body, body + "&n=2");
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Retransmission attempt 1 of 2"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Retransmission attempt 2 of 2"));

    auto responses = sm_.of(MSG_NS_HTTP_RESPONSE);
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(decoded<TavMsgHttpResponse>(responses[0]).success, 0);
    EXPECT_GE(responses[0].ms, 2000);  // after two delays of a second
    EXPECT_LT(responses[0].ms, 3000);
    auto later = decoded<TavMsgHttpResponse>(responses[1]);
    EXPECT_EQ(later.success, 0);
    EXPECT_EQ(later.pkt, "");  // no stale cancellation of the first request
    EXPECT_LT(responses[1].ms, 3400);
    EXPECT_EQ(decoded<TavMsgHttpResponse>(responses[2]).success, 1);
    EXPECT_EQ(working.requests().size(), 1u);
}

TEST_F(HttpHandlerTest, ANewerRequestCancelsThePendingOne) {
    HttpPeer broken(peer_config(0, "good", kBroken));
    HttpPeer working(peer_config(0, "good", kAnswer));
    const std::string first = request(broken.url("https", "/p"), "post", "one");
    run(1500, {{0, post(MSG_SN_HTTP_REQUEST, first)},
               // The same message again does not cancel itself.
               {100, post(MSG_SN_HTTP_REQUEST, first)},
               {300, post(MSG_SN_HTTP_REQUEST, request(working.url("https", "/p"), "post", "two"))},
               // A message that does not decode ends nothing and sends nothing.
               {600, post(MSG_SN_HTTP_REQUEST, "\x01garbage")}});

    auto responses = sm_.of(MSG_NS_HTTP_RESPONSE);
    ASSERT_EQ(responses.size(), 2u);
    auto cancelled = decoded<TavMsgHttpResponse>(responses[0]);
    EXPECT_EQ(cancelled.success, 0);
    EXPECT_EQ(cancelled.pkt, "Cancel pending request to " + broken.url("https", "/p"));
    EXPECT_EQ(decoded<TavMsgHttpResponse>(responses[1]).success, 1);
    EXPECT_EQ(broken.requests().size(), 2u);  // the first try and the repeated message
    EXPECT_EQ(working.requests().size(), 1u);
    EXPECT_TRUE(logged_prefix(QX_LOG_WARN, "Failed to decode request: "));
}

TEST_F(HttpHandlerTest, AnAcceptedCertificateIsPinnedAndTheRequestGoesThrough) {
    HttpPeer peer(peer_config(0, "untrusted", kAnswer));
    const std::string url = peer.url("https", "/p");
    run(1500, {{0, post(MSG_SN_HTTP_REQUEST, request(url, "post", "login"))},
               {300, post(MSG_SN_HTTP_CERT_RESPONSE, reply(1, 1))},
               // A second answer to the same prompt sends nothing again.
               {600, post(MSG_SN_HTTP_CERT_RESPONSE, reply(1, 1))},
               {900, post(MSG_SN_HTTP_REQUEST, request(url, "post", "report"))}});

    auto prompts = sm_.of(MSG_NS_HTTP_CERT_REQUEST);
    ASSERT_EQ(prompts.size(), 1u);
    auto prompt = decoded<TavMsgCertRequest>(prompts[0]);
    EXPECT_EQ(prompt.Style, 1);
    EXPECT_EQ(prompt.AllowCertImport, 0);
    EXPECT_EQ(prompt.ServerName, "127.0.0.1");
    EXPECT_EQ(prompt.Destination, "");
    EXPECT_EQ(prompt.CertProblems, std::vector<std::string>{"Certificate is not trusted."});

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);  // nothing before the acceptance
    EXPECT_EQ(seen[0].body, "login");
    EXPECT_EQ(seen[1].body, "report");
    auto responses = sm_.of(MSG_NS_HTTP_RESPONSE);
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(decoded<TavMsgHttpResponse>(responses[0]).success, 1);
    EXPECT_EQ(decoded<TavMsgHttpResponse>(responses[1]).success, 1);

    std::string thumbprint, algorithm;
    ASSERT_EQ(cert_map_lookup("127.0.0.1", std::to_string(peer.port()), &thumbprint, &algorithm), 0);
    EXPECT_EQ(thumbprint, httptest::openssl_fingerprint(httptest::cert("untrusted")));
}

TEST_F(HttpHandlerTest, AChangedCertificateUnderAPinIsRefused) {
    int port = 0;
    {
        HttpPeer first(peer_config(0, "untrusted", kAnswer));
        port = first.port();
        run(800, {{0, post(MSG_SN_HTTP_REQUEST, request(first.url("https", "/p"), "post", "login"))},
                  {300, post(MSG_SN_HTTP_CERT_RESPONSE, reply(1, 1))}});
        ASSERT_EQ(first.requests().size(), 1u);
    }
    HttpPeer impostor(peer_config(port, "selfsigned", kAnswer));
    run(500, {{0, post(MSG_SN_HTTP_REQUEST, request(impostor.url("https", "/p"), "post", "report"))}});

    EXPECT_TRUE(impostor.requests().empty());  // not a byte of the report
    // The user is asked again, about the new certificate.
    EXPECT_TRUE(sm_.of(MSG_NS_HTTP_RESPONSE).empty());
    EXPECT_EQ(sm_.of(MSG_NS_HTTP_CERT_REQUEST).size(), 1u);
    EXPECT_NE(cert_map_lookup("127.0.0.1", std::to_string(port), nullptr, nullptr), 0);  // the pin went
}

TEST_F(HttpHandlerTest, ARefusedCertificateEndsPromptingUntilTheReset) {
    HttpPeer peer(peer_config(0, "untrusted", kAnswer));
    const std::string url = peer.url("https", "/p");
    run(1500, {{0, post(MSG_SN_HTTP_REQUEST, request(url, "post", "login"))},
               {200, post(MSG_SN_HTTP_CERT_RESPONSE, reply(0, 0))},
               {400, post(MSG_SN_HTTP_REQUEST, request(url, "post", "again"))},
               {700, post(MSG_SN_RESET_KEEPMESAFE, "")},
               {800, post(MSG_SN_HTTP_REQUEST, request(url, "post", "after reset"))}});

    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(sm_.of(MSG_NS_HTTP_CERT_REQUEST).size(), 2u);  // the first request's and the one after the reset
    auto responses = sm_.of(MSG_NS_HTTP_RESPONSE);
    ASSERT_EQ(responses.size(), 1u);  // the request between: a failure, no prompt
    auto r = decoded<TavMsgHttpResponse>(responses[0]);
    EXPECT_EQ(r.success, 0);
    EXPECT_EQ(r.pkt, "");
}

TEST_F(HttpHandlerTest, CertificateFailuresThatAreNotPutToTheUser) {
    HttpPeer peer(peer_config(0, "untrusted", kAnswer));
    const std::string url = peer.url("https", "/p");
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string reply;  // an answer to the prompt, when one is sent
        int success;
        std::string pkt;
    } cases[] = {
        {"strict trust",
         [&] {
             lktest::write_file(StoragePath::GetProgramDataPathWithFileName("LumenoLocalPolicy.xml"),
                                "<LocalPolicy><StrictCertificateTrust>TRUE</StrictCertificateTrust></LocalPolicy>");
         },
         "", -1, "Cert failure on HTTP request. Strict certificate trust mode on"},
        {"stealth", [&] { settings("<StealthMode>1</StealthMode>"); }, "", -1,
         "Cert failure on HTTP request. Stealth mode has no recovery mechanism."},
        // Blocked by the preference: the prompt cannot be accepted, and the
        // requester is told instead of waiting.
        {"blocked", [&] { preferences(true); }, reply(1, 1, 1), 0, ""},
        // Going on without importing cannot succeed either.
        {"connect without import", [] {}, reply(1, 0), 0, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        std::vector<std::pair<int64_t, std::function<void()>>> steps = {
            {0, post(MSG_PN_HTTP_REQUEST, request(url, "post", "x"))}};
        if (!c.reply.empty()) steps.push_back({200, post(MSG_PN_HTTP_CERT_RESPONSE, c.reply)});
        run(500, steps);
        auto responses = posture_.of(MSG_NP_HTTP_RESPONSE);
        ASSERT_EQ(responses.size(), 1u);
        auto r = decoded<TavMsgHttpResponse>(responses[0]);
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.pkt, c.pkt);
        auto prompts = posture_.of(MSG_NP_HTTP_CERT_REQUEST);
        EXPECT_EQ(prompts.size(), c.reply.empty() ? 0u : 1u);
        if (!prompts.empty()) {
            auto p = decoded<TavMsgCertRequest>(prompts[0]);
            EXPECT_EQ(p.Destination, "posture");
            if (std::string(c.name) == "blocked") {
                EXPECT_EQ(p.Style, 0);
                EXPECT_TRUE(p.CertProblems.empty());
            }
        }
        settings("");
        preferences(false);
        std::filesystem::remove(StoragePath::GetProgramDataPathWithFileName("LumenoLocalPolicy.xml"));
        run(10, {{0, post(MSG_SN_RESET_KEEPMESAFE, "")}});
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(cert_map_lookup("127.0.0.1", std::to_string(peer.port()), nullptr, nullptr), -1);
}

TEST_F(HttpHandlerTest, TheIpRefreshFindsTheAdapterByItsAddress) {
    ASSERT_EQ(lktest::run("ip link add lk0 address 02:00:00:00:11:22 type veth peer name lk1 && ip link set lk0 up && echo ok"),
              "ok\n");
    TavMsgIpConfigRequest known, unknown;
    known.mac = "02:00:00:00:11:22";
    unknown.mac = "02:00:00:00:99:99";
    run(300, {{0, post(MSG_SN_IPCONFIG_REQ, encoded(known))},
              {100, post(MSG_SN_IPCONFIG_REQ, encoded(unknown))},
              {200, post(MSG_SN_IPCONFIG_REQ, "garbage")}});
    auto answers = sm_.of(MSG_NS_IPCONFIG_RESP);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].message.payload, "success");
    EXPECT_EQ(answers[1].message.payload, "failure");
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Received MSG_SN_IPCONFIG_REQ message."));
    lktest::run("ip link del lk0");
}

TEST_F(HttpHandlerTest, OtherMessagesAreRefused) {
    run(100, {{0, post(MSG_SN_NW_STATUS, "enable")}, {10, post(0x0A29000F, "")}});
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Unexpected msg received (MSG_SN_NW_STATUS)"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Invalid intermodule message Undefined message type"));
    EXPECT_TRUE(sm_.received.empty());
}

}  // namespace
