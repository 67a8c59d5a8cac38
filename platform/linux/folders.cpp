// The folder map over LUKOVA_ROOT, the XDG variables and the password database.
#include "platform/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace plat {
namespace {

bool has_dotdot_component(const std::string& p) {
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (p.compare(i, j - i, "..") == 0 && j - i == 2) return true;
        i = j + 1;
    }
    return false;
}

bool absolute_env(const char* name, std::string& out) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return false;
    out = v;
    return true;
}

bool home_dir(std::string& out) {
    std::string home;
    if (!absolute_env("HOME", home)) {
        long n = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
        struct passwd pw {};
        struct passwd* res = nullptr;
        if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr ||
            res->pw_dir == nullptr || res->pw_dir[0] != '/')
            return false;
        home = res->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return under_root(home, out);
}

// XDG_DESKTOP_DIR from user-dirs.dirs: "$HOME/Desktop" or an absolute path.
bool desktop_dir(const std::string& home, std::string& out) {
    std::string config;
    if (!absolute_env("XDG_CONFIG_HOME", config)) {
        config = home + "/.config";
    } else if (!under_root(config, config)) {
        return false;
    }
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DESKTOP_DIR=";
    while (std::getline(in, line)) {
        size_t s = line.find_first_not_of(" \t");
        if (s == std::string::npos || line.compare(s, key.size(), key) != 0) continue;
        std::string v = line.substr(s + key.size());
        if (v.size() < 2 || v.front() != '"') continue;
        size_t close = v.find('"', 1);
        if (close == std::string::npos) continue;
        v = v.substr(1, close - 1);
        std::string value;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            value += v[i];
        }
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            std::string rest = value.substr(5);
            while (!rest.empty() && rest.back() == '/') rest.pop_back();
            out = home + rest;
            return true;
        }
        if (!value.empty() && value[0] == '/') return under_root(value, out);
    }
    out = home + "/Desktop";
    return true;
}

// Opens a directory itself (never through a final link) and checks that only
// the effective user can use it.
int open_own_dir(const std::string& path, struct stat& st) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (st.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace

bool root_prefix(std::string& out) {
    const char* v = std::getenv("LUKOVA_ROOT");
    if (v == nullptr || v[0] == '\0') {
        out.clear();
        return true;
    }
    std::string r = v;
    if (r[0] != '/' || has_dotdot_component(r)) {
        errno = EINVAL;
        return false;
    }
    while (!r.empty() && r.back() == '/') r.pop_back();
    out = r;
    return true;
}

bool under_root(const std::string& path, std::string& out) {
    std::string prefix;
    if (path.empty() || path[0] != '/' || has_dotdot_component(path) || !root_prefix(prefix)) {
        errno = EINVAL;
        return false;
    }
    if (prefix.empty() || path == prefix ||
        (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path[prefix.size()] == '/')) {
        out = path;
    } else {
        out = prefix + path;
    }
    return true;
}

bool folder_path(Folder folder, std::string& out) {
    std::string prefix;
    if (!root_prefix(prefix)) return false;
    switch (folder) {
        case Folder::CommonAppData: out = prefix + "/var/lib"; return true;
        case Folder::ProgramFiles: out = prefix + "/opt"; return true;
        case Folder::KernelObjects: out = prefix + "/run/lukova"; return true;
        case Folder::MachineTemp: out = prefix + "/var/tmp"; return true;
        case Folder::WindowsDir: out = prefix + "/usr"; return true;
        case Folder::SystemDir: out = prefix + "/usr/lib"; return true;
        default: break;
    }
    std::string home;
    std::string v;
    switch (folder) {
        case Folder::LocalAppData:
            if (absolute_env("XDG_DATA_HOME", v)) return under_root(v, out);
            if (!home_dir(home)) return false;
            out = home + "/.local/share";
            return true;
        case Folder::RoamingAppData:
            if (absolute_env("XDG_CONFIG_HOME", v)) return under_root(v, out);
            if (!home_dir(home)) return false;
            out = home + "/.config";
            return true;
        case Folder::UserProfile:
            return home_dir(out);
        case Folder::Desktop:
            return home_dir(home) && desktop_dir(home, out);
        default:
            errno = EINVAL;
            return false;
    }
}

bool make_dirs(const std::string& path, unsigned mode) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    size_t i = 1;
    while (true) {
        size_t j = path.find('/', i);
        std::string part = path.substr(0, j);
        if (!part.empty() && part.back() != '/') {
            if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
        }
        if (j == std::string::npos) break;
        i = j + 1;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool ensure_private_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    int fd = open_own_dir(path, st);
    if (fd < 0) return false;
    bool ok = true;
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) ok = false;
    int e = errno;
    close(fd);
    errno = e;
    return ok;
}

bool user_temp_dir(std::string& out) {
    std::string runtime;
    if (absolute_env("XDG_RUNTIME_DIR", runtime) && under_root(runtime, runtime)) {
        while (runtime.size() > 1 && runtime.back() == '/') runtime.pop_back();
        struct stat st {};
        int fd = open_own_dir(runtime, st);
        if (fd >= 0) {
            close(fd);
            if ((st.st_mode & 077) == 0 && ensure_private_dir(runtime + "/lukova")) {
                out = runtime + "/lukova";
                return true;
            }
        }
    }
    std::string machine;
    if (!folder_path(Folder::MachineTemp, machine)) return false;
    const std::string mine = machine + "/lukova-" + std::to_string(geteuid());
    if (ensure_private_dir(mine)) {
        out = mine;
        return true;
    }
    // Someone else holds the usual name: a fresh folder of our own for this process.
    static std::mutex lock;
    static std::string fallback;
    std::lock_guard<std::mutex> guard(lock);
    if (!fallback.empty() && ensure_private_dir(fallback)) {
        out = fallback;
        return true;
    }
    std::string templ = mine + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return false;
    fallback = templ;
    out = fallback;
    return true;
}

}  // namespace plat
