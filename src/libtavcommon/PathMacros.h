// Folder macros at the start of a path that reaches the agent in a policy,
// so one policy serves machines whose folders differ.
#pragma once

#include <string>

// The shell folders the macros name, by their Windows numbers.
enum ShellFolderId {
    kFolderDesktopDirectory = 16,
    kFolderWindows = 36,
    kFolderSystem = 37,
    kFolderProgramFiles = 38,
    kFolderProfile = 40,
};

// The folder's current path (nothing is created): 0, or -5 when it cannot be
// had (the text is then empty).
int GetFolderPath(int folderId, std::string& out);

// A path that starts with "$SYSTEM_DRIVE", "$SYSTEM_ROOT", "$SYSTEM_32",
// "$SYSTEM_PROGRAMS", "$USER_PROFILE" or "$USER_DESKTOP" (case-sensitive, only
// at the very start) gets the folder in place of the macro and of whatever
// stands between it and the first separator; any other path is returned
// unchanged. Empty when the folder cannot be had.
std::string ExpandPathMacros(const std::string& path);
