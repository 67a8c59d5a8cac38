// The requirement class of each requirement type: one row per type.
#include "libcommon/qx_log.h"
#include "libposture/PostureInfo.h"
#include "libposture/RqmtDist.h"
#include "libposture/RqmtLaunchProg.h"
#include "libposture/RqmtOpswat.h"
#include "libposture/RqmtWSUS.h"
#include "libposture/RqmtWinUpdate.h"

namespace {

template <class T>
Rqmt* make(int) { return new T; }

template <class T>
Rqmt* typed(int type) { return new T(type); }

struct RqmtClass {
    int type;
    Rqmt* (*create)(int type);
};

const RqmtClass kRqmtClasses[] = {
    {RQMT_FILE_DIST, make<RqmtFileDist>},
    {RQMT_LINK_DIST, make<RqmtLinkDist>},
    {RQMT_LOCAL_CHECK, make<RqmtLocalChk>},
    {RQMT_AM_DEF, typed<RqmtOpswat>},
    {RQMT_AS_DEF, typed<RqmtOpswat>},
    {RQMT_WIN_UPDATE, make<RqmtWinUpdate>},
    {RQMT_LAUNCH_PROG, make<RqmtLaunchProg>},
    {RQMT_WSUS, make<RqmtWSUS>},
    {RQMT_PM_UPDATE, typed<RqmtOpswat>},
    {RQMT_PM_ENABLE, typed<RqmtOpswat>},
    {RQMT_PM_ACTIVATE_GUI, typed<RqmtOpswat>},
    {RQMT_USB_BLOCK, typed<RqmtOpswat>},
    {RQMT_DEFAULT, typed<Rqmt>},  // no remediation
    {RQMT_APP_UNINSTALL, typed<RqmtOpswat>},
    {RQMT_APP_KILL, typed<RqmtOpswat>},
    {RQMT_FW_ENABLE, typed<RqmtOpswat>},
    {RQMT_AM_ENABLE, typed<RqmtOpswat>},
};

}  // namespace

Rqmt* PostureInfo::createRqmtObj(int type)
{
    for (const RqmtClass& c : kRqmtClasses)
        if (c.type == type) return c.create(type);
    QX_LOG(QX_LOG_ERROR, "PostureInfo::createRqmtObj", "Invalid requirement type: (%i)", type);
    return nullptr;
}
