// The requirement class of each requirement type: one row per type.
#include "libcommon/qx_log.h"
#include "libposture/PostureInfo.h"
#include "libposture/RemediationResult.h"
#include "libposture/RqmtDist.h"
#include "libposture/RqmtLaunchProg.h"

namespace {

// Holds the place of the update-search requirement (its class decides by a
// search of its own, not by its checks), which this build does not have. It
// is read like any requirement, but it can neither be decided nor remediated
// here: it fails as a search that could not be made fails, so a mandatory one
// never lets the machine pass unexamined.
class RqmtSearchUnavailable : public Rqmt {
public:
    explicit RqmtSearchUnavailable(int t) : Rqmt(t) {}

    int performCheck() override {
        needsElevation = false;
        QX_LOG(QX_LOG_ERROR, "RqmtSearchUnavailable::performCheck",
               "requirement type %i has no class in this build: [%s] cannot be evaluated", type, name.c_str());
        return REM_GENERIC_FAILURE;
    }

    int doRemediate() override { return REM_WSUS_SEARCH_FAILURE; }
};

template <class T>
Rqmt* make(int) { return new T; }

Rqmt* plain(int type) { return new Rqmt(type); }

Rqmt* searchUnavailable(int type) { return new RqmtSearchUnavailable(type); }

struct RqmtClass {
    int type;
    Rqmt* (*create)(int type);
};

// The kinds whose class this build lacks but which are decided by their
// checks as any requirement is stand as plain requirements (their checks
// decide; their remediation fails).
const RqmtClass kRqmtClasses[] = {
    {RQMT_FILE_DIST, make<RqmtFileDist>},
    {RQMT_LINK_DIST, make<RqmtLinkDist>},
    {RQMT_LOCAL_CHECK, make<RqmtLocalChk>},
    {RQMT_AM_DEF, plain},  // RqmtOpswat
    {RQMT_AS_DEF, plain},  // RqmtOpswat
    {RQMT_WIN_UPDATE, plain},  // RqmtWinUpdate
    {RQMT_LAUNCH_PROG, make<RqmtLaunchProg>},
    {RQMT_WSUS, searchUnavailable},  // RqmtWSUS
    {RQMT_PM_UPDATE, plain},  // RqmtOpswat
    {RQMT_PM_ENABLE, plain},  // RqmtOpswat
    {RQMT_PM_ACTIVATE_GUI, plain},  // RqmtOpswat
    {RQMT_USB_BLOCK, plain},  // RqmtOpswat
    {RQMT_DEFAULT, plain},  // no remediation
    {RQMT_APP_UNINSTALL, plain},  // RqmtOpswat
    {RQMT_APP_KILL, plain},  // RqmtOpswat
    {RQMT_FW_ENABLE, plain},  // RqmtOpswat
    {RQMT_AM_ENABLE, plain},  // RqmtOpswat
};

}  // namespace

Rqmt* PostureInfo::createRqmtObj(int type)
{
    for (const RqmtClass& c : kRqmtClasses)
        if (c.type == type) return c.create(type);
    QX_LOG(QX_LOG_ERROR, "PostureInfo::createRqmtObj", "Invalid requirement type: (%i)", type);
    return nullptr;
}
