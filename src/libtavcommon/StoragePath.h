// Where the product's folders and files are. Static functions that build full
// paths as text from the platform folders; none creates a folder or touches a
// file, and none throws: a failure gives an empty text (and is logged).
#pragma once

#include <string>

// Selects the root of the library-relative folders (see GetRootPath).
enum StorageModuleType {
    kStorageModuleOwnFolder = 0,
    kStorageModuleLibraryFolder = 1,  // what every caller passes
    kStorageModuleParentFolder = 2,
};

class StoragePath {
public:
    static std::string AppendProductFolder(const std::string& path);

    static std::string GetProgramDataPath();
    static std::string GetProgramDataPathWithFileName(const std::string& name);
    static std::string GetLogPath();
    static std::string GetLogPathWithFileName(const std::string& name);
    static std::string GetLUASModeFilePath();
    static std::string GetL10nPath();
    static std::string GetKovaPosturePath();
    static std::string GetKovaPosturePathWithFileName(const std::string& name);
    static std::string GetFeedwellPath();

    static std::string GetModulePath();
    static std::string GetRootPath(int type);
    static std::string GetBinPath(int type);
    static std::string GetBinPathWithFileName(int type, const std::string& name);
    static std::string GetLibPath(int type);
    static std::string GetLibPathWithFileName(int type, const std::string& name);
    static std::string GetFerroPath(int type);
    static std::string GetFerroPathWithFileName(int type, const std::string& name);
    static std::string GetPluginsPath(int type);
    static std::string GetPluginsPathWithFileName(int type, const std::string& name);
    static std::string GetOpswatPath(int type);
    static std::string GetOpswatPathWithFileName(int type, const std::string& name);

    static std::string GetWorkingPath(bool wisp);
    static std::string GetWorkingPathWithFileName(const std::string& name);
    static std::string GetWispAgentLogsPath();
    static std::string GetWispAgentLogsPathWithFileName(const std::string& name);

    static std::string GetUserDataPathWithFileName(const std::string& name);
    static std::string GetUserDataPathWithFileNameFromService(const std::string& name);
    static int getUserPathFromService(std::string& path);
};
