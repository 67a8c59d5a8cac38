#include "libtavcommon/PathMacros.h"

#include "libcommon/qx_path.h"
#include "libcommon/qx_sysinfo.h"
#include "platform/folders.h"

namespace {

enum class Take { Drive, Whole, System32 };

struct Macro {
    const char* text;
    int folder;
    Take take;
};

const Macro kMacros[] = {
    {"$SYSTEM_DRIVE", kFolderWindows, Take::Drive},
    {"$SYSTEM_ROOT", kFolderWindows, Take::Whole},
    {"$SYSTEM_32", kFolderSystem, Take::System32},
    {"$SYSTEM_PROGRAMS", kFolderProgramFiles, Take::Whole},
    {"$USER_PROFILE", kFolderProfile, Take::Whole},
    {"$USER_DESKTOP", kFolderDesktopDirectory, Take::Whole},
};

}  // namespace

int GetFolderPath(int folderId, std::string& out) {
    out.clear();
    plat::Folder folder;
    switch (folderId) {
        case kFolderDesktopDirectory: folder = plat::Folder::Desktop; break;
        case kFolderWindows: folder = plat::Folder::WindowsDir; break;
        case kFolderSystem: folder = plat::Folder::SystemDir; break;
        case kFolderProgramFiles: folder = plat::Folder::ProgramFiles; break;
        case kFolderProfile: folder = plat::Folder::UserProfile; break;
        default: return -5;
    }
    std::string path;
    if (!plat::folder_path(folder, path) || path.size() >= QX_PATH_MAX) return -5;
    out = path;
    return 0;
}

std::string ExpandPathMacros(const std::string& path) {
    for (const Macro& m : kMacros) {
        if (path.compare(0, std::char_traits<char>::length(m.text), m.text) != 0) continue;
        std::string folder;
        if (GetFolderPath(m.folder, folder) != 0) return std::string();
        if (m.take == Take::Drive) {
            // The system drive stands for the root every machine folder hangs under.
            if (!plat::root_prefix(folder)) return std::string();
        } else if (m.take == Take::System32 && qx_is_64bit_os() == 1) {
            // Only the folder's own "system32" is redirected, never one in the rest.
            size_t at = folder.find("system32");
            if (at != std::string::npos) folder.replace(at, 8, "sysnative");
        }
        size_t sep = path.find(QX_PATH_SEP);
        // A macro with no separator after it stands for the folder alone.
        return sep == std::string::npos ? folder : folder + path.substr(sep);
    }
    return path;
}
