// The transport front end over its primary back end, against real servers on
// loopback: requests, headers, redirects, time-outs, bodies and proxies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "libcommon/qx_log.h"
#include "libqxtransport/qx_transport.h"
#include "libqxtransport/qx_transport_wininet.h"
#include "libqxtransport/qx_transport_winhttp_handle.h"
#include "libqxtransport/http_peer.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/reg_import.h"

namespace {

using httptest::HttpPeer;
using httptest::js;

struct Transport {
    qx_transport_handle* h = qx_transport_init(QX_TRANSPORT_TYPE);
    Transport() {}
    ~Transport()
    {
        if (h)
            qx_transport_free(h);
    }
    std::string body() const
    {
        uint32_t size = 0;
        if (qx_transport_get_data(h, nullptr, &size) != 0)
            return "<error>";
        std::string out(size, '\0');
        qx_transport_get_data(h, out.data(), &size);
        return out;
    }
    std::string header(const char* name) const
    {
        char out[1024];
        return qx_transport_get_header(h, name, out, sizeof out) == 0 ? std::string(out) : std::string("<none>");
    }
    std::string status() const { return header("Status-Code"); }
    qx_transport_winhttp_handle* backend() const { return static_cast<qx_transport_winhttp_handle*>(h->backend); }
};

std::string tls_config(const std::string& cert, int port, const std::string& routes)
{
    return "{\"port\": " + std::to_string(port) + ", \"tls\": {\"cert\": " + js(httptest::cert(cert)) +
           ", \"key\": " + js(httptest::cert_key(cert)) + "}, \"routes\": " + routes + "}";
}

std::string plain_config(int port, const std::string& routes, bool proxy = false)
{
    return "{\"port\": " + std::to_string(port) + (proxy ? ", \"proxy\": true" : "") + ", \"routes\": " + routes + "}";
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::trust_test_ca();
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "HTTPSPROXY", "HTTPPROXY",
                              "ALL_PROXY", "all_proxy", "ALLPROXY", "no_proxy", "NO_PROXY"})
            unsetenv(v);
        qx_transport_winhttp_set_loadable(1);
        qx_transport_wininet_set_loadable(1);
    }
    lktest::LukovaRoot root_;  // no machine setting of this host is read
};

TEST_F(TransportTest, PlainGetSendsOnlyWhatHttpNeedsAndReadsTheAnswer)
{
    HttpPeer peer(plain_config(80, R"({"/hello": {"body": "hello world",
        "headers": [["X-Multi", "one"], ["x-multi", "two"], ["Content-Type", "text/plain; charset=utf-8"]]}})"));
    Transport t;
    ASSERT_NE(t.h, nullptr);
    // A new host: proxy detection probes the peer directly and keeps that.
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.1/hello"), 0);
    ASSERT_EQ(qx_transport_get(t.h, nullptr), 0);
    EXPECT_EQ(t.body(), "hello world");
    EXPECT_EQ(t.status(), "200");
    EXPECT_EQ(t.header("X-MULTI"), "one");
    char type[64];
    ASSERT_EQ(qx_transport_get_content_type(t.h, type, sizeof type), 0);
    EXPECT_STREQ(type, "text/plain");
    EXPECT_EQ(qx_transport_get_content_length(t.h), 11);
    EXPECT_EQ(qx_transport_is_success(t.h), 0);

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "HEAD");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/hello");
    EXPECT_EQ(seen[1].version, "HTTP/1.1");
    EXPECT_EQ(seen[1].header("Host"), "127.0.0.1");
    for (const char* absent : {"User-Agent", "Accept", "Expect", "Accept-Encoding", "Cookie"})
        EXPECT_FALSE(seen[1].has_header(absent)) << absent;

    // Detection ran with its own short limits and put the stored ones back.
    EXPECT_EQ(t.h->conn_timeout, 90000u);
    EXPECT_EQ(t.backend()->session.connect_ms, 90000000u);
    EXPECT_EQ(t.backend()->session.recv_ms, 90000000u);
}

TEST_F(TransportTest, ProxyDetectionRunsOnlyWhenTheHostChanges)
{
    HttpPeer peer(plain_config(80, R"({"/a": {"body": "a"}, "/b": {"body": "b"}})"));
    auto heads = [&] {
        int n = 0;
        for (const auto& r : peer.requests())
            n += r.method == "HEAD";
        return n;
    };
    Transport t;
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://localhost/a"), 0);
    EXPECT_EQ(heads(), 1);
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://localhost/b"), 0);
    EXPECT_EQ(heads(), 1);
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://LOCALHOST/b"), 0);  // another spelling: detect again
    EXPECT_EQ(heads(), 2);
    EXPECT_STREQ(t.h->referrer, "http://localhost/b");

    // Off: a new host is taken without a probe and the limits stay.
    Transport quiet;
    ASSERT_EQ(qx_transport_set_proxydetect_mode(quiet.h, 0), 0);
    ASSERT_EQ(qx_transport_setconntimeout(quiet.h, 7), 0);
    ASSERT_EQ(qx_transport_setpeer(quiet.h, "http://127.0.0.1/a"), 0);
    EXPECT_EQ(heads(), 2);
    EXPECT_EQ(quiet.backend()->session.connect_ms, 7000u);

    // Detection without a peer is bypassed.
    Transport fresh;
    EXPECT_EQ(qx_transport_detect_proxy(fresh.h), 0);
}

TEST_F(TransportTest, FailedDetectionRestoresTheStoredLimits)
{
    // Nothing listens on 127.0.0.5: every strategy's probe fails.
    Transport t;
    ASSERT_EQ(qx_transport_setrecvtimeout(t.h, 0), 0);
    EXPECT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.5/x"), -1);
    EXPECT_EQ(t.backend()->session.recv_ms, 90000000u);  // 0 stored: the default comes back
    EXPECT_EQ(t.backend()->session.connect_ms, 90000000u);
}

TEST_F(TransportTest, GetFollowsRedirectsAcrossSchemesUpToTheCount)
{
    HttpPeer plain(plain_config(80, R"({"/start": {"status": 302, "reason": "Found",
        "headers": [["Location", "http://127.0.0.1/second;jsessionid=9"]]},
        "/nolocation": {"status": 302, "reason": "Found"}})"));
    HttpPeer secure(tls_config("good", 443, R"({"/second": {"body": "secure"},
        "/r1": {"status": 301, "headers": [["Location", "/r2"]]},
        "/r2": {"status": 307, "headers": [["Location", "/r3"]]},
        "/r3": {"status": 302, "headers": [["Location", "/end"]]}})"));

    Transport t;
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.1/start"), 0);
    ASSERT_EQ(qx_transport_setredircount(t.h, 2), 0);
    ASSERT_EQ(qx_transport_get(t.h, nullptr), 0);
    // An http location is followed as https, on that URL's own port (443 here).
    EXPECT_EQ(t.body(), "secure");
    EXPECT_STREQ(t.h->peer, "https://127.0.0.1/second");
    ASSERT_EQ(secure.requests().size(), 1u);
    EXPECT_EQ(secure.requests()[0].target, "/second");

    // Count 0: one request, and the peer still moves to the target.
    Transport once;
    ASSERT_EQ(qx_transport_set_proxydetect_mode(once.h, 0), 0);
    ASSERT_EQ(qx_transport_setpeer(once.h, "http://127.0.0.1/start"), 0);
    ASSERT_EQ(qx_transport_get(once.h, nullptr), 0);
    EXPECT_EQ(once.status(), "302");
    EXPECT_STREQ(once.h->peer, "https://127.0.0.1/second");
    EXPECT_STREQ(once.h->referrer, "http://127.0.0.1/start");
    EXPECT_EQ(secure.requests().size(), 1u);

    // The limit: two requests, the second answer (a redirect) is kept.
    Transport chain;
    ASSERT_EQ(qx_transport_set_proxydetect_mode(chain.h, 0), 0);
    ASSERT_EQ(qx_transport_setpeer(chain.h, "https://127.0.0.1/r1"), 0);
    ASSERT_EQ(qx_transport_setredircount(chain.h, 1), 0);
    ASSERT_EQ(qx_transport_get(chain.h, nullptr), 0);
    EXPECT_EQ(chain.status(), "307");
    EXPECT_STREQ(chain.h->peer, "https://127.0.0.1/r3");
    EXPECT_EQ(secure.requests().size(), 3u);

    // A redirect without a Location fails; a negative count fails at once.
    Transport lost;
    ASSERT_EQ(qx_transport_set_proxydetect_mode(lost.h, 0), 0);
    ASSERT_EQ(qx_transport_setpeer(lost.h, "http://127.0.0.1/nolocation"), 0);
    EXPECT_EQ(qx_transport_get(lost.h, nullptr), -1);
    ASSERT_EQ(qx_transport_setredircount(lost.h, -1), 0);
    EXPECT_EQ(qx_transport_get(lost.h, nullptr), -1);
}

TEST_F(TransportTest, PostSendsTheBodyWithItsContentType)
{
    HttpPeer peer(plain_config(80, R"({"/form": {"body": "thanks"}})"));
    Transport t;
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.1/form"), 0);
    const std::string form = "cm=login&user=a%20b";
    ASSERT_EQ(qx_transport_post(t.h, nullptr, form.data(), static_cast<uint32_t>(form.size()), nullptr), 0);
    EXPECT_EQ(t.body(), "thanks");
    const std::string big(3 << 20, 'x');  // large enough for a client to ask to continue first
    ASSERT_EQ(qx_transport_post(t.h, nullptr, big.data(), static_cast<uint32_t>(big.size()), "text/xml"), 0);
    EXPECT_EQ(qx_transport_post(t.h, nullptr, nullptr, 3, nullptr), -1);
    EXPECT_EQ(qx_transport_post(t.h, nullptr, form.data(), 0, nullptr), -1);

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, form);
    EXPECT_EQ(seen[1].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[2].body.size(), big.size());
    EXPECT_EQ(seen[2].header("Content-Type"), "text/xml");
    EXPECT_FALSE(seen[2].has_header("Expect"));
}

TEST_F(TransportTest, RequestHeadersAndTheRawResponseHeaders)
{
    HttpPeer peer(plain_config(80, R"({"/h": {"body": "0123456789",
        "raw_head": ["HTTP/1.1 200 Fine", "Set-Cookie: s=1", "SET-COOKIE: s=2", "Content-Length: 10"]}})"));
    Transport t;
    uint32_t size = 0;
    EXPECT_EQ(qx_transport_get_headers_raw(t.h, nullptr, &size), -1);  // nothing stored yet
    ASSERT_EQ(qx_transport_setuseragent(t.h, "Agent/1.0"), 0);
    ASSERT_EQ(qx_transport_addheader(t.h, "X-One: 1"), 0);
    ASSERT_EQ(qx_transport_setcookie(t.h, "session=abc"), 0);
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.1/h"), 0);
    ASSERT_EQ(qx_transport_get(t.h, nullptr), 0);

    const std::string raw = "HTTP/1.1 200 Fine\r\nSet-Cookie: s=1\r\nSET-COOKIE: s=2\r\nContent-Length: 10\r\n\r\n";
    ASSERT_EQ(qx_transport_get_headers_raw(t.h, nullptr, &size), 0);
    EXPECT_EQ(size, raw.size());
    char small[8] = {};
    size = 7;
    ASSERT_EQ(qx_transport_get_headers_raw(t.h, small, &size), 0);
    EXPECT_STREQ(small, raw.substr(0, 7).c_str());
    EXPECT_EQ(size, raw.size());
    EXPECT_EQ(t.header("set-cookie"), "s=1");

    // The body's size query and a copy cut to the caller's buffer.
    char part[5] = {};
    size = 4;
    ASSERT_EQ(qx_transport_get_data(t.h, part, &size), 0);
    EXPECT_STREQ(part, "0123");
    EXPECT_EQ(size, 10u);

    auto seen = peer.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().header("User-Agent"), "Agent/1.0");
    EXPECT_EQ(seen.back().header("X-One"), "1");
    EXPECT_EQ(seen.back().header("Cookie"), "session=abc");
}

TEST_F(TransportTest, PathsAndHeaderTextGoOutAsGiven)
{
    // Every printable character but the blank, as an encoded URL keeps it.
    const std::string path = "/a{b}\"c<d>|e^f`g[h]i\\j%41~!$'()*+,;=:@?x=1&y=\"2\"";
    HttpPeer peer(plain_config(80, R"({"/": {}})"));
    Transport t;
    ASSERT_EQ(qx_transport_set_proxydetect_mode(t.h, 0), 0);
    ASSERT_EQ(qx_transport_setpeer(t.h, ("http://127.0.0.1" + path).c_str()), 0);
    ASSERT_EQ(qx_transport_get(t.h, nullptr), 0);
    EXPECT_EQ(t.status(), "404");
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].target, path);

    // Extra header text stops at 999 characters; a line cut there is not sent.
    const std::string filler = "X-Fill: " + std::string(980, 'f');
    ASSERT_EQ(qx_transport_addheader(t.h, filler.c_str()), 0);
    ASSERT_EQ(qx_transport_addheader(t.h, "X-Late: beyond the limit"), 0);
    ASSERT_EQ(qx_transport_get(t.h, nullptr), 0);
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(peer.requests()[1].header("X-Fill"), std::string(980, 'f'));
    EXPECT_FALSE(peer.requests()[1].has_header("X-Late"));
    EXPECT_EQ(qx_transport_addheader(t.h, "X-Later: 1"), 0);
}

TEST_F(TransportTest, ChunkedAndCompressedBodiesArriveAsSent)
{
    HttpPeer peer(plain_config(80, R"({"/chunked": {"body": "a body sent in seven-byte chunks", "chunked": true},
        "/gzip": {"body": "compressed text", "gzip": true}})"));
    Transport t;
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.1/chunked"), 0);
    ASSERT_EQ(qx_transport_get(t.h, nullptr), 0);
    EXPECT_EQ(t.body(), "a body sent in seven-byte chunks");

    // Content coding is not undone: the caller gets the gzip member itself.
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.1/gzip"), 0);
    ASSERT_EQ(qx_transport_get(t.h, nullptr), 0);
    EXPECT_EQ(t.header("Content-Encoding"), "gzip");
    testpki::TempDir dir;
    ASSERT_EQ(qx_transport_get_data_to_file(t.h, (dir / "body.gz").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat((dir / "body.gz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(testpki::run("gzip -dc " + testpki::q(dir / "body.gz") + " > " + testpki::q(dir / "body")), 0);
    EXPECT_EQ(testpki::read_file(dir / "body"), "compressed text");
}

TEST_F(TransportTest, BodyLimitEndsALongerAnswer)
{
    testpki::TempDir dir;
    const std::string big = std::string(dir / "big");
    testpki::write_file(big, std::string(3 << 20, 'x'));
    HttpPeer peer(plain_config(80, "{\"/big\": {\"body_file\": " + js(big) + ", \"no_length\": true}, " +
                                       "\"/chunked\": {\"body_file\": " + js(big) + ", \"chunked\": true}, " +
                                       "\"/small\": {\"body\": \"fits\"}}"));
    Transport t;
    ASSERT_EQ(qx_transport_set_proxydetect_mode(t.h, 0), 0);
    EXPECT_EQ(qx_transport_set_max_response_size(nullptr, 1), -1);
    ASSERT_EQ(qx_transport_set_max_response_size(t.h, 1 << 20), 0);
    for (const char* path : {"/big", "/chunked"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(qx_transport_setpeer(t.h, (std::string("http://127.0.0.1") + path).c_str()), 0);
        EXPECT_EQ(qx_transport_get(t.h, nullptr), -1);
        EXPECT_EQ(qx_transport_post(t.h, nullptr, "a=b", 3, nullptr), -1);
    }
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.1/small"), 0);
    ASSERT_EQ(qx_transport_get(t.h, nullptr), 0);
    EXPECT_EQ(t.body(), "fits");

    // Without a limit the whole answer is kept.
    ASSERT_EQ(qx_transport_set_max_response_size(t.h, 0), 0);
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.1/big"), 0);
    ASSERT_EQ(qx_transport_get(t.h, nullptr), 0);
    EXPECT_EQ(t.body().size(), static_cast<size_t>(3 << 20));
}

TEST_F(TransportTest, ReceiveTimeoutEndsAStalledAnswer)
{
    HttpPeer peer(plain_config(80, R"({"/slow": {"body": "late", "stall_before_head": 5}, "/": {}})"));
    Transport t;
    ASSERT_EQ(qx_transport_set_proxydetect_mode(t.h, 0), 0);
    ASSERT_EQ(qx_transport_setrecvtimeout(t.h, 1), 0);
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.1/slow"), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qx_transport_get(t.h, nullptr), -1);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
}

TEST_F(TransportTest, ExplicitProxyTextIsParsed)
{
    struct Case {
        const char* text;
        uint32_t port;
        int rc;
        const char* host;
        uint16_t stored;
    };
    const Case cases[] = {
        {"127.0.0.9:8080", 0, 0, "127.0.0.9", 8080},
        {"127.0.0.9", 0, 0, "127.0.0.9", 443},
        {"127.0.0.9:", 3128, 0, "127.0.0.9", 3128},
        {"http://127.0.0.9:8080", 0, -1, "", 0},
        {"127.0.0.9:65535", 0, -1, "", 0},
    };
    for (const Case& c : cases) {
        Transport t;  // no peer yet: detection is bypassed
        EXPECT_EQ(qx_transport_setproxy(t.h, c.text, c.port), c.rc) << c.text;
        EXPECT_STREQ(t.h->proxy_host, c.host) << c.text;
        EXPECT_EQ(t.h->proxy_port, c.stored) << c.text;
    }
    lktest::capture_log();
    Transport t;
    qx_transport_setproxy(t.h, "a://b", 0);
    qx_transport_setproxy(t.h, "b:70000", 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "invalid proxy host"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "invalid proxy port"));
    qx_log_free();
}

TEST_F(TransportTest, RequestsGoThroughAnExplicitProxy)
{
    HttpPeer proxy(plain_config(0, R"({"/via": {"body": "proxied"}})", true));
    HttpPeer secure(tls_config("good", 0, R"({"/tunnelled": {"body": "through the tunnel"}})"));
    const std::string proxy_text = "127.0.0.1:" + std::to_string(proxy.port());

    // Nothing answers on 127.0.0.7 but the proxy, which serves its own routes.
    Transport t;
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.7/via"), -1);  // no strategy reaches it
    ASSERT_EQ(qx_transport_setproxy(t.h, proxy_text.c_str(), 0), 0);
    ASSERT_EQ(qx_transport_get(t.h, nullptr), 0);
    EXPECT_EQ(t.body(), "proxied");
    auto seen = proxy.requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back().target, "http://127.0.0.7/via");

    // An https peer is reached through a tunnel.
    Transport s;
    ASSERT_EQ(qx_transport_set_proxydetect_mode(s.h, 0), 0);
    ASSERT_EQ(qx_transport_setproxy(s.h, proxy_text.c_str(), 0), 0);  // no peer: nothing probed
    ASSERT_EQ(s.h->ops.setproxy(s.h->backend, "127.0.0.1", proxy.port()), 0);
    ASSERT_EQ(qx_transport_setpeer(s.h, secure.url("https", "/tunnelled").c_str()), 0);
    ASSERT_EQ(qx_transport_get(s.h, nullptr), 0);
    EXPECT_EQ(s.body(), "through the tunnel");
    EXPECT_EQ(proxy.requests().back().method, "CONNECT");
    EXPECT_EQ(proxy.requests().back().target, "127.0.0.1:" + std::to_string(secure.port()));
}

TEST_F(TransportTest, DetectionFallsThroughToTheEnvironmentProxy)
{
    HttpPeer proxy(plain_config(0, R"({"/x": {"body": "found"}})", true));
    setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    Transport t;
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.7/x"), 0);
    ASSERT_EQ(qx_transport_get(t.h, nullptr), 0);
    EXPECT_EQ(t.body(), "found");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "HEAD");
    EXPECT_EQ(seen[0].target, "http://127.0.0.7/x");
}

TEST_F(TransportTest, EnvironmentStrategiesTakeTheFirstVariableAndNeedAPort)
{
    Transport t;
    void* b = t.h->backend;
    setenv("https_proxy", "http://127.0.0.3:3128", 1);
    ASSERT_EQ(qx_transport_winhttp_setproxy_autoenvhttps(b, "x"), 0);
    EXPECT_STREQ(t.backend()->proxy_host, "127.0.0.3");
    EXPECT_EQ(t.backend()->proxy_port, 3128);
    setenv("HTTPS_PROXY", "127.0.0.4:8080", 1);  // the upper-case name comes first
    ASSERT_EQ(qx_transport_winhttp_setproxy_autoenvhttps(b, "x"), 0);
    EXPECT_STREQ(t.backend()->proxy_host, "127.0.0.4");
    setenv("ALL_PROXY", "http://127.0.0.5", 1);  // no port: refused
    EXPECT_EQ(qx_transport_winhttp_setproxy_autoenvall(b, "x"), -1);
    EXPECT_EQ(qx_transport_winhttp_setproxy_autoenvhttp(b, "x"), -1);  // none set
    // Sources that are not there apply nothing.
    EXPECT_EQ(qx_transport_winhttp_setproxy_auto(b, "10.1.1.1"), -1);
    EXPECT_EQ(qx_transport_winhttp_setproxy_autoffhttps(b, "x"), -1);
    EXPECT_EQ(qx_transport_winhttp_setproxy_none(nullptr, "x"), -1);
}

TEST_F(TransportTest, InternetSettingsProxyUnlessAScriptIsNamed)
{
    Transport t;
    void* b = t.h->backend;
    EXPECT_EQ(qx_transport_winhttp_setproxy_autoie(b, "x"), -1);  // nothing configured
    lktest::import_reg_text(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\n"
        "\"ProxyEnable\"=dword:00000001\n"
        "\"ProxyServer\"=\"http=127.0.0.2:8080;https=127.0.0.3:8443\"\n");
    ASSERT_EQ(qx_transport_winhttp_setproxy_autoie(b, "x"), 0);
    EXPECT_EQ(t.backend()->session.proxy, qxt::ProxyKind::List);
    std::string host;
    int port = 0;
    ASSERT_TRUE(qxt::proxy_from_list(t.backend()->session.proxy_list, "https", &host, &port));
    EXPECT_EQ(host + ":" + std::to_string(port), "127.0.0.3:8443");
    EXPECT_EQ(qx_transport_winhttp_setproxy_autoiepac(b, "x"), -1);  // no script named

    lktest::import_reg_text(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\n"
        "\"AutoConfigURL\"=\"http://wpad.example/proxy.pac\"\n");
    EXPECT_EQ(qx_transport_winhttp_setproxy_autoie(b, "x"), -1);
    EXPECT_EQ(qx_transport_winhttp_setproxy_autoiepac(b, "x"), -1);  // the script cannot be had
}

TEST_F(TransportTest, UriEscapingBothWays)
{
    Transport t;
    char out[256];
    const std::pair<const char*, const char*> encode[] = {
        {"a b/c?d#e", "a%20b%2Fc%3Fd%23e"},
        {"50%+1&x=\"<>\"", "50%25%2B1%26x=%22%3C%3E%22"},
        {"plain-text_1.2~", "plain-text_1.2~"},
        {"caf\xc3\xa9", "caf%C3%A9"},
    };
    for (const auto& [in, expected] : encode) {
        ASSERT_EQ(qx_transport_uriencode(t.h, out, in, sizeof out), 0);
        EXPECT_STREQ(out, expected);
    }
    const std::pair<const char*, const char*> decode[] = {
        {"a%20b%2Fc", "a b/c"},
        {"%252B", "+"},  // the unescaped text holds %2B, which then becomes +
        {"100%", "100%"},
        {"%zz", "%zz"},
    };
    for (const auto& [in, expected] : decode) {
        ASSERT_EQ(qx_transport_uridecode(t.h, out, in, sizeof out), 0);
        EXPECT_STREQ(out, expected);
    }
    char tiny[4];
    ASSERT_EQ(qx_transport_uriencode(t.h, tiny, "a b", sizeof tiny), 0);
    EXPECT_STREQ(tiny, "a%2");
    EXPECT_EQ(qx_transport_uriencode(t.h, nullptr, "a", 4), -1);
}

TEST_F(TransportTest, HandleChecksAndInitChoices)
{
    EXPECT_EQ(qx_transport_init(1), nullptr);  // only type 4 is known
    EXPECT_EQ(qx_transport_free(nullptr), -1);
    EXPECT_EQ(qx_transport_get(nullptr, nullptr), -1);
    EXPECT_EQ(qx_transport_cert_unknownca(nullptr), -3);
    EXPECT_EQ(qx_transport_cert_fatal(nullptr), -1);
    EXPECT_EQ(qx_transport_get_content_length(nullptr), -1);
    EXPECT_EQ(qx_transport_global_init(), 0);

    lktest::capture_log();
    qx_transport_winhttp_set_loadable(0);
    {
        Transport t;
        ASSERT_NE(t.h, nullptr);
        EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "using wininet"));
        EXPECT_EQ(t.h->ops.get_cert_thumbprint, nullptr);
        EXPECT_EQ(t.h->ops.setproxy_strategy[7], nullptr);
    }
    qx_transport_wininet_set_loadable(0);
    EXPECT_EQ(qx_transport_init(QX_TRANSPORT_TYPE), nullptr);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "initialization failed"));
    qx_log_free();
}

TEST_F(TransportTest, AbortClosesTheSession)
{
    HttpPeer peer(plain_config(80, R"({"/": {"body": "x"}})"));
    Transport t;
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.1/"), 0);
    ASSERT_EQ(qx_transport_abort(t.h), 0);
    EXPECT_EQ(qx_transport_get(t.h, nullptr), -1);
    EXPECT_EQ(qx_transport_setconntimeout(t.h, 5), -1);
    EXPECT_EQ(t.h->conn_timeout, 90000u);  // a failed setter keeps the stored value
}

TEST_F(TransportTest, SharedHandleCountsItsUsers)
{
    HttpPeer peer(plain_config(80, R"({"/s": {"body": "shared"}})"));
    ASSERT_EQ(qx_transport_free_s(), 0);  // nothing to free
    ASSERT_EQ(qx_transport_init_s(QX_TRANSPORT_TYPE), 0);
    ASSERT_EQ(qx_transport_init_s(QX_TRANSPORT_TYPE), 0);
    ASSERT_EQ(qx_transport_setpeer_s("http://127.0.0.1/s"), 0);
    ASSERT_EQ(qx_transport_get_s(nullptr), 0);
    char body[16] = {};
    uint32_t size = sizeof body - 1;
    ASSERT_EQ(qx_transport_get_data_s(body, &size), 0);
    EXPECT_STREQ(body, "shared");
    EXPECT_EQ(qx_transport_free_s(), 0);  // one user left
    EXPECT_EQ(qx_transport_is_success_s(), 0);
    EXPECT_EQ(qx_transport_free_s(), 0);
    EXPECT_EQ(qx_transport_is_success_s(), -1);  // gone
    ASSERT_EQ(qx_transport_reinit_s(QX_TRANSPORT_TYPE), 0);
    EXPECT_EQ(qx_transport_free_s(), 0);
}

TEST_F(TransportTest, PinByTextSplitsAlgorithmAndHash)
{
    Transport t;
    ASSERT_EQ(qx_transport_setcert_byhash(t.h, "sha1:ABCDEF"), 0);
    EXPECT_STREQ(t.backend()->pinned_algorithm, "sha1");
    EXPECT_STREQ(t.backend()->pinned_thumbprint, "ABCDEF");
    ASSERT_EQ(qx_transport_setcert_byhash(t.h, "0123"), 0);
    EXPECT_STREQ(t.backend()->pinned_algorithm, "md5");
    EXPECT_STREQ(t.backend()->pinned_thumbprint, "0123");
    EXPECT_EQ(qx_transport_setcert_byhash(t.h, "sha1:"), -1);
    EXPECT_EQ(qx_transport_setcert_byhash(nullptr, "x"), -1);
}

}  // namespace
