#include "libposture/RqmtOpswat.h"

#include <new>

#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"
#include "libcommoncpp/StringUtils.h"
#include "libopswat/Opswat.h"
#include "libposture/CheckUSB.h"
#include "libposture/RemediationResult.h"
#include "libtavcommon/AgentUtils.h"

bool g_opswatV3 = false;

namespace {

OpswatRemediation* g_driver = nullptr;

bool isAny(const std::string& text) { return qx_stricmp(text.c_str(), "ANY") == 0; }

ProductCategory productCategoryOfCheck(int checkCategory)
{
    switch (checkCategory) {
        case ccOpswatAM: return g_opswatV3 ? kProductCategoryAV : kProductCategoryAM;
        case 6: return kProductCategoryAS;
        case ccOpswatPM: return kProductCategoryPM;
        case 10: return kProductCategoryDE;
        default: return kProductCategoryNone;
    }
}

void appendProducts(COpswat& facade, const std::string& key, bool byId, int category, std::list<CProduct*>& out)
{
    const auto c = static_cast<ProductCategory>(category);
    if (byId) {
        if (CProduct* p = facade.FindProdByID(key, c)) out.push_back(p);
        return;
    }
    facade.FindProdByVendorName(out, key, c);
}

// The firewall targets: every firewall, a vendor's, or the named product
// when its version matches. The texts are the caller's.
struct FirewallTexts {
    const char* versionMissing;
    const char* invalidTags;
};

void appendFirewalls(COpswat& facade, const std::string& vendorId, const std::string& productId,
                     const std::string& version, std::list<CProduct*>& out, const FirewallTexts& texts,
                     const char* fn, int level)
{
    if (isAny(vendorId)) {
        const std::list<CProduct*>& all = facade.FindAllProds(kProductCategoryFW);
        out.insert(out.end(), all.begin(), all.end());
    } else if (isAny(productId) && !vendorId.empty()) {
        facade.FindProdByVendorId(out, vendorId, kProductCategoryFW);
    } else if (!productId.empty() && !version.empty()) {
        CProduct* p = facade.FindProdByID(productId, kProductCategoryFW);
        if (p == nullptr) return;
        if (regexMatch(version, p->ProductVersion()))
            out.push_back(p);
        else
            QX_LOG(level, fn, "%s", texts.versionMissing);
    } else {
        QX_LOG(level, fn, "%s", texts.invalidTags);
    }
}

}  // namespace

RqmtOpswat::RqmtOpswat(int t) : Rqmt(t) { severity = 4; }

RqmtOpswat::~RqmtOpswat() = default;

int RqmtOpswat::getRemProcModuleInfo(int& module, std::string&)
{
    module = RQMT_MODULE_ELEVATED;
    for (const Check* c : checks)
        if (c != nullptr && c->status != csSuccess && (c->type == ctOpswatavInstAny || c->type == ctOpswatasInstAny))
            module = RQMT_MODULE_POSTURE;
    return 0;
}

std::string RqmtOpswat::remInstMandatory()
{
    if (type == RQMT_AM_DEF) return "rem_inst_mandatory_opswat_av";
    if (type == RQMT_AS_DEF) return "rem_inst_mandatory_opswat_as";
    return "rem_inst_unknown";
}

std::string RqmtOpswat::remInstOptional()
{
    if (type == RQMT_AM_DEF) return "rem_inst_optional_opswat_av";
    if (type == RQMT_AS_DEF) return "rem_inst_optional_opswat_as";
    return "rem_inst_unknown";
}

std::string RqmtOpswat::remInstManual()
{
    if (type == RQMT_AM_DEF) return "rem_inst_auto_opswat_av";
    if (type == RQMT_AS_DEF) return "rem_inst_auto_opswat_as";
    return "rem_inst_unknown";
}

int RqmtOpswat::doRemediate()
{
    OpswatRemediation* d = OpswatRemediation::Instance();
    if (d == nullptr) return REM_GENERIC_FAILURE;
    d->kind = type;
    populateOpswatRemediation();
    d->DoOpswatRemediate();
    int r = d->result;
    OpswatRemediation::Release();
    return r;
}

template <typename Add>
void RqmtOpswat::selectFromFailedChecks(Add add)
{
    for (const Check* c : checks) {
        if (c == nullptr || c->status == csSuccess) continue;
        const bool byId = g_opswatV3 ? c->paramType != cptVendor : true;
        const int productCategory = productCategoryOfCheck(c->category);
        switch (c->type) {
            case ctOpswatavDef:
            case ctOpswatasDef: add(c->param, byId, productCategory); break;
            case ctOpswatavDefAny:
            case ctOpswatasDefAny:
                if (c->valueType != cvtString) {
                    add(c->param, byId, productCategory);
                    break;
                }
                {
                    std::list<std::string> entries;
                    SplitString(c->value, entries, "|!|");
                    for (const std::string& entry : entries) {
                        std::list<std::string> pieces;
                        SplitString(entry, pieces, "|^");
                        if (!pieces.empty()) add(pieces.front(), byId, productCategory);
                    }
                }
                break;
            default: break;
        }
    }
}

void RqmtOpswat::populateOpswatRemediation()
{
    static const char* fn = "RqmtOpswat::populateOpswatRemediation";
    g_opswatV3 = IsComplianceModuleV3();
    OpswatRemediation* d = OpswatRemediation::Instance();
    addProductsForRemediation(path, true, kProductCategoryPM);
    QX_LOG(QX_LOG_DEBUG, fn, "Populating remediation for requirement type: (%s).", remediationKindName(type).c_str());
    switch (type) {
        case RQMT_PM_UPDATE:
            if (d != nullptr) d->minimumSeverity = severity;
            break;
        case RQMT_USB_BLOCK:
            for (const Check* c : checks)
                if (c != nullptr && c->category == ccUSB && c->status != csSuccess) {
                    if (d != nullptr) d->setDrives(CheckUSB::usbDrives());
                    break;
                }
            break;
        case RQMT_APP_UNINSTALL:
        case RQMT_APP_KILL: addApplicationForRem(); break;
        case RQMT_FW_ENABLE: addProductsForFirewallRemediation(vendorId, productId, version); break;
        case RQMT_AM_ENABLE: addProductsForAMRTPRemediation(productId, version); break;
        default:
            selectFromFailedChecks([this](const std::string& key, bool byId, int category) {
                addProductsForRemediation(key, byId, category);
            });
            break;
    }
}

void RqmtOpswat::addProductsForRemediation(const std::string& key, bool byId, int category)
{
    OpswatRemediation* d = OpswatRemediation::Instance();
    COpswat* facade = COpswat::GetInstance();
    if (d == nullptr || facade == nullptr) return;
    std::list<CProduct*> found;
    appendProducts(*facade, key, byId, category, found);
    d->addProducts(found);
}

void RqmtOpswat::addProductsToList(const std::string& key, bool byId, int category, std::list<CProduct*>& list)
{
    COpswat* facade = COpswat::GetInstance();
    if (facade != nullptr) appendProducts(*facade, key, byId, category, list);
}

void RqmtOpswat::addProductsForAMRTPRemediation(const std::string& id, const std::string& pattern)
{
    static const char* fn = "RqmtOpswat::addProductsForAMRTPRemediation";
    OpswatRemediation* d = OpswatRemediation::Instance();
    COpswat* facade = COpswat::GetInstance();
    if (d == nullptr || facade == nullptr) {
        QX_LOG(QX_LOG_WARN, fn, "Unable to fetch opswat object");
        return;
    }
    if (id.empty() || pattern.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid Tags in remediation policy.");
        return;
    }
    CProduct* p = facade->FindProdByID(id, kProductCategoryAM);
    if (p == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid product.");
        return;
    }
    if (regexMatch(pattern, p->ProductVersion()))
        d->addProduct(p);
    else
        QX_LOG(QX_LOG_ERROR, fn, "Version of the application to be remediated was not found on the system");
}

void RqmtOpswat::addProductsForFirewallRemediation(const std::string& vendor, const std::string& id,
                                                   const std::string& pattern)
{
    static const char* fn = "RqmtOpswat::addProductsForFirewallRemediation";
    OpswatRemediation* d = OpswatRemediation::Instance();
    COpswat* facade = COpswat::GetInstance();
    if (d == nullptr || facade == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to retrieve instance.");
        return;
    }
    std::list<CProduct*> found;
    appendFirewalls(*facade, vendor, id, pattern, found,
                    {"Version of the product to be remediated was not found on the system.",
                     "Invalid Tags in remediation policy."},
                    fn, QX_LOG_ERROR);
    d->addProducts(found);
}

void RqmtOpswat::addProductsForFWRemedInPhoneHome(const std::string& vendor, const std::string& id,
                                                  const std::string& pattern, std::list<CProduct*>& list)
{
    static const char* fn = "RqmtOpswat::addProductsForFWRemedInPhoneHome";
    COpswat* facade = COpswat::GetInstance();
    if (facade == nullptr) {
        QX_LOG(QX_LOG_VERBOSE, fn, "LUAS:Unable to retrieve instance.");
        return;
    }
    appendFirewalls(*facade, vendor, id, pattern, list,
                    {"LUAS: Version of the product to be remediated was not found on the system.",
                     "LUAS: Invalid Tags in remediation policy."},
                    fn, QX_LOG_VERBOSE);
}

void RqmtOpswat::addApplicationForRem()
{
    static const char* fn = "RqmtOpswat::addApplicationForRem";
    OpswatRemediation* d = OpswatRemediation::Instance();
    COpswat* facade = COpswat::GetInstance();
    if (d == nullptr || facade == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to retrieve instance.");
        return;
    }
    std::list<OpswatApplication> found;
    OpswatStatus s = facade->GetApplicationsByProdID(found, productId);
    if (s != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "There was an error <%s> while fetching the remediation listfor product ID : %s.",
               COpswat::OpswatStatus2Str(s), productId.c_str());
        return;
    }
    bool matched = false;
    for (const OpswatApplication& app : found) {
        if (!regexMatch(version, app.m_version)) continue;
        QX_LOG(QX_LOG_INFO, fn, "Found the version of the application to be remediated on the system.");
        d->applications.push_back(app);
        matched = true;
    }
    if (!matched) QX_LOG(QX_LOG_ERROR, fn, "Application version (%s) is not found in list.", version.c_str());
}

void RqmtOpswat::PrepareRemedDataForPhoneHome()
{
    static const char* fn = "RqmtOpswat::PrepareRemedDataForPhoneHome";
    QX_LOG(QX_LOG_VERBOSE, fn, "LUAS: Current Phone data requirement type: (%s).", remediationKindName(type).c_str());
    COpswat* facade = COpswat::GetInstance();
    if (facade == nullptr) {
        QX_LOG(QX_LOG_VERBOSE, fn, "LUAS: Failed to get opswat instance");
        return;
    }
    // Asked in the user's posture process, where no remediation may have run
    // yet: the generation is looked at now, not taken from the last one.
    g_opswatV3 = IsComplianceModuleV3();
    std::list<CProduct*> list;
    switch (type) {
        case RQMT_FW_ENABLE: addProductsForFWRemedInPhoneHome(vendorId, productId, version, list); break;
        case RQMT_PM_UPDATE: addProductsToList(path, true, kProductCategoryPM, list); break;
        case RQMT_AM_DEF:
        case RQMT_AS_DEF:
            selectFromFailedChecks([this, &list](const std::string& key, bool byId, int category) {
                addProductsToList(key, byId, category, list);
            });
            break;
        default: return;
    }
    facade->ReportRemedDataToPhoneHome(list);
}

// ---- the driver ----

OpswatRemediation* OpswatRemediation::Instance()
{
    if (g_driver == nullptr) g_driver = new (std::nothrow) OpswatRemediation;
    return g_driver;
}

void OpswatRemediation::Release()
{
    delete g_driver;
    g_driver = nullptr;
}

void OpswatRemediation::addProduct(CProduct* product) { products.push_back(product); }

void OpswatRemediation::addProducts(std::list<CProduct*>& list) { products.splice(products.end(), list); }

void OpswatRemediation::setDrives(const std::list<std::string>& list) { drives = list; }

int OpswatRemediation::statusToRemediationResult(OpswatStatus status)
{
    switch (status) {
        case kOpswatSuccess: return REM_SUCCESS;
        case kOpswatNotFound: return REM_NOT_FOUND;
        case kOpswatAccessDenied: return REM_ACCESS_DENIED;
        case kOpswatNoSupport: return REM_NOT_SUPPORTED;
        case kOpswatSuccessLuas: return REM_SUCCESS_LUAS;
        default: return REM_METHOD_NOT_SUPPORTED;
    }
}

int OpswatRemediation::DoOpswatRemediate()
{
    static const char* fn = "OpswatRemediation::DoOpswatRemediate";
    const std::string kindName = Rqmt::remediationKindName(kind);
    result = REM_SUCCESS;
    COpswat* facade = COpswat::GetInstance();
    if (facade == nullptr) {
        result = REM_METHOD_NOT_SUPPORTED;
        QX_LOG(QX_LOG_ERROR, fn, "Unable to retrieve instance. Error - %s.", remediationResultText(result).c_str());
        return -3;
    }
    if (kind == RQMT_USB_BLOCK) {
        for (const std::string& drive : drives) {
            OpswatStatus s = facade->SetUSBBlockStatus(drive);
            if (s == kOpswatSuccess) continue;
            result = statusToRemediationResult(s);
            QX_LOG(QX_LOG_ERROR, fn, "USB Block failed. Error - %s.", remediationResultText(result).c_str());
        }
    } else if (kind == RQMT_APP_UNINSTALL || kind == RQMT_APP_KILL) {
        const bool uninstall = kind == RQMT_APP_UNINSTALL;
        if (applications.empty()) {
            result = REM_NOT_FOUND;
            QX_LOG(QX_LOG_ERROR, fn, uninstall ? "Application to be uninstalled is not populated."
                                               : "Application to be terminated is not populated.");
            return -3;
        }
        for (const OpswatApplication& app : applications) {
            OpswatStatus s = uninstall ? facade->UninstallApplication(app) : facade->TerminateProcesses(app);
            if (s != kOpswatSuccess) result = statusToRemediationResult(s);
            QX_LOG(QX_LOG_DEBUG, fn, "Remediation (%s) for Application (%s) returned (%s).", kindName.c_str(),
                   app.m_productName.c_str(), COpswat::OpswatStatus2Str(s));
        }
    } else {
        if (products.empty()) {
            result = REM_NOT_FOUND;
            QX_LOG(QX_LOG_ERROR, fn, "Remediation List is empty. Error encountered: %s.",
                   remediationResultText(result).c_str());
            return -3;
        }
        result = REM_GENERIC_FAILURE;
        QX_LOG(QX_LOG_DEBUG, fn, "Remediation list has %u elements.", static_cast<unsigned>(products.size()));
        for (const CProduct* p : products) {
            if (p == nullptr) continue;
            OpswatStatus s;
            switch (kind) {
                case RQMT_AM_DEF:
                case RQMT_AS_DEF: s = facade->Update(*p); break;
                case RQMT_PM_UPDATE: s = facade->InstallMissingPatches(*p, minimumSeverity); break;
                case RQMT_PM_ACTIVATE_GUI: s = facade->ActivateGUI(*p); break;
                case RQMT_PM_ENABLE:
                case RQMT_FW_ENABLE:
                case RQMT_AM_ENABLE: s = facade->SetState(*p, true); break;
                default: s = kOpswatGeneralError; break;
            }
            if (s == kOpswatSuccess)
                result = REM_SUCCESS;
            else if (s == kOpswatSuccessLuas)
                result = REM_SUCCESS_LUAS;
            else if (result != REM_SUCCESS && result != REM_SUCCESS_LUAS)
                result = statusToRemediationResult(s);
            QX_LOG(QX_LOG_DEBUG, fn, "Remediation (%s) for Product (%s) returned (%s).", kindName.c_str(),
                   p->ProductName().c_str(), COpswat::OpswatStatus2Str(s));
        }
    }
    QX_LOG(QX_LOG_DEBUG, fn, "Remediation status : %s.", remediationResultText(result).c_str());
    return 0;
}
