// The response header parser and its lookups.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "libcommon/qx_list.h"
#include "libqxtransport/qx_httpheader.h"

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

struct Parsed {
    qx_list* list = qx_list_create();
    int rc = 0;
    explicit Parsed(const std::string& raw)
    {
        rc = qx_httpheader_parse(raw.c_str(), static_cast<uint32_t>(raw.size()), list);
    }
    ~Parsed() { qx_httpheader_free(list); }
    Records records() const
    {
        Records out;
        for (qx_list* n = qx_list_first(list); n; n = qx_list_next(n)) {
            auto* r = static_cast<qx_http_header*>(n->data);
            out.emplace_back(r->name, r->value);
        }
        return out;
    }
    std::string get(const char* name, uint32_t size = 924) const
    {
        char out[1024] = {};
        return qx_httpheader_get(list, name, out, size) == 0 ? std::string(out) : std::string("<none>");
    }
};

TEST(HttpHeader, RedirectAnswerGivesStatusLocationAndCookieRecords)
{
    Parsed p("HTTP/1.1 302 Found\r\n"
             "Location: https://10.0.0.1/auth/x;jsessionid=1\r\n"
             "Set-Cookie: a=b; Path=/\r\n"
             "\r\n");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.records(), (Records{{"HTTP-Version", "1.1"},
                                    {"Status-Code", "302"},
                                    {"Location", "https://10.0.0.1/auth/x;jsessionid=1"},
                                    {"Set-Cookie", "a=b; Path=/"}}));
    char location[512];
    ASSERT_EQ(qx_httpheader_get_location(p.list, location, sizeof location), 0);
    EXPECT_STREQ(location, "https://10.0.0.1/auth/x");
    EXPECT_EQ(qx_httpheader_is_redirect(p.list), 0);
    EXPECT_EQ(qx_httpheader_is_success(p.list), -1);
    EXPECT_EQ(qx_httpheader_is_not_found(p.list), -1);
}

TEST(HttpHeader, LinesAreTrimmedAndOnlyCompleteOnesCount)
{
    Parsed p("  HTTP/1.0 404\r\n"          // no reason phrase
             "Empty-Value:   \r\n"          // no value: no record
             ": no name\r\n"                 // no name: no record
             "Name-Space  :  v  \r\n"       // blanks around the colon and value
             "no colon and no version\r\n"
             "Folded: first\r\n"
             "   continued here\r\n"        // a continuation line is a line of its own
             "X-Bare: a\nb\r\n"             // only CR LF ends a line
             "Last: no line end");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.records(), (Records{{"HTTP-Version", "1.0"},
                                    {"Status-Code", "404"},
                                    {"Name-Space", "v"},
                                    {"Folded", "first"},
                                    {"X-Bare", "a\nb"},
                                    {"Last", "no line end"}}));
    EXPECT_EQ(qx_httpheader_is_not_found(p.list), 0);
}

TEST(HttpHeader, StatusLineWithoutBlankAfterVersionIsIgnored)
{
    Parsed p("HTTP/1.1\r\nA: b\r\n");
    EXPECT_EQ(p.records(), (Records{{"A", "b"}}));
    EXPECT_EQ(qx_httpheader_is_success(p.list), -1);  // no status code at all
}

TEST(HttpHeader, LookupIgnoresCaseTakesTheFirstAndBoundsTheCopy)
{
    Parsed p("HTTP/1.1 200 OK\r\nSet-Cookie: first\r\nset-cookie: second\r\nContent-Type: text/xml; charset=utf-8\r\n");
    EXPECT_EQ(p.get("SET-COOKIE"), "first");
    EXPECT_EQ(p.get("set-cookie", 4), "fir");
    EXPECT_EQ(p.get("Missing"), "<none>");
    char type[64];
    ASSERT_EQ(qx_httpheader_get_content_type(p.list, type, sizeof type), 0);
    EXPECT_STREQ(type, "text/xml");
    char out[8];
    EXPECT_EQ(qx_httpheader_get(nullptr, "a", out, sizeof out), -1);
    EXPECT_EQ(qx_httpheader_get(p.list, "Set-Cookie", out, 0), -1);
    EXPECT_EQ(qx_httpheader_is_success(p.list), 0);
}

TEST(HttpHeader, ContentLength)
{
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"42", 42},
        {"  42  ", 42},  // trimmed by the parser
        {"4a2", -1},
        {"-1", -1},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", -1},  // past the range: no length rather than a wrapped one
        {"99999999999999999999", -1},
    };
    for (const auto& [value, expected] : cases) {
        Parsed p("HTTP/1.1 200 OK\r\nContent-Length: " + value + "\r\n");
        EXPECT_EQ(qx_httpheader_get_content_length(p.list), expected) << value;
    }
    Parsed none("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(qx_httpheader_get_content_length(none.list), -1);
}

TEST(HttpHeader, LongLinesAreCutToTheRecordSizes)
{
    const std::string name(150, 'N'), value(2000, 'v');
    Parsed p(name + ": " + value + "\r\n");
    Records r = p.records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, std::string(99, 'N'));
    // The line is cut to 1023 characters before it is split.
    EXPECT_EQ(r[0].second, std::string(1023 - 152, 'v'));
    Parsed q("V: " + value + "\r\n");
    EXPECT_EQ(q.records()[0].second, std::string(923, 'v'));
}

TEST(HttpHeader, RefusesMissingInput)
{
    qx_list* list = qx_list_create();
    EXPECT_EQ(qx_httpheader_parse(nullptr, 4, list), -1);
    EXPECT_EQ(qx_httpheader_parse("A: b", 0, list), -1);
    EXPECT_EQ(qx_httpheader_parse("A: b", 4, nullptr), -1);
    // The size bounds the text even without a terminator.
    EXPECT_EQ(qx_httpheader_parse("A: bXYZ", 4, list), 0);
    char out[8];
    ASSERT_EQ(qx_httpheader_get(list, "A", out, sizeof out), 0);
    EXPECT_STREQ(out, "b");
    qx_httpheader_free(list);
    qx_httpheader_free(nullptr);
}

}  // namespace
