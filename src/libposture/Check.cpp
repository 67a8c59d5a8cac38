/*
 * Reads one policy check from its XML, keeps its latest status and offers comparisons of numbers,
 * texts, versions and dates. populateData sorts the child elements into fields and passes the
 * coded ones to the store methods. run saves the answer of doCheck in status, updateStatus sets
 * the same field from a report entry, and appendStatusXml writes it out. The Compares functions
 * take an operation code and answer false, with a warning, for a code they do not handle. Version
 * comparison rests on nextVersionToken, which splits both texts into number and word tokens.
 */
#include "libposture/Check.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "libcommoncpp/TimeParse.h"
#include "libposture/regexp.h"
#include "libtavcommon/tinyxml_setup.h"

namespace {

// The name tables feed log lines only, so every check shares them.
const std::map<int, std::string>& operationNames()
{
    // Built on the first call and kept until the program ends, so returning a reference is valid.
    static const std::map<int, std::string> names = {
        {cotUnknown, "cotUnknown"},       {cotEquals, "cotEquals"},
        {cotNotEquals, "cotNotEquals"},   {cotGreater, "cotGreater"},
        {cotLesser, "cotLesser"},         {cotGreaterEquals, "cotGreaterEquals"},
        {cotLesserEquals, "cotLesserEquals"}, {cotEqualsNoCase, "cotEqualsNoCase"},
        {cotStarts, "cotStarts"},         {cotNotStartsWith, "cotNotStartsWith"},
        {cotEnds, "cotEnds"},             {cotNotEndsWith, "cotNotEndsWith"},
        {cotContains, "cotContains"},     {cotNotContains, "cotNotContains"},
        {cotRegexMatch, "cotRegexMatch"}, {cotExists, "cotExists"},
        {cotNotExists, "cotNotExists"},   {cotEarlier, "cotEarlier"},
        {cotLater, "cotLater"},           {cotSame, "cotSame"},
        {cotEarlierOrSame, "cotEarlierOrSame"}, {cotLaterOrSame, "cotLaterOrSame"},
        {cotRunning, "cotRunning"},       {cotNotrunning, "cotNotrunning"},
        {cotLoaded, "cotLoaded"},         {cotNotLoaded, "cotNotLoaded"},
        {cotEnable, "cotEnable"},         {cotDisable, "cotDisable"},
        {cotUpdate, "cotUpdate"},         {cotAllowApp, "cotAllowApp"},
        {cotBlockApp, "cotBlockApp"},     {cotAllowPort, "cotAllowPort"},
        {cotBlockPort, "cotBlockPort"},
    };
    return names;
}

// The policy's operation texts.
const std::map<std::string, int>& operationTexts()
{
    // Texts are matched whole and with their case, so "Equals" is not found. storeOperationType
    // treats a text that is missing here as an unknown operation.
    static const std::map<std::string, int> texts = {
        {"equals", cotEquals},
        {"does not equal", cotNotEquals},
        {"greater than", cotGreater},
        {"less than", cotLesser},
        {"greater than or equal to", cotGreaterEquals},
        {"less than or equal to", cotLesserEquals},
        {"equals (ignore case)", cotEqualsNoCase},
        {"starts with", cotStarts},
        {"does not start with", cotNotStartsWith},
        {"ends with", cotEnds},
        {"does not end with", cotNotEndsWith},
        {"contains", cotContains},
        {"does not contain", cotNotContains},
        {"regex match", cotRegexMatch},
        {"exists", cotExists},
        {"does not exist", cotNotExists},
        {"earlier than", cotEarlier},
        {"later than", cotLater},
        {"same as", cotSame},
        {"earlier than or same as", cotEarlierOrSame},
        {"later than or same as", cotLaterOrSame},
        {"running", cotRunning},
        {"not running", cotNotrunning},
        {"loaded", cotLoaded},
        {"unloaded", cotNotLoaded},
        {"enable", cotEnable},
    };
    return texts;
}

const std::map<int, std::string>& categoryNames()
{
    static const std::map<int, std::string> names = {
        {ccUnknown, "ccUnknown"},         {ccRegistry, "ccRegistry"},   {ccFile, "ccFile"},
        {ccService, "ccService"},         {ccProcess, "ccProcess"},     {ccOpswatAM, "ccOpswatAM"},
        {ccSystem, "ccSystem"},           {ccOpswatPM, "ccOpswatPM"},   {ccUSB, "ccUSB"},
        {ccApplication, "ccApplication"}, {ccOpswatFW, "ccOpswatFW"},   {ccHWInventory, "ccHWInventory"},
        {ccServerCheck, "ccServerCheck"},
    };
    return names;
}

const std::map<int, std::string>& typeNames()
{
    static const std::map<int, std::string> names = {
        {ctUnknown, "ctUnknown"},
        {ctRegstryKey, "ctRegstryKey"},
        {ctRegstryValue, "ctRegstryValue"},
        {ctRegstryData, "ctRegstryData"},
        {ctFileExist, "ctFileExist"},
        {ctFileDate, "ctFileDate"},
        {ctFileVersion, "ctFileVersion"},
        {ctFilePlist, "ctFilePlist"},
        {ctDaemonAgentStatus, "ctDaemonAgentStatus"},
        {ctUserAgentStatus, "ctUserAgentStatus"},
        {ctDaemonOrUserAgentStatus, "ctDaemonOrUserAgentStatus"},
        {ctProcessStatus, "ctProcessStatus"},
        {ctOpswatavInst, "ctOpswatavInst"},
        {ctOpswatavDef, "ctOpswatavDef"},
        {ctOpswatamEnabled, "ctOpswatamEnabled"},
        {ctOpswatavInstAny, "ctOpswatavInstAny"},
        {ctOpswatavDefAny, "ctOpswatavDefAny"},
        {ctOpswatasInst, "ctOpswatasInst"},
        {ctOpswatasDef, "ctOpswatasDef"},
        {ctOpswatasInstAny, "ctOpswatasInstAny"},
        {ctOpswatasDefAny, "ctOpswatasDefAny"},
        {ctSystemHostname, "ctSystemHostname"},
        {ctSystemOpenPorts, "ctSystemOpenPorts"},
        {ctSystemMacAddresses, "ctSystemMacAddresses"},
        {ctSystemDeviceID, "ctSystemDeviceID"},
        {ctSystemCertificates, "ctSystemCertificates"},
        {ctSystemIpv4AddresseRange, "ctSystemIpv4AddresseRange"},
        {ctSystemIpv4AddresseMask, "ctSystemIpv4AddresseMask"},
        {ctSystemIpv6AddresseRange, "ctSystemIpv6AddresseRange"},
        {ctSystemIpv6AddresseMask, "ctSystemIpv6AddresseMask"},
        {ctOpswatpmInst, "ctOpswatpmInst"},
        {ctOpswatpmUpToDate, "ctOpswatpmUpToDate"},
        {ctOpswatpmEnabled, "ctOpswatpmEnabled"},
        {ctUSBConnected, "ctUSBConnected"},
        {ctApplicationInstalled, "ctApplicationInstalled"},
        {ctApplicationRunning, "ctApplicationRunning"},
        {ctOpswatfwEnabled, "ctOpswatfwEnabled"},
        {ctHardwareInventory, "ctHardwareInventory"},
        {ctServerCheck, "ctServerCheck"},
    };
    return names;
}

// The types a policy may name; some have no log name, and 808 and 809 have
// one but are not accepted.
bool acceptedType(int type)
{
    static const int accepted[] = {101, 102, 103, 201, 202, 203, 204, 205, 206, 301, 302, 303, 401,
                                   501, 502, 503, 505, 506, 601, 602, 605, 606, 801, 802, 803, 804,
                                   805, 806, 807, 901, 902, 903, 1001, 1002, 1101, 1201, 1202, 1301,
                                   1401, 1501};
    for (int t : accepted)
        if (t == type) return true;
    return false;
}

// Conditions answered by the security-product facade.
bool sdkBackedType(int type)
{
    // A number added here must also stand in acceptedType: storeCheckType refuses an unaccepted
    // type before it asks this list.
    static const int backed[] = {501, 502, 503, 505, 506, 601, 602, 605, 606,
                                 901, 902, 903, 1001, 1002, 1201, 1202, 1301};
    for (int t : backed)
        if (t == type) return true;
    return false;
}

// A key without an entry gives an empty text, so a log line shows a blank name for it and nothing
// is added to the shared table.
std::string lookup(const std::map<int, std::string>& table, int key)
{
    auto it = table.find(key);
    return it == table.end() ? std::string() : it->second;
}

}  // namespace

Check::Check(int cat) : category(cat) {}

Check::~Check() = default;

// Adds one entry to the end of report and leaves any enclosing element to the caller. The id is
// escaped because it comes from the policy; the status text needs no escaping, being one of the
// fixed words of statusText.
bool Check::appendStatusXml(std::string& report)
{
    report += "<check><chk_id>" + XmlEscapeMarkup(id) + "</chk_id><chk_status>" + statusText() +
              "</chk_status></check>";
    return true;
}

bool Check::isDynamic() { return false; }

bool Check::isPeriodic() { return false; }

// A false answer makes populateData log the tag as unexpected; a true one makes it keep the text
// in extraTags under the tag's name.
bool Check::acceptExtraTag(const std::string&) { return false; }

// Looks at the siblings from firstChild on and stops at the first category element. A missing
// element, an empty one and a text that does not start with a number all give 0.
int Check::readCategory(TiXmlNode* firstChild)
{
    for (TiXmlNode* node = firstChild; node != nullptr; node = node->NextSibling()) {
        TiXmlElement* element = node->ToElement();
        if (element == nullptr || element->ValueStr() != "category") continue;
        const char* text = element->GetText();
        return text == nullptr ? 0 : std::atoi(text);
    }
    return 0;
}

// Rebuilds the check as one line of text for checkXml and the log. Only the direct child elements
// and their text are carried over; attributes and comments are left out.
void Check::createCheckXMLString(TiXmlNode* firstChild)
{
    std::string xml = "<check>";
    for (TiXmlNode* node = firstChild; node != nullptr; node = node->NextSibling()) {
        TiXmlElement* element = node->ToElement();
        if (element == nullptr) continue;
        const std::string& name = element->ValueStr();
        const char* text = element->GetText();
        if (text == nullptr)
            xml += "<" + name + "/>";
        else
            xml += "<" + name + ">" + text + "</" + name + ">";
    }
    xml += "</check>";
    checkXml = xml;
    QX_LOG(QX_LOG_DEBUG, "Check::createCheckXMLString", "parsed Check string to: (%s)", checkXml.c_str());
}

// Elements may come in any order, and a repeated one overwrites the earlier value. Unexpected tags
// and unrecognised codes are logged but do not fail the call, which returns true in every case.
bool Check::populateData(TiXmlNode* firstChild)
{
    for (TiXmlNode* node = firstChild; node != nullptr; node = node->NextSibling()) {
        TiXmlElement* element = node->ToElement();
        if (element == nullptr) {
            QX_LOG(QX_LOG_DEBUG, "Check::populateData", "XML node is non-element.");
            continue;
        }
        const char* text = element->GetText();
        // An element without text leaves its field as it was, so it cannot be used to clear a
        // value.
        if (text == nullptr) continue;
        const std::string& tag = element->ValueStr();
        if (tag == "id")
            id = text;
        else if (tag == "category")
            continue;  // read before the object was made
        else if (tag == "type")
            storeCheckType(text);
        else if (tag == "operation")
            storeOperationType(text);
        else if (tag == "param")
            param = text;
        else if (tag == "value")
            value = text;
        else if (tag == "value_type")
            storeValueType(text);
        else if (tag == "param_type")
            storeParamType(text);
        else if (acceptExtraTag(tag))
            extraTags[tag] = text;
        else
            QX_LOG(QX_LOG_WARN, "Check::populateData", "Unexpected check tag found: (%s)", tag.c_str());
    }
    QX_LOG(QX_LOG_DEBUG, "Check::populateData", "check [%s]: %s, %s, %s, %s", id.c_str(),
           categoryName(category).c_str(), typeName(type).c_str(), operationName(operation).c_str(),
           valueTypeName(valueType).c_str());
    return true;
}

// The result is kept as well as returned, because statusText and appendStatusXml read the stored
// status and do not run the check themselves.
int Check::run()
{
    status = doCheck();
    return status;
}

// Takes the status from a report entry if the entry belongs to this check. Returns 0 when it was
// taken, 1 when the entry is null, incomplete or has another id, and -1 when the id matches but
// the status text is none of the three known ones. Status changes only when 0 is returned.
int Check::updateStatus(TiXmlElement* check)
{
    if (check == nullptr) return 1;
    TiXmlElement* chkId = check->FirstChildElement("chk_id");
    if (chkId == nullptr) return 1;
    const char* idText = chkId->GetText();
    if (std::string(idText == nullptr ? "" : idText) != id) return 1;
    TiXmlElement* chkStatus = check->FirstChildElement("chk_status");
    if (chkStatus == nullptr) return 1;
    const char* statusValue = chkStatus->GetText();
    std::string text = statusValue == nullptr ? "" : statusValue;
    // These texts are the ones statusText writes, so the two methods must be changed together.
    if (text == "-1")
        status = csUnknown;
    else if (text == "0")
        status = csFailure;
    else if (text == "1")
        status = csSuccess;
    else
        return -1;
    return 0;
}

std::string Check::statusText()
{
    switch (status) {
        case csUnknown: return "-1";
        case csFailure: return "0";
        case csSuccess: return "1";
        // updateStatus does not accept this word and answers -1 for it, so such a status does not
        // survive being written and read back.
        default: return "unknown";
    }
}

void Check::storeCheckType(const std::string& text)
{
    int number = std::atoi(text.c_str());
    // Converting the number back and comparing rejects texts that atoi reads only in part:
    // "501abc" and "0501" both give 501, an accepted type, but neither equals "501". A refused
    // text leaves type unchanged.
    if (!acceptedType(number) || std::to_string(number) != text) {
        QX_LOG(QX_LOG_DEBUG, "Check::storeCheckType", "unexpected check type found: (%s)", text.c_str());
        return;
    }
    type = number;
    // Only switched on here, never off, so a later type element that is not backed by the SDK does
    // not clear the flag.
    if (sdkBackedType(number)) sdkBacked = true;
}

void Check::storeOperationType(const std::string& text)
{
    auto it = operationTexts().find(text);
    if (it != operationTexts().end()) {
        operation = it->second;
        return;
    }
    // The number is kept beside cotUnknown so that a numeric code is not lost: "17" gives
    // operationNumber 17, and a text without a leading number gives 0. A recognised text leaves
    // operationNumber untouched.
    operation = cotUnknown;
    operationNumber = std::atoi(text.c_str());
    QX_LOG(QX_LOG_DEBUG, "Check::storeOperationType", "unexpected operation type found: (%s)", text.c_str());
}

void Check::storeValueType(const std::string& text)
{
    // Exactly one digit from 0 to 5 is accepted, and its value is stored as the type. Texts such
    // as "6" or "05" are logged and the earlier valueType stays.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
        valueType = text[0] - '0';
        return;
    }
    QX_LOG(QX_LOG_DEBUG, "Check::storeValueType", "unexpected value type found: (%s)", text.c_str());
}

void Check::storeParamType(const std::string& text)
{
    // Only these two one-digit texts pass, so subtracting '0' can give nothing but 0 or 1.
    if (text == "0" || text == "1") {
        paramType = text[0] - '0';
        return;
    }
    QX_LOG(QX_LOG_DEBUG, "Check::storeParamType", "Unexpected param type found: %s", text.c_str());
}

std::string Check::operationName(int op) { return lookup(operationNames(), op); }

std::string Check::statusName(int st)
{
    static const std::map<int, std::string> names = {
        {csUnknown, "csUnknown"}, {csFailure, "csFailure"}, {csSuccess, "csSuccess"}};
    return lookup(names, st);
}

std::string Check::categoryName(int cat) { return lookup(categoryNames(), cat); }

std::string Check::typeName(int t) { return lookup(typeNames(), t); }

std::string Check::valueTypeName(int vt)
{
    static const std::map<int, std::string> names = {
        {cvtNone, "cvtNone"},       {cvtNumber, "cvtNumber"},   {cvtString, "cvtString"},
        {cvtVersion, "cvtVersion"}, {cvtDate, "cvtDate"},       {cvtBoolean, "cvtBoolean"},
        {cvtRegexp, "cvtRegexp"}};
    return lookup(names, vt);
}

std::string Check::paramTypeName(int pt)
{
    static const std::map<int, std::string> names = {{cptVendor, "cptVendor"}, {cptProdID, "cptProdID"}};
    return lookup(names, pt);
}

// ---- comparisons --------------------------------------------------------------

bool Compares::CompareIntValue(int op, int a, int b)
{
    // The operation reads from a to b: cotGreater with a 5 and b 3 is true. Swapping the arguments
    // reverses the four ordering operations but not the two for equality.
    switch (op) {
        case cotEquals: return a == b;
        case cotNotEquals: return a != b;
        case cotGreater: return a > b;
        case cotLesser: return a < b;
        case cotGreaterEquals: return a >= b;
        case cotLesserEquals: return a <= b;
        default:
            QX_LOG(QX_LOG_WARN, "Compares::CompareIntValue", "unknown operation type: %i", op);
            return false;
    }
}

// The actual value comes first here, while CompareVersionValue and CompareDateValue take the
// expected one first. All are strings, so the compiler does not notice a swap.
bool Compares::CompareStrValue(int op, std::string actual, std::string expected)
{
    // The size test must come first: with a longer expected text the unsigned subtraction would
    // wrap and compare would throw. For "report.txt" and ".txt" the sizes 10 and 4 make the
    // comparison start at position 6.
    bool endsWith = actual.size() >= expected.size() &&
                    actual.compare(actual.size() - expected.size(), expected.size(), expected) == 0;
    switch (op) {
        case cotEquals: return actual == expected;
        case cotNotEquals: return actual != expected;
        case cotEqualsNoCase:
            return ToLower(static_cast<const std::string&>(actual)) == ToLower(static_cast<const std::string&>(expected));
        case cotStarts: return actual.find(expected) == 0;
        case cotNotStartsWith: return actual.find(expected) != 0;
        case cotEnds: return endsWith;
        case cotNotEndsWith: return !endsWith;
        case cotContains: return actual.find(expected) != std::string::npos;
        case cotNotContains: return actual.find(expected) == std::string::npos;
        default:
            QX_LOG(QX_LOG_WARN, "Compares::CompareStrValue", "unknown operation type: %i", op);
            return false;
    }
}

bool Compares::CompareVersionValue(int op, std::string expected, std::string actual)
{
    // Handled before compareVersions because expected is a pattern here and not a version.
    if (op == cotRegexMatch) return regexMatch(expected, actual);
    // The sign describes expected against actual, so the tests below look reversed. With expected
    // "10.2" and actual "10.1" the result is 1, and c > 0 rightly means that the actual version is
    // earlier.
    int c = compareVersions(expected, actual);
    switch (op) {
        case cotEarlier: return c > 0;
        case cotLater: return c < 0;
        case cotSame: return c == 0;
        case cotEarlierOrSame: return c >= 0;
        case cotLaterOrSame: return c <= 0;
        default:
            QX_LOG(QX_LOG_WARN, "Compares::CompareVersionValue", "Unknown operation type : %i", op);
            return false;
    }
}

bool Compares::CompareDateValue(int op, std::string expected, std::string actual)
{
    static const char kFormat[] = "%m/%d/%Y %H:%M:%S";
    // Both start zeroed, so a field the conversion does not set stays 0.
    struct tm want {};
    struct tm have {};
    if (lk::strptime(expected.c_str(), kFormat, &want) == nullptr) {
        QX_LOG(QX_LOG_WARN, "Compares::CompareDateValue", "time check failed. strptime conversion error");
        return false;
    }
    if (lk::strptime(actual.c_str(), kFormat, &have) == nullptr) {
        QX_LOG(QX_LOG_WARN, "Compares::CompareDateValue", "date check failed. strptime conversion error");
        return false;
    }
    // A day without a time compares days only.
    if (expected.find(' ') == std::string::npos) {
        // Without a time in expected, want stands at midnight. An actual time of 14:30 on the
        // expected day is moved to midnight too, so cotSame holds and cotLater does not.
        have.tm_hour = 0;
        have.tm_min = 0;
        have.tm_sec = 0;
    }
    // A value of -1 lets mktime work out whether daylight saving applies on that day. The zero
    // left from above would state that it does not and could shift one of the times by an hour.
    want.tm_isdst = -1;
    have.tm_isdst = -1;
    time_t expectedTime = mktime(&want);
    time_t actualTime = mktime(&have);
    // mktime reports failure as -1, which would otherwise take part in the comparison as a very
    // early time.
    if (expectedTime == static_cast<time_t>(-1) || actualTime == static_cast<time_t>(-1)) {
        QX_LOG(QX_LOG_WARN, "Compares::CompareDateValue", "date check failed. mktime conversion error");
        return false;
    }
    switch (op) {
        case cotEarlier: return expectedTime > actualTime;
        case cotLater: return expectedTime < actualTime;
        case cotSame: return expectedTime == actualTime;
        default:
            QX_LOG(QX_LOG_WARN, "Compares::CompareDateValue", "unknown operation type: %i", op);
            return false;
    }
}

// ---- versions and patterns ------------------------------------------------------

namespace {

// The parameter is an unsigned char and the ranges are plain ASCII, so the result does not depend
// on the locale. Bytes from 0x80 up are neither digit nor letter and therefore act as separators
// in versions.
bool asciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool asciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Digit runs of any length compare by value, so long build numbers cannot
// overflow into a wrong order.
int compareNumbers(const std::string& a, const std::string& b)
{
    // Leading zeros go first, because the length decides next: "007" becomes "7" and is smaller
    // than "12". A text of zeros becomes empty, which makes "0" and "00" equal. Both texts must
    // hold digits only.
    size_t i = a.find_first_not_of('0');
    size_t j = b.find_first_not_of('0');
    std::string x = i == std::string::npos ? std::string() : a.substr(i);
    std::string y = j == std::string::npos ? std::string() : b.substr(j);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    // With equal lengths and digits only, character order is the same as numeric order.
    int c = x.compare(y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

// Reads the next token from pos and moves pos behind it, so repeated calls walk through the text.
// Returns 1 for a run of digits, 2 for a run of letters and 0 at the end. "10.2rc1" gives 10, 2,
// RC and 1: a change between digits and letters ends a token even without a separator.
int nextVersionToken(int& pos, const std::string& text, std::string& token)
{
    token.clear();
    size_t i = pos < 0 ? 0 : static_cast<size_t>(pos);
    while (i < text.size() && !asciiDigit(text[i]) && !asciiLetter(text[i])) ++i;
    if (i >= text.size()) {
        pos = static_cast<int>(i);
        return 0;
    }
    int kind;
    if (asciiDigit(text[i])) {
        kind = 1;
        while (i < text.size() && asciiDigit(text[i])) token += text[i++];
    } else {
        kind = 2;
        while (i < text.size() && asciiLetter(text[i])) {
            char c = text[i++];
            // Words are stored in upper case, so versions that differ only in letter case compare
            // as equal.
            token += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
    }
    pos = static_cast<int>(i);
    return kind;
}

// Compares token by token and returns -1, 0 or 1 for a before, equal to or after b. Separators do
// not count, so "1.2" equals "1-2". The first difference decides: "1.10" comes after "1.9" because
// 10 is greater than 9.
int compareVersions(const std::string& a, const std::string& b)
{
    int pa = 0;
    int pb = 0;
    std::string ta;
    std::string tb;
    for (;;) {
        int ka = nextVersionToken(pa, a, ta);
        int kb = nextVersionToken(pb, b, tb);
        // The version that ends first is the smaller one, even when the other goes on with a zero
        // or a word: "1.2" comes before both "1.2.0" and "1.2b".
        if (ka == 0) return kb == 0 ? 0 : -1;
        if (ka == 1) {
            if (kb == 0) return 1;
            // At the same position a number sorts before a word.
            if (kb == 2) return -1;
            int c = compareNumbers(ta, tb);
            if (c != 0) return c;
            continue;
        }
        // Here a has a word. If b has a number or has ended, a is the greater, which mirrors the
        // two rules above and keeps the order consistent when the arguments are swapped.
        if (kb != 2) return 1;
        if (ta != tb) return ta < tb ? -1 : 1;
        // What follows an equal word is not looked at, so "1.0rc1" and "1.0rc2" count as the same
        // version.
        return 0;  // equal words end the comparison
    }
}

// Reads the number at the start of text and ignores the rest: "12abc" gives 12, and a text without
// a number gives 0. Values outside the range of int are held at its limits, so "3000000000" gives
// INT_MAX and not a negative number.
int leadingInt(const std::string& text)
{
    // strtoll itself stops at the limits of long long, so even a much longer run of digits still
    // ends up at INT_MAX or INT_MIN below.
    long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// Answers only yes or no; a pattern that does not compile counts as no match, and callers cannot
// tell the two apart.
bool regexMatch(const std::string& pattern, const std::string& subject)
{
    lk::regexp* prog = nullptr;
    if (lk::re_compile(&prog, pattern.c_str()) != 0) return false;
    int count = lk::re_nsubexp(prog);
    // At least one slot is allocated even for a count of zero or less, while regexec is told the
    // true count, never a negative one.
    std::vector<lk::regmatch_pos> positions(count > 0 ? static_cast<size_t>(count) : 1);
    int r = lk::regexec(prog, subject.c_str(), count > 0 ? count : 0, positions.data());
    std::free(prog);
    // Only a positive result is a match; zero and negative results both give false.
    return r > 0;
}
