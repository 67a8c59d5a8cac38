/*
 * Hands the requirement's path to the update remediation as its setting, chooses the process that
 * runs it, and returns the remediation's result as its own.
 */
#include "libposture/RqmtWinUpdate.h"

#include <cstdlib>

#include "libcommon/qx_log.h"
#include "libcommon/qx_sysinfo.h"
#include "libposture/RemediationResult.h"

RqmtWinUpdate::RqmtWinUpdate() : Rqmt(RQMT_WIN_UPDATE) {}

RqmtWinUpdate::~RqmtWinUpdate() = default;

int RqmtWinUpdate::getRemProcModuleInfo(int& module, std::string&)
{
    // The low four bits are the level: 260 (0x104) also carries the change flag and still counts
    // as level 4.
    if ((std::atoi(path.c_str()) & 0x0F) == 4) {
        module = RQMT_MODULE_ELEVATED;
        return 0;
    }
    if (qx_is_admin() == 0 && qx_is_vista_or_later_client() == 0) {
        module = RQMT_MODULE_ELEVATED;
        return 0;
    }
    QX_LOG_SENSITIVE(QX_LOG_DEBUG, "RqmtWinUpdate::getRemProcModuleInfo",
                     "Cannot perform remediation.Requires admin privilege.");
    return REM_REQUIRES_ADMIN;
}

int RqmtWinUpdate::doSingleRemediate(std::string)
{
    // InvokeWindowsAutoUpdate reads its level and flags from setting, so it must be in place
    // before the base class runs.
    remediation.setting = path;
    return Rqmt::doSingleRemediate("");
}

std::string RqmtWinUpdate::remInstMandatory() { return "rem_inst_mandatory_win_update"; }

std::string RqmtWinUpdate::remInstOptional() { return "rem_inst_optional_win_update"; }

std::string RqmtWinUpdate::remInstManual() { return "rem_inst_auto_win_update"; }

int RqmtWinUpdate::doRemediate()
{
    remediation.InvokeWindowsAutoUpdate();
    return remediation.result;
}
