// A shared library that reports where it was loaded from, to check the
// library-relative folders from a real load.
#include <cstring>
#include <string>

#include "libtavcommon/StoragePath.h"

extern "C" __attribute__((visibility("default"))) int probe_root(int type, char* out, size_t size) {
    std::string root = StoragePath::GetRootPath(type);
    if (root.size() + 1 > size) return -1;
    std::memcpy(out, root.c_str(), root.size() + 1);
    return 0;
}
