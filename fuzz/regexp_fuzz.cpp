// The posture policy's regular-expression matcher over an arbitrary pattern
// and subject (the input up to its first NUL byte is the pattern, the rest
// the subject).
//
// Whatever the pair: compiling answers 0 or one of its error codes; a match
// places the whole match and every group inside the subject, each start no
// later than its end; and the work stays within the matcher's bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libposture/regexp.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "regexp fuzz: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string pattern = input.substr(0, cut);
    const std::string subject = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    lk::regexp* prog = nullptr;
    const int rc = lk::re_compile(&prog, pattern.c_str());
    if (rc != 0) {
        if (prog) fail("a refused pattern left a program");
        if (rc != -2 && rc != -3 && !(rc <= -4 && rc >= -8) && rc != -99) fail("an unknown compile result");
        return 0;
    }
    if (!prog) fail("no program for an accepted pattern");
    const int groups = lk::re_nsubexp(prog);
    if (groups < 1 || groups > lk::kRegexpMaxGroups + 1) fail("a group count out of range");
    std::vector<lk::regmatch_pos> pos(static_cast<size_t>(groups) + 2);
    const int m = lk::regexec(prog, subject.c_str(), static_cast<int>(pos.size()), pos.data());
    const int length = static_cast<int>(strlen(subject.c_str()));
    if (m == 1) {
        if (pos[0].start < 0 || pos[0].end < pos[0].start || pos[0].end > length) fail("the match lies outside");
        for (int g = 1; g < groups; ++g) {
            const auto& p = pos[static_cast<size_t>(g)];
            if (p.start == -1 && p.end == -1) continue;
            if (p.start < 0 || p.end < p.start || p.end > length) fail("a group lies outside the subject");
        }
        for (size_t g = static_cast<size_t>(groups); g < pos.size(); ++g)
            if (pos[g].start != -1 || pos[g].end != -1) fail("a position beyond the groups was set");
    } else if (m != 0 && m != -99) {
        fail("an unknown match result");
    }
    free(prog);
    return 0;
}
