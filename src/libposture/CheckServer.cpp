#include "libposture/CheckServer.h"

#include "libcommon/qx_log.h"

CheckServer::CheckServer() : Check(ccServerCheck) {}

CheckServer::~CheckServer() = default;

int CheckServer::doCheck()
{
    static const char* fn = "CheckServer::doCheck";
    if (type != ctServerCheck) {
        QX_LOG(QX_LOG_ERROR, fn, "Unknown check type (%s) received for server evaluated check.", typeName(type).c_str());
        return csFailure;
    }
    if (valueType != cvtNumber) {
        QX_LOG(QX_LOG_ERROR, fn, "Unknown value type (%s) received for server evaluated check.",
               valueTypeName(valueType).c_str());
        return csFailure;
    }
    if (value.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Value field empty for server evaluated check.");
        return csFailure;
    }
    QX_LOG(QX_LOG_TRACE, fn, "Received value (%s) for server evaluated check.", value.c_str());
    if (value == "1") return csSuccess;
    if (value != "0") QX_LOG(QX_LOG_ERROR, fn, "An error occured while server tried to fetch the check status");
    return csFailure;
}
