// The posture policy parser over arbitrary text, in the normal, the dynamic
// listening and the monitor reading, and the reports written from what it
// read. Nothing is checked on the machine: the checks keep their initial
// status.
//
// Whatever the text: a refused text leaves no requirement; each requirement's
// package text is one of the policy's packages and, given alone to a second
// parser (as the elevated process is given it), yields that requirement
// again (unless its elements mix text and elements, whose text gains the
// printer's indentation); and the posture and monitor reports are whole
// documents that TinyXML reads back, with one package per requirement.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libposture/PostureInfo.h"
#include "libtavcommon/XmlGuard.h"
#include "libtavcommon/tinyxml_setup.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "posture policy fuzz: %s\n", what);
    abort();
}

size_t packagesIn(const std::string& report)
{
    if (!XmlGuardCheck(report.c_str()).empty()) fail("the report is refused by the XML guard");
    TiXmlDocument doc;
    doc.Parse(report.c_str());
    if (doc.Error() || doc.RootElement() == nullptr || doc.RootElement()->ValueStr() != "report")
        fail("the report does not parse");
    size_t n = 0;
    for (const TiXmlElement* e = doc.RootElement()->FirstChildElement("package"); e != nullptr;
         e = e->NextSiblingElement("package"))
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Host facts and the product facade look beneath the machine root, which
    // is an empty folder of the fuzzer's own.
    char root[] = "/tmp/lukova-fuzz-XXXXXX";
    if (mkdtemp(root) == nullptr) abort();
    setenv("LUKOVA_ROOT", root, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> packages;
    const bool readable = PostureInfo::PackageTexts(text, packages);
    for (uint32_t mode : {POSTURE_STATIC_CHECK, POSTURE_DYNAMIC_LISTEN}) {
        PostureInfo info(nullptr, nullptr);
        info.checkMode = mode;
        const bool ok = info.PopulateData(text, false);
        if (!readable && (ok || !info.rqmtList.empty())) fail("a refused text gave requirements");
        for (Rqmt* r : info.rqmtList) {
            bool known = false;
            for (const std::string& p : packages) known = known || p == r->packageXml;
            if (!known) fail("a package text is none of the policy's");
            if (mode != POSTURE_STATIC_CHECK) continue;
            PostureInfo alone(nullptr, nullptr);
            if (!alone.PopulateData(r->packageXml, false) || alone.rqmtList.size() != 1)
                fail("a package text alone is no requirement");
            const Rqmt* again = alone.rqmtList.front();
            // Mixed content (text beside elements) comes back with the
            // printer's indentation in its text; only a package printed as it
            // reads is the same requirement by its every value.
            if (again->packageXml != r->packageXml) continue;
            if (again->id != r->id || again->type != r->type || again->checks.size() != r->checks.size() ||
                again->cmds.size() != r->cmds.size() || again->criteria != r->criteria ||
                again->name != r->name || again->enforcement != r->enforcement)
                fail("a package text alone is another requirement");
        }
        std::string report;
        std::vector<TavMsgProduct> products;
        info.GeneratePostureReport(report, products);
        if (packagesIn(report) != info.rqmtList.size()) fail("the report has another count of packages");
    }
    PostureInfo monitor(nullptr, nullptr);
    monitor.PopulateData(text, true);
    if (packagesIn(monitor.GenerateMonitorReport()) != monitor.monitorRqmtList.size())
        fail("the monitor report has another count of packages");
    return 0;
}
