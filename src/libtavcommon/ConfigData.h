// The posture settings of the installation: 32 named values in
// KovaPostureCFG.xml, each with a built-in default. A ConfigData is a value
// object: each construction reads and parses the file afresh.
#pragma once

#include <cstdint>
#include <map>
#include <string>

enum ConfigKeyId : int32_t {
    kCfgVlanDetectInterval = 0,
    kCfgPingArp = 1,
    kCfgPingMaxTimeout = 2,
    kCfgSignatureCheck = 3,
    kCfgDiscoveryHost = 4,
    kCfgLogFileSize = 5,
    kCfgLogTrace = 6,
    kCfgServerNameRules = 7,
    kCfgOperateOnNonDot1XWireless = 8,
    kCfgStealthMode = 9,
    kCfgStealthWithNotification = 10,
    kCfgEnableRescanButton = 11,
    kCfgCallHomeList = 12,
    kCfgFerroCount = 13,
    kCfgBackOffTimerLimit = 14,
    kCfgPeriodicProbing = 15,
    kCfgPublicKey = 16,
    kCfgDisableUAC = 17,
    kCfgASMode = 18,
    kCfgWarningTimer = 19,
    kCfgGracePeriodStartTitle = 20,
    kCfgGracePeriodStartDescription = 21,
    kCfgGracePeriodStartDescriptionDetails = 22,
    kCfgGracePeriodStartButtonText = 23,
    kCfgGracePeriodStartButtonLink = 24,
    kCfgNonCompliantTitle = 25,
    kCfgNonCompliantDescription = 26,
    kCfgNonCompliantDescriptionDetails = 27,
    kCfgNonCompliantButtonText = 28,
    kCfgNonCompliantButtonLink = 29,
    kCfgRetransmissionDelay = 30,
    kCfgRetransmissionLimit = 31,
};

enum ConfigKeyType : int32_t { kCfgTypeNumber = 0, kCfgTypeText = 1 };

// One row of the key table. The type and description document the key; a
// reader's overload decides how the text is taken.
struct ConfigKey {
    int32_t key;
    int32_t type;
    const char* element;
    const char* defaultText;
    const char* description;
};

constexpr int kConfigKeyCount = 32;
extern const ConfigKey kConfigKeyTable[kConfigKeyCount];

class ConfigData {
public:
    ConfigData();
    ~ConfigData();

    // 0 parsed, 1 no file, -1 opening, reading or parsing failed.
    int loadXMLCfgFile();
    // 2 from the file, 1 the default, -1 a key outside the table (value 0).
    int GetConfigData(int key, int* value);
    // 2 a non-empty text from the file, 1 the default, -1 a key outside the
    // table (the text is left as it was).
    int GetConfigData(int key, std::string* value);

private:
    std::map<int, std::string> m_values;
};

// The full path of KovaPostureCFG.xml.
void GetKovaPostureCfgPath(std::string& path);
