// The HTTP connection object against real servers on loopback (the scripted
// peer of tests/peers/http_peer.py, plain and TLS with certificates made by
// the openssl command line): redirects, meta refresh, session ids, the
// probed-URL map, pinned certificates, the User-Agent and the server-name
// rules of the settings file.
#include "libtavcommon/HttpConnection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libqxtransport/http_peer.h"
#include "libqxtransport/qx_transport.h"
#include "libtavcommon/ConfigData.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace {

using httptest::HttpPeer;
using httptest::js;

// The request tests describe a server as JSON text, send requests to it through an HttpConnection,
// and check the return code and body, the state left in the object and the requests the peer
// recorded. Get and Post return 0 for an answer, even an unfollowed 302, -1 for a failure or a
// refused probe, and -2 for a certificate that was not accepted. The map of probed URLs and the
// map of pins belong to the process, not to a connection. The fixture therefore opens their
// mutexes before a test and empties both maps after it. Two tests, on name rules and on meta
// refresh, need no server.
std::string plain(int port, const std::string& routes) {
    return "{\"port\": " + std::to_string(port) + ", \"routes\": " + routes + "}";
}

// js makes a JSON string of each file path, quotes included, while routes is JSON already and goes
// in unchanged.
std::string tls(const std::string& cert, int port, const std::string& routes) {
    return "{\"port\": " + std::to_string(port) + ", \"tls\": {\"cert\": " + js(httptest::cert(cert)) +
           ", \"key\": " + js(httptest::cert_key(cert)) + "}, \"routes\": " + routes + "}";
}

// A route answering 302 to the location.
std::string redirect(const std::string& location, const std::string& body = "") {
    // The body travels with the redirect itself, so a test can tell the answer of an unfollowed
    // redirect from that of its target.
    return "{\"status\": 302, \"reason\": \"Found\", \"headers\": [[\"Location\", " + js(location) +
           "]], \"body\": " + js(body) + "}";
}

// Lists what reached the peer, in the order of its records. A request that was refused on our side
// shows up as a missing entry, which a return code alone would not prove.
std::vector<std::string> targets(const HttpPeer& peer) {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

class HttpConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        lktest::capture_log();
        httptest::trust_test_ca();
        ASSERT_EQ(discovery_mutex_open(), 0);
        ASSERT_EQ(cert_mutex_open(), 0);
        ASSERT_EQ(HttpConnection::initialize(), 0);
    }
    void TearDown() override {
        // The captured log is printed only when a test failed, since many checks here say no more
        // than that a code differed.
        if (HasFailure())
            for (const auto& r : lktest::log_records()) std::fprintf(stderr, "log %u: %s\n", r.first, r.second.c_str());
        // The maps outlive a test: a URL left in the probe map would be refused as a duplicate in
        // the next one. The probe map is cleared with its mutex held by the caller, the pin map
        // without, and both before the mutexes are closed.
        discovery_mutex_lock();
        discovery_probe_map_clear();
        discovery_mutex_release();
        cert_map_clear();
        discovery_mutex_close();
        cert_mutex_close();
        HttpConnection::uninitialize();
        qx_log_free();
    }
    // Writes the whole file anew, so elements of an earlier call are gone. The chmod makes the
    // mode 0644 whatever the umask is.
    void settings(const std::string& elements) {
        std::string path;
        GetKovaPostureCfgPath(path);
        lktest::write_file(path, "<cfg>" + elements + "</cfg>");
        chmod(path.c_str(), 0644);
    }
    lktest::LukovaRoot root_;
};

TEST_F(HttpConnectionTest, DuplicateProbesOfARoundAreRefusedWithoutTraffic) {
    // In a raw string \n stays two characters. It becomes a line feed when the peer parses the
    // JSON, hence the line feed in the body compared below.
    HttpPeer peer(plain(80, R"({"/auth/discovery": {"body": "X-KOVA-PDP=h\n"},
        "/hop": {"status": 302, "headers": [["Location", "http://127.0.0.1/auth/discovery"]]}})"));
    const std::string url = "http://127.0.0.1/auth/discovery";
    HttpConnection c;
    std::string body;
    ASSERT_EQ(c.Get(url, HTTP_DISCOVERY_PROBE, &body), 0);
    EXPECT_EQ(body, "X-KOVA-PDP=h\n");
    // A marker: a refused probe must leave the caller's string untouched.
    body = "kept";
    EXPECT_EQ(c.Get(url, HTTP_DISCOVERY_PROBE, &body), -1);
    EXPECT_EQ(body, "kept");
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Ignoring duplicate discovery probe: " + url));
    // Another object of the same process is refused too; without the flag
    // the URL goes out.
    HttpConnection other;
    EXPECT_EQ(other.Get(url, HTTP_DISCOVERY_PROBE, &body), -1);
    EXPECT_EQ(other.Get(url, 0, &body), 0);
    // Of the four calls so far, two reached the peer: the first probe and the one without the
    // flag.
    EXPECT_EQ(targets(peer).size(), 2u);

    // A redirect to a URL probed already ends the request.
    EXPECT_EQ(c.Get("http://127.0.0.1/hop", HTTP_DISCOVERY_PROBE | HTTP_FOLLOW_REDIRECTS, &body), -1);
    // /hop itself went out, its target did not: 2 + 1.
    EXPECT_EQ(targets(peer).size(), 3u);

    // A new round may probe it again.
    ASSERT_EQ(discovery_mutex_lock(), 0);
    // Emptying the map affects every connection of the process, so it is done with the discovery
    // mutex held.
    EXPECT_EQ(discovery_probe_map_clear(), 0);
    ASSERT_EQ(discovery_mutex_release(), 0);
    EXPECT_EQ(c.Get(url, HTTP_DISCOVERY_PROBE, &body), 0);
    EXPECT_EQ(targets(peer).size(), 4u);
}

TEST_F(HttpConnectionTest, RedirectsStopAfterTheFifth) {
    // Each route /rN redirects to the next one with the body "hop N". Seven routes are more than
    // the client may reach, so the chain ends by the limit and not by a missing route.
    std::string routes = "{";
    for (int i = 1; i <= 7; ++i)
        routes += (i > 1 ? ", " : "") + js("/r" + std::to_string(i)) + ": " +
                  redirect("http://127.0.0.1/r" + std::to_string(i + 1), "hop " + std::to_string(i));
    HttpPeer peer(plain(80, routes + "}"));
    HttpConnection c;
    std::string body;
    ASSERT_EQ(c.Get("http://127.0.0.1/r1", HTTP_FOLLOW_REDIRECTS, &body), 0);
    EXPECT_EQ(body, "hop 6");  // the sixth answer, a redirect itself
    // The first request and five hops: /r1 to /r6.
    EXPECT_EQ(targets(peer).size(), 6u);
    EXPECT_EQ(c.requestUrl, "http://127.0.0.1/r6");

    // Without the flag nothing is followed.
    ASSERT_EQ(c.Get("http://127.0.0.1/r1", 0, &body), 0);
    EXPECT_EQ(body, "hop 1");
    EXPECT_EQ(c.getHeader("Status-Code"), "302");
}

TEST_F(HttpConnectionTest, AdminTargetIsNotFollowedButTheMetaRefreshOfItsAnswerIs) {
    // A meta tag that is no refresh comes first and must be passed over. The refresh tag mixes
    // upper and lower case, its URL has a capital letter that must survive, and a second refresh
    // stands in the body of the page, where it must not be taken.
    const std::string page =
        "<html><head><title>x</title><meta name=\"a\">"
        "<META http-equiv=\"Refresh\" content=\"0;URL=http://127.0.0.1/Landing?x=1\"></head>"
        "<body><meta http-equiv=\"refresh\" content=\"0;URL=http://127.0.0.1/never\"></body></html>";
    HttpPeer peer(plain(80, "{\"/start\": " + redirect("http://127.0.0.1/portal/admin", page) +
                                   ", \"/Landing\": {\"body\": \"landed\"}, \"/admin-only\": " +
                                   redirect("http://127.0.0.1/x/admin") + "}"));
    HttpConnection c;
    std::string body;
    ASSERT_EQ(c.Get("http://127.0.0.1/start", HTTP_FOLLOW_REDIRECTS, &body), 0);
    EXPECT_EQ(body, "landed");
    EXPECT_EQ((std::vector<std::string>{"GET /start", "GET /Landing?x=1"}), targets(peer));

    // No meta refresh: the answer of the redirect itself is the result.
    ASSERT_EQ(c.Get("http://127.0.0.1/admin-only", HTTP_FOLLOW_REDIRECTS, &body), 0);
    EXPECT_EQ(c.getHeader("Status-Code"), "302");
    // Only /admin-only was added to the two requests before; /x/admin was never asked for.
    EXPECT_EQ(targets(peer).size(), 3u);
}

TEST_F(HttpConnectionTest, RedirectedPostIsSentAgainAsPostAndARelativeLocationFails) {
    HttpPeer peer(plain(80, "{\"/form\": " + redirect("http://127.0.0.1/next") +
                                  ", \"/next\": {\"body\": \"done\"}, \"/relative\": " + redirect("/next") +
                                  ", \"/lower\": {\"status\": 302, \"headers\": [[\"location\", \"/next\"]], "
                                  "\"body\": \"not followed\"}}"));
    HttpConnection c;
    const std::string form = "a=1&b=two words";
    std::string body;
    ASSERT_EQ(c.Post("http://127.0.0.1/form", &form, HTTP_FOLLOW_REDIRECTS, &body), 0);
    EXPECT_EQ(body, "done");
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The first request and the hop must look alike: a hop turned into a GET would lose the form.
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        // The space in "two words" arrives as it is. A posted body is sent unchanged, unlike a
        // URL, whose spaces are encoded.
        EXPECT_EQ(r.body, form);
        EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    }

    // A path alone names no host: the hop fails, the first answer stays.
    body.clear();
    EXPECT_EQ(c.Get("http://127.0.0.1/relative", HTTP_FOLLOW_REDIRECTS, &body), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "qx_url_gethost failed for /next"));
    // Two posts and /relative; the failed hop sent nothing.
    EXPECT_EQ(peer.requests().size(), 3u);

    // The header is looked for in its exact case only.
    ASSERT_EQ(c.Get("http://127.0.0.1/lower", HTTP_FOLLOW_REDIRECTS, &body), 0);
    EXPECT_EQ(body, "not followed");
}

TEST_F(HttpConnectionTest, SessionIdComesFromAFollowedLocation) {
    // The id ends before the next ampersand, so "portal=1&sessionId=ABCDE&x=y" gives ABCDE, and
    // the space that ends the second location does not become part of the id. Five characters are
    // the least that is taken.
    struct Case {
        const char* location;
        // Both 1 and 3 follow the redirect, as each case expects the body of /end. The bit of
        // value 2 is what asks for the session id.
        uint32_t flags;
        const char* expected;
    } cases[] = {
        {"http://127.0.0.1/end?portal=1&sessionId=ABCDE&x=y", 3, "ABCDE"},
        {"http://127.0.0.1/end?sessionId=S1234567890 ", 3, "S1234567890"},
        {"http://127.0.0.1/end?sessionId=ABCD", 3, ""},      // four characters are too few
        {"http://127.0.0.1/end?sessionId=ABCDE", 1, ""},     // not asked for
        {"http://127.0.0.1/end?sessionid=ABCDEF", 3, ""},    // the name in its exact case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        HttpPeer peer(plain(80, "{\"/start\": " + redirect(c.location) + ", \"/end\": {\"body\": \"ok\"}}"));
        // A new object for each case: an id once taken is not replaced, so a shared one would
        // carry ABCDE into the cases that expect none.
        HttpConnection conn;
        std::string body;
        ASSERT_EQ(conn.Get("http://127.0.0.1/start", c.flags, &body), 0);
        EXPECT_EQ(body, "ok");
        EXPECT_EQ(conn.getSessionId(), c.expected);
        EXPECT_EQ(conn.hasSessionId(), c.expected[0] != '\0');
    }
    // One taken is kept.
    HttpPeer peer(plain(80, "{\"/start\": " + redirect("http://127.0.0.1/end?sessionId=SECOND") +
                                  ", \"/end\": {\"body\": \"ok\"}}"));
    HttpConnection conn;
    conn.setSessionId("FIRST");
    std::string body;
    ASSERT_EQ(conn.Get("http://127.0.0.1/start", 3, &body), 0);
    EXPECT_EQ(conn.getSessionId(), "FIRST");
}

TEST_F(HttpConnectionTest, UserAgentOnlyOverHttpsAndTheUrlGoesOutEncoded) {
    HttpPeer tls_peer(tls("good", 8443, R"({"/ua": {"body": "s"}})"));
    HttpPeer plain_peer(plain(80, R"({"/ua": {"body": "p"}})"));
    HttpConnection c;
    EXPECT_EQ(c.timeout, 90u);
    EXPECT_EQ(c.port, "");
    // Only the beginning and the end of the agent string are compared; the part between them is
    // left open.
    EXPECT_EQ(c.userAgent.rfind("Mozilla/4.0 (compatible; WINDOWS; ", 0), 0u) << c.userAgent;
    const std::string tail = std::string("; Lumeno Vazavod Uzovi v.") + LUKOVA_PRODUCT_VERSION + ")";
    EXPECT_EQ(c.userAgent.substr(c.userAgent.size() - tail.size()), tail);

    std::string body;
    ASSERT_EQ(c.Get("https://127.0.0.1:8443/ua?a b", 0, &body), 0);
    EXPECT_EQ(body, "s");
    EXPECT_EQ(c.host, "127.0.0.1");
    EXPECT_EQ(c.port, "8443");
    // requestUrl holds the encoded form, with %20 for the space, and its path and query are what
    // the peer receives as the target.
    EXPECT_EQ(c.requestUrl, "https://127.0.0.1:8443/ua?a%20b");
    ASSERT_EQ(c.Get("http://127.0.0.1/ua", 0, &body), 0);
    EXPECT_EQ(body, "p");

    auto seen = tls_peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("User-Agent"), c.userAgent);
    EXPECT_EQ(seen[0].target, "/ua?a%20b");
    seen = plain_peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].has_header("User-Agent"));
}

TEST_F(HttpConnectionTest, RefusedCertificateLeavesItsThumbprintAndItsClasses) {
    HttpPeer peer(tls("untrusted", 8443, R"({"/p": {"body": "secret"}})"));
    HttpConnection c;
    // These two answer 0 for yes and -1 for no, so before a request their -1 looks like a real no.
    // The return code of getCertFailureReason tells the cases apart: -1 while there is nothing to
    // report, 0 after a refusal.
    EXPECT_EQ(c.isCertFatal(), -1);  // no request yet
    EXPECT_EQ(c.isCertUnknownCA(), -1);
    uint32_t flags = 7;
    EXPECT_EQ(c.getCertFailureReason(&flags), -1);

    const std::string form = "a=b";
    std::string body = "before";
    EXPECT_EQ(c.Post("https://127.0.0.1:8443/p", &form, 0, &body), -2);
    EXPECT_EQ(body, "before");
    EXPECT_EQ(c.serverCertThumbprint, httptest::openssl_fingerprint(httptest::cert("untrusted")));
    EXPECT_EQ(c.serverCertAlgorithm, "sha1");
    ASSERT_EQ(c.getCertFailureReason(&flags), 0);
    // Compared as a whole value: the unknown authority is the only flag set. This class alone does
    // not count as fatal, so the certificate can still be accepted, as the next test does.
    EXPECT_EQ(flags, QX_CERT_FLAG_INVALID_CA);
    EXPECT_EQ(c.isCertUnknownCA(), 0);
    EXPECT_EQ(c.isCertFatal(), -1);
    // The certificate is judged before the request is sent, so the form never reached the peer.
    EXPECT_TRUE(peer.requests().empty());

    // Without pinning (discovery) the same server answers.
    ASSERT_EQ(c.Post("https://127.0.0.1:8443/p", &form, HTTP_NO_CERT_PINNING, &body), 0);
    EXPECT_EQ(body, "secret");
    // A request that goes through leaves no thumbprint of the earlier refusal behind.
    EXPECT_EQ(c.serverCertThumbprint, "");
}

TEST_F(HttpConnectionTest, AcceptedCertificateIsPinnedAndTheAcceptanceServesOneRequest) {
    HttpPeer peer(tls("untrusted", 8443, R"({"/p": {"body": "pinned"}})"));
    HttpConnection c;
    std::string body;
    ASSERT_EQ(c.Get("https://127.0.0.1:8443/p", 0, &body), -2);
    // Has to come after the refused request, because it takes over the thumbprint and algorithm
    // which that request left in the object.
    c.setAcceptedCert(1);
    EXPECT_EQ(c.acceptedCertThumbprint, c.serverCertThumbprint);
    EXPECT_EQ(c.acceptedCertAlgorithm, "sha1");
    // The key is the host and port text as the connection parsed them from the URL, so later
    // requests to the same URL find the pin.
    ASSERT_EQ(cert_map_add(c.host, c.port, c.serverCertThumbprint, c.serverCertAlgorithm), 0);
    // A second pin for the key keeps the first.
    EXPECT_EQ(cert_map_add(c.host, c.port, "00", "md5"), 0);

    ASSERT_EQ(c.Get("https://127.0.0.1:8443/p", 0, &body), 0);
    EXPECT_EQ(body, "pinned");
    // The request above used up the acceptance. The next one passes on the pin in the map alone.
    EXPECT_EQ(c.acceptedCertMode, 0);
    ASSERT_EQ(c.Get("https://127.0.0.1:8443/p", 0, &body), 0);
    EXPECT_EQ(peer.requests().size(), 2u);

    // The pin is per host and port text: the same server by another port
    // text has none.
    std::string thumbprint, algorithm;
    EXPECT_EQ(cert_map_lookup("127.0.0.1", "8443", &thumbprint, &algorithm), 0);
    EXPECT_EQ(thumbprint, httptest::openssl_fingerprint(httptest::cert("untrusted")));
    EXPECT_EQ(cert_map_lookup("127.0.0.1", "443", &thumbprint, &algorithm), -1);
    // Empty parts are refused: lookup and add answer -1, remove answers -3.
    EXPECT_EQ(cert_map_lookup("", "8443", &thumbprint, &algorithm), -1);
    EXPECT_EQ(cert_map_add("h", "1", "", "sha1"), -1);
    EXPECT_EQ(cert_map_remove("h", ""), -3);
}

TEST_F(HttpConnectionTest, PinThatNoLongerMatchesIsDroppedForPostAndKeptForGet) {
    HttpPeer peer(tls("untrusted", 8443, R"({"/p": {"body": "x"}})"));
    // A well-formed fingerprint, but of another certificate than the one this server shows, so the
    // pin is found and does not match.
    const std::string stale = httptest::openssl_fingerprint(httptest::cert("good"));
    HttpConnection c;
    std::string body;
    const std::string form = "a=b";

    // GET: the transport answers a mismatch with -1, and the pin stays.
    ASSERT_EQ(cert_map_add("127.0.0.1", "8443", stale, "sha1"), 0);
    EXPECT_EQ(c.Get("https://127.0.0.1:8443/p", 0, &body), -1);
    // With null outputs the lookup only tells whether a pin is there.
    EXPECT_EQ(cert_map_lookup("127.0.0.1", "8443", nullptr, nullptr), 0);

    // POST: -2; the pin goes, no thumbprint is kept, and the next request
    // runs with the normal checks (this authority is not trusted: -2 again,
    // now with the server's thumbprint).
    EXPECT_EQ(c.Post("https://127.0.0.1:8443/p", &form, 0, &body), -2);
    EXPECT_EQ(c.serverCertThumbprint, "");
    EXPECT_EQ(c.serverCertAlgorithm, "");
    EXPECT_EQ(cert_map_lookup("127.0.0.1", "8443", nullptr, nullptr), -1);
    EXPECT_EQ(c.Post("https://127.0.0.1:8443/p", &form, 0, &body), -2);
    EXPECT_EQ(c.serverCertThumbprint, httptest::openssl_fingerprint(httptest::cert("untrusted")));
    EXPECT_TRUE(peer.requests().empty());

    // The clear-certificates step empties both maps.
    ASSERT_EQ(cert_map_add("127.0.0.1", "8443", stale, "sha1"), 0);
    EXPECT_EQ(cert_map_clear(), 0);
    EXPECT_EQ(cert_map_lookup("127.0.0.1", "8443", nullptr, nullptr), -1);
}

TEST_F(HttpConnectionTest, BodyToFileAndTheLimitOfUnauthenticatedAnswers) {
    const std::string big = root_ / "/big";
    // One byte more than the limit, the smallest body that must be refused.
    lktest::write_file(big, std::string(HttpConnection::kMaxProbeResponse + 1, 'x'));
    HttpPeer peer(plain(80, "{\"/file\": {\"body\": \"file body\"}, \"/big\": {\"body_file\": " + js(big) +
                                  ", \"no_length\": true}}"));
    HttpConnection c;
    const std::string path = root_ / "/out.txt";
    ASSERT_EQ(c.GetToFile("http://127.0.0.1/file", 0, path), 0);
    EXPECT_EQ(lktest::read_file(path), "file body");
    std::string body;
    // Either flag alone brings in the limit. Without them the same body is taken whole, as the
    // last check shows.
    EXPECT_EQ(c.Get("http://127.0.0.1/big", HTTP_NO_CERT_PINNING, &body), -1);
    EXPECT_EQ(c.Get("http://127.0.0.1/big", HTTP_DISCOVERY_PROBE, &body), -1);
    ASSERT_EQ(c.Get("http://127.0.0.1/big", 0, &body), 0);
    EXPECT_EQ(body.size(), HttpConnection::kMaxProbeResponse + 1);
}

TEST_F(HttpConnectionTest, HeadersOfTheLastResponse) {
    HttpPeer peer(plain(80, R"({"/h": {"body": "a\u0000b", "headers": [["X-KOVA-PDP-Test", "v1"]]}})"));
    HttpConnection c;
    // An empty string stands for "no request yet" as well as for a header that is missing. Only
    // the log tells them apart, by its text and by its level: error here, debug for X-Missing.
    EXPECT_EQ(c.getHeader("X-KOVA-PDP-Test"), "");
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failed to retrieve header X-KOVA-PDP-Test, http handle is null"));
    std::string body;
    ASSERT_EQ(c.Get("http://127.0.0.1/h", 0, &body), 0);
    EXPECT_EQ(body, "a");  // up to the first NUL byte
    // Header names are matched without regard to case here, unlike the exact "Location" that the
    // redirect step looks for.
    EXPECT_EQ(c.getHeader("x-kova-pdp-test"), "v1");
    EXPECT_EQ(c.getHeader("X-Missing"), "");
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Failed to retrieve http header X-Missing"));
    EXPECT_NE(c.responseHeaders.find("X-KOVA-PDP-Test: v1\r\n"), std::string::npos);

    // Nothing listens: a plain failure.
    EXPECT_EQ(c.Get("http://127.0.0.2/h", 0, &body), -1);
    // A URL with an empty host fails with the same code as a server that cannot be reached.
    EXPECT_EQ(c.Get("http:///h", 0, &body), -1);
}

TEST_F(HttpConnectionTest, ServerNameRules) {
    // The rules are a list separated by commas; blanks and empty entries are dropped, and a list
    // with no entry left allows any host. A rule must cover the whole name, without regard to
    // case: "a.example" does not allow "aa.example", and "*.corp.example" allows neither
    // "corp.example", which lacks the dot, nor a name that goes on after it.
    struct Case {
        const char* rules;
        const char* host;
        bool allowed;
    } cases[] = {
        {"", "anything.example", true},
        {" , ,", "anything.example", true},
        {"*.corp.example", "psn1.corp.example", true},
        {"*.corp.example", "PSN1.Corp.EXAMPLE", true},
        {"*.corp.example", "corp.example", false},
        {"*.corp.example", "psn1.corp.example.evil", false},
        {"*", "any.host", true},
        {"a.example, *.b.example", "A.EXAMPLE", true},
        {"a.example, *.b.example", "x.b.example", true},
        {"a.example, *.b.example", "aa.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rules) + " / " + c.host);
        // The file changes with each case, so the expected results hold only if the rules are
        // taken from the file as it now stands.
        settings(std::string("<ServerNameRules>") + c.rules + "</ServerNameRules>");
        EXPECT_EQ(HttpConnection::matchServerNameRules(c.host), c.allowed);
    }
}

// Needs no fixture: the function works on the page text alone.
TEST(HttpMetaRefresh, UrlOfTheFirstRefreshTag) {
    // The URL runs from after "url=" to the next double quote, and the opening quote is not
    // compared with it: CONTENT='0; url=/Path?Q=1" gives /Path?Q=1, with its case kept. If no
    // double quote follows, there is no URL.
    struct Case {
        // Runs of spaces shrink to one, inside the URL too: three spaces between a and b come out
        // as a single one.
        const char* body;
        // Empty when there is nothing to follow, which includes a refresh tag that stands after
        // the end of the head.
        const char* url;
    } cases[] = {
        {"<meta http-equiv=\"refresh\" content=\"0;URL=http://a/b\">", "http://a/b"},
        {"<META HTTP-EQUIV=REFRESH CONTENT='0; url=/Path?Q=1\">", "/Path?Q=1"},
        {"<meta name=x><meta http-equiv=\"refresh\" content=\"5;URL=http://second\">", "http://second"},
        {"<meta http-equiv=\"refresh\" content=\"0\">", ""},
        {"<meta http-equiv=\"refresh\" content=\"0;URL=http://no-quote>", ""},
        {"<meta content=\"0;URL=http://a\" http-equiv=\"refresh\">", ""},  // the words in their order
        {"<head></head><meta http-equiv=\"refresh\" content=\"0;URL=http://outside\">", ""},
        {"<meta http-equiv=\"refresh\"   content=\"0;URL=http://a   b\">", "http://a b"},
        {"no tags at all", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(http_meta_refresh_url(c.body), c.url);
    }
}

TEST_F(HttpConnectionTest, ConcurrentProbesShareOneRoundAndOnePinMap) {
    HttpPeer peer(plain(80, R"({"/shared": {"body": "s"}, "/own": {"body": "o"}})"));
    std::atomic<int> shared_answers{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([w, &shared_answers] {
            // Each thread has a connection of its own; what the threads share is the two maps
            // behind it.
            HttpConnection c;
            std::string body;
            for (int i = 0; i < 4; ++i) {
                // Worker and round in the query make each of these URLs unique, so none is refused
                // as a duplicate.
                const std::string own = "http://127.0.0.1/own?w=" + std::to_string(w) + "&i=" + std::to_string(i);
                EXPECT_EQ(c.Get(own, HTTP_DISCOVERY_PROBE, &body), 0);
                // Tried 32 times in all. Checking the map and entering the URL must be one step
                // under the mutex, or two threads could both be let through.
                if (c.Get("http://127.0.0.1/shared", HTTP_DISCOVERY_PROBE, &body) == 0) shared_answers++;
                cert_map_add("h" + std::to_string(w), std::to_string(i), "AA", "sha1");
                // Looks up the neighbour's key, with worker 7 wrapping round to h0, so reads meet
                // another thread's adds and removes. Whether the key is there at that moment
                // depends on timing, so the result is not checked.
                cert_map_lookup("h" + std::to_string((w + 1) % 8), std::to_string(i), nullptr, nullptr);
                cert_map_remove("h" + std::to_string(w), std::to_string(i));
            }
        });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(shared_answers.load(), 1);
    // A multiset keeps repeated targets, so a second GET /shared would be counted and not merged
    // with the first.
    std::multiset<std::string> seen;
    for (const auto& t : targets(peer)) seen.insert(t);
    EXPECT_EQ(seen.count("GET /shared"), 1u);
    // 8 workers with 4 URLs of their own make 32, and the one shared probe makes 33.
    EXPECT_EQ(seen.size(), 33u);
}

}  // namespace
