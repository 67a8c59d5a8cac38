#include "libtavcommon/BaseConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_string.h"
#include "libcommoncpp/UserSession.h"
#include "libtavcommon/LocalPolicy.h"
#include "libtavcommon/Preferences.h"
#include "libtavcommon/SettingsFile.h"
#include "libtavcommon/StoragePath.h"
#include "libtavcommon/XmlMap.h"
#include "libtavcommon/tinyxml_setup.h"

BaseConfig::BaseConfig() : m_map(nullptr) {}

BaseConfig::~BaseConfig() { delete m_map; }

bool BaseConfig::LoadXMLCfgFile() {
    const char* fn = "BaseConfig::LoadXMLCfgFile";
    std::string path;
    if (!GetCfgFilePath(path)) return false;
    std::string text;
    switch (ReadSettingsFile(path, text, fn)) {
        case SettingsRead::Ok:
            break;
        case SettingsRead::Missing:
            QX_LOG(QX_LOG_WARN, fn, "No Kova Posture local preference file was found: %s", path.c_str());
            return false;
        case SettingsRead::OpenFailed:
            QX_LOG(QX_LOG_WARN, fn, "Couldn't open Kova Posture local preference file: %s", path.c_str());
            return false;
        case SettingsRead::ReadFailed:
            return m_map != nullptr;
        case SettingsRead::TooLarge:
            delete m_map;
            m_map = nullptr;
            QX_LOG(QX_LOG_ERROR, fn, "failure to read %s: %s", FileDescription(), path.c_str());
            return false;
    }
    delete m_map;
    m_map = nullptr;
    try {
        m_map = new XmlMap();
        m_map->Load(text.c_str());
    } catch (const std::exception&) {
        QX_LOG(QX_LOG_ERROR, fn, "failure to read %s: %s", FileDescription(), path.c_str());
        delete m_map;
        m_map = nullptr;
    }
    return m_map != nullptr;
}

bool BaseConfig::GetXmlValue(const std::string& name, std::string& value) {
    if (m_map == nullptr) return false;
    try {
        value = m_map->GetValue(name);
    } catch (const XmlMapException&) {
        value.clear();  // a block, not a text
    }
    return true;
}

bool BaseConfig::WriteCfgFile(const std::string& text) {
    const char* fn = "BaseConfig::WriteCfgFile";
    std::string path;
    if (!GetCfgFilePath(path)) return false;
    QX_LOG(QX_LOG_DEBUG, fn, "Writing preferences file %s", path.c_str());
    std::string folder;
    try {
        folder = GetDirectoryPart(path);
    } catch (const std::exception&) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to open preferences file %s", path.c_str());
        return false;
    }
    qx_directory_create_recursive(folder.c_str());

    // A new file beside the old one, made without following any link, then
    // renamed over it: a failed write never leaves a cut file behind, and a
    // link planted at the path is replaced, never written through.
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0 || fchmod(fd, 0644) != 0) {
        qx_save_last_error();
        if (fd >= 0) {
            close(fd);
            unlink(temp.c_str());
        }
        QX_LOG(QX_LOG_ERROR, fn, "Failed to open preferences file %s", path.c_str());
        return false;
    }
    bool ok = qx_file_write(fd, text.data(), static_cast<uint32_t>(text.size())) ==
                  static_cast<int>(text.size()) &&
              fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        qx_save_last_error();
        unlink(temp.c_str());
        QX_LOG(QX_LOG_ERROR, fn, "Failed to write preferences file %s", path.c_str());
        return false;
    }
    return true;
}

// ---- Preferences ---------------------------------------------------------

Preferences::Preferences() : m_blockUntrustedCertificates(true) {
    LoadXMLCfgFile();
    ReadBlockUntrustedCertificates();
}

Preferences::~Preferences() = default;

void Preferences::ReadBlockUntrustedCertificates() {
    std::string value;
    if (GetXmlValue("BlockUntrustedCertificates", value) && qx_stricmp(value.c_str(), "false") == 0)
        m_blockUntrustedCertificates = false;
}

bool Preferences::GetCfgFilePath(std::string& path) {
    path = StoragePath::GetKovaPosturePathWithFileName("KovaPreferences.xml");
    return !path.empty();
}

bool Preferences::SaveXMLCfgFile() {
    std::string text;
    try {
        TiXmlDocument doc;
        doc.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
        auto* root = new TiXmlElement("KovaPreferences");
        doc.LinkEndChild(root);
        auto* block = new TiXmlElement("BlockUntrustedCertificates");
        root->LinkEndChild(block);
        block->LinkEndChild(new TiXmlText(m_blockUntrustedCertificates ? "true" : "false"));
        TiXmlPrinter printer;
        printer.SetIndent("    ");
        printer.SetLineBreak("\n");
        doc.Accept(&printer);
        text = printer.Str();
    } catch (const std::exception&) {
        QX_LOG(QX_LOG_ERROR, "Preferences::SaveXMLCfgFile", "Failed to write preferences file");
        return false;
    }
    return WriteCfgFile(text);
}

// ---- LocalPolicy -------------------------------------------------------------

LocalPolicy::LocalPolicy() { LoadXMLCfgFile(); }

LocalPolicy::~LocalPolicy() = default;

bool LocalPolicy::GetBypassDownloader() {
    std::string value;
    return GetXmlValue("BypassDownloader", value) && qx_stricmp(value.c_str(), "true") == 0;
}

bool LocalPolicy::GetStrictCertificateTrust() {
    std::string value;
    return GetXmlValue("StrictCertificateTrust", value) && qx_stricmp(value.c_str(), "true") == 0;
}

bool LocalPolicy::SaveXMLCfgFile() { return false; }

bool LocalPolicy::GetCfgFilePath(std::string& path) {
    path = StoragePath::GetProgramDataPathWithFileName("LumenoLocalPolicy.xml");
    return !path.empty();
}
