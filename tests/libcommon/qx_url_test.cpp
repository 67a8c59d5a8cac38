#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcommon/qx_url.h"
#include "support/log_records.h"
#include "support/py_oracle.h"

namespace {

std::string host(const char* url)
{
    char buf[QX_URL_HOST_MAX] = "unchanged";
    if (qx_url_gethost(buf, sizeof buf, url) != 0)
        return "<fail>";
    return buf;
}

std::string path(const char* url)
{
    char buf[QX_URL_PATH_MAX];
    if (qx_url_getpath(buf, sizeof buf, url) != 0)
        return "<fail>";
    return buf;
}

std::string user(const char* url)
{
    char buf[256];
    return qx_url_getuser(buf, sizeof buf, url) == 0 ? buf : "<fail>";
}

std::string password(const char* url)
{
    char buf[256];
    return qx_url_getpassword(buf, sizeof buf, url) == 0 ? buf : "<fail>";
}

std::string resolve(const char* current, const char* location)
{
    char buf[QX_URL_MAX];
    return qx_url_resolve(buf, sizeof buf, current, location) == 0 ? buf : "<fail>";
}

std::string make_https(const char* url)
{
    char buf[QX_URL_MAX];
    return qx_url_make_https(buf, sizeof buf, url) == 0 ? buf : "<fail>";
}

}  // namespace

// Well-formed URLs, where python's urlsplit and these functions mean the same
// thing by host, port, path, user and password.
TEST(Url, PartsAgreeWithPythonOnWellFormedUrls)
{
    const std::vector<std::string> urls = {
        "https://u:p@h.example:8443/a",
        "http://kova.example.com/auth/discovery",
        "https://10.0.0.1:8905/auth/status?x=1&y=2",
        "https://[fe80::1]:8443/auth/x",
        "https://[2001:db8::5]/",
        "https://user@host.example/p/q#frag",
        "https://host.example?x=1",
        "https://host.example",
        "http://h:80",
        "https://good/p?u=a@evil/x",
        "https://good/x:8080/y",
        "https://good?t=12:30",
        "https://good#a@b:9",
    };
    std::string input;
    for (const auto& u : urls)
        input += u + "\n";
    const char* script = R"(
import sys
from urllib.parse import urlsplit
for line in sys.stdin.read().splitlines():
    s = urlsplit(line)
    host = s.hostname or ''
    if ':' in host:
        host = '[' + host + ']'
    path = s.path + ('?' + s.query if s.query else '') + ('#' + s.fragment if s.fragment else '')
    user = s.username if s.username is not None else '<fail>'
    pw = s.password if s.password is not None else (user if s.username is not None else '<fail>')
    print('%s|%d|%s|%s|%s' % (host, s.port or 0, path, user, pw))
)";
    auto expected = py_oracle::lines(py_oracle::run(script, input));
    ASSERT_EQ(expected.size(), urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
        const char* u = urls[i].c_str();
        std::string got = host(u) + "|" + std::to_string(qx_url_getport(u)) + "|" + path(u) + "|" +
                          user(u) + "|" + password(u);
        EXPECT_EQ(got, expected[i]) << u;
    }
}

// Markers beyond the authority belong to the path or query: they never move
// the host, the port or the user part.
TEST(Url, AuthorityEndsAtPathQueryOrFragment)
{
    EXPECT_EQ(host("https://good/p?u=a@evil/x"), "good");
    EXPECT_EQ(user("https://good/p?u=a@evil/x"), "<fail>");
    EXPECT_EQ(host("https://good?u=a@evil"), "good");
    EXPECT_EQ(host("https://good#@evil"), "good");
    EXPECT_EQ(qx_url_getport("https://good/x:8080"), 0);
    EXPECT_EQ(qx_url_getport("https://good?t=12:30"), 0);
    EXPECT_EQ(qx_url_gethost_len("https://good/a:b"), 4);
    EXPECT_EQ(qx_is_ipv6_url("https://good/p?x=[::1]"), -1);
    EXPECT_EQ(host("https://good/p?x=[::1]"), "good");
    EXPECT_EQ(make_https("http://good/a:b?u=x@evil:1"), "https://good/a:b?u=x@evil:1");
}

TEST(Url, IPv6Hosts)
{
    EXPECT_EQ(host("https://[fe80::1]:8443/x"), "[fe80::1]");
    EXPECT_EQ(qx_url_getport("https://[fe80::1]:8443/x"), 8443);
    // Encoded brackets: the host ends after the whole encoded closing bracket.
    EXPECT_EQ(host("https://%5Bfe80::1%5D:8443/x"), "%5Bfe80::1%5D");
    EXPECT_EQ(host("https://%5bfe80::1%5d/x"), "%5bfe80::1%5d");
    EXPECT_EQ(qx_url_getport("https://%5Bfe80::1%5d:99/x"), 99);
    // An opening bracket without a closing one: not an IPv6 URL.
    EXPECT_EQ(qx_is_ipv6_url("https://[fe80::1/x"), -1);
    EXPECT_EQ(qx_is_ipv6_url("[fe80::1]"), -1);  // no scheme
    // A question mark before the first encoded bracket: not an IPv6 URL.
    EXPECT_EQ(qx_is_ipv6_url("https://h?%5B::1%5D"), -1);

    struct {
        const char* host;
        int result;
    } addrs[] = {
        {"fe80::1", 0},        {"[fe80::1]", 0},      {"%5Bfe80::1%5D", 0}, {"%5bfe80::1%5d", 0},
        {"%5Bfe80::1]", -1},   {"[fe80::1", -1},      {"1:2:3", 0},         {"1:2", -1},
        {"1:2:3:4:5:6:7:8:9", 0}, {"1:2:3:4:5:6:7:8:9:0", -1}, {"host", -1}, {"", -1},
    };
    for (const auto& a : addrs)
        EXPECT_EQ(qx_is_ipv6_addr(a.host), a.result) << a.host;
}

TEST(Url, PortIsCutToFiveDigitsAndMustFitSixteenBits)
{
    EXPECT_EQ(qx_url_getport("https://h:443123/x"), 44312);
    EXPECT_EQ(qx_url_getport("https://h:65535"), 65535);
    EXPECT_EQ(qx_url_getport("https://h:70000/x"), 0);
    EXPECT_EQ(qx_url_getport("https://h:x80/"), 0);
    EXPECT_EQ(qx_url_getport("https://h"), 0);
    // A port text that does not start with a digit is none, a sign or a
    // blank before the digits too (found by the URL fuzzer: "h:-4" gave -4).
    EXPECT_EQ(qx_url_getport("h:-4"), 0);
    EXPECT_EQ(qx_url_getport("https://h:+80/x"), 0);
    EXPECT_EQ(qx_url_getport("https://h: 80/x"), 0);
}

TEST(Url, UserAndPassword)
{
    EXPECT_EQ(user("https://alice:secret@h:8443/a"), "alice");
    EXPECT_EQ(password("https://alice:secret@h:8443/a"), "secret");
    // Without a colon the password is the whole user part.
    EXPECT_EQ(password("https://alice@h/a"), "alice");
    EXPECT_EQ(user("https://h/a"), "<fail>");
    EXPECT_EQ(password("https://h/a"), "<fail>");
}

TEST(Url, FileNameAndKinds)
{
    char buf[64];
    ASSERT_EQ(qx_url_get_filename(buf, sizeof buf, "https://h/a/b.zip"), 0);
    EXPECT_STREQ(buf, "b.zip");
    EXPECT_EQ(qx_url_get_filename(buf, sizeof buf, "plain"), -1);

    struct {
        const char* text;
        int http, https, web, abs, rel;
    } kinds[] = {
        {"http://h", 0, -1, 0, -1, -1},
        {"https://h", -1, 0, 0, -1, -1},
        {"HTTPS://h", -1, -1, -1, -1, 0},
        {"/a/b", -1, -1, -1, 0, -1},
        {"a/b", -1, -1, -1, -1, 0},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(qx_url_is_http(k.text), k.http) << k.text;
        EXPECT_EQ(qx_url_is_https(k.text), k.https) << k.text;
        EXPECT_EQ(qx_url_is_web(k.text), k.web) << k.text;
        EXPECT_EQ(qx_url_is_abs_path(k.text), k.abs) << k.text;
        EXPECT_EQ(qx_url_is_relative(k.text), k.rel) << k.text;
    }
}

TEST(Url, BuildHttps)
{
    char buf[128];
    ASSERT_EQ(qx_url_build_https(buf, sizeof buf, "h", 0, ""), 0);
    EXPECT_STREQ(buf, "https://h");
    ASSERT_EQ(qx_url_build_https(buf, sizeof buf, "h", 8905, "/auth/status"), 0);
    EXPECT_STREQ(buf, "https://h:8905/auth/status");
    ASSERT_EQ(qx_url_build_https(buf, sizeof buf, "[fe80::1]", 443, nullptr), 0);
    EXPECT_STREQ(buf, "https://[fe80::1]:443");
    EXPECT_EQ(qx_url_build_https(buf, sizeof buf, "h:1", 0, "/"), -1);
    EXPECT_EQ(qx_url_build_https(buf, sizeof buf, "h/x", 0, "/"), -1);
    EXPECT_EQ(qx_url_build_https(buf, sizeof buf, "h", 0, "x"), -1);
    EXPECT_EQ(qx_url_build_https(buf, 0, "h", 0, "/"), -1);
    EXPECT_EQ(qx_url_build_https(buf, sizeof buf, nullptr, 0, "/"), -1);
    // Bounded like every output of this module.
    ASSERT_EQ(qx_url_build_https(buf, 12, "host.example", 0, "/"), 0);
    EXPECT_STREQ(buf, "https://hos");

    EXPECT_EQ(qx_url_build_https_len("h", 0, nullptr), 9u);
    EXPECT_EQ(qx_url_build_https_len("h", 8905, "/auth"), 20u);
    EXPECT_EQ(qx_url_build_https_len("[fe80::1]", 0, "/"), 0u);  // any ":" is refused here
    EXPECT_EQ(qx_url_build_https_len("h", 0, "x"), 0u);
    EXPECT_EQ(qx_url_build_https_len(nullptr, 0, "/"), 0u);
}

TEST(Url, MakeHttpsTrimsAndRebuilds)
{
    EXPECT_EQ(make_https("  http://h:8080/a?b=c \r\n"), "https://h:8080/a?b=c");
    EXPECT_EQ(make_https("http://[fe80::1]:81/p"), "https://[fe80::1]:81/p");
    EXPECT_EQ(make_https(" \t "), "<fail>");
    // A query without a path is not a path an https URL can carry.
    EXPECT_EQ(make_https("http://h?x=1"), "<fail>");
}

TEST(Url, ResolveRedirects)
{
    EXPECT_EQ(resolve("https://cur:1/x", "https://other:2/y"), "https://other:2/y");
    EXPECT_EQ(resolve("https://cur:1/x", "http://other:8080/y?z"), "https://other:8080/y?z");
    EXPECT_EQ(resolve("http://cur:8443/x", "/auth/y"), "https://cur:8443/auth/y");
    EXPECT_EQ(resolve("https://cur/a/b", "c"), "https://cur/a/c");
    EXPECT_EQ(resolve("http://cur/a/b", "c?d"), "http://cur/a/c?d");
    EXPECT_EQ(resolve("https://cur", "name"), "https://name");
    EXPECT_EQ(resolve("nocolon", "name"), "<fail>");
    // A query of the current URL cannot lend its "@" to the rebuilt host.
    EXPECT_EQ(resolve("https://cur/p?u=a@evil", "/next"), "https://cur/next");

    char buf[8];
    EXPECT_EQ(qx_url_resolve(nullptr, 8, "https://h/", "x"), -1);
    EXPECT_EQ(qx_url_resolve(buf, sizeof buf, nullptr, "x"), -1);
    EXPECT_EQ(qx_url_resolve(buf, sizeof buf, "https://h/", nullptr), -1);
}

TEST(Url, NullArguments)
{
    char buf[16];
    EXPECT_EQ(qx_url_gethost(buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(qx_url_gethost(nullptr, 16, "https://h"), -1);
    EXPECT_EQ(qx_url_gethost(buf, 0, "https://h"), -1);
    EXPECT_EQ(qx_url_gethost_len(nullptr), -1);
    EXPECT_EQ(qx_url_getport(nullptr), 0);
    EXPECT_EQ(qx_url_getpath(buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(qx_is_ipv6_url(nullptr), -1);
    EXPECT_EQ(qx_is_ipv6_addr(nullptr), -1);
    EXPECT_EQ(qx_url_is_relative(nullptr), -1);
    EXPECT_EQ(qx_url_make_https(buf, sizeof buf, nullptr), -1);
}

TEST(Url, LogLines)
{
    lktest::capture_log();
    host("https://[fe80::1]:1/");
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Found IPV6 addr"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "url has an IPV6 address"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Found ending bracket"));
    qx_log_free();
}
