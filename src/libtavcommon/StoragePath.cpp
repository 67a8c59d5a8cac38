#include "libtavcommon/StoragePath.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <new>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommoncpp/UserSession.h"
#include "platform/folders.h"
#include "platform/identity.h"

namespace {

const std::string kSep = QX_PATH_SEP_STR;
const char kMaker[] = "Ostrel";
const char kProduct[] = "Ostrel Lumeno Orbis";

std::string with_name(const std::string& folder, const std::string& name) {
    return folder + kSep + name;
}

// The text before the last separator; empty when there is none.
std::string directory_part(const std::string& path) {
    size_t sep = path.rfind(QX_PATH_SEP);
    return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

// The object file that holds this code: a shared library, or the program.
bool own_object_file(std::string& out) {
    Dl_info info{};
    struct link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&own_object_file), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
        return false;
    }
    // The program itself has no name in the link map.
    const char* name = map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name : "/proc/self/exe";
    char resolved[PATH_MAX];
    if (realpath(name, resolved) == nullptr) {
        qx_save_last_error();
        return false;
    }
    out = resolved;
    return true;
}

// Every function promises an empty text on failure, allocation failure too.
template <typename F>
std::string guarded(const char* function, F&& build) {
    try {
        return build();
    } catch (const std::exception& e) {
        QX_LOG(QX_LOG_ERROR, function, "%s", e.what());
    } catch (...) {
        QX_LOG(QX_LOG_ERROR, function, "unexpected failure");
    }
    return std::string();
}

std::string sub_folder(int type, const char* folder) {
    return StoragePath::GetRootPath(type) + folder;
}

}  // namespace

std::string StoragePath::AppendProductFolder(const std::string& path) {
    return guarded("StoragePath::AppendProductFolder",
                   [&] { return path + kMaker + kSep + kProduct; });
}

std::string StoragePath::GetProgramDataPath() {
    return guarded("StoragePath::GetProgramDataPath", [] {
        char buf[QX_PATH_MAX];
        std::string base;
        if (qx_path_get_common_appdata(buf, sizeof buf) != 0) {
            QX_LOG(QX_LOG_ERROR, "StoragePath::GetProgramDataPath", "Couldn't retreive appdata directory");
            return base;
        }
        base = std::string(buf) + kSep;
        return AppendProductFolder(base);
    });
}

std::string StoragePath::GetProgramDataPathWithFileName(const std::string& name) {
    return guarded("StoragePath::GetProgramDataPathWithFileName",
                   [&] { return with_name(GetProgramDataPath(), name); });
}

std::string StoragePath::GetLogPath() {
    return guarded("StoragePath::GetLogPath", [] { return GetProgramDataPath() + kSep + "logs"; });
}

std::string StoragePath::GetLogPathWithFileName(const std::string& name) {
    return guarded("StoragePath::GetLogPathWithFileName", [&] { return with_name(GetLogPath(), name); });
}

std::string StoragePath::GetLUASModeFilePath() { return GetLogPathWithFileName("luasmode.config"); }

std::string StoragePath::GetL10nPath() {
    return guarded("StoragePath::GetL10nPath", [] { return GetProgramDataPath() + kSep + "l10n"; });
}

std::string StoragePath::GetKovaPosturePath() {
    return guarded("StoragePath::GetKovaPosturePath",
                   [] { return with_name(GetProgramDataPath(), "Kova Posture"); });
}

std::string StoragePath::GetKovaPosturePathWithFileName(const std::string& name) {
    return guarded("StoragePath::GetKovaPosturePathWithFileName",
                   [&] { return with_name(GetKovaPosturePath(), name); });
}

std::string StoragePath::GetFeedwellPath() {
    return guarded("StoragePath::GetFeedwellPath",
                   [] { return GetProgramDataPath() + kSep + "Feedwell" + kSep + "moduledata"; });
}

std::string StoragePath::GetModulePath() {
    return guarded("StoragePath::GetModulePath", [] {
        std::string file;
        if (!own_object_file(file)) {
            QX_LOG(QX_LOG_ERROR, "StoragePath::GetModulePath", "GetModuleHandle returned %d\n",
                   qx_get_last_error());
            return std::string();
        }
        return directory_part(file);
    });
}

std::string StoragePath::GetRootPath(int type) {
    return guarded("StoragePath::GetRootPath", [type] {
        switch (type) {
            case kStorageModuleOwnFolder:
            case kStorageModuleLibraryFolder:
                return GetModulePath();
            case kStorageModuleParentFolder:
                return directory_part(GetModulePath());
            default:
                QX_LOG(QX_LOG_ERROR, "StoragePath::GetRootPath", "Invalid module type %d", type);
                return std::string();
        }
    });
}

std::string StoragePath::GetBinPath(int type) { return GetRootPath(type); }

std::string StoragePath::GetBinPathWithFileName(int type, const std::string& name) {
    return guarded("StoragePath::GetBinPathWithFileName", [&] { return with_name(GetBinPath(type), name); });
}

std::string StoragePath::GetLibPath(int type) { return GetRootPath(type); }

std::string StoragePath::GetLibPathWithFileName(int type, const std::string& name) {
    return guarded("StoragePath::GetLibPathWithFileName", [&] { return with_name(GetLibPath(type), name); });
}

std::string StoragePath::GetFerroPath(int type) {
    return guarded("StoragePath::GetFerroPath", [type] { return sub_folder(type, "/FERRO"); });
}

std::string StoragePath::GetFerroPathWithFileName(int type, const std::string& name) {
    return guarded("StoragePath::GetFerroPathWithFileName",
                   [&] { return with_name(GetFerroPath(type), name); });
}

std::string StoragePath::GetPluginsPath(int type) {
    return guarded("StoragePath::GetPluginsPath", [type] { return sub_folder(type, "/Plugins"); });
}

std::string StoragePath::GetPluginsPathWithFileName(int type, const std::string& name) {
    return guarded("StoragePath::GetPluginsPathWithFileName",
                   [&] { return with_name(GetPluginsPath(type), name); });
}

std::string StoragePath::GetOpswatPath(int type) {
    return guarded("StoragePath::GetOpswatPath", [type] { return sub_folder(type, "/opswat"); });
}

std::string StoragePath::GetOpswatPathWithFileName(int type, const std::string& name) {
    return guarded("StoragePath::GetOpswatPathWithFileName", [&] {
        if (qx_is_quixen_app()) {
            char buf[QX_PATH_MAX];
            return qx_path_get_lib_file(name.c_str(), buf, sizeof buf) == 0 ? std::string(buf)
                                                                             : std::string();
        }
        if (qx_path_is_wisp_agent()) return with_name(GetModulePath() + "/opswat", name);
        return with_name(GetOpswatPath(type), name);
    });
}

std::string StoragePath::GetWorkingPath(bool wisp) {
    return guarded("StoragePath::GetWorkingPath", [wisp] {
        char buf[QX_PATH_MAX];
        int rc = wisp ? qx_path_get_wisp_agent_dir(buf, sizeof buf)
                      : qx_path_get_current_dir(buf, sizeof buf);
        if (rc != 0) {
            QX_LOG(QX_LOG_ERROR, "StoragePath::GetWorkingPath", "Couldn't retreive current directory");
            return std::string();
        }
        return std::string(buf);
    });
}

std::string StoragePath::GetWorkingPathWithFileName(const std::string& name) {
    return guarded("StoragePath::GetWorkingPathWithFileName",
                   [&] { return with_name(GetWorkingPath(true), name); });
}

std::string StoragePath::GetWispAgentLogsPath() {
    return guarded("StoragePath::GetWispAgentLogsPath",
                   [] { return with_name(GetWorkingPath(true), "WispAgentLogs"); });
}

std::string StoragePath::GetWispAgentLogsPathWithFileName(const std::string& name) {
    return guarded("StoragePath::GetWispAgentLogsPathWithFileName",
                   [&] { return with_name(GetWispAgentLogsPath(), name); });
}

std::string StoragePath::GetUserDataPathWithFileName(const std::string& name) {
    return guarded("StoragePath::GetUserDataPathWithFileName", [&] {
        char buf[QX_PATH_MAX];
        if (qx_path_to_home(buf, sizeof buf) != 0) {
            QX_LOG(QX_LOG_ERROR, "StoragePath::GetUserDataPathWithFileName",
                   "Couldn't retreive local_appdata directory");
            return std::string();
        }
        return with_name(AppendProductFolder(std::string(buf) + kSep), name);
    });
}

std::string StoragePath::GetUserDataPathWithFileNameFromService(const std::string& name) {
    return guarded("StoragePath::GetUserDataPathWithFileNameFromService", [&] {
        std::string folder;
        if (getUserPathFromService(folder) != 0) {
            QX_LOG(QX_LOG_ERROR, "StoragePath::GetUserDataPathWithFileNameFromService",
                   "Couldn't retrieve user directory path");
            return std::string();
        }
        return with_name(AppendProductFolder(folder + kSep), name);
    });
}

int StoragePath::getUserPathFromService(std::string& path) {
    const char* fn = "StoragePath::getUserPathFromService";
    plat::Token* token = nullptr;
    try {
        if (GetUserToken(&token) != 0 || token == nullptr) {
            QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "Failed to get the user token");
            return -1;
        }
        // A service cannot see the user's environment: the default local data
        // folder under the home folder of the user's account.
        std::string folder;
        if (token->creds.home.empty() || !plat::under_root(token->creds.home + "/.local/share", folder)) {
            int code = qx_get_last_error() != 0 ? qx_get_last_error() : 2;
            QX_LOG(QX_LOG_ERROR, fn, "Failed to obtain the local app data path of the logged in user 0x%x",
                   static_cast<unsigned>(code));
            plat::close_handle(token);
            return -1;
        }
        path = folder;
        plat::close_handle(token);
        return 0;
    } catch (const std::exception& e) {
        if (token != nullptr) plat::close_handle(token);
        QX_LOG(QX_LOG_ERROR, fn, "%s", e.what());
        return -1;
    }
}
