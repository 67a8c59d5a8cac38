// The condition class of each check category.
#include "libcommon/qx_log.h"
#include "libposture/CheckApplication.h"
#include "libposture/CheckFile.h"
#include "libposture/CheckHWInventory.h"
#include "libposture/CheckOpswat.h"
#include "libposture/CheckRegistry.h"
#include "libposture/CheckServer.h"
#include "libposture/CheckSvc.h"
#include "libposture/CheckUSB.h"
#include "libposture/Rqmt.h"
#include "libtavcommon/AgentUtils.h"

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
        case ccOpswatAM:
        case 6:
            if (IsComplianceModuleV3()) return new CheckOpswatV3(category);
            return new CheckOpswat(category);
        case ccOpswatPM:
        case 10:
        case ccOpswatFW: return new CheckOpswat(category);
        case ccApplication: return new CheckApplication;
        default:
            QX_LOG(QX_LOG_ERROR, "Rqmt::createCheckObj", "Invalid check category: (%i).", category);
            return nullptr;
    }
}
