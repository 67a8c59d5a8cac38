// The policy's pattern matcher: a table of its syntax and errors, and a
// differential run against Python's re on random patterns.
#include "libposture/regexp.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/lukova_root.h"
#include "support/py_oracle.h"

namespace {

std::string oracle_script() { return lktest::read_file(std::string(LUKOVA_TEST_DATA) + "/regex_oracle.py"); }

struct Compiled {
    lk::regexp* prog = nullptr;
    int rc = 0;
    explicit Compiled(const std::string& pattern) { rc = lk::re_compile(&prog, pattern.c_str()); }
    ~Compiled() { std::free(prog); }
};

// "N", or "M" and the start and end of every group; "X<code>" on an error.
std::string run(const lk::regexp* prog, const std::string& subject)
{
    std::vector<lk::regmatch_pos> pos(static_cast<size_t>(prog->subexpCount));
    int r = lk::regexec(prog, subject.c_str(), prog->subexpCount, pos.data());
    if (r < 0) return "X" + std::to_string(r);
    if (r == 0) return "N";
    std::string out = "M";
    for (const auto& p : pos) out += " " + std::to_string(p.start) + " " + std::to_string(p.end);
    return out;
}

std::string match(const std::string& pattern, const std::string& subject)
{
    Compiled c(pattern);
    if (c.rc != 0) return "C" + std::to_string(c.rc);
    return run(c.prog, subject);
}

TEST(Regexp, MatchesTable)
{
    struct Case {
        const char* pattern;
        const char* subject;
        const char* expect;
    };
    const Case cases[] = {
        {"^ab", "ab", "M 0 2"},
        {"^ab", "xab", "N"},
        {"ab$", "xab", "M 1 3"},
        {"ab$", "abx", "N"},
        {"a*", "", "M 0 0"},
        {"[]a]", "x]", "M 1 2"},
        {"[]a]", "a", "M 0 1"},
        {"[a-]", "x-", "M 1 2"},
        {"[^]a]+", "]]xy", "M 2 4"},
        {"[a-c]+", "xxcabd", "M 2 5"},
        {"\\d+", "ab123", "M 2 5"},
        {"\\q", "xq", "M 1 2"},
        {"\\.", "a.b", "M 1 2"},
        {"\\<ab", "ab", "M 0 2"},
        {"\\<ab", "x ab", "M 2 4"},
        {"\\<ab", "cab", "N"},
        {"ab\\>", "ab cd", "M 0 2"},
        {"ab\\>", "abc", "N"},
        {"\\w+\\>", "ab_1-", "M 0 4"},
        {"\\D+", "12ab3", "M 2 4"},
        {"\\S", "  x", "M 2 3"},
        {"\\W+", "ab-+c", "M 2 4"},
        {"\\n", "a,b", "M 1 2"},   // punctuation, not a line feed
        {"\\s", "a\nb", "M 1 2"},
        {"\\u\\l", "aBc", "M 1 3"},
        {"a|bc|d", "xbcd", "M 1 3"},
        {"(a|ab)(c|bcd)", "abcd", "M 0 4 0 1 1 4"},
        {"(a)*", "aaa", "M 0 3 2 3"},
        {"(ab)+c", "ababc", "M 0 5 2 4"},
        {"x(ab)?y", "xy", "M 0 2 -1 -1"},
        {"a.c", "a\nc", "M 0 3"},
        {"", "abc", "M 0 0"},
        {"ab*c", "xabbbc", "M 1 6"},
        {"1\\.2.*", "v1.2.3", "M 1 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(match(c.pattern, c.subject), c.expect) << c.pattern << " on " << c.subject;
}

TEST(Regexp, HintsOfSingleBranch)
{
    Compiled anchored("^ab");
    ASSERT_EQ(anchored.rc, 0);
    EXPECT_EQ(anchored.prog->anchored, 1);
    Compiled first("abc|d");
    EXPECT_EQ(first.prog->firstChar, 0);  // two branches: nothing known
    Compiled exact("ab*");
    EXPECT_EQ(exact.prog->firstChar, 'a');
    Compiled must(".*needle.*x");
    ASSERT_NE(must.prog->mustContain, nullptr);
    EXPECT_STREQ(must.prog->mustContain, "needle");
    EXPECT_EQ(must.prog->mustLength, 6);
    EXPECT_EQ(run(must.prog, "hay needle x"), "M 0 12");
    EXPECT_EQ(run(must.prog, "hay x"), "N");
}

TEST(Regexp, CompileErrorsAndTheirMessages)
{
    struct Case {
        const char* pattern;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"(a*)*", -7, "*+ operand could be empty"},
        {"(a?)+", -7, "*+ operand could be empty"},
        {"a**", -7, "nested *?+"},
        {"*a", -7, "?+* follows nothing"},
        {"a|*", -7, "?+* follows nothing"},
        {"[z-a]", -5, "invalid [] range"},
        {"[abc", -6, "unmatched []"},
        {"[]", -6, "unmatched []"},
        {"a)", -4, "unmatched ()"},
        {"(a", -4, "unterminated ()"},
        {"ab\\", -8, "trailing \\"},
    };
    for (const auto& c : cases) {
        lk::regexp* prog = reinterpret_cast<lk::regexp*>(1);
        testing::internal::CaptureStderr();
        int rc = lk::re_compile(&prog, c.pattern);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.code) << c.pattern;
        EXPECT_EQ(prog, nullptr) << c.pattern;
        EXPECT_EQ(err, std::string("REGEXP ERROR: ") + c.message + "\n") << c.pattern;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(lk::re_compile(nullptr, "a"), -1);
    lk::regexp* prog = nullptr;
    EXPECT_EQ(lk::re_compile(&prog, nullptr), -1);
    EXPECT_EQ(lk::re_nsubexp(nullptr), -1);
    EXPECT_EQ(lk::regexec(nullptr, "a", 0, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: Invalid out regexp pointer\nREGEXP ERROR: Invalid expression\n"
              "REGEXP ERROR: NULL argument to re_nsubexp\nREGEXP ERROR: NULL argument to regexec\n");
}

TEST(Regexp, CorruptedExpressionIsRefused)
{
    Compiled c("abc");
    ASSERT_EQ(c.rc, 0);
    c.prog->magic = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(lk::regexec(c.prog, "abc", 0, nullptr), -1);
    EXPECT_EQ(lk::re_nsubexp(c.prog), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: corrupted regexp\nREGEXP ERROR: corrupted regexp\n");
}

std::string groups(int n)
{
    std::string p;
    for (int i = 0; i < n; ++i) p += "(" + std::string(1, static_cast<char>('a' + i % 26)) + ")";
    return p;
}

std::string letters(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

TEST(Regexp, ManyGroupsAreRecordedUpToTheOneByteLimit)
{
    Compiled eleven(groups(11));
    ASSERT_EQ(eleven.rc, 0);
    EXPECT_EQ(lk::re_nsubexp(eleven.prog), 12);
    EXPECT_EQ(run(eleven.prog, letters(11)),
              "M 0 11 0 1 1 2 2 3 3 4 4 5 5 6 6 7 7 8 8 9 9 10 10 11");

    // Group numbers above 127 must not turn into negative indexes.
    Compiled many(groups(255));
    ASSERT_EQ(many.rc, 0);
    std::vector<lk::regmatch_pos> pos(256);
    ASSERT_EQ(lk::regexec(many.prog, letters(255).c_str(), 256, pos.data()), 1);
    EXPECT_EQ(pos[128].start, 127);
    EXPECT_EQ(pos[255].end, 255);

    testing::internal::CaptureStderr();
    Compiled too_many(groups(256));
    EXPECT_EQ(too_many.rc, -99);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: Too many ()\n");
}

TEST(Regexp, SizeLimit)
{
    testing::internal::CaptureStderr();
    Compiled big(std::string(40000, 'a'));
    EXPECT_EQ(big.rc, -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: regexp too big\n");
    Compiled fits(std::string(30000, 'a'));
    EXPECT_EQ(fits.rc, 0);
}

// The recursion keeps within the stack of the thread it runs on, whatever
// its size: a pattern whose every character of the subject costs several
// levels (the fuzzer's find, which overflowed the stack) gives up instead.
TEST(Regexp, DeepRecursionKeepsWithinAThreadsStack)
{
    const std::string deep = lktest::read_file(std::string(LUKOVA_TEST_DATA) + "/regexp_deep.bin");
    const size_t cut = deep.find('\0');
    ASSERT_NE(cut, std::string::npos);
    const struct {
        std::string pattern, subject;
    } cases[] = {
        {deep.substr(0, cut), deep.substr(cut + 1)},
        {"^(.|b)+.", std::string(20000, 'a')},
        {"(a)*$", std::string(20000, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        struct Job {
            const std::string* pattern;
            const std::string* subject;
            std::string result;
        } job{&c.pattern, &c.subject, ""};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t thread;
        testing::internal::CaptureStderr();
        ASSERT_EQ(pthread_create(
                      &thread, &attr,
                      [](void* a) -> void* {
                          auto* j = static_cast<Job*>(a);
                          j->result = match(*j->pattern, *j->subject);
                          return nullptr;
                      },
                      &job),
                  0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(job.result == "X-99" || job.result.rfind("M ", 0) == 0) << job.result;
    }
}

// Patterns come from the server: neither exponential backtracking nor a long
// subject may hang or overflow the stack of the posture process.
TEST(Regexp, WorkIsBounded)
{
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(match("(a|a)*c", std::string(40, 'a') + "bc"), "X-99");
    EXPECT_EQ(match("(ab)*", std::string(200000, 'a') + "b"), "M 0 0 -1 -1");
    std::string ab;
    for (int i = 0; i < 100000; ++i) ab += "ab";
    EXPECT_EQ(match("(ab)*c", ab + "c"), "X-99");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("REGEXP ERROR: regexp too complex\n"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // Ordinary sizes still match.
    EXPECT_EQ(match("(a)*$", std::string(2000, 'a')), "M 0 2000 1999 2000");
    EXPECT_EQ(match(".*x", std::string(1000000, 'a') + "x").substr(0, 1), "M");
}

// ---- differential run against Python's re ----------------------------------

class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    char one(const std::string& s) { return s[static_cast<size_t>(pick(static_cast<int>(s.size())))]; }

    std::string atom(int depth) {
        switch (pick(depth > 2 ? 6 : 9)) {
            case 0:
            case 1: return std::string(1, one("abcA1 _-]"));
            case 2: return std::string("\\") + one("dwsaluxmbcgpnDWSq.*<>");
            case 3: return ".";
            case 4: {
                std::string s = "[";
                if (pick(3) == 0) s += "^";
                if (pick(5) == 0) s += one("]-");
                int n = 1 + pick(3);
                for (int i = 0; i < n; ++i) s += pick(4) == 0 ? std::string("a-c") : std::string(1, one("abc1 -_"));
                return s + "]";
            }
            case 5: return std::string(1, one("^$"));
            default: return "(" + alternation(depth + 1) + ")";
        }
    }

    std::string piece(int depth) {
        std::string a = atom(depth);
        switch (pick(6)) {
            case 0: return a + "*";
            case 1: return a + "+";
            case 2: return a + "?";
            default: return a;
        }
    }

    std::string branch(int depth) {
        std::string s;
        int n = pick(4);
        for (int i = 0; i < n; ++i) s += piece(depth);
        return s;
    }

    std::string alternation(int depth) {
        std::string s = branch(depth);
        while (pick(4) == 0) s += "|" + branch(depth);
        return s;
    }

    std::string soup() {
        static const char* tokens[] = {"a", "b", "c", "(", ")", "|", "*", "+", "?", "[", "]", "^", "$",
                                       "\\", "-", ".", "\\d", "[a-c]", "\\<", "\\W", "ab"};
        std::string s;
        int n = 1 + pick(8);
        for (int i = 0; i < n; ++i) s += tokens[pick(sizeof tokens / sizeof *tokens)];
        return s;
    }

    std::string subject() {
        std::string s;
        int n = pick(13);
        for (int i = 0; i < n; ++i) s += one("abcabcA1 _-].\t\xe9");
        return s;
    }

private:
    std::mt19937 rng_;
};

std::string hex(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(Regexp, AgreesWithPythonRe)
{
    Generator gen(20240611);
    struct Case {
        std::string pattern, subject, ours;
    };
    std::vector<Case> cases;
    int refused = 0;
    testing::internal::CaptureStderr();  // refusals of the random soup
    for (int i = 0; i < 8000; ++i) {
        std::string pattern = i % 4 == 3 ? gen.soup() : gen.alternation(0);
        Compiled c(pattern);
        if (c.rc != 0) {
            ++refused;
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            std::string subject = gen.subject();
            cases.push_back({pattern, subject, run(c.prog, subject)});
        }
    }
    testing::internal::GetCapturedStderr();
    ASSERT_GT(cases.size(), 12000u);

    std::string input;
    for (const auto& c : cases) input += hex(c.pattern) + " " + hex(c.subject) + "\n";
    auto answers = py_oracle::lines(
        py_oracle::run(oracle_script(), input));
    ASSERT_EQ(answers.size(), cases.size());
    int mismatches = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (answers[i] == cases[i].ours) continue;
        if (++mismatches <= 20)
            ADD_FAILURE() << "pattern [" << cases[i].pattern << "] subject [" << cases[i].subject << "]: ours "
                          << cases[i].ours << ", python " << answers[i];
    }
    EXPECT_EQ(mismatches, 0);
    RecordProperty("refused", refused);
}

}  // namespace
