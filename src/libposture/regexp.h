// A small backtracking regular-expression matcher for the patterns of the
// posture policy. A pattern is compiled into a byte program that a recursive
// matcher walks over a NUL-terminated subject.
//
// Syntax: alternation "|", groups "( )" (numbered from 1 by their "("), the
// greedy quantifiers "*", "+" and "?", bracket sets "[...]" and "[^...]" with
// ranges and no escapes, the anchors "^" (start of the subject) and "$" (end of
// the subject), "\<" and "\>" for word boundaries, and the named classes
// "\m" alnum, "\a" alpha, "\b" blank, "\c" cntrl, "\d" digit, "\g" graph,
// "\l" lower, "\p" print, "\n" punct, "\s" space, "\u" upper, "\x" xdigit and
// "\w" word (alnum or "_"), classified as the C locale does. An upper-case
// class letter ("\D", "\S", "\W" ...) is the class's complement; a backslash
// before any other character takes it literally.
//
// Patterns come from the policy server, so the work of one execution is
// bounded: a match that needs more than kRegexpMaxSteps steps or a deeper
// recursion than kRegexpMaxDepth gives up with -99 ("regexp too complex").
//
// Errors print "REGEXP ERROR: <message>" on standard error and return a
// negative code. The names live in a namespace: the C library has its own
// regexec.
#pragma once

#include <cstdint>

namespace lk {

constexpr unsigned char kRegexpMagic = 156;
// Group numbers are stored in one byte.
constexpr int kRegexpMaxGroups = 255;
constexpr long kRegexpMaxProgram = 32767;
constexpr long kRegexpMaxSteps = 4000000;
constexpr int kRegexpMaxDepth = 10000;

// The compiled expression, one heap block (free it with free()).
struct regexp {
    int subexpCount;            // 1 + the number of groups
    unsigned char firstChar;    // every match starts with it; 0 when unknown
    unsigned char anchored;     // every match starts at the subject's start
    const char* mustContain;    // a literal every match contains, or null
    int mustLength;
    unsigned char magic;
    long programSize;
    unsigned char* program() { return reinterpret_cast<unsigned char*>(this + 1); }
    const unsigned char* program() const { return reinterpret_cast<const unsigned char*>(this + 1); }
};

// One match position: offsets from the start of the subject, -1 when not set.
struct regmatch_pos {
    int start;
    int end;
};

// 0 and the compiled expression in *out, or a negative code: -1 null
// arguments, -2 too big, -3 out of memory, -4 unbalanced parentheses, -5 bad
// range, -6 unterminated set, -7 misplaced quantifier, -8 trailing backslash,
// -99 too many groups or an internal error.
int re_compile(regexp** out, const char* pattern);

// 1 on a match, 0 on none, negative on an error. The first nmatch positions
// are cleared to -1; position 0 gets the whole match, position n group n.
int regexec(const regexp* prog, const char* subject, int nmatch, regmatch_pos* positions);

// subexpCount, or -1.
int re_nsubexp(const regexp* prog);

}  // namespace lk
