// The newer SDK generation's stand-in. Its fixture (a JSON file named by
// LUKOVA_WAAPI_FIXTURE, read afresh at every call) describes the machine:
//   "journal": path        each call appended as one line: "setup <json>",
//                          "invoke <json>", "free" / "free null", "teardown"
//   "sdk_version": text    the version the set-up answer reports
//   "setup_answer": {...}  the whole set-up answer instead
//   "products": [{"signature", "id", "name", "vendor_id", "vendor_name",
//                 "categories", "version", "definitions", "enabled",
//                 "patches", "locations"}]
//   "applications": [ an application as the detection reports it, plus
//                     "running" ]
//   "errors": {"<method>" or "<method>:<signature>" or "setup": result}
//   "raw": {"<method>" or "<method>:<signature>": the "result" object}
//   "nooutput": ["<method>" or "setup", ...]   answered with no text
// A call about an unknown signature answers -28.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "libopswat/waapi_abi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---- UTF-16, independently of the agent's codec ----

std::string to_utf8(const char16_t* s) {
    std::string out;
    for (; *s; ++s) {
        uint32_t c = *s;
        if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

char16_t* to_utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        uint32_t c;
        int n;
        if (b < 0x80) { c = b; n = 1; }
        else if ((b >> 5) == 6) { c = b & 0x1F; n = 2; }
        else if ((b >> 4) == 14) { c = b & 0x0F; n = 3; }
        else { c = b & 0x07; n = 4; }
        for (int k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    char16_t* copy = static_cast<char16_t*>(std::malloc((out.size() + 1) * sizeof(char16_t)));
    std::memcpy(copy, out.c_str(), (out.size() + 1) * sizeof(char16_t));
    return copy;
}

// ---- the fixture ----

struct Fixture {
    cJSON* doc = nullptr;
    Fixture() {
        const char* path = std::getenv("LUKOVA_WAAPI_FIXTURE");
        if (path == nullptr) return;
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        doc = cJSON_Parse(text.c_str());
    }
    ~Fixture() { cJSON_Delete(doc); }
    cJSON* get(const char* name) const { return cJSON_GetObjectItemCaseSensitive(doc, name); }
    // The entry of a table under "<method>:<signature>", else "<method>".
    cJSON* lookup(const char* table, const std::string& method, const std::string& signature) const {
        cJSON* t = get(table);
        cJSON* v = signature.empty() ? nullptr : cJSON_GetObjectItemCaseSensitive(t, (method + ":" + signature).c_str());
        return v != nullptr ? v : cJSON_GetObjectItemCaseSensitive(t, method.c_str());
    }
    bool listed(const char* table, const std::string& key) const {
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, get(table)) if (cJSON_IsString(item) && key == item->valuestring) return true;
        return false;
    }
    cJSON* find(const char* table, int signature) const {
        cJSON* item = nullptr;
        cJSON_ArrayForEach(item, get(table)) {
            const cJSON* s = cJSON_GetObjectItemCaseSensitive(item, "signature");
            if (cJSON_IsNumber(s) && s->valueint == signature) return item;
        }
        return nullptr;
    }
};

void journal(const std::string& line) {
    Fixture f;
    const cJSON* path = f.get("journal");
    if (!cJSON_IsString(path)) return;
    std::ofstream(path->valuestring, std::ios::app) << line << "\n";
}

cJSON* dup(const cJSON* item) { return cJSON_Duplicate(item, 1); }

// The "result" of one request; null for an unknown signature.
cJSON* answer(const Fixture& f, int method, const cJSON* input) {
    const cJSON* sig = cJSON_GetObjectItemCaseSensitive(input, "signature");
    int signature = cJSON_IsNumber(sig) ? sig->valueint : -1;
    cJSON* result = cJSON_CreateObject();
    const cJSON* item = nullptr;
    switch (method) {
        case 0: {
            cJSON* list = cJSON_AddArrayToObject(result, "detected_products");
            const cJSON* wanted = cJSON_GetObjectItemCaseSensitive(input, "categories");
            cJSON_ArrayForEach(item, f.get("products")) {
                bool match = false;
                const cJSON* c = nullptr;
                cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(item, "categories")) {
                    const cJSON* w = nullptr;
                    cJSON_ArrayForEach(w, wanted) match = match || w->valueint == c->valueint;
                }
                if (!match) continue;
                cJSON* p = cJSON_CreateObject();
                cJSON_AddItemToObject(p, "signature", dup(cJSON_GetObjectItemCaseSensitive(item, "signature")));
                cJSON* product = cJSON_AddObjectToObject(p, "product");
                cJSON_AddItemToObject(product, "id", dup(cJSON_GetObjectItemCaseSensitive(item, "id")));
                cJSON_AddItemToObject(product, "name", dup(cJSON_GetObjectItemCaseSensitive(item, "name")));
                cJSON* vendor = cJSON_AddObjectToObject(p, "vendor");
                cJSON_AddItemToObject(vendor, "id", dup(cJSON_GetObjectItemCaseSensitive(item, "vendor_id")));
                cJSON_AddItemToObject(vendor, "name", dup(cJSON_GetObjectItemCaseSensitive(item, "vendor_name")));
                cJSON_AddItemToObject(p, "categories", dup(cJSON_GetObjectItemCaseSensitive(item, "categories")));
                cJSON_AddItemToArray(list, p);
            }
            return result;
        }
        case 100001: {
            cJSON* list = cJSON_AddArrayToObject(result, "detected_products");
            const cJSON* running = cJSON_GetObjectItemCaseSensitive(input, "running_processes");
            cJSON_ArrayForEach(item, f.get("applications")) {
                cJSON* a = dup(item);
                cJSON_DeleteItemFromObjectCaseSensitive(a, "running");
                if (cJSON_IsFalse(running)) cJSON_DeleteItemFromObjectCaseSensitive(a, "running_processes");
                cJSON_AddItemToArray(list, a);
            }
            return result;
        }
        case 29010:
        case 29015:
            return result;
        default:
            break;
    }
    const cJSON* product = f.find("products", signature);
    const cJSON* application = f.find("applications", signature);
    const cJSON* subject = product != nullptr ? product : application;
    if (subject == nullptr) {
        cJSON_Delete(result);
        return nullptr;
    }
    auto copy = [&](const char* from, const char* to) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(subject, from);
        if (v != nullptr) cJSON_AddItemToObject(result, to, dup(v));
    };
    switch (method) {
        case 100: copy("version", "version"); break;
        case 101: copy("running", "running"); break;
        case 1000:
        case 1007:
        case 1012: copy("enabled", "enabled"); break;
        case 1001: copy("definitions", "definitions"); break;
        case 1009: copy("locations", "locations"); break;
        case 1013: copy("patches", "patches"); break;
        default: break;  // an action: nothing to report
    }
    return result;
}

int32_t reply(const Fixture& f, const std::string& key, cJSON* result, int32_t rc, char16_t** out) {
    cJSON* top = cJSON_CreateObject();
    if (rc < 0) {
        cJSON* error = cJSON_AddObjectToObject(top, "error");
        cJSON_AddNumberToObject(error, "code", rc);
        cJSON_Delete(result);
    } else {
        cJSON_AddItemToObject(top, "result", result);
    }
    char* text = cJSON_PrintUnformatted(top);
    cJSON_Delete(top);
    *out = f.listed("nooutput", key) ? nullptr : to_utf16(text);
    cJSON_free(text);
    return rc;
}

}  // namespace

EXPORT int32_t wa_api_setup(const char16_t* json_in, char16_t** json_out) {
    std::string in = to_utf8(json_in);
    journal("setup " + in);
    Fixture f;
    const cJSON* error = f.lookup("errors", "setup", "");
    int32_t rc = cJSON_IsNumber(error) ? error->valueint : 0;
    cJSON* top;
    if (const cJSON* whole = f.get("setup_answer")) {
        top = dup(whole);
    } else {
        top = cJSON_CreateObject();
        cJSON* configs = cJSON_AddArrayToObject(top, "configs");
        cJSON* core = cJSON_CreateObject();
        cJSON_AddStringToObject(core, "module", "libwaapi_core.dll");
        cJSON_AddStringToObject(core, "version", "0.0.0.1");
        cJSON_AddItemToArray(configs, core);
        cJSON* self = cJSON_CreateObject();
        cJSON_AddStringToObject(self, "module", "libwaapi.dll");
        const cJSON* v = f.get("sdk_version");
        cJSON_AddStringToObject(self, "version", cJSON_IsString(v) ? v->valuestring : "4.3.0.0");
        cJSON_AddItemToArray(configs, self);
    }
    char* text = cJSON_PrintUnformatted(top);
    cJSON_Delete(top);
    *json_out = f.listed("nooutput", "setup") ? nullptr : to_utf16(text);
    cJSON_free(text);
    return rc;
}

EXPORT int32_t wa_api_invoke(const char16_t* json_in, char16_t** json_out) {
    std::string in = to_utf8(json_in);
    journal("invoke " + in);
    Fixture f;
    cJSON* request = cJSON_Parse(in.c_str());
    const cJSON* input = cJSON_GetObjectItemCaseSensitive(request, "input");
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(input, "method");
    const cJSON* s = cJSON_GetObjectItemCaseSensitive(input, "signature");
    std::string method = cJSON_IsNumber(m) ? std::to_string(m->valueint) : "none";
    std::string signature = cJSON_IsNumber(s) ? std::to_string(s->valueint) : "";
    int32_t rc = 0;
    cJSON* result;
    if (const cJSON* error = f.lookup("errors", method, signature); cJSON_IsNumber(error)) {
        rc = error->valueint;
        result = nullptr;
    } else if (const cJSON* raw = f.lookup("raw", method, signature)) {
        result = dup(raw);
    } else {
        result = answer(f, cJSON_IsNumber(m) ? m->valueint : -1, input);
        if (result == nullptr) rc = -28;
    }
    cJSON_Delete(request);
    return reply(f, method, result, rc, json_out);
}

EXPORT int32_t wa_api_free(char16_t* json_out) {
    journal(json_out != nullptr ? "free" : "free null");
    std::free(json_out);
    return 0;
}

EXPORT int32_t wa_api_teardown() {
    journal("teardown");
    return 0;
}
