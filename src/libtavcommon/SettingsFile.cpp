#include "libtavcommon/SettingsFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"
#include "libtavcommon/XmlGuard.h"

namespace {

// Owned by root or by us, and writable by nobody else.
bool only_ours(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool folder_ours(const std::string& path) {
    size_t sep = path.rfind('/');
    std::string folder = sep == std::string::npos ? "." : sep == 0 ? "/" : path.substr(0, sep);
    struct stat dir {};
    return stat(folder.c_str(), &dir) == 0 && only_ours(dir);
}

}  // namespace

SettingsRead ReadSettingsFile(const std::string& path, std::string& text, const char* function) {
    if (qx_file_exists(path.c_str()) != 0) return SettingsRead::Missing;
    const qx_read_result got = qx_file_read_regular(path.c_str(), kXmlMaxTextSize, true, text);
    switch (got) {
        case QX_READ_OK:
            break;
        case QX_READ_MISSING:
            return SettingsRead::Missing;
        case QX_READ_TOO_LARGE:
            return SettingsRead::TooLarge;
        case QX_READ_FAILED:
            return SettingsRead::ReadFailed;
        case QX_READ_UNOPENED:
            return SettingsRead::OpenFailed;
        default:
            QX_LOG(QX_LOG_WARN, function, "%s is not used: %s", path.c_str(), qx_read_result_text(got));
            return SettingsRead::OpenFailed;
    }
    if (!folder_ours(path)) {
        QX_LOG(QX_LOG_WARN, function, "%s can be changed by another account and is not used", path.c_str());
        text.clear();
        return SettingsRead::OpenFailed;
    }
    return SettingsRead::Ok;
}
