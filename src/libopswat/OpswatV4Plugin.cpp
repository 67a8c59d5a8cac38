#include "libopswat/OpswatV4Plugin.h"

#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/StoragePath.h"

namespace {

const char kLibraryName[] = "libwaapi.dll";

// Method ids of the SDK.
enum Method : int {
    kDetectProducts = 0,
    kGetProductVersion = 100,
    kGetRunningState = 101,
    kActivateGui = 102,
    kTerminateProcesses = 103,
    kGetAmState = 1000,
    kGetDefinitions = 1001,
    kUpdateDefinitions = 1003,
    kSetAmState = 1005,
    kGetFwState = 1007,
    kGetEncryptedLocations = 1009,
    kGetPmState = 1012,
    kGetMissingPatches = 1013,
    kInstallMissingPatches = 1014,
    kSetFwState = 1015,
    kSetPmState = 1021,
    kStartUsbDriver = 29010,
    kBlockUsb = 29015,
    kUninstallApplication = 40000,
    kDetectApplications = 100001,
};

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The SDK's product category as ours; 0 for one we do not track.
ProductCategory map_category(int sdk) {
    switch (sdk) {
        case 3: return kProductCategoryDE;
        case 5: return kProductCategoryAM;
        case 7: return kProductCategoryFW;
        case 12: return kProductCategoryPM;
        default: return kProductCategoryNone;
    }
}

// An application category number of the SDK as an index 0 to 14.
int32_t map_application_category(int sdk) {
    if (sdk >= 1 && sdk <= 9) return sdk - 1;
    if (sdk >= 11 && sdk <= 15) return sdk - 2;
    return 14;
}

int32_t map_severity(const char* text) {
    static const struct {
        const char* text;
        int32_t severity;
    } table[] = {{"low", kPatchSeverityLow},
                 {"moderate", kPatchSeverityModerate},
                 {"important", kPatchSeverityImportant},
                 {"critical", kPatchSeverityCritical},
                 {"not_available", kPatchSeverityNotFound}};
    for (const auto& row : table)
        if (std::strcmp(text, row.text) == 0) return row.severity;
    return kPatchSeverityUnknown;
}

int32_t map_encryption(const char* text) {
    static const struct {
        const char* text;
        int32_t state;
    } table[] = {{"unencrypted", kEncryptionUnencrypted},
                 {"partial", kEncryptionPartial},
                 {"encrypted", kEncryptionEncrypted},
                 {"suspended", kEncryptionSuspended}};
    for (const auto& row : table)
        if (std::strcmp(text, row.text) == 0) return row.state;
    return kEncryptionUnknown;
}

// The categories a detection asks for.
std::vector<int> detection_categories(ProductCategory category) {
    switch (category) {
        case kProductCategoryAM: return {5};
        case kProductCategoryPM: return {12};
        case kProductCategoryDE: return {3};
        case kProductCategoryFW: return {7};
        default: return qx_is_quixen_app() ? std::vector<int>{5, 7} : std::vector<int>{5, 7, 12, 3};
    }
}

std::string number_text(const cJSON* n) {
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(n->valuedouble));
    return buf;
}

// A "product" or "vendor" object: a numeric "id" and a text "name".
bool read_id_name(const cJSON* object, std::string& id, std::string& name) {
    const cJSON* i = cJSON_GetObjectItemCaseSensitive(object, "id");
    const cJSON* n = cJSON_GetObjectItemCaseSensitive(object, "name");
    if (!cJSON_IsObject(object) || !cJSON_IsNumber(i) || !cJSON_IsString(n)) return false;
    id = number_text(i);
    name = n->valuestring;
    return true;
}

const char* text_of(const cJSON* object, const char* member) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(object, member);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

}  // namespace

OpswatStatus COpswatV4Plugin::MapSdkResult(int32_t result) {
    if (result >= 0) return kOpswatSuccess;
    switch (result) {
        case -37:
        case -36:
        case -21:
        case -20: return kOpswatInvalidParameter;
        case -28: return kOpswatNotFound;
        case -22: return kOpswatAccessDenied;
        case -12:
        case -11: return kOpswatNoSupport;
        case -6:
        case -5: return kOpswatInitError;
        default: return kOpswatGeneralError;
    }
}

COpswatV4Plugin::COpswatV4Plugin(OpswatStatus* status) {
    static const char* fn = "COpswatV4Plugin::COpswatV4Plugin";
    OpswatStatus st = kOpswatGeneralError;
    std::string path = StoragePath::GetOpswatPathWithFileName(kStorageModuleLibraryFolder, kLibraryName);
    m_library = path.empty() ? nullptr : qx_dl_load_alt(path.c_str(), OPSWAT_SDK_SIGNER);
    if (m_library == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to load OPSWAT V4 binaries");
    } else if ((m_setup = reinterpret_cast<wa_api_setup_fn>(qx_dl_getfunc(m_library, "wa_api_setup"))) == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to get WAAPI_SETUP address");
    } else if ((m_invoke = reinterpret_cast<wa_api_invoke_fn>(qx_dl_getfunc(m_library, "wa_api_invoke"))) ==
               nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to get WAAPI_INVOKE address");
    } else if ((m_free = reinterpret_cast<wa_api_free_fn>(qx_dl_getfunc(m_library, "wa_api_free"))) == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to get WAAPI_FREE address");
    } else if ((m_teardown = reinterpret_cast<wa_api_teardown_fn>(qx_dl_getfunc(m_library, "wa_api_teardown"))) ==
               nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to get WAAPI_TEARDOWN address");
    } else {
        st = setupSdk();
    }
    // A library that is not set up is not torn down either.
    if (st != kOpswatSuccess && m_library != nullptr) {
        qx_dl_free(m_library);
        m_library = nullptr;
    }
    if (status != nullptr) *status = st;
}

COpswatV4Plugin::~COpswatV4Plugin() {
    if (m_library == nullptr) return;
    m_teardown();
    qx_dl_free(m_library);
}

OpswatStatus COpswatV4Plugin::setupSdk() {
    static const char* fn = "COpswatV4Plugin::setupSdk";
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: NULL == pRoot");
        return kOpswatGeneralError;
    }
    cJSON* config = cJSON_AddObjectToObject(root, "config");
    if (config == nullptr || !cJSON_AddFalseToObject(config, "enable_pretty_print") ||
        !cJSON_AddTrueToObject(config, "silent_mode") || !cJSON_AddTrueToObject(config, "driver_prevent_install")) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: NULL == pConfig");
        cJSON_Delete(root);
        return kOpswatGeneralError;
    }
    std::string answer;
    OpswatStatus status = invokeMethod(root, answer, m_setup);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
        return status;
    }
    // The set-up answer is read as a whole; a version that cannot be found
    // does not fail the set-up.
    JsonPtr doc(cJSON_Parse(answer.c_str()));
    const cJSON* configs = cJSON_GetObjectItemCaseSensitive(doc.get(), "configs");
    bool found = false;
    if (!cJSON_IsArray(configs)) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid Configurations array info in json");
    } else {
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, configs) {
            if (!cJSON_IsObject(item)) {
                QX_LOG(QX_LOG_ERROR, fn, "Invalid Configuration info in json");
                break;
            }
            const char* module = text_of(item, "module");
            if (module == nullptr) {
                QX_LOG(QX_LOG_ERROR, fn, "Invalid Module info in json");
                break;
            }
            if (std::strcmp(module, kLibraryName) != 0) continue;
            const char* version = text_of(item, "version");
            if (version == nullptr) {
                QX_LOG(QX_LOG_ERROR, fn, "Invalid version info in json");
                break;
            }
            m_sdkVersion = version;
            QX_LOG(QX_LOG_INFO, fn, "Opswat module: %s and its version: %s", module, version);
            found = true;
            break;
        }
    }
    if (!found) QX_LOG(QX_LOG_ERROR, fn, "Failed to get Opswat version");
    return kOpswatSuccess;
}

OpswatStatus COpswatV4Plugin::invokeMethod(cJSON* request, std::string& out, wa_api_invoke_fn entry) {
    static const char* fn = "COpswatV4Plugin::invokeMethod";
    if (entry == nullptr) entry = m_invoke;
    char* text = cJSON_PrintUnformatted(request);
    cJSON_Delete(request);
    if (text == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: NULL == szJsonIn");
        return kOpswatGeneralError;
    }
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn, "Json in as %s", text);
    std::u16string wide = Utf8ToWide(text);
    cJSON_free(text);

    char16_t* answer = nullptr;
    int32_t rc = entry(wide.c_str(), &answer);
    OpswatStatus status;
    if (answer == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: NULL == wszJsonOut");
        status = kOpswatGeneralError;
    } else {
        out = WideToUtf8(answer);
        if (rc < 0) {
            status = MapSdkResult(rc);
            QX_LOG_SENSITIVE(QX_LOG_ERROR, fn, "Failed with json out as %s", out.c_str());
            QX_LOG(QX_LOG_ERROR, fn, "Opswat returned error: %d and converted to: %d", rc, status);
        } else {
            QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn, "Json out as %s", out.c_str());
            status = kOpswatSuccess;
        }
    }
    m_free(answer);
    return status;
}

cJSON* COpswatV4Plugin::getObjectFromResultJson(const std::string& answer, const char* member) {
    static const char* fn = "COpswatV4Plugin::getObjectFromResultJson";
    JsonPtr root(cJSON_Parse(answer.c_str()));
    if (!root) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: NULL == pRoot");
        return nullptr;
    }
    cJSON* result = cJSON_GetObjectItemCaseSensitive(root.get(), "result");
    if (result == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: NULL == pRes");
        return nullptr;
    }
    return cJSON_DetachItemFromObjectCaseSensitive(result, member);
}

cJSON* COpswatV4Plugin::newRequest(int method, int32_t signature, cJSON** input, const char* function) {
    cJSON* root = cJSON_CreateObject();
    *input = root != nullptr ? cJSON_AddObjectToObject(root, "input") : nullptr;
    if (*input == nullptr || !cJSON_AddNumberToObject(*input, "method", method) ||
        (signature != -1 && !cJSON_AddNumberToObject(*input, "signature", signature))) {
        QX_LOG(QX_LOG_ERROR, function, "Failed in condition: (NULL == pRoot) || (NULL == pInput)");
        QX_LOG(QX_LOG_ERROR, function, "Failed to generate input json");
        cJSON_Delete(root);
        return nullptr;
    }
    return root;
}

OpswatStatus COpswatV4Plugin::simpleCall(int method, int32_t signature, const char* function) {
    cJSON* input = nullptr;
    cJSON* request = newRequest(method, signature, &input, function);
    if (request == nullptr) return kOpswatGeneralError;
    std::string answer;
    OpswatStatus status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) QX_LOG(QX_LOG_ERROR, function, "Failed in condition: opSuccess != status");
    return status;
}

OpswatStatus COpswatV4Plugin::GetAllProducts(std::list<CProduct*>& out, ProductCategory category) {
    static const char* fn = "COpswatV4Plugin::GetAllProducts";
    cJSON* input = nullptr;
    cJSON* request = newRequest(kDetectProducts, -1, &input, fn);
    if (request == nullptr) return kOpswatGeneralError;
    cJSON* categories = cJSON_AddArrayToObject(input, "categories");
    for (int c : detection_categories(category))
        if (categories == nullptr || !cJSON_AddItemToArray(categories, cJSON_CreateNumber(c))) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to generate input json");
            cJSON_Delete(request);
            return kOpswatGeneralError;
        }
    std::string answer;
    OpswatStatus status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
        return status;
    }

    JsonPtr detected(getObjectFromResultJson(answer, "detected_products"));
    if (!cJSON_IsArray(detected.get())) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid product array info in json");
        return kOpswatGeneralError;
    }
    // Nothing is handed out unless the whole answer reads.
    std::list<std::unique_ptr<CProduct>> records;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, detected.get()) {
        const char* error = nullptr;
        const cJSON* signature = cJSON_GetObjectItemCaseSensitive(item, "signature");
        const cJSON* cats = cJSON_GetObjectItemCaseSensitive(item, "categories");
        std::string product_id, product_name, vendor_id, vendor_name;
        if (!cJSON_IsObject(item))
            error = "Invalid product info in json";
        else if (!cJSON_IsNumber(signature))
            error = "Invalid signature info in json";
        else if (!read_id_name(cJSON_GetObjectItemCaseSensitive(item, "product"), product_id, product_name))
            error = "Invalid product info in json";
        else if (!read_id_name(cJSON_GetObjectItemCaseSensitive(item, "vendor"), vendor_id, vendor_name))
            error = "Invalid vendor info in json";
        else if (!cJSON_IsArray(cats))
            error = "Invalid categories array info in json";
        const cJSON* cat = nullptr;
        if (error == nullptr) cJSON_ArrayForEach(cat, cats) {
                if (!cJSON_IsNumber(cat)) {
                    error = "Invalid category info in json";
                    break;
                }
                ProductCategory mapped = map_category(cat->valueint);
                if (mapped == kProductCategoryNone) {
                    QX_LOG(QX_LOG_TRACE, fn, "Ignoring product category (%d) for (%s)", cat->valueint,
                           product_name.c_str());
                    continue;
                }
                std::unique_ptr<CProduct> p(mapped == kProductCategoryAM ? new CAntiMalwareProduct(mapped)
                                                                          : new CProduct(mapped));
                p->SetSignature(signature->valueint);
                p->SetProductId(product_id);
                p->SetProductName(product_name);
                p->SetVendorId(vendor_id);
                p->SetVendorName(vendor_name);
                QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn,
                                 "Type: %s, Product Id: %s, Product Name: %s, Signature: %d, Vendor Id: %s, "
                                 "Vendor Name: %s",
                                 ProductCategory2Str(mapped), product_id.c_str(), product_name.c_str(),
                                 signature->valueint, vendor_id.c_str(), vendor_name.c_str());
                records.push_back(std::move(p));
            }
        if (error != nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "%s", error);
            return kOpswatGeneralError;
        }
    }

    for (auto& record : records) {
        if (readVersion(*record) != kOpswatSuccess) QX_LOG(QX_LOG_ERROR, fn, "Failed to get version");
        if (auto* am = dynamic_cast<CAntiMalwareProduct*>(record.get())) {
            if (readDefinitions(*am) == kOpswatAccessDenied) {
                // Only the elevated process can read them: the check asks there.
                QX_LOG(QX_LOG_WARN, fn, "Failed to get definition state due to insufficient privileges");
                am->SetDefinitionDate(1);
                am->SetDefinitionVersion("_");
            }
        }
        out.push_back(record.release());
    }
    return kOpswatSuccess;
}

OpswatStatus COpswatV4Plugin::readVersion(CProduct& product) {
    static const char* fn = "COpswatV4Plugin::readVersion";
    cJSON* input = nullptr;
    cJSON* request = newRequest(kGetProductVersion, product.Signature(), &input, fn);
    if (request == nullptr) return kOpswatGeneralError;
    std::string answer;
    OpswatStatus status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
        return status;
    }
    JsonPtr version(getObjectFromResultJson(answer, "version"));
    if (!cJSON_IsString(version.get())) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid version info in json");
        return kOpswatGeneralError;
    }
    product.SetProductVersion(version->valuestring);
    QX_LOG(QX_LOG_DEBUG, fn, "Product Id: %s, Version: %s", product.ProductId().c_str(),
           product.ProductVersion().c_str());
    return kOpswatSuccess;
}

OpswatStatus COpswatV4Plugin::readDefinitions(CAntiMalwareProduct& product) {
    static const char* fn = "COpswatV4Plugin::readDefinitions";
    cJSON* input = nullptr;
    cJSON* request = newRequest(kGetDefinitions, product.Signature(), &input, fn);
    if (request == nullptr) return kOpswatGeneralError;
    std::string answer;
    OpswatStatus status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
        return status;
    }
    JsonPtr definitions(getObjectFromResultJson(answer, "definitions"));
    if (!cJSON_IsArray(definitions.get())) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid definitions array info in json");
        return kOpswatGeneralError;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, definitions.get()) {
        if (!cJSON_IsObject(item)) {
            QX_LOG(QX_LOG_ERROR, fn, "Invalid definitions info in json");
            return kOpswatGeneralError;
        }
        const char* version = text_of(item, "version");
        if (version == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "Invalid definition version info in json");
            return kOpswatGeneralError;
        }
        product.SetDefinitionVersion(version);
        const char* date = text_of(item, "source_time");
        if (date == nullptr || std::strcmp(date, "0") == 0) date = text_of(item, "last_update");
        if (date == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "Invalid definition date info in json");
            return kOpswatGeneralError;
        }
        product.SetDefinitionDate(std::strtoll(date, nullptr, 10));
        const char* type = text_of(item, "type");
        if (type == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "Invalid definition type info in json");
            return kOpswatGeneralError;
        }
        if (std::strcmp(type, "antimalware") == 0 || std::strcmp(type, "antivirus") == 0) break;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "Product Id: %s, DefVersion: %s, DefDate: %lu", product.ProductId().c_str(),
           product.DefinitionVersion().c_str(), static_cast<unsigned long>(product.DefinitionDate()));
    return kOpswatSuccess;
}

OpswatStatus COpswatV4Plugin::Update(const CProduct& product) {
    return simpleCall(kUpdateDefinitions, product.Signature(), "COpswatV4Plugin::Update");
}

OpswatStatus COpswatV4Plugin::ActivateGUI(const CProduct& product) {
    return simpleCall(kActivateGui, product.Signature(), "COpswatV4Plugin::ActivateGUI");
}

OpswatStatus COpswatV4Plugin::GetState(const CProduct& product, bool* enabled) {
    static const char* fn = "COpswatV4Plugin::GetState";
    int method;
    switch (product.Category()) {
        case kProductCategoryAM: method = kGetAmState; break;
        case kProductCategoryPM: method = kGetPmState; break;
        case kProductCategoryFW: method = kGetFwState; break;
        default:
            QX_LOG(QX_LOG_ERROR, fn, "Unknown method to get the state of Product type :(%s)",
                   ProductCategory2Str(product.Category()));
            return kOpswatGeneralError;
    }
    cJSON* input = nullptr;
    cJSON* request = newRequest(method, product.Signature(), &input, fn);
    if (request == nullptr) return kOpswatGeneralError;
    std::string answer;
    OpswatStatus status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
        return status;
    }
    JsonPtr value(getObjectFromResultJson(answer, "enabled"));
    if (!value) {
        QX_LOG(QX_LOG_ERROR, fn, "enabled tag missing in json");
        return kOpswatGeneralError;
    }
    if (cJSON_IsBool(value.get()) && enabled != nullptr) *enabled = cJSON_IsTrue(value.get());
    return kOpswatSuccess;
}

OpswatStatus COpswatV4Plugin::SetState(const CProduct& product, bool enable) {
    static const char* fn = "COpswatV4Plugin::SetState";
    int method;
    switch (product.Category()) {
        case kProductCategoryAM: method = kSetAmState; break;
        case kProductCategoryPM: method = kSetPmState; break;
        case kProductCategoryFW: method = kSetFwState; break;
        default:
            QX_LOG(QX_LOG_ERROR, fn, "Unknown method to set the state of Product type :(%s)",
                   ProductCategory2Str(product.Category()));
            return kOpswatGeneralError;
    }
    cJSON* input = nullptr;
    cJSON* request = newRequest(method, product.Signature(), &input, fn);
    if (request == nullptr) return kOpswatGeneralError;
    if (product.Category() != kProductCategoryAM &&
        !cJSON_AddStringToObject(input, "operation", enable ? "enable" : "disable")) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to generate input json");
        cJSON_Delete(request);
        return kOpswatGeneralError;
    }
    std::string answer;
    OpswatStatus status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
    return status;
}

OpswatStatus COpswatV4Plugin::GetMissingPatches(const CProduct& product, std::list<CPatchList>& out) {
    static const char* fn = "COpswatV4Plugin::GetMissingPatches";
    cJSON* input = nullptr;
    cJSON* request = newRequest(kGetMissingPatches, product.Signature(), &input, fn);
    if (request == nullptr) return kOpswatGeneralError;
    std::string answer;
    OpswatStatus status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
        return status;
    }
    JsonPtr patches(getObjectFromResultJson(answer, "patches"));
    if (!cJSON_IsArray(patches.get())) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid patch array info in json");
        return kOpswatGeneralError;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, patches.get()) {
        if (!cJSON_IsObject(item)) {
            QX_LOG(QX_LOG_ERROR, fn, "Invalid patch info in json");
            return kOpswatGeneralError;
        }
        CPatchList patch;
        const cJSON* member = nullptr;
        cJSON_ArrayForEach(member, item) {
            if (std::strcmp(member->string, "severity") == 0) {
                if (!cJSON_IsString(member)) {
                    QX_LOG(QX_LOG_ERROR, fn, "Invalid severity info in json");
                    return kOpswatGeneralError;
                }
                patch.m_severity = map_severity(member->valuestring);
            } else if (std::strcmp(member->string, "kb_id") == 0) {
                if (!cJSON_IsString(member)) {
                    QX_LOG(QX_LOG_ERROR, fn, "Invalid KBID in json");
                    return kOpswatGeneralError;
                }
                patch.m_attributes["kb_id"] = member->valuestring;
            } else if (cJSON_IsString(member)) {
                patch.m_attributes[member->string] = member->valuestring;
            }
        }
        out.push_back(patch);
    }
    return kOpswatSuccess;
}

OpswatStatus COpswatV4Plugin::InstallMissingPatches(const CProduct& product, const std::list<CPatchList>& patches) {
    static const char* fn = "COpswatV4Plugin::InstallMissingPatches";
    cJSON* input = nullptr;
    cJSON* request = newRequest(kInstallMissingPatches, product.Signature(), &input, fn);
    if (request == nullptr) return kOpswatGeneralError;
    cJSON* array = cJSON_AddArrayToObject(input, "patches");
    if (array == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: NULL == pPatchArr");
        cJSON_Delete(request);
        return kOpswatGeneralError;
    }
    for (const CPatchList& patch : patches) {
        cJSON* object = cJSON_CreateObject();
        bool built = object != nullptr && cJSON_AddItemToArray(array, object);
        if (!built) cJSON_Delete(object);  // not the array's
        for (auto it = patch.m_attributes.begin(); built && it != patch.m_attributes.end(); ++it)
            built = cJSON_AddStringToObject(object, it->first.c_str(), it->second.c_str()) != nullptr;
        if (!built) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: NULL == pPatch");
            cJSON_Delete(request);
            return kOpswatGeneralError;
        }
    }
    std::string answer;
    OpswatStatus status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
    return status;
}

OpswatStatus COpswatV4Plugin::GetEncryptedLocations(const CProduct& product, std::map<std::string, int32_t>& out) {
    static const char* fn = "COpswatV4Plugin::GetEncryptedLocations";
    cJSON* input = nullptr;
    cJSON* request = newRequest(kGetEncryptedLocations, product.Signature(), &input, fn);
    if (request == nullptr) return kOpswatGeneralError;
    std::string answer;
    OpswatStatus status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
        return status;
    }
    JsonPtr locations(getObjectFromResultJson(answer, "locations"));
    if (!cJSON_IsArray(locations.get())) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid Locations array info in json");
        return kOpswatGeneralError;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, locations.get()) {
        if (!cJSON_IsObject(item)) {
            QX_LOG(QX_LOG_ERROR, fn, "Invalid Location info in json");
            return kOpswatGeneralError;
        }
        const char* path = text_of(item, "path");
        if (path == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "Invalid path info in json");
            return kOpswatGeneralError;
        }
        const char* state = text_of(item, "state");
        if (state == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "Invalid state info in json");
            return kOpswatGeneralError;
        }
        out[path] = map_encryption(state);
    }
    return kOpswatSuccess;
}

OpswatStatus COpswatV4Plugin::SetUSBBlockStatus(const std::string& path, bool block) {
    static const char* fn = "COpswatV4Plugin::SetUSBBlockStatus";
    OpswatStatus status = simpleCall(kStartUsbDriver, -1, fn);
    if (status != kOpswatSuccess) return status;
    cJSON* input = nullptr;
    cJSON* request = newRequest(kBlockUsb, -1, &input, fn);
    if (request == nullptr) return kOpswatGeneralError;
    if (!cJSON_AddBoolToObject(input, "enable", block) ||
        (!path.empty() && !cJSON_AddStringToObject(input, "path", path.c_str()))) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to generate input json");
        cJSON_Delete(request);
        return kOpswatGeneralError;
    }
    std::string answer;
    status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
    return status;
}

OpswatStatus COpswatV4Plugin::GetVersion(std::string& out) {
    out = m_sdkVersion;
    return kOpswatSuccess;
}

OpswatStatus COpswatV4Plugin::GetInstalledApplications(std::set<OpswatApplication>& out, bool withRunningProcesses,
                                                       bool signatureRequired) {
    static const char* fn = "COpswatV4Plugin::GetInstalledApplications";
    cJSON* input = nullptr;
    cJSON* request = newRequest(kDetectApplications, -1, &input, fn);
    if (request == nullptr) return kOpswatGeneralError;
    if (!withRunningProcesses && !cJSON_AddFalseToObject(input, "running_processes")) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to generate input json");
        cJSON_Delete(request);
        return kOpswatGeneralError;
    }
    std::string answer;
    OpswatStatus status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
        return status;
    }
    JsonPtr detected(getObjectFromResultJson(answer, "detected_products"));
    if (!cJSON_IsArray(detected.get())) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid application array info in json");
        return kOpswatGeneralError;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, detected.get()) {
        if (!cJSON_IsObject(item)) {
            QX_LOG(QX_LOG_ERROR, fn, "Invalid application info in json");
            return kOpswatGeneralError;
        }
        OpswatApplication app;
        const cJSON* signature = cJSON_GetObjectItemCaseSensitive(item, "signature");
        if (cJSON_IsNumber(signature))
            app.m_signature = signature->valueint;
        else if (signatureRequired)
            continue;
        const char* version = text_of(item, "version");
        if (version == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "Invalid version info in json");
            return kOpswatGeneralError;
        }
        app.m_version = version;
        std::string ignored;
        read_id_name(cJSON_GetObjectItemCaseSensitive(item, "product"), app.m_productId, app.m_productName);
        read_id_name(cJSON_GetObjectItemCaseSensitive(item, "vendor"), ignored, app.m_vendorName);

        const cJSON* member = nullptr;
        if (const cJSON* cats = cJSON_GetObjectItemCaseSensitive(item, "categories")) {
            if (!cJSON_IsArray(cats)) {
                QX_LOG(QX_LOG_ERROR, fn, "Invalid category info in json");
                return kOpswatGeneralError;
            }
            cJSON_ArrayForEach(member, cats) {
                if (!cJSON_IsNumber(member)) {
                    QX_LOG(QX_LOG_ERROR, fn, "Invalid category info in json");
                    return kOpswatGeneralError;
                }
                app.m_categories.insert(map_application_category(member->valueint));
            }
        }
        if (app.m_categories.empty()) app.m_categories.insert(14);
        if (const cJSON* dirs = cJSON_GetObjectItemCaseSensitive(item, "install_directories")) {
            bool valid = cJSON_IsArray(dirs);
            if (valid) cJSON_ArrayForEach(member, dirs) {
                    if (!cJSON_IsString(member)) {
                        valid = false;
                        break;
                    }
                    app.m_installDirectories.emplace_back(member->valuestring);
                }
            if (!valid) {
                QX_LOG(QX_LOG_ERROR, fn, "Invalid directory info in json");
                return kOpswatGeneralError;
            }
        }
        if (const cJSON* procs = cJSON_GetObjectItemCaseSensitive(item, "running_processes")) {
            bool valid = cJSON_IsArray(procs);
            if (valid) cJSON_ArrayForEach(member, procs) {
                    const cJSON* pid = cJSON_GetObjectItemCaseSensitive(member, "process_id");
                    const char* file = text_of(member, "file_path");
                    if (!cJSON_IsObject(member) || !cJSON_IsNumber(pid) || file == nullptr) {
                        valid = false;
                        break;
                    }
                    app.m_processes.emplace(pid->valueint, file);
                }
            if (!valid) {
                QX_LOG(QX_LOG_ERROR, fn, "Invalid process info in json");
                return kOpswatGeneralError;
            }
        }
        out.insert(app);
    }
    return kOpswatSuccess;
}

OpswatStatus COpswatV4Plugin::UninstallApplication(const OpswatApplication& application) {
    static const char* fn = "COpswatV4Plugin::UninstallApplication";
    cJSON* input = nullptr;
    cJSON* request = newRequest(kUninstallApplication, application.m_signature, &input, fn);
    if (request == nullptr) return kOpswatGeneralError;
    if (!cJSON_AddStringToObject(input, "type", "auto")) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to generate input json");
        cJSON_Delete(request);
        return kOpswatGeneralError;
    }
    std::string answer;
    OpswatStatus status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
    return status;
}

OpswatStatus COpswatV4Plugin::TerminateProcesses(const OpswatApplication& application) {
    return simpleCall(kTerminateProcesses, application.m_signature, "COpswatV4Plugin::TerminateProcesses");
}

OpswatStatus COpswatV4Plugin::GetRunningState(const OpswatApplication& application, bool* running) {
    static const char* fn = "COpswatV4Plugin::GetRunningState";
    cJSON* input = nullptr;
    cJSON* request = newRequest(kGetRunningState, application.m_signature, &input, fn);
    if (request == nullptr) return kOpswatGeneralError;
    std::string answer;
    OpswatStatus status = invokeMethod(request, answer);
    if (status != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed in condition: opSuccess != status");
        return status;
    }
    JsonPtr value(getObjectFromResultJson(answer, "running"));
    if (!value) {
        QX_LOG(QX_LOG_ERROR, fn, "running key missing in json");
        return kOpswatGeneralError;
    }
    if (cJSON_IsBool(value.get()) && running != nullptr) *running = cJSON_IsTrue(value.get());
    return kOpswatSuccess;
}
