// One parsed posture policy: its header values, the requirements a check pass
// walks, the requirements of the periodic monitor, the check mode of the
// current pass and the pass's cursor.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "libposture/Rqmt.h"
#include "messages/tav_payloads.h"

enum PostureCheckMode : uint32_t {
    POSTURE_STATIC_CHECK = 0,
    POSTURE_DYNAMIC_CHECK = 1,
    POSTURE_AUDIT = 2,
    POSTURE_DYNAMIC_LISTEN = 3,
};

class PostureInfo {
public:
    // reportCallback gets the id of a dynamic requirement that changed.
    PostureInfo(RqmtChangeCallback reportCallback, void* reportContext);
    ~PostureInfo();
    PostureInfo(const PostureInfo&) = delete;
    PostureInfo& operator=(const PostureInfo&) = delete;

    // Parses a policy into rqmtList (monitor false) or monitorRqmtList
    // (monitor true), replacing that list's contents. False when a
    // requirement could not be read, and when the text is not a whole,
    // well-formed document within the XML guard's limits (the list is then
    // left empty). Declarations and comments before the first element are
    // skipped.
    bool PopulateData(const std::string& xml, bool monitor);
    // The requirement class of a requirement type, or null.
    static Rqmt* createRqmtObj(int type);
    // Every "package" element of a policy, printed exactly as PopulateData
    // gives it to its requirement (the text the elevated process is sent).
    // False when the text is refused.
    static bool PackageTexts(const std::string& xml, std::vector<std::string>& packages);

    // Checks the requirement at the cursor (or, without doCheck, counts it as
    // failed) and moves the cursor on; done when the cursor reaches the end.
    // True when the requirement passed, and at the end.
    bool checkNextRqmt(bool& done, bool doCheck);
    bool isInCheckMode(const Rqmt* rqmt) const;
    Rqmt* firstInCheckMode();
    void resetCurrent();
    Rqmt* currentRqmt();
    uint32_t countInCheckMode() const;
    // 0 when no checked requirement outside the audit failed, 1 when only
    // optional ones failed, 2 when a mandatory one failed.
    int overallStatus() const;
    int runMonitorChecks();

    // The posture report of a check pass: the header, the host, the installed
    // security products (not in dynamic listen) and one package per
    // requirement. products receives the installed products.
    void GeneratePostureReport(std::string& report, std::vector<TavMsgProduct>& products);
    // The header's version and one package per monitored requirement.
    std::string GenerateMonitorReport();
    // Appends every installed security product to products and, with withXml,
    // an "av" element per anti-malware product to section. 0, or -1 (both left
    // alone) without the security-product facade.
    static int GetInstalledProductReport(std::vector<TavMsgProduct>& products, std::string& section, bool withXml);
    // Applies the first package of a status report of the elevated process
    // (a posture report or a single package) to the requirement of that id.
    // 0, or -1 for an unknown id, a text that does not parse, no package or a
    // malformed status.
    int UpdateRqmtReport(int id, const std::string& xml);

    std::string version;
    std::string encryption;
    std::string key;
    std::list<Rqmt*> rqmtList;
    std::list<Rqmt*> monitorRqmtList;
    std::list<Rqmt*>::iterator current;
    uint32_t checkMode = POSTURE_STATIC_CHECK;
    RqmtChangeCallback reportCallback;
    void* reportContext;
    bool hasPeriodicRqmts = false;

private:
    static void clearList(std::list<Rqmt*>& list);
    static void rqmtChanged(int requirementId, void* context);
    std::list<Rqmt*>::iterator nextInCheckMode(std::list<Rqmt*>::iterator from);
};
