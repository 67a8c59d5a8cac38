#include "PhoneHome/PhoneHomeUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "PhoneHome/BencodeStream.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommon/qx_string.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/StoragePath.h"
#include "messages/tav_payloads.h"

namespace {

// The usage-data folder; empty when the program-data folder is unknown (its
// sub-path alone would name a folder at the file-system root).
std::string usage_folder() {
    if (StoragePath::GetProgramDataPath().empty()) return std::string();
    return StoragePath::GetFeedwellPath();
}

// Narrow text of the system code page to UTF-16.
std::u16string to_wide(const std::string& text) {
    std::u16string wide(text.size() + 1, u'\0');
    if (qx_mb_to_wide(wide.data(), text.c_str(), wide.size()) == nullptr) return std::u16string();
    wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
    return wide;
}

bool file_path(const char* name, std::u16string& out) {
    out.clear();
    std::string folder = usage_folder();
    if (folder.empty()) return false;
    out = to_wide(folder + QX_PATH_SEP_STR + name);
    return !out.empty();
}

// A name directly in the folder: its folder part is the folder's text, and the
// rest is one plain file name.
bool directly_in(const std::string& folder, const std::string& path) {
    if (folder.empty() || path.find('\0') != std::string::npos) return false;
    size_t sep = path.rfind(QX_PATH_SEP);
    if (sep == std::string::npos || path.compare(0, sep, folder) != 0 || sep != folder.size()) return false;
    std::string name = path.substr(sep + 1);
    return !name.empty() && name != "." && name != "..";
}

// The posture process's records are a few files of some kilobytes each;
// whoever sends them cannot make the service fill the disk.
constexpr unsigned kMaxUsageFiles = 4;
constexpr unsigned long long kMaxUsageBytes = 2ull * 1024 * 1024;

// Whether the folder stays within the caps with `name` holding `size` bytes
// (replacing what it holds now).
bool within_caps(const std::string& folder, const std::string& name, size_t size) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return errno == ENOENT && size <= kMaxUsageBytes;
    unsigned files = 1;
    unsigned long long bytes = size;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || name == e->d_name) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ++files;
        if (S_ISREG(st.st_mode)) bytes += static_cast<unsigned long long>(st.st_size);
    }
    closedir(dir);
    return files <= kMaxUsageFiles && bytes <= kMaxUsageBytes;
}

}  // namespace

bool PhoneHomeUtils::GetPosturePhoneHomeFilePath(std::u16string& out) { return file_path("kovaposture.cef", out); }

bool PhoneHomeUtils::GetUserLUASPhoneHomeFilePath(std::u16string& out) {
    return file_path("LUASPhoneHome.cef", out);
}

bool PhoneHomeUtils::GetElLUASPhoneHomeFilePath(std::u16string& out) {
    return file_path("elLUASPhoneHome.cef", out);
}

bool PhoneHomeUtils::GetLUASPhoneHomeFilePath(std::u16string& out) {
    return IsElevatedPosture() ? GetElLUASPhoneHomeFilePath(out) : GetUserLUASPhoneHomeFilePath(out);
}

bool PhoneHomeUtils::WritePhoneHomeDataToFile(const std::string& payload) {
    const char* fn = "PhoneHomeUtils::WritePhoneHomeDataToFile";
    TavMsgPhoneHomeData data;
    int rc = data.Decode(payload);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to decode the phonehome message [rc=%d]", rc);
        return false;
    }
    if (!directly_in(usage_folder(), data.strFilename)) {
        QX_LOG(QX_LOG_ERROR, fn, "Refused to write %s: not a file of the usage-data folder",
               data.strFilename.c_str());
        return false;
    }
    const std::string folder = usage_folder();
    if (!within_caps(folder, data.strFilename.substr(folder.size() + 1), data.strData.size())) {
        QX_LOG(QX_LOG_ERROR, fn, "Refused to write %s: the usage-data folder would hold more than %u files or %llu bytes",
               data.strFilename.c_str(), kMaxUsageFiles, kMaxUsageBytes);
        return false;
    }
    CBencodeStream stream(to_wide(data.strFilename), false);
    stream.Write(data.strData.data(), data.strData.size());
    bool twin = false;
    if (stream.FlushStream(twin) != kBencodeOk) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to Flush the bencode file");
        return false;
    }
    return true;
}
