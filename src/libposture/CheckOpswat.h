// The security product conditions, answered through the product facade
// COpswat: anti-malware (category 5) installed, its definitions recent
// enough, its real-time protection on; patch management (9) installed, up to
// date, enabled; disk encryption (10) installed and the chosen volumes
// encrypted; firewall (13) enabled. Category 6 (anti-spyware) exists only for
// the older SDK generation (CheckOpswatV3) and always fails here.
//
// Definitions that only the elevated posture process can read give -2.
#pragma once

#include <functional>
#include <string>

#include "libopswat/OpswatTypes.h"
#include "libposture/Check.h"

class COpswat;
class CProduct;

class CheckOpswat : public Check {
public:
    explicit CheckOpswat(int category);

    // 10: path, exclude, vendorId; 9: severity, sign; 5 and 13: vendorId,
    // productId, version.
    bool acceptExtraTag(const std::string& tag) override;
    int doCheck() override;

    // The test of the check type, its answer unchanged.
    int CheckOpswatProd();

    int checkOpswatInst();      // 501, 901, 1001
    int checkOpswatInstAny();   // 505
    int checkOpswatDef();       // 502: by version (value type 3) or date (4)
    int checkOpswatDefVersion();
    int checkOpswatDefDate();
    int checkOpswatDefAny();    // 506
    int checkOpswatAMEnabled();  // 503
    int checkOpswatPMAgent();    // 902, 903
    int checkDiskEncryptionState();  // 1002
    int checkFirewallState();        // 1301

protected:
    // What the older generation does differently in the shared definition
    // tests: the product category, how the product is found, the log texts.
    struct Texts {
        const char* noDefValue;
        const char* badDefValueType;
        const char* defVersionFound;
        const char* defVersionUnsupported;
        const char* defVersionElevation;
        const char* defDateFound;
    };
    virtual const Texts& texts() const;
    virtual ProductCategory definitionsCategory() const;
    virtual CProduct* findDefinitionsProduct(COpswat& facade, ProductCategory productCategory);

    // The text of an extra tag, and whether it was there.
    bool tag(const char* name, std::string& text) const;
    // Runs the type's test (none: an invalid type) between the log lines
    // every product check writes; its answer.
    int runLogged(const char* fn, const std::function<int()>& test, const char* invalidType);
    // The installation tests' value: a version, not empty.
    bool installValueUsable(const char* fn, const char* noValue);
    // The product found has a version and it meets the operation and value.
    int installedVersionHolds(const char* fn, const CProduct* product, const char* notFound, const char* unsupported);
};

// The older SDK generation's checks, for categories 5 (anti-virus) and 6
// (anti-spyware) when the installed compliance module is of that
// generation: only the installation and definition tests, products found by
// name or vendor name.
class CheckOpswatV3 : public CheckOpswat {
public:
    explicit CheckOpswatV3(int category);

    bool acceptExtraTag(const std::string& tag) override;
    int doCheck() override;
    int checkOpswatProd();

    int checkOpswatInst();
    int checkOpswatInstAny();

protected:
    const Texts& texts() const override;
    ProductCategory definitionsCategory() const override;
    CProduct* findDefinitionsProduct(COpswat& facade, ProductCategory productCategory) override;
};
