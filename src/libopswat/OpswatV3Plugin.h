// The plug-in over the older SDK generation: OESISCore.dll from the
// compliance-module folder, whose every operation is a call addressed by an
// interface and a method number with an input and an output property. The
// output property keeps the most recent answer until the next call, which
// InstallMissingPatches relies on: it must follow the GetMissingPatches of the
// same product.
#pragma once

#include <string>

#include "libopswat/IOpswatPlugin.h"
#include "libopswat/oesis_abi.h"

class COpswatV3Plugin : public IOpswatPlugin {
public:
    // *status: 0 once the library is loaded and initialised, else 1 (or the
    // failing property's status).
    explicit COpswatV3Plugin(OpswatStatus* status);
    ~COpswatV3Plugin() override;
    COpswatV3Plugin(const COpswatV3Plugin&) = delete;
    COpswatV3Plugin& operator=(const COpswatV3Plugin&) = delete;

    OpswatStatus GetAllProducts(std::list<CProduct*>& out, ProductCategory category) override;
    OpswatStatus Update(const CProduct& product) override;
    OpswatStatus GetState(const CProduct& product, bool* enabled) override;
    OpswatStatus SetState(const CProduct& product, bool enable) override;
    OpswatStatus ActivateGUI(const CProduct& product) override;
    OpswatStatus GetMissingPatches(const CProduct& product, std::list<CPatchList>& out) override;
    OpswatStatus InstallMissingPatches(const CProduct& product, const std::list<CPatchList>& patches) override;
    OpswatStatus GetEncryptedLocations(const CProduct& product, std::map<std::string, int32_t>& out) override;
    OpswatStatus SetUSBBlockStatus(const std::string& path, bool block) override;

    // A negative SDK result as a status; 0 for 0 and above.
    static OpswatStatus MapSdkResult(int32_t result);

private:
    OpswatStatus loadLibrary();
    // One call; a null product is the blank one (id 0, no version).
    OpswatStatus invoke(const CProduct* product, int interfaceId, int methodId, OesisProperty* in,
                        OesisProperty* out);
    OesisProperty* newProperty(const char* failure, OpswatStatus* status);
    void freeProperty(OesisProperty* p);
    bool getText(const OesisProperty* p, const char16_t* key, std::string& out);
    bool getNumber(const OesisProperty* p, const char16_t* key, int64_t& out);
    OpswatStatus readProductInfo(CProduct& product, int64_t id, OesisProperty* info);
    OpswatStatus readDefinitionState(CAntiMalwareProduct& product);

    void* m_library = nullptr;
    OESIS_Deinit_fn m_deinit = nullptr;
    OESIS_NoStlInvokeMethod_fn m_invoke = nullptr;
    OESIS_NoStlGetErrorDescription_fn m_errorDescription = nullptr;
    OESIS_CreateTypeProperty_fn m_createProperty = nullptr;
    OESIS_FreeTypeProperty_fn m_freeProperty = nullptr;
    OESIS_CreateTypeTime_fn m_createTime = nullptr;
    OESIS_FreeTypeTime_fn m_freeTime = nullptr;
    OESIS_FreeTypeChar_fn m_freeChar = nullptr;
    OesisProperty* m_in = nullptr;
    OesisProperty* m_out = nullptr;
    bool m_initialised = false;
};
