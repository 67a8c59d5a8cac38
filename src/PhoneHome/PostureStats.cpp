#include "PhoneHome/PostureStats.h"

#include "PhoneHome/PhoneHomeUtils.h"
#include "libtavcommon/AgentUtils.h"

int CPostureStats::PopulatePhoneHomeData() {
    std::u16string path;
    PhoneHomeUtils::GetPosturePhoneHomeFilePath(path);
    SetFilePath(path);
    Set("Enabled", int64_t{1});
    Set("CM Version", GetInstalledComplianceModuleVersion());
    Set("Stealth Mode", std::string(IsStealthMode() ? "enabled" : "disabled"));
    Set("Stealth Mode with Notif", std::string(IsStealthWithNotification() ? "enabled" : "disabled"));
    Set("App Sensor", std::string(IsLUASModeEnabled() ? "enabled" : "disabled"));
    Set("UAC Disabled", std::string(IsUACDisabled() ? "true" : "false"));
    return Externalize(true);
}
