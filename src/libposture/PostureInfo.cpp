#include "libposture/PostureInfo.h"

#include <cstdlib>

#include "libcommon/qx_log.h"
#include "libposture/RemediationResult.h"
#include "libtavcommon/XmlGuard.h"
#include "libtavcommon/tinyxml_setup.h"

namespace {

const char kWrapper[] = "dovivuzededar";

// atoi of the first "type" element among the package's children; 0 without one.
int readType(TiXmlNode* firstChild)
{
    for (TiXmlNode* node = firstChild; node != nullptr; node = node->NextSibling()) {
        TiXmlElement* element = node->ToElement();
        if (element == nullptr || element->ValueStr() != "type") continue;
        const char* text = element->GetText();
        return text == nullptr ? 0 : std::atoi(text);
    }
    return 0;
}

std::string elementText(TiXmlElement* element)
{
    const char* text = element->GetText();
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

PostureInfo::PostureInfo(RqmtChangeCallback callback, void* context)
    : current(rqmtList.end()), reportCallback(callback), reportContext(context)
{
}

PostureInfo::~PostureInfo()
{
    clearList(rqmtList);
    clearList(monitorRqmtList);
}

void PostureInfo::clearList(std::list<Rqmt*>& list)
{
    for (Rqmt* r : list) delete r;
    list.clear();
}

namespace {

// Parses a policy text as every reader of it must: through the XML guard, as
// a whole document. False when the text is refused (the reason logged);
// otherwise node is the first of the header-level nodes.
bool policyHeader(const std::string& xml, TiXmlDocument& doc, TiXmlNode*& node, const char* fn)
{
    node = nullptr;
    // A policy cut short or malformed must not be evaluated in part.
    std::string refusal = XmlGuardCheck(xml.c_str());
    if (refusal.empty()) {
        doc.Parse(xml.c_str());
        if (doc.Error()) refusal = doc.ErrorDesc();
    }
    if (!refusal.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "posture policy does not parse: %s", refusal.c_str());
        return false;
    }
    // An XML declaration or comments may come before the wrapper: the first
    // element decides whether the policy is wrapped.
    TiXmlElement* first = doc.FirstChildElement();
    node = first != nullptr && first->ValueStr() == kWrapper ? first->FirstChild() : doc.FirstChild();
    return true;
}

// The package element as the elevated process is given it.
std::string printed(const TiXmlElement* package)
{
    TiXmlPrinter printer;
    package->Accept(&printer);
    return printer.Str();
}

}  // namespace

bool PostureInfo::PackageTexts(const std::string& xml, std::vector<std::string>& packages)
{
    packages.clear();
    TiXmlDocument doc;
    TiXmlNode* node = nullptr;
    if (!policyHeader(xml, doc, node, "PostureInfo::PackageTexts")) return false;
    for (; node != nullptr; node = node->NextSibling()) {
        TiXmlElement* element = node->ToElement();
        if (element != nullptr && element->ValueStr() == "package") packages.push_back(printed(element));
    }
    return true;
}

bool PostureInfo::PopulateData(const std::string& xml, bool monitor)
{
    static const char* fn = "PostureInfo::PopulateData";
    hasPeriodicRqmts = false;
    std::list<Rqmt*>& target = monitor ? monitorRqmtList : rqmtList;
    clearList(target);

    TiXmlDocument doc;
    TiXmlNode* node = nullptr;
    bool ok = policyHeader(xml, doc, node, fn);
    for (; node != nullptr && ok; node = node->NextSibling()) {
        TiXmlElement* element = node->ToElement();
        if (element == nullptr) continue;
        const std::string& tag = element->ValueStr();
        if (tag == "version") {
            version = elementText(element);
        } else if (tag == "encryption") {
            encryption = elementText(element);
        } else if (tag == "key") {
            key = elementText(element);
        } else if (tag == "package") {
            // This very text is what the elevated process is given.
            std::string packageXml = printed(element);

            TiXmlNode* first = element->FirstChild();
            if (first == nullptr) continue;
            Rqmt* rqmt = createRqmtObj(readType(first));
            if (rqmt == nullptr) continue;
            rqmt->setPackageXml(packageXml);
            ok = rqmt->populateData(first);

            if (!monitor && checkMode == POSTURE_DYNAMIC_LISTEN) {
                if (!rqmt->isDynamic()) {
                    delete rqmt;
                    continue;
                }
                rqmt->setDynamicCallback(&PostureInfo::rqmtChanged, this);
            }
            if (rqmt->isPeriodic() == monitor) {
                target.push_back(rqmt);
            } else {
                delete rqmt;
                if (!monitor) hasPeriodicRqmts = true;
            }
        } else {
            QX_LOG(QX_LOG_WARN, fn, "Unexpected posture header tag (%s)", tag.c_str());
        }
    }
    resetCurrent();
    return ok;
}

void PostureInfo::rqmtChanged(int requirementId, void* context)
{
    auto* self = static_cast<PostureInfo*>(context);
    if (self != nullptr && self->reportCallback != nullptr) self->reportCallback(requirementId, self->reportContext);
}

bool PostureInfo::isInCheckMode(const Rqmt* rqmt) const
{
    if (rqmt == nullptr) return false;
    bool dynamic = rqmt->isDynamic();
    bool audit = rqmt->enforcement == RQMT_AUDIT;
    switch (checkMode) {
        case POSTURE_STATIC_CHECK: return !dynamic && !audit;
        case POSTURE_DYNAMIC_CHECK: return dynamic && !audit;
        case POSTURE_AUDIT: return audit;
        case POSTURE_DYNAMIC_LISTEN: return dynamic;
        default: return false;
    }
}

std::list<Rqmt*>::iterator PostureInfo::nextInCheckMode(std::list<Rqmt*>::iterator from)
{
    while (from != rqmtList.end() && !isInCheckMode(*from)) ++from;
    return from;
}

Rqmt* PostureInfo::firstInCheckMode()
{
    auto it = nextInCheckMode(rqmtList.begin());
    return it == rqmtList.end() ? nullptr : *it;
}

void PostureInfo::resetCurrent() { current = nextInCheckMode(rqmtList.begin()); }

Rqmt* PostureInfo::currentRqmt() { return current == rqmtList.end() ? nullptr : *current; }

uint32_t PostureInfo::countInCheckMode() const
{
    uint32_t n = 0;
    for (const Rqmt* r : rqmtList)
        if (isInCheckMode(r)) ++n;
    return n;
}

bool PostureInfo::checkNextRqmt(bool& done, bool doCheck)
{
    if (current == rqmtList.end()) {
        done = true;
        QX_LOG(QX_LOG_WARN, "PostureInfo::checkNextRqmt", "check requested, but no more requirements left.");
        return true;
    }
    Rqmt* rqmt = *current;
    if (rqmt == nullptr) {
        QX_LOG(QX_LOG_ERROR, "PostureInfo::checkNextRqmt", "null requirement pointer.");
        return false;
    }
    int result = doCheck ? rqmt->doCheck() : REM_GENERIC_FAILURE;
    current = nextInCheckMode(std::next(current));
    done = current == rqmtList.end();
    return result == REM_SUCCESS;
}

int PostureInfo::overallStatus() const
{
    int status = 0;
    for (const Rqmt* r : rqmtList) {
        if (r == nullptr || !r->checked || r->enforcement == RQMT_AUDIT) continue;
        // Any result but a pass, "could not be evaluated" included.
        if (r->result == REM_SUCCESS) continue;
        if (r->enforcement == RQMT_MANDATORY) return 2;
        status = 1;
    }
    return status;
}

int PostureInfo::runMonitorChecks()
{
    for (Rqmt* r : monitorRqmtList)
        if (r != nullptr) r->doCheck();
    return 0;
}
