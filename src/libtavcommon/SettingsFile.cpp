#include "libtavcommon/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"
#include "libtavcommon/XmlGuard.h"

namespace {

// Owned by root or by us, and writable by nobody else.
bool only_ours(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool trusted(int fd, const std::string& path) {
    struct stat file {};
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || !only_ours(file)) return false;
    size_t sep = path.rfind('/');
    std::string folder = sep == std::string::npos ? "." : sep == 0 ? "/" : path.substr(0, sep);
    struct stat dir {};
    return stat(folder.c_str(), &dir) == 0 && only_ours(dir);
}

}  // namespace

SettingsRead ReadSettingsFile(const std::string& path, std::string& text, const char* function) {
    if (qx_file_exists(path.c_str()) != 0) return SettingsRead::Missing;
    int fd = qx_file_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) return SettingsRead::OpenFailed;
    if (!trusted(fd, path)) {
        QX_LOG(QX_LOG_WARN, function, "%s can be changed by another account and is not used",
               path.c_str());
        qx_file_close(fd);
        return SettingsRead::OpenFailed;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        qx_save_last_error();
        qx_file_close(fd);
        return SettingsRead::ReadFailed;
    }
    if (static_cast<unsigned long long>(st.st_size) > kXmlMaxTextSize) {
        qx_file_close(fd);
        return SettingsRead::TooLarge;
    }
    std::vector<char> buffer(static_cast<size_t>(st.st_size) + 1, '\0');
    int got = qx_file_read(fd, buffer.data(), static_cast<uint32_t>(st.st_size));
    qx_file_close(fd);
    if (got < 0 || got != st.st_size) return SettingsRead::ReadFailed;
    text.assign(buffer.data(), static_cast<size_t>(got));
    return SettingsRead::Ok;
}
