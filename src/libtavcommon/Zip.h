// Zip archives of a folder and its sub-folders (minizip over zlib): entries
// deflated at level 9, dated with the file's last-write time, ZIP64 for files
// of 4 GiB less one byte and more, optionally encrypted with a password.
//
// Entry names are relative: a name is stored without a leading "/" and
// without "." or ".." components, so no extractor puts a file outside its
// target folder (an archive's names must not begin with a slash).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Zips every file below the folder into a new archive at zipPath, each under
// its path relative to the folder (sub/file.log). An empty password means no
// encryption. 0 success, 2 failure.
int ZipFolder(const std::string& folder, const std::string& zipPath, const std::string& password);

// One entry per file, the i-th file under the i-th entry name; the archive
// replaces any file at zipPath. A file that cannot be read becomes an empty
// entry. 0 success, 2 failure (a partial archive may be left).
int create_zipfile_func(const std::vector<std::string>& files, const std::string& zipPath,
                        const std::vector<std::string>& entryNames, const std::string& password);
// create_zipfile_func with each file's own path as its entry name, no password.
int create_zipfile(const std::vector<std::string>& files, const std::string& zipPath);

// Appends every file below the path (a link is listed, never followed into).
// 0 after a complete walk; 1 when the path is a single file (appended), does
// not exist or cannot be listed; -1 when an entry's attributes cannot be read.
int ListFilesRecursive(std::vector<std::string>& files, const std::string& path);

// The file's last-write time as a local DOS date (high 16 bits) and time (low
// 16 bits); false (and 0) when the file is not found or its time has no DOS form.
bool GetFileDosDateTime(const char16_t* path, uint32_t* dosDateTime);

// True when the file is at least 4,294,967,295 bytes long.
bool IsLargeFile(const std::string& path);
