// Check elements of the policy and the value comparisons of the conditions.
#include "libposture/Check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "libtavcommon/tinyxml_setup.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace {

TEST(Compares, Integers)
{
    struct Case {
        int op, a, b;
        bool expect;
    };
    const Case cases[] = {
        {1, 3, 3, true},  {1, 3, 4, false}, {2, 3, 4, true},  {2, 3, 3, false}, {3, 4, 3, true},
        {3, 3, 3, false}, {4, 3, 4, true},  {4, 4, 4, false}, {5, 4, 4, true},  {5, 3, 4, false},
        {6, 4, 4, true},  {6, 5, 4, false}, {7, 1, 1, false}, {0, 1, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Compares::CompareIntValue(c.op, c.a, c.b), c.expect) << c.op << " " << c.a << " " << c.b;
    lktest::capture_log();
    Compares::CompareIntValue(14, 1, 1);
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "unknown operation type: 14"));
}

TEST(Compares, Texts)
{
    struct Case {
        int op;
        const char* actual;
        const char* expected;
        bool result;
    };
    const Case cases[] = {
        {1, "Abc", "Abc", true},      {1, "Abc", "abc", false},   {2, "Abc", "abc", true},
        {7, "ABC", "abc", true},      {7, "ABC", "abd", false},   {8, "abcdef", "abc", true},
        {8, "xabc", "abc", false},    {8, "abc", "", true},       {9, "xabc", "abc", true},
        {9, "abc", "abc", false},     {10, "abcdef", "def", true}, {10, "ab", "xab", false},
        {10, "abab", "ab", true},     {10, "abc", "", true},      {11, "abcdef", "abc", true},
        {11, "abab", "ab", false},    {12, "abcdef", "cd", true}, {12, "abc", "x", false},
        {13, "abc", "x", true},       {13, "abc", "b", false},    {3, "b", "a", false},
        {14, "abc", "a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Compares::CompareStrValue(c.op, c.actual, c.expected), c.result)
            << c.op << " [" << c.actual << "] [" << c.expected << "]";
}

TEST(Compares, VersionOrder)
{
    struct Case {
        const char* a;
        const char* b;
        int expect;
    };
    const Case cases[] = {
        {"1.0", "1.0.0", -1},
        {"1.2", "1.10", -1},
        {"2.0", "2-0", 0},
        {"1.0a", "1.0.1", 1},
        {"1.0 beta", "1.0 beta 2", 0},  // equal words end the comparison
        {"1.0 beta", "1.0 gamma", -1},
        {"1.0 Beta", "1.0 BETA", 0},
        {"10b", "10.2", 1},             // 10, then B against 2
        {"01.2", "1.2", 0},
        {"1\xc3\xa9" "2", "1.2", 0},     // bytes above 0x7F separate
        {"", "", 0},
        {"", "0", -1},
        {"7", "", 1},
        {"a", "", 1},
        {"1.20230101123456", "1.20230101123457", -1},
        {"1.20230101123456", "1.9", 1},
        {"99999999999999999999", "4294967296", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.expect) << c.a << " vs " << c.b;
        EXPECT_EQ(compareVersions(c.b, c.a), c.expect == 0 ? 0 : -c.expect) << c.b << " vs " << c.a;
    }

    int pos = 0;
    std::string token;
    EXPECT_EQ(nextVersionToken(pos, "10b.x", token), 1);
    EXPECT_EQ(token, "10");
    EXPECT_EQ(nextVersionToken(pos, "10b.x", token), 2);
    EXPECT_EQ(token, "B");
    EXPECT_EQ(nextVersionToken(pos, "10b.x", token), 2);
    EXPECT_EQ(token, "X");
    EXPECT_EQ(nextVersionToken(pos, "10b.x", token), 0);
}

TEST(Compares, VersionOperations)
{
    struct Case {
        int op;
        const char* expected;
        const char* actual;
        bool result;
    };
    const Case cases[] = {
        {17, "2.0", "1.9", true},  {17, "2.0", "2.0", false}, {18, "2.0", "2.1", true},
        {18, "2.0", "2.0", false}, {19, "2.0", "2-0", true},  {19, "2.0", "2.1", false},
        {20, "2.0", "2.0", true},  {20, "2.0", "1.0", true},  {20, "2.0", "3.0", false},
        {21, "2.0", "2.0", true},  {21, "2.0", "3.0", true},  {21, "2.0", "1.0", false},
        {14, "^4\\.1", "4.12", true}, {14, "^4\\.1", "14.1", false}, {14, "(", "(", false},
        {1, "2.0", "2.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Compares::CompareVersionValue(c.op, c.expected, c.actual), c.result)
            << c.op << " " << c.expected << " " << c.actual;
    lktest::capture_log();
    Compares::CompareVersionValue(1, "1", "1");
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Unknown operation type : 1"));
}

TEST(Compares, Patterns)
{
    EXPECT_TRUE(regexMatch("", "anything"));
    EXPECT_TRUE(regexMatch("(a)(b)(c)", "xabc"));
    EXPECT_FALSE(regexMatch("a[", "a["));
    EXPECT_FALSE(regexMatch("^x", "abc"));
}

class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(Compares, DatesInTwoZones)
{
    struct Case {
        int op;
        const char* expected;
        const char* actual;
        bool result;
    };
    const Case cases[] = {
        {19, "06/01/2024", "06/01/2024 13:45:00", true},  // the actual's time is cleared
        {19, "06/01/2024 00:00:00", "06/01/2024 13:45:00", false},
        {19, "06/01/2024 13:45:00", "06/01/2024 13:45:00", true},
        {17, "06/01/2024 12:00:00", "05/31/2024 23:59:59", true},
        {17, "06/01/2024", "06/01/2024 23:59:59", false},
        {18, "06/01/2024 12:00:00", "06/01/2024 12:00:01", true},
        {18, "06/01/2024 12:00:00", "05/01/2024 12:00:01", false},
        // Across the spring change of daylight saving time in Europe.
        {17, "03/30/2025 03:00:00", "03/30/2025 01:59:59", true},
        {18, "03/30/2025 01:59:59", "03/31/2025", true},
        {20, "06/01/2024", "06/01/2024", false},
    };
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        TimeZone tz(zone);
        for (const auto& c : cases)
            EXPECT_EQ(Compares::CompareDateValue(c.op, c.expected, c.actual), c.result)
                << zone << " " << c.op << " " << c.expected << " " << c.actual;
    }

    lktest::capture_log();
    EXPECT_FALSE(Compares::CompareDateValue(19, "June 1st", "06/01/2024"));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "time check failed. strptime conversion error"));
    EXPECT_FALSE(Compares::CompareDateValue(19, "06/01/2024", "yesterday"));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "date check failed. strptime conversion error"));
    EXPECT_FALSE(Compares::CompareDateValue(21, "06/01/2024", "06/01/2024"));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "unknown operation type: 21"));
}

// ---- the check element -------------------------------------------------------

class Doc {
public:
    explicit Doc(const std::string& xml) { doc_.Parse(xml.c_str()); }
    TiXmlElement* root() { return doc_.RootElement(); }
    TiXmlNode* first() { return root()->FirstChild(); }

private:
    TiXmlDocument doc_;
};

class WithExtras : public Compares {
public:
    bool acceptExtraTag(const std::string& tag) override { return tag == "vendorId" || tag == "path"; }
};

TEST(Check, ReadsTheElement)
{
    lktest::capture_log();
    Doc doc("<check><id>c1</id><category>1</category><type>902</type><operation>greater than</operation>"
            "<param>HKLM\\Soft  Ware</param><value>5</value><value_type>3</value_type>"
            "<param_type>1</param_type><!-- note --><empty/><vendorId>42</vendorId><odd>x</odd></check>");
    WithExtras check;
    EXPECT_TRUE(check.populateData(doc.first()));
    EXPECT_EQ(check.id, "c1");
    EXPECT_EQ(check.category, 0);  // the category was the factory's business
    EXPECT_EQ(check.type, 902);
    EXPECT_TRUE(check.sdkBacked);
    EXPECT_EQ(check.operation, cotGreater);
    EXPECT_EQ(check.operationNumber, 0);
    EXPECT_EQ(check.param, "HKLM\\Soft  Ware");  // white space as written
    EXPECT_EQ(check.value, "5");
    EXPECT_EQ(check.valueType, cvtVersion);
    EXPECT_EQ(check.paramType, cptProdID);
    EXPECT_EQ(check.extraTags.size(), 1u);
    EXPECT_EQ(check.extraTags["vendorId"], "42");
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "XML node is non-element."));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Unexpected check tag found: (odd)"));
    EXPECT_FALSE(lktest::logged(QX_LOG_WARN, "Unexpected check tag found: (empty)"));
}

TEST(Check, TextsThatAreNoneOfTheNames)
{
    struct Case {
        const char* tag;
        const char* text;
        int type, operation, operationNumber, valueType, paramType;
        bool sdkBacked;
        const char* log;
    };
    const Case cases[] = {
        {"operation", "5", 0, 0, 5, 0, 0, false, "unexpected operation type found: (5)"},
        {"operation", "Equals", 0, 0, 0, 0, 0, false, "unexpected operation type found: (Equals)"},
        {"type", "204", 204, 1, 0, 0, 0, false, nullptr},
        {"type", "808", 0, 1, 0, 0, 0, false, "unexpected check type found: (808)"},
        {"type", "0101", 0, 1, 0, 0, 0, false, "unexpected check type found: (0101)"},
        {"type", "1301", 1301, 1, 0, 0, 0, true, nullptr},
        {"value_type", "6", 0, 1, 0, 0, 0, false, "unexpected value type found: (6)"},
        {"value_type", "4", 0, 1, 0, 4, 0, false, nullptr},
        {"param_type", "2", 0, 1, 0, 0, 0, false, "Unexpected param type found: 2"},
    };
    for (const auto& c : cases) {
        lktest::capture_log();
        Doc doc(std::string("<check><") + c.tag + ">" + c.text + "</" + c.tag + "></check>");
        Compares check;
        check.operation = cotEquals;  // an unknown operation text clears it
        check.populateData(doc.first());
        EXPECT_EQ(check.type, c.type) << c.text;
        EXPECT_EQ(check.operation, c.operation) << c.text;
        EXPECT_EQ(check.operationNumber, c.operationNumber) << c.text;
        EXPECT_EQ(check.valueType, c.valueType) << c.text;
        EXPECT_EQ(check.paramType, c.paramType) << c.text;
        EXPECT_EQ(check.sdkBacked, c.sdkBacked) << c.text;
        if (c.log != nullptr) {
            EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, c.log)) << c.log;
        }
    }
}

TEST(Check, CategoryAndLogString)
{
    Doc doc("<check><!-- c --><id>7</id><category>12</category><category>3</category><x/></check>");
    EXPECT_EQ(Check::readCategory(doc.first()), 12);
    Doc none("<check><id>7</id></check>");
    EXPECT_EQ(Check::readCategory(none.first()), 0);
    EXPECT_EQ(Check::readCategory(nullptr), 0);

    Compares check;
    check.createCheckXMLString(doc.first());
    EXPECT_EQ(check.checkXml, "<check><id>7</id><category>12</category><category>3</category><x/></check>");
}

TEST(Check, StatusElementRoundTrip)
{
    struct Case {
        int status;
        const char* text;
    };
    for (const Case& c : {Case{-1, "-1"}, Case{0, "0"}, Case{1, "1"}, Case{-2, "unknown"}, Case{7, "unknown"}}) {
        Compares check;
        check.status = c.status;
        EXPECT_EQ(check.statusText(), c.text);
    }

    // An id with markup characters still gives a well-formed element that
    // reads back.
    Compares check;
    check.id = "a&b<c";
    check.status = 0;
    std::string xml;
    EXPECT_TRUE(check.appendStatusXml(xml));
    EXPECT_EQ(xml, "<check><chk_id>a&amp;b&lt;c</chk_id><chk_status>0</chk_status></check>");
    int rc = -1;
    lktest::run("printf '%s' " + lktest::shell_quote(xml) + " | xmllint --noout - 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    Doc doc(xml);
    check.status = 1;
    EXPECT_EQ(check.updateStatus(doc.root()), 0);
    EXPECT_EQ(check.status, 0);
}

TEST(Check, UpdateStatus)
{
    struct Case {
        const char* xml;
        int rc;
        int status;  // after the update, from 1
    };
    const Case cases[] = {
        {"<check><chk_id>c1</chk_id><chk_status>0</chk_status></check>", 0, 0},
        {"<check><chk_status>-1</chk_status><chk_id>c1</chk_id></check>", 0, -1},
        {"<check><chk_id>c1</chk_id><chk_status>1</chk_status></check>", 0, 1},
        {"<check><chk_id>c2</chk_id><chk_status>0</chk_status></check>", 1, 1},
        {"<check><chk_status>0</chk_status></check>", 1, 1},
        {"<check><chk_id>c1</chk_id></check>", 1, 1},
        {"<check><chk_id>c1</chk_id><chk_status>-2</chk_status></check>", -1, 1},
        {"<check><chk_id>c1</chk_id><chk_status>unknown</chk_status></check>", -1, 1},
        {"<check><chk_id>c1</chk_id><chk_status/></check>", -1, 1},
    };
    for (const auto& c : cases) {
        Compares check;
        check.id = "c1";
        check.status = 1;
        Doc doc(c.xml);
        EXPECT_EQ(check.updateStatus(doc.root()), c.rc) << c.xml;
        EXPECT_EQ(check.status, c.status) << c.xml;
    }
}

TEST(Check, RunKeepsTheAnswer)
{
    Compares check;
    EXPECT_EQ(check.run(), 1);
    EXPECT_EQ(check.status, 1);
    EXPECT_FALSE(check.isDynamic());
    EXPECT_FALSE(check.isPeriodic());
    EXPECT_EQ(Check::typeName(204), "");
    EXPECT_EQ(Check::typeName(808), "ctSystemIpv6AddresseRange");
    EXPECT_EQ(Check::categoryName(6), "");
    EXPECT_EQ(Check::operationName(32), "cotBlockPort");
}

}  // namespace
