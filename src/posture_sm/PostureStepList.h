// The requirements of the last check pass and what became of them: the full
// list the user interface shows (mandatory items, then optional ones; audit
// items are not kept), the failing items in remediation order with a cursor
// on the current one, the report text the report packets carry, and the stage
// of the session's passes, from which the progress figures follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "messages/tav_payloads.h"

enum RqmtEnforce : int32_t {
    RQMT_MANDATORY = 0,
    RQMT_OPTIONAL = 1,
    RQMT_AUDIT = 2,
};

enum PostureStage : int32_t {
    STAGE_FIRST_CHECK = 0,
    STAGE_DYNAMIC_RECHECK = 1,
    STAGE_AUDIT = 2,
    STAGE_DYNAMIC = 3,  // dynamic requirements: remediation on a 120-second session timer
};

// The verdict of a check pass.
enum PostureVerdict : int32_t {
    VERDICT_COMPLIANT = 0,
    VERDICT_OPTIONAL_FAILING = 1,
    VERDICT_MANDATORY_FAILING = 2,
    VERDICT_NO_REPORT = 3,
};

class PostureStepList {
public:
    PostureStepList() { clear(); }

    void clear();
    // The pass's report and items; in the first stage the result also says
    // whether the policy asks for monitoring.
    void setResult(const TavMsgPostureResult& result);
    int32_t verdict() const;
    // Advances the stage after a pass and returns it: from the first check to
    // the dynamic re-check when dynamic items exist, else to the audit when
    // audit items exist; from the re-check to the audit when audit items exist.
    int32_t nextStage();
    // Enters the dynamic stage when dynamic items exist; true in that stage.
    bool isDynamic();
    // Moves the cursor to the next failing item after it (from the end: from
    // the first item); null at the end.
    TavMsgRqmtItem* nextRemediationItem();
    TavMsgRqmtItem* currentItem();
    TavMsgRqmtItem* findRemediationItem(int32_t id);
    // A non-empty text replaces the report; the item's status changes in
    // both lists. 0, or -1 when neither list has the item.
    int updateItem(int32_t id, int32_t status, const std::string& text);
    // 1-based among the remediation items of the same kind; 0 when absent.
    int position(int32_t id) const;
    int checkProgress(int index, int count) const;
    int remediationProgress() const;

    const std::vector<TavMsgRqmtItem>& fullList() const { return m_full; }
    const std::vector<TavMsgRqmtItem>& remediationList() const { return m_remediation; }
    const std::string& report() const { return m_report; }
    int32_t stage() const { return m_stage; }
    void setStage(int32_t stage) { m_stage = stage; }
    uint32_t failingMandatory() const { return m_failingMandatory; }
    uint32_t failingOptional() const { return m_failingOptional; }
    bool hasDynamicItems() const { return m_dynamic; }
    bool hasDynamicAuditItems() const { return m_dynamicAudit; }
    bool hasAuditItems() const { return m_audit; }
    bool monitoringRequested() const { return m_monitor; }

private:
    void rebuild(const std::vector<TavMsgRqmtItem>& items);

    std::vector<TavMsgRqmtItem> m_full;
    std::vector<TavMsgRqmtItem> m_remediation;
    size_t m_cursor = 0;  // m_remediation.size(): at the end
    std::string m_report;
    uint32_t m_failingMandatory = 0;
    uint32_t m_failingOptional = 0;
    bool m_dynamic = false;
    bool m_dynamicAudit = false;
    bool m_audit = false;
    bool m_monitor = false;
    int32_t m_stage = STAGE_FIRST_CHECK;
};
