#include "posture_sm/PostureStepList.h"

void PostureStepList::clear()
{
    m_full.clear();
    m_remediation.clear();
    m_cursor = 0;
    m_report.clear();
    m_failingMandatory = m_failingOptional = 0;
    m_dynamic = m_dynamicAudit = m_audit = m_monitor = false;
    m_stage = STAGE_FIRST_CHECK;
}

void PostureStepList::setResult(const TavMsgPostureResult& result)
{
    m_report = result.report;
    rebuild(result.items);
    if (m_stage == STAGE_FIRST_CHECK)
        m_monitor = result.isMonitorReq != 0;
}

void PostureStepList::rebuild(const std::vector<TavMsgRqmtItem>& items)
{
    if (m_stage == STAGE_FIRST_CHECK) {
        for (const auto& item : items) {
            if (item.enforce == RQMT_AUDIT) {
                m_audit = true;
                if (item.isDynamic)
                    m_dynamicAudit = true;
            } else if (item.isDynamic) {
                m_dynamic = true;
            }
        }
    }
    m_full.clear();
    for (int32_t kind : {RQMT_MANDATORY, RQMT_OPTIONAL})
        for (const auto& item : items)
            if (item.enforce == kind)
                m_full.push_back(item);
    m_remediation.clear();
    m_failingMandatory = m_failingOptional = 0;
    for (const auto& item : m_full) {
        if (item.status == 0)
            continue;
        m_remediation.push_back(item);
        if (item.enforce == RQMT_MANDATORY)
            ++m_failingMandatory;
        else
            ++m_failingOptional;
    }
    m_cursor = m_remediation.size();
}

int32_t PostureStepList::verdict() const
{
    if (m_report.empty())
        return VERDICT_NO_REPORT;
    for (const auto& item : m_remediation)
        if (item.status != 0)
            return item.enforce == RQMT_OPTIONAL ? VERDICT_OPTIONAL_FAILING : VERDICT_MANDATORY_FAILING;
    return VERDICT_COMPLIANT;
}

int32_t PostureStepList::nextStage()
{
    if (m_stage == STAGE_FIRST_CHECK) {
        if (m_dynamic)
            m_stage = STAGE_DYNAMIC_RECHECK;
        else if (m_audit)
            m_stage = STAGE_AUDIT;
    } else if (m_stage == STAGE_DYNAMIC_RECHECK && m_audit) {
        m_stage = STAGE_AUDIT;
    }
    return m_stage;
}

bool PostureStepList::isDynamic()
{
    if (m_dynamic || m_dynamicAudit) {
        m_stage = STAGE_DYNAMIC;
        return true;
    }
    return m_stage == STAGE_DYNAMIC;
}

TavMsgRqmtItem* PostureStepList::nextRemediationItem()
{
    const size_t n = m_remediation.size();
    size_t at = m_cursor >= n ? 0 : m_cursor + 1;
    while (at < n && m_remediation[at].status == 0)
        ++at;
    m_cursor = at < n ? at : n;
    return currentItem();
}

TavMsgRqmtItem* PostureStepList::currentItem()
{
    return m_cursor < m_remediation.size() ? &m_remediation[m_cursor] : nullptr;
}

TavMsgRqmtItem* PostureStepList::findRemediationItem(int32_t id)
{
    for (auto& item : m_remediation)
        if (item.id == id)
            return &item;
    return nullptr;
}

int PostureStepList::updateItem(int32_t id, int32_t status, const std::string& text)
{
    if (!text.empty())
        m_report = text;
    bool found = false;
    for (auto* list : {&m_full, &m_remediation})
        for (auto& item : *list)
            if (item.id == id) {
                item.status = status;
                found = true;
            }
    return found ? 0 : -1;
}

int PostureStepList::position(int32_t id) const
{
    const TavMsgRqmtItem* target = nullptr;
    for (const auto& item : m_remediation)
        if (item.id == id) {
            target = &item;
            break;
        }
    if (!target)
        return 0;
    int at = 0;
    for (const auto& item : m_remediation) {
        if (item.enforce == target->enforce)
            ++at;
        if (&item == target)
            return at;
    }
    return 0;
}

int PostureStepList::checkProgress(int index, int count) const
{
    const bool first = m_stage == STAGE_FIRST_CHECK;
    const int low = first ? 10 : 70;
    const int span = first ? 20 : 10;
    if (count <= 0)
        return low;
    return low + span * index / count;
}

int PostureStepList::remediationProgress() const
{
    const bool first = m_stage == STAGE_FIRST_CHECK;
    const int total = static_cast<int>(m_remediation.size());
    if (total == 0)
        return first ? 70 : 90;
    int passed = 0;
    for (const auto& item : m_remediation)
        if (item.status == 0)
            ++passed;
    return first ? 30 + 40 * passed / total : 80 + 10 * passed / total;
}
