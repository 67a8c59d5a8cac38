// The condition class of each check category: one row per category.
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

namespace {

template <class T>
Check* make(int) { return new T; }

template <class T>
Check* typed(int category) { return new T(category); }

// The anti-malware categories have a class of their own for the older SDK
// generation.
Check* antiMalware(int category)
{
    if (IsComplianceModuleV3()) return new CheckOpswatV3(category);
    return new CheckOpswat(category);
}

struct CheckClass {
    int category;
    Check* (*create)(int category);
};

const CheckClass kCheckClasses[] = {
    {ccRegistry, make<CheckRegistry>},
    {ccFile, make<CheckFile>},
    {ccService, make<CheckSvc>},
    {ccProcess, make<CheckProcess>},
    {ccOpswatAM, antiMalware},
    {6, antiMalware},
    {ccOpswatPM, typed<CheckOpswat>},
    {10, typed<CheckOpswat>},
    {ccUSB, make<CheckUSB>},
    {ccApplication, make<CheckApplication>},
    {ccOpswatFW, typed<CheckOpswat>},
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
