#include "libcommon/qx_registry.h"

#include "libcommon/qx_list.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"
#include "libcommon/qx_sysinfo.h"
#include "platform/service.h"
#include "platform/service_state.h"

#include <cinttypes>
#include <cstring>
#include <string>

using namespace plat::reg;

namespace {

constexpr size_t kMaxRest = 254;
constexpr size_t kMaxSubkeyName = 254;

struct Hive {
    const char* name;
    HKEY key;
};

bool hive_of(const std::string& name, HKEY& out)
{
    static const Hive kHives[] = {
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKEY_USERS", HKEY_USERS},
    };
    for (const auto& h : kHives) {
        if (qx_stricmp(name.c_str(), h.name) == 0) {
            out = h.key;
            return true;
        }
    }
    return false;
}

// The hive of the path's first component and the text after it.
bool split_hive(const char* path, HKEY& hive, std::string& rest)
{
    const char* p = path[0] == '\\' ? path + 1 : path;
    const char* sep = strchr(p, '\\');
    std::string first = sep ? std::string(p, sep) : std::string(p);
    if (!hive_of(first, hive))
        return false;
    rest = sep ? sep + 1 : "";
    return rest.size() <= kMaxRest;
}

bool to_wide(const char* text, std::u16string& out)
{
    size_t units = qx_utf8_wide_len(text);
    if (units == 0)
        return false;
    out.assign(units, u'\0');
    if (qx_utf8_to_wide(out.data(), text, units) == nullptr)
        return false;
    out.resize(units - 1);
    return true;
}

struct Value {
    uint32_t type = REG_NONE;
    uint32_t size = 0;
    // Two spare zero bytes beyond the data's room.
    uint8_t data[QX_REG_DATA_MAX + 2] = {};
};

// Duplicates the path, opens the key part below the hive and queries the
// value into the buffer.
int read_value(const char* path, uint32_t view, Value& v)
{
    if (path == nullptr)
        return -1;
    HKEY hive;
    std::string rest;
    if (!split_hive(path, hive, rest))
        return -1;
    size_t cut = rest.rfind('\\');
    std::string key_part = cut == std::string::npos ? "" : rest.substr(0, cut);
    std::string name = cut == std::string::npos ? rest : rest.substr(cut + 1);
    std::u16string wname;
    if (!to_wide(name.c_str(), wname))
        return -1;
    HKEY key;
    if (reg_open_key(hive, key_part.c_str(), &key, view) != 0)
        return -1;
    v.size = QX_REG_DATA_MAX;
    int32_t rc = query_value(key, wname, &v.type, v.data, &v.size);
    close_key(key);
    return rc == ERROR_SUCCESS ? 0 : -1;
}

bool is_string_type(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[0]) << 24;
}

// The number that a DWORD or big-endian DWORD value holds.
bool dword_of(const Value& v, uint32_t& out)
{
    if (v.size < 4)
        return false;
    if (v.type == REG_DWORD)
        out = le32(v.data);
    else if (v.type == REG_DWORD_BIG_ENDIAN)
        out = be32(v.data);
    else
        return false;
    return true;
}

// Formats into the buffer; false when the text does not fit.
template <typename... Args>
bool print_to(char* buffer, size_t size, const char* format, Args... args)
{
    int n = qx_snprintf(buffer, size, format, args...);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace

int reg_open_key(HKEY hive, const char* key_part, HKEY* key, uint32_t view)
{
    if (key_part == nullptr || key == nullptr)
        return -1;
    *key = nullptr;
    std::u16string wide;
    if (!to_wide(key_part, wide))
        return -1;
    uint32_t access = KEY_READ;
    bool view64 = view != QX_REG_VIEW_32 && qx_is_x64_os() == 1;
    if (view64) {
        access |= KEY_WOW64_64KEY;
        QX_LOG(QX_LOG_DEBUG, "reg_open_key", "checking 64-bit registry hive: %s.", key_part);
    } else {
        access |= KEY_WOW64_32KEY;
        QX_LOG(QX_LOG_DEBUG, "reg_open_key", "checking 32-bit registry hive: %s.", key_part);
    }
    return open_key(hive, wide, access, key) == ERROR_SUCCESS ? 0 : -1;
}

int qx_reg_key_exists(const char* path, uint32_t view)
{
    if (path == nullptr)
        return -1;
    HKEY hive;
    std::string rest;
    if (!split_hive(path, hive, rest))
        return -1;
    HKEY key;
    if (reg_open_key(hive, rest.c_str(), &key, view) != 0)
        return -1;
    close_key(key);
    return 0;
}

int qx_reg_value_exists(const char* path, uint32_t view)
{
    Value v;
    return read_value(path, view, v);
}

int qx_reg_exists(const char* path, uint32_t view)
{
    if (path == nullptr) {
        QX_LOG(QX_LOG_DEBUG, "qx_reg_exists", "Improper inputs");
        return -1;
    }
    if (qx_reg_key_exists(path, view) == 0 || qx_reg_value_exists(path, view) == 0)
        return 0;
    return -1;
}

int qx_reg_get_value_type(const char* path, uint32_t* type, uint32_t view)
{
    if (type == nullptr)
        return -1;
    Value v;
    if (read_value(path, view, v) != 0)
        return -1;
    *type = v.type;
    return 0;
}

int qx_reg_get_value_type_name(const char* path, char* buffer, size_t size, uint32_t view)
{
    if (buffer == nullptr || size < 1)
        return -1;
    Value v;
    if (read_value(path, view, v) != 0)
        return -1;
    const char* name = "";
    switch (v.type) {
    case REG_NONE:
        name = "none";
        break;
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ:
        name = "string";
        break;
    case REG_BINARY:
        name = "binary";
        break;
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
        name = "dword";
        break;
    case REG_QWORD:
        name = "qword";
        break;
    default:
        break;
    }
    qx_strlcpy(buffer, name, size);
    return 0;
}

int qx_reg_get_value_raw(const char* path, void* buffer, size_t size, uint32_t view)
{
    if (buffer == nullptr)
        return -1;
    Value v;
    if (read_value(path, view, v) != 0 || v.size > size)
        return -1;
    memcpy(buffer, v.data, v.size);
    if (is_string_type(v.type) && v.size < size)
        static_cast<uint8_t*>(buffer)[v.size] = 0;
    return 0;
}

int qx_reg_get_value_string(const char* path, char* buffer, size_t size, uint32_t view)
{
    if (buffer == nullptr || size < 1 || size > QX_REG_DATA_MAX)
        return -1;
    buffer[0] = '\0';
    Value v;
    if (read_value(path, view, v) != 0)
        return -1;
    if (is_string_type(v.type)) {
        // Bounded by the data read: the text ends at its first terminator or
        // at the end of the data, whichever comes first.
        std::u16string text(v.size / 2, u'\0');
        memcpy(text.data(), v.data, text.size() * 2);
        text.resize(std::char_traits<char16_t>::length(text.c_str()));
        return qx_wide_to_utf8(buffer, text.c_str(), size) != nullptr ? 0 : -1;
    }
    uint32_t dword;
    if (v.type == REG_DWORD || v.type == REG_DWORD_BIG_ENDIAN) {
        if (!dword_of(v, dword))
            return -1;
        return print_to(buffer, size, "%lu", static_cast<unsigned long>(dword)) ? 0 : -1;
    }
    if (v.type == REG_QWORD) {
        if (v.size < 8)
            return -1;
        unsigned long long q = static_cast<unsigned long long>(le32(v.data)) |
                               static_cast<unsigned long long>(le32(v.data + 4)) << 32;
        return print_to(buffer, size, "%llu", q) ? 0 : -1;
    }
    return 0;
}

int qx_reg_get_value_dword(const char* path, uint32_t* value, uint32_t view)
{
    if (value == nullptr)
        return -1;
    Value v;
    uint32_t n;
    if (read_value(path, view, v) != 0 || !dword_of(v, n))
        return -1;
    *value = n;
    return 0;
}

qx_list* qx_reg_enum_subkeys(const char* path, uint32_t view)
{
    if (path == nullptr)
        return nullptr;
    HKEY hive;
    std::string rest;
    if (!split_hive(path, hive, rest))
        return nullptr;
    HKEY key;
    if (reg_open_key(hive, rest.c_str(), &key, view) != 0)
        return nullptr;
    qx_list* list = qx_list_create();
    if (list != nullptr) {
        std::u16string name;
        for (uint32_t i = 0; enum_key(key, i, &name) == ERROR_SUCCESS; ++i) {
            if (name.size() > kMaxSubkeyName)
                continue;
            size_t bytes = qx_wide_utf8_len(name.c_str());
            if (bytes == 0)
                continue;
            std::string narrow(bytes, '\0');
            if (qx_wide_to_utf8(narrow.data(), name.c_str(), bytes) == nullptr)
                continue;
            char* copy = qx_strdup(narrow.c_str());
            if (copy == nullptr || qx_list_append(list, copy) != 0)
                qx_free(copy);
        }
    }
    close_key(key);
    if (list != nullptr && qx_list_is_empty(list) == 0) {
        qx_list_free_nodes(list);
        return nullptr;
    }
    return list;
}

int qx_service_is_running(const char* name)
{
    uint32_t state = 0;
    if (name == nullptr || plat::svc::query_service_state(name, &state) != 0)
        return -1;
    return state == plat::svc::SERVICE_RUNNING ? 0 : -1;
}
