#include "libtavcommon/ConfigData.h"

#include <charconv>

#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"
#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/SettingsFile.h"
#include "libtavcommon/StoragePath.h"
#include "libtavcommon/XmlMap.h"

const ConfigKey kConfigKeyTable[kConfigKeyCount] = {
    {0, kCfgTypeNumber, "VlanDetectInterval", "0", "Timer setting for VLAN Change Documention"},
    {1, kCfgTypeNumber, "PingArp", "0", ""},
    {2, kCfgTypeNumber, "PingMaxTimeout", "1", ""},
    {3, kCfgTypeNumber, "SignatureCheck", "0", "Digital Signature Checking"},
    {4, kCfgTypeText, "DiscoveryHost", "", ""},
    {5, kCfgTypeNumber, "LogFileSize", "5", "Size in MB that the logs will use"},
    {6, kCfgTypeNumber, "LogTrace", "0", ""},
    {7, kCfgTypeText, "ServerNameRules", "", "Comma separated list of accepted server names"},
    {8, kCfgTypeNumber, "OperateOnNonDot1XWireless", "0", "Operate on non-dot1x wireless"},
    {9, kCfgTypeNumber, "StealthMode", "0", "Operate Lumeno Kova Posture in stealth mode"},
    {10, kCfgTypeNumber, "StealthWithNotification", "0", "Enables notification in stealth mode"},
    {11, kCfgTypeNumber, "EnableRescanButton", "0", "Enable/Disable ReScan button on Tile"},
    {12, kCfgTypeText, "CallHomeList", "", ""},
    {13, kCfgTypeNumber, "FerroCount", "3", "Automatic Ferro bundle count"},
    {14, kCfgTypeNumber, "BackOffTimerLimit", "30", "Backoff timer limit for discovery"},
    {15, kCfgTypeNumber, "PeriodicProbing", "3",
     "Interval between periodic discovery probes. To stop periodic probing, set this value to 0"},
    {16, kCfgTypeText, "PublicKey", "", "Kova Server Public Key"},
    {17, kCfgTypeNumber, "DisableUAC", "0", "Disabling UAC process to be invoked for Admin users"},
    {18, kCfgTypeNumber, "ASMode", "3", "Value decides the AS mode in kovaposture"},
    {19, kCfgTypeNumber, "WarningTimer", "0", "Warning timer for grace period"},
    {20, kCfgTypeText, "GracePeriodStartTitle", "Action is required to retain access",
     "Grace period start title in notification window"},
    {21, kCfgTypeText, "GracePeriodStartDescription",
     "Your computer requires updates to retain network access.",
     "Grace period start description title in notification window"},
    {22, kCfgTypeText, "GracePeriodStartDescriptionDetails",
     "Your endpoint is not compliant but will have full network access for a limited time. You must "
     "fix the identified problem and then click Scan Again to retain network access.",
     "Grace period description detail in notification window"},
    {23, kCfgTypeText, "GracePeriodStartButtonText", "", "Grace period button label in notification window"},
    {24, kCfgTypeText, "GracePeriodStartButtonLink", "", "Grace period button hyperlink in notification window"},
    {25, kCfgTypeText, "NonCompliantTitle", "", "Title in non-compliant notification window"},
    {26, kCfgTypeText, "NonCompliantDescription", "", "Description title in non-compliant notification window"},
    {27, kCfgTypeText, "NonCompliantDescriptionDetails", "",
     "Description detail in non-compliant notification window"},
    {28, kCfgTypeText, "NonCompliantButtonText", "", "Button label in non-compliant notification window"},
    {29, kCfgTypeText, "NonCompliantButtonLink", "", "Button hyperlink in non-compliant notification window"},
    {30, kCfgTypeNumber, "RetransmissionDelay", "60", "Interval to wait before retransmitting a request"},
    {31, kCfgTypeNumber, "RetransmissionLimit", "4", "Number of retries for a request"},
};

namespace {

const ConfigKey* find_key(int key) {
    for (const ConfigKey& row : kConfigKeyTable)
        if (row.key == key) return &row;
    return nullptr;
}

// Decimal digits only, within the range of the value; no sign, blank or prefix.
bool parse_number(const std::string& text, int& value) {
    if (text.empty() || qx_str_is_digits(text.c_str()) != 1) return false;
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    value = v;
    return true;
}

}  // namespace

void GetKovaPostureCfgPath(std::string& path) {
    path = StoragePath::GetKovaPosturePathWithFileName("KovaPostureCFG.xml");
}

ConfigData::ConfigData() {
    try {
        loadXMLCfgFile();
    } catch (...) {
        // Usable in every case: whatever was read so far stays, the rest defaults.
    }
}

ConfigData::~ConfigData() = default;

int ConfigData::loadXMLCfgFile() {
    const char* fn = "ConfigData::loadXMLCfgFile";
    std::string path;
    GetKovaPostureCfgPath(path);
    std::string text;
    switch (ReadSettingsFile(path, text, fn)) {
        case SettingsRead::Ok:
            break;
        case SettingsRead::Missing:
            QX_LOG(QX_LOG_WARN, fn, "KovaPostureCFG.xml not found, using defaults");
            return 1;
        case SettingsRead::OpenFailed:
            QX_LOG(QX_LOG_WARN, fn, "Failed to open file = (%s)", path.c_str());
            return -1;
        case SettingsRead::ReadFailed:
            QX_LOG(QX_LOG_WARN, fn, "Error reading file = (%s)", path.c_str());
            return -1;
        case SettingsRead::TooLarge:
            QX_LOG(QX_LOG_ERROR, fn, "XML file could not be parsed");
            return -1;
    }
    XmlMap map;
    try {
        map.Load(text.c_str());
    } catch (const XmlMapException&) {
        QX_LOG(QX_LOG_ERROR, fn, "XML file could not be parsed");
        return -1;
    }
    for (const ConfigKey& row : kConfigKeyTable) {
        if (!map.HasKey(row.element)) continue;
        try {
            std::string value = map.GetValue(row.element);
            Trim(value);
            m_values[row.key] = value;
        } catch (const XmlMapException&) {
            QX_LOG(QX_LOG_ERROR, fn, "Trapped on reading a valid parameter in configuration XML");
        }
    }
    return 0;
}

int ConfigData::GetConfigData(int key, int* value) {
    int scratch = 0;
    if (value == nullptr) value = &scratch;
    auto it = m_values.find(key);
    const std::string text = it != m_values.end() ? it->second : std::string();
    if (parse_number(text, *value)) return 2;
    const ConfigKey* row = find_key(key);
    if (row == nullptr) {
        *value = 0;
        return -1;
    }
    QX_LOG(QX_LOG_WARN, "ConfigData::GetConfigData",
           "The cfg parameter for numeric value %s was invalid. Using default. (XML was %s)",
           row->element, text.c_str());
    *value = 0;
    parse_number(row->defaultText, *value);
    return 1;
}

int ConfigData::GetConfigData(int key, std::string* value) {
    const ConfigKey* row = find_key(key);
    if (row == nullptr || value == nullptr) return -1;
    auto it = m_values.find(key);
    if (it != m_values.end() && !it->second.empty()) {
        *value = it->second;
        return 2;
    }
    *value = row->defaultText;
    return 1;
}
