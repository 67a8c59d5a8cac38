#include "libposture/Posture.h"

#include <cstdlib>

#include "libcommon/qx_log.h"
#include "libcommon/qx_sysinfo.h"
#include "libposture/OpswatReload.h"
#include "libposture/PostureInfo.h"
#include "libposture/RemediationResult.h"
#include "libposture/Rqmt.h"
#include "libtavcommon/AgentUtils.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"
#include "module/TavMsg.h"

namespace {

int idOf(const Rqmt* r) { return std::atoi(r->id.c_str()); }

void reloadSecurityProducts()
{
    g_reloadOpswatProducts = true;
    g_reloadOpswatApplications = true;
}

// The elevation helper when the user may elevate and may be asked to, else
// the agent service.
bool throughHelper()
{
    return qx_is_admin() == 0 && qx_is_vista_or_later_client() == 0 && !IsStealthMode() && !IsUACDisabled();
}

void postEmpty(uint32_t type)
{
    GlobalUtil::postMessage(TavMsg(type, ""));
    QX_LOG(QX_LOG_DEBUG, "Posture", "%s, %s", msgTypeToString(type), "");
}

TavMsgRqmtItem itemOf(Rqmt* r)
{
    TavMsgRqmtItem item;
    item.id = idOf(r);
    item.enforce = r->enforcement;
    item.manual = r->remediationType;
    item.status = r->result;
    item.name = r->name;
    item.description = r->description;
    item.m_strPreRemMsg = r->preRemMsg;
    item.isDynamic = r->isDynamic() ? 1 : 0;
    item.isRemdReq = r->type != RQMT_DEFAULT ? 1 : 0;
    return item;
}

}  // namespace

Posture::Posture(PostureResultCallback resultCallback, RemediationCallback remediationCallback)
    : m_postureCallback(resultCallback),
      m_remediationCallback(remediationCallback),
      m_info(new PostureInfo(&Posture::dynamicChange, this))
{
}

Posture::~Posture()
{
    m_delegated.clear();
    delete m_info;
}

void Posture::SetCheckMode(uint32_t messageType)
{
    switch (messageType) {
    case MSG_SP_START_CHK:
        m_info->checkMode = POSTURE_STATIC_CHECK;
        break;
    case MSG_SP_START_DYN_CHK:
        m_info->checkMode = POSTURE_DYNAMIC_CHECK;
        break;
    case MSG_SP_START_AUDIT:
        m_info->checkMode = POSTURE_AUDIT;
        break;
    case MSG_SP_START_DYN_LSN:
        m_info->checkMode = POSTURE_DYNAMIC_LISTEN;
        break;
    default:
        break;
    }
}

uint32_t Posture::GetCheckMode() const { return m_info->checkMode; }

int Posture::PopulateData(const std::string& xml, bool monitor)
{
    if (xml.empty()) return -1;
    // The requirements handed to the elevated process belong to the list
    // that is about to be replaced.
    if (!monitor) m_delegated.clear();
    return m_info->PopulateData(xml, monitor) ? 0 : -1;
}

Rqmt* Posture::findRqmt(int id)
{
    for (Rqmt* r : m_info->rqmtList)
        if (r != nullptr && idOf(r) == id) return r;
    return nullptr;
}

void Posture::buildRqmtItems(int id, TavMsgPostureResult& result)
{
    for (Rqmt* r : m_info->rqmtList)
        if (r != nullptr && (id == 0 || idOf(r) == id)) result.items.push_back(itemOf(r));
}

int Posture::doCallBack(int id, bool final, int index, int count)
{
    if (m_postureCallback == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Posture::doCallBack", "Skipping null callback.");
        return -1;
    }
    TavMsgPostureResult result;
    buildRqmtItems(id, result);
    result.id = id;
    result.index = index;
    result.count = count;
    result.isMonitorReq = m_info->hasPeriodicRqmts ? 1 : 0;
    if (final) m_info->GeneratePostureReport(result.report, result.products);
    return static_cast<int>(m_postureCallback(&result, false));
}

int Posture::doMonitorCallBack()
{
    if (m_postureCallback == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Posture::doMonitorCallBack", "Null callback.");
        return -1;
    }
    TavMsgPostureResult result;
    result.report = m_info->GenerateMonitorReport();
    return m_postureCallback(&result, true) != 0 ? -1 : 0;
}

void Posture::dynamicChange(int, void* context)
{
    if (context != nullptr) static_cast<Posture*>(context)->doCallBack(0, true, -1, -1);
}

int Posture::CheckAll()
{
    m_delegated.clear();
    m_info->resetCurrent();
    reloadSecurityProducts();
    QX_LOG(QX_LOG_INFO, "Posture::CheckAll", "Reloaded OPSWAT SDK");

    const uint32_t mode = m_info->checkMode;
    const bool progress = mode == POSTURE_STATIC_CHECK || mode == POSTURE_DYNAMIC_CHECK;
    const int count = progress ? static_cast<int>(m_info->countInCheckMode()) : 0;
    int index = 0;
    for (Rqmt* r = m_info->currentRqmt(); r != nullptr; r = m_info->currentRqmt()) {
        // A non-zero answer to a progress report ends the walk.
        if (progress && doCallBack(idOf(r), false, index, count) != 0) break;
        int module = RQMT_MODULE_POSTURE;
        std::string info;
        r->getCheckProcModuleInfo(module, info);
        bool done = false;
        if (module == RQMT_MODULE_ELEVATED) {
            m_delegated.push_back(r);
            m_info->checkNextRqmt(done, false);
        } else {
            m_info->checkNextRqmt(done, true);
            if (r->needsElevation) m_delegated.push_back(r);
        }
        ++index;
    }
    if (!m_delegated.empty())
        performElevatedTask(ELEVATED_TASK_CHECK_ALL, nullptr);
    else if (mode != POSTURE_DYNAMIC_LISTEN)
        doCallBack(0, true, -1, -1);
    return 0;
}

int Posture::CheckRqmt(int id, bool delegatedHere)
{
    Rqmt* r = findRqmt(id);
    if (r == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Posture::CheckRqmt", "No requirement was found by the ID(%d)", id);
        return -1;
    }
    int module = RQMT_MODULE_POSTURE;
    std::string info;
    r->getCheckProcModuleInfo(module, info);
    if (!delegatedHere && module == RQMT_MODULE_ELEVATED) {
        performElevatedTask(ELEVATED_TASK_CHECK_ONE, r);
        return 0;
    }
    if (r->hasSdkBackedCheck()) {
        reloadSecurityProducts();
        QX_LOG(QX_LOG_INFO, "Posture::CheckRqmt", "Reload Opswat SDK for OPSWAT checks");
    }
    const int result = r->doCheck();
    if (result == REM_GENERIC_FAILURE && r->needsElevation && !delegatedHere)
        performElevatedTask(ELEVATED_TASK_CHECK_ONE, r);
    else
        doCallBack(id, true, -1, -1);
    return 0;
}

int Posture::RemediateRqmt(int id, bool delegatedHere)
{
    static const char* fn = "Posture::RemediateRqmt";
    Rqmt* r = findRqmt(id);
    if (r == nullptr) {
        if (m_remediationCallback != nullptr) m_remediationCallback(-1, REM_GENERIC_FAILURE, "");
        return -1;
    }
    int result = REM_SUCCESS;
    if (r->result == REM_UNTRUSTED_NOT_EVALUATED) {
        QX_LOG(QX_LOG_INFO, fn, "Remediation is not performed as the certificate is not trusted.");
        result = REM_UNTRUSTED_NOT_EVALUATED;
    } else {
        int module = RQMT_MODULE_POSTURE;
        std::string info;
        const int rc = r->getRemProcModuleInfo(module, info);
        QX_LOG(QX_LOG_INFO, fn, "Remediation processing module info : %s.", info.c_str());
        if (rc != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to retrieve remediation module info: %d", id);
            result = rc;
        } else if (!delegatedHere && module == RQMT_MODULE_ELEVATED) {
            performElevatedTask(ELEVATED_TASK_REMEDIATE, r);
            // The elevated process reports the outcome later.
            result = r->result == REM_UNTRUSTED_NOT_REMEDIATED ? REM_UNTRUSTED_NOT_REMEDIATED : REM_LAUNCHED;
        } else if (module == RQMT_MODULE_POSTURE || delegatedHere) {
            result = r->doSingleRemediate("<msg><id>0</id>" + info + "</msg>");
        }
    }
    if (m_remediationCallback == nullptr) {
        QX_LOG(QX_LOG_ERROR, fn, "No remediation callback function provided.");
        return 0;
    }
    m_remediationCallback(id, result, result == REM_ASYNC_DOWNLOAD ? r->remediationUrl : r->description);
    return 0;
}

// ---- the elevated posture process ------------------------------------------------

void Posture::performElevatedTask(int task, Rqmt* rqmt)
{
    if (!elevationAllowed) {
        QX_LOG(QX_LOG_ERROR, "Posture::performElevatedTask", "Elevated Check is not allowed as the cert is not trusted");
        failElevatedTask(task, rqmt);
        return;
    }
    if (rqmt != nullptr) {
        m_delegated.clear();
        m_delegated.push_back(rqmt);
    }
    m_elevatedTask = task;
    if (startElevatedPosture() == -5) processElevatedPosture();
}

int Posture::failElevatedTask(int task, Rqmt* rqmt)
{
    static const char* fn = "Posture::failElevatedTask";
    switch (task) {
    case ELEVATED_TASK_CHECK_ALL:
        for (Rqmt* r : m_delegated) {
            QX_LOG(QX_LOG_INFO, fn, "Setting requirement as not evaluated");
            r->setResult(REM_UNTRUSTED_NOT_EVALUATED);
        }
        m_delegated.clear();
        doCallBack(0, true, -1, -1);
        return 0;
    case ELEVATED_TASK_CHECK_ONE:
    case ELEVATED_TASK_REMEDIATE:
        if (rqmt == nullptr) {
            QX_LOG(QX_LOG_ERROR, fn, "Null requirement received");
            return -8;
        }
        if (task == ELEVATED_TASK_CHECK_ONE) {
            QX_LOG(QX_LOG_INFO, fn, "Setting requirement as not evaluated");
            rqmt->setResult(REM_UNTRUSTED_NOT_EVALUATED);
            doCallBack(idOf(rqmt), true, -1, -1);
        } else if (rqmt->result != REM_UNTRUSTED_NOT_EVALUATED) {
            QX_LOG(QX_LOG_INFO, fn, "Setting requirement as not remediated");
            rqmt->setResult(REM_UNTRUSTED_NOT_REMEDIATED);
        }
        return 0;
    default:
        QX_LOG(QX_LOG_ERROR, fn, "Invalid task for elevated posture (%d)", task);
        return -3;
    }
}

int Posture::startElevatedPosture()
{
    if (m_elevatedReady) return -5;
    postEmpty(throughHelper() ? MSG_PC_START_POSTURE_ELEVATED : MSG_PA_START_POSTURE_ELEVATED);
    return 0;
}

void Posture::ElevatedPostureReady()
{
    if (m_elevatedReady) QX_LOG(QX_LOG_INFO, "Posture::ElevatedPostureReady", "Elevated posture already ready");
    m_elevatedReady = true;
    processElevatedPosture();
}

int Posture::processElevatedPosture()
{
    static const char* fn = "Posture::processElevatedPosture";
    if (!m_elevatedReady) {
        QX_LOG(QX_LOG_ERROR, fn, "invoked before elevated posture notified ready");
        return -3;
    }
    if (m_elevatedTask < ELEVATED_TASK_CHECK_ALL || m_elevatedTask > ELEVATED_TASK_REMEDIATE) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid current task for elevated posture (%d)", m_elevatedTask);
        return -3;
    }
    const uint32_t type = m_elevatedTask == ELEVATED_TASK_REMEDIATE ? MSG_PE_RMD : MSG_PE_CHK;
    for (Rqmt* r : m_delegated) {
        TavMsgPostureCommand command;
        command.item = idOf(r);
        command.str = r->packageXml;
        command.isElevationAllowed = 0;
        std::string payload, text;
        if (command.Encode(payload) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to encode %s", msgTypeToString(type));
            continue;
        }
        GlobalUtil::postMessage(TavMsg(type, payload));
        command.ToText(text);
        QX_LOG_SENSITIVE(QX_LOG_DEBUG, fn, "%s, %s", msgTypeToString(type), text.c_str());
    }
    return 0;
}

int Posture::RqmtUpdate(int id, const std::string& report)
{
    static const char* fn = "Posture::RqmtUpdate";
    if (m_elevatedTask == ELEVATED_TASK_NONE || m_delegated.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Unexpected RqmtUpdate, no delegated checks requested.");
        return -1;
    }
    // Answers come in the order the requests were sent.
    Rqmt* oldest = m_delegated.front();
    m_delegated.pop_front();
    if (idOf(oldest) != id)
        QX_LOG(QX_LOG_WARN, fn, "Status report for requirement %d while %d was asked first", id, idOf(oldest));
    const bool applied = m_info->UpdateRqmtReport(id, report) >= 0;
    if (!applied) {
        QX_LOG(QX_LOG_ERROR, fn, "Requirement with ID = %d was not found.", id);
        // An answer that cannot be applied still ends the wait for it: the
        // requirement asked for fails, and the task is reported.
        oldest->setResult(REM_GENERIC_FAILURE);
    }
    if (m_elevatedTask == ELEVATED_TASK_CHECK_ONE)
        doCallBack(applied ? id : idOf(oldest), true, -1, -1);
    else if (m_elevatedTask == ELEVATED_TASK_CHECK_ALL && m_delegated.empty())
        doCallBack(0, true, -1, -1);
    return applied ? 0 : -1;
}

void Posture::ElevatedPostureLost()
{
    static const char* fn = "Posture::ElevatedPostureLost";
    m_elevatedReady = false;
    if (m_delegated.empty()) return;
    std::list<Rqmt*> lost;
    lost.swap(m_delegated);
    QX_LOG(QX_LOG_ERROR, fn, "The elevated posture process is gone before it answered (task %d)", m_elevatedTask);
    Rqmt* first = lost.front();
    switch (m_elevatedTask) {
    case ELEVATED_TASK_CHECK_ALL:
    case ELEVATED_TASK_CHECK_ONE:
        for (Rqmt* r : lost) {
            QX_LOG(QX_LOG_INFO, fn, "Setting requirement %d as failed", idOf(r));
            r->setResult(REM_GENERIC_FAILURE);
        }
        doCallBack(m_elevatedTask == ELEVATED_TASK_CHECK_ALL ? 0 : idOf(first), true, -1, -1);
        break;
    case ELEVATED_TASK_REMEDIATE:
        QX_LOG(QX_LOG_INFO, fn, "Setting requirement %d as not remediated", idOf(first));
        if (m_remediationCallback != nullptr) m_remediationCallback(idOf(first), REM_GENERIC_FAILURE, first->description);
        break;
    default:
        break;
    }
}

void Posture::ElevatedRemediationDone()
{
    if (m_elevatedTask == ELEVATED_TASK_REMEDIATE) m_delegated.clear();
}

void Posture::StopElevatedPosture()
{
    if (!m_elevatedReady) return;
    postEmpty(throughHelper() ? MSG_PC_STOP_POSTURE_ELEVATED : MSG_PA_STOP_POSTURE_ELEVATED);
    m_elevatedReady = false;
}

// ---- monitor, usage data, products --------------------------------------------------

int Posture::StartMonitor()
{
    m_info->runMonitorChecks();
    return doMonitorCallBack();
}

void Posture::SendRemedDataToPhoneHome(int id)
{
    Rqmt* r = findRqmt(id);
    if (r == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Posture::SendRemedDataToPhoneHome", "LUAS: No req found with id %d.", id);
        return;
    }
    r->PrepareRemedDataForPhoneHome();
}

void Posture::GetProductQueryInfo(TavMsgProductList* list)
{
    reloadSecurityProducts();
    if (list == nullptr) return;
    std::string section;
    if (PostureInfo::GetInstalledProductReport(list->products, section, false) == 0)
        list->opswat_sdk_version = GetInstalledComplianceModuleVersion();
}
