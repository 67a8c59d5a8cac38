// The plug-in over the newer SDK generation: libwaapi.dll from the
// compliance-module folder, spoken to in JSON requests that carry a numeric
// method id, whose answers are read from their "result" object.
#pragma once

#include <string>

#include "libopswat/IOpswatPlugin.h"
#include "libopswat/waapi_abi.h"

struct cJSON;

class COpswatV4Plugin : public IOpswatPlugin {
public:
    // *status: 0 once the library is loaded and the SDK set up, else the
    // failing step's status (1 when it has none of its own).
    explicit COpswatV4Plugin(OpswatStatus* status);
    ~COpswatV4Plugin() override;
    COpswatV4Plugin(const COpswatV4Plugin&) = delete;
    COpswatV4Plugin& operator=(const COpswatV4Plugin&) = delete;

    OpswatStatus GetAllProducts(std::list<CProduct*>& out, ProductCategory category) override;
    OpswatStatus Update(const CProduct& product) override;
    OpswatStatus GetState(const CProduct& product, bool* enabled) override;
    OpswatStatus SetState(const CProduct& product, bool enable) override;
    OpswatStatus ActivateGUI(const CProduct& product) override;
    OpswatStatus GetMissingPatches(const CProduct& product, std::list<CPatchList>& out) override;
    OpswatStatus InstallMissingPatches(const CProduct& product, const std::list<CPatchList>& patches) override;
    OpswatStatus GetEncryptedLocations(const CProduct& product, std::map<std::string, int32_t>& out) override;
    OpswatStatus SetUSBBlockStatus(const std::string& path, bool block) override;
    OpswatStatus GetVersion(std::string& out) override;
    OpswatStatus GetInstalledApplications(std::set<OpswatApplication>& out, bool withRunningProcesses,
                                          bool signatureRequired) override;
    OpswatStatus UninstallApplication(const OpswatApplication& application) override;
    OpswatStatus TerminateProcesses(const OpswatApplication& application) override;
    OpswatStatus GetRunningState(const OpswatApplication& application, bool* running) override;

    // An SDK result as a status: 0 for 0 and above.
    static OpswatStatus MapSdkResult(int32_t result);

private:
    OpswatStatus setupSdk();
    // Sends the request (and deletes it) through the entry point, the
    // invoke entry when none is given; out gets the answer text.
    OpswatStatus invokeMethod(cJSON* request, std::string& out, wa_api_invoke_fn entry = nullptr);
    // The member of the answer's "result", detached (the caller deletes it),
    // or null.
    cJSON* getObjectFromResultJson(const std::string& answer, const char* member);
    // {"input": {"method": m[, "signature": s]}}; signature -1 leaves it out.
    // Null (and the failure logged) when it cannot be made.
    cJSON* newRequest(int method, int32_t signature, cJSON** input, const char* function);
    // One request without extra members and without reading an answer.
    OpswatStatus simpleCall(int method, int32_t signature, const char* function);
    OpswatStatus readVersion(CProduct& product);
    OpswatStatus readDefinitions(CAntiMalwareProduct& product);

    void* m_library = nullptr;
    wa_api_setup_fn m_setup = nullptr;
    wa_api_invoke_fn m_invoke = nullptr;
    wa_api_free_fn m_free = nullptr;
    wa_api_teardown_fn m_teardown = nullptr;
    std::string m_sdkVersion;
};
