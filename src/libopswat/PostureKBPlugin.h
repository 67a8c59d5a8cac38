// The adapter to the product family's assessment library luas.dll (from the
// product's library folder, signed by the maker): products, states, updates
// and patches, exchanged as binary records. Results: 0, kLuasAdapterFailed,
// kLuasBufferTooSmall, kLuasNotSupported, or the library's own code.
#pragma once

#include <list>
#include <string>

#include "libopswat/Product.h"
#include "libopswat/luas_abi.h"

class CPostureKBPlugin {
public:
    // *status: 0 once the library is loaded and its required exports found;
    // otherwise kLuasAdapterFailed and nothing stays loaded.
    explicit CPostureKBPlugin(int32_t* status);
    ~CPostureKBPlugin();
    CPostureKBPlugin(const CPostureKBPlugin&) = delete;
    CPostureKBPlugin& operator=(const CPostureKBPlugin&) = delete;

    // The list is emptied first; the caller owns what is put in it.
    int32_t GetAllProducts(std::list<CProduct*>& out, ProductCategory category);
    // kind 1: the outside SDK's product id of a luas product id.
    int32_t GetId(int32_t kind, const std::string& id, std::string& out);
    int32_t GetVersion(std::string& out);
    int32_t GetState(const CProduct& product, bool* enabled);
    int32_t SetState(const CProduct& product, bool enable);
    int32_t Update(const CProduct& product);
    // The list is emptied first; patches arrive with severity 0.
    int32_t GetMissingPatches(const CProduct& product, std::list<CPatchList>& out);
    int32_t InstallMissingPatches(const CProduct& product, const std::list<CPatchList>& patches);

private:
    int32_t loadLibrary();

    void* m_library = nullptr;
    LuasGetAllProducts_fn m_getAllProducts = nullptr;
    LuasUpdate_fn m_update = nullptr;
    LuasGetState_fn m_getState = nullptr;
    LuasSetState_fn m_setState = nullptr;
    LuasInitializeLogger_fn m_initializeLogger = nullptr;
    LuasReleaseMem_fn m_releaseMem = nullptr;
    LuasGetID_fn m_getId = nullptr;
    LuasGetLUASVersion_fn m_getVersion = nullptr;
    LuasGetMissingPatches_fn m_getMissingPatches = nullptr;
    LuasInstallMissingPatches_fn m_installMissingPatches = nullptr;
};
