#include "libposture/Posture.h"

#include <cstdlib>
#include <deque>
#include <list>

#include "libcommon/qx_log.h"
#include "libcommon/qx_sysinfo.h"
#include "libposture/OpswatReload.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/tinyxml_setup.h"
#include "messages/tav_msg_types.h"
#include "module/GlobalUtil.h"
#include "module/TavMsg.h"

namespace {

// Check types that only the elevated process evaluates (patch management
// up to date and enabled, disk encryption).
bool elevated_check_type(int type) { return type == 902 || type == 903 || type == 1002; }

constexpr int kUsbCheckType = 1101;  // makes its requirement dynamic
constexpr int kAuditEnforcement = 2;

enum ElevatedTask { TASK_NONE = 0, TASK_CHECK_ALL = 1, TASK_CHECK_ONE = 2, TASK_REMEDIATE = 3 };

std::string text_of(const TiXmlElement* e)
{
    const char* t = e ? e->GetText() : nullptr;
    return t ? std::string(t) : std::string();
}

}  // namespace

struct Posture::Rqmt {
    std::string idText;
    int id = 0;
    std::string name;
    std::string description;
    int enforcement = 1;  // optional unless the policy says otherwise
    int remediationType = 0;
    int type = 0;
    std::vector<int> checkTypes;
    std::string packageXml;  // what the elevated process is given
    bool checked = false;
    int result = 0;

    bool isDynamic() const
    {
        for (int t : checkTypes)
            if (t == kUsbCheckType)
                return true;
        return false;
    }
    bool needsElevation() const
    {
        for (int t : checkTypes)
            if (elevated_check_type(t))
                return true;
        return false;
    }
    // No check category can be evaluated here yet: a requirement without
    // checks passes, one with checks fails.
    int doCheck()
    {
        checked = true;
        result = checkTypes.empty() ? POSTURE_RESULT_SUCCESS : POSTURE_RESULT_FAILURE;
        return result;
    }
    std::string report() const
    {
        return "<package><id>" + idText + "</id><status>" + (result == 0 ? "1" : "0") + "</status></package>";
    }
    TavMsgRqmtItem item() const
    {
        TavMsgRqmtItem i;
        i.id = id;
        i.enforce = enforcement;
        i.manual = remediationType;
        i.status = result;
        i.name = name;
        i.description = description;
        i.isDynamic = isDynamic() ? 1 : 0;
        i.isRemdReq = type != 15 ? 1 : 0;
        return i;
    }
};

struct Posture::Policy {
    std::string version;
    std::string encryption;
    std::string key;
    std::list<Rqmt> rqmts;
    std::list<Rqmt> monitorRqmts;
    uint32_t checkMode = 0;
    std::deque<Rqmt*> delegated;

    bool inCheckMode(const Rqmt& r) const
    {
        const bool audit = r.enforcement == kAuditEnforcement;
        switch (checkMode) {
        case 0:
            return !r.isDynamic() && !audit;
        case 1:
            return r.isDynamic() && !audit;
        case 2:
            return audit;
        case 3:
            return r.isDynamic();
        default:
            return false;
        }
    }

    static bool readRqmt(const TiXmlElement* package, Rqmt& r)
    {
        for (const TiXmlElement* e = package->FirstChildElement(); e; e = e->NextSiblingElement()) {
            const std::string tag = e->ValueStr();
            if (tag == "check") {
                const TiXmlElement* type = e->FirstChildElement("type");
                r.checkTypes.push_back(std::atoi(text_of(type).c_str()));
                continue;
            }
            if (tag == "cmd")
                continue;
            const std::string value = text_of(e);
            if (value.empty())
                continue;
            if (tag == "id") {
                r.idText = value;
                r.id = std::atoi(value.c_str());
            } else if (tag == "name") {
                r.name = value;
            } else if (tag == "description") {
                r.description = value;
            } else if (tag == "optional") {
                r.enforcement = std::atoi(value.c_str());
            } else if (tag == "remediation_type") {
                r.remediationType = std::atoi(value.c_str());
            } else if (tag == "type") {
                r.type = std::atoi(value.c_str());
            }
        }
        return true;
    }

    int populate(const std::string& xml, bool monitor)
    {
        std::list<Rqmt>& target = monitor ? monitorRqmts : rqmts;
        target.clear();
        if (!monitor)
            delegated.clear();
        TiXmlDocument doc;
        doc.Parse(xml.c_str());
        if (doc.Error() || !doc.FirstChild()) {
            QX_LOG(QX_LOG_ERROR, "Posture::PopulateData", "Failed to parse the posture policy: %s", doc.ErrorDesc());
            return -1;
        }
        const TiXmlNode* node = doc.FirstChild();
        if (node->ValueStr() == "dovivuzededar")
            node = node->FirstChild();
        for (; node; node = node->NextSibling()) {
            const TiXmlElement* e = node->ToElement();
            if (!e)
                continue;
            const std::string tag = e->ValueStr();
            if (tag == "version") {
                version = text_of(e);
            } else if (tag == "encryption") {
                encryption = text_of(e);
            } else if (tag == "key") {
                key = text_of(e);
            } else if (tag == "package") {
                if (!e->FirstChild())
                    continue;
                Rqmt r;
                TiXmlPrinter printer;
                e->Accept(&printer);
                r.packageXml = printer.CStr();
                readRqmt(e, r);
                if (!monitor && checkMode == 3 && !r.isDynamic())
                    continue;
                target.push_back(std::move(r));
            } else {
                QX_LOG(QX_LOG_WARN, "Posture::PopulateData", "Unexpected posture header tag (%s)", tag.c_str());
            }
        }
        return 0;
    }

    std::string postureReport() const
    {
        std::string out = "<report><version>1000</version><encryption>0</encryption><key>" + key + "</key>";
        for (const Rqmt& r : rqmts)
            out += r.report();
        out += "</report>";
        QX_LOG_SENSITIVE(QX_LOG_DEBUG, "PostureInfo::GeneratePostureReport", "posture check report = %s",
                         out.c_str());
        return out;
    }

    std::string monitorReport() const
    {
        std::string out = "<report><version>1000</version>";
        for (const Rqmt& r : monitorRqmts)
            out += r.report();
        out += "</report>";
        QX_LOG_SENSITIVE(QX_LOG_DEBUG, "PostureInfo::GenerateMonitorReport", "Monitor report: %s", out.c_str());
        return out;
    }

    // The status of the first package of a posture report (or of a single
    // package element). 0, or -1.
    int updateRqmtReport(int id, const std::string& xml)
    {
        Rqmt* target = nullptr;
        for (Rqmt& r : rqmts)
            if (r.id == id) {
                target = &r;
                break;
            }
        if (!target)
            return -1;
        TiXmlDocument doc;
        doc.Parse(xml.c_str());
        const TiXmlElement* root = doc.RootElement();
        if (!root) {
            QX_LOG(QX_LOG_ERROR, "PostureInfo::UpdateRqmtReport", "failed to get element from (%s)", xml.c_str());
            return -1;
        }
        const TiXmlElement* package = root->ValueStr() == "report" ? root->FirstChildElement("package") : root;
        if (!package)
            return -1;
        if (std::atoi(text_of(package->FirstChildElement("id")).c_str()) != id)
            return 0;  // another requirement's: nothing to apply
        target->checked = true;
        target->result =
            text_of(package->FirstChildElement("status")) == "1" ? POSTURE_RESULT_SUCCESS : POSTURE_RESULT_FAILURE;
        return 0;
    }
};

Posture::Posture(PostureResultCallback resultCallback, RemediationCallback remediationCallback)
    : m_resultCallback(resultCallback), m_remediationCallback(remediationCallback), m_info(new Policy)
{
}

Posture::~Posture()
{
    delete m_info;
}

void Posture::SetCheckMode(uint32_t messageType)
{
    switch (messageType) {
    case MSG_SP_START_CHK:
        m_info->checkMode = 0;
        break;
    case MSG_SP_START_DYN_CHK:
        m_info->checkMode = 1;
        break;
    case MSG_SP_START_AUDIT:
        m_info->checkMode = 2;
        break;
    case MSG_SP_START_DYN_LSN:
        m_info->checkMode = 3;
        break;
    default:
        break;
    }
}

uint32_t Posture::GetCheckMode() const
{
    return m_info->checkMode;
}

int Posture::PopulateData(const std::string& xml, bool monitor)
{
    if (xml.empty())
        return -1;
    return m_info->populate(xml, monitor);
}

Posture::Rqmt* Posture::findRqmt(int id)
{
    for (Rqmt& r : m_info->rqmts)
        if (r.id == id)
            return &r;
    return nullptr;
}

void Posture::buildRqmtItems(int id, TavMsgPostureResult& result)
{
    for (const Rqmt& r : m_info->rqmts)
        if (id == 0 || r.id == id)
            result.items.push_back(r.item());
}

int Posture::doCallBack(int id, bool final, int index, int count)
{
    if (!m_resultCallback) {
        QX_LOG(QX_LOG_ERROR, "Posture::doCallBack", "Skipping null callback.");
        return -1;
    }
    TavMsgPostureResult result;
    buildRqmtItems(id, result);
    result.id = id;
    result.index = index;
    result.count = count;
    if (final)
        result.report = m_info->postureReport();
    return static_cast<int>(m_resultCallback(&result, false));
}

int Posture::doMonitorCallBack()
{
    if (!m_resultCallback) {
        QX_LOG(QX_LOG_ERROR, "Posture::doMonitorCallBack", "Null callback.");
        return -1;
    }
    TavMsgPostureResult result;
    result.report = m_info->monitorReport();
    return m_resultCallback(&result, true) != 0 ? -1 : 0;
}

int Posture::CheckAll()
{
    Policy& p = *m_info;
    p.delegated.clear();
    g_reloadOpswatProducts = true;
    g_reloadOpswatApplications = true;
    const bool progress = p.checkMode == 0 || p.checkMode == 1;
    int count = 0;
    for (const Rqmt& r : p.rqmts)
        count += p.inCheckMode(r) ? 1 : 0;
    int index = 0;
    for (Rqmt& r : p.rqmts) {
        if (!p.inCheckMode(r))
            continue;
        if (progress && doCallBack(r.id, false, index, count) != 0)
            break;
        if (r.needsElevation()) {
            r.checked = true;
            r.result = POSTURE_RESULT_FAILURE;
            p.delegated.push_back(&r);
        } else {
            r.doCheck();
        }
        ++index;
    }
    if (!p.delegated.empty())
        performElevatedTask(TASK_CHECK_ALL, nullptr);
    else if (p.checkMode != 3)
        doCallBack(0, true, -1, -1);
    return 0;
}

int Posture::CheckRqmt(int id, bool delegated)
{
    Rqmt* r = findRqmt(id);
    if (!r) {
        QX_LOG(QX_LOG_ERROR, "Posture::CheckRqmt", "No requirement was found by the ID(%d)", id);
        return -1;
    }
    if (!delegated && r->needsElevation()) {
        performElevatedTask(TASK_CHECK_ONE, r);
        return 0;
    }
    r->doCheck();
    doCallBack(id, true, -1, -1);
    return 0;
}

int Posture::RemediateRqmt(int id, bool)
{
    Rqmt* r = findRqmt(id);
    if (!r) {
        if (m_remediationCallback)
            m_remediationCallback(-1, POSTURE_RESULT_FAILURE, "");
        return -1;
    }
    int result = POSTURE_RESULT_NOT_SUPPORTED;
    if (r->result == POSTURE_RESULT_NOT_EVALUATED) {
        QX_LOG(QX_LOG_INFO, "Posture::RemediateRqmt", "Remediation is not performed as the certificate is not trusted.");
        result = POSTURE_RESULT_NOT_EVALUATED;
    }
    if (!m_remediationCallback) {
        QX_LOG(QX_LOG_ERROR, "Posture::RemediateRqmt", "No remediation callback function provided.");
        return 0;
    }
    m_remediationCallback(id, result, r->description);
    return 0;
}

void Posture::performElevatedTask(int task, Rqmt* rqmt)
{
    if (!elevationAllowed) {
        QX_LOG(QX_LOG_ERROR, "Posture::performElevatedTask", "Elevated Check is not allowed as the cert is not trusted");
        failElevatedTask(task, rqmt);
        return;
    }
    if (rqmt) {
        m_info->delegated.clear();
        m_info->delegated.push_back(rqmt);
    }
    m_elevatedTask = task;
    if (startElevatedPosture() == -5)
        processElevatedPosture();
}

int Posture::failElevatedTask(int task, Rqmt* rqmt)
{
    const char* fn = "Posture::failElevatedTask";
    switch (task) {
    case TASK_CHECK_ALL:
        for (Rqmt* r : m_info->delegated) {
            QX_LOG(QX_LOG_INFO, fn, "Setting requirement as not evaluated");
            r->result = POSTURE_RESULT_NOT_EVALUATED;
        }
        m_info->delegated.clear();
        doCallBack(0, true, -1, -1);
        return 0;
    case TASK_CHECK_ONE:
    case TASK_REMEDIATE:
        if (!rqmt) {
            QX_LOG(QX_LOG_ERROR, fn, "Null requirement received");
            return -8;
        }
        if (task == TASK_CHECK_ONE) {
            QX_LOG(QX_LOG_INFO, fn, "Setting requirement as not evaluated");
            rqmt->checked = true;
            rqmt->result = POSTURE_RESULT_NOT_EVALUATED;
            doCallBack(rqmt->id, true, -1, -1);
        } else if (rqmt->result != POSTURE_RESULT_NOT_EVALUATED) {
            QX_LOG(QX_LOG_INFO, fn, "Setting requirement as not remediated");
            rqmt->result = POSTURE_RESULT_NOT_REMEDIATED;
        }
        return 0;
    default:
        QX_LOG(QX_LOG_ERROR, fn, "Invalid task for elevated posture (%d)", task);
        return -3;
    }
}

namespace {

// The elevation helper when the user may elevate and may be asked to, else
// the agent service.
bool through_helper()
{
    return qx_is_admin() == 0 && qx_is_vista_or_later_client() == 0 && !IsStealthMode() && !IsUACDisabled();
}

void post_empty(uint32_t type)
{
    GlobalUtil::postMessage(TavMsg(type, ""));
    QX_LOG(QX_LOG_DEBUG, "Posture", "%s, %s", msgTypeToString(type), "");
}

}  // namespace

int Posture::startElevatedPosture()
{
    if (m_elevatedReady)
        return -5;
    post_empty(through_helper() ? MSG_PC_START_POSTURE_ELEVATED : MSG_PA_START_POSTURE_ELEVATED);
    return 0;
}

void Posture::ElevatedPostureReady()
{
    if (m_elevatedReady)
        QX_LOG(QX_LOG_INFO, "Posture::ElevatedPostureReady", "Elevated posture already ready");
    m_elevatedReady = true;
    processElevatedPosture();
}

int Posture::processElevatedPosture()
{
    const char* fn = "Posture::processElevatedPosture";
    if (!m_elevatedReady) {
        QX_LOG(QX_LOG_ERROR, fn, "invoked before elevated posture notified ready");
        return -3;
    }
    if (m_elevatedTask < TASK_CHECK_ALL || m_elevatedTask > TASK_REMEDIATE) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid current task for elevated posture (%d)", m_elevatedTask);
        return -3;
    }
    const uint32_t type = m_elevatedTask == TASK_REMEDIATE ? MSG_PE_RMD : MSG_PE_CHK;
    for (const Rqmt* r : m_info->delegated) {
        TavMsgPostureCommand command;
        command.item = r->id;
        command.str = r->packageXml;
        std::string payload, text;
        if (command.Encode(payload) != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to encode %s", msgTypeToString(type));
            continue;
        }
        GlobalUtil::postMessage(TavMsg(type, payload));
        command.ToText(text);
        QX_LOG(QX_LOG_DEBUG, fn, "%s, %s", msgTypeToString(type), text.c_str());
    }
    return 0;
}

int Posture::RqmtUpdate(int id, const std::string& report)
{
    const char* fn = "Posture::RqmtUpdate";
    if (m_elevatedTask == TASK_NONE || m_info->delegated.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Unexpected RqmtUpdate, no delegated checks requested.");
        return -1;
    }
    m_info->delegated.pop_front();  // answers come in the order they were asked for
    if (m_info->updateRqmtReport(id, report) < 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Requirement with ID = %d was not found.", id);
        return -1;
    }
    if (m_elevatedTask == TASK_CHECK_ONE)
        doCallBack(id, true, -1, -1);
    else if (m_elevatedTask == TASK_CHECK_ALL && m_info->delegated.empty())
        doCallBack(0, true, -1, -1);
    return 0;
}

void Posture::StopElevatedPosture()
{
    if (!m_elevatedReady)
        return;
    post_empty(through_helper() ? MSG_PC_STOP_POSTURE_ELEVATED : MSG_PA_STOP_POSTURE_ELEVATED);
    m_elevatedReady = false;
}

int Posture::StartMonitor()
{
    for (Rqmt& r : m_info->monitorRqmts)
        r.doCheck();
    return doMonitorCallBack();
}

void Posture::SendRemedDataToPhoneHome(int id)
{
    if (!findRqmt(id))
        QX_LOG(QX_LOG_ERROR, "Posture::SendRemedDataToPhoneHome", "LUAS: No req found with id %d.", id);
}

void Posture::GetProductQueryInfo(TavMsgProductList* list)
{
    g_reloadOpswatProducts = true;
    g_reloadOpswatApplications = true;
    // Without the security product facade there is no product to report, and
    // the list (with its SDK version) stays as it is.
    (void)list;
}
