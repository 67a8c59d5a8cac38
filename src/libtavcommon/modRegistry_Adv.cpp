#include "libtavcommon/modRegistry_Adv.h"

#include "libcommon/qx_log.h"
#include "libcommon/qx_sysinfo.h"
#include "libcommoncpp/StringUtils.h"
#include "platform/os_version.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using namespace plat::reg;

RegLastErrorState RegLastError;
OSVersionCacheState OSVersionCache;
ShellVersionCacheState ShellVersionCache;

namespace {

constexpr size_t kMaxMessageBytes = 32767;
constexpr size_t kMaxExpandedUnits = 32767;
constexpr uint32_t kStringUnits = 256;
constexpr size_t kMaxDeletePath = 255;
constexpr size_t kEnumNameUnits = 260;

// UTF-8 to UTF-16; false for a text that is not UTF-8 or holds a NUL, which
// must never shorten into another key's name.
bool to_wide(const std::string& text, std::u16string& out)
{
    if (text.find('\0') != std::string::npos)
        return false;
    out = Utf8ToWide(text);
    return !out.empty() || text.empty();
}

bool to_utf8(const std::u16string& text, std::string& out)
{
    out = WideToUtf8(text);
    return !out.empty() || text.empty();
}

// Builds the error text of a failed call into RegLastError and logs it.
void log_failure(const char* function, int32_t status, const char* call)
{
    FormatApiError(static_cast<uint32_t>(status), call, &RegLastError.text);
    QX_LOG(QX_LOG_DEBUG, function, "%s", RegLastError.text.c_str());
}

void close_logged(const char* function, HKEY key)
{
    int32_t rc = close_key(key);
    if (rc != ERROR_SUCCESS)
        log_failure(function, rc, "RegCloseKey");
}

const char* type_name(uint32_t type)
{
    switch (type) {
    case REG_SZ:
        return "String";
    case REG_EXPAND_SZ:
        return "Unexpanded references to an environment variable";
    case REG_BINARY:
        return "Binary";
    case REG_DWORD:
        return "DWORD";
    case REG_DWORD_BIG_ENDIAN:
        return "DWORD - Big Endian";
    case REG_LINK:
        return "Unicode Symbolic Link";
    case REG_MULTI_SZ:
        return "String Array";
    case REG_RESOURCE_LIST:
        return "Device Driver Resource List";
    case REG_NONE:
        return "Undefined Type";
    default:
        return "Unknown Type";
    }
}

// The process environment's value of a name, compared without case as
// Windows compares variable names.
bool environment_value(const std::string& name, std::string& out)
{
    if (const char* v = getenv(name.c_str())) {
        out = v;
        return true;
    }
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = strchr(*e, '=');
        if (eq == nullptr || static_cast<size_t>(eq - *e) != name.size())
            continue;
        if (EqualsNoCase(std::string(*e, static_cast<size_t>(eq - *e)), name) == 0) {
            out = eq + 1;
            return true;
        }
    }
    return false;
}

// %NAME% references replaced by the variables' values; a reference to an
// unknown variable, or a "%" without its partner, stays as written. False
// when the result with its terminator exceeds max units.
bool expand_environment(const std::u16string& in, std::u16string& out, size_t max)
{
    out.clear();
    size_t i = 0;
    while (i < in.size()) {
        size_t open = in.find(u'%', i);
        if (open == std::u16string::npos) {
            out.append(in, i, std::u16string::npos);
            break;
        }
        out.append(in, i, open - i);
        size_t close = in.find(u'%', open + 1);
        if (close == std::u16string::npos) {
            out.append(in, open, std::u16string::npos);
            break;
        }
        std::string name, value;
        std::u16string wvalue;
        if (close > open + 1 && to_utf8(in.substr(open + 1, close - open - 1), name) &&
            environment_value(name, value) && to_wide(value, wvalue)) {
            out += wvalue;
        } else {
            out.append(in, open, close - open + 1);
        }
        i = close + 1;
        if (out.size() + 1 > max)
            return false;
    }
    return out.size() + 1 <= max;
}

// The value readers' open: the key, with the value as probe. On success *key
// is open.
bool open_probed(const char* function, HKEY root, const std::string& path, const std::u16string& wname, HKEY* key,
                 bool dword_texts)
{
    int32_t rc = REG_OpenTheRegistryKey(root, path, key, false, wname.c_str());
    if (rc != ERROR_SUCCESS) {
        if (dword_texts) {
            FormatApiError(static_cast<uint32_t>(rc), "REG_OpenTHeRegistryKey", &RegLastError.text);
            QX_LOG(QX_LOG_DEBUG, function, "Error trying to open key %s, message is %s", path.c_str(),
                   RegLastError.text.c_str());
        } else {
            log_failure(function, rc, "REG_OpenTheRegistryKey");
        }
        return false;
    }
    return true;
}

bool learn_type(const char* function, HKEY root, const std::string& path, const std::string& name, uint32_t* type,
                uint32_t* size, bool dword_texts)
{
    std::string ignored;
    if (REG_GetDataType(root, path, name, type, &ignored, size))
        return true;
    if (dword_texts)
        QX_LOG(QX_LOG_DEBUG, function, "Error trying to get data type");
    return false;
}

void wrong_type(const char* what)
{
    RegLastError.code = -1;
    RegLastError.text = std::string("Specified Key\\Value combination is not a '") + what + "' value.";
}

// The string readers after the key is open: type check, read, conversion
// and, for an expandable string, expansion.
bool read_string(const char* function, HKEY root, HKEY key, const std::string& path, const std::string& name,
                 const std::u16string& wname, std::string* value)
{
    uint32_t type = 0, size = 0;
    if (!learn_type(function, root, path, name, &type, &size, false))
        return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        wrong_type("String");
        return false;
    }
    value->clear();
    char16_t buffer[kStringUnits] = {};
    uint32_t bytes = sizeof buffer;
    int32_t rc = query_value(key, wname, nullptr, reinterpret_cast<uint8_t*>(buffer), &bytes);
    if (rc != ERROR_SUCCESS) {
        log_failure(function, rc, "RegQueryValueEx");
        return false;
    }
    size_t units = 0;
    while (units < kStringUnits && buffer[units] != 0)
        ++units;
    std::u16string text(buffer, units);
    if (type == REG_EXPAND_SZ) {
        std::u16string expanded;
        if (!expand_environment(text, expanded, kMaxExpandedUnits)) {
            log_failure(function, ERROR_INSUFFICIENT_BUFFER, "ExpandEnvironmentStrings");
            return false;
        }
        text = expanded;
    }
    std::string out;
    if (!to_utf8(text, out)) {
        log_failure(function, ERROR_NO_UNICODE_TRANSLATION, "WideCharToMultiByte");
        return false;
    }
    *value = out;
    return true;
}

bool string_reader(const char* function, HKEY root, const std::string& path, const std::string& name,
                   std::string* value, bool only_user_entries)
{
    if (value == nullptr)
        return false;
    std::u16string wname;
    if (!to_wide(name, wname)) {
        log_failure(function, ERROR_INVALID_PARAMETER, "REG_OpenTheRegistryKey");
        return false;
    }
    HKEY key = nullptr;
    if (!open_probed(function, root, path, wname, &key, false))
        return false;
    bool ok = true;
    if (only_user_entries) {
        uint32_t component = 0, bytes = sizeof component;
        int32_t rc = query_value(key, u"SystemComponent", nullptr, reinterpret_cast<uint8_t*>(&component), &bytes);
        if (rc != ERROR_SUCCESS) {
            log_failure(function, rc, "RegQueryValueEx");
            ok = false;
        } else if (component != 0) {
            ok = false;
        }
    }
    if (ok)
        ok = read_string(function, root, key, path, name, wname, value);
    close_logged(function, key);
    return ok;
}

// The binary readers: the data in a block of the size the type query gave.
bool binary_reader(const char* function, HKEY root, const std::string& path, const std::string& name,
                   std::vector<uint8_t>& data)
{
    std::u16string wname;
    if (!to_wide(name, wname)) {
        log_failure(function, ERROR_INVALID_PARAMETER, "REG_OpenTheRegistryKey");
        return false;
    }
    HKEY key = nullptr;
    if (!open_probed(function, root, path, wname, &key, false))
        return false;
    uint32_t type = 0, size = 0;
    bool ok = learn_type(function, root, path, name, &type, &size, false);
    if (ok && type != REG_BINARY) {
        wrong_type("Binary");
        ok = false;
    }
    if (ok) {
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
        if (!block) {
            ok = false;
        } else {
            uint32_t got = size;
            int32_t rc = query_value(key, wname, nullptr, block.get(), &got);
            if (rc != ERROR_SUCCESS) {
                log_failure(function, rc, "RegQueryValueEx");
                ok = false;
            } else {
                data.assign(block.get(), block.get() + got);
            }
        }
    }
    close_logged(function, key);
    return ok;
}

// A decimal number at the start of the bytes, read no further than they go.
bool parse_long(const std::vector<uint8_t>& bytes, int32_t& out)
{
    size_t i = 0;
    while (i < bytes.size() && isspace(bytes[i]))
        ++i;
    bool negative = false;
    if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-'))
        negative = bytes[i++] == '-';
    int64_t n = 0;
    for (; i < bytes.size() && isdigit(bytes[i]); ++i) {
        n = n * 10 + (bytes[i] - '0');
        if (n > int64_t{INT32_MAX} + 1)
            return false;
    }
    if (negative)
        n = -n;
    if (n < INT32_MIN || n > INT32_MAX)
        return false;
    out = static_cast<int32_t>(n);
    return true;
}

bool count_of(const char* function, HKEY root, const std::string& path, uint32_t* count, bool subkeys)
{
    if (count == nullptr)
        return false;
    *count = 0;
    HKEY key = nullptr;
    int32_t rc = REG_OpenTheRegistryKey(root, path, &key, false, nullptr);
    if (rc != ERROR_SUCCESS) {
        log_failure(function, rc, "REG_OpenTheRegistryKey");
        return false;
    }
    uint32_t n = 0;
    rc = subkeys ? query_info(key, &n, nullptr) : query_info(key, nullptr, &n);
    bool ok = rc == ERROR_SUCCESS;
    if (ok)
        *count = n;
    else
        log_failure(function, rc, "RegQueryInfoKey");
    close_logged(function, key);
    return ok;
}

// The writers: create the key, then write the value unless only the key is
// asked. A name or datum that did not convert is refused where it is written.
bool save(const char* function, HKEY root, const std::string& path, const std::string* name, uint32_t type,
          const std::vector<uint8_t>& data, bool data_ok = true)
{
    std::u16string wpath, wname;
    bool path_ok = to_wide(path, wpath);
    bool name_ok = name == nullptr || to_wide(*name, wname);
    HKEY key = nullptr;
    bool created = false;
    int32_t rc = path_ok ? create_key(root, wpath, KEY_ALL_ACCESS, &key, &created) : ERROR_INVALID_PARAMETER;
    if (rc != ERROR_SUCCESS) {
        log_failure(function, rc, "RegCreateKeyEx");
        return false;
    }
    if (created)
        QX_LOG(QX_LOG_DEBUG, function, "Created new key %s", path.c_str());
    else
        QX_LOG(QX_LOG_DEBUG, function, "Key already existed - %s", path.c_str());
    bool ok = true;
    if (name != nullptr) {
        rc = name_ok && data_ok ? set_value(key, wname, type, data.data(), static_cast<uint32_t>(data.size()))
                                : ERROR_INVALID_PARAMETER;
        if (rc != ERROR_SUCCESS) {
            log_failure(function, rc, "RegSetValueEx");
            ok = false;
        }
    }
    close_logged(function, key);
    return ok;
}

std::vector<uint8_t> ascii_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool enum_name(HKEY key, uint32_t index, std::string& out)
{
    std::u16string name;
    if (enum_key(key, index, &name) != ERROR_SUCCESS || name.size() + 1 > kEnumNameUnits)
        return false;
    return to_utf8(name, out);
}

int32_t delete_below(HKEY root, const std::string& path)
{
    std::u16string wpath;
    if (!to_wide(path, wpath))
        return ERROR_INVALID_PARAMETER;
    return delete_key(root, wpath);
}

}  // namespace

// ---- opening and errors ------------------------------------------------------

void FormatApiError(uint32_t error, std::string call, std::string* text)
{
    if (text == nullptr)
        return;
    std::u16string message;
    std::string described;
    if (system_message(error, message)) {
        if (!to_utf8(message, described) || described.size() + 1 > kMaxMessageBytes)
            described.clear();
        size_t cr = described.find('\r');
        if (cr != std::string::npos)
            described.erase(cr, 2);
    } else {
        described = "NULL message";
    }
    *text = FormatString("The API %s had an error, the error number is: [ %d ] The string returned was: %s",
                         call.c_str(), static_cast<int32_t>(error), described.c_str());
}

int32_t OpenKeyCheckValue(HKEY root, const std::u16string& path, uint32_t access, HKEY* key, const char16_t* value)
{
    int32_t rc = open_key(root, path, access, key);
    if (rc != ERROR_SUCCESS || value == nullptr)
        return rc;
    uint32_t type = 0;
    int32_t query = query_value(*key, value, &type, nullptr, nullptr);
    if (query != ERROR_SUCCESS) {
        close_key(*key);
        *key = nullptr;
        return query;
    }
    return rc;
}

int32_t REG_OpenTheRegistryKey(HKEY root, std::string path, HKEY* key, bool writeAccess, const char16_t* probe)
{
    if (key == nullptr)
        return ERROR_INVALID_PARAMETER;
    *key = nullptr;
    std::u16string wpath;
    if (!to_wide(path, wpath))
        return ERROR_INVALID_PARAMETER;
    uint32_t access = writeAccess ? KEY_ALL_ACCESS : KEY_READ;
    HKEY user = nullptr;
    int32_t rc;
    if (root == HKEY_CURRENT_USER) {
        rc = open_current_user(access, &user);
        if (rc != ERROR_SUCCESS) {
            FormatApiError(static_cast<uint32_t>(rc), "RegOpenCurrentUser", &RegLastError.text);
            QX_LOG(QX_LOG_DEBUG, "REG_OpenTheRegistryKey", "Error description: %s", RegLastError.text.c_str());
            return REG_STATUS_NO_CURRENT_USER;
        }
        rc = open_key(user, wpath, access, key);
    } else {
        rc = OpenKeyCheckValue(root, wpath, access, key, probe);
    }
    if (rc == ERROR_FILE_NOT_FOUND && qx_is_win2000() != 0) {
        rc = OpenKeyCheckValue(root, wpath, access | KEY_WOW64_32KEY, key, probe);
        if (rc == ERROR_FILE_NOT_FOUND) {
            rc = OpenKeyCheckValue(root, wpath, access | KEY_WOW64_64KEY, key, probe);
            QX_LOG(QX_LOG_DEBUG, "REG_OpenTheRegistryKey", "%s key %s in 64bit registry",
                   rc == ERROR_SUCCESS ? "Successfully opened " : "Failed to open", path.c_str());
        }
    }
    if (user != nullptr)
        close_key(user);
    return rc;
}

bool REG_GetLastError(int32_t* code, std::string* text)
{
    if (RegLastError.code == 0 && RegLastError.text.empty())
        return false;
    if (code != nullptr)
        *code = RegLastError.code;
    if (text != nullptr)
        *text = RegLastError.text;
    return true;
}

void REG_ClearLastError()
{
    RegLastError.code = 0;
    RegLastError.text.clear();
}

bool REG_GetHiveFromName(std::string name, HKEY* root)
{
    static const struct {
        const char* name;
        HKEY key;
    } kRoots[] = {
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},   {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKEY_USERS", HKEY_USERS},
    };
    for (const auto& r : kRoots) {
        if (name == r.name) {
            if (root != nullptr)
                *root = r.key;
            return true;
        }
    }
    return false;
}

// ---- readers -----------------------------------------------------------------

bool REG_GetDataType(HKEY root, std::string path, std::string valueName, uint32_t* type, std::string* typeName,
                     uint32_t* size)
{
    std::u16string wname;
    if (!to_wide(valueName, wname)) {
        FormatApiError(ERROR_INVALID_PARAMETER, "REG_OpenTheRegistryKey", &RegLastError.text);
        QX_LOG(QX_LOG_DEBUG, "REG_GetDataType", "Error trying to open key %s, message is %s", path.c_str(),
               RegLastError.text.c_str());
        return false;
    }
    HKEY key = nullptr;
    int32_t rc = REG_OpenTheRegistryKey(root, path, &key, false, wname.c_str());
    if (rc != ERROR_SUCCESS) {
        FormatApiError(static_cast<uint32_t>(rc), "REG_OpenTheRegistryKey", &RegLastError.text);
        QX_LOG(QX_LOG_DEBUG, "REG_GetDataType", "Error trying to open key %s, message is %s", path.c_str(),
               RegLastError.text.c_str());
        return false;
    }
    uint32_t t = 0, n = 0;
    rc = query_value(key, wname, &t, nullptr, &n);
    bool ok = rc == ERROR_SUCCESS;
    if (ok) {
        if (type != nullptr)
            *type = t;
        if (size != nullptr)
            *size = n;
        if (typeName != nullptr)
            *typeName = type_name(t);
    } else {
        FormatApiError(static_cast<uint32_t>(rc), "RegQueryValueEx", &RegLastError.text);
        QX_LOG(QX_LOG_DEBUG, "REG_GetDataType", "Error trying to read key %s, message is %s", path.c_str(),
               RegLastError.text.c_str());
    }
    close_logged("REG_GetDataType", key);
    return ok;
}

bool REG_GetDWORD(HKEY root, std::string path, std::string valueName, uint32_t* value)
{
    if (value == nullptr)
        return false;
    *value = 0;
    std::u16string wname;
    if (!to_wide(valueName, wname)) {
        FormatApiError(ERROR_INVALID_PARAMETER, "REG_OpenTHeRegistryKey", &RegLastError.text);
        QX_LOG(QX_LOG_DEBUG, "REG_GetDWORD", "Error trying to open key %s, message is %s", path.c_str(),
               RegLastError.text.c_str());
        return false;
    }
    HKEY key = nullptr;
    if (!open_probed("REG_GetDWORD", root, path, wname, &key, true))
        return false;
    uint32_t type = 0, size = 0;
    bool ok = learn_type("REG_GetDWORD", root, path, valueName, &type, &size, true);
    if (ok && type != REG_DWORD) {
        wrong_type("DWORD");
        ok = false;
    }
    if (ok) {
        uint32_t bytes = sizeof *value;
        int32_t rc = query_value(key, wname, nullptr, reinterpret_cast<uint8_t*>(value), &bytes);
        if (rc != ERROR_SUCCESS) {
            log_failure("REG_GetDWORD", rc, "RegQueryValueEx");
            ok = false;
        }
    }
    close_logged("REG_GetDWORD", key);
    return ok;
}

bool REG_GetString(HKEY root, std::string path, std::string valueName, std::string* value)
{
    return string_reader("REG_GetString", root, path, valueName, value, false);
}

bool REG_GetSubKeyString(HKEY root, std::string path, std::string valueName, std::string* value)
{
    return string_reader("REG_GetSubKeyString", root, path, valueName, value, true);
}

bool REG_GetBinary_BYTE(HKEY root, std::string path, std::string valueName, std::string* bytes)
{
    if (bytes == nullptr)
        return false;
    bytes->clear();
    std::vector<uint8_t> data;
    if (!binary_reader("REG_GetBinary_BYTE", root, path, valueName, data))
        return false;
    bytes->assign(data.begin(), data.end());
    return true;
}

bool REG_GetBinary(HKEY root, std::string path, std::string valueName, std::string* bytes)
{
    return REG_GetBinary_BYTE(root, path, valueName, bytes);
}

bool REG_GetBinary_LONG(HKEY root, std::string path, std::string valueName, int32_t* value)
{
    if (value == nullptr)
        return false;
    *value = 0;
    std::vector<uint8_t> data;
    int32_t n = 0;
    if (!binary_reader("REG_GetBinary_LONG", root, path, valueName, data) || !parse_long(data, n))
        return false;
    *value = n;
    return true;
}

bool REG_GetSubKeyCount(HKEY root, std::string path, uint32_t* count)
{
    return count_of("REG_GetSubKeyCount", root, path, count, true);
}

bool REG_GetValueCount(HKEY root, std::string path, uint32_t* count)
{
    return count_of("REG_GetValueCount", root, path, count, false);
}

bool REG_IsSubKeyExists(HKEY root, std::string path, std::string subKey, bool* exists)
{
    if (exists == nullptr)
        return false;
    *exists = false;
    std::string full = subKey.empty() ? path : FormatString("%s\\%s", path.c_str(), subKey.c_str());
    HKEY key = nullptr;
    int32_t rc = REG_OpenTheRegistryKey(root, full, &key, false, nullptr);
    if (rc != ERROR_SUCCESS) {
        log_failure("REG_IsSubKeyExists", rc, "REG_OpenTheRegistryKey");
        return false;
    }
    *exists = true;
    close_key(key);
    return true;
}

// ---- writers -----------------------------------------------------------------

bool REG_SaveKey(HKEY root, std::string path)
{
    return save("REG_SaveKey", root, path, nullptr, REG_NONE, {});
}

bool REG_SaveDWORD(HKEY root, std::string path, std::string valueName, uint32_t value)
{
    std::vector<uint8_t> data(4);
    memcpy(data.data(), &value, 4);
    return save("REG_SaveDWORD", root, path, &valueName, REG_DWORD, data);
}

bool REG_SaveString(HKEY root, std::string path, std::string valueName, std::string value)
{
    std::u16string wide;
    bool ok = to_wide(value, wide);
    std::vector<uint8_t> data((wide.size() + 1) * 2, 0);
    memcpy(data.data(), wide.data(), wide.size() * 2);
    return save("REG_SaveString", root, path, &valueName, REG_SZ, data, ok);
}

bool REG_SaveBinary_BYTE(HKEY root, std::string path, std::string valueName, std::string bytes)
{
    return save("REG_SaveBinary_BYTE", root, path, &valueName, REG_BINARY, ascii_bytes(bytes));
}

bool REG_SaveBinary(HKEY root, std::string path, std::string valueName, std::string bytes)
{
    return REG_SaveBinary_BYTE(root, path, valueName, bytes);
}

bool REG_SaveBinary_LONG(HKEY root, std::string path, std::string valueName, int32_t value)
{
    return save("REG_SaveBinary_LONG", root, path, &valueName, REG_BINARY, ascii_bytes(std::to_string(value)));
}

// ---- versions ------------------------------------------------------------------

bool GetOS()
{
    OSVersionCache.code = 0;
    OSVersionCache.version.clear();
    OSVersionCache.build.clear();
    plat_os_version v;
    if (plat_os_version_read(&v) != 0) {
        log_failure("GetOS", 0, "GetVersionEx");
        return false;
    }
    int32_t code = 0;
    if (v.platform_id == 0) {
        code = 32;
    } else if (v.platform_id == PLAT_OS_PLATFORM_9X) {
        code = v.minor == 0 ? 95 : v.minor == 10 ? 98 : 0;
    } else if (v.platform_id == PLAT_OS_PLATFORM_NT) {
        code = v.major == 3 ? 351 : v.major == 4 ? 40 : v.major == 5 ? 2000 : 0;
    }
    OSVersionCache.code = code;
    OSVersionCache.version = FormatString("%d.%d", static_cast<int>(v.major), static_cast<int>(v.minor));
    OSVersionCache.build = FormatString("%d", static_cast<int>(v.build));
    return true;
}

bool IsOSSupported()
{
    if (OSVersionCache.lookupFailed)
        return false;
    if (OSVersionCache.build.empty() || OSVersionCache.version.empty() || OSVersionCache.code == 0) {
        if (!GetOS()) {
            OSVersionCache.lookupFailed = true;
            return false;
        }
        OSVersionCache.lookupFailed = false;
    }
    return OSVersionCache.code != 351 && OSVersionCache.code != 32;
}

bool GetShellVersion()
{
    DllVersionInfo info{};
    info.cbSize = sizeof info;
    if (shell_dll_get_version(&info) < 0)
        return false;
    ShellVersionCache.version =
        FormatString("%d.%d", static_cast<int>(info.dwMajorVersion), static_cast<int>(info.dwMinorVersion));
    return true;
}

bool IsShellVersionAbove471()
{
    if (ShellVersionCache.lookupFailed)
        return false;
    if (ShellVersionCache.version.empty()) {
        if (!GetShellVersion()) {
            ShellVersionCache.lookupFailed = true;
            return false;
        }
        ShellVersionCache.lookupFailed = false;
    }
    return ShellVersionCache.version > std::string("4.71");
}

// ---- deletion ------------------------------------------------------------------

bool REG_DeleteValue(HKEY root, std::string path, std::string valueName)
{
    std::u16string wname;
    if (!to_wide(valueName, wname)) {
        log_failure("REG_DeleteValue", ERROR_INVALID_PARAMETER, "REG_OpenTheRegistryKey");
        return false;
    }
    HKEY key = nullptr;
    int32_t rc = REG_OpenTheRegistryKey(root, path, &key, true, wname.c_str());
    if (rc != ERROR_SUCCESS) {
        log_failure("REG_DeleteValue", rc, "REG_OpenTheRegistryKey");
        return false;
    }
    rc = delete_value(key, wname);
    bool ok = rc == ERROR_SUCCESS;
    if (!ok)
        log_failure("REG_DeleteValue", rc, "RegDeleteValue");
    close_logged("REG_DeleteValue", key);
    return ok;
}

bool REG_DeleteEmptyKey(HKEY root, std::string path)
{
    if (!IsOSSupported())
        return false;
    switch (OSVersionCache.code) {
    case 40:
    case 2000: {
        int32_t rc = delete_below(root, path);
        if (rc != ERROR_SUCCESS) {
            log_failure("REG_DeleteEmptyKey", rc, "RegDeleteKey");
            return false;
        }
        return true;
    }
    case 95:
    case 98: {
        if (path.size() > kMaxDeletePath) {
            RegLastError.code = -1;
            RegLastError.text = "Registry key specified to delete is more than the maximum 255 characters.";
        }
        if (IsShellVersionAbove471()) {
            std::u16string wpath;
            int32_t rc = to_wide(path, wpath) ? shell_delete_empty_key(root, wpath) : ERROR_INVALID_PARAMETER;
            if (rc != ERROR_SUCCESS) {
                log_failure("REG_DeleteEmptyKey", rc, "SHDeleteEmptyKey");
                return false;
            }
            return true;
        }
        uint32_t count = 0;
        if (!REG_GetSubKeyCount(root, path, &count))
            return false;
        if (count > 0) {
            RegLastError.code = ERROR_ACCESS_DENIED;
            RegLastError.text = "Access is denied.";
            return false;
        }
        int32_t rc = delete_below(root, path);
        if (rc != ERROR_SUCCESS) {
            log_failure("REG_DeleteEmptyKey", rc, "RegDeleteKey");
            return false;
        }
        return true;
    }
    default:
        return false;
    }
}

bool REG_DeleteKey(HKEY root, std::string path)
{
    if (!IsOSSupported())
        return false;
    if (OSVersionCache.code != 40 && OSVersionCache.code != 2000)
        return false;
    if (!IsShellVersionAbove471())
        return DeleteEnumKeys(root, path);
    std::u16string wpath;
    int32_t rc = to_wide(path, wpath) ? shell_delete_key(root, wpath) : ERROR_INVALID_PARAMETER;
    if (rc != ERROR_SUCCESS) {
        log_failure("REG_DeleteKey", rc, "SHDeleteKey");
        return false;
    }
    return true;
}

bool DeleteEnumKeys(HKEY root, std::string path)
{
    HKEY key = nullptr;
    int32_t rc = REG_OpenTheRegistryKey(root, path, &key, true, nullptr);
    if (rc != ERROR_SUCCESS) {
        log_failure("DeleteEnumKeys", rc, "REG_OpenTheRegistryKey");
        return false;
    }
    bool ok;
    uint32_t count = 0;
    if (!REG_GetSubKeyCount(root, path, &count)) {
        ok = false;
    } else if (count == 0) {
        rc = delete_below(root, path);
        ok = rc == ERROR_SUCCESS;
        if (!ok)
            log_failure("DeleteEnumKeys", rc, "RegDeleteKey");
    } else {
        ok = DeleteKeyLoop(root, key, path);
    }
    close_key(key);
    return ok;
}

bool DeleteKeyLoop(HKEY root, HKEY key, std::string path)
{
    bool result = false;
    for (;;) {
        std::string name;
        if (!enum_name(key, 0, name)) {
            result = true;
            break;
        }
        std::string child = FormatString("%s\\%s", path.c_str(), name.c_str());
        HKEY handle = nullptr;
        int32_t rc = REG_OpenTheRegistryKey(root, child, &handle, true, nullptr);
        if (rc != ERROR_SUCCESS) {
            log_failure("DeleteKeyLoop", rc, "REG_OpenTheRegistryKey");
            break;
        }
        uint32_t count = 0;
        bool ok = REG_GetSubKeyCount(root, child, &count);
        // Leaves below the child first, from the last index down, then the child.
        for (uint32_t i = count; ok && i > 0; --i) {
            std::string leaf;
            if (!enum_name(handle, i - 1, leaf)) {
                ok = false;
                break;
            }
            rc = delete_below(root, FormatString("%s\\%s", child.c_str(), leaf.c_str()));
            if (rc != ERROR_SUCCESS) {
                log_failure("DeleteKeyLoop", rc, "RegDeleteKey");
                ok = false;
            }
        }
        if (ok) {
            rc = delete_below(root, child);
            if (rc != ERROR_SUCCESS) {
                log_failure("DeleteKeyLoop", rc, "RegDeleteKey");
                ok = false;
            }
        }
        rc = close_key(handle);
        if (rc != ERROR_SUCCESS) {
            log_failure("DeleteKeyLoop", rc, "RegCloseKey");
            ok = false;
        }
        if (!ok)
            break;
    }
    int32_t rc = delete_below(root, path);
    if (rc != ERROR_SUCCESS)
        log_failure("DeleteKeyLoop", rc, "RegDeleteKey");
    return result;
}
