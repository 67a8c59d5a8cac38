/*
 * Judges the requirement by a search for missing updates, or by the base class's check when the
 * number at the head of the path says so, and installs what the search selected. The search member
 * holds the shared state: performCheck fills it, doRemediate hands it to the installer, and the
 * two detail methods carry its error text or titles between processes as XML. A remediation
 * therefore needs a search made earlier on the same object.
 */
#include "libposture/RqmtWSUS.h"

#include <cstdlib>
#include <list>
#include <vector>

#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "libposture/RemediationResult.h"
#include "libtavcommon/XmlMap.h"

namespace {

const char kMissingPrefix[] = "Missing windows updates: ";

}  // namespace

RqmtWSUS::RqmtWSUS() : Rqmt(RQMT_WSUS) {}

RqmtWSUS::~RqmtWSUS() = default;

bool RqmtWSUS::isRuleBased()
{
    // Only the number before the first '#' counts; without a '#' the whole path is read. 17 gives
    // 17 & 48 = 16 and is rule based, 33 gives 32 and is searched, and an empty path reads as 0,
    // which is not rule based.
    return (std::atoi(path.substr(0, path.find('#')).c_str()) & 48) == 16;
}

int RqmtWSUS::getCheckProcModuleInfo(int& module, std::string& info)
{
    if (isRuleBased()) return Rqmt::getCheckProcModuleInfo(module, info);
    module = RQMT_MODULE_ELEVATED;
    return 0;
}

int RqmtWSUS::getRemProcModuleInfo(int& module, std::string&)
{
    module = RQMT_MODULE_ELEVATED;
    return 0;
}

int RqmtWSUS::doSingleRemediate(std::string)
{
    // Set before the base class runs, so that performCheck searches even for a rule-based
    // requirement; doRemediate installs nothing without a search outcome.
    inRemediation = true;
    return Rqmt::doSingleRemediate("");
}

int RqmtWSUS::performCheck()
{
    static const char* fn = "RqmtWSUS::performCheck";
    if (!inRemediation && isRuleBased()) {
        QX_LOG(QX_LOG_DEBUG, fn, "package type is WSUS but check is against a rule");
        return Rqmt::performCheck();
    }
    QX_LOG(QX_LOG_DEBUG, fn, "perform check for rqmt [%s]", name.c_str());
    if (path.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to check rqmt [%s]", name.c_str());
        return REM_GENERIC_FAILURE;
    }
    search.SetPkgPath(path);
    return search.WSUSSearch() == WSUS_OUTCOME_NOTHING_MISSING ? REM_SUCCESS : REM_GENERIC_FAILURE;
}

int RqmtWSUS::doRemediate()
{
    if (search.searchOutcome != WSUS_OUTCOME_MISSING) return REM_WSUS_SEARCH_FAILURE;
    return installer.remediate(search);
}

std::string RqmtWSUS::remInstMandatory() { return "rem_inst_mandatory_win_update"; }

std::string RqmtWSUS::remInstOptional() { return "rem_inst_optional_win_update"; }

std::string RqmtWSUS::remInstManual() { return "rem_inst_auto_win_update"; }

void RqmtWSUS::appendAdditionalDetails(std::string& report)
{
    if (isRuleBased()) return;
    // The error text may have come from another process's report: escaped
    // like the titles, so that it cannot end the element.
    report += "<req_error>" + XmlEscape(search.getErrorText()) + "</req_error><req_description><wsus_text>" +
              kMissingPrefix + std::to_string(search.titles.size()) + "</wsus_text>";
    for (const std::string& title : search.titles) report += "<wsus_text>" + XmlEscape(title) + "</wsus_text>";
    report += "</req_description>";
}

bool RqmtWSUS::parseAdditionalDetails(const std::string& elementXml)
{
    static const char* fn = "RqmtWSUS::parseAdditionalDetails";
    try {
        // The element itself is the map's only entry.
        XmlMap map(("<details>" + elementXml + "</details>").c_str());
        // The writer emits req_error even when there is no error, so an empty one means that
        // titles follow. A filled one wins and the titles are not read.
        if (map.HasKey("req_error") && !map.GetValue("req_error").empty()) {
            search.errorText = map.GetValue("req_error");
            return true;
        }
        if (!map.HasKey("req_description")) return false;
        XmlMap description = map.GetChild("req_description");
        if (!description.HasKey("wsus_text")) {
            QX_LOG(QX_LOG_ERROR, fn, "req_description with no wsus_text");
            return false;
        }
        std::vector<std::string> texts = description.GetValues("wsus_text");
        const std::string& first = texts.front();
        if (first.compare(0, sizeof kMissingPrefix - 1, kMissingPrefix) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Invalid wsus_text string: %s", first.c_str());
            return false;
        }
        // The first text carries the count and the rest are titles: "Missing windows updates: 2"
        // should be followed by two. A different number is only logged, and the titles that did
        // arrive are kept.
        unsigned long expected = std::strtoul(first.c_str() + sizeof kMissingPrefix - 1, nullptr, 10);
        std::list<std::string> found(texts.begin() + 1, texts.end());
        if (found.size() != expected)
            QX_LOG(QX_LOG_WARN, fn, "Mismatching counts: expected %lu, found %lu", expected,
                   static_cast<unsigned long>(found.size()));
        search.setTitles(found);
        return true;
    } catch (const XmlMapException& e) {
        QX_LOG(QX_LOG_ERROR, fn, "XML exception: {%u, %s}", static_cast<unsigned>(e.code), e.detail.c_str());
        return false;
    }
}
