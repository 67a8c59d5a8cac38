#include "libcommoncpp/TimeParse.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kWeekdaysShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kMonthsShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Values are not range-checked, so field arithmetic wraps like the machine's
// int instead of overflowing.
int wrap(unsigned long long v) { return static_cast<int>(static_cast<unsigned int>(v)); }

unsigned long long u(long v) { return static_cast<unsigned long long>(v); }

bool number(const char*& text, long& out)
{
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    if (end == text)
        return false;
    text = end;
    return true;
}

// The index of the first entry that the text starts with, its length consumed.
int name(const char*& text, const char* const* table, int count)
{
    for (int i = 0; i < count; ++i) {
        size_t n = std::strlen(table[i]);
        if (std::strncmp(text, table[i], n) == 0) {
            text += n;
            return i;
        }
    }
    return -1;
}

int full_or_short(const char*& text, const char* const* full, const char* const* abbr, int count,
                  bool full_first)
{
    int i = full_first ? name(text, full, count) : -1;
    return i >= 0 ? i : name(text, abbr, count);
}

long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Weekday (0 Sunday) of 1 January of the year in tm.
int jan1_weekday(const struct tm* tm)
{
    long long y = static_cast<long long>(tm->tm_year) + 1900 - 1;
    long long d = y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) + 1;
    return static_cast<int>(((d % 7) + 7) % 7);
}

// Day of the year from a week number and the weekday already parsed: %U
// counts weeks from the first Sunday, %W from the first Monday, %V by ISO 8601
// (week 1 holds 4 January).
void week_to_yday(char conv, long week, struct tm* tm)
{
    int jan1 = jan1_weekday(tm);
    int monday_based = (tm->tm_wday + 6) % 7;
    long long first;
    int offset;
    if (conv == 'U') {
        first = (7 - jan1) % 7;
        offset = ((tm->tm_wday % 7) + 7) % 7;
    } else if (conv == 'W') {
        first = (8 - jan1) % 7;
        offset = ((monday_based % 7) + 7) % 7;
    } else {
        first = 3 - (jan1 + 2) % 7;
        offset = ((monday_based % 7) + 7) % 7;
    }
    tm->tm_yday = wrap(static_cast<unsigned long long>(first) + (u(week) - 1) * 7 +
                       static_cast<unsigned long long>(offset));
}

const char* parse(const char* text, const char* format, struct tm* tm)
{
    for (const char* f = format; *f; ++f) {
        if (!*text)
            return text;
        unsigned char fc = static_cast<unsigned char>(*f);
        if (std::isspace(fc)) {
            while (*text && std::isspace(static_cast<unsigned char>(*text)))
                ++text;
            continue;
        }
        if (fc != '%' || !f[1]) {
            if (*text != *f)
                return nullptr;
            ++text;
            continue;
        }
        ++f;
        if (*f == 'E' || *f == 'O') {
            ++f;
            if (!*f)
                return nullptr;
        }
        long n = 0;
        int i;
        switch (*f) {
        case '%':
            if (*text != '%')
                return nullptr;
            ++text;
            break;
        case 'A':
        case 'a':
            i = full_or_short(text, kWeekdays, kWeekdaysShort, 7, *f == 'A');
            if (i < 0)
                return nullptr;
            tm->tm_wday = i;
            break;
        case 'B':
        case 'b':
        case 'h':
            i = full_or_short(text, kMonths, kMonthsShort, 12, *f == 'B');
            if (i < 0)
                return nullptr;
            tm->tm_mon = i;
            break;
        case 'C':
            if (!number(text, n))
                return nullptr;
            tm->tm_year = wrap((u(n) - 19) * 100);
            break;
        case 'd':
        case 'e':
            if (!number(text, n))
                return nullptr;
            tm->tm_mday = wrap(u(n));
            break;
        case 'H':
        case 'k':
            if (!number(text, n))
                return nullptr;
            tm->tm_hour = wrap(u(n));
            break;
        case 'I':
        case 'l':
            if (!number(text, n))
                return nullptr;
            tm->tm_hour = n == 12 ? 0 : wrap(u(n));
            break;
        case 'j':
            if (!number(text, n))
                return nullptr;
            tm->tm_yday = wrap(u(n) - 1);
            break;
        case 'M':
            if (!number(text, n))
                return nullptr;
            tm->tm_min = wrap(u(n));
            break;
        case 'm':
            if (!number(text, n))
                return nullptr;
            tm->tm_mon = wrap(u(n) - 1);
            break;
        case 'n':
        case 't':
            if (*text != (*f == 'n' ? '\n' : '\t'))
                return nullptr;
            ++text;
            break;
        case 'p':
            if (std::strncmp(text, "am", 2) == 0) {
                text += 2;
            } else if (std::strncmp(text, "pm", 2) == 0) {
                text += 2;
                tm->tm_hour = wrap(static_cast<unsigned long long>(tm->tm_hour) + 12);
            } else {
                return nullptr;
            }
            break;
        case 'S':
            if (!number(text, n))
                return nullptr;
            tm->tm_sec = wrap(u(n));
            break;
        case 'u':
            if (!number(text, n))
                return nullptr;
            tm->tm_wday = n == 7 ? 0 : wrap(u(n));
            break;
        case 'w':
            if (!number(text, n))
                return nullptr;
            tm->tm_wday = wrap(u(n));
            break;
        case 'Y':
            if (!number(text, n))
                return nullptr;
            tm->tm_year = wrap(u(n) - 1900);
            break;
        case 'y':
            if (!number(text, n))
                return nullptr;
            tm->tm_year = n >= 70 ? wrap(u(n)) : wrap(u(n) + 100);
            break;
        case 'U':
        case 'W':
        case 'V':
            if (!number(text, n))
                return nullptr;
            week_to_yday(*f, n, tm);
            break;
        case 'D':
            text = parse(text, "%m/%d/%y", tm);
            break;
        case 'R':
            text = parse(text, "%H:%M", tm);
            break;
        case 'T':
        case 'X':
            text = parse(text, "%H:%M:%S", tm);
            break;
        case 'r':
            text = parse(text, "%I:%M:%S %p", tm);
            break;
        case 'x':
            text = parse(text, "%Y:%m:%d", tm);
            break;
        default:
            // %c, %Z and any other conversion are not supported.
            return nullptr;
        }
        if (!text)
            return nullptr;
    }
    return text;
}

}  // namespace

namespace lk {

const char* strptime(const char* text, const char* format, struct tm* tm)
{
    if (!text || !format || !tm)
        return nullptr;
    return parse(text, format, tm);
}

}  // namespace lk
