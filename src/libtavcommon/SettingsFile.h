// Reads a whole settings file for the XML readers. The settings decide what
// the agent trusts (server key, signature checks, certificate policy), so a
// file that another account could change or replace is not used, and only a
// regular file is read (qx_file_read_regular: never through a link, never
// waiting on a FIFO or device put in its place).
#pragma once

#include <string>

enum class SettingsRead {
    Ok,
    Missing,     // the path cannot be examined
    OpenFailed,  // also a link, a file that is not regular, or one another account may change
    ReadFailed,  // fewer bytes than its size
    TooLarge,    // larger than the XML reader accepts
};

// The file's bytes into text. `function` names the caller in the log line
// that explains a refused file.
SettingsRead ReadSettingsFile(const std::string& path, std::string& text, const char* function);
