#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <string>

#include "libcommoncpp/TimeParse.h"

namespace {

// The fields that a format's conversions name. The C library fills the
// weekday, the day of the year and, from a day of the year, the month and day
// on its own, so only the named fields are compared.
std::string fields(const tm& t, const char* format)
{
    std::string conv;
    for (const char* f = format; *f; ++f)
        if (*f == '%' && f[1]) {
            ++f;
            if ((*f == 'E' || *f == 'O') && f[1])
                ++f;
            conv += *f;
        }
    auto any = [&](const char* set) { return conv.find_first_of(set) != std::string::npos; };
    std::string s;
    if (any("YyCDx"))
        s += " Y" + std::to_string(t.tm_year);
    if (any("mBbhDx"))
        s += " m" + std::to_string(t.tm_mon);
    if (any("deDx"))
        s += " d" + std::to_string(t.tm_mday);
    if (any("HkIlRTXrp"))
        s += " H" + std::to_string(t.tm_hour);
    if (any("MRTXr"))
        s += " M" + std::to_string(t.tm_min);
    if (any("STXr"))
        s += " S" + std::to_string(t.tm_sec);
    if (any("aAuw"))
        s += " w" + std::to_string(t.tm_wday);
    if (any("j"))
        s += " j" + std::to_string(t.tm_yday);
    return s;
}

// All six date and time fields, for the cases with literal expectations.
std::string all(const tm& t)
{
    return std::to_string(t.tm_year) + "-" + std::to_string(t.tm_mon) + "-" +
           std::to_string(t.tm_mday) + " " + std::to_string(t.tm_hour) + ":" +
           std::to_string(t.tm_min) + ":" + std::to_string(t.tm_sec);
}

}  // namespace

// Where both parsers mean the same, the C library's strptime is the oracle:
// the same end position and the same named fields.
TEST(TimeParse, AgreesWithTheCLibrary)
{
    struct {
        const char* text;
        const char* format;
    } cases[] = {
        {"12/25/2020 13:05:09", "%m/%d/%Y %H:%M:%S"},
        {"01/01/1999 00:00:00 trailing", "%m/%d/%Y %H:%M:%S"},
        {"  7/4/2021   5:6:7", "%m/%d/%Y %H:%M:%S"},
        {"Tuesday March 3 2015", "%A %B %d %Y"},
        {"Tue Mar  3 2015", "%a %b %e %Y"},
        {"Mar 2015", "%B %Y"},
        {"07:30:00 pm", "%r"},
        {"12:00:00 am", "%r"},
        {"12:00:00 pm", "%r"},
        {"11:59:00 am", "%I:%M:%S %p"},
        {"23:15", "%R"},
        {"23:15:01", "%T"},
        {"23:15:01", "%X"},
        {"12/31/99", "%D"},
        {"03/04/05", "%D"},
        {"2020 366", "%Y %j"},
        {"7", "%u"},
        {"3", "%w"},
        {"70", "%y"},
        {"20", "%C"},
        {"10%", "%H%%"},
        {"2020-02-29T23:59:59", "%Y-%m-%dT%H:%M:%S"},
        {"12-25-2020", "%m/%d/%Y"},
        {"Thursday", "%b"},
        {"x", "%d"},
        {"12:30", "%H-%M"},
    };
    for (const auto& c : cases) {
        tm mine{}, theirs{};
        const char* a = lk::strptime(c.text, c.format, &mine);
        const char* b = ::strptime(c.text, c.format, &theirs);
        SCOPED_TRACE(std::string(c.text) + " | " + c.format);
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (!a)
            continue;
        EXPECT_EQ(a - c.text, b - c.text);
        EXPECT_EQ(fields(mine, c.format), fields(theirs, c.format));
    }
}

// Where this parser means something else than the C library, by design.
TEST(TimeParse, OwnRules)
{
    struct {
        const char* text;
        const char* format;
        long end;  // -1: fails
        const char* fields;
    } cases[] = {
        // A date without its time parses: the text runs out first.
        {"12/25/2020", "%m/%d/%Y %H:%M:%S", 10, "120-11-25 0:0:0"},
        {"", "%Y", 0, "0-0-0 0:0:0"},
        // Two-digit years pivot at 70.
        {"69", "%y", 2, "169-0-0 0:0:0"},
        {"70", "%y", 2, "70-0-0 0:0:0"},
        // %b takes only the abbreviation, so a full name leaves its tail.
        {"March", "%b", 3, "0-2-0 0:0:0"},
        // Names and am/pm are case-sensitive.
        {"march", "%B", -1, ""},
        {"07:30:00 PM", "%r", -1, ""},
        // %x is year:month:day.
        {"2021:06:30", "%x", 10, "121-5-30 0:0:0"},
        // Numbers as the C runtime reads them: any length, a sign, no range check.
        {"13/45/12345", "%m/%d/%Y", 11, "10445-12-45 0:0:0"},
        {"-5", "%H", 2, "0-0-0 -5:0:0"},
        // %n and %t want exactly a line feed and a tab.
        {"1\n2", "%H%n%M", 3, "0-0-0 1:2:0"},
        {"1 2", "%H%t%M", -1, ""},
        // Unsupported conversions fail.
        // E and O modifiers are skipped.
        {"2015 7 8", "%EY %OH %Od", 8, "115-0-8 7:0:0"},
        {"x", "%c", -1, ""},
        {"UTC", "%Z", -1, ""},
    };
    for (const auto& c : cases) {
        tm t{};
        const char* end = lk::strptime(c.text, c.format, &t);
        SCOPED_TRACE(std::string(c.text) + " | " + c.format);
        if (c.end < 0) {
            EXPECT_EQ(end, nullptr);
            continue;
        }
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end - c.text, c.end);
        EXPECT_EQ(all(t), c.fields);
    }
}

TEST(TimeParse, WritesOnlyNamedFieldsAndKeepsThemOnFailure)
{
    tm t{};
    t.tm_hour = 7;
    t.tm_wday = 3;
    ASSERT_NE(lk::strptime("12/25/2020", "%m/%d/%Y %H:%M:%S", &t), nullptr);
    EXPECT_EQ(t.tm_hour, 7);
    EXPECT_EQ(t.tm_wday, 3);

    tm u{};
    EXPECT_EQ(lk::strptime("12/25-2020", "%m/%d/%Y", &u), nullptr);
    EXPECT_EQ(u.tm_mon, 11);
    EXPECT_EQ(u.tm_mday, 25);
    EXPECT_EQ(u.tm_year, 0);

    EXPECT_EQ(lk::strptime(nullptr, "%Y", &u), nullptr);
    EXPECT_EQ(lk::strptime("2020", nullptr, &u), nullptr);
    EXPECT_EQ(lk::strptime("2020", "%Y", nullptr), nullptr);
}

// Week numbers against the C library's strftime for every day of two years.
TEST(TimeParse, WeekNumbersGiveTheDayOfTheYear)
{
    for (int year : {2020, 2021}) {
        for (int yday = 0; yday < 365; ++yday) {
            tm day{};
            day.tm_year = year - 1900;
            day.tm_mday = 1 + yday;
            day.tm_isdst = -1;
            mktime(&day);
            for (const char* conv : {"%U", "%W"}) {
                char text[64];
                std::string fmt = std::string("%Y %w ") + conv;
                strftime(text, sizeof text, fmt.c_str(), &day);
                tm parsed{};
                ASSERT_NE(lk::strptime(text, fmt.c_str(), &parsed), nullptr) << text;
                EXPECT_EQ(parsed.tm_yday, day.tm_yday) << text << " " << fmt;
            }
            // ISO weeks belong to the ISO year; only days inside it are checked.
            char iso[64];
            strftime(iso, sizeof iso, "%G %Y %w %V", &day);
            if (std::strncmp(iso, iso + 5, 4) == 0) {
                tm parsed{};
                ASSERT_NE(lk::strptime(iso + 5, "%Y %w %V", &parsed), nullptr);
                EXPECT_EQ(parsed.tm_yday, day.tm_yday) << iso;
            }
        }
    }
}
