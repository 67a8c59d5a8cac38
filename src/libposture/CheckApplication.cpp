#include "libposture/CheckApplication.h"

#include <algorithm>
#include <iterator>
#include <list>

#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "libopswat/Opswat.h"

namespace {

const char* const kCategoryNames[] = {"FileShare",       "BackupClient",    "DiskEncryption", "AntiPhishing",
                                      "AntiMalware",     "Browser",         "FireWall",       "InstantMessenger",
                                      "CloudStorage",    "DataLossPrevent", "PatchManagement", "VPNClient",
                                      "VirtualMachine",  "HealthAgent"};
constexpr int kCategoryCount = static_cast<int>(sizeof kCategoryNames / sizeof kCategoryNames[0]);

void element(std::ostringstream& out, const char* tag, const std::string& text)
{
    out << '<' << tag << '>' << XmlEscape(text) << "</" << tag << '>';
}

// The executable's SHA-256 in upper-case hexadecimal; empty when it cannot be
// read.
std::string executableHash(const std::string& path)
{
    unsigned char digest[32];
    if (GetFileSHA256(Utf8ToWide(path), digest, sizeof digest) != 0) return "";
    return BytesToHexString(digest, sizeof digest);
}

using Processes = std::set<std::pair<int32_t, std::string>>;

void appendProcesses(std::ostringstream& out, const Processes& processes, int diff)
{
    for (const auto& [pid, path] : processes) {
        out << "<process>";
        element(out, "diff", std::to_string(diff));
        element(out, "pid", std::to_string(pid));
        element(out, "path", path);
        if (diff != 1) element(out, "hash", executableHash(path));
        out << "</process>";
    }
}

Processes minus(const Processes& a, const Processes& b)
{
    Processes out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

}  // namespace

CheckApplication::CheckApplication() : Check(ccApplication) {}

std::string CheckApplication::categoryText(int number)
{
    return number >= 0 && number < kCategoryCount ? kCategoryNames[number] : "Unclassified";
}

int CheckApplication::categoryNumber(const std::string& name)
{
    for (int i = 0; i < kCategoryCount; ++i)
        if (name == kCategoryNames[i]) return i;
    return kCategoryCount;
}

bool CheckApplication::isPeriodic()
{
    auto it = extraTags.find("evaluation");
    return it != extraTags.end() && it->second == "periodic";
}

bool CheckApplication::acceptExtraTag(const std::string& tag)
{
    return tag == "evaluation" || tag == "monitor" || tag == "productId" || tag == "version";
}

int CheckApplication::doCheck() { return isPeriodic() ? doMonitorCheck() : doStaticCheck(); }

int CheckApplication::doStaticCheck()
{
    static const char* fn = "CheckApplication::doStaticCheck";
    auto productId = extraTags.find("productId");
    if (productId == extraTags.end()) {
        QX_LOG(QX_LOG_ERROR, fn, "No product ID present in check");
        return csFailure;
    }
    auto version = extraTags.find("version");
    if (version == extraTags.end()) {
        QX_LOG(QX_LOG_ERROR, fn, "No version of product specified in check");
        return csFailure;
    }
    COpswat* facade = COpswat::GetInstance();
    if (facade == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to load compliance module");
        return csFailure;
    }
    std::list<OpswatApplication> found;
    OpswatStatus status = facade->GetApplicationsByProdID(found, productId->second);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to retrieve any application with product ID : %s! Error : <%s>",
               productId->second.c_str(), COpswat::OpswatStatus2Str(status));
        return csFailure;
    }
    auto match = std::find_if(found.begin(), found.end(), [&](const OpswatApplication& a) {
        return regexMatch(version->second, a.m_version);
    });
    if (match == found.end()) {
        QX_LOG(QX_LOG_INFO, fn, "Application with version (%s) not found on endpoint", version->second.c_str());
        return csSuccess;
    }
    QX_LOG(QX_LOG_INFO, fn, "Application with product ID (%s) and version (%s) is found on endpoint",
           productId->second.c_str(), match->m_version.c_str());
    if (type != ctApplicationRunning) return csFailure;
    bool running = false;
    status = facade->GetRunningState(*match, &running);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to get state of application %s! Error : <%s>", match->m_productName.c_str(),
               COpswat::OpswatStatus2Str(status));
        return csFailure;
    }
    QX_LOG(QX_LOG_INFO, fn, "Application state : %s", running ? "running" : "stopped");
    return running ? csFailure : csSuccess;
}

int CheckApplication::doMonitorCheck()
{
    static const char* fn = "CheckApplication::doMonitorCheck";
    if (!monitorParsed) {
        monitorParsed = true;
        auto monitor = extraTags.find("monitor");
        if (monitor == extraTags.end()) {
            QX_LOG(QX_LOG_INFO, fn, "Empty monitor tag");
            return csSuccess;
        }
        std::list<std::string> items;
        SplitString(monitor->second, items, ",");
        for (const std::string& item : items) {
            if (item == "ALL") {
                categories.clear();
                break;
            }
            categories.insert(categoryNumber(item));
        }
    }
    previous = current;
    COpswat* facade = COpswat::GetInstance();
    if (facade == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to load compliance module");
        return csSuccess;
    }
    current.clear();
    const bool running = type == ctApplicationRunning;
    const std::set<int32_t> wanted(categories.begin(), categories.end());
    OpswatStatus status = facade->GetInstalledApplications(current, running, wanted, false);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to get the application inventory. Error : <%s>",
               COpswat::OpswatStatus2Str(status));
        current = previous;
        return csSuccess;
    }
    // The running inventory is of the applications that have a process.
    if (running)
        for (auto it = current.begin(); it != current.end();)
            it = it->m_processes.empty() ? current.erase(it) : std::next(it);
    return csSuccess;
}

void CheckApplication::appendApplication(std::ostringstream& out, const OpswatApplication& app, int diff,
                                         const OpswatApplication* before)
{
    Processes added, removed;
    if (diff == 0) {
        added = app.m_processes;
    } else if (diff == 2) {
        if (before == nullptr || before->m_processes == app.m_processes) return;
        added = minus(app.m_processes, before->m_processes);
        removed = minus(before->m_processes, app.m_processes);
    }
    out << "<application>";
    element(out, "diff", std::to_string(diff));
    element(out, "id", app.m_productId);
    element(out, "name", app.m_productName);
    element(out, "vendor", app.m_vendorName);
    element(out, "version", app.m_version);
    if (!app.m_installDirectories.empty()) element(out, "path", app.m_installDirectories.front());
    std::string names;
    for (int32_t c : app.m_categories) names += (names.empty() ? "" : ",") + categoryText(c);
    element(out, "category", names);
    appendProcesses(out, added, 0);
    appendProcesses(out, removed, 1);
    out << "</application>";
}

bool CheckApplication::appendStatusXml(std::string& out)
{
    if (!isPeriodic()) return Check::appendStatusXml(out);
    std::ostringstream report;
    report << "<check>";
    element(report, "chk_id", id);
    if (previous.empty()) {
        element(report, "diff", "0");
        for (const OpswatApplication& app : current) appendApplication(report, app, 0, nullptr);
    } else {
        element(report, "diff", "1");
        for (const OpswatApplication& app : previous)
            if (current.count(app) == 0) appendApplication(report, app, 1, nullptr);
        for (const OpswatApplication& app : current)
            if (previous.count(app) == 0) appendApplication(report, app, 0, nullptr);
        for (const OpswatApplication& app : current) {
            auto before = previous.find(app);
            if (before != previous.end()) appendApplication(report, app, 2, &*before);
        }
    }
    report << "</check>";
    out += report.str();
    return true;
}
