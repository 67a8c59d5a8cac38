// One condition of a requirement: a "check" element of the posture policy.
// Check is the base of every condition class; it reads the element, maps its
// texts to numbers, keeps the condition's status and writes and reads the
// status element of the reports. Compares holds the value comparisons that the
// condition classes share.
#pragma once

#include <map>
#include <string>

class TiXmlNode;
class TiXmlElement;

enum CheckStatus : int {
    csNeedsElevation = -2,  // to be evaluated by the elevated posture process
    csUnknown = -1,
    csFailure = 0,
    csSuccess = 1,
};

// Categories 6 (as 5) and 10 (as 9) have no name of their own.
enum CheckCategory : int {
    ccUnknown = 0,
    ccRegistry = 1,
    ccFile = 2,
    ccService = 3,
    ccProcess = 4,
    ccOpswatAM = 5,
    ccSystem = 8,
    ccOpswatPM = 9,
    ccUSB = 11,
    ccApplication = 12,
    ccOpswatFW = 13,
    ccHWInventory = 14,
    ccServerCheck = 15,
};

// Types 204, 206, 1001 and 1002 are accepted without a name of their own.
enum CheckType : int {
    ctUnknown = 0,
    ctRegstryKey = 101,
    ctRegstryValue = 102,
    ctRegstryData = 103,
    ctFileExist = 201,
    ctFileDate = 202,
    ctFileVersion = 203,
    ctFileCrc32 = 204,
    ctFilePlist = 205,
    ctFileSHA256 = 206,
    ctDaemonAgentStatus = 301,
    ctUserAgentStatus = 302,
    ctDaemonOrUserAgentStatus = 303,
    ctProcessStatus = 401,
    ctOpswatavInst = 501,
    ctOpswatavDef = 502,
    ctOpswatamEnabled = 503,
    ctOpswatavInstAny = 505,
    ctOpswatavDefAny = 506,
    ctOpswatasInst = 601,
    ctOpswatasDef = 602,
    ctOpswatasInstAny = 605,
    ctOpswatasDefAny = 606,
    ctSystemHostname = 801,
    ctSystemOpenPorts = 802,
    ctSystemMacAddresses = 803,
    ctSystemDeviceID = 804,
    ctSystemCertificates = 805,
    ctSystemIpv4AddresseRange = 806,
    ctSystemIpv4AddresseMask = 807,
    ctSystemIpv6AddresseRange = 808,
    ctSystemIpv6AddresseMask = 809,
    ctOpswatpmInst = 901,
    ctOpswatpmUpToDate = 902,
    ctOpswatpmEnabled = 903,
    ctDiskEncryptionInst = 1001,
    ctDiskEncryptionState = 1002,
    ctUSBConnected = 1101,
    ctApplicationInstalled = 1201,
    ctApplicationRunning = 1202,
    ctOpswatfwEnabled = 1301,
    ctHardwareInventory = 1401,
    ctServerCheck = 1501,
};

enum CompareOperation : int {
    cotUnknown = 0,
    cotEquals = 1,
    cotNotEquals = 2,
    cotGreater = 3,
    cotLesser = 4,
    cotGreaterEquals = 5,
    cotLesserEquals = 6,
    cotEqualsNoCase = 7,
    cotStarts = 8,
    cotNotStartsWith = 9,
    cotEnds = 10,
    cotNotEndsWith = 11,
    cotContains = 12,
    cotNotContains = 13,
    cotRegexMatch = 14,
    cotExists = 15,
    cotNotExists = 16,
    cotEarlier = 17,
    cotLater = 18,
    cotSame = 19,
    cotEarlierOrSame = 20,
    cotLaterOrSame = 21,
    cotRunning = 22,
    cotNotrunning = 23,
    cotLoaded = 24,
    cotNotLoaded = 25,
    cotEnable = 26,
    cotDisable = 27,
    cotUpdate = 28,
    cotAllowApp = 29,
    cotBlockApp = 30,
    cotAllowPort = 31,
    cotBlockPort = 32,
};

enum CheckValueType : int {
    cvtNone = 0,
    cvtNumber = 1,
    cvtString = 2,
    cvtVersion = 3,
    cvtDate = 4,
    cvtBoolean = 5,
    cvtRegexp = 6,
};

enum CheckParamType : int {
    cptVendor = 0,
    cptProdID = 1,
};

// Called by a dynamic check with its own id when its condition changes.
using CheckChangeCallback = void (*)(const std::string& checkId, void* context);

class Check {
public:
    explicit Check(int category);
    virtual ~Check();
    Check(const Check&) = delete;
    Check& operator=(const Check&) = delete;

    // Appends "<check><chk_id>id</chk_id><chk_status>status</chk_status></check>".
    virtual bool appendStatusXml(std::string& report);
    virtual bool isDynamic();
    virtual bool isPeriodic();
    // Whether an unknown child element is kept in extraTags for the subclass.
    virtual bool acceptExtraTag(const std::string& tag);
    virtual int doCheck() = 0;

    // atoi of the text of the first element named "category" among firstChild
    // and its following siblings; 0 when there is none.
    static int readCategory(TiXmlNode* firstChild);
    // checkXml: the element's children re-serialised, for log lines.
    void createCheckXMLString(TiXmlNode* firstChild);
    // Reads the check element's children starting at firstChild; true.
    bool populateData(TiXmlNode* firstChild);
    // doCheck, its answer kept in status.
    int run();
    // Applies a "check" element of a status report: 1 when it is not this
    // check's (or has no status), 0 when applied, -1 for a status text that is
    // none of "-1", "0", "1".
    int updateStatus(TiXmlElement* check);
    // "-1", "0", "1"; "unknown" for any other status.
    std::string statusText();

    void storeCheckType(const std::string& text);
    void storeOperationType(const std::string& text);
    void storeValueType(const std::string& text);
    void storeParamType(const std::string& text);

    // Log names; an empty text for a number without one.
    static std::string operationName(int operation);
    static std::string statusName(int status);
    static std::string categoryName(int category);
    static std::string typeName(int type);
    static std::string valueTypeName(int valueType);
    static std::string paramTypeName(int paramType);

    int packageSize = 0;
    std::string id;
    int category;
    int type = ctUnknown;
    int operation = cotUnknown;
    std::string param;
    std::string value;
    int valueType = cvtNone;
    int paramType = cptVendor;
    int status = csUnknown;
    int operationNumber = 0;
    bool sdkBacked = false;
    std::string checkXml;
    CheckChangeCallback dynamicCallback = nullptr;
    void* dynamicContext = nullptr;
    std::map<std::string, std::string> extraTags;
};

// The comparisons of check values. As a check of its own it always passes.
class Compares : public Check {
public:
    Compares() : Check(ccUnknown) {}
    int doCheck() override { return csSuccess; }

    // 1 ==, 2 !=, 3 >, 4 <, 5 >=, 6 <=.
    static bool CompareIntValue(int op, int a, int b);
    // 1 equal, 2 not equal, 7 equal ignoring case, 8/9 starts / does not start
    // with, 10/11 ends / does not end with, 12/13 contains / does not contain.
    static bool CompareStrValue(int op, std::string actual, std::string expected);
    // 17 actual earlier, 18 later, 19 same, 20 earlier or same, 21 later or
    // same (by compareVersions); 14 expected as a pattern matched on actual.
    static bool CompareVersionValue(int op, std::string expected, std::string actual);
    // Both "%m/%d/%Y %H:%M:%S" in local time; an expected text without a time
    // of day compares the actual day only. 17 earlier, 18 later, 19 same.
    static bool CompareDateValue(int op, std::string expected, std::string actual);
};

// The next token of a version text from pos: 0 at the end, 1 a run of digits,
// 2 a run of letters (upper-cased); every other byte separates tokens.
int nextVersionToken(int& pos, const std::string& text, std::string& token);
// -1, 0 or 1 as version a is below, equal to or above version b.
int compareVersions(const std::string& a, const std::string& b);
// The leading decimal integer of a text, 0 when there is none; a number
// beyond the int range stops at its limit.
int leadingInt(const std::string& text);
// The pattern (see regexp.h) matches somewhere in the subject; false when it
// does not compile.
bool regexMatch(const std::string& pattern, const std::string& subject);
