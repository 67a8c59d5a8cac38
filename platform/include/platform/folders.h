// The folder map: where the machine's and the user's well-known folders are.
//
// Every machine folder hangs under one root, LUKOVA_ROOT (environment, default
// "/"), so a test runs in a temporary tree. User folders come from the XDG
// variables and the home folder; one that does not lie under the root is taken
// beneath it, so that with a test root no computed path leaves the tree.
#pragma once

#include <string>

namespace plat {

enum class Folder {
    CommonAppData,   // $ROOT/var/lib
    ProgramFiles,    // $ROOT/opt
    KernelObjects,   // $ROOT/run/lukova ("Global\" objects)
    MachineTemp,     // $ROOT/var/tmp
    WindowsDir,      // $ROOT/usr
    SystemDir,       // $ROOT/usr/lib
    UserProfile,     // the effective user's home
    LocalAppData,    // $XDG_DATA_HOME or ~/.local/share
    RoamingAppData,  // $XDG_CONFIG_HOME or ~/.config
    Desktop,         // XDG_DESKTOP_DIR of user-dirs.dirs, or ~/Desktop
};

// The root as a prefix: "" when the root is "/", else the root without a
// trailing "/". False when LUKOVA_ROOT is set to something that is not an
// absolute path free of ".." (nothing is then computed at all).
bool root_prefix(std::string& out);

// An absolute path, taken beneath the root unless it already lies under it.
// False for a relative path or an invalid root.
bool under_root(const std::string& path, std::string& out);

// The folder's path (no trailing "/"); nothing is created.
bool folder_path(Folder folder, std::string& out);

// Creates every missing folder of an absolute path with the given mode.
// True when the path is a directory afterwards.
bool make_dirs(const std::string& path, unsigned mode);

// A folder only this user may use: created 0700 when missing; an existing
// one must be a real directory (not a link) owned by the effective user, and
// is narrowed to 0700. False (errno set) when it is refused or cannot be made.
bool ensure_private_dir(const std::string& path);

// The user's temporary folder (no trailing "/"), private to the user:
// "lukova" in $XDG_RUNTIME_DIR when that is the user's own private folder,
// else "lukova-<uid>" in the machine temporary folder; when that name is taken
// by someone else, a folder made once per process with mkdtemp beside it.
bool user_temp_dir(std::string& out);

}  // namespace plat
