// The newer SDK generation's stand-in. Its fixture (a JSON file named by
// LUKOVA_WAAPI_FIXTURE, else $LUKOVA_ROOT/var/lib/standins/waapi.json; read afresh at
// every call) describes the machine:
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
//
// The actions change the machine they describe, as the SDK's would: the
// fixture is written back with a product switched on or off (1005, 1015,
// 1021), the definitions of its "after_update" member after an update
// (1003), the installed patches gone (1014), an uninstalled application gone
// (40000). Terminating (103) kills the application's listed processes, each
// by its pid and only while that pid still runs the listed file, and drops
// them. Blocking USB storage (29015 with a "path") deauthorizes the USB
// device below the volume mounted there, in the sysfs of $LUKOVA_ROOT only:
// without a machine root the call is refused (-22).
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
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

// The fixture: the file the variable names, else the machine root's (for
// the processes a test does not start itself, which do not inherit it).
std::string fixture_path() {
    if (const char* path = std::getenv("LUKOVA_WAAPI_FIXTURE")) return path;
    const char* root = std::getenv("LUKOVA_ROOT");
    return root != nullptr && root[0] != '\0' ? std::string(root) + "/var/lib/standins/waapi.json" : std::string();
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
    cJSON* get(const char* name) const { return cJSON_GetObjectItemCaseSensitive(doc, name); }
    // Writes the (changed) machine back, replacing the file at once.
    void save() const {
        const std::string path = fixture_path();
        if (path.empty() || doc == nullptr) return;
        char* text = cJSON_Print(doc);
        std::string tmp = std::string(path) + ".new";
        { std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text; }
        cJSON_free(text);
        std::rename(tmp.c_str(), path.c_str());
    }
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

// ---- what the actions do to the machine ----

void set_bool(cJSON* item, const char* name, bool value) {
    cJSON_DeleteItemFromObjectCaseSensitive(item, name);
    cJSON_AddBoolToObject(item, name, value);
}

// Kills the process while the pid still runs that file: the pid is held
// through a pidfd from before the file is compared until the signal.
bool kill_if_runs(int pid, const std::string& file) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    char exe[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    bool same = n > 0 && std::string(exe, static_cast<size_t>(n)) == file;
    bool killed = same && syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
    close(fd);
    return killed;
}

std::string unescape_octal(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Deauthorizes the USB device below the volume mounted at `point`, inside
// the machine root: 0, -22 without a root, -28 when there is no such device.
int32_t block_usb(const std::string& point) {
    const char* r = std::getenv("LUKOVA_ROOT");
    std::string root = r != nullptr ? r : "";
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (root.empty()) return -22;
    std::ifstream mounts(root + "/proc/self/mountinfo");
    std::string devno;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream in(line);
        std::string id, parent, dev, fsroot, mp;
        if (in >> id >> parent >> dev >> fsroot >> mp && unescape_octal(mp) == point) devno = dev;
    }
    if (devno.empty()) return -28;
    char resolved[PATH_MAX];
    if (realpath((root + "/sys/dev/block/" + devno).c_str(), resolved) == nullptr) return -28;
    for (std::string d = resolved; d.size() > root.size() + 1 && d.compare(0, root.size() + 1, root + "/") == 0;
         d = d.substr(0, d.rfind('/'))) {
        if (access((d + "/idVendor").c_str(), F_OK) != 0 || access((d + "/authorized").c_str(), F_OK) != 0) continue;
        // d has no links left in it; the attribute must not be one either,
        // or the write could land outside the root.
        int fd = open((d + "/authorized").c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -22;
        bool written = write(fd, "0\n", 2) == 2;
        if (close(fd) != 0 || !written) return -22;
        journal("deauthorize " + d.substr(root.size()));
        return 0;
    }
    return -28;
}

// The action's change to the machine; its result, or 0.
int32_t act(Fixture& f, int method, const cJSON* input) {
    const cJSON* sig = cJSON_GetObjectItemCaseSensitive(input, "signature");
    int signature = cJSON_IsNumber(sig) ? sig->valueint : -1;
    cJSON* product = f.find("products", signature);
    cJSON* application = f.find("applications", signature);
    const cJSON* operation = cJSON_GetObjectItemCaseSensitive(input, "operation");
    switch (method) {
        case 1005:
        case 1015:
        case 1021:
            if (product == nullptr) return 0;
            set_bool(product, "enabled",
                     method == 1005 || (cJSON_IsString(operation) && std::strcmp(operation->valuestring, "enable") == 0));
            break;
        case 1003:
            if (product == nullptr) return 0;
            if (cJSON* after = cJSON_DetachItemFromObjectCaseSensitive(product, "after_update")) {
                cJSON* member = nullptr;
                cJSON_ArrayForEach(member, after) {
                    cJSON_DeleteItemFromObjectCaseSensitive(product, member->string);
                    cJSON_AddItemToObject(product, member->string, cJSON_Duplicate(member, 1));
                }
                cJSON_Delete(after);
            }
            break;
        case 1014: {
            if (product == nullptr) return 0;
            cJSON* patches = cJSON_GetObjectItemCaseSensitive(product, "patches");
            const cJSON* wanted = nullptr;
            cJSON_ArrayForEach(wanted, cJSON_GetObjectItemCaseSensitive(input, "patches")) {
                const cJSON* kb = cJSON_GetObjectItemCaseSensitive(wanted, "kb_id");
                for (int i = cJSON_GetArraySize(patches) - 1; i >= 0; --i) {
                    const cJSON* have = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(patches, i), "kb_id");
                    if (cJSON_IsString(kb) && cJSON_IsString(have) && std::strcmp(kb->valuestring, have->valuestring) == 0)
                        cJSON_DeleteItemFromArray(patches, i);
                }
            }
            break;
        }
        case 40000: {
            cJSON* apps = f.get("applications");
            for (int i = cJSON_GetArraySize(apps) - 1; i >= 0; --i)
                if (cJSON_GetArrayItem(apps, i) == application) cJSON_DeleteItemFromArray(apps, i);
            break;
        }
        case 103: {
            if (application == nullptr) return 0;
            cJSON* procs = cJSON_GetObjectItemCaseSensitive(application, "running_processes");
            for (int i = cJSON_GetArraySize(procs) - 1; i >= 0; --i) {
                const cJSON* p = cJSON_GetArrayItem(procs, i);
                const cJSON* pid = cJSON_GetObjectItemCaseSensitive(p, "process_id");
                const cJSON* file = cJSON_GetObjectItemCaseSensitive(p, "file_path");
                if (!cJSON_IsNumber(pid) || !cJSON_IsString(file)) continue;
                bool killed = kill_if_runs(pid->valueint, file->valuestring);
                journal(std::string(killed ? "kill " : "spare ") + std::to_string(pid->valueint));
                if (killed) cJSON_DeleteItemFromArray(procs, i);
            }
            if (cJSON_GetArraySize(procs) == 0) set_bool(application, "running", false);
            break;
        }
        case 29015: {
            const cJSON* path = cJSON_GetObjectItemCaseSensitive(input, "path");
            const cJSON* enable = cJSON_GetObjectItemCaseSensitive(input, "enable");
            if (!cJSON_IsString(path) || !cJSON_IsTrue(enable)) return 0;
            return block_usb(path->valuestring);
        }
        default: return 0;
    }
    f.save();
    return 0;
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
        if (result == nullptr)
            rc = -28;
        else
            rc = act(f, cJSON_IsNumber(m) ? m->valueint : -1, input);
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
