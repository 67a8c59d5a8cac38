// Path macros over arbitrary policy paths, with a machine root of the
// fuzzer's own.
//
// Whatever the path: a path without a macro at its start comes back as it
// was; one with a macro comes back empty or starting with that folder, and
// never with a ".." component the path did not have.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libtavcommon/PathMacros.h"

namespace {

std::string g_root;

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "path macros fuzz: %s\n", what);
    abort();
}

bool has_dotdot(const std::string& p)
{
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (j - i == 2 && p.compare(i, 2, "..") == 0) return true;
        i = j + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char root[] = "/tmp/lukova-fuzz-XXXXXX";
    if (mkdtemp(root) == nullptr) abort();
    g_root = root;
    setenv("LUKOVA_ROOT", root, 1);
    setenv("HOME", (g_root + "/home/user").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) return 0;
    std::string path(reinterpret_cast<const char*>(data), size);
    path = path.substr(0, path.find('\0'));
    const std::string expanded = ExpandPathMacros(path);
    const bool macro = !path.empty() && path[0] == '$' &&
                       (path.rfind("$SYSTEM_DRIVE", 0) == 0 || path.rfind("$SYSTEM_ROOT", 0) == 0 ||
                        path.rfind("$SYSTEM_32", 0) == 0 || path.rfind("$SYSTEM_PROGRAMS", 0) == 0 ||
                        path.rfind("$USER_PROFILE", 0) == 0 || path.rfind("$USER_DESKTOP", 0) == 0);
    if (!macro) {
        if (expanded != path) fail("a path without a macro was changed");
        return 0;
    }
    if (expanded.empty()) return 0;
    if (expanded.rfind(g_root, 0) != 0) fail("a macro gave a folder outside the machine root");
    if (has_dotdot(expanded) && !has_dotdot(path)) fail("a '..' the path did not have");
    return 0;
}
