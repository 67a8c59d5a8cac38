#include "libposture/RqmtDist.h"

#include <climits>

#include "libcommon/qx_log.h"
#include "libcommon/qx_process.h"
#include "libposture/RemediationResult.h"

RqmtFileDist::RqmtFileDist() : Rqmt(RQMT_FILE_DIST) {}

RqmtFileDist::~RqmtFileDist() = default;

int RqmtFileDist::doRemediate()
{
    remediationUrl = path;
    return REM_ASYNC_DOWNLOAD;
}

void RqmtFileDist::resetRemediation() {}

std::string RqmtFileDist::remInstMandatory() { return "rem_inst_mandatory_download"; }

std::string RqmtFileDist::remInstOptional() { return "rem_inst_optional_download"; }

std::string RqmtFileDist::remInstManual() { return "rem_inst_unknown"; }

RqmtLinkDist::RqmtLinkDist() : Rqmt(RQMT_LINK_DIST) {}

RqmtLinkDist::~RqmtLinkDist() = default;

int RqmtLinkDist::doRemediate()
{
    int length = path.size() > INT_MAX ? INT_MAX : static_cast<int>(path.size());
    if (qx_launch_default_browser(path.c_str(), length) < 0) {
        QX_LOG(QX_LOG_ERROR, "RqmtLinkDist::doRemediate", "failed to open the link (%s) in the default browser",
               path.c_str());
        return REM_LINK_FAILED;
    }
    return REM_SUCCESS;
}

void RqmtLinkDist::resetRemediation() {}

std::string RqmtLinkDist::remInstMandatory() { return "rem_inst_mandatory_download"; }

std::string RqmtLinkDist::remInstOptional() { return "rem_inst_optional_download"; }

std::string RqmtLinkDist::remInstManual() { return "rem_inst_auto_launch_url"; }

RqmtLocalChk::RqmtLocalChk() : Rqmt(RQMT_LOCAL_CHECK) {}

RqmtLocalChk::~RqmtLocalChk() = default;

int RqmtLocalChk::doRemediate() { return REM_MESSAGE_ONLY; }

std::string RqmtLocalChk::remInstMandatory() { return "rem_inst_mandatory_download"; }

std::string RqmtLocalChk::remInstOptional() { return "rem_inst_optional_download"; }

std::string RqmtLocalChk::remInstManual() { return "rem_inst_unknown"; }
