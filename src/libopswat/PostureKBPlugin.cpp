#include "libopswat/PostureKBPlugin.h"

#include <cstring>
#include <new>
#include <vector>

#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_log.h"
#include "libtavcommon/StoragePath.h"

// Every line of the assessment library's adapter goes out at the level of its own.
#define LUAS_LOG(fn, ...) QX_LOG(QX_LOG_VERBOSE, fn, __VA_ARGS__)

namespace {

const char kLibraryName[] = "luas.dll";

uint32_t block_length(const uint8_t* block) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(block[i]) << (8 * i);
    return v;
}

// The product's "CPROD" bytes into out; 0 or kLuasAdapterFailed.
int32_t serialize_product(const CProduct& product, std::vector<uint8_t>& out, const char* fn) {
    uint32_t size = product.GetSize();
    try {
        out.assign(size, 0);
    } catch (const std::bad_alloc&) {
        LUAS_LOG(fn, "LUAS: Could not allocate memory for serialization");
        return kLuasAdapterFailed;
    }
    if (product.Serialize(out.data(), &size) <= 0) {
        LUAS_LOG(fn, "LUAS: Failed to serialized the product");
        return kLuasAdapterFailed;
    }
    return 0;
}

// A text export asked with a 10-byte buffer first and, when the library says
// it is too small, once more with the size it asked for.
template <typename Call>
int32_t text_with_retry(Call call, std::string& out, const char* failure, const char* fn) {
    std::vector<char> buffer;
    int32_t size = 10;
    try {
        buffer.assign(static_cast<size_t>(size), '\0');
    } catch (const std::bad_alloc&) {
        LUAS_LOG(fn, "LUAS: Failed to allocate memory ");
        return kLuasAdapterFailed;
    }
    int32_t rc = call(&size, buffer.data());
    if (rc == kLuasBufferTooSmall) {
        bool allocated = false;
        if (size > 0) {
            try {
                buffer.assign(static_cast<size_t>(size), '\0');
                allocated = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (!allocated) {
            LUAS_LOG(fn, "LUAS: Failed to re-allocate memory ");
            return rc;
        }
        rc = call(&size, buffer.data());
    }
    if (rc != 0) {
        LUAS_LOG(fn, "%s", failure);
        return rc;
    }
    // The library's text, never read past our buffer.
    out.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return 0;
}

}  // namespace

CPostureKBPlugin::CPostureKBPlugin(int32_t* status) {
    int32_t st = loadLibrary();
    if (st != 0 && m_library != nullptr) {
        qx_dl_free(m_library);
        m_library = nullptr;
    }
    if (status != nullptr) *status = st;
}

CPostureKBPlugin::~CPostureKBPlugin() {
    if (m_library != nullptr) qx_dl_free(m_library);
}

int32_t CPostureKBPlugin::loadLibrary() {
    static const char* fn = "CPostureKBPlugin::CPostureKBPlugin";
    std::string path = StoragePath::GetLibPathWithFileName(kStorageModuleLibraryFolder, kLibraryName);
    m_library = path.empty() ? nullptr : qx_dl_load_alt(path.c_str(), QX_MAKER_SIGNER);
    if (m_library == nullptr) {
        LUAS_LOG(fn, "LUAS: failed to load binary");
        return kLuasAdapterFailed;
    }
    struct Entry {
        const char* name;
        void** slot;
    } required[] = {
        {"GetAllProducts", reinterpret_cast<void**>(&m_getAllProducts)},
        {"Update", reinterpret_cast<void**>(&m_update)},
        {"GetState", reinterpret_cast<void**>(&m_getState)},
        {"SetState", reinterpret_cast<void**>(&m_setState)},
        {"GetID", reinterpret_cast<void**>(&m_getId)},
        {"InitializeLogger", reinterpret_cast<void**>(&m_initializeLogger)},
        {"ReleaseMem", reinterpret_cast<void**>(&m_releaseMem)},
        {"GetLUASVersion", reinterpret_cast<void**>(&m_getVersion)},
    };
    for (const Entry& e : required) {
        *e.slot = qx_dl_getfunc(m_library, e.name);
        if (*e.slot == nullptr) {
            LUAS_LOG(fn, "LUAS: failed to get %s address", e.name);
            return kLuasAdapterFailed;
        }
    }
    // Libraries without the patch operations are still of use.
    m_getMissingPatches = reinterpret_cast<LuasGetMissingPatches_fn>(qx_dl_getfunc(m_library, "GetMissingPatches"));
    if (m_getMissingPatches == nullptr) LUAS_LOG(fn, "LUAS: failed to get GetMissingPatches address");
    m_installMissingPatches =
        reinterpret_cast<LuasInstallMissingPatches_fn>(qx_dl_getfunc(m_library, "InstallMissingPatches"));
    if (m_installMissingPatches == nullptr) LUAS_LOG(fn, "LUAS: failed to get InstallMissingPatches address");

    if (m_initializeLogger(&qx_log) != 0) LUAS_LOG(fn, "LUAS: Failed to initialize KB logger");
    return 0;
}

int32_t CPostureKBPlugin::GetAllProducts(std::list<CProduct*>& out, ProductCategory category) {
    static const char* fn = "CPostureKBPlugin::GetAllProducts";
    if (m_library == nullptr) return kLuasAdapterFailed;
    int32_t count = 0;
    uint8_t** records = nullptr;
    int32_t rc = m_getAllProducts(&count, &records, category);
    if (rc != 0) {
        LUAS_LOG(fn, "LUAS: Failed to get products");
        if (records != nullptr) m_releaseMem(count, &records);
        return rc;
    }
    out.clear();
    for (int32_t i = 0; records != nullptr && i < count; ++i) {
        const uint8_t* block = records[i];
        if (block == nullptr) {
            LUAS_LOG(fn, "LUAS: Failed to deserialize product");
            break;
        }
        uint32_t length = block_length(block);
        const uint8_t* bytes = block + 4;
        bool am = CProduct::PeekCategory(bytes, length) == kProductCategoryAM;
        CProduct* p = am ? new CAntiMalwareProduct(kProductCategoryAM) : new CProduct(kProductCategoryNone);
        if (p->Deserialize(bytes, length) == 0) {
            LUAS_LOG(fn, am ? "LUAS: Failed to deserialize AM product" : "LUAS: Failed to deserialize product");
            delete p;
            break;
        }
        out.push_back(p);
    }
    if (records != nullptr) m_releaseMem(count, &records);
    return 0;
}

int32_t CPostureKBPlugin::GetId(int32_t kind, const std::string& id, std::string& out) {
    if (m_library == nullptr) return kLuasAdapterFailed;
    return text_with_retry(
        [&](int32_t* size, char* buffer) {
            return m_getId(id.c_str(), static_cast<int32_t>(id.size()), kind, size, buffer);
        },
        out, "LUAS: Failed to invoke GetId", "CPostureKBPlugin::GetId");
}

int32_t CPostureKBPlugin::GetVersion(std::string& out) {
    if (m_library == nullptr) return kLuasAdapterFailed;
    return text_with_retry([&](int32_t* size, char* buffer) { return m_getVersion(size, buffer); }, out,
                           "LUAS: Failed to invoke GetLUASVersion", "CPostureKBPlugin::GetVersion");
}

int32_t CPostureKBPlugin::GetState(const CProduct& product, bool* enabled) {
    static const char* fn = "CPostureKBPlugin::GetState";
    if (m_library == nullptr) return kLuasAdapterFailed;
    std::vector<uint8_t> bytes;
    if (serialize_product(product, bytes, fn) != 0) return kLuasAdapterFailed;
    int32_t state = 0;
    int32_t rc = m_getState(bytes.data(), static_cast<int32_t>(bytes.size()), &state);
    if (rc != 0) {
        LUAS_LOG(fn, "LUAS: Failed to invoke GetState");
        return rc;
    }
    if (enabled != nullptr) *enabled = state == 1;
    return 0;
}

int32_t CPostureKBPlugin::SetState(const CProduct& product, bool enable) {
    static const char* fn = "CPostureKBPlugin::SetState";
    if (m_library == nullptr) return kLuasAdapterFailed;
    std::vector<uint8_t> bytes;
    if (serialize_product(product, bytes, fn) != 0) return kLuasAdapterFailed;
    int32_t rc = m_setState(bytes.data(), static_cast<int32_t>(bytes.size()), enable ? 1 : 0);
    if (rc != 0) LUAS_LOG(fn, "LUAS: Failed to invoke SetState");
    return rc;
}

int32_t CPostureKBPlugin::Update(const CProduct& product) {
    static const char* fn = "CPostureKBPlugin::Update";
    if (m_library == nullptr) return kLuasAdapterFailed;
    std::vector<uint8_t> bytes;
    if (serialize_product(product, bytes, fn) != 0) return kLuasAdapterFailed;
    int32_t rc = m_update(bytes.data(), static_cast<int32_t>(bytes.size()));
    if (rc != 0) LUAS_LOG(fn, "LUAS: Failed to invoke remediation");
    return rc;
}

int32_t CPostureKBPlugin::GetMissingPatches(const CProduct& product, std::list<CPatchList>& out) {
    static const char* fn = "CPostureKBPlugin::GetMissingPatches";
    if (m_getMissingPatches == nullptr) {
        LUAS_LOG(fn, "LUAS: Method Not supported");
        return kLuasNotSupported;
    }
    out.clear();
    std::vector<uint8_t> bytes;
    if (serialize_product(product, bytes, fn) != 0) return kLuasAdapterFailed;
    int32_t count = 0;
    uint8_t** records = nullptr;
    int32_t rc = m_getMissingPatches(bytes.data(), static_cast<int32_t>(bytes.size()), &count, &records);
    if (rc != 0) {
        LUAS_LOG(fn, "LUAS: Failed to get patches");
        // An array handed out with a failure is still the library's to free.
        if (records != nullptr) m_releaseMem(count, &records);
        return rc;
    }
    LUAS_LOG(fn, "LUAS: Discovered %d patches", count);
    for (int32_t i = 0; records != nullptr && i < count; ++i) {
        CPatchList patch;
        const uint8_t* block = records[i];
        if (block == nullptr || patch.Deserialize(block + 4, block_length(block)) == 0) {
            LUAS_LOG(fn, "LUAS: Failed to deserialize patch - ret[%d]", 0);
            break;
        }
        out.push_back(patch);
    }
    if (records != nullptr) m_releaseMem(count, &records);
    return 0;
}

int32_t CPostureKBPlugin::InstallMissingPatches(const CProduct& product, const std::list<CPatchList>& patches) {
    static const char* fn = "CPostureKBPlugin::InstallMissingPatches";
    if (m_installMissingPatches == nullptr) {
        LUAS_LOG(fn, "LUAS: Method Not supported");
        return kLuasNotSupported;
    }
    std::vector<uint8_t> bytes;
    if (serialize_product(product, bytes, fn) != 0) return kLuasAdapterFailed;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint8_t*> array;
    try {
        blocks.reserve(patches.size());
        array.reserve(patches.size());
    } catch (const std::bad_alloc&) {
        LUAS_LOG(fn, "LUAS: Could not allocate memory for patchList serialization");
        return kLuasAdapterFailed;
    }
    for (const CPatchList& patch : patches) {
        uint32_t size = 0;
        if (patch.Serialize(nullptr, &size) != 0) {
            LUAS_LOG(fn, "LUAS: Serialization failed for patch with unknown error");
            return kLuasAdapterFailed;
        }
        std::vector<uint8_t> block;
        try {
            block.assign(4 + static_cast<size_t>(size), 0);
        } catch (const std::bad_alloc&) {
            LUAS_LOG(fn, "LUAS: Could not allocate memory for patchList serialization");
            return kLuasAdapterFailed;
        }
        for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(size >> (8 * i));
        if (patch.Serialize(block.data() + 4, &size) <= 0) {
            LUAS_LOG(fn, "LUAS: Serialization failed for patch");
            return kLuasAdapterFailed;
        }
        blocks.push_back(std::move(block));
        array.push_back(blocks.back().data());
    }
    int32_t rc = m_installMissingPatches(bytes.data(), static_cast<int32_t>(bytes.size()),
                                         static_cast<int32_t>(array.size()), array.data());
    if (rc != 0) LUAS_LOG(fn, "LUAS: Failed to install patches");
    return rc;
}
