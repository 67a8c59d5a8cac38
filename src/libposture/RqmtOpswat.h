// The requirement kinds that act on security products and installed
// applications through the product facade: definition updates (4 AMDef,
// 7 ASDef), patch installation (11 PMUpdate), switching a product on
// (12 PMEnable, 18 FWEnable, 19 AMEnable), a product's own user interface
// (13 PMActivateGUI), blocking USB storage (14 USBBlock), and uninstalling or
// terminating an application (16 AppUninstall, 17 AppKill).
//
// RqmtOpswat picks the targets from its own fields and its failed checks;
// OpswatRemediation, one per remediation, runs the kind's operation on each
// target and folds the outcomes into one result: any success wins, and with
// none the last failure stands.
#pragma once

#include <list>
#include <string>

#include "libopswat/OpswatTypes.h"
#include "libopswat/Product.h"
#include "libposture/Rqmt.h"

class RqmtOpswat : public Rqmt {
public:
    explicit RqmtOpswat(int type);
    ~RqmtOpswat() override;

    // The elevated posture process, unless a failed check is one of the
    // "some product installed" tests (505, 605): those remediate in the
    // user's. info is left alone; 0.
    int getRemProcModuleInfo(int& module, std::string& info) override;
    // Records a failed requirement's products in the assessment library's
    // usage statistics.
    void PrepareRemedDataForPhoneHome() override;
    std::string remInstMandatory() override;
    std::string remInstOptional() override;
    std::string remInstManual() override;
    int doRemediate() override;

    void populateOpswatRemediation();
    void addProductsForRemediation(const std::string& key, bool byId, int category);
    void addProductsForAMRTPRemediation(const std::string& productId, const std::string& version);
    void addProductsForFirewallRemediation(const std::string& vendorId, const std::string& productId,
                                           const std::string& version);
    void addApplicationForRem();
    void addProductsToList(const std::string& key, bool byId, int category, std::list<CProduct*>& list);
    void addProductsForFWRemedInPhoneHome(const std::string& vendorId, const std::string& productId,
                                          const std::string& version, std::list<CProduct*>& list);

private:
    // The products the failed definition checks (502, 506, 602, 606) name,
    // each handed to add(key, byId, product category).
    template <typename Add>
    void selectFromFailedChecks(Add add);
};

class OpswatRemediation {
public:
    // The process's driver, made on first use; Release ends it, so every
    // remediation starts afresh.
    static OpswatRemediation* Instance();
    static void Release();

    void addProduct(CProduct* product);
    // Moves the products to the end of the list.
    void addProducts(std::list<CProduct*>& list);
    void setDrives(const std::list<std::string>& list);

    // 0 when the kind ran (its outcome in result), -3 when it could not start.
    int DoOpswatRemediate();
    static int statusToRemediationResult(OpswatStatus status);

    int kind = 0;
    int minimumSeverity = 0;
    int result = 0x1000002;
    std::list<std::string> drives;
    std::list<CProduct*> products;  // the facade's; not freed here
    std::list<OpswatApplication> applications;
};

// Whether the installed compliance module was of the older SDK generation
// when targets were last selected.
extern bool g_opswatV3;
