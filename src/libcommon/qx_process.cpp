// Process look-ups over /proc.
#include "libcommon/qx_process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcommon/qx_errors.h"

namespace {

bool image_name(uint32_t pid, std::string& out) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        qx_save_last_error();
        return false;
    }
    std::string path(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    size_t slash = path.rfind('/');
    out = slash == std::string::npos ? path : path.substr(slash + 1);
    return !out.empty();
}

}  // namespace

int qx_get_process_name(uint32_t pid, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return QX_ERR_FAILED;
    buffer[0] = '\0';
    std::string name;
    if (!image_name(pid, name) || name.size() + 1 > size) return QX_ERR_FAILED;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return QX_OK;
}

int64_t qx_get_parent_pid() {
    // 0 when the parent lies outside our PID namespace: there is none to name.
    pid_t parent = getppid();
    return parent > 0 ? parent : -1;
}

int qx_process_kill_by_name(const char* name) {
    if (name == nullptr) return QX_ERR_FAILED;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        qx_save_last_error();
        return QX_ERR_FAILED;
    }
    const pid_t self = getpid();
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
        std::string image;
        if (image_name(static_cast<uint32_t>(pid), image) && image == name)
            kill(static_cast<pid_t>(pid), SIGKILL);
    }
    closedir(dir);
    return QX_OK;
}
