#include "libopswat/OpswatV3Plugin.h"

#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/StoragePath.h"

namespace {

const char kLibraryName[] = "OESISCore.dll";

const char16_t kInterfaceId[] = u"Security Interface ID";
const char16_t kProductId[] = u"Product ID";
const char16_t kProductVersion[] = u"Product version";
const char16_t kIsEnabled[] = u"ISENABLED";
const char16_t kStatusLevel[] = u"STATUSLEVEL";
const char16_t kSeverity[] = u"SEVERITY";
const char16_t kTitle[] = u"TITLE";
const char16_t kKbArticle[] = u"KBARTICLEID";
const char16_t kVendorId[] = u"Vendor ID";
const char16_t kEncryptedLocation[] = u"ENCRYPTEDLOCATION";
const char16_t kEncryptionState[] = u"ENCRYPTIONSTATE";
const char16_t kValue[] = u"";  // a property's own value

// Interface and method numbers of the SDK.
constexpr int kNoInterface = -1;
constexpr int kDetect = 115;
constexpr int kProductName = 103;
constexpr int kVendorName = 110;
constexpr int kVendorIdMethod = 126;
constexpr int kDefinitionInterface = 10;
constexpr int kDefinitionVersion = 1;
constexpr int kDefinitionDate = 3;
constexpr int kGeneralInterface = 0;
constexpr int kUpdate = 5;
constexpr int kActivateGui = 9;
constexpr int kPatchInterface = 12;
constexpr int kGetState = 4;
constexpr int kSetState = 5;
constexpr int kMissingPatches = 8;
constexpr int kInstallPatches = 9;
constexpr int kEncryptionInterface = 4;
constexpr int kLocations = 6;
constexpr int kLocationState = 3;

ProductCategory map_category(int sdk) {
    switch (sdk) {
        case 9: return kProductCategoryAV;
        case 10: return kProductCategoryAS;
        case 12: return kProductCategoryPM;
        case 4: return kProductCategoryDE;
        default: return kProductCategoryNone;
    }
}

std::vector<int> detection_categories(ProductCategory category) {
    switch (category) {
        case kProductCategoryAV: return {9};
        case kProductCategoryAS: return {10};
        case kProductCategoryPM: return {12};
        case kProductCategoryDE: return {4};
        default: return {9, 10, 12, 4};
    }
}

int32_t map_severity(int64_t sdk) {
    switch (sdk) {
        case -2: return kPatchSeverityNotFound;
        case 0: return kPatchSeverityLow;
        case 1: return kPatchSeverityModerate;
        case 2: return kPatchSeverityImportant;
        case 3: return kPatchSeverityCritical;
        default: return kPatchSeverityUnknown;
    }
}

int32_t map_encryption(int64_t sdk) {
    switch (sdk) {
        case 0: return kEncryptionUnencrypted;
        case 1: return kEncryptionPartial;
        case 2: return kEncryptionEncrypted;
        case 5: return kEncryptionSuspended;
        default: return kEncryptionUnknown;
    }
}

std::string decimal(int64_t n) {
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRId64, n);
    return buf;
}

// The product id text as the SDK's number: 0 for none or a text that is not one.
int32_t product_number(const CProduct* product) {
    if (product == nullptr || product->ProductId().empty()) return 0;
    char* end = nullptr;
    long n = std::strtol(product->ProductId().c_str(), &end, 10);
    return *end == '\0' ? static_cast<int32_t>(n) : 0;
}

}  // namespace

OpswatStatus COpswatV3Plugin::MapSdkResult(int32_t result) {
    if (result >= 0) return kOpswatSuccess;
    switch (result) {
        case -35:
        case -3: return kOpswatInvalidParameter;
        case -32: return kOpswatAccessDenied;
        case -30:
        case -2: return kOpswatNoSupport;
        case -15:
        case -12: return kOpswatInitError;
        case -6: return kOpswatNotFound;
        default: return kOpswatGeneralError;
    }
}

COpswatV3Plugin::COpswatV3Plugin(OpswatStatus* status) {
    OpswatStatus st = loadLibrary();
    if (status != nullptr) *status = st;
}

OpswatStatus COpswatV3Plugin::loadLibrary() {
    static const char* fn = "COpswatV3Plugin::COpswatV3Plugin";
    std::string path = StoragePath::GetOpswatPathWithFileName(kStorageModuleLibraryFolder, kLibraryName);
    m_library = path.empty() ? nullptr : qx_dl_load_alt(path.c_str(), OPSWAT_SDK_SIGNER);
    if (m_library == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to load OPSWAT V3 binaries");
        return kOpswatGeneralError;
    }
    auto init = reinterpret_cast<OESIS_Init_fn>(qx_dl_getfunc(m_library, "OESIS_Init"));
    if (init == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to get OESIS_INIT address");
        return kOpswatGeneralError;
    }
    m_deinit = reinterpret_cast<OESIS_Deinit_fn>(qx_dl_getfunc(m_library, "OESIS_Deinit"));
    if (m_deinit == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to get OESIS_DEINIT address");
        return kOpswatGeneralError;
    }
    int32_t rc = init();
    if (rc < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in Init with rc %d", rc);
        return kOpswatGeneralError;
    }
    m_initialised = true;
    struct Entry {
        const char* name;
        void** slot;
        const char* failure;
    } entries[] = {
        {"OESIS_NoStlInvokeMethod", reinterpret_cast<void**>(&m_invoke), "failed to get OESIS_NOSTLINVOKE address"},
        {"OESIS_NoStlGetErrorDescription", reinterpret_cast<void**>(&m_errorDescription),
         "failed to get OESIS_NOSTLGETERRORDESCRIPTION address"},
        {"OESIS_CreateTypeProperty", reinterpret_cast<void**>(&m_createProperty),
         "failed to get OESIS_CREATEPROP address"},
        {"OESIS_FreeTypeProperty", reinterpret_cast<void**>(&m_freeProperty), "failed to get OESIS_FREEPROP address"},
        {"OESIS_CreateTypeTime", reinterpret_cast<void**>(&m_createTime), "failed to get OESIS_CREATETIME address"},
        {"OESIS_FreeTypeTime", reinterpret_cast<void**>(&m_freeTime), "failed to get OESIS_FREETIME address"},
        {"OESIS_FreeTypeChar", reinterpret_cast<void**>(&m_freeChar), "failed to get OESIS_FREETYPECHAR address"},
    };
    for (const Entry& e : entries) {
        *e.slot = qx_dl_getfunc(m_library, e.name);
        if (*e.slot == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "%s", e.failure);
            return kOpswatGeneralError;
        }
    }
    if ((rc = m_createProperty(&m_in)) < 0) {
        m_in = nullptr;
        QX_LOG(QX_LOG_ERROR, fn, "Failed to create in property rc %d", rc);
        return kOpswatGeneralError;
    }
    if ((rc = m_createProperty(&m_out)) < 0) {
        m_out = nullptr;
        QX_LOG(QX_LOG_ERROR, fn, "Failed to create out property rc %d", rc);
        return kOpswatGeneralError;
    }
    return kOpswatSuccess;
}

COpswatV3Plugin::~COpswatV3Plugin() {
    if (m_library == nullptr) return;
    if (m_freeProperty != nullptr) {
        if (m_in != nullptr) m_freeProperty(m_in);
        if (m_out != nullptr) m_freeProperty(m_out);
    }
    if (m_initialised) m_deinit();
    qx_dl_free(m_library);
}

OpswatStatus COpswatV3Plugin::invoke(const CProduct* product, int interfaceId, int methodId, OesisProperty* in,
                                     OesisProperty* out) {
    static const char* fn = "COpswatV3Plugin::invoke";
    int32_t id = product_number(product);
    const std::string version = product != nullptr ? product->ProductVersion() : std::string();
    QX_LOG(QX_LOG_TRACE, fn, "OESIS Invoke Prod Id: %d, Version: %s, Interface: %d, Method: %d", id,
           version.c_str(), interfaceId, methodId);
    int32_t rc = m_invoke(id, interfaceId, methodId, Utf8ToWide(version).c_str(), in, out, 0);
    if (rc >= 0) return kOpswatSuccess;
    OpswatStatus status = MapSdkResult(rc);
    char16_t* description = nullptr;
    std::string text = "failed to get error description";
    if (m_errorDescription(rc, &description) >= 0 && description != nullptr) text = WideToUtf8(description);
    if (description != nullptr) m_freeChar(description);
    QX_LOG(QX_LOG_ERROR, fn, "Opswat returned error: %d, %s and converted to: %d", rc, text.c_str(), status);
    return status;
}

OesisProperty* COpswatV3Plugin::newProperty(const char* failure, OpswatStatus* status) {
    OesisProperty* p = nullptr;
    int32_t rc = m_createProperty(&p);
    if (rc < 0 || p == nullptr) {
        QX_LOG(QX_LOG_ERROR, "COpswatV3Plugin::newProperty", failure, rc);
        if (status != nullptr) *status = rc < 0 ? MapSdkResult(rc) : kOpswatGeneralError;
        return nullptr;
    }
    return p;
}

void COpswatV3Plugin::freeProperty(OesisProperty* p) {
    if (p != nullptr) m_freeProperty(p);
}

bool COpswatV3Plugin::getText(const OesisProperty* p, const char16_t* key, std::string& out) {
    char16_t* value = nullptr;
    if (p->ops->GetText(p, key, &value) < 0 || value == nullptr) return false;
    out = WideToUtf8(value);
    m_freeChar(value);
    return true;
}

bool COpswatV3Plugin::getNumber(const OesisProperty* p, const char16_t* key, int64_t& out) {
    return p->ops->GetNumber(p, key, &out) >= 0;
}

OpswatStatus COpswatV3Plugin::GetAllProducts(std::list<CProduct*>& out, ProductCategory category) {
    static const char* fn = "COpswatV3Plugin::GetAllProducts";
    OpswatStatus status = kOpswatSuccess;
    OesisProperty* info = newProperty("Failed to create info property rc %d", &status);
    if (info == nullptr) return status;
    for (int sdk : detection_categories(category)) {
        info->ops->Clear(info);
        info->ops->SetNumber(info, kInterfaceId, sdk);
        status = invoke(nullptr, kNoInterface, kDetect, info, m_out);
        if (status != kOpswatSuccess) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
            freeProperty(info);
            return status;
        }
        // The entries are read off before the information calls replace the answer.
        int32_t count = 0;
        std::vector<std::pair<int64_t, std::string>> entries;
        bool read = m_out->ops->GetEntryCount(m_out, &count) >= 0;
        for (int32_t i = 0; read && i < count; ++i) {
            OesisProperty* entry = nullptr;
            read = m_out->ops->GetEntry(m_out, i, &entry) >= 0 && entry != nullptr;
            if (!read) break;
            int64_t id = 0;
            std::string version;
            getNumber(entry, kProductId, id);
            getText(entry, kProductVersion, version);
            entries.emplace_back(id, version);
            freeProperty(entry);
        }
        if (!read) {
            // What was found in the earlier categories is handed out.
            QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: OESIS_FAILED(oiRC)");
            freeProperty(info);
            return kOpswatSuccess;
        }
        ProductCategory mapped = map_category(sdk);
        for (const auto& [id, version] : entries) {
            CProduct* p = mapped == kProductCategoryAV || mapped == kProductCategoryAS ? new CAntiMalwareProduct(mapped)
                                                                                        : new CProduct(mapped);
            p->SetProductId(decimal(id));
            p->SetProductVersion(version);
            if (readProductInfo(*p, id, info) != kOpswatSuccess)
                QX_LOG(QX_LOG_ERROR, fn, "Failed to update product info for id=%d", static_cast<int>(id));
            QX_LOG(QX_LOG_DEBUG, fn, "Product Id: %d, Name: %s, VendorId %s, VendorName: %s", static_cast<int>(id),
                   p->ProductName().c_str(), p->VendorId().c_str(), p->VendorName().c_str());
            if (auto* am = dynamic_cast<CAntiMalwareProduct*>(p)) {
                if (readDefinitionState(*am) == kOpswatAccessDenied) {
                    QX_LOG(QX_LOG_WARN, fn, "Failed to get definition state due to insufficient privileges");
                    am->SetDefinitionDate(1);
                    am->SetDefinitionVersion("_");
                }
            }
            out.push_back(p);
        }
    }
    freeProperty(info);
    return kOpswatSuccess;
}

OpswatStatus COpswatV3Plugin::readProductInfo(CProduct& product, int64_t id, OesisProperty* info) {
    info->ops->Clear(info);
    info->ops->SetNumber(info, kProductId, id);
    std::string text;
    OpswatStatus status = invoke(&product, kNoInterface, kProductName, info, m_out);
    if (status != kOpswatSuccess) return status;
    if (!getText(m_out, kValue, text)) return kOpswatGeneralError;
    product.SetProductName(text);
    if ((status = invoke(&product, kNoInterface, kVendorName, info, m_out)) != kOpswatSuccess) return status;
    if (!getText(m_out, kValue, text)) return kOpswatGeneralError;
    product.SetVendorName(text);
    if ((status = invoke(&product, kNoInterface, kVendorIdMethod, info, m_out)) != kOpswatSuccess) return status;
    int64_t vendor = 0;
    if (!getNumber(m_out, kVendorId, vendor)) return kOpswatGeneralError;
    product.SetVendorId(decimal(vendor));
    return kOpswatSuccess;
}

OpswatStatus COpswatV3Plugin::readDefinitionState(CAntiMalwareProduct& product) {
    static const char* fn = "COpswatV3Plugin::readDefinitionState";
    OpswatStatus status = kOpswatSuccess;
    OesisProperty* answer = newProperty("Failed to create opswat property rc %d", &status);
    if (answer == nullptr) return status;
    std::string version;
    status = invoke(&product, kDefinitionInterface, kDefinitionVersion, nullptr, answer);
    if (status == kOpswatSuccess && !getText(answer, kValue, version)) status = kOpswatGeneralError;
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to get definition version");
        freeProperty(answer);
        return status;
    }
    product.SetDefinitionVersion(version);

    OesisTime* time = nullptr;
    int32_t rc = m_createTime(&time);
    if (rc < 0 || time == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to create opswat time rc %d", rc);
        freeProperty(answer);
        return rc < 0 ? MapSdkResult(rc) : kOpswatGeneralError;
    }
    status = invoke(&product, kDefinitionInterface, kDefinitionDate, nullptr, answer);
    if (status == kOpswatSuccess && answer->ops->GetTime(answer, kValue, time) < 0) status = kOpswatGeneralError;
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to get definition date");
    } else {
        // The SDK's calendar fields are local time.
        struct tm t {};
        t.tm_year = time->year - 1900;
        t.tm_mon = time->month - 1;
        t.tm_mday = time->day;
        t.tm_hour = time->hour;
        t.tm_min = time->minute;
        t.tm_sec = time->second;
        t.tm_isdst = -1;
        product.SetDefinitionDate(static_cast<int64_t>(mktime(&t)));
        QX_LOG(QX_LOG_DEBUG, fn, "Product Id: %s, DefVersion: %s, DefDate: %lu", product.ProductId().c_str(),
               product.DefinitionVersion().c_str(), static_cast<unsigned long>(product.DefinitionDate()));
    }
    m_freeTime(time);
    freeProperty(answer);
    return status;
}

OpswatStatus COpswatV3Plugin::Update(const CProduct& product) {
    return invoke(&product, kGeneralInterface, kUpdate, nullptr, m_out);
}

OpswatStatus COpswatV3Plugin::ActivateGUI(const CProduct& product) {
    return invoke(&product, kGeneralInterface, kActivateGui, nullptr, m_out);
}

OpswatStatus COpswatV3Plugin::GetState(const CProduct& product, bool* enabled) {
    OpswatStatus status = invoke(&product, kPatchInterface, kGetState, nullptr, m_out);
    if (status != kOpswatSuccess) return status;
    int64_t value = 0;
    if (!getNumber(m_out, kIsEnabled, value)) {
        QX_LOG(QX_LOG_ERROR, "COpswatV3Plugin::GetState", "enabled tag missing in output");
        return kOpswatGeneralError;
    }
    if (enabled != nullptr) *enabled = value != 0;
    return kOpswatSuccess;
}

OpswatStatus COpswatV3Plugin::SetState(const CProduct& product, bool enable) {
    m_in->ops->Clear(m_in);
    m_in->ops->SetNumber(m_in, kStatusLevel, enable ? 3 : 0);
    return invoke(&product, kPatchInterface, kSetState, m_in, m_out);
}

OpswatStatus COpswatV3Plugin::GetMissingPatches(const CProduct& product, std::list<CPatchList>& out) {
    static const char* fn = "COpswatV3Plugin::GetMissingPatches";
    OpswatStatus status = kOpswatSuccess;
    OesisProperty* request = newProperty("Failed to create patch info property rc %d", &status);
    if (request == nullptr) return status;
    status = invoke(&product, kPatchInterface, kMissingPatches, request, m_out);
    freeProperty(request);
    if (status != kOpswatSuccess) return status;
    int32_t count = 0;
    if (m_out->ops->GetEntryCount(m_out, &count) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to get missing patch count");
        return kOpswatGeneralError;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "Total %d missing patches found", count);
    for (int32_t i = 0; i < count; ++i) {
        OesisProperty* entry = nullptr;
        if (m_out->ops->GetEntry(m_out, i, &entry) < 0 || entry == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "failed to get missing patch count");
            return kOpswatGeneralError;
        }
        CPatchList patch;
        std::string kb, title;
        int64_t severity = 0;
        getText(entry, kKbArticle, kb);
        getText(entry, kTitle, title);
        bool has_severity = getNumber(entry, kSeverity, severity);
        freeProperty(entry);
        patch.m_attributes["kb_id"] = kb;
        patch.m_attributes["TITLE"] = title;
        patch.m_severity = has_severity ? map_severity(severity) : kPatchSeverityUnknown;
        QX_LOG(QX_LOG_DEBUG, fn, "kb_id = %s, title = %s, severity = %d", kb.c_str(), title.c_str(), patch.m_severity);
        out.push_back(patch);
    }
    return kOpswatSuccess;
}

OpswatStatus COpswatV3Plugin::InstallMissingPatches(const CProduct& product, const std::list<CPatchList>& patches) {
    static const char* fn = "COpswatV3Plugin::InstallMissingPatches";
    OpswatStatus status = kOpswatSuccess;
    OesisProperty* install = newProperty("Failed to create opswat property rc %d", &status);
    if (install == nullptr) return status;
    // The entries of the answer to the GetMissingPatches just before.
    int32_t count = 0;
    if (m_out->ops->GetEntryCount(m_out, &count) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to get missing patch count");
        freeProperty(install);
        return kOpswatGeneralError;
    }
    for (int32_t i = 0; i < count; ++i) {
        OesisProperty* entry = nullptr;
        int32_t rc = m_out->ops->GetEntry(m_out, i, &entry);
        if (rc < 0 || entry == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to create patch info property rc %d", rc);
            freeProperty(install);
            return rc < 0 ? MapSdkResult(rc) : kOpswatGeneralError;
        }
        std::string title;
        bool wanted = false;
        if (getText(entry, kTitle, title)) {
            for (const CPatchList& patch : patches) {
                auto it = patch.m_attributes.find("TITLE");
                wanted = wanted || (it != patch.m_attributes.end() && it->second == title);
            }
        }
        if (wanted) install->ops->AppendEntry(install, entry);
        freeProperty(entry);
    }
    status = invoke(&product, kPatchInterface, kInstallPatches, install, m_out);
    freeProperty(install);
    return status;
}

OpswatStatus COpswatV3Plugin::GetEncryptedLocations(const CProduct& product, std::map<std::string, int32_t>& out) {
    static const char* fn = "COpswatV3Plugin::GetEncryptedLocations";
    OpswatStatus status = invoke(&product, kEncryptionInterface, kLocations, nullptr, m_out);
    if (status != kOpswatSuccess) return status;
    int32_t count = 0;
    if (m_out->ops->GetEntryCount(m_out, &count) < 0) return kOpswatGeneralError;
    std::vector<std::string> paths;
    for (int32_t i = 0; i < count; ++i) {
        OesisProperty* entry = nullptr;
        if (m_out->ops->GetEntry(m_out, i, &entry) < 0 || entry == nullptr) return kOpswatGeneralError;
        std::string path;
        if (getText(entry, kEncryptedLocation, path)) paths.push_back(path);
        freeProperty(entry);
    }
    for (const std::string& path : paths) {
        m_in->ops->Clear(m_in);
        m_in->ops->SetText(m_in, kEncryptedLocation, Utf8ToWide(path).c_str());
        int64_t state = 0;
        status = invoke(&product, kEncryptionInterface, kLocationState, m_in, m_out);
        if (status == kOpswatSuccess && !getNumber(m_out, kEncryptionState, state)) status = kOpswatGeneralError;
        if (status != kOpswatSuccess) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to get encryption state for location %s, code = %d", path.c_str(),
                   status);
            continue;
        }
        out[path] = map_encryption(state);
    }
    return kOpswatSuccess;
}

OpswatStatus COpswatV3Plugin::SetUSBBlockStatus(const std::string& path, bool block) { return kOpswatNoSupport; }
