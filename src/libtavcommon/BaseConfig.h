// Small XML files beside the settings file, each read once at construction:
// the user's preferences (read and written) and the installation's local
// policy (read only). Every failure leaves the object usable with defaults.
#pragma once

#include <string>

class XmlMap;

class BaseConfig {
public:
    BaseConfig();
    virtual ~BaseConfig();
    BaseConfig(const BaseConfig&) = delete;
    BaseConfig& operator=(const BaseConfig&) = delete;

    virtual bool SaveXMLCfgFile() = 0;
    // Loads the file into the map; true when a map is now held.
    virtual bool LoadXMLCfgFile();
    virtual bool GetCfgFilePath(std::string& path) = 0;

    // With a file loaded: the element's text (empty when absent or a block)
    // and true; otherwise false and the text as it was.
    bool GetXmlValue(const std::string& name, std::string& value);
    // Replaces the file by the text; true on success.
    bool WriteCfgFile(const std::string& text);

protected:
    // What the file is, for the log line of a file that cannot be read.
    virtual const char* FileDescription() const { return "Lumeno Local Policy file"; }

    XmlMap* m_map;
};
