// The condition class of each check category: one row per category.
#include "libcommon/qx_log.h"
#include "libposture/CheckFile.h"
#include "libposture/CheckHWInventory.h"
#include "libposture/CheckRegistry.h"
#include "libposture/CheckServer.h"
#include "libposture/CheckSvc.h"
#include "libposture/CheckUSB.h"
#include "libposture/Rqmt.h"

namespace {

// Holds the place of a condition class that this build does not have (the
// security-product and application conditions, which ask the security-product
// facade): it reads its element like any check and keeps the class's periodic
// nature, and fails as those conditions fail without the compliance module.
// A rule expression cannot take its value, so a negation cannot turn it into
// a pass either.
class UnavailableCheck : public Check {
public:
    explicit UnavailableCheck(int cat) : Check(cat) {}

    bool isPeriodic() override {
        if (category != ccApplication) return false;
        auto it = extraTags.find("evaluation");
        return it != extraTags.end() && it->second == "periodic";
    }

    bool acceptExtraTag(const std::string& tag) override {
        return category == ccApplication &&
               (tag == "evaluation" || tag == "monitor" || tag == "productId" || tag == "version");
    }

    bool evaluable() const override { return false; }

    int doCheck() override {
        QX_LOG(QX_LOG_DEBUG, "UnavailableCheck::doCheck", "check category %i has no condition class in this build",
               category);
        QX_LOG(QX_LOG_ERROR, "UnavailableCheck::doCheck", "Failed to load compliance module");
        return csFailure;
    }
};

template <class T>
Check* make(int) { return new T; }

Check* unavailable(int category) { return new UnavailableCheck(category); }

struct CheckClass {
    int category;
    Check* (*create)(int category);
};

// Categories without a class of their own yet stand as unavailable checks.
const CheckClass kCheckClasses[] = {
    {ccRegistry, make<CheckRegistry>},
    {ccFile, make<CheckFile>},
    {ccService, make<CheckSvc>},
    {ccProcess, make<CheckProcess>},
    {ccOpswatAM, unavailable},  // CheckOpswatV3 with the older SDK generation, else CheckOpswat
    {6, unavailable},           // as ccOpswatAM
    {ccOpswatPM, unavailable},  // CheckOpswat
    {10, unavailable},          // CheckOpswat
    {ccUSB, make<CheckUSB>},
    {ccApplication, unavailable},  // CheckApplication
    {ccOpswatFW, unavailable},     // CheckOpswat
    {ccHWInventory, make<CheckHWInventory>},
    {ccServerCheck, make<CheckServer>},
};

}  // namespace

Check* Rqmt::createCheckObj(int category)
{
    for (const CheckClass& c : kCheckClasses)
        if (c.category == category) return c.create(category);
    QX_LOG(QX_LOG_ERROR, "Rqmt::createCheckObj", "Invalid check category: (%i).", category);
    return nullptr;
}
