#include "libopswat/Opswat.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <iterator>

#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libopswat/LuAsStats.h"
#include "libopswat/OpswatV3Plugin.h"
#include "libopswat/OpswatV4Plugin.h"
#include "libopswat/PostureKBPlugin.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/ConfigData.h"
#include "libtavcommon/JsonFileHandler.h"

#define LUAS_LOG(fn, ...) QX_LOG(QX_LOG_VERBOSE, fn, __VA_ARGS__)

namespace {

COpswat* g_instance = nullptr;
bool g_kbListLoaded = false;

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

std::string kb_of(const CPatchList& patch) {
    auto it = patch.m_attributes.find("kb_id");
    return it != patch.m_attributes.end() ? it->second : std::string();
}

// "<title><count>" and one "<kb_id>: <severity>" line per patch.
std::string patches_text(const char* title, const std::list<CPatchList>& patches) {
    std::string text = title + std::to_string(patches.size());
    for (const CPatchList& p : patches) text += "\n" + kb_of(p) + ": " + severityLevel2str(p.m_severity);
    return text;
}

}  // namespace

const char* COpswat::OpswatStatus2Str(uint32_t status) {
    switch (status) {
        case kOpswatSuccess: return "Success";
        case kOpswatGeneralError: return "General Error";
        case kOpswatNotFound: return "Not Found";
        case kOpswatInitError: return "Initialization Error";
        case kOpswatInvalidParameter: return "Invalid Parameter Error";
        case kOpswatAccessDenied: return "Access Denied";
        case kOpswatNoSupport: return "No Support";
        case kOpswatSuccessLuas: return "Success with LUAS";
        default:
            QX_LOG(QX_LOG_WARN, "COpswat::OpswatStatus2Str", "Incorrect status value (%d)", status);
            return "Error mapping error code to string.";
    }
}

COpswat* COpswat::GetInstance() {
    if (g_instance != nullptr) return g_instance;
    OpswatStatus status = kOpswatSuccess;
    auto* facade = new COpswat(&status);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, "COpswat::GetInstance", "Failed to create plugin instance. Error: %s",
               OpswatStatus2Str(status));
        delete facade;
        return nullptr;
    }
    g_instance = facade;
    return g_instance;
}

COpswat::COpswat(OpswatStatus* status) {
    static const char* fn = "COpswat::COpswat";
    // The Quixen application has the newer SDK and no assessment library.
    if (qx_is_quixen_app()) {
        m_plugin = new COpswatV4Plugin(status);
        return;
    }
    const std::string version = GetInstalledComplianceModuleVersion();
    if (version.compare(0, 2, "3.") == 0) {
        m_plugin = new COpswatV3Plugin(status);
    } else if (version.compare(0, 2, "4.") == 0) {
        m_plugin = new COpswatV4Plugin(status);
    } else {
        QX_LOG(QX_LOG_INFO, fn, "No plugin for the compliance module version (%s)", version.c_str());
        *status = kOpswatNotFound;
    }

    int mode = 0;
    ConfigData().GetConfigData(kCfgASMode, &mode);
    if (mode == 2 || mode == 3) {
        int32_t luas_status = kLuasAdapterFailed;
        m_luas = new CPostureKBPlugin(&luas_status);
        if (luas_status != 0) {
            delete m_luas;
            m_luas = nullptr;
            LUAS_LOG(fn, "Failed to construct LUAS");
        } else {
            LUAS_LOG(fn, "LUAS started");
            m_luas->GetVersion(m_luasVersion);
        }
    }
}

COpswat::~COpswat() {
    clearProducts();
    clearLuasProducts();
    delete m_plugin;
    delete m_luas;
}

void COpswat::clearProducts() {
    for (CProduct* p : m_products[kProductCategoryNone]) delete p;
    for (auto& [category, list] : m_products) list.clear();
}

void COpswat::clearLuasProducts() {
    for (auto& [id, p] : m_luasProducts) delete p;
    m_luasProducts.clear();
}

// ---- products ----

void COpswat::reloadProducts() {
    static const char* fn = "COpswat::reloadProducts";
    QX_LOG(QX_LOG_INFO, fn, "Reloading OPSWAT data");
    clearProducts();
    std::list<CProduct*>& all = m_products[kProductCategoryNone];
    OpswatStatus status = m_plugin->GetAllProducts(all, kProductCategoryNone);
    if (status != kOpswatSuccess) {
        clearProducts();
        QX_LOG(QX_LOG_ERROR, fn, "Unable to get products installed on the system. Error : <%s>",
               OpswatStatus2Str(status));
    }
    std::list<CProduct*> reported;
    for (CProduct* p : all) {
        m_products[p->Category()].push_back(p);
        reported.push_back(p);
    }

    if (m_luas != nullptr) {
        LUAS_LOG(fn, "************** LUAS - FindAllProds - Starts*****************");
        Clock::time_point start = Clock::now();
        clearLuasProducts();
        std::list<CProduct*> found;
        int32_t rc = m_luas->GetAllProducts(found, kProductCategoryNone);
        if (rc != 0) {
            LUAS_LOG(fn, "LUAS Error : <%d>", rc);
        } else {
            for (CProduct* l : found) {
                const auto* am = dynamic_cast<const CAntiMalwareProduct*>(l);
                bool is_am = am != nullptr && l->Category() == kProductCategoryAM;
                LUAS_LOG(fn,
                         "LUAS - ProductId<%s> - VendorId<%s> - Product Type<%d> -                                 "
                         "            ProductName<%s> - Version<%s> - DefVersion<%s>, DefData<%d>",
                         l->ProductId().c_str(), l->VendorId().c_str(), l->Category(), l->ProductName().c_str(),
                         l->ProductVersion().c_str(), is_am ? am->DefinitionVersion().c_str() : "n/a",
                         is_am ? static_cast<int>(am->DefinitionDate()) : 0);
                std::string id;
                if (m_luas->GetId(1, l->ProductId(), id) != 0) {
                    LUAS_LOG(fn, "Failed to get the TP Id for LUAS[id=%s]", l->ProductId().c_str());
                    id.clear();
                }
                // A later product of the same id takes the place (and the
                // earlier one is released).
                auto [it, inserted] = m_luasProducts.emplace(id, l);
                if (!inserted) {
                    delete it->second;
                    it->second = l;
                }
            }
            CLuAsStats(m_luasVersion).GatherAndReportProductDiscoveryInfo(m_luasProducts, reported);
        }
        LUAS_LOG(fn, "************** LUAS - FindAllProds - Ends *****************");
        LUAS_LOG(fn, "LUAS: Time taken for FindAllProducts %f ms", elapsed_ms(start));
    }
    g_reloadOpswatProducts = false;
}

std::list<CProduct*>& COpswat::FindAllProds(ProductCategory category) {
    if (g_reloadOpswatProducts) reloadProducts();
    std::list<CProduct*>& list = m_products[category];
    QX_LOG(QX_LOG_TRACE, "COpswat::FindAllProds", "Number of products: %d", static_cast<int>(list.size()));
    return list;
}

CProduct* COpswat::FindProdByID(const std::string& id, ProductCategory category) {
    for (CProduct* p : FindAllProds(category))
        if (p->ProductId() == id) {
            QX_LOG(QX_LOG_TRACE, "COpswat::FindProdByID", "Found the product id %s", id.c_str());
            return p;
        }
    return nullptr;
}

CProduct* COpswat::FindProdByName(const std::string& name, ProductCategory category) {
    for (CProduct* p : FindAllProds(category))
        if (p->ProductName() == name) {
            QX_LOG(QX_LOG_TRACE, "COpswat::FindProdByName", "Found the product id %s", p->ProductId().c_str());
            return p;
        }
    return nullptr;
}

void COpswat::FindProdByVendorId(std::list<CProduct*>& out, const std::string& vendorId, ProductCategory category) {
    for (CProduct* p : FindAllProds(category))
        if (p->VendorId() == vendorId) {
            QX_LOG(QX_LOG_TRACE, "COpswat::FindProdByVendorId", "Found the product id %s", p->ProductId().c_str());
            out.push_back(p);
        }
}

void COpswat::FindProdByVendorName(std::list<CProduct*>& out, const std::string& vendorName,
                                   ProductCategory category) {
    for (CProduct* p : FindAllProds(category))
        if (p->VendorName() == vendorName) {
            QX_LOG(QX_LOG_TRACE, "COpswat::FindProdByVendorName", "Found the product id %s", p->ProductId().c_str());
            out.push_back(p);
        }
}

CProduct* COpswat::luasProductOf(const CProduct& product, ProductCategory category) {
    auto it = m_luasProducts.find(product.ProductId());
    return it != m_luasProducts.end() && it->second->Category() == category ? it->second : nullptr;
}

// ---- states and remediations ----

OpswatStatus COpswat::GetState(const CProduct& product, bool* enabled) {
    static const char* fn = "COpswat::GetState";
    OpswatStatus status = m_plugin->GetState(product, enabled);
    if (m_luas == nullptr) return status;
    LUAS_LOG(fn, "************** LUAS - GetState - Starts *****************");
    Clock::time_point start = Clock::now();
    if (CProduct* l = luasProductOf(product, kProductCategoryFW)) {
        bool luas_enabled = false;
        int32_t rc = m_luas->GetState(*l, &luas_enabled);
        if (rc == 0) {
            LUAS_LOG(fn, "LUAS: Product <%s>  - state<%s>", product.ProductName().c_str(),
                     luas_enabled ? "true" : "false");
            CLuAsStats(m_luasVersion)
                .ReportGetStateInfo(l, enabled != nullptr && *enabled, luas_enabled, product.ProductId());
        } else {
            LUAS_LOG(fn, "LUAS failed. Error : <%d>", rc);
        }
    }
    LUAS_LOG(fn, "************** LUAS - GetState - Ends *****************");
    LUAS_LOG(fn, "LUAS: Time taken for GetState %f ms", elapsed_ms(start));
    return status;
}

OpswatStatus COpswat::SetState(const CProduct& product, bool enable) {
    static const char* fn = "COpswat::SetState";
    if (m_luas != nullptr && IsLUASModeEnabled()) {
        if (CProduct* l = luasProductOf(product, kProductCategoryFW)) {
            int32_t rc = m_luas->SetState(*l, enable);
            CLuAsStats(m_luasVersion)
                .ReportRemedInfo(l, rc == 0 ? kRemedApiSuccess : kRemedApiFailed, product.ProductId());
            if (rc == 0) {
                LUAS_LOG(fn, "LUAS: Set state with LUAS is successful");
                return kOpswatSuccessLuas;
            }
            LUAS_LOG(fn, "LUAS: SetState with LUAS failed, retry with TP");
        }
    }
    return m_plugin->SetState(product, enable);
}

OpswatStatus COpswat::Update(const CProduct& product) {
    static const char* fn = "COpswat::Update";
    if (m_luas != nullptr && IsLUASModeEnabled()) {
        if (CProduct* l = luasProductOf(product, kProductCategoryAM)) {
            int32_t rc = m_luas->Update(*l);
            CLuAsStats(m_luasVersion)
                .ReportRemedInfo(l, rc == 0 ? kRemedApiSuccess : kRemedApiFailed, product.ProductId());
            if (rc == 0) {
                LUAS_LOG(fn, "LUAS: Update with LUAS is successful");
                return kOpswatSuccessLuas;
            }
            LUAS_LOG(fn, "LUAS: Update with LUAS failed, retry with TP");
        }
    }
    return m_plugin->Update(product);
}

OpswatStatus COpswat::InstallMissingPatches(const CProduct& product, int32_t minimumSeverity) {
    static const char* fn = "COpswat::InstallMissingPatches";
    QX_LOG(QX_LOG_INFO, fn, "Checking for %s patches to update", severityLevel2str(minimumSeverity).c_str());
    std::list<CPatchList> patches, all;
    OpswatStatus status = getMissingPatches(product, minimumSeverity, patches, all);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Error in getting missing patches for product %s. Status : <%s>",
               product.ProductName().c_str(), OpswatStatus2Str(status));
        return status;
    }
    if (m_luas != nullptr && IsLUASModeEnabled()) {
        if (CProduct* l = luasProductOf(product, kProductCategoryPM)) {
            LUAS_LOG(fn, "LUAS: Install Patches info: [%s]",
                     patches_text("Count of Patches to be installed: ", patches).c_str());
            int32_t rc = m_luas->InstallMissingPatches(*l, patches);
            CLuAsStats(m_luasVersion)
                .ReportRemedInfo(l, rc == 0 ? kRemedApiSuccess : kRemedApiFailed, product.ProductId());
            if (rc == 0) {
                LUAS_LOG(fn, "LUAS: PM Remediation with LUAS is successful");
                return kOpswatSuccessLuas;
            }
            LUAS_LOG(fn, "LUAS: PM Remediation with LUAS failed, retry with TP");
        }
    }
    return m_plugin->InstallMissingPatches(product, patches);
}

// ---- patches ----

OpswatStatus COpswat::getKbSeverity(const std::string& kbId, int32_t* severity) {
    static const char* fn = "COpswat::getKbSeverity";
    if (!g_kbListLoaded) {
        const cJSON* list = JsonFileHandler::GetInstance()->GetItem("KB_list");
        if (list == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "KB_list not found in JSON file.");
            return kOpswatGeneralError;
        }
        if (!cJSON_IsObject(list)) {
            QX_LOG(QX_LOG_ERROR, fn, "pRoot type is not cJson object");
            return kOpswatGeneralError;
        }
        const cJSON* child = nullptr;
        cJSON_ArrayForEach(child, list) {
            if (child->string == nullptr) {
                QX_LOG(QX_LOG_WARN, fn, "pChildItem string is NULL");
                continue;
            }
            if (!cJSON_IsObject(child)) {
                QX_LOG(QX_LOG_WARN, fn, "pChildItem type of %s is not a cJSON Object", child->string);
                continue;
            }
            const cJSON* sev = cJSON_GetObjectItemCaseSensitive(child, "Sev");
            if (sev == nullptr) {
                QX_LOG(QX_LOG_WARN, fn, "severity of %s is NULL", child->string);
                continue;
            }
            if (!cJSON_IsNumber(sev)) {
                QX_LOG(QX_LOG_WARN, fn, "Severity type of %s is not a cJSON Number", child->string);
                continue;
            }
            m_kbSeverities[child->string] = sev->valueint;
        }
        g_kbListLoaded = true;
    }
    auto it = m_kbSeverities.find(kbId);
    if (it == m_kbSeverities.end()) return kOpswatGeneralError;
    *severity = it->second;
    QX_LOG(QX_LOG_DEBUG, fn, "Found severity for kb_id = %s, severity = %s", kbId.c_str(),
           severityLevel2str(it->second).c_str());
    return kOpswatSuccess;
}

void COpswat::filterBySeverity(std::list<CPatchList>& patches, int32_t minimumSeverity, std::list<CPatchList>& all) {
    static const char* fn = "COpswat::filterBySeverity";
    for (auto it = patches.begin(); it != patches.end();) {
        if (it->m_severity == kPatchSeverityNotFound || it->m_severity == kPatchSeverityUnknown) {
            auto kb = it->m_attributes.find("kb_id");
            if (kb == it->m_attributes.end()) {
                it->m_severity = kPatchSeverityUnknown;
            } else {
                QX_LOG(QX_LOG_TRACE, fn, "Patch detected with KB id : %s", kb->second.c_str());
                int32_t severity = kPatchSeverityUnknown;
                OpswatStatus status = getKbSeverity(kb->second, &severity);
                if (status != kOpswatSuccess) {
                    QX_LOG(QX_LOG_WARN, fn, "Error in getting severity of KB id %s . Status : <%s>",
                           kb->second.c_str(), OpswatStatus2Str(status));
                    severity = kPatchSeverityUnknown;
                }
                it->m_severity = severity;
            }
        }
        all.push_back(*it);
        it = it->m_severity < minimumSeverity ? patches.erase(it) : std::next(it);
    }
}

OpswatStatus COpswat::getMissingPatches(const CProduct& product, int32_t minimumSeverity,
                                        std::list<CPatchList>& filtered, std::list<CPatchList>& all) {
    std::list<CPatchList> fresh;
    OpswatStatus status = m_plugin->GetMissingPatches(product, fresh);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, "COpswat::getMissingPatches", "Error in getting missing patches for product %s. Status : <%s>",
               product.ProductName().c_str(), OpswatStatus2Str(status));
        return status;
    }
    filterBySeverity(fresh, minimumSeverity, all);
    filtered.swap(fresh);
    return kOpswatSuccess;
}

OpswatStatus COpswat::getLuasMissingPatches(const CProduct& product, int32_t minimumSeverity,
                                            std::list<CPatchList>& filtered, std::list<CPatchList>& all) {
    static const char* fn = "COpswat::getLuasMissingPatches";
    if (m_luas == nullptr) return kOpswatNotFound;
    auto it = m_luasProducts.find(product.ProductId());
    if (it == m_luasProducts.end()) {
        LUAS_LOG(fn, "LUAS: Not a valid PM Product <%s>", product.ProductId().c_str());
        return kOpswatNotFound;
    }
    std::list<CPatchList> fresh;
    int32_t rc = m_luas->GetMissingPatches(*it->second, fresh);
    if (rc != 0) {
        LUAS_LOG(fn, "LUAS Error : <%d>", rc);
        return kOpswatNotFound;
    }
    filterBySeverity(fresh, minimumSeverity, all);
    filtered.swap(fresh);
    return kOpswatSuccess;
}

OpswatStatus COpswat::ArePatchesUpToDate(const CProduct& product, int32_t minimumSeverity) {
    static const char* fn = "COpswat::ArePatchesUpToDate";
    QX_LOG(QX_LOG_INFO, fn, "Checking for missing %s patches", severityLevel2str(minimumSeverity).c_str());
    std::list<CPatchList> filtered, all;
    OpswatStatus status = getMissingPatches(product, minimumSeverity, filtered, all);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Error in getting missing patches for product %s. Status : <%s>",
               product.ProductName().c_str(), OpswatStatus2Str(status));
        return status;
    }
    if (m_luas != nullptr) {
        LUAS_LOG(fn, "************** LUAS - ArePatchesUpToDate - Starts *****************");
        Clock::time_point start = Clock::now();
        std::list<CPatchList> luas_filtered, luas_all;
        if (getLuasMissingPatches(product, minimumSeverity, luas_filtered, luas_all) != kOpswatSuccess)
            LUAS_LOG(fn, "LUAS: Error in getting missing patches");
        else
            CLuAsStats(m_luasVersion).GetMissingPatchesInfo(&product, all, luas_all);
        LUAS_LOG(fn, "LUAS: LUAS Patches info: [%s]", patches_text("Count of LUAS Patches: ", luas_all).c_str());
        LUAS_LOG(fn, "LUAS: TP Patches info: [%s]", patches_text("Count of TP Patches: ", all).c_str());
        LUAS_LOG(fn, "************** LUAS - ArePatchesUpToDate - Ends *****************");
        LUAS_LOG(fn, "LUAS: Time taken for ArePatchesUpToDate %f ms", elapsed_ms(start));
    }
    return filtered.empty() ? kOpswatSuccess : kOpswatNotFound;
}

OpswatStatus COpswat::GetEncryptionStates(const CProduct& product, std::map<std::string, int32_t>& states) {
    states.clear();
    OpswatStatus status = m_plugin->GetEncryptedLocations(product, states);
    if (status != kOpswatSuccess)
        QX_LOG(QX_LOG_ERROR, "COpswat::GetEncryptionStates", "Failed to get encryption state for product %s. Error: %s",
               product.ProductName().c_str(), OpswatStatus2Str(status));
    return status;
}

// ---- applications ----

OpswatStatus COpswat::GetInstalledApplications(std::set<OpswatApplication>& out, bool withRunningProcesses,
                                               const std::set<int32_t>& categories, bool signatureRequired) {
    OpswatStatus status = m_plugin->GetInstalledApplications(out, withRunningProcesses, signatureRequired);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, "COpswat::GetInstalledApplications",
               "Unable to get any installed application. Status : <%s>", OpswatStatus2Str(status));
        return status;
    }
    if (categories.empty()) return kOpswatSuccess;
    std::set<OpswatApplication> kept;
    for (const OpswatApplication& app : out) {
        OpswatApplication copy = app;
        copy.m_categories.clear();
        for (int32_t c : app.m_categories)
            if (categories.count(c) != 0) copy.m_categories.insert(c);
        if (!copy.m_categories.empty()) kept.insert(std::move(copy));
    }
    out.swap(kept);
    return kOpswatSuccess;
}

OpswatStatus COpswat::GetApplicationsByProdID(std::list<OpswatApplication>& out, const std::string& productId) {
    static const char* fn = "COpswat::GetApplicationsByProdID";
    if (g_reloadOpswatApplications) {
        m_applications.clear();
        if (GetInstalledApplications(m_applications, true, {}, true) != kOpswatSuccess) return kOpswatGeneralError;
        g_reloadOpswatApplications = false;
    }
    bool found = false;
    for (const OpswatApplication& app : m_applications) {
        if (app.m_productId != productId) continue;
        QX_LOG(QX_LOG_DEBUG, fn, "Found Application with product id %s and version %s", productId.c_str(),
               app.m_version.c_str());
        out.push_back(app);
        found = true;
    }
    if (!found) QX_LOG(QX_LOG_INFO, fn, "Application with product id %s not found", productId.c_str());
    return kOpswatSuccess;
}

// ---- forwarded ----

OpswatStatus COpswat::ActivateGUI(const CProduct& product) { return m_plugin->ActivateGUI(product); }

OpswatStatus COpswat::GetVersion(std::string& out) { return m_plugin->GetVersion(out); }

OpswatStatus COpswat::GetRunningState(const OpswatApplication& application, bool* running) {
    return m_plugin->GetRunningState(application, running);
}

OpswatStatus COpswat::TerminateProcesses(const OpswatApplication& application) {
    return m_plugin->TerminateProcesses(application);
}

OpswatStatus COpswat::UninstallApplication(const OpswatApplication& application) {
    return m_plugin->UninstallApplication(application);
}

OpswatStatus COpswat::SetUSBBlockStatus(const std::string& devicePath) {
    return m_plugin->SetUSBBlockStatus(devicePath, true);
}

void COpswat::ReportRemedDataToPhoneHome(const std::list<CProduct*>& products) {
    for (const CProduct* p : products) {
        if (p == nullptr) continue;
        auto it = m_luasProducts.find(p->ProductId());
        if (it != m_luasProducts.end())
            CLuAsStats(m_luasVersion).ReportRemedInfo(it->second, kRemedCheckFailed, p->ProductId());
    }
}
