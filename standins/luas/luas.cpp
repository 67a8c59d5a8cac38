// The assessment library's stand-in. Its fixture (a JSON file named by
// LUKOVA_LUAS_FIXTURE, else $LUKOVA_ROOT/var/lib/standins/luas.json; read afresh at
// every call) describes the machine:
//   "journal": path     each call appended as one line, the records it was
//                       handed decoded by this library's own reader
//   "version": text     what GetLUASVersion answers
//   "always_small": 1   GetID and GetLUASVersion always ask for a larger buffer
//   "logger": text      logged through the program's logging function when it
//                       is handed in; "logger_result": InitializeLogger's result
//   "products": [{"id", "tp_id", "category", "vendor_id", "name",
//                 "vendor_name", "version", "signature", "def_version",
//                 "def_date", "enabled", "patches": [{attribute: text}]}]
//   "bad_record": n     the n-th product record goes out with a foreign tag
//   "errors": {"<export>": result}
#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "libopswat/luas_abi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The fixture: the file the variable names, else the machine root's (for
// the processes a test does not start itself, which do not inherit it).
std::string fixture_path() {
    if (const char* path = std::getenv("LUKOVA_LUAS_FIXTURE")) return path;
    const char* root = std::getenv("LUKOVA_ROOT");
    return root != nullptr && root[0] != '\0' ? std::string(root) + "/var/lib/standins/luas.json" : std::string();
}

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
    int32_t error(const char* name) const {
        const cJSON* e = cJSON_GetObjectItemCaseSensitive(get("errors"), name);
        return cJSON_IsNumber(e) ? e->valueint : 0;
    }
};

void journal(const std::string& line) {
    Fixture f;
    const cJSON* path = f.get("journal");
    if (cJSON_IsString(path)) std::ofstream(path->valuestring, std::ios::app) << line << "\n";
}

std::string text_of(const cJSON* o, const char* k) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsString(v) ? v->valuestring : "";
}

int64_t number_of(const cJSON* o, const char* k, int64_t fallback = 0) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : fallback;
}

// ---- the record forms, written and read here on their own ----

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_text(std::string& out, const std::string& s) {
    put32(out, static_cast<uint32_t>(s.size()));
    out += s;
}

std::string product_form(const cJSON* p) {
    uint32_t category = static_cast<uint32_t>(number_of(p, "category"));
    std::string out = "CPROD";
    out += static_cast<char>(1);
    put32(out, category);
    for (const char* k : {"id", "vendor_id", "name", "vendor_name", "version"}) put_text(out, text_of(p, k));
    put32(out, static_cast<uint32_t>(number_of(p, "signature", -1)));
    if (category == 3) {
        put_text(out, text_of(p, "def_version"));
        uint64_t date = static_cast<uint64_t>(number_of(p, "def_date"));
        put32(out, static_cast<uint32_t>(date));
        put32(out, static_cast<uint32_t>(date >> 32));
    }
    return out;
}

[[maybe_unused]] std::string patch_form(const cJSON* patch) {
    std::map<std::string, std::string> attributes;
    const cJSON* m = nullptr;
    cJSON_ArrayForEach(m, patch) if (cJSON_IsString(m)) attributes[m->string] = m->valuestring;
    std::string out = "CPATCH";
    put32(out, static_cast<uint32_t>(attributes.size()));
    for (const auto& [k, v] : attributes) put_text(out, k), put_text(out, v);
    return out;
}

uint8_t** new_array(const std::vector<std::string>& forms) {
    auto** array = static_cast<uint8_t**>(std::calloc(forms.size() + 1, sizeof(uint8_t*)));
    for (size_t i = 0; i < forms.size(); ++i) {
        array[i] = static_cast<uint8_t*>(std::malloc(4 + forms[i].size()));
        uint32_t n = static_cast<uint32_t>(forms[i].size());
        for (int k = 0; k < 4; ++k) array[i][k] = static_cast<uint8_t>(n >> (8 * k));
        std::memcpy(array[i] + 4, forms[i].data(), forms[i].size());
    }
    return array;
}

struct Reader {
    const uint8_t* p;
    size_t n, pos = 0;
    bool ok = true;
    uint32_t u32() {
        if (pos + 4 > n) return ok = false, 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[pos + i]) << (8 * i);
        pos += 4;
        return v;
    }
    std::string text() {
        uint32_t len = u32();
        if (!ok || pos + len > n) return ok = false, "";
        std::string s(reinterpret_cast<const char*>(p + pos), len);
        pos += len;
        return s;
    }
};

// The record as "name=value" words; "invalid" when it does not read exactly.
std::string describe_product(const uint8_t* bytes, int32_t length) {
    if (bytes == nullptr || length < 10 || std::memcmp(bytes, "CPROD", 5) != 0) return "invalid";
    Reader r{bytes, static_cast<size_t>(length), 5};
    unsigned version = bytes[r.pos++];
    uint32_t category = r.u32();
    std::string out = "v=" + std::to_string(version) + " cat=" + std::to_string(category);
    for (const char* k : {"id", "vendor_id", "name", "vendor_name", "version"}) out += std::string(" ") + k + "=" + r.text();
    out += " sig=" + std::to_string(static_cast<int32_t>(r.u32()));
    if (r.ok && r.pos < r.n) {
        out += " def_version=" + r.text();
        uint64_t lo = r.u32(), hi = r.u32();
        out += " def_date=" + std::to_string(static_cast<int64_t>(lo | (hi << 32)));
    }
    return r.ok && r.pos == r.n ? out : "invalid";
}

[[maybe_unused]] std::string describe_patch(const uint8_t* block) {
    if (block == nullptr) return "null";
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(block[i]) << (8 * i);
    const uint8_t* bytes = block + 4;
    if (n < 10 || std::memcmp(bytes, "CPATCH", 6) != 0) return "invalid";
    Reader r{bytes, n, 6};
    uint32_t count = r.u32();
    std::string out = "{";
    for (uint32_t i = 0; r.ok && i < count; ++i) {
        std::string k = r.text();
        out += (i ? "," : "") + k + "=" + r.text();
    }
    return r.ok && r.pos == r.n ? out + "}" : "invalid";
}

// The fixture's product that the record names (by its luas id).
const cJSON* product_of(const Fixture& f, const uint8_t* bytes, int32_t length) {
    std::string d = describe_product(bytes, length);
    size_t at = d.find(" id=");
    if (at == std::string::npos) return nullptr;
    std::string id = d.substr(at + 4, d.find(' ', at + 4) - at - 4);
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, f.get("products")) if (text_of(item, "id") == id) return item;
    return nullptr;
}

// Writes a text the way GetID and GetLUASVersion answer.
int32_t answer_text(const Fixture& f, const std::string& text, int32_t* size, char* buffer) {
    int32_t needed = static_cast<int32_t>(text.size()) + 1;
    if (number_of(f.doc, "always_small") != 0) {
        *size = needed + 10;
        return kLuasBufferTooSmall;
    }
    if (*size < needed) {
        *size = needed;
        return kLuasBufferTooSmall;
    }
    std::memcpy(buffer, text.c_str(), static_cast<size_t>(needed));
    return 0;
}

}  // namespace

EXPORT int32_t InitializeLogger(LuasLogFunction log) {
    journal("InitializeLogger");
    Fixture f;
    std::string text = text_of(f.doc, "logger");
    if (log != nullptr && !text.empty()) log(64, 0, "luas.cpp", "LUAS::InitializeLogger", __LINE__, "%s", text.c_str());
    return static_cast<int32_t>(number_of(f.doc, "logger_result"));
}

EXPORT int32_t GetAllProducts(int32_t* count, uint8_t*** records, uint32_t category) {
    journal("GetAllProducts " + std::to_string(category));
    Fixture f;
    std::vector<std::string> forms;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, f.get("products")) {
        if (category != 0 && number_of(item, "category") != category) continue;
        forms.push_back(product_form(item));
    }
    int64_t bad = number_of(f.doc, "bad_record", -1);
    if (bad >= 0 && static_cast<size_t>(bad) < forms.size()) forms[static_cast<size_t>(bad)][0] = 'X';
    *count = static_cast<int32_t>(forms.size());
    *records = new_array(forms);
    return f.error("GetAllProducts");
}

EXPORT int32_t ReleaseMem(int32_t count, uint8_t*** records) {
    journal("ReleaseMem " + std::to_string(count));
    if (records == nullptr || *records == nullptr) return 0;
    for (int32_t i = 0; i < count; ++i) std::free((*records)[i]);
    std::free(*records);
    *records = nullptr;
    return 0;
}

EXPORT int32_t GetID(const char* id, int32_t length, int32_t kind, int32_t* size, char* buffer) {
    std::string wanted(id, static_cast<size_t>(length));
    journal("GetID " + wanted + " " + std::to_string(kind) + " " + std::to_string(*size));
    Fixture f;
    if (int32_t rc = f.error("GetID")) return rc;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, f.get("products")) {
        if (kind == 1 && text_of(item, "id") == wanted) return answer_text(f, text_of(item, "tp_id"), size, buffer);
    }
    return -2;
}

EXPORT int32_t GetLUASVersion(int32_t* size, char* buffer) {
    journal("GetLUASVersion " + std::to_string(*size));
    Fixture f;
    if (int32_t rc = f.error("GetLUASVersion")) return rc;
    return answer_text(f, text_of(f.doc, "version"), size, buffer);
}

EXPORT int32_t GetState(const uint8_t* product, int32_t length, int32_t* state) {
    journal("GetState " + describe_product(product, length));
    Fixture f;
    if (int32_t rc = f.error("GetState")) return rc;
    const cJSON* p = product_of(f, product, length);
    if (p == nullptr) return -2;
    *state = static_cast<int32_t>(number_of(p, "enabled"));
    return 0;
}

EXPORT int32_t SetState(const uint8_t* product, int32_t length, int32_t enable) {
    journal("SetState " + describe_product(product, length) + " enable=" + std::to_string(enable));
    Fixture f;
    return f.error("SetState");
}

EXPORT int32_t Update(const uint8_t* product, int32_t length) {
    journal("Update " + describe_product(product, length));
    Fixture f;
    return f.error("Update");
}

#ifndef LUAS_NO_PATCHES

EXPORT int32_t GetMissingPatches(const uint8_t* product, int32_t length, int32_t* count, uint8_t*** records) {
    journal("GetMissingPatches " + describe_product(product, length));
    Fixture f;
    if (int32_t rc = f.error("GetMissingPatches")) return rc;
    const cJSON* p = product_of(f, product, length);
    std::vector<std::string> forms;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(p, "patches")) forms.push_back(patch_form(item));
    *count = static_cast<int32_t>(forms.size());
    *records = new_array(forms);
    return 0;
}

EXPORT int32_t InstallMissingPatches(const uint8_t* product, int32_t length, int32_t count, uint8_t** records) {
    std::string line = "InstallMissingPatches " + describe_product(product, length) + " count=" + std::to_string(count);
    for (int32_t i = 0; i < count; ++i) line += " " + describe_patch(records[i]);
    journal(line);
    Fixture f;
    return f.error("InstallMissingPatches");
}

#endif
