/*
 * Keeps running statistics that compare the LUAS view of installed products with the SDK's, stored
 * as nested bencode dictionaries in a phone-home file. A public report call goes through report(),
 * which loads the file's records into this object, lets a lambda update them, serialises them,
 * delivers the text to the agent or a file, and clears the object again. Records nest as
 * "Versions", LUAS version, product id, a "Product-Version" list, then section and operation. The
 * update methods walk down that path and, at the first missing level, call the matching create
 * method, which builds the rest with a count of 1.
 */
#include "libopswat/LuAsStats.h"

#include <new>
#include <vector>

#include "PhoneHome/PhoneHomeUtils.h"
#include "libcommon/qx_log.h"
#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/AgentUtils.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"

#define STATS_LOG(fn, ...) QX_LOG(QX_LOG_VERBOSE, fn, __VA_ARGS__)

namespace {

const char kVersions[] = "Versions";
const char kProductType[] = "Product-Type";
const char kVendorId[] = "Vendor-Id";
const char kProductName[] = "Product-Name";
const char kProductVersion[] = "Product-Version";
const char kVersion[] = "Version";
const char kCount[] = "Count";
const char kDefinitionVersion[] = "Definition-Version";
const char kDefinitionDate[] = "Definition-Date";
const char kLuasValue[] = "LUAS-value";
const char kTpValue[] = "TP-value";
const char kApiSuccessCount[] = "Api-Success-Count";
const char kRemedStatus[] = "Remed-Status";

// An unlisted status gives an empty text, which is still stored under "Remed-Status".
const char* remed_status_text(int status) {
    switch (status) {
        case kRemedApiSuccess: return "API-Success";
        case kRemedApiFailed: return "API-Failed";
        case kRemedCheckFailed: return "Check-Failed";
        default: return "";
    }
}

// The text becomes the key below the remediation section, so categories not listed here share the
// one "default" entry.
const char* remediation_kind(uint32_t category) {
    switch (category) {
        case kProductCategoryFW: return "Firewall-State-Change";
        case kProductCategoryAM: return "DefUpdate";
        case kProductCategoryPM: return "Patch-Management-Remediation";
        default: return "default";
    }
}

// The definitions of an anti-malware product; null for any other.
const CAntiMalwareProduct* anti_malware(const CProduct* p) {
    // Both the category and the dynamic type must fit. Callers take null to mean that there are no
    // definitions to record, so a null product is accepted as well.
    return p != nullptr && p->Category() == kProductCategoryAM ? dynamic_cast<const CAntiMalwareProduct*>(p)
                                                                 : nullptr;
}

CBencodeDictionary* item_dictionary(CBencodeList* list, unsigned i) {
    // Gives null for an item that is not a dictionary, so callers check the result before using
    // it; the file's content may not have the expected shape.
    return dynamic_cast<CBencodeDictionary*>((*list)[i]);
}

// The entry of a list of dictionaries whose "Version" is the text; null when none.
CBencodeDictionary* find_version(CBencodeList* list, const std::string& version) {
    // A null list counts as empty. The first entry with the version wins, and items that are not
    // dictionaries or lack a "Version" are passed over.
    for (unsigned i = 0; list != nullptr && i < list->Count(); ++i) {
        CBencodeDictionary* d = item_dictionary(list, i);
        std::string v;
        if (d != nullptr && d->Get(kVersion, v) && v == version) return d;
    }
    return nullptr;
}

CBencodeList* new_list() { return new CBencodeList(true); }
CBencodeDictionary* new_dictionary() { return new CBencodeDictionary(true); }

void add_dictionary(CBencodeList* list, CBencodeDictionary* d) { list->AddDictionary(d); }

// A list holding one value.
CBencodeList* list_of(const std::string& text) {
    CBencodeList* l = new_list();
    l->AddString(text);
    return l;
}
CBencodeList* list_of(int64_t n) {
    CBencodeList* l = new_list();
    l->AddInteger(n);
    return l;
}

// Holds what both sides reported for one definition value, LUAS first and SDK second. Swapping the
// arguments would break the duplicate test in has_luas_value, which looks at the LUAS side.
CBencodeDictionary* pair_of(const std::string& luas, const std::string& tp) {
    CBencodeDictionary* d = new_dictionary();
    d->Set(kLuasValue, luas);
    d->Set(kTpValue, tp);
    return d;
}
CBencodeDictionary* pair_of(int64_t luas, int64_t tp) {
    CBencodeDictionary* d = new_dictionary();
    d->Set(kLuasValue, luas);
    d->Set(kTpValue, tp);
    return d;
}

bool has_string(CBencodeList* list, const std::string& text) {
    for (unsigned i = 0; i < list->Count(); ++i) {
        std::string v;
        if ((*list)[i] != nullptr && (*list)[i]->Get(v) && v == text) return true;
    }
    return false;
}
bool has_integer(CBencodeList* list, int64_t n) {
    for (unsigned i = 0; i < list->Count(); ++i) {
        int64_t v = 0;
        // The type is tested before the value is read, so that an item of another type is never
        // compared with the number.
        if ((*list)[i] != nullptr && (*list)[i]->Type() == kBencodeInteger && (*list)[i]->Get(v) && v == n) return true;
    }
    return false;
}

// Whether an item of a list of pairs has the value as its "LUAS-value".
template <typename T>
bool has_luas_value(CBencodeList* list, const T& value) {
    // Compares the LUAS side alone. With the pair (100, 90) stored, a later (100, 95) counts as
    // present and is not added. T is the type of the stored value, std::string for definition
    // versions and int64_t for dates.
    for (unsigned i = 0; i < list->Count(); ++i) {
        CBencodeDictionary* d = item_dictionary(list, i);
        T v{};
        if (d != nullptr && d->Get(kLuasValue, v) && v == value) return true;
    }
    return false;
}

}  // namespace

CLuAsStats::CLuAsStats(const std::string& luasVersion) : CBencodeDictionary(false), m_luasVersion(luasVersion) {}

CLuAsStats::~CLuAsStats() = default;

// ---- the frame of every report ----

template <typename Update>
void CLuAsStats::report(const char* name, const char* startLine, const char* pathFailure, Delivery delivery,
                        Update&& update) {
    // The order matters: the path is set before Load, the update works on the loaded records, and
    // Externalize fills the stream that the delivery step reads. The delivery kind also picks the
    // path, since remediation data has a file of its own.
    const std::string fn = std::string("CLuAsStats::") + name;
    STATS_LOG(fn.c_str(), "%s", startLine);
    std::u16string path;
    bool have = delivery == Delivery::kRemediation ? PhoneHomeUtils::GetElLUASPhoneHomeFilePath(path)
                                                   : PhoneHomeUtils::GetLUASPhoneHomeFilePath(path);
    if (!have) {
        STATS_LOG(fn.c_str(), "%s", pathFailure);
        // Returning without Clear is fine here, as nothing has been loaded yet.
        return;
    }
    SetFilePath(path);
    Load();  // a missing or unreadable file starts the records afresh
    try {
        // An allocation failure in the update is logged but does not stop the report; whatever
        // records exist at that point are still serialised and delivered.
        update();
    } catch (const std::bad_alloc&) {
        STATS_LOG(fn.c_str(), "LUAS: Failed to allocate memory. Fatal Error");
    }
    if (Externalize(false) != kBencodeOk) {
        STATS_LOG(fn.c_str(), "LUAS: Failed to externalize the phonehome data");
        // The object outlives the report, so its records are dropped on this path too; otherwise
        // they would linger until the next report.
        Clear();
        return;
    }
    auto write_file = [&](const char* failure) {
        // Writes to the same path that was loaded, so the next report of this kind continues from
        // these counts.
        std::string text = convertStreamDataToString(Stream());
        CBencodeStream out(path, false);
        out.Write(text.data(), text.size());
        bool twin = false;
        if (out.FlushStream(twin) != kBencodeOk) STATS_LOG(fn.c_str(), "%s", failure);
    };
    switch (delivery) {
        case Delivery::kAgent:
            sendBencodeStreamtoAgent(Stream(), path);
            break;
        case Delivery::kFile:
            STATS_LOG(fn.c_str(), "LUAS: Writing  phone home data for GetMissingPatches");
            write_file("LUAS: Failed to flush the stream during GetMissingPatches invocation");
            break;
        case Delivery::kRemediation:
            // The elevated process owns this file; the user's goes through the agent.
            if (IsElevatedPosture()) {
                STATS_LOG(fn.c_str(), "LUAS: Writing remed phone home data");
                write_file("LUAS: Failed to Flush the bencode file in ReportRemedInfo");
            } else {
                STATS_LOG(fn.c_str(), "LUAS: sending remed data to agent");
                sendBencodeStreamtoAgent(Stream(), path);
            }
            break;
    }
    // Emptying the object keeps the records of one file from mixing with those of another, as
    // remediation and the other reports use different paths.
    Clear();
    STATS_LOG(fn.c_str(), "************** LUAS Phonehome - %s - Ends**************", name);
}

std::string CLuAsStats::convertStreamDataToString(CBencodeStream* stream) {
    if (stream == nullptr) return std::string();
    // The write position serves as the length, so the stream must still stand at the end of its
    // data. A failed Tellp gives a negative value and ends up as an empty text.
    int64_t size = stream->Tellp();
    if (size <= 0) return std::string();
    std::string text(static_cast<size_t>(size), '\0');
    // Error and end-of-file flags would make the seek or read fail, so they are cleared first, and
    // again after the read to leave the stream usable.
    stream->ClearState();
    stream->Seekg(0, std::ios::beg);
    stream->Read(text.data(), text.size());
    stream->ClearState();
    // The text ends at the first zero byte. This also trims the zero-filled tail of the buffer
    // when the read returns fewer bytes than the size promised.
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

void CLuAsStats::sendBencodeStreamtoAgent(CBencodeStream* stream, const std::u16string& fileName) {
    static const char* fn = "CLuAsStats::sendBencodeStreamtoAgent";
    if (stream == nullptr) {
        STATS_LOG(fn, "LUAS: Invalid stream to send to agent");
        return;
    }
    STATS_LOG(fn, "LUAS: Sending phonehome data to agent");
    std::string text = convertStreamDataToString(stream);
    // With no text, no message is posted, so the agent is not handed an empty file body.
    if (text.empty()) return;
    TavMsgPhoneHomeData data;
    // The message carries the path as UTF-8 along with the complete text, not a difference from
    // the previous report.
    data.strFilename = WideToUtf8(fileName);
    data.strData = text;
    TavMsg message;
    message.type = MSG_PA_COPY_PHONEHOME_DATA;
    // A payload that cannot be encoded is dropped here without a log line.
    if (data.Encode(message.payload) != 0) return;
    GlobalUtil::postMessage(message);
    std::string log_text;
    data.ToText(log_text);
    QX_LOG(QX_LOG_DEBUG, fn, "%s, %s", msgTypeToString(message.type), log_text.c_str());
}

// ---- reports ----

void CLuAsStats::GatherAndReportProductDiscoveryInfo(const std::map<std::string, CProduct*>& luasProducts,
                                                     const std::list<CProduct*>& sdkProducts) {
    // Sorts products into four sections: equal on both sides, same id and category but different,
    // LUAS alone, and SDK alone. The SDK list must hold no null pointers, whereas null LUAS
    // entries are skipped.
    report("GatherAndReportProductDiscoveryInfo",
           "************** LUAS Phonehome - GatherAndReportProductDiscoveryInfo - Starts*************",
           "LUAS: Failed to get program data path bencode file", Delivery::kAgent, [&] {
               // One id may stand for several SDK records (a product of two
               // categories); each record is paired at most once.
               const std::vector<const CProduct*> sdk(sdkProducts.begin(), sdkProducts.end());
               // Marks SDK records already paired with a LUAS product; those left unmarked at the
               // end are reported as found by the SDK alone.
               std::vector<bool> taken(sdk.size(), false);
               constexpr size_t none = static_cast<size_t>(-1);
               for (const auto& [id, l] : luasProducts) {
                   if (l == nullptr) continue;
                   size_t match = none, same_category = none;
                   // The scan runs to the end of the list so that a later exact match beats an
                   // earlier one of the same category. Say the id has SDK records A (same
                   // category, other version) and B (equal): B is taken as the match, and A stays
                   // free and goes to the SDK-alone section.
                   for (size_t i = 0; i < sdk.size(); ++i) {
                       if (taken[i] || sdk[i]->ProductId() != id) continue;
                       if (match == none && *l == *sdk[i]) match = i;
                       if (same_category == none && sdk[i]->Category() == l->Category()) same_category = i;
                   }
                   if (match != none) {
                       updateDictionaryWithInfo(m_match, m_findAllProducts, id, l, nullptr);
                       taken[match] = true;
                   } else if (same_category != none) {
                       // The one place that passes a second product, because a discovery mismatch
                       // stores the values of both sides.
                       updateDictionaryWithInfo(m_mismatch, m_findAllProducts, id, l, sdk[same_category]);
                       taken[same_category] = true;
                   } else {
                       // An SDK record with the same id but another category does not count as a
                       // counterpart, so the product lands here and that record remains unpaired.
                       updateDictionaryWithInfo(m_luas, m_findAllProducts, id, l, nullptr);
                   }
               }
               for (size_t i = 0; i < sdk.size(); ++i)
                   if (!taken[i]) updateDictionaryWithInfo(m_thirdParty, m_findAllProducts, sdk[i]->ProductId(), sdk[i], nullptr);
           });
}

void CLuAsStats::ReportGetStateInfo(const CProduct* product, bool stateA, bool stateB, const std::string& productId) {
    report("ReportGetStateInfo", "************** LUAS Phonehome - ReportGetStateInfo - Starts**************",
           "LUAS: Failed to get program data path bencode file", Delivery::kAgent, [&] {
        // The two states are not stored themselves; their agreement just decides which section's
        // count goes up. A mismatch needs no second product here, since operations other than
        // discovery record a count alone.
        updateDictionaryWithInfo(stateA == stateB ? m_match : m_mismatch, m_getState, productId, product, nullptr);
    });
}

void CLuAsStats::GetMissingPatchesInfo(const CProduct* product, const std::list<CPatchList>& sdkPatches,
                                       const std::list<CPatchList>& luasPatches) {
    report("GetMissingPatchesInfo", "************** LUAS Phonehome - GetMissingPatchesInfo - Starts**************",
           "LUAS: Failed to get program data path for the bencode file", Delivery::kFile,
           [&] { updateDictionaryWithPatchCount(comparePatchLists(sdkPatches, luasPatches) ? m_match : m_mismatch, product); });
}

void CLuAsStats::ReportRemedInfo(const CProduct* product, RemedStatus status, const std::string& productId) {
    report("ReportRemedInfo", "************** LUAS Phonehome - ReportRemedInfo - Starts**************",
           "LUAS: Failed to get program data path bencode file", Delivery::kRemediation,
           [&] { updateDictionaryWithRemedInfo(productId, product, status); });
}

bool CLuAsStats::comparePatchLists(const std::list<CPatchList>& a, const std::list<CPatchList>& b) {
    // Compares by "kb_id" and ignores order. Equal sizes are required first, so lists of 2 and 3
    // patches differ whatever they contain.
    if (a.size() != b.size()) return false;
    auto kb = [](const CPatchList& p) {
        auto it = p.m_attributes.find("kb_id");
        // A patch without the attribute gets an empty id, so two such patches count as the same.
        return it != p.m_attributes.end() ? it->second : std::string();
    };
    auto all_in = [&](const std::list<CPatchList>& from, const std::list<CPatchList>& in) {
        for (const CPatchList& p : from) {
            bool found = false;
            for (const CPatchList& q : in) found = found || kb(p) == kb(q);
            if (!found) return false;
        }
        return true;
    };
    // Both directions are needed even with equal sizes: for {A, A} and {A, B} each item of the
    // first is found in the second, but B is not found in the first.
    return all_in(a, b) && all_in(b, a);
}

// ---- the records ----

CBencodeDictionary* CLuAsStats::productRecords() {
    CBencodeDictionary* versions = nullptr;
    CBencodeDictionary* records = nullptr;
    // Passing true creates a missing level, so the first report on a new file gets its "Versions"
    // and LUAS version dictionaries here. Null means that one of them could not be obtained, and
    // callers then leave the records unchanged.
    if (!Get(kVersions, versions, true) || !versions->Get(m_luasVersion, records, true)) return nullptr;
    return records;
}

CBencodeDictionary* CLuAsStats::newProductRecord(CBencodeDictionary* records, const std::string& id,
                                                 const CProduct* p, CBencodeDictionary* firstVersionEntry) {
    // Type, vendor and name are written once, when the id is first seen; later updates touch the
    // version list alone. The version entry is handed over to the new list and must not be used
    // for another record.
    CBencodeDictionary* record = new_dictionary();
    record->Set(kProductType, static_cast<int64_t>(p->Category()));
    record->Set(kVendorId, p->VendorId());
    record->Set(kProductName, p->ProductName());
    CBencodeList* versions = new_list();
    add_dictionary(versions, firstVersionEntry);
    record->Set(kProductVersion, versions);
    records->Set(id, record);
    return record;
}

void CLuAsStats::updateDictionaryWithInfo(const std::string& section, const std::string& operation,
                                          const std::string& id, const CProduct* p, const CProduct* o) {
    // A discovery mismatch reads the second product's version further down without testing it, so
    // a call lacking that product has to stop here.
    if (section == m_mismatch && operation == m_findAllProducts && o == nullptr) {
        STATS_LOG("CLuAsStats::updateDictionaryWithInfo", "LUAS: Missing TP Product Info for category[%s]",
                  section.c_str());
        return;
    }
    CBencodeDictionary* records = productRecords();
    if (records == nullptr) return;
    CBencodeDictionary* record = nullptr;
    // Passing false leaves a missing id missing. That lets the code tell a first sighting, which
    // needs a complete record, from an update of an existing one.
    if (!records->Get(id, record, false)) {
        newProductRecord(records, id, p, createVersionEntryinPhoneHomeRecord(section, operation, p, o));
        return;
    }
    updateProductEntryWithInfo(record, section, operation, p, o);
}

void CLuAsStats::updateProductEntryWithInfo(CBencodeDictionary* record, const std::string& section,
                                            const std::string& operation, const CProduct* p, const CProduct* o) {
    // Goes down one level at a time and returns as soon as it has created something, because the
    // created branch already holds a count of 1 and this sighting's details. Falling through to
    // the increment would count the sighting twice.
    CBencodeList* versions = nullptr;
    if (!record->Get(kProductVersion, versions, true)) return;
    // The SDK alone found it: its entry carries no version of its own.
    CBencodeDictionary* entry =
        find_version(versions, section == m_thirdParty ? std::string() : p->ProductVersion());
    if (entry == nullptr) {
        add_dictionary(versions, createVersionEntryinPhoneHomeRecord(section, operation, p, o));
        return;
    }
    CBencodeDictionary* condition = nullptr;
    if (!entry->Get(section, condition, false)) {
        entry->Set(section, createConditionEntryinPhoneHomeRecord(section, operation, p, o));
        return;
    }
    CBencodeDictionary* op = nullptr;
    if (!condition->Get(operation, op, false)) {
        condition->Set(operation, createOperationEntryinPhoneHomeRecord(section, operation, p, o));
        return;
    }
    // Reached when the whole path already exists: a second identical discovery takes the count
    // from 1 to 2, and the call below adds definition values not seen before.
    op->Add(kCount, 1);
    if (operation == m_findAllProducts) updateProductEntryForFindProducts(op, section, p, o);
}

void CLuAsStats::updateProductEntryForFindProducts(CBencodeDictionary* operationEntry, const std::string& section,
                                                   const CProduct* p, const CProduct* o) {
    // Has to follow the layout chosen by createOperationEntryinPhoneHomeRecord: flat definition
    // lists for the LUAS and match sections, a list of version items for the other two.
    const CAntiMalwareProduct* am = anti_malware(p);
    if (section == m_luas || section == m_match) {
        if (am == nullptr) return;
        CBencodeList* versions = nullptr;
        CBencodeList* dates = nullptr;
        // Values collect without duplicates. Two scans with definitions 1.0 and then 1.1 leave
        // both in the list, and a third scan with 1.1 adds nothing.
        if (operationEntry->Get(kDefinitionVersion, versions, true) && !has_string(versions, am->DefinitionVersion()))
            versions->AddString(am->DefinitionVersion());
        if (operationEntry->Get(kDefinitionDate, dates, true) && !has_integer(dates, am->DefinitionDate()))
            dates->AddInteger(am->DefinitionDate());
        return;
    }
    CBencodeList* items = nullptr;
    if (!operationEntry->Get(kProductVersion, items, true)) return;
    const bool mismatch = section == m_mismatch;
    // In a mismatch the enclosing entry is already filed under the LUAS version, so the items
    // inside are told apart by the SDK's version. Otherwise p is itself the SDK record.
    CBencodeDictionary* item = find_version(items, mismatch ? o->ProductVersion() : p->ProductVersion());
    if (item == nullptr) {
        // The new item already contains the definitions, hence the return before the lists are
        // extended.
        add_dictionary(items, createProductVersionItem(section, p, o));
        return;
    }
    if (am == nullptr) return;
    CBencodeList* versions = nullptr;
    CBencodeList* dates = nullptr;
    if (!item->Get(kDefinitionVersion, versions, true) || !item->Get(kDefinitionDate, dates, true)) return;
    if (mismatch) {
        // Can be null if the SDK record is not an anti-malware object; the SDK half of the pair is
        // then an empty text or 0.
        const CAntiMalwareProduct* other = anti_malware(o);
        if (!has_luas_value(versions, am->DefinitionVersion()))
            add_dictionary(versions, pair_of(am->DefinitionVersion(), other ? other->DefinitionVersion() : ""));
        if (!has_luas_value(dates, am->DefinitionDate()))
            add_dictionary(dates, pair_of(am->DefinitionDate(), other ? other->DefinitionDate() : 0));
    } else {
        if (!has_string(versions, am->DefinitionVersion())) versions->AddString(am->DefinitionVersion());
        if (!has_integer(dates, am->DefinitionDate())) dates->AddInteger(am->DefinitionDate());
    }
}

CBencodeDictionary* CLuAsStats::createVersionEntryinPhoneHomeRecord(const std::string& section,
                                                                    const std::string& operation, const CProduct* p,
                                                                    const CProduct* o) {
    CBencodeDictionary* entry = new_dictionary();
    // Must write the same key that updateProductEntryWithInfo searches for; if the two differed,
    // each report would append another entry instead of raising the count.
    entry->Set(kVersion, section == m_thirdParty ? std::string() : p->ProductVersion());
    entry->Set(section, createConditionEntryinPhoneHomeRecord(section, operation, p, o));
    return entry;
}

CBencodeDictionary* CLuAsStats::createConditionEntryinPhoneHomeRecord(const std::string& section,
                                                                      const std::string& operation,
                                                                      const CProduct* p, const CProduct* o) {
    CBencodeDictionary* condition = new_dictionary();
    condition->Set(operation, createOperationEntryinPhoneHomeRecord(section, operation, p, o));
    return condition;
}

CBencodeDictionary* CLuAsStats::createOperationEntryinPhoneHomeRecord(const std::string& section,
                                                                      const std::string& operation,
                                                                      const CProduct* p, const CProduct* o) {
    CBencodeDictionary* op = new_dictionary();
    // Creation stands for the first sighting, so the count starts at 1 and not 0.
    op->Set(kCount, int64_t{1});
    // Discovery is the one operation that stores more than a count, which is why the second
    // product may be null for the others.
    if (operation != m_findAllProducts) return op;
    if (section == m_luas || section == m_match) {
        if (const CAntiMalwareProduct* am = anti_malware(p)) {
            op->Set(kDefinitionVersion, list_of(am->DefinitionVersion()));
            op->Set(kDefinitionDate, list_of(am->DefinitionDate()));
        }
        return op;
    }
    // For a mismatch or an SDK-alone product, the version and definitions sit in a list of items,
    // so several SDK versions can be kept under one operation entry.
    CBencodeList* items = new_list();
    add_dictionary(items, createProductVersionItem(section, p, o));
    op->Set(kProductVersion, items);
    return op;
}

// {"Version": ...} with the definitions (pairs of both sides for "Mismatch").
CBencodeDictionary* CLuAsStats::createProductVersionItem(const std::string& section, const CProduct* p,
                                                         const CProduct* o) {
    const bool mismatch = section == m_mismatch;
    CBencodeDictionary* item = new_dictionary();
    // The second product must be present for a mismatch; updateDictionaryWithInfo makes sure of it
    // before any entry is built.
    item->Set(kVersion, mismatch ? o->ProductVersion() : p->ProductVersion());
    const CAntiMalwareProduct* am = anti_malware(p);
    if (am == nullptr) return item;
    if (mismatch) {
        // Lists of pairs are used here, whereas the other branch stores plain values, so the
        // update code has to search them with has_luas_value rather than has_string or
        // has_integer.
        const CAntiMalwareProduct* other = anti_malware(o);
        CBencodeList* versions = new_list();
        add_dictionary(versions, pair_of(am->DefinitionVersion(), other ? other->DefinitionVersion() : ""));
        CBencodeList* dates = new_list();
        add_dictionary(dates, pair_of(am->DefinitionDate(), other ? other->DefinitionDate() : 0));
        item->Set(kDefinitionVersion, versions);
        item->Set(kDefinitionDate, dates);
    } else {
        item->Set(kDefinitionVersion, list_of(am->DefinitionVersion()));
        item->Set(kDefinitionDate, list_of(am->DefinitionDate()));
    }
    return item;
}

// ---- patch records ----

void CLuAsStats::updateDictionaryWithPatchCount(const std::string& section, const CProduct* p) {
    // Follows the same steps as the discovery records, but takes the id from the product and
    // stores nothing beyond a count, with no patch details.
    CBencodeDictionary* records = productRecords();
    if (records == nullptr) return;
    CBencodeDictionary* record = nullptr;
    if (!records->Get(p->ProductId(), record, false)) {
        newProductRecord(records, p->ProductId(), p, createVersionEntryForPatchMgmt(section, p));
        return;
    }
    updateProductEntryWithPatchCount(record, section, p);
}

void CLuAsStats::updateProductEntryWithPatchCount(CBencodeDictionary* record, const std::string& section,
                                                  const CProduct* p) {
    // As in updateProductEntryWithInfo, each branch that creates something returns at once, so the
    // increment at the end applies to an existing operation entry alone.
    CBencodeList* versions = nullptr;
    if (!record->Get(kProductVersion, versions, true)) return;
    CBencodeDictionary* entry = find_version(versions, p->ProductVersion());
    if (entry == nullptr) {
        add_dictionary(versions, createVersionEntryForPatchMgmt(section, p));
        return;
    }
    CBencodeDictionary* condition = nullptr;
    if (!entry->Get(section, condition, false)) {
        entry->Set(section, createConditionEntryForPatchMgmt());
        return;
    }
    CBencodeDictionary* op = nullptr;
    if (!condition->Get(m_getMissingPatches, op, false)) {
        condition->Set(m_getMissingPatches, createOperationEntryForPatchMgmt());
        return;
    }
    op->Add(kCount, 1);
}

CBencodeDictionary* CLuAsStats::createVersionEntryForPatchMgmt(const std::string& section, const CProduct* p) {
    CBencodeDictionary* entry = new_dictionary();
    // The product's own version is the key in both sections, matching the lookup in
    // updateProductEntryWithPatchCount.
    entry->Set(kVersion, p->ProductVersion());
    entry->Set(section, createConditionEntryForPatchMgmt());
    return entry;
}

CBencodeDictionary* CLuAsStats::createConditionEntryForPatchMgmt() {
    CBencodeDictionary* condition = new_dictionary();
    condition->Set(m_getMissingPatches, createOperationEntryForPatchMgmt());
    return condition;
}

CBencodeDictionary* CLuAsStats::createOperationEntryForPatchMgmt() {
    CBencodeDictionary* op = new_dictionary();
    op->Set(kCount, int64_t{1});
    return op;
}

// ---- remediation records ----

void CLuAsStats::updateDictionaryWithRemedInfo(const std::string& id, const CProduct* p, RemedStatus status) {
    // An unknown product id gets a complete record here, while a known product is handed on to a
    // stricter update that requires its version to be present.
    CBencodeDictionary* records = productRecords();
    if (records == nullptr) return;
    CBencodeDictionary* record = nullptr;
    if (!records->Get(id, record, false)) {
        newProductRecord(records, id, p, createVersionEntryForRemd(p, status));
        return;
    }
    updateProductEntryWithRemedInfo(record, p, status);
}

void CLuAsStats::updateProductEntryWithRemedInfo(CBencodeDictionary* record, const CProduct* p, RemedStatus status) {
    CBencodeList* versions = nullptr;
    // Passing false means no version list is created: for a known product, a version not yet
    // recorded is logged and its remediation is left out.
    CBencodeDictionary* entry =
        record->Get(kProductVersion, versions, false) ? find_version(versions, p->ProductVersion()) : nullptr;
    if (entry == nullptr) {
        STATS_LOG("CLuAsStats::updateProductEntryWithRemedInfo",
                  "LUAS: Unable to write remediation info due to product entry missing in PhoneHome");
        return;
    }
    CBencodeDictionary* condition = nullptr;
    CBencodeDictionary* kind = nullptr;
    // Both levels are created when missing, so a product first recorded by discovery gains its
    // remediation branch here.
    if (!entry->Get(m_remediation, condition, true) ||
        !condition->Get(remediation_kind(p->Category()), kind, true))
        return;
    // The count gathers successes while the status keeps the latest result: success, success and
    // then a failed call leave a count of 2 and "API-Failed".
    if (status == kRemedApiSuccess) kind->Add(kApiSuccessCount, 1);
    kind->Set(kRemedStatus, std::string(remed_status_text(status)));
}

CBencodeDictionary* CLuAsStats::createVersionEntryForRemd(const CProduct* p, RemedStatus status) {
    CBencodeDictionary* entry = new_dictionary();
    entry->Set(kVersion, p->ProductVersion());
    entry->Set(m_remediation, createRemedConditionEntryinPhoneHomeRecord(p, status));
    return entry;
}

CBencodeDictionary* CLuAsStats::createRemedConditionEntryinPhoneHomeRecord(const CProduct* p, RemedStatus status) {
    CBencodeDictionary* condition = new_dictionary();
    // Uses the same category key as the update path, so the next remediation of this product finds
    // this entry.
    condition->Set(remediation_kind(p->Category()), createRemedOperationEntryinPhoneHomeRecord(status));
    return condition;
}

CBencodeDictionary* CLuAsStats::createRemedOperationEntryinPhoneHomeRecord(RemedStatus status) {
    CBencodeDictionary* op = new_dictionary();
    // Without a success the count key is left out rather than stored as 0, so a reader of the
    // records has to allow for its absence.
    if (status == kRemedApiSuccess) op->Set(kApiSuccessCount, int64_t{1});
    op->Set(kRemedStatus, std::string(remed_status_text(status)));
    return op;
}
