// A requirement: one "package" of the posture policy. Its conditions (checks)
// are joined by a rule expression; it has an enforcement level and a
// remediation that can be run when it fails. Rqmt decides pass or fail, keeps
// the result and status, runs the remediation retry loop and applies status
// reports from the elevated posture process. The requirement kinds derive from
// it and supply the remediations.
#pragma once

#include <list>
#include <string>

#include "libposture/Check.h"
#include "libposture/Command.h"

class TiXmlNode;
class TiXmlElement;

enum RqmtType : int {
    RQMT_FILE_DIST = 1,
    RQMT_LINK_DIST = 2,
    RQMT_LOCAL_CHECK = 3,
    RQMT_AM_DEF = 4,
    RQMT_AS_DEF = 7,
    RQMT_WIN_UPDATE = 8,
    RQMT_LAUNCH_PROG = 9,
    RQMT_WSUS = 10,
    RQMT_PM_UPDATE = 11,
    RQMT_PM_ENABLE = 12,
    RQMT_PM_ACTIVATE_GUI = 13,
    RQMT_USB_BLOCK = 14,
    RQMT_DEFAULT = 15,
    RQMT_APP_UNINSTALL = 16,
    RQMT_APP_KILL = 17,
    RQMT_FW_ENABLE = 18,
    RQMT_AM_ENABLE = 19,
};

enum RqmtEnforcement : int {
    RQMT_MANDATORY = 0,
    RQMT_OPTIONAL = 1,
    RQMT_AUDIT = 2,
};

enum RqmtStatus : int {
    RQMT_STATUS_PASSED = 0,
    RQMT_STATUS_FAILED_OPTIONAL = 1,   // failed, optional or audit
    RQMT_STATUS_FAILED_MANDATORY = 2,
    RQMT_STATUS_NOT_CHECKED = 3,
};

// Which posture process does the work.
enum RqmtProcModule : int {
    RQMT_MODULE_POSTURE = 0,
    RQMT_MODULE_ELEVATED = 1,
};

// Called when a dynamic check changes: the requirement's id and the context.
using RqmtChangeCallback = void (*)(int requirementId, void* context);

class Rqmt {
public:
    explicit Rqmt(int type);
    virtual ~Rqmt();
    Rqmt(const Rqmt&) = delete;
    Rqmt& operator=(const Rqmt&) = delete;

    // Elevated when any check has type 902, 903 or 1002; 0.
    virtual int getCheckProcModuleInfo(int& module, std::string& info);
    virtual int getRemProcModuleInfo(int& module, std::string& info);
    virtual void PrepareRemedDataForPhoneHome();
    // performCheck, kept in result; the status follows. Returns result.
    virtual int doCheck();
    // One remediation attempt (doRemediate); result is left alone.
    virtual int remediate();
    // Check, remediate and retry while attempts remain and the requirement
    // still fails; the argument is for the kinds that need it.
    virtual int doSingleRemediate(std::string msgXml);
    virtual bool isDynamic() const;
    virtual bool isPeriodic() const;
    virtual void appendAdditionalDetails(std::string& report);
    virtual bool parseAdditionalDetails(const std::string& xml);
    // 0 when the checks pass (by the criteria, or all of them), else 0x1000002.
    virtual int performCheck();
    virtual void resetRemediation();
    virtual std::string remInstMandatory();
    virtual std::string remInstOptional();
    virtual std::string remInstManual();
    virtual int doRemediate();

    // Reads the package's children starting at firstChild. The answer of the
    // last check or cmd element read (true when there was none).
    bool populateData(TiXmlNode* firstChild);
    void setPackageXml(std::string xml);
    // Dynamic checks report their changes to this requirement, which passes
    // them on to fn.
    void setDynamicCallback(RqmtChangeCallback fn, void* context);
    int setResult(int code);
    void completeCheck();
    // Appends the requirement's "package" element of the posture report: its
    // id, "1" or "0" as it passed or not, each check's status element and the
    // kind's own details.
    void genRqmtReport(std::string& report);
    // Applies one "package" element of a status report: 0 when applied or not
    // this requirement's, -1 for a malformed status.
    int UpdateStatus(TiXmlElement* package);
    bool hasSdkBackedCheck();
    // The rule expression's operand: runs the first check with that id.
    bool findCheckValue(const std::string& checkId, bool& value);
    std::string enforcementText();
    static std::string remediationKindName(int type);
    // The condition class of a check category; null for categories without one.
    static Check* createCheckObj(int category);

    std::string id;
    std::string name;
    std::string version;
    std::string description;
    int type;
    std::string path;
    int size = 0;
    std::string action;
    int attempts = -1;
    int remediationRetry = 0;
    int remediationDelay = 0;
    int remediationType = 0;
    int severity = 0;
    std::string remediationUrl;
    std::string vendorId;
    std::string productId;
    std::string packageXml;
    std::list<Check*> checks;
    std::list<Command*> cmds;
    int result;
    int status = RQMT_STATUS_NOT_CHECKED;
    std::string criteria;
    int enforcement = RQMT_OPTIONAL;
    bool checked = false;
    RqmtChangeCallback dynamicCallback = nullptr;
    void* dynamicContext = nullptr;
    std::string preRemMsg;
    bool needsElevation = false;

protected:
    // The wait between remediation attempts.
    virtual void pause(int seconds);

private:
    static void checkChanged(const std::string& checkId, void* context);
};
