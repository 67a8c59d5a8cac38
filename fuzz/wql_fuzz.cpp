// The WQL layer over arbitrary query texts, answered from the machine the
// fuzzer runs on (inside the jail: its own /proc and /sys).
//
// Whatever the text: the service answers with one of its result codes; an
// answered query's objects hold only properties of the class, in
// alphabetical order, each of a type the layer gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/wmi.h"

namespace {

std::unique_ptr<plat::wmi::Services> g_services;

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "wql fuzz: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    using namespace plat::wmi;
    std::unique_ptr<Locator> locator;
    if (com_initialize(true) != kOk || Locator::Create(locator) != kOk ||
        locator->ConnectServer("ROOT\\CIMV2", g_services) != kOk)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace plat::wmi;
    if (size > 4096) return 0;
    std::string query(reinterpret_cast<const char*>(data), size);
    query = query.substr(0, query.find('\0'));
    std::vector<Object> objects;
    const uint32_t rc = g_services->ExecQuery("WQL", query, objects);
    if (rc != kOk && rc != kInvalidClass && rc != kInvalidQuery) fail("an unknown result");
    if (rc != kOk && !objects.empty()) fail("objects of a refused query");
    for (const Object& o : objects) {
        for (size_t i = 0; i < o.size(); ++i) {
            const uint16_t vt = o[i].second.vt;
            if (vt != VT_BSTR && vt != VT_I4 && vt != VT_BOOL && vt != VT_NULL) fail("a type the layer does not give");
            if (i > 0 && strcasecmp(o[i - 1].first.c_str(), o[i].first.c_str()) > 0) fail("properties out of order");
        }
    }
    return 0;
}
