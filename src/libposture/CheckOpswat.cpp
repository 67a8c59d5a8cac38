/*
 * Decides policy conditions about installed protection products by querying the COpswat singleton.
 * doCheck filters by category, the check type then selects one test, and runLogged runs it between
 * two log lines. The tests take their input from the members param, value, valueType and operation
 * and from the extra tags, and answer csSuccess, csFailure or, for definitions, csNeedsElevation.
 * CheckOpswatV3 reuses the definitions tests with its own category, product lookup and log texts.
 * Since checkOpswatDefAny rewrites those members while it runs, one object must not run two tests
 * at the same time.
 */
#include "libposture/CheckOpswat.h"

#include <cctype>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"
#include "libcommoncpp/StringUtils.h"
#include "libopswat/Opswat.h"
#include "libopswat/Product.h"
#include "libposture/LogicalDiskInfo.h"
#include "libtavcommon/DeviceInventory.h"
#include "libtavcommon/JsonFileHandler.h"
#include "libtavcommon/PathMacros.h"
#include "libcommon/qx_path.h"
#include "platform/folders.h"

namespace {

bool isAny(const std::string& text) { return qx_stricmp(text.c_str(), "ANY") == 0; }

// For the log only: csNeedsElevation has no word of its own and is printed as "failure".
const char* resultWord(int result) { return result == csSuccess ? "success" : "failure"; }

// Logs the missing module once here, so callers just turn null into csFailure.
COpswat* facade()
{
    COpswat* f = COpswat::GetInstance();
    if (f == nullptr) QX_LOG(QX_LOG_ERROR, "CheckOpswat", "Failed to load compliance module");
    return f;
}

// Null for a null product and for one that is not an antimalware product. The callers then go on
// with an empty version or a date of 0.
const CAntiMalwareProduct* definitionsOf(const CProduct* product)
{
    return dynamic_cast<const CAntiMalwareProduct*>(product);
}

// Restores the fields a test borrows for the alternatives it tries.
struct FieldsKept {
    // Holds a reference, so the check must outlive this object. The destructor puts the fields
    // back on every way out of the scope, early returns included, and copying is disabled so that
    // no second object writes them back at another time.
    explicit FieldsKept(Check& c)
        : check(c), param(c.param), value(c.value), valueType(c.valueType), operation(c.operation)
    {
    }
    ~FieldsKept()
    {
        check.param = param;
        check.value = value;
        check.valueType = valueType;
        check.operation = operation;
    }
    FieldsKept(const FieldsKept&) = delete;
    FieldsKept& operator=(const FieldsKept&) = delete;

    Check& check;
    std::string param;
    std::string value;
    int valueType;
    int operation;
};

// Seconds since 1970 of month/day/year at midnight local time, standard time.
// The text's first three runs of digits are month, day and year; a year below
// 1000 is of this millennium. False for fewer than three runs.
bool midnightOf(const std::string& text, int64_t& out)
{
    std::vector<long long> runs;
    for (size_t i = 0; i < text.size() && runs.size() < 3;) {
        // The cast matters: isdigit is undefined for a negative char, which a byte above 127 can
        // be.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        // The number stops growing once it is above 100000000. The largest value it can reach is
        // 1000000009, which still fits an int, so the casts below lose nothing however long the
        // run of digits is.
        long long n = 0;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            n = n > 100000000 ? n : n * 10 + (text[i] - '0');
        runs.push_back(n);
    }
    if (runs.size() < 3) return false;
    // For "3/15/24" the runs are 3, 15 and 24: the year becomes 2024, and the tm fields get month
    // 2, day 15 and year 124, since tm counts months from 0 and years from 1900.
    long long year = runs[2] < 1000 ? runs[2] + 2000 : runs[2];
    std::tm tm{};
    tm.tm_mon = static_cast<int>(runs[0]) - 1;
    tm.tm_mday = static_cast<int>(runs[1]);
    tm.tm_year = static_cast<int>(year > 100000 ? 100000 : year) - 1900;
    tm.tm_isdst = 0;
    // mktime normalises fields that are out of range instead of refusing them, so month 13 counts
    // as January of the following year.
    out = static_cast<int64_t>(std::mktime(&tm));
    return true;
}

// These words are compared exactly with the list in the policy's value, so renaming one changes
// which policies match. A policy can accept "other" as well, which covers every code without a
// name here.
const char* encryptionStateName(int32_t state)
{
    switch (state) {
        case 0: return "none";
        case 1: return "partial";
        case 2: return "full";
        case 3: return "pending";
        default: return "other";
    }
}

// For log lines. Each name is followed by a comma, the last one too: internal and network together
// give "{Internal,Network,}".
std::string diskMaskText(uint32_t mask)
{
    if (mask == 0) return "Default";
    static const std::pair<uint32_t, const char*> names[] = {{LOGICAL_DISK_INTERNAL, "Internal"},
                                                             {LOGICAL_DISK_READONLY, "ReadOnly"},
                                                             {LOGICAL_DISK_NETWORK, "Network"},
                                                             {LOGICAL_DISK_REMOVABLE, "Removable"},
                                                             {LOGICAL_DISK_DISKIMAGE, "DiskImage"}};
    std::string out = "{";
    for (const auto& [bits, name] : names)
        if ((mask & bits) == bits) out += std::string(name) + ",";
    return out + "}";
}

// A volume is named by its mount point: the SDK's location and ours name the
// same volume when the paths are equal, trailing separators aside.
bool sameVolume(std::string reported, std::string location)
{
    while (reported.size() > 1 && reported.back() == '/') reported.pop_back();
    while (location.size() > 1 && location.back() == '/') location.pop_back();
    // The loops stop at one character, so the root "/" is not trimmed to an empty string, while
    // "/Volumes/Data/" and "/Volumes/Data" compare equal. The comparison is case sensitive.
    return reported == location;
}

// The mount point of the volume that holds the system: the system drive
// without the machine root it hangs under.
std::string systemVolume()
{
    // The separator is appended before expansion so that something is left once the prefix is cut:
    // with a prefix of "/host", "/host/" becomes "/". An empty result tells the caller that the
    // system volume could not be determined.
    std::string expanded = ExpandPathMacros("$SYSTEM_DRIVE" QX_PATH_SEP_STR);
    std::string prefix;
    if (expanded.empty() || !plat::root_prefix(prefix)) return "";
    if (expanded.compare(0, prefix.size(), prefix) == 0) expanded.erase(0, prefix.size());
    return expanded.empty() ? "" : expanded;
}

}  // namespace

CheckOpswat::CheckOpswat(int cat) : Check(cat) {}

// Lists, by category, the tags that the tests below look up through tag(). A test that starts
// reading a new tag needs its name added here.
bool CheckOpswat::acceptExtraTag(const std::string& name)
{
    switch (category) {
        case 10: return name == "path" || name == "exclude" || name == "vendorId";
        case ccOpswatPM: return name == "severity" || name == "sign";
        case ccOpswatAM:
        case ccOpswatFW: return name == "vendorId" || name == "productId" || name == "version";
        default: return false;
    }
}

// Tells a missing tag (false) from one present but empty (true). The text is overwritten in both
// cases, so callers that ignore the result, as with "version", work with an empty string and not
// with a leftover.
bool CheckOpswat::tag(const char* name, std::string& text) const
{
    auto it = extraTags.find(name);
    if (it == extraTags.end()) {
        text.clear();
        return false;
    }
    text = it->second;
    return true;
}

// The category decides only whether the check is handled at all; the test itself is chosen by type
// in CheckOpswatProd.
int CheckOpswat::doCheck()
{
    switch (category) {
        case ccOpswatAM:
        case ccOpswatPM:
        case 10:
        case ccOpswatFW: return CheckOpswatProd();
        default:
            QX_LOG(QX_LOG_ERROR, "CheckOpswat::doCheck", "Unknown check category for OPSWAT: %d", category);
            return csFailure;
    }
}

// An unknown type leaves the function empty, and runLogged turns that into a logged csFailure.
// Several types share one test, and checkOpswatPMAgent looks at type again to tell its two apart.
int CheckOpswat::CheckOpswatProd()
{
    std::function<int()> test;
    switch (type) {
        case ctOpswatavInst:
        case ctOpswatpmInst:
        case ctDiskEncryptionInst: test = [this] { return checkOpswatInst(); }; break;
        case ctOpswatavDef: test = [this] { return checkOpswatDef(); }; break;
        case ctOpswatamEnabled: test = [this] { return checkOpswatAMEnabled(); }; break;
        case ctOpswatavInstAny: test = [this] { return checkOpswatInstAny(); }; break;
        case ctOpswatavDefAny: test = [this] { return checkOpswatDefAny(); }; break;
        case ctOpswatpmUpToDate:
        case ctOpswatpmEnabled: test = [this] { return checkOpswatPMAgent(); }; break;
        case ctDiskEncryptionState: test = [this] { return checkDiskEncryptionState(); }; break;
        case ctOpswatfwEnabled: test = [this] { return checkFirewallState(); }; break;
        default: break;
    }
    return runLogged("CheckOpswat::CheckOpswatProd", test, "Product check with invlalid check type: %d - %s");
}

// invalidType is a printf format and must take a %d and a %s, in that order. The closing log line
// reads param and value after the test has returned, when checkOpswatDefAny has already restored
// them, so it shows the values the policy sent.
int CheckOpswat::runLogged(const char* fn, const std::function<int()>& test, const char* invalidType)
{
    QX_LOG(QX_LOG_INFO, fn, "Opswat Check -> Check type: %s  Op type: %s  Value type: %s  Param: %s Param Type: %s Value: %s",
           typeName(type).c_str(), operationName(operation).c_str(), valueTypeName(valueType).c_str(), param.c_str(),
           paramTypeName(paramType).c_str(), value.c_str());
    if (!test) {
        QX_LOG(QX_LOG_ERROR, fn, invalidType, type, typeName(type).c_str());
        return csFailure;
    }
    const int result = test();
    QX_LOG(QX_LOG_INFO, fn, "Product check for %s with value %s of type %s had a result of %s", param.c_str(),
           value.c_str(), typeName(type).c_str(), resultWord(result));
    return result;
}

// Shared precondition of the installation tests in both classes. noValue is printed through "%s",
// so it is plain text and not a format.
bool CheckOpswat::installValueUsable(const char* fn, const char* noValue)
{
    if (valueType != cvtVersion) {
        QX_LOG(QX_LOG_ERROR, fn, "value type received is not valid: %d - %s", valueType,
               valueTypeName(valueType).c_str());
        return false;
    }
    if (value.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "%s", noValue);
        return false;
    }
    return true;
}

// Takes the result of a lookup, null included, to its verdict. Both notFound and unsupported are
// formats with one %s, filled with param. A product that reports no version fails before the
// comparison, whatever the operation asks for.
int CheckOpswat::installedVersionHolds(const char* fn, const CProduct* product, const char* notFound,
                                       const char* unsupported)
{
    if (product == nullptr) {
        QX_LOG(QX_LOG_INFO, fn, notFound, param.c_str());
        return csFailure;
    }
    if (product->ProductVersion().empty()) {
        QX_LOG(QX_LOG_ERROR, fn, unsupported, param.c_str());
        return csFailure;
    }
    QX_LOG(QX_LOG_INFO, fn, "Found product: %s with version: %s", product->ProductName().c_str(),
           product->ProductVersion().c_str());
    // The policy's value goes in before the installed version. The order matters because
    // operations such as cotLaterOrSame are not symmetric.
    return Compares::CompareVersionValue(operation, value, product->ProductVersion()) ? csSuccess : csFailure;
}

// Looks the product up by id in the category that belongs to the check and compares versions. Disk
// encryption with "ANY" as param is the exception and is settled by presence alone.
int CheckOpswat::checkOpswatInst()
{
    static const char* fn = "CheckOpswat::checkOpswatInst";
    if (!installValueUsable(fn, "No check value sent")) return csFailure;
    ProductCategory productCategory;
    switch (category) {
        case ccOpswatAM: productCategory = kProductCategoryAM; break;
        case ccOpswatPM: productCategory = kProductCategoryPM; break;
        case 10: productCategory = kProductCategoryDE; break;
        default:
            QX_LOG(QX_LOG_ERROR, fn, "Failed to convert check category to product type");
            return csFailure;
    }
    COpswat* f = facade();
    if (f == nullptr) return csFailure;

    // No version is compared here, yet the check still needs a non-empty value of version type,
    // because installValueUsable has run first.
    if (category == 10 && isAny(param)) {
        std::string vendor;
        // An empty vendorId counts as a missing one: both fall through to accepting any disk
        // encryption product.
        if (tag("vendorId", vendor) && !vendor.empty()) {
            std::list<CProduct*> found;
            f->FindProdByVendorId(found, vendor, kProductCategoryDE);
            return found.empty() ? csFailure : csSuccess;
        }
        QX_LOG(QX_LOG_INFO, fn, "no vendorid value present in check");
        return f->FindAllProds(kProductCategoryDE).empty() ? csFailure : csSuccess;
    }
    return installedVersionHolds(fn, f->FindProdByID(param, productCategory), "Product with id %s not found",
                                 "Product (%s) not supported for installation check");
}

int CheckOpswat::checkOpswatInstAny()
{
    static const char* fn = "CheckOpswat::checkOpswatInstAny";
    QX_LOG(QX_LOG_INFO, fn, "product installed ANY check with param: %s value: %s", param.c_str(), value.c_str());
    if (valueType != cvtBoolean) {
        QX_LOG(QX_LOG_ERROR, fn, "AM installed any called with invalid value type: %d - %s", valueType,
               valueTypeName(valueType).c_str());
        return csFailure;
    }
    if (value == "true") return csSuccess;
    COpswat* f = facade();
    if (f == nullptr) return csFailure;
    // Apart from "any", in whatever case, param is a vendor id. One product in the list is enough,
    // and its version plays no part.
    if (qx_stricmp(param.c_str(), "any") == 0)
        return f->FindAllProds(kProductCategoryAM).empty() ? csFailure : csSuccess;
    std::list<CProduct*> found;
    f->FindProdByVendorId(found, param, kProductCategoryAM);
    return found.empty() ? csFailure : csSuccess;
}

// The entries are matched to the fields of Texts by position, so they must keep the order of the
// struct. Those with placeholders serve as printf formats, and a rewording has to keep the same
// conversions in the same order. Being static, the table outlives the returned reference.
const CheckOpswat::Texts& CheckOpswat::texts() const
{
    static const Texts t = {
        "There was no value sent in to test against",
        "The value type received is not valid: %d - %s",
        "Product found %s, AM def version: %s",
        "AM def version check for product %s not supported",
        "AM def version check for product %s needs elevation",
        "AM product %s found",
    };
    return t;
}

// The definitions tests ask here for the category to search; CheckOpswatV3 has its own answer for
// antivirus and antispyware.
ProductCategory CheckOpswat::definitionsCategory() const { return kProductCategoryAM; }

// Null when nothing matches, which both definitions tests check before they use the product.
CProduct* CheckOpswat::findDefinitionsProduct(COpswat& f, ProductCategory productCategory)
{
    return f.FindProdByID(param, productCategory);
}

// Reads its input from the members and not from arguments. checkOpswatDefAny depends on this: it
// fills the members for one alternative and calls this method again.
int CheckOpswat::checkOpswatDef()
{
    static const char* fn = "CheckOpswat::checkOpswatDef";
    if (value.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "%s", texts().noDefValue);
        return csFailure;
    }
    switch (valueType) {
        case cvtVersion: return checkOpswatDefVersion();
        case cvtDate: return checkOpswatDefDate();
        default:
            QX_LOG(QX_LOG_ERROR, fn, texts().badDefValueType, valueType, valueTypeName(valueType).c_str());
            return csFailure;
    }
}

// Compares the definitions version, not the product version. A product that is not antimalware
// ends up with an empty version and fails as unsupported.
int CheckOpswat::checkOpswatDefVersion()
{
    static const char* fn = "CheckOpswat::checkOpswatDefVersion";
    COpswat* f = facade();
    if (f == nullptr) return csFailure;
    CProduct* product = findDefinitionsProduct(*f, definitionsCategory());
    if (product == nullptr) {
        QX_LOG(QX_LOG_INFO, fn, "Product %s not found", param.c_str());
        return csFailure;
    }
    const CAntiMalwareProduct* am = definitionsOf(product);
    const std::string defVersion = am != nullptr ? am->DefinitionVersion() : std::string();
    QX_LOG(QX_LOG_INFO, fn, texts().defVersionFound, product->ProductName().c_str(), defVersion.c_str());
    if (defVersion.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, texts().defVersionUnsupported, param.c_str());
        return csFailure;
    }
    // "_" is a marker in place of a version and means that reading it needs elevation. It has to
    // be caught before the comparison, which would otherwise take it for a version.
    if (defVersion == "_") {
        QX_LOG(QX_LOG_INFO, fn, texts().defVersionElevation, param.c_str());
        return csNeedsElevation;
    }
    return Compares::CompareVersionValue(operation, value, defVersion) ? csSuccess : csFailure;
}

// Passes when the definitions are at most operationNumber days older than the date in value. The
// member operation is not consulted.
int CheckOpswat::checkOpswatDefDate()
{
    static const char* fn = "CheckOpswat::checkOpswatDefDate";
    QX_LOG(QX_LOG_INFO, fn, "virus definition date check being performed locally.");
    COpswat* f = facade();
    if (f == nullptr) return csFailure;
    CProduct* product = findDefinitionsProduct(*f, definitionsCategory());
    if (product == nullptr) {
        QX_LOG(QX_LOG_INFO, fn, "Product %s not found ", param.c_str());
        return csFailure;
    }
    QX_LOG(QX_LOG_INFO, fn, texts().defDateFound, product->ProductName().c_str());
    const CAntiMalwareProduct* am = definitionsOf(product);
    // Two values are not real dates: 0 stands in for a product without definitions data, and 1
    // means that reading the date needs elevation. The 0 goes on into the arithmetic, where it
    // counts as a date in 1970 and so as far too old for any usual limit.
    const int64_t found = am != nullptr ? am->DefinitionDate() : 0;
    if (found == 1) {
        QX_LOG(QX_LOG_INFO, fn, "Fetching virus definition requires elevation");
        return csNeedsElevation;
    }
    int64_t reference = 0;
    if (!midnightOf(value, reference)) {
        QX_LOG(QX_LOG_ERROR, fn, "cannot convert virus definition date to numeric time");
        return csFailure;
    }
    // With value "3/15/2024" and operationNumber 3 the limit is 259200 seconds. Definitions from
    // midnight two days earlier are 172800 older and pass; four days earlier makes 345600 and
    // fails. Definitions newer than the reference give a negative difference and pass even with a
    // limit of 0.
    const int64_t older = reference - found;
    const int days = operationNumber;
    // The days are widened before the multiplication, since from 24856 days on the product no
    // longer fits a 32-bit int.
    const int result = static_cast<int64_t>(days) * 86400 >= older ? csSuccess : csFailure;
    QX_LOG(QX_LOG_INFO, fn,
           "virus definition date check for: %s, date to check: %s, date found: %lu, days older: %d, result of check: %s",
           param.c_str(), value.c_str(), static_cast<unsigned long>(found), days,
           result == csSuccess ? "up to date" : "needs update");
    return result;
}

// The value type selects one of three forms. A boolean value is itself the verdict, a string lists
// alternatives that are tried in turn, and any other type is a single definitions test. The last
// two force cotLaterOrSame, whatever operation the policy sent.
int CheckOpswat::checkOpswatDefAny()
{
    static const char* fn = "CheckOpswat::checkOpswatDefAny";
    QX_LOG(QX_LOG_INFO, fn, "product definition check any, param: %s type: %d - %s", param.c_str(), valueType,
           valueTypeName(valueType).c_str());
    if (valueType == cvtBoolean) return value == "true" ? csSuccess : csFailure;

    // Created before the first write to the members. From here on they are scratch space, and each
    // return below restores them.
    FieldsKept kept(*this);
    if (valueType != cvtString) {
        operation = cotLaterOrSame;
        return checkOpswatDef();
    }
    QX_LOG(QX_LOG_INFO, fn, "Product Any Def check (string value type) for product(s): %s using these values: %s",
           param.c_str(), value.c_str());
    std::list<std::string> alternatives;
    SplitString(kept.value, alternatives, "|!|");
    for (const std::string& alternative : alternatives) {
        std::list<std::string> pieces;
        SplitString(alternative, pieces, "|^");
        std::vector<std::string> fields(pieces.begin(), pieces.end());
        // Fields are taken in threes: param, value type as a number, value. A group that is cut
        // short is ignored, so five fields give one test and two give none. Adding to i, not
        // subtracting from size(), keeps the unsigned arithmetic from wrapping on a short list.
        for (size_t i = 0; i + 2 < fields.size(); i += 3) {
            param = fields[i];
            valueType = leadingInt(fields[i + 1]);
            value = fields[i + 2];
            operation = cotLaterOrSame;
            int r = checkOpswatDef();
            // The first answer other than csFailure wins, and that includes csNeedsElevation: an
            // alternative that needs elevation ends the search, and those after it are not tried.
            // If the first fails and the second succeeds, the whole check succeeds.
            if (r != csFailure) return r;
        }
    }
    return csFailure;
}

// Identifies the product by the productId tag, not by param. It must be installed, its version
// must match the version tag, and its protection must be reported as on.
int CheckOpswat::checkOpswatAMEnabled()
{
    static const char* fn = "CheckOpswat::checkOpswatAMEnabled";
    std::string productId, version;
    if (!tag("productId", productId)) {
        QX_LOG(QX_LOG_ERROR, fn, "no productid value present in check");
        return csFailure;
    }
    if (productId.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid check tags found in policy.");
        return csFailure;
    }
    tag("version", version);
    COpswat* f = facade();
    if (f == nullptr) return csFailure;
    CProduct* product = f->FindProdByID(productId, kProductCategoryAM);
    if (product == nullptr) {
        QX_LOG(QX_LOG_INFO, fn, "product_id %s not found on this machine", productId.c_str());
        return csFailure;
    }
    QX_LOG(QX_LOG_INFO, fn, "Found product: %s with version (%s) installed on endpoint and the check version is (%s)",
           product->ProductName().c_str(), product->ProductVersion().c_str(), version.c_str());
    // Here the version tag is a pattern for the installed version and not a bound, so
    // CompareVersionValue and operation are not involved.
    if (!regexMatch(version, product->ProductVersion())) return csFailure;
    bool enabled = false;
    if (f->GetState(*product, &enabled) != kOpswatSuccess) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to fetch Real time protection status. opswat GetState failed.");
        return csFailure;
    }
    return enabled ? csSuccess : csFailure;
}

// Works in three modes. Vendor "ANY" accepts an enabled firewall of any vendor; a named vendor
// with product "ANY" accepts any enabled one of that vendor; otherwise the single product with the
// given id must match the version pattern and be enabled. The version tag has no effect in the
// first two modes.
int CheckOpswat::checkFirewallState()
{
    static const char* fn = "CheckOpswat::checkFirewallState";
    std::string vendor, productId, version;
    const bool hasVendor = tag("vendorId", vendor);
    const bool hasProduct = tag("productId", productId);
    if (!hasVendor && !hasProduct) {
        QX_LOG(QX_LOG_ERROR, fn, "no productid and vendorid value present in check");
        return csFailure;
    }
    tag("version", version);
    COpswat* f = facade();
    if (f == nullptr) return csFailure;

    // A state that can't be read counts as not enabled. In a list this lets the search go on to
    // the next product instead of ending the check.
    auto enabled = [&](const CProduct& p) {
        bool on = false;
        if (f->GetState(p, &on) != kOpswatSuccess) {
            QX_LOG(QX_LOG_ERROR, fn, "Unable to fetch firewall status. opswat GetState failed.");
            return false;
        }
        return on;
    };
    // One enabled product is enough, and an empty list is a failure.
    auto anyEnabled = [&](const std::list<CProduct*>& products) {
        for (const CProduct* p : products)
            if (p != nullptr && enabled(*p)) return csSuccess;
        return csFailure;
    };

    if (isAny(vendor)) return anyEnabled(f->FindAllProds(kProductCategoryFW));
    // Reached with a vendor other than "ANY". A product id takes precedence here: the vendor, even
    // if given, is not compared with the product found.
    if (!isAny(productId) || vendor.empty()) {
        if (productId.empty()) {
            QX_LOG(QX_LOG_ERROR, fn, "Invalid check tags found in policy.");
            return csFailure;
        }
        CProduct* product = f->FindProdByID(productId, kProductCategoryFW);
        if (product == nullptr) {
            QX_LOG(QX_LOG_INFO, fn, "product_id %s not found on this machine", productId.c_str());
            return csFailure;
        }
        QX_LOG(QX_LOG_INFO, fn,
               "Found product: %s with version (%s) installed on endpoint and the check version is (%s)",
               product->ProductName().c_str(), product->ProductVersion().c_str(), version.c_str());
        if (!regexMatch(version, product->ProductVersion())) return csFailure;
        return enabled(*product) ? csSuccess : csFailure;
    }
    std::list<CProduct*> found;
    f->FindProdByVendorId(found, vendor, kProductCategoryFW);
    return anyEnabled(found);
}

// Both patch management types first need the product installed in a version that satisfies the
// policy. Then ctOpswatpmEnabled asks for its state, and the other type asks whether patches are
// missing.
int CheckOpswat::checkOpswatPMAgent()
{
    static const char* fn = "CheckOpswat::checkOpswatPMAgent";
    if (valueType != cvtVersion) {
        QX_LOG(QX_LOG_ERROR, fn, "value type received is not valid: %d - %s", valueType,
               valueTypeName(valueType).c_str());
        return csFailure;
    }
    if (value.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "no check value sent");
        return csFailure;
    }
    COpswat* f = facade();
    if (f == nullptr) return csFailure;
    CProduct* product = f->FindProdByID(param, kProductCategoryPM);
    if (product == nullptr) {
        QX_LOG(QX_LOG_INFO, fn, "product_id %s not found on this machine", param.c_str());
        return csFailure;
    }
    if (product->ProductVersion().empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "product (%s) not supported for PM check", param.c_str());
        return csFailure;
    }
    QX_LOG(QX_LOG_INFO, fn, "Found product: %s with version: %s", product->ProductName().c_str(),
           product->ProductVersion().c_str());
    if (!Compares::CompareVersionValue(operation, value, product->ProductVersion())) return csFailure;

    if (type == ctOpswatpmEnabled) {
        bool enabled = false;
        if (f->GetState(*product, &enabled) != kOpswatSuccess) return csFailure;
        return enabled ? csSuccess : csFailure;
    }
    std::string sign;
    // The signature is dealt with before the patch query, so a nonzero SignVerify ends the check
    // without asking for patches.
    if (tag("sign", sign)) {
        QX_LOG(QX_LOG_INFO, fn, "Hash sign received for json file");
        std::string signature;
        if (Base64(sign, signature, true) != 0) QX_LOG(QX_LOG_ERROR, fn, "Base 64 decode failed for hash sign");
        if (JsonFileHandler::GetInstance()->SignVerify(signature) != 0) return csFailure;
    }
    std::string severity;
    // The default of 4 applies when the tag is absent; a tag that is present but empty goes
    // through leadingInt instead.
    const int minimum = tag("severity", severity) ? leadingInt(severity) : 4;
    return f->ArePatchesUpToDate(*product, minimum) == kOpswatSuccess ? csSuccess : csFailure;
}

// Runs in three stages: the path tag becomes a set of volumes, param becomes a list of encryption
// products, and then each volume must be reported in an accepted state by at least one product.
// Different products may cover different volumes.
int CheckOpswat::checkDiskEncryptionState()
{
    static const char* fn = "CheckOpswat::checkDiskEncryptionState";
    if (valueType != cvtString)
        QX_LOG(QX_LOG_INFO, fn, "value type invalid for installation check: %d - %s", valueType,
               valueTypeName(valueType).c_str());
    std::string path;
    if (!tag("path", path)) {
        QX_LOG(QX_LOG_ERROR, fn, "Missing necessary tag(%s) in check", "path");
        return csFailure;
    }
    if (path.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Empty path. Bad check. Default failure");
        return csFailure;
    }

    std::set<std::string> locations;
    // A reserved word has at least one character between two percent signs. Anything else,
    // including "%" and "%%", is taken as a literal path, while an unknown word such as "%DATA%"
    // is refused at the end of this chain.
    if (path.size() <= 2 || path.front() != '%' || path.back() != '%') {
        locations.insert(path);
    } else if (path == "%SYSTEM%") {
        std::string system = systemVolume();
        if (system.empty()) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to get system path");
            return csFailure;
        }
        locations.insert(system);
    } else if (path == "%INTERNAL%") {
        std::unique_ptr<IDeviceInventory> inventory(CreateDeviceInventory());
        if (!inventory) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to get device inventory implementation");
            return csFailure;
        }
        std::set<LogicalDiskInfo> disks;
        int r = inventory->GetDiskInventory(disks);
        inventory.reset();
        if (r != 0) {
            QX_LOG(QX_LOG_ERROR, fn, "Failed to retrieve disk inventory: %d", r);
            return csFailure;
        }
        // Removable disks are left out in every case. The other default exclusions apply just when
        // the tag is absent: "%NETWORK%|Backup" excludes removable and network disks and the
        // volume Backup, and thereby brings read-only disks and disk images into the check.
        uint32_t excludeMask = LOGICAL_DISK_REMOVABLE;
        std::set<std::string> excludedNames;
        std::string exclude;
        if (!tag("exclude", exclude)) {
            QX_LOG(QX_LOG_INFO, fn, "No exclude tag found. Using defaults");
            excludeMask = LOGICAL_DISK_READONLY | LOGICAL_DISK_NETWORK | LOGICAL_DISK_REMOVABLE |
                          LOGICAL_DISK_DISKIMAGE;
        } else {
            std::list<std::string> items;
            SplitString(exclude, items, "|");
            for (const std::string& item : items) {
                // An empty item (a doubled or trailing "|") names nothing; as a
                // volume name it would exclude every disk whose name is unknown.
                if (item.empty()) continue;
                if (item == "%DISKIMAGE%")
                    excludeMask |= LOGICAL_DISK_DISKIMAGE;
                else if (item == "%NETWORK%")
                    excludeMask |= LOGICAL_DISK_NETWORK;
                else if (item == "%READONLY%")
                    excludeMask |= LOGICAL_DISK_READONLY;
                else {
                    QX_LOG(QX_LOG_INFO, fn, "Unknown exclude: %s. Treat as volume name", item.c_str());
                    // The name is later compared exactly, case included, with both the drive name
                    // and the volume name of a disk.
                    excludedNames.insert(item);
                }
            }
        }
        QX_LOG(QX_LOG_INFO, fn, "Include mask: %s. Exclude mask: %s", diskMaskText(LOGICAL_DISK_INTERNAL).c_str(),
               diskMaskText(excludeMask).c_str());
        for (const LogicalDiskInfo& disk : disks) {
            // A disk must be internal and carry none of the excluded flags; a single excluded bit
            // is enough to drop it. What goes into locations is the drive name, which is later
            // compared with the locations the products report.
            if ((disk.flags & LOGICAL_DISK_INTERNAL) && !(disk.flags & excludeMask) &&
                !excludedNames.count(disk.driveName) && !excludedNames.count(disk.volumeName)) {
                QX_LOG(QX_LOG_INFO, fn, "Need to check ecryption state of (%s)", disk.driveName.c_str());
                locations.insert(disk.driveName);
            } else {
                QX_LOG(QX_LOG_INFO, fn, "Exclude (%s) from check", disk.driveName.c_str());
            }
        }
    } else {
        QX_LOG(QX_LOG_ERROR, fn, "Unsupported reserved word: %s. Default failure", path.c_str());
        return csFailure;
    }
    // Happens when every disk was excluded or none was found. It is settled before the compliance
    // module is requested, so such a machine passes without one.
    if (locations.empty()) {
        QX_LOG(QX_LOG_INFO, fn, "No path(s) to check. Default success");
        return csSuccess;
    }

    COpswat* f = facade();
    if (f == nullptr) return csFailure;
    std::list<std::string> accepted;
    SplitString(value, accepted, ",");

    std::list<CProduct*> products;
    // Param is either "ANY", optionally narrowed by the vendorId tag, or a comma-separated list of
    // product ids.
    if (isAny(param)) {
        std::string vendor;
        if (tag("vendorId", vendor) && !vendor.empty()) {
            f->FindProdByVendorId(products, vendor, kProductCategoryDE);
        } else {
            QX_LOG(QX_LOG_INFO, fn, "no vendorid value present in check");
            products = f->FindAllProds(kProductCategoryDE);
        }
    } else {
        std::list<std::string> ids;
        SplitString(param, ids, ",");
        for (const std::string& id : ids) {
            CProduct* p = f->FindProdByID(id, kProductCategoryDE);
            // An id that isn't installed is skipped and does not fail the check, as the remaining
            // products may still cover all volumes.
            if (p == nullptr)
                QX_LOG(QX_LOG_INFO, fn, "product with id %s not found", id.c_str());
            else
                products.push_back(p);
        }
    }

    // Collects volumes across products. With "/" and "/Volumes/Data" required, a first product
    // covering "/" gives one of two and the loop goes on; a second one covering "/Volumes/Data"
    // makes it two of two and the check succeeds.
    std::set<std::string> satisfied;
    for (const CProduct* p : products) {
        if (p == nullptr) continue;
        QX_LOG(QX_LOG_INFO, fn, "DE Product %s - %s %s found", p->ProductId().c_str(), p->ProductName().c_str(),
               p->ProductVersion().c_str());
        std::map<std::string, int32_t> states;
        // A product whose states can't be read adds nothing, and the others still get their turn.
        if (f->GetEncryptionStates(*p, states) != kOpswatSuccess) {
            QX_LOG(QX_LOG_ERROR, fn, "GetEncryptionStates failed for %s", p->ProductName().c_str());
            continue;
        }
        for (const std::string& location : locations) {
            // A linear search and not a map lookup, because the reported key may differ from our
            // path by trailing separators.
            auto reported = states.begin();
            while (reported != states.end() && !sameVolume(reported->first, location)) ++reported;
            if (reported == states.end()) {
                QX_LOG(QX_LOG_INFO, fn, "%s: location %s is not in encrypted locations", p->ProductName().c_str(),
                       location.c_str());
                continue;
            }
            const std::string state = encryptionStateName(reported->second);
            bool ok = false;
            for (const std::string& a : accepted) ok = ok || a == state;
            if (!ok) {
                QX_LOG(QX_LOG_INFO, fn, "%s not in list of encryption states", state.c_str());
                continue;
            }
            QX_LOG(QX_LOG_INFO, fn, "%s is an acceptable encryption state for %s", state.c_str(), location.c_str());
            // Being a set, it counts a volume once even if two products report it. Its entries are
            // taken from locations, so equal sizes mean equal sets.
            satisfied.insert(location);
        }
        if (satisfied.size() == locations.size()) return csSuccess;
    }
    // Also the answer when no product was found at all, since at least one volume is required by
    // this point.
    return csFailure;
}

// ---- the older SDK generation ----

CheckOpswatV3::CheckOpswatV3(int cat) : CheckOpswat(cat) {}

// No tags here: the tests of this class work from param, paramType, value and valueType.
bool CheckOpswatV3::acceptExtraTag(const std::string&) { return false; }

// Lets through just the two categories that definitionsCategory can translate; the tests below
// rely on that.
int CheckOpswatV3::doCheck()
{
    if (category == ccOpswatAM || category == 6) return checkOpswatProd();
    QX_LOG(QX_LOG_ERROR, "CheckOpswatV3::doCheck", "Unknown check category for OPSWAT: %d", category);
    return csFailure;
}

// Antivirus and antispyware types share the same four tests. What tells them apart is the
// category, through definitionsCategory, and not the type.
int CheckOpswatV3::checkOpswatProd()
{
    std::function<int()> test;
    switch (type) {
        case ctOpswatavInst:
        case ctOpswatasInst: test = [this] { return checkOpswatInst(); }; break;
        case ctOpswatavDef:
        case ctOpswatasDef: test = [this] { return checkOpswatDef(); }; break;
        case ctOpswatavInstAny:
        case ctOpswatasInstAny: test = [this] { return checkOpswatInstAny(); }; break;
        case ctOpswatavDefAny:
        case ctOpswatasDefAny: test = [this] { return checkOpswatDefAny(); }; break;
        default: break;
    }
    return runLogged("CheckOpswatV3::checkOpswatProd", test, "Product check with invalid check type: %d - %s");
}

// Used for the installation tests as well as for definitions. kProductCategoryNone marks a
// category without a translation, which checkOpswatInst refuses before any lookup.
ProductCategory CheckOpswatV3::definitionsCategory() const
{
    switch (category) {
        case ccOpswatAM: return kProductCategoryAV;
        case 6: return kProductCategoryAS;
        default: return kProductCategoryNone;
    }
}

// Same sequence as in the base class, but param holds a product name here and not an id, and there
// is no "ANY" form.
int CheckOpswatV3::checkOpswatInst()
{
    static const char* fn = "CheckOpswatV3::checkOpswatInst";
    if (!installValueUsable(fn, "no check value sent")) return csFailure;
    const ProductCategory productCategory = definitionsCategory();
    if (productCategory == kProductCategoryNone) {
        QX_LOG(QX_LOG_ERROR, fn, "failed to convert check category to product type");
        return csFailure;
    }
    COpswat* f = facade();
    if (f == nullptr) return csFailure;
    return installedVersionHolds(fn, f->FindProdByName(param, productCategory), "product with id %s not found",
                                 "product (%s) not supported for installation check");
}

int CheckOpswatV3::checkOpswatInstAny()
{
    static const char* fn = "CheckOpswatV3::checkOpswatInstAny";
    QX_LOG(QX_LOG_INFO, fn, "product installed ANY check with param: %s value: %s", param.c_str(), value.c_str());
    if (valueType != cvtBoolean) {
        QX_LOG(QX_LOG_ERROR, fn, "AV/AS installed any called with invalid value type: %d - %s", valueType,
               valueTypeName(valueType).c_str());
        return csFailure;
    }
    if (value == "true") return csSuccess;
    COpswat* f = facade();
    if (f == nullptr) return csFailure;
    const ProductCategory productCategory = definitionsCategory();
    // Apart from "any", param is a product name, where the base class expects a vendor id.
    // Presence alone decides.
    if (qx_stricmp(param.c_str(), "any") == 0)
        return f->FindAllProds(productCategory).empty() ? csFailure : csSuccess;
    return f->FindProdByName(param, productCategory) != nullptr ? csSuccess : csFailure;
}

// Same positions and placeholders as the base class table, because the shared definitions tests
// pass the same arguments to either one.
const CheckOpswat::Texts& CheckOpswatV3::texts() const
{
    static const Texts t = {
        "there was no value sent in to test against",
        "the value type received is not valid: %d - %s",
        "Product found %s, AV/AS def version: %s",
        "AV/AS def version check for product %s not supported",
        "AV/AS def version check for product %s needs elevation",
        "AV/AS product %s found",
    };
    return t;
}

// paramType decides how param is read: as a product id, or otherwise as a vendor name. With
// several products from one vendor the first in the list is judged alone, so the definitions of
// the others have no influence on the result.
CProduct* CheckOpswatV3::findDefinitionsProduct(COpswat& f, ProductCategory productCategory)
{
    if (paramType == cptProdID) return f.FindProdByID(param, productCategory);
    std::list<CProduct*> found;
    f.FindProdByVendorName(found, param, productCategory);
    return found.empty() ? nullptr : found.front();
}
