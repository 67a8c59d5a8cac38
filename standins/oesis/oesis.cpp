// The older SDK generation's stand-in. Its fixture (a JSON file named by
// LUKOVA_OESIS_FIXTURE, else $LUKOVA_ROOT/var/lib/standins/oesis.json; read afresh at
// every call) describes the machine:
//   "journal": path      each call appended as one line:
//                        "invoke <id> <interface>,<method> <version> <input>"
//                        with the input property written as {key=value;...}
//                        and its entries as [{...},...]; "init", "deinit"
//   "init": result       of OESIS_Init
//   "products": [{"interface" (9 AV, 10 AS, 12 PM, 4 DE), "id", "version",
//                 "name", "vendor_name", "vendor_id", "def_version",
//                 "def_date": [y, m, d, h, min, s], "enabled",
//                 "patches": [{"KBARTICLEID", "TITLE", "SEVERITY"}],
//                 "locations": [{"path", "state"}]}]
//   "errors": {"<interface>,<method>" or "<interface>,<method>:<id or path>": result}
//   "descriptions": {"<result>": text}   what OESIS_NoStlGetErrorDescription says
// A call about an unknown product answers -6.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "libopswat/oesis_abi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---- text: ASCII and Latin-1 are all the fixtures use, kept apart from the agent's codec ----

std::string narrow(const char16_t* s) {
    std::string out;
    for (; s != nullptr && *s; ++s) {
        char16_t c = *s;
        // Two bytes are the most this writes: 0xE9 becomes 0xC3 0xA9, from 0xE9 >> 6 = 3 and 0xE9
        // & 0x3F = 0x29. A null text gives an empty one.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string wide(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        // The reverse step: 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9. A lead byte at the very end
        // has no partner and is passed on as it is.
        if (b >= 0xC0 && i + 1 < s.size()) {
            out += static_cast<char16_t>(((b & 0x1F) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F));
        } else {
            out += static_cast<char16_t>(b);
        }
    }
    return out;
}

// Copies the text with its terminator into malloc memory, which the receiver gives back through
// OESIS_FreeTypeChar; that uses free, so the two have to stay a pair.
char16_t* new_text(const std::u16string& s) {
    auto* copy = static_cast<char16_t*>(std::malloc((s.size() + 1) * sizeof(char16_t)));
    std::memcpy(copy, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    return copy;
}

// ---- properties ----

struct Property : OesisProperty {
    // Each kind of value has its own store, so one key can hold a number and a text at once. A
    // call that answers with a single text or time files it under the empty key.
    std::map<std::u16string, int64_t> numbers;
    std::map<std::u16string, std::u16string> texts;
    std::map<std::u16string, OesisTime> times;
    std::vector<Property> entries;

    // Defined after kOps, because the constructor needs the table and the table's functions need
    // the complete type.
    Property();
    // Writes numbers, then texts, each in key order, so equal properties give equal journal lines;
    // times are left out. A number A=1, a text B=x and one entry with C=2 become {A=1;B=x}[{C=2}].
    std::string dump() const {
        std::string out = "{";
        bool first = true;
        auto sep = [&] {
            if (!first) out += ";";
            first = false;
        };
        for (const auto& [k, v] : numbers) sep(), out += narrow(k.c_str()) + "=" + std::to_string(v);
        for (const auto& [k, v] : texts) sep(), out += narrow(k.c_str()) + "=" + narrow(v.c_str());
        out += "}";
        if (!entries.empty()) {
            out += "[";
            for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i].dump();
            out += "]";
        }
        return out;
    }
};

// Valid only for properties made by this library, since the cast is unchecked; null stays null.
Property* self(OesisProperty* p) { return static_cast<Property*>(p); }
const Property* self(const OesisProperty* p) { return static_cast<const Property*>(p); }

// The functions that callers reach through a property's ops pointer. They are matched by position,
// so their order has to follow the members of OesisPropertyOps. A missing key answers -6 and a bad
// index -3, and in both cases the caller's output is left untouched.
const OesisPropertyOps kOps = {
    [](OesisProperty* p) -> int32_t {
        Property* q = self(p);
        q->numbers.clear();
        q->texts.clear();
        q->times.clear();
        q->entries.clear();
        return 0;
    },
    [](OesisProperty* p, const char16_t* k, int64_t v) -> int32_t {
        self(p)->numbers[k] = v;
        return 0;
    },
    [](OesisProperty* p, const char16_t* k, const char16_t* v) -> int32_t {
        self(p)->texts[k] = v;
        return 0;
    },
    [](const OesisProperty* p, const char16_t* k, int64_t* v) -> int32_t {
        auto it = self(p)->numbers.find(k);
        if (it == self(p)->numbers.end()) return -6;
        *v = it->second;
        return 0;
    },
    [](const OesisProperty* p, const char16_t* k, char16_t** v) -> int32_t {
        auto it = self(p)->texts.find(k);
        // On success the caller gets a copy of its own, to be released with OESIS_FreeTypeChar.
        if (it == self(p)->texts.end()) return -6;
        *v = new_text(it->second);
        return 0;
    },
    [](const OesisProperty* p, const char16_t* k, OesisTime* v) -> int32_t {
        auto it = self(p)->times.find(k);
        if (it == self(p)->times.end()) return -6;
        *v = it->second;
        return 0;
    },
    [](const OesisProperty* p, int32_t* count) -> int32_t {
        *count = static_cast<int32_t>(self(p)->entries.size());
        return 0;
    },
    [](const OesisProperty* p, int32_t index, OesisProperty** entry) -> int32_t {
        if (index < 0 || static_cast<size_t>(index) >= self(p)->entries.size()) return -3;
        *entry = new Property(self(p)->entries[static_cast<size_t>(index)]);
        return 0;
    },
    [](OesisProperty* p, const OesisProperty* entry) -> int32_t {
        // Stores a copy, so the caller keeps ownership of the entry it passed.
        self(p)->entries.push_back(*self(entry));
        return 0;
    },
};

Property::Property() { ops = &kOps; }

// ---- the fixture ----

// The fixture: the file the variable names, else the machine root's (for
// the processes a test does not start itself, which do not inherit it).
std::string fixture_path() {
    // A variable that is set but empty also wins here and gives an empty path, which means no
    // fixture even when a machine root is set.
    if (const char* path = std::getenv("LUKOVA_OESIS_FIXTURE")) return path;
    const char* root = std::getenv("LUKOVA_ROOT");
    return root != nullptr && root[0] != '\0' ? std::string(root) + "/var/lib/standins/oesis.json" : std::string();
}

// One parsed reading of the fixture. With no path, an unreadable file or broken JSON, doc stays
// null; cJSON's lookups accept null and find nothing, so callers get their defaults. The items
// handed out belong to doc and are valid only while this object lives.
struct Fixture {
    cJSON* doc = nullptr;
    Fixture() {
        const std::string path = fixture_path();
        if (path.empty()) return;
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        doc = cJSON_Parse(text.c_str());
    }
    ~Fixture() { cJSON_Delete(doc); }
    const cJSON* get(const char* name) const { return cJSON_GetObjectItemCaseSensitive(doc, name); }
    const cJSON* product(int64_t id) const {
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, get("products")) {
            const cJSON* i = cJSON_GetObjectItemCaseSensitive(item, "id");
            // The first product with this id wins, whatever its interface.
            if (cJSON_IsNumber(i) && static_cast<int64_t>(i->valuedouble) == id) return item;
        }
        return nullptr;
    }
    // Looks for a scripted result, the narrow key first: for call 12,8 on product 7 it tries
    // "12,8:7" and then "12,8". A scripted 0 counts as found too, and ends the call as a success
    // without data.
    bool error(const std::string& call, const std::string& subject, int32_t* rc) const {
        const cJSON* errors = get("errors");
        const cJSON* e = cJSON_GetObjectItemCaseSensitive(errors, (call + ":" + subject).c_str());
        if (e == nullptr) e = cJSON_GetObjectItemCaseSensitive(errors, call.c_str());
        if (!cJSON_IsNumber(e)) return false;
        *rc = e->valueint;
        return true;
    }
};

void journal(const std::string& line) {
    // Uses a Fixture of its own, so callers can journal before they read theirs.
    Fixture f;
    const cJSON* path = f.get("journal");
    if (cJSON_IsString(path)) std::ofstream(path->valuestring, std::ios::app) << line << "\n";
}

const char* text_of(const cJSON* o, const char* k) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

int64_t number_of(const cJSON* o, const char* k, int64_t fallback = 0) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, k);
    // cJSON keeps numbers as doubles; a fraction is cut off, and a member of another type gives
    // the fallback.
    return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : fallback;
}

}  // namespace

EXPORT int32_t OESIS_Init() {
    journal("init");
    Fixture f;
    // Without an "init" member the answer is 0, success.
    return static_cast<int32_t>(number_of(f.doc, "init"));
}

EXPORT int32_t OESIS_Deinit() {
    journal("deinit");
    return 0;
}

EXPORT int32_t OESIS_CreateTypeProperty(OesisProperty** property) {
    *property = new Property();
    return 0;
}

EXPORT int32_t OESIS_FreeTypeProperty(OesisProperty* property) {
    delete self(property);
    return 0;
}

EXPORT int32_t OESIS_CreateTypeTime(OesisTime** time) {
    *time = new OesisTime{};
    return 0;
}

EXPORT int32_t OESIS_FreeTypeTime(OesisTime* time) {
    delete time;
    return 0;
}

EXPORT int32_t OESIS_FreeTypeChar(char16_t* text) {
    std::free(text);
    return 0;
}

EXPORT int32_t OESIS_NoStlGetErrorDescription(int32_t result, char16_t** description) {
    Fixture f;
    // Descriptions are keyed by the result's decimal text, such as "-6"; a result without one
    // answers -6 and leaves *description alone.
    const char* text = text_of(f.get("descriptions"), std::to_string(result).c_str());
    if (text == nullptr) return -6;
    *description = new_text(wide(text));
    return 0;
}

// Answers one call from the fixture. The call is journalled first, so that failing calls show up
// too, and the old answer is cleared. Then come the scripted errors, the product listing, which
// needs no product, the search for the product, and last the branch for the method. A branch that
// finds no data still returns 0 and leaves its key unset, so the caller notices only when its
// getter answers -6.
EXPORT int32_t OESIS_NoStlInvokeMethod(int32_t productId, int32_t interfaceId, int32_t methodId,
                                       const char16_t* productVersion, OesisProperty* in, OesisProperty* out,
                                       int32_t reserved) {
    // Interface and method joined as in the fixture's error keys: interface 12 with method 8 gives
    // "12,8".
    const std::string call = std::to_string(interfaceId) + "," + std::to_string(methodId);
    journal("invoke " + std::to_string(productId) + " " + call + " " + narrow(productVersion) + " " +
            (in != nullptr ? self(in)->dump() : "none") + (reserved != 0 ? " reserved" : ""));
    Fixture f;
    Property* answer = self(out);
    // Done before the error check, so a failed call does not leave an earlier result behind.
    if (answer != nullptr) kOps.Clear(answer);
    const Property* input = self(in);
    auto in_number = [&](const char16_t* key, int64_t fallback) {
        if (input == nullptr) return fallback;
        auto it = input->numbers.find(key);
        return it != input->numbers.end() ? it->second : fallback;
    };
    // An id in the input property takes precedence over the productId argument.
    int64_t id = in_number(u"Product ID", productId);
    std::string subject = std::to_string(id);
    // Errors for this call are looked up by location, not by product; without a location the
    // subject is empty.
    if (call == "4,3" && input != nullptr) subject = narrow(input->texts.count(u"ENCRYPTEDLOCATION")
                                                                ? input->texts.at(u"ENCRYPTEDLOCATION").c_str()
                                                                : u"");
    int32_t rc = 0;
    if (f.error(call, subject, &rc)) return rc;
    // Without an output property the call succeeds here, before the product is looked up, so an
    // unknown product goes unreported.
    if (answer == nullptr) return 0;

    if (call == "-1,115") {
        int64_t wanted = in_number(u"Security Interface ID", -1);
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, f.get("products")) {
            // The fallback differs from the -1 used when the input names no interface; otherwise
            // products without an "interface" member would match such a request.
            if (number_of(item, "interface", -99) != wanted) continue;
            Property e;
            e.numbers[u"Product ID"] = number_of(item, "id");
            if (const char* v = text_of(item, "version")) e.texts[u"Product version"] = wide(v);
            answer->entries.push_back(e);
        }
        return 0;
    }
    const cJSON* product = f.product(id);
    if (product == nullptr) return -6;
    auto put_text = [&](const char16_t* key, const char* member) {
        if (const char* v = text_of(product, member)) answer->texts[key] = wide(v);
    };
    if (call == "-1,103") {
        put_text(u"", "name");
    } else if (call == "-1,110") {
        put_text(u"", "vendor_name");
    } else if (call == "-1,126") {
        answer->numbers[u"Vendor ID"] = number_of(product, "vendor_id");
    } else if (call == "10,1") {
        put_text(u"", "def_version");
    } else if (call == "10,3") {
        const cJSON* d = cJSON_GetObjectItemCaseSensitive(product, "def_date");
        // A list of any other length, or none, leaves the time unset. [2024, 1, 2, 3, 4, 5]
        // becomes 2 January 2024, 03:04:05, through pointers in the same order as the list.
        if (cJSON_GetArraySize(d) == 6) {
            OesisTime t{};
            int32_t* fields[] = {&t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second};
            for (int i = 0; i < 6; ++i) *fields[i] = cJSON_GetArrayItem(d, i)->valueint;
            answer->times[u""] = t;
        }
    } else if (call == "12,4") {
        // An absent member leaves ISENABLED unset, which a reader can tell from 0. A member that
        // is there but is no number, such as true, is reported as 0.
        if (cJSON_GetObjectItemCaseSensitive(product, "enabled") != nullptr)
            answer->numbers[u"ISENABLED"] = number_of(product, "enabled");
    } else if (call == "12,8") {
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(product, "patches")) {
            Property e;
            if (const char* v = text_of(item, "KBARTICLEID")) e.texts[u"KBARTICLEID"] = wide(v);
            if (const char* v = text_of(item, "TITLE")) e.texts[u"TITLE"] = wide(v);
            // As with ISENABLED, a patch without a severity gets no key instead of a 0.
            if (cJSON_GetObjectItemCaseSensitive(item, "SEVERITY") != nullptr)
                e.numbers[u"SEVERITY"] = number_of(item, "SEVERITY");
            answer->entries.push_back(e);
        }
    } else if (call == "4,6") {
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(product, "locations")) {
            Property e;
            // The listing gives the paths alone; the state of each is asked for with call 4,3 and
            // that path.
            if (const char* v = text_of(item, "path")) e.texts[u"ENCRYPTEDLOCATION"] = wide(v);
            answer->entries.push_back(e);
        }
    } else if (call == "4,3") {
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(product, "locations")) {
            const char* path = text_of(item, "path");
            // The path has to match exactly. If two locations share it, the later one's state
            // stands.
            if (path != nullptr && subject == path) answer->numbers[u"ENCRYPTIONSTATE"] = number_of(item, "state");
        }
    }
    // Every other call is an action with nothing to report.
    return 0;
}
