// The one object through which the posture engine asks about security
// products and remediates them: it owns the plug-in of the installed SDK
// generation and, when configured, the assessment-library adapter. Product
// lists and installed applications are cached and read afresh only after the
// engine raised the matching reload flag. With the assessment library present
// its answers are compared with the SDK's in the usage statistics, and three
// remediations are tried with it first. Posture loop thread only.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "libopswat/IOpswatPlugin.h"
#include "libopswat/OpswatTypes.h"
#include "libopswat/Product.h"

// g_reloadOpswatProducts and g_reloadOpswatApplications: raised by the
// posture engine, cleared here once the cache is read afresh.
#include "libposture/OpswatReload.h"

class CPostureKBPlugin;

class COpswat {
public:
    // The process's facade, made on first use; null (and tried afresh on the
    // next call) when no plug-in could be set up.
    static COpswat* GetInstance();

    // The cached products of the category (0: all of them). The list and its
    // products belong to the facade.
    std::list<CProduct*>& FindAllProds(ProductCategory category);
    CProduct* FindProdByID(const std::string& id, ProductCategory category);
    CProduct* FindProdByName(const std::string& name, ProductCategory category);
    void FindProdByVendorId(std::list<CProduct*>& out, const std::string& vendorId, ProductCategory category);
    void FindProdByVendorName(std::list<CProduct*>& out, const std::string& vendorName, ProductCategory category);

    OpswatStatus GetState(const CProduct& product, bool* enabled);
    // These three try the assessment library first: 8 when it did the work.
    OpswatStatus SetState(const CProduct& product, bool enable);
    OpswatStatus Update(const CProduct& product);
    OpswatStatus InstallMissingPatches(const CProduct& product, int32_t minimumSeverity);
    // 0 when no missing patch of at least that severity remains, 2 when some do.
    OpswatStatus ArePatchesUpToDate(const CProduct& product, int32_t minimumSeverity);
    OpswatStatus GetEncryptionStates(const CProduct& product, std::map<std::string, int32_t>& states);

    // With categories, only applications of at least one of them are kept,
    // each with only those of its categories.
    OpswatStatus GetInstalledApplications(std::set<OpswatApplication>& out, bool withRunningProcesses,
                                          const std::set<int32_t>& categories, bool signatureRequired);
    // Copies of the cached applications of the product id; 1 when the cache
    // could not be re-read.
    OpswatStatus GetApplicationsByProdID(std::list<OpswatApplication>& out, const std::string& productId);

    OpswatStatus ActivateGUI(const CProduct& product);
    OpswatStatus GetVersion(std::string& out);
    OpswatStatus GetRunningState(const OpswatApplication& application, bool* running);
    OpswatStatus TerminateProcesses(const OpswatApplication& application);
    OpswatStatus UninstallApplication(const OpswatApplication& application);
    // Blocks the device.
    OpswatStatus SetUSBBlockStatus(const std::string& devicePath);

    // A "Check-Failed" remediation in the statistics for every product that
    // the assessment library also knows.
    void ReportRemedDataToPhoneHome(const std::list<CProduct*>& products);

    static const char* OpswatStatus2Str(uint32_t status);

    ~COpswat();
    COpswat(const COpswat&) = delete;
    COpswat& operator=(const COpswat&) = delete;

private:
    explicit COpswat(OpswatStatus* status);

    void reloadProducts();
    void clearProducts();
    void clearLuasProducts();
    // The library's product of the SDK product's id and of the category; null when none.
    CProduct* luasProductOf(const CProduct& product, ProductCategory category);
    OpswatStatus getKbSeverity(const std::string& kbId, int32_t* severity);
    // Severities from the KB list where the SDK gave none; patches below the
    // minimum leave `patches`; `all` receives every patch.
    void filterBySeverity(std::list<CPatchList>& patches, int32_t minimumSeverity, std::list<CPatchList>& all);
    OpswatStatus getMissingPatches(const CProduct& product, int32_t minimumSeverity, std::list<CPatchList>& filtered,
                                   std::list<CPatchList>& all);
    OpswatStatus getLuasMissingPatches(const CProduct& product, int32_t minimumSeverity,
                                       std::list<CPatchList>& filtered, std::list<CPatchList>& all);

    std::map<std::string, CProduct*> m_luasProducts;  // SDK product id -> the library's product (owned)
    std::set<OpswatApplication> m_applications;
    std::map<uint32_t, std::list<CProduct*>> m_products;  // key 0 owns them
    std::map<std::string, int32_t> m_kbSeverities;
    IOpswatPlugin* m_plugin = nullptr;
    CPostureKBPlugin* m_luas = nullptr;
    std::string m_luasVersion;
};
