// The condition class of each check category.
#include "libcommon/qx_log.h"
#include "libposture/CheckFile.h"
#include "libposture/CheckHWInventory.h"
#include "libposture/CheckRegistry.h"
#include "libposture/CheckServer.h"
#include "libposture/CheckSvc.h"
#include "libposture/CheckUSB.h"
#include "libposture/Rqmt.h"

namespace {

// Holds the place of a condition class that this build does not have: it
// reads its element like any check, keeps the class's dynamic and periodic
// nature, and answers that the condition is unknown.
class UnavailableCheck : public Check {
public:
    explicit UnavailableCheck(int cat) : Check(cat) {}

    bool isDynamic() override { return category == ccUSB; }

    bool isPeriodic() override {
        if (category != ccApplication && category != ccHWInventory) return false;
        auto it = extraTags.find("evaluation");
        return it != extraTags.end() && it->second == "periodic";
    }

    bool acceptExtraTag(const std::string& tag) override {
        if (category == ccApplication)
            return tag == "evaluation" || tag == "monitor" || tag == "productId" || tag == "version";
        return category == ccHWInventory && tag == "evaluation";
    }

    int doCheck() override {
        QX_LOG(QX_LOG_WARN, "UnavailableCheck::doCheck", "check category %i is not available, check [%s] unknown",
               category, id.c_str());
        return csUnknown;
    }
};

}  // namespace

Check* Rqmt::createCheckObj(int category)
{
    switch (category) {
        case ccRegistry: return new CheckRegistry;
        case ccFile: return new CheckFile;
        case ccService: return new CheckSvc;
        case ccProcess: return new CheckProcess;
        case ccUSB: return new CheckUSB;
        case ccHWInventory: return new CheckHWInventory;
        case ccServerCheck: return new CheckServer;
        case ccOpswatAM:     // CheckOpswatV3 with the older SDK generation, else CheckOpswat
        case 6:              //   the same
        case ccOpswatPM:     // CheckOpswat
        case 10:             // CheckOpswat
        case ccOpswatFW:     // CheckOpswat
        case ccApplication:  // CheckApplication
            return new UnavailableCheck(category);
        default:
            QX_LOG(QX_LOG_ERROR, "Rqmt::createCheckObj", "Invalid check category: (%i).", category);
            return nullptr;
    }
}
