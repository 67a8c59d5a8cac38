// The elevated process's status reports, as the user posture process applies
// them to the requirements of its policy (the policy of the report tests).
//
// Whatever the report: applying it to any requirement answers 0 or -1, and the
// posture and monitor reports written afterwards are whole documents that
// TinyXML reads back, with one package per requirement.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libposture/PostureInfo.h"
#include "libtavcommon/XmlGuard.h"
#include "libtavcommon/tinyxml_setup.h"

namespace {

std::string g_policy;

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "status report fuzz: %s\n", what);
    abort();
}

size_t packagesIn(const std::string& report)
{
    if (!XmlGuardCheck(report.c_str()).empty()) fail("the report is refused by the XML guard");
    TiXmlDocument doc;
    doc.Parse(report.c_str());
    if (doc.Error() || doc.RootElement() == nullptr) fail("the report does not parse");
    size_t n = 0;
    for (const TiXmlElement* e = doc.RootElement()->FirstChildElement("package"); e != nullptr;
         e = e->NextSiblingElement("package"))
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char root[] = "/tmp/lukova-fuzz-XXXXXX";
    if (mkdtemp(root) == nullptr) abort();
    setenv("LUKOVA_ROOT", root, 1);
    std::ifstream in(LUKOVA_SOURCE_DIR "/tests/libposture/data/policies/report.xml", std::ios::binary);
    g_policy.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (g_policy.empty()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) return 0;
    const std::string report(reinterpret_cast<const char*>(data), size);
    PostureInfo info(nullptr, nullptr);
    if (!info.PopulateData(g_policy, false)) fail("the policy does not load");
    std::vector<int> ids;
    for (const Rqmt* r : info.rqmtList) ids.push_back(std::atoi(r->id.c_str()));
    ids.push_back(99);  // no such requirement
    for (int id : ids) {
        const int rc = info.UpdateRqmtReport(id, report);
        if (rc != 0 && rc != -1) fail("a result other than 0 and -1");
    }
    std::string posture;
    std::vector<TavMsgProduct> products;
    info.GeneratePostureReport(posture, products);
    if (packagesIn(posture) != info.rqmtList.size()) fail("the posture report lacks packages");
    packagesIn(info.GenerateMonitorReport());
    return 0;
}
