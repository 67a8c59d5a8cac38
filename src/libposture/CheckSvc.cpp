#include "libposture/CheckSvc.h"

#include "libcommon/qx_log.h"
#include "libcommon/qx_process.h"
#include "libcommon/qx_registry.h"

namespace {

const char* word(bool ok) { return ok ? "success" : "failure"; }

}  // namespace

CheckSvc::CheckSvc() : Check(ccService) {}

CheckSvc::~CheckSvc() = default;

int CheckSvc::doCheck()
{
    static const char* fn = "CheckSvc::doCheck";
    if (param.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "the parameter to check for was empty.");
        return csFailure;
    }
    if (operation != cotRunning && operation != cotNotrunning) {
        QX_LOG(QX_LOG_ERROR, fn, "the expected optype was not received.  Optype received: %d - %s", operation,
               operationName(operation).c_str());
        return csFailure;
    }
    // Starting, stopping and paused services do not run; one that cannot be
    // asked about does not either.
    bool running = qx_service_is_running(param.c_str()) == 0;
    bool result = operation == cotRunning ? running : !running;
    QX_LOG(QX_LOG_INFO, fn,
           "The service %s had a status of %s. The result of the check is: %s.  The requested check was for: %s",
           param.c_str(), running ? "running" : "not running", word(result), operationName(operation).c_str());
    return result ? csSuccess : csFailure;
}

CheckProcess::CheckProcess() : Check(ccProcess) {}

CheckProcess::~CheckProcess() = default;

int CheckProcess::doCheck()
{
    static const char* fn = "CheckProcess::doCheck";
    if (operation != cotRunning && operation != cotNotrunning) {
        QX_LOG(QX_LOG_ERROR, fn, "expected optype was not received; received: %d - %s", operation,
               operationName(operation).c_str());
        return csFailure;
    }
    if (param.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "paramater to check for is empty.");
        return csFailure;
    }
    qx_process_info info{};
    bool running = qx_find_process(param.c_str(), &info) == 0;
    bool result = operation == cotRunning ? running : !running;
    QX_LOG(QX_LOG_INFO, fn,
           "The process %s had a status of %s. The result of the check is: %s.  The requested check was for: %s",
           param.c_str(), running ? "running" : "not running", word(result), operationName(operation).c_str());
    return result ? csSuccess : csFailure;
}
