#include "libposture/Rqmt.h"

#include <cstdlib>

#include "libcommon/gettext/qx_gettext.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_sysinfo.h"
#include "libcommoncpp/StringUtils.h"
#include "libcommoncpp/UserSession.h"
#include "libposture/BEParser.h"
#include "libposture/OpswatReload.h"
#include "libposture/RemediationResult.h"
#include "libtavcommon/tinyxml_setup.h"

bool BEValueCheck::lookup(const std::string& name, bool& value)
{
    return rqmt_ != nullptr && rqmt_->findCheckValue(name, value);
}

Rqmt::Rqmt(int t) : type(t), result(REM_GENERIC_FAILURE) {}

Rqmt::~Rqmt()
{
    for (Check* c : checks) delete c;
    for (Command* c : cmds) delete c;
}

int Rqmt::getCheckProcModuleInfo(int& module, std::string& info)
{
    module = RQMT_MODULE_POSTURE;
    for (Check* c : checks)
        if (c != nullptr && (c->type == ctOpswatpmUpToDate || c->type == ctOpswatpmEnabled ||
                             c->type == ctDiskEncryptionState))
            module = RQMT_MODULE_ELEVATED;
    info.clear();
    return 0;
}

int Rqmt::getRemProcModuleInfo(int& module, std::string& info)
{
    module = RQMT_MODULE_POSTURE;
    info.clear();
    return 0;
}

void Rqmt::PrepareRemedDataForPhoneHome() {}

int Rqmt::doCheck()
{
    QX_LOG(QX_LOG_INFO, "Rqmt::doCheck", "Checking rqmt, [%s]:%s", name.c_str(), enforcementText().c_str());
    result = performCheck();
    completeCheck();
    return result;
}

int Rqmt::remediate()
{
    ++attempts;
    int r = doRemediate();
    QX_LOG(QX_LOG_INFO, "Rqmt::remediate", "Remediation: Result: %s.", remediationResultText(r).c_str());
    return r;
}

int Rqmt::doSingleRemediate(std::string)
{
    int last = REM_SUCCESS;
    for (int attempt = 0;; ++attempt) {
        if (hasSdkBackedCheck()) {
            g_reloadOpswatProducts = true;
            g_reloadOpswatApplications = true;
        }
        if (doCheck() == 0) {
            // The requirement passes now: an earlier attempt's failure is no
            // longer the outcome.
            return (last & kRemediationFailureBit) ? REM_SUCCESS : last;
        }
        QX_LOG(QX_LOG_INFO, "Rqmt::doSingleRemediate",
               "Initiating remediation for rqmt [name : %s id: %d, try %d, total retry %d, retry interval=%d] ",
               name.c_str(), std::atoi(id.c_str()), attempt + 1, remediationRetry, remediationDelay);
        if (attempt != 0) pause(remediationDelay);
        last = remediate();
        if ((last & kRemediationDefiniteFailureBit) || attempt + 1 > remediationRetry) return last;
    }
}

void Rqmt::pause(int seconds) { qx_sleep(seconds); }

bool Rqmt::isDynamic() const
{
    for (Check* c : checks)
        if (c != nullptr && c->isDynamic()) return true;
    return false;
}

bool Rqmt::isPeriodic() const
{
    for (Check* c : checks)
        if (c != nullptr && c->isPeriodic()) return true;
    return false;
}

void Rqmt::appendAdditionalDetails(std::string&) {}

bool Rqmt::parseAdditionalDetails(const std::string&) { return false; }

int Rqmt::performCheck()
{
    needsElevation = false;
    if (checks.empty()) {
        QX_LOG(QX_LOG_INFO, "Rqmt::performCheck", "check list is empty.");
        return REM_SUCCESS;
    }
    for (Check* c : checks)
        if (c != nullptr) c->status = csUnknown;

    if (!criteria.empty()) {
        BEParser parser;
        BEToken* tree = parser.Parse(criteria);
        if (tree == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Rqmt::performCheck", "invalid criteria syntax: (%s).", criteria.c_str());
            return REM_GENERIC_FAILURE;
        }
        BEValueCheck source(this);
        bool value = false;
        if (!tree->Evaluate(&source, value)) {
            QX_LOG(QX_LOG_ERROR, "Rqmt::performCheck", "check criteria evaluation failed.");
            return REM_GENERIC_FAILURE;
        }
        return value ? REM_SUCCESS : REM_GENERIC_FAILURE;
    }

    for (Check* c : checks) {
        if (c == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Rqmt::performCheck", "null check data found.");
            return REM_GENERIC_FAILURE;
        }
        int r = c->run();
        if (r == csNeedsElevation) needsElevation = true;
        if (r != csSuccess) {
            QX_LOG(QX_LOG_INFO, "Rqmt::performCheck", "check result for %s failed", c->checkXml.c_str());
            return REM_GENERIC_FAILURE;
        }
    }
    return REM_SUCCESS;
}

void Rqmt::resetRemediation() {}

std::string Rqmt::remInstMandatory() { return "rem_inst_mandatory_download"; }

std::string Rqmt::remInstOptional() { return "rem_inst_optional_download"; }

std::string Rqmt::remInstManual() { return "rem_inst_unknown"; }

int Rqmt::doRemediate() { return REM_GENERIC_FAILURE; }

bool Rqmt::populateData(TiXmlNode* firstChild)
{
    bool ok = true;
    for (TiXmlNode* node = firstChild; node != nullptr; node = node->NextSibling()) {
        TiXmlElement* element = node->ToElement();
        if (element == nullptr) continue;
        const std::string& tag = element->ValueStr();
        if (tag == "check") {
            TiXmlNode* first = element->FirstChild();
            Check* check = createCheckObj(Check::readCategory(first));
            if (check == nullptr) continue;
            check->createCheckXMLString(first);
            checks.push_back(check);
            ok = check->populateData(first);
            if (size != 0) check->packageSize = size;
            continue;
        }
        if (tag == "cmd") {
            auto* cmd = new Command;
            ok = cmd->populateData(element->FirstChild());
            cmds.push_back(cmd);
            continue;
        }
        const char* text = element->GetText();
        if (text == nullptr) continue;
        if (tag == "id")
            id = text;
        else if (tag == "name")
            name = text;
        else if (tag == "version")
            version = text;
        else if (tag == "description")
            description = text;
        else if (tag == "type")
            continue;  // read before the object was made
        else if (tag == "path")
            path = text;
        else if (tag == "size")
            size = std::atoi(text);
        else if (tag == "action")
            action = text;
        else if (tag == "criteria")
            criteria = text;
        else if (tag == "optional")
            enforcement = std::atoi(text);
        else if (tag == "remediation_retry")
            remediationRetry = std::atoi(text);
        else if (tag == "remediation_delay")
            remediationDelay = std::atoi(text);
        else if (tag == "remediation_type")
            remediationType = std::atoi(text);
        else if (tag == "severity")
            severity = std::atoi(text);
        else if (tag == "vendorId")
            vendorId = text;
        else if (tag == "productId")
            productId = text;
        else
            QX_LOG(QX_LOG_WARN, "Rqmt::populateData", "Unexpected requirement tag: (%s).", tag.c_str());
    }
    if (type == RQMT_USB_BLOCK)
        preRemMsg = qx_gettext_locale("IT policy prohibits the use of USB storage devices.", GetLULocale().c_str());
    return ok;
}

void Rqmt::setPackageXml(std::string xml) { packageXml = std::move(xml); }

void Rqmt::setDynamicCallback(RqmtChangeCallback fn, void* context)
{
    dynamicCallback = fn;
    dynamicContext = context;
    for (Check* c : checks) {
        if (c == nullptr || !c->isDynamic()) continue;
        c->dynamicCallback = &Rqmt::checkChanged;
        c->dynamicContext = this;
    }
}

void Rqmt::checkChanged(const std::string& checkId, void* context)
{
    auto* self = static_cast<Rqmt*>(context);
    if (self == nullptr) return;
    for (Check* c : self->checks) {
        if (c == nullptr || c->id != checkId) continue;
        self->result = c->status == csSuccess ? REM_SUCCESS : REM_GENERIC_FAILURE;
        if (self->dynamicCallback != nullptr) self->dynamicCallback(std::atoi(self->id.c_str()), self->dynamicContext);
        return;
    }
}

int Rqmt::setResult(int code)
{
    result = code;
    completeCheck();
    return result;
}

void Rqmt::completeCheck()
{
    const char* word;
    if (result == REM_SUCCESS) {
        status = RQMT_STATUS_PASSED;
        word = "PASSED";
    } else {
        status = enforcement > RQMT_MANDATORY ? RQMT_STATUS_FAILED_OPTIONAL : RQMT_STATUS_FAILED_MANDATORY;
        word = "FAILED";
    }
    QX_LOG(QX_LOG_INFO, "Rqmt::completeCheck", "check result of rqmt, [%s]:%s", name.c_str(), word);
    checked = true;
}

void Rqmt::genRqmtReport(std::string& report)
{
    report += "<package><id>" + XmlEscapeMarkup(id) + "</id><status>" + (result == REM_SUCCESS ? "1" : "0") + "</status>";
    for (Check* c : checks) {
        if (c == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Rqmt::genRqmtReport", "failed to add a check result due to NULL instance.");
            continue;
        }
        c->appendStatusXml(report);
    }
    appendAdditionalDetails(report);
    report += "</package>";
}

int Rqmt::UpdateStatus(TiXmlElement* package)
{
    if (package == nullptr) return 0;
    TiXmlElement* idElement = package->FirstChildElement("id");
    if (idElement == nullptr) return 0;
    const char* idText = idElement->GetText();
    if (std::string(idText == nullptr ? "" : idText) != id) return 0;

    bool error = false;
    for (TiXmlElement* e = package->FirstChildElement(); e != nullptr && !error; e = e->NextSiblingElement()) {
        const std::string& tag = e->ValueStr();
        if (tag == "status") {
            const char* t = e->GetText();
            std::string text = t == nullptr ? "" : t;
            if (text == "1") {
                result = REM_SUCCESS;
            } else if (text == "0") {
                result = REM_GENERIC_FAILURE;
            } else {
                QX_LOG(QX_LOG_ERROR, "Rqmt::UpdateStatus", "unknown status value (%s) in package (%s)", text.c_str(),
                       id.c_str());
                error = true;
            }
        } else if (tag == "check") {
            bool taken = false;
            for (Check* c : checks) {
                if (c == nullptr) continue;
                int r = c->updateStatus(e);
                if (r == 1) continue;
                taken = true;
                error = r != 0;
                break;
            }
            if (!taken) error = true;
        } else {
            TiXmlPrinter printer;
            e->Accept(&printer);
            if (!parseAdditionalDetails(printer.Str()))
                QX_LOG(QX_LOG_TRACE, "Rqmt::UpdateStatus", "Ignored tag: (%s) in report package.", tag.c_str());
        }
    }
    if (error) return -1;
    completeCheck();
    return 0;
}

bool Rqmt::hasSdkBackedCheck()
{
    for (Check* c : checks)
        if (c != nullptr && c->sdkBacked) return true;
    return false;
}

bool Rqmt::findCheckValue(const std::string& checkId, bool& value)
{
    for (Check* c : checks) {
        if (c == nullptr || c->id != checkId) continue;
        int r = c->run();
        value = r == csSuccess;
        if (r == csNeedsElevation) needsElevation = true;
        return true;
    }
    return false;
}

std::string Rqmt::enforcementText()
{
    switch (enforcement) {
        case RQMT_MANDATORY: return "Mandatory";
        case RQMT_OPTIONAL: return "Optional";
        case RQMT_AUDIT: return "Audit";
        default: return "Unknown";
    }
}

std::string Rqmt::remediationKindName(int t)
{
    switch (t) {
        case RQMT_FILE_DIST: return "File";
        case RQMT_LINK_DIST: return "Link";
        case RQMT_LOCAL_CHECK: return "Check";
        case RQMT_AM_DEF: return "AMDef";
        case RQMT_AS_DEF: return "ASDef";
        case RQMT_WIN_UPDATE: return "WinUpdate";
        case RQMT_LAUNCH_PROG: return "Launch";
        case RQMT_WSUS: return "WSUS";
        case RQMT_PM_UPDATE: return "PMUpdate";
        case RQMT_PM_ENABLE: return "PMEnable";
        case RQMT_PM_ACTIVATE_GUI: return "PMActivateGUI";
        case RQMT_USB_BLOCK: return "USBBlock";
        case RQMT_DEFAULT: return "Default";
        case RQMT_APP_UNINSTALL: return "AppUninstall";
        case RQMT_APP_KILL: return "AppKill";
        case RQMT_FW_ENABLE: return "FWEnable";
        case RQMT_AM_ENABLE: return "AMEnable";
        default: return "Unknown";
    }
}
