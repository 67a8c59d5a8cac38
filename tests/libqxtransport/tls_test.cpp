// Server certificates: the failure classes of each kind of bad certificate,
// the three verification modes, pinned thumbprints (refused before any byte
// of the request is sent), and the fallback back end's checks.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/qx_log.h"
#include "libqxtransport/qx_transport.h"
#include "libqxtransport/qx_transport_wininet.h"
#include "libqxtransport/qx_transport_winhttp.h"
#include "libqxtransport/http_peer.h"
#include "support/log_records.h"

// The certificate store of this program: it counts what it is handed.
static std::vector<std::string> g_imported;
int add_certificate_to_store(X509* cert)
{
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    g_imported.emplace_back(reinterpret_cast<char*>(der), n > 0 ? n : 0);
    OPENSSL_free(der);
    return 0;
}

namespace {

using httptest::HttpPeer;
using httptest::js;

std::string server(const std::string& cert)
{
    return "{\"tls\": {\"cert\": " + js(httptest::cert(cert)) + ", \"key\": " + js(httptest::cert_key(cert)) +
           "}, \"routes\": {\"/p\": {\"body\": \"secret\"}}}";
}

struct Transport {
    qx_transport_handle* h = qx_transport_init(QX_TRANSPORT_TYPE);
    ~Transport()
    {
        if (h)
            qx_transport_free(h);
    }
    // One request of the given kind to the peer, in a verification mode.
    int request(const HttpPeer& peer, const char* kind, int mode = -1)
    {
        qx_transport_set_proxydetect_mode(h, 0);
        if (mode >= 0)
            qx_transport_set_certverify_mode(h, mode);
        qx_transport_setpeer(h, peer.url("https", "/p").c_str());
        if (std::string(kind) == "POST")
            return qx_transport_post(h, nullptr, "a=b", 3, nullptr);
        if (std::string(kind) == "HEAD")
            return qx_transport_probe(h, nullptr);
        return qx_transport_get(h, nullptr);
    }
    uint32_t flags() const
    {
        uint32_t f = 0xdead;
        qx_transport_get_cert_failure_reason(h, &f);
        return f;
    }
    std::string body() const
    {
        char out[64] = {};
        uint32_t size = sizeof out - 1;
        return qx_transport_get_data(h, out, &size) == 0 ? std::string(out) : std::string();
    }
};

// The server saw the handshake end and not one byte of a request.
void expect_nothing_sent(const HttpPeer& peer, const std::string& what)
{
    auto conns = peer.connections();
    ASSERT_FALSE(conns.empty()) << what;
    for (const auto& c : conns)
        EXPECT_EQ(c.bytes, 0) << what;
    EXPECT_TRUE(peer.requests().empty()) << what;
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::trust_test_ca();
        qx_transport_winhttp_set_loadable(1);
        qx_transport_wininet_set_loadable(1);
        g_imported.clear();
    }
};

TEST_F(TlsTest, EachKindOfBadCertificateHasItsFailureClass)
{
    struct Case {
        const char* cert;
        uint32_t flags;
        int unknown_ca;
        int fatal;
    };
    const Case cases[] = {
        {"selfsigned", QX_CERT_FLAG_INVALID_CA, 0, -1},
        {"untrusted", QX_CERT_FLAG_INVALID_CA, 0, -1},
        {"expired", QX_CERT_FLAG_DATE_INVALID, -1, -1},
        {"wronghost", QX_CERT_FLAG_CN_INVALID, -1, -1},
        {"clientonly", QX_CERT_FLAG_WRONG_USAGE, -1, 0},
    };
    for (const Case& c : cases) {
        for (const char* kind : {"GET", "POST", "HEAD"}) {
            HttpPeer peer(server(c.cert));
            Transport t;
            const std::string what = std::string(c.cert) + " " + kind;
            EXPECT_EQ(t.request(peer, kind), -2) << what;
            EXPECT_EQ(t.flags(), c.flags) << what;
            EXPECT_EQ(qx_transport_cert_unknownca(t.h), c.unknown_ca) << what;
            EXPECT_EQ(qx_transport_cert_fatal(t.h), c.fatal) << what;
            const char* thumbprint = nullptr;
            const char* algorithm = nullptr;
            ASSERT_EQ(qx_transport_get_cert_thumbprint(t.h, &thumbprint, &algorithm), 0);
            EXPECT_EQ(std::string(thumbprint), httptest::openssl_fingerprint(httptest::cert(c.cert))) << what;
            EXPECT_STREQ(algorithm, "sha1");
            expect_nothing_sent(peer, what);
        }
    }
}

TEST_F(TlsTest, AGoodCertificatePassesEveryMode)
{
    HttpPeer peer(server("good"));
    for (int mode : {0, 2}) {
        Transport t;
        ASSERT_EQ(t.request(peer, "GET", mode), 0) << mode;
        EXPECT_EQ(t.body(), "secret");
        EXPECT_EQ(t.flags(), 0u);
    }
    // Only our authority is trusted: the system's own list is not consulted.
    setenv("SSL_CERT_FILE", httptest::cert("rogue-ca").c_str(), 1);
    Transport t;
    EXPECT_EQ(t.request(peer, "GET"), -2);
    EXPECT_EQ(t.flags(), QX_CERT_FLAG_INVALID_CA);
}

TEST_F(TlsTest, ModeZeroToleratesIssuerNameAndDatesOnly)
{
    for (const char* cert : {"selfsigned", "untrusted", "expired", "wronghost"}) {
        HttpPeer peer(server(cert));
        Transport t;
        EXPECT_EQ(t.request(peer, "GET", 0), 0) << cert;
        EXPECT_EQ(t.body(), "secret") << cert;
    }
    HttpPeer peer(server("clientonly"));
    Transport t;
    EXPECT_EQ(t.request(peer, "POST", 0), -2);
    EXPECT_EQ(t.flags(), QX_CERT_FLAG_WRONG_USAGE);
    expect_nothing_sent(peer, "wrong usage in mode 0");
}

TEST_F(TlsTest, APinnedThumbprintIsCheckedBeforeTheRequestLeaves)
{
    const std::string sha1 = httptest::openssl_fingerprint(httptest::cert("selfsigned"));
    std::string lower;
    for (char c : sha1)
        lower += static_cast<char>(tolower(c));
    const std::string md5 = httptest::openssl_fingerprint(httptest::cert("selfsigned"), "md5");
    struct Case {
        const char* algorithm;
        std::string pin;
        int get, post, probe;
    };
    const std::vector<Case> cases = {
        {"sha1", lower, 0, 0, 0},                   // any case
        {"MD5", md5, 0, 0, 0},
        {"sha256", sha1, 0, 0, 0},                  // an unknown algorithm means SHA-1
        {"sha1", std::string(40, '0'), -1, -2, -1}, // another certificate
        {"sha1", md5, -1, -2, -1},                  // another length
        {"sha1", "", -1, -3, -1},                   // nothing pinned
    };
    for (const Case& c : cases) {
        for (const char* kind : {"GET", "POST", "HEAD"}) {
            HttpPeer peer(server("selfsigned"));
            Transport t;
            ASSERT_EQ(qx_transport_setcert(t.h, c.algorithm, c.pin.c_str(), 0), 0);
            const int expected = kind[0] == 'G' ? c.get : kind[0] == 'P' ? c.post : c.probe;
            const std::string what = std::string(c.algorithm) + " " + c.pin + " " + kind;
            EXPECT_EQ(t.request(peer, kind, 1), expected) << what;
            if (expected != 0) {
                expect_nothing_sent(peer, what);
                const char* thumbprint = nullptr;
                const char* algorithm = nullptr;
                ASSERT_EQ(qx_transport_get_cert_thumbprint(t.h, &thumbprint, &algorithm), 0);
                EXPECT_STREQ(thumbprint, "") << what;  // a pin failure is no certificate failure
                EXPECT_EQ(t.flags(), 0u) << what;
            } else {
                EXPECT_EQ(peer.requests().size(), 1u) << what;
            }
        }
    }
}

TEST_F(TlsTest, APinDoesNotExcuseAWrongUsage)
{
    HttpPeer peer(server("clientonly"));
    Transport t;
    const std::string pin = httptest::openssl_fingerprint(httptest::cert("clientonly"));
    ASSERT_EQ(qx_transport_setcert(t.h, "sha1", pin.c_str(), 0), 0);
    EXPECT_EQ(t.request(peer, "GET", 1), -2);
    EXPECT_EQ(qx_transport_cert_fatal(t.h), 0);
}

TEST_F(TlsTest, AnAcceptedCertificateIsKeptOnceWhenItsPinMatches)
{
    HttpPeer peer(server("selfsigned"));
    Transport t;
    const std::string pin = httptest::openssl_fingerprint(httptest::cert("selfsigned"));
    ASSERT_EQ(qx_transport_setcert(t.h, "sha1", pin.c_str(), 1), 0);
    ASSERT_EQ(t.request(peer, "POST", 1), 0);
    ASSERT_EQ(t.request(peer, "POST", 1), 0);
    ASSERT_EQ(g_imported.size(), 1u);
    const std::string pem = testpki::read_file(httptest::cert("selfsigned"));
    testpki::TempDir dir;
    testpki::write_file(dir / "kept.der", g_imported[0]);
    ASSERT_EQ(testpki::run("openssl x509 -inform DER -in " + testpki::q(dir / "kept.der") + " -out " +
                           testpki::q(dir / "kept.pem")),
              0);
    EXPECT_EQ(testpki::read_file(dir / "kept.pem"), pem);
}

TEST_F(TlsTest, APlainPeerCannotConfirmAPin)
{
    HttpPeer peer("{\"routes\": {\"/p\": {\"body\": \"x\"}}}");
    Transport t;
    qx_transport_set_proxydetect_mode(t.h, 0);
    ASSERT_EQ(qx_transport_set_protocol_mode(t.h, 0), 0);
    ASSERT_EQ(qx_transport_setcert(t.h, "sha1", "00", 0), 0);
    ASSERT_EQ(qx_transport_set_certverify_mode(t.h, 1), 0);
    ASSERT_EQ(qx_transport_setpeer(t.h, peer.url("http", "/p").c_str()), 0);
    EXPECT_EQ(qx_transport_get(t.h, nullptr), -1);
    EXPECT_EQ(qx_transport_post(t.h, nullptr, "a", 1, nullptr), -2);
    EXPECT_TRUE(peer.requests().empty());
    ASSERT_EQ(qx_transport_set_certverify_mode(t.h, 2), 0);
    EXPECT_EQ(qx_transport_get(t.h, nullptr), 0);
}

TEST_F(TlsTest, ThePortOfAUrlKeepsTheProtocolModeInForce)
{
    HttpPeer secure(server("good"));
    Transport t;
    qx_transport_set_proxydetect_mode(t.h, 0);
    // An http URL with a port on a fresh handle still speaks TLS.
    ASSERT_EQ(qx_transport_setpeer(t.h, secure.url("http", "/p").c_str()), 0);
    ASSERT_EQ(qx_transport_get(t.h, nullptr), 0);
    EXPECT_EQ(secure.requests().size(), 1u);
}

TEST_F(TlsTest, ParallelRequestsEachOnTheirOwnHandle)
{
    // As discovery probes run: one handle per worker thread, all at once.
    HttpPeer good(server("good"));
    HttpPeer bad(server("selfsigned"));
    std::vector<int> results(16, 99);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            Transport t;
            results[i] = t.request(i % 2 ? bad : good, i % 4 < 2 ? "GET" : "POST");
        });
    for (auto& th : threads)
        th.join();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(results[i], i % 2 ? -2 : 0) << i;
    EXPECT_EQ(good.requests().size(), 8u);
    EXPECT_TRUE(bad.requests().empty());
}

class FallbackTest : public TlsTest {
protected:
    void SetUp() override
    {
        TlsTest::SetUp();
        qx_transport_winhttp_set_loadable(0);
    }
    void TearDown() override { qx_transport_winhttp_set_loadable(1); }
};

TEST_F(FallbackTest, OffersFewerOperations)
{
    Transport t;
    ASSERT_NE(t.h, nullptr);
    const char* thumbprint = nullptr;
    const char* algorithm = nullptr;
    EXPECT_EQ(qx_transport_get_cert_thumbprint(t.h, &thumbprint, &algorithm), -1);
    EXPECT_EQ(qx_transport_cert_unknownca(t.h), -3);
    EXPECT_EQ(qx_transport_cert_fatal(t.h), -1);
    uint32_t flags;
    EXPECT_EQ(qx_transport_get_cert_failure_reason(t.h, &flags), -1);
    EXPECT_EQ(qx_transport_set_certverify_mode(t.h, 2), -1);
    EXPECT_EQ(qx_transport_set_protocol_mode(t.h, 1), -1);
    char out[16];
    EXPECT_EQ(qx_transport_uridecode(t.h, out, "a", sizeof out), -1);
    ASSERT_EQ(qx_transport_uriencode(t.h, out, "a+b", sizeof out), 0);
    EXPECT_STREQ(out, "a%2Bb");
}

TEST_F(FallbackTest, VerifiesCertificatesUnlessAPinStandsIn)
{
    HttpPeer good(server("good"));
    Transport ok;
    EXPECT_EQ(ok.request(good, "GET"), 0);
    EXPECT_EQ(ok.body(), "secret");

    HttpPeer bad(server("selfsigned"));
    Transport refused;
    EXPECT_EQ(refused.request(bad, "POST"), -1);  // never -2 here
    expect_nothing_sent(bad, "fallback without a pin");

    lktest::capture_log();
    Transport pinned;
    const std::string pin = httptest::openssl_fingerprint(httptest::cert("selfsigned"));
    ASSERT_EQ(qx_transport_setcert(pinned.h, "sha1", pin.c_str(), 1), 0);
    EXPECT_EQ(pinned.request(bad, "GET"), 0);
    EXPECT_TRUE(g_imported.empty());  // the accept mode means nothing here
    ASSERT_EQ(qx_transport_setcert(pinned.h, "sha1", "ABCD", 0), 0);
    EXPECT_EQ(pinned.request(bad, "GET"), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Fingerprint lengths do not match: Given(ABCD) != Computed(" + pin + ")"));
    qx_log_free();
}

TEST_F(FallbackTest, EveryRequestIsHttpsAndCookiesTravelAsOne)
{
    // No port in the URL: 443 whatever the scheme.
    HttpPeer peer("{\"port\": 443, \"tls\": {\"cert\": " + js(httptest::cert("good")) +
                  ", \"key\": " + js(httptest::cert_key("good")) + "}, \"routes\": {\"/c\": {\"body\": \"ok\"}}}");
    Transport t;
    qx_transport_set_proxydetect_mode(t.h, 0);
    ASSERT_EQ(qx_transport_setcookie(t.h, "a=b"), 0);
    ASSERT_EQ(qx_transport_addheader(t.h, "X-Other: 1"), 0);
    ASSERT_EQ(qx_transport_setpeer(t.h, "http://127.0.0.1/c"), 0);
    ASSERT_EQ(qx_transport_post(t.h, nullptr, "x=1", 3, nullptr), 0);
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The lines after a cookie line are cookie data, not headers of their own.
    EXPECT_EQ(seen[0].header("Cookie"), "a=bX-Other: 1");
    EXPECT_FALSE(seen[0].has_header("X-Other"));
}

TEST(CertInfoDigest, MatchesTheDigestOfTheRecordBytes)
{
    qx_transport_certinfo info{0x01d5c0a3a2b4c000ull, 0x01d2b1f0e0a08000ull, "CN=server, O=Ex\xc3\xa4mple",
                               "CN=issuer"};
    char md5[41], sha1[41], again[41];
    ASSERT_EQ(qx_transport_certinfo_hash(&info, md5, QX_CALG_MD5), 0);
    ASSERT_EQ(qx_transport_certinfo_hash(&info, sha1, QX_CALG_SHA1), 0);
    ASSERT_EQ(qx_transport_certinfo_hash(&info, again, QX_CALG_SHA1), 0);
    EXPECT_STREQ(sha1, again);
    EXPECT_EQ(strlen(md5), 32u);
    EXPECT_EQ(strlen(sha1), 40u);

    // The record: two little-endian FILETIMEs, then subject and issuer in
    // UTF-16LE, each in a zero-padded field of 1024 bytes.
    const std::string script = R"(import hashlib, struct
def field(t):
    b = t.encode('utf-16-le')
    return b + bytes(1024 - len(b))
r = struct.pack('<QQ', 0x01d5c0a3a2b4c000, 0x01d2b1f0e0a08000) + field('CN=server, O=Ex\u00e4mple') + field('CN=issuer')
assert len(r) == 2064
print(hashlib.md5(r).hexdigest().upper())
print(hashlib.sha1(r).hexdigest().upper())
)";
    testpki::TempDir dir;
    testpki::write_file(dir / "oracle.py", script);
    FILE* p = popen(("/usr/bin/python3 " + testpki::q(dir / "oracle.py")).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line1[64] = {}, line2[64] = {};
    ASSERT_NE(fgets(line1, sizeof line1, p), nullptr);
    ASSERT_NE(fgets(line2, sizeof line2, p), nullptr);
    pclose(p);
    EXPECT_EQ(std::string(md5) + "\n", line1);
    EXPECT_EQ(std::string(sha1) + "\n", line2);

    qx_certinfo_record empty{};
    ASSERT_EQ(qx_transport_certinfo_digest(&empty, md5, QX_CALG_MD5), 0);
    EXPECT_EQ(strlen(md5), 32u);
    EXPECT_EQ(qx_transport_certinfo_digest(nullptr, md5, QX_CALG_MD5), -1);
}

}  // namespace
