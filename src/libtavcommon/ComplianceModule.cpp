// The compliance module's manifest and the small text helpers beside it.
#include "libtavcommon/AgentUtils.h"

#include <cinttypes>
#include <cstdio>

#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libtavcommon/SettingsFile.h"
#include "libtavcommon/StoragePath.h"
#include "libtavcommon/XmlGuard.h"
#include "libtavcommon/tinyxml_setup.h"

namespace {

const char kManifestName[] = "LUManifestKovaCompliance.xml";

// The wisp agent keeps the manifest in its own folder; every other process
// finds it in the program-data folder. Fixed at first use.
const std::string& GetComplianceManifestPath()
{
    static const std::string path = qx_path_is_wisp_agent()
                                        ? StoragePath::GetWorkingPathWithFileName(kManifestName)
                                        : StoragePath::GetProgramDataPathWithFileName(kManifestName);
    return path;
}

}  // namespace

std::string GetInstalledComplianceModuleVersion()
{
    std::string version;
    std::string text;
    const std::string& path = GetComplianceManifestPath();
    if (path.empty() ||
        ReadSettingsFile(path, text, "GetInstalledComplianceModuleVersion") != SettingsRead::Ok ||
        !XmlGuardCheck(text.c_str()).empty())
        return version;

    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (doc.Error())
        return version;
    const TiXmlElement* vpn = doc.FirstChildElement("vpn");
    const TiXmlElement* module = vpn ? vpn->FirstChildElement() : nullptr;
    if (!module)
        return version;
    if (const char* v = module->Attribute("version"))
        version = v;
    QX_LOG(QX_LOG_DEBUG, "GetInstalledComplianceModuleVersion", "The OPSWAT module version is %s",
           version.c_str());
    return version;
}

bool IsComplianceModuleV3()
{
    return GetInstalledComplianceModuleVersion().rfind("3.", 0) == 0;
}

std::string& FormatDuration(std::string& out, int64_t seconds)
{
    out.clear();
    if (seconds < 0)
        return out;
    char buffer[40];
    snprintf(buffer, sizeof buffer, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, seconds / 3600,
             seconds / 60 % 60, seconds % 60);
    out = buffer;
    return out;
}
