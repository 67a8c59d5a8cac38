#include "libposture/CheckRegistry.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libcommon/qx_log.h"
#include "libcommon/qx_registry.h"
#include "libcommoncpp/StringUtils.h"

namespace {

// The checks read the registry's native view.
constexpr uint32_t kView = 0;

// Whether a value exists whose data is too large for the registry service's
// buffer: such a value reads as missing there, and "does not exist" must not
// pass for it. Asks for the type and size alone.
bool valueExistsBeyondBuffer(const std::string& path, uint32_t& type)
{
    static const struct {
        const char* name;
        HKEY hive;
    } hives[] = {
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKEY_USERS", HKEY_USERS},
    };
    std::string p = !path.empty() && path[0] == '\\' ? path.substr(1) : path;
    size_t sep = p.find('\\');
    if (sep == std::string::npos) return false;
    HKEY hive = nullptr;
    for (const auto& h : hives)
        if (strcasecmp(p.substr(0, sep).c_str(), h.name) == 0) hive = h.hive;
    if (hive == nullptr) return false;
    std::string rest = p.substr(sep + 1);
    if (rest.size() > 254) return false;  // the registry service's own limit
    size_t cut = rest.rfind('\\');
    std::string keyPart = cut == std::string::npos ? std::string() : rest.substr(0, cut);
    std::u16string name = Utf8ToWide(cut == std::string::npos ? rest : rest.substr(cut + 1));
    HKEY key = nullptr;
    if (reg_open_key(hive, keyPart.c_str(), &key, kView) != 0) return false;
    uint32_t size = 0;
    int32_t rc = plat::reg::query_value(key, name, &type, nullptr, &size);
    plat::reg::close_key(key);
    return rc == plat::reg::ERROR_SUCCESS && size > QX_REG_DATA_MAX;
}

}  // namespace

CheckRegistry::CheckRegistry() : Check(ccRegistry) {}

CheckRegistry::~CheckRegistry() = default;

int CheckRegistry::doCheck()
{
    static const char* fn = "CheckRegistry::doCheck";
    std::string path = param;
    size_t last = path.find_last_not_of('\\');
    if (last != std::string::npos) path.erase(last + 1);
    if (path.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "registry check with empty param.");
        return csFailure;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "type: %i - %s Op: %i - %s param: %s value: %s value_type: %i - %s", type,
           typeName(type).c_str(), operation, operationName(operation).c_str(), path.c_str(), value.c_str(),
           valueType, valueTypeName(valueType).c_str());
    bool result = false;
    switch (type) {
        case ctRegstryKey:
            result = checkKey(path);
            break;
        case ctRegstryValue:
        case ctRegstryData:
            result = checkValueData(path);
            break;
        default:
            QX_LOG(QX_LOG_ERROR, fn, "registry check with invalid registry key: %s", path.c_str());
            break;
    }
    QX_LOG(QX_LOG_INFO, fn, "the result of the check: %s", result ? "success" : "failed");
    return result ? csSuccess : csFailure;
}

bool CheckRegistry::checkKey(const std::string& path)
{
    if (operation != cotExists && operation != cotNotExists) {
        QX_LOG(QX_LOG_ERROR, "CheckRegistry::checkKey", "registry key check with invalid operation: %d", operation);
        return false;
    }
    bool exists = qx_reg_key_exists(path.c_str(), kView) == 0;
    return exists == (operation == cotExists);
}

bool CheckRegistry::checkValueData(std::string path)
{
    static const char* fn = "CheckRegistry::checkValueData";
    // A path ending in a backslash names the key's default value.
    if (type == ctRegstryValue) path += '\\';

    uint32_t regType = 0;
    if (qx_reg_get_value_type(path.c_str(), &regType, kView) != 0 && !valueExistsBeyondBuffer(path, regType)) {
        QX_LOG(QX_LOG_INFO, fn, "registry value does not exist for: %s", path.c_str());
        return operation == cotNotExists;
    }
    // The value exists (its data may still be too large to read below).
    if (operation == cotExists) return true;

    int number = 0;
    std::string text;
    switch (regType) {
        case plat::reg::REG_DWORD: {
            uint32_t dword = 0;
            if (qx_reg_get_value_dword(path.c_str(), &dword, kView) != 0) {
                QX_LOG(QX_LOG_ERROR, fn, "failed to get DWORD value for: %s", path.c_str());
                return false;
            }
            QX_LOG(QX_LOG_DEBUG, fn, "registry DWORD value for %s is %lu", path.c_str(),
                   static_cast<unsigned long>(dword));
            if (valueType == cvtNumber)
                number = static_cast<int32_t>(dword);
            else
                text = std::to_string(dword);
            break;
        }
        case plat::reg::REG_SZ:
        case plat::reg::REG_EXPAND_SZ: {
            std::vector<char> buffer(QX_REG_DATA_MAX, '\0');
            if (qx_reg_get_value_string(path.c_str(), buffer.data(), buffer.size(), kView) != 0) {
                QX_LOG(QX_LOG_ERROR, fn, "failed to get string value for: %s", path.c_str());
                return false;
            }
            text = buffer.data();
            if (valueType == cvtNumber) number = leadingInt(text);
            break;
        }
        default:
            QX_LOG(QX_LOG_ERROR, fn, "unsupported registry type : %d", static_cast<int>(regType));
            return false;
    }

    switch (valueType) {
        case cvtNumber: return Compares::CompareIntValue(operation, number, leadingInt(value));
        case cvtString: return Compares::CompareStrValue(operation, text, value);
        case cvtVersion: return Compares::CompareVersionValue(operation, value, text);
        case cvtDate: return Compares::CompareDateValue(operation, value, text);
        default:
            QX_LOG(QX_LOG_ERROR, fn, "unsupported value type: %d", valueType);
            return false;
    }
}
