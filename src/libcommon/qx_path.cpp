// The process-wide path tree over the platform's folder map.
#include "libcommon/qx_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "libcommon/qx_errors.h"
#include "libcommon/qx_log.h"
#include "platform/folders.h"

namespace {

const char kMaker[] = "Ostrel";
const char kQuixen[] = "Ostrel Quixen";

// Plain buffers: set up once by qx_path_init from the start-up thread, and
// readable during static destruction.
char g_app_name[QX_PATH_MAX];
int g_mode = QX_PATH_MODE_UNSET;
char g_home[QX_PATH_MAX];
char g_location[QX_PATH_MAX];

int put(char* buffer, size_t size, const std::string& text) {
    if (buffer == nullptr || size < 1) return -1;
    if (text.size() + 1 > size) {
        buffer[0] = '\0';
        return -1;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

bool store(char (&dest)[QX_PATH_MAX], const std::string& text) {
    if (text.size() >= QX_PATH_MAX) return false;
    std::memcpy(dest, text.c_str(), text.size() + 1);
    return true;
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A special folder, created (with its missing parents) when asked.
bool special(plat::Folder folder, bool create, unsigned mode, std::string& out) {
    if (!plat::folder_path(folder, out) || (create && !plat::make_dirs(out, mode))) {
        qx_save_last_error();
        return false;
    }
    return true;
}

bool local_home(std::string& out) {
    return special(plat::Folder::LocalAppData, true, 0700, out) ||
           special(plat::Folder::RoamingAppData, true, 0700, out);
}

bool temp_dir(std::string& out) {
    if (!plat::user_temp_dir(out)) {
        qx_save_last_error();
        return false;
    }
    out += QX_PATH_SEP_STR;
    return true;
}

std::string base_dir() {
    return std::string(g_mode == QX_PATH_MODE_UNSET ? g_home : g_location) + QX_PATH_SEP_STR;
}

int put_with_file(const std::string& folder, const char* name, char* buffer, size_t size) {
    if (name == nullptr) {
        put(buffer, size, std::string());
        return -1;
    }
    return put(buffer, size, folder + QX_PATH_SEP_STR + name);
}

}  // namespace

int create_path(const char* folder) {
    if (folder == nullptr) return -1;
    if (is_dir(folder)) return 0;
    QX_LOG(QX_LOG_DEBUG, "create_path", "creating directory: %s", folder);
    if (mkdir(folder, 0700) != 0) {
        qx_save_last_error();
        QX_LOG(QX_LOG_ERROR, "create_path", "error creating directory: %s", folder);
        return -1;
    }
    return 0;
}

int path_tree_init(const char* root) {
    if (root == nullptr) {
        QX_LOG(QX_LOG_ERROR, "path_tree_init", "no root specified");
        return -1;
    }
    if (create_path(root) != 0) {
        QX_LOG(QX_LOG_ERROR, "path_tree_init", "unable to create root directory (%s).", root);
        return -1;
    }
    const std::string base = std::string(root) + QX_PATH_SEP_STR;
    if (create_path((base + "lib").c_str()) != 0) {
        QX_LOG(QX_LOG_ERROR, "path_tree_init", "unable to create lib directory.");
        return -1;
    }
    if (create_path((base + "bin").c_str()) != 0) {
        QX_LOG(QX_LOG_ERROR, "path_tree_init", "unable to create bin directory.");
        return -1;
    }
    if (create_path((base + "log").c_str()) != 0) {
        QX_LOG(QX_LOG_ERROR, "path_tree_init", "unable to create log directory.");
        return -1;
    }
    return 0;
}

int qx_path_set_location(int mode) {
    std::string lad;
    if (!local_home(lad) || create_path((lad + QX_PATH_SEP_STR + kMaker).c_str()) != 0) {
        QX_LOG(QX_LOG_ERROR, "qx_path_set_location", "unable to create directory.");
        return -1;
    }
    if (path_tree_init(g_home) != 0) return -1;
    if (mode == QX_PATH_MODE_PREDEPLOYED) {
        const std::string location = std::string(g_location) + QX_PATH_SEP_STR;
        if (!is_dir(location)) {
            QX_LOG(QX_LOG_ERROR, "qx_path_set_location", "Ostrel predeploy directory corrupt (%s)",
                   location.c_str());
            return -1;
        }
    }
    g_mode = mode;
    return 0;
}

int qx_path_init(const char* app_name, int mode) {
    if (app_name == nullptr) {
        QX_LOG(QX_LOG_ERROR, "qx_path_init", "no appname specified.");
        return -1;
    }
    if (!store(g_app_name, app_name)) return -1;
    std::string folder;
    if (local_home(folder))
        store(g_home, folder + QX_PATH_SEP_STR + kMaker + QX_PATH_SEP_STR + app_name);
    if (special(plat::Folder::ProgramFiles, true, 0755, folder))
        store(g_location, folder + QX_PATH_SEP_STR + kMaker + QX_PATH_SEP_STR + app_name);
    if (qx_path_set_location(mode) != 0) {
        QX_LOG(QX_LOG_ERROR, "qx_path_init", "unable to establish ostrel %s dir.", app_name);
        return -1;
    }
    return 0;
}

int qx_path_set_home_path(const char* name) {
    if (name == nullptr) {
        QX_LOG(QX_LOG_ERROR, "qx_path_set_home_path", "no appname specified.");
        return -1;
    }
    std::string lad;
    if (!local_home(lad)) {
        QX_LOG(QX_LOG_ERROR, "qx_path_set_home_path", "qx_path_to_home failed");
        return -1;
    }
    const std::string maker = lad + QX_PATH_SEP_STR + kMaker;
    if (!store(g_home, maker + QX_PATH_SEP_STR + name) || create_path(maker.c_str()) != 0 ||
        path_tree_init(g_home) != 0) {
        QX_LOG(QX_LOG_ERROR, "qx_path_set_home_path", "path_tree_init/create_path failed");
        return -1;
    }
    return 0;
}

int qx_path_get_mode() { return g_mode; }

bool qx_path_is_wisp_agent() { return g_mode == QX_PATH_MODE_WISP; }

bool qx_is_quixen_app() {
    // Decided once: a call before qx_path_init answers "no" for good.
    static std::once_flag once;
    static bool quixen = false;
    std::call_once(once, [] { quixen = std::strcmp(g_app_name, kQuixen) == 0; });
    return quixen;
}

int qx_path_get_base_dir(char* buffer, size_t size) { return put(buffer, size, base_dir()); }

int qx_path_get_bin_dir(char* buffer, size_t size) { return put(buffer, size, base_dir() + "bin"); }

int qx_path_get_lib_dir(char* buffer, size_t size) { return put(buffer, size, base_dir() + "lib"); }

int qx_path_get_l10n_dir(char* buffer, size_t size) {
    return put(buffer, size, base_dir() + "l10n");
}

int qx_path_get_bin_file(const char* name, char* buffer, size_t size) {
    return put_with_file(base_dir() + "bin", name, buffer, size);
}

int qx_path_get_lib_file(const char* name, char* buffer, size_t size) {
    return put_with_file(base_dir() + "lib", name, buffer, size);
}

int qx_path_get_home_dir(char* buffer, size_t size) {
    return put(buffer, size, std::string(g_home) + QX_PATH_SEP_STR);
}

int qx_path_get_log_dir(char* buffer, size_t size) {
    return put(buffer, size, std::string(g_home) + QX_PATH_SEP_STR + "log");
}

int qx_path_get_log_file(const char* name, char* buffer, size_t size) {
    return put_with_file(std::string(g_home) + QX_PATH_SEP_STR + "log", name, buffer, size);
}

int qx_path_get_location_dir(char* buffer, size_t size) {
    return put(buffer, size, std::string(g_location) + QX_PATH_SEP_STR);
}

int qx_path_in_location(const char* path) {
    // An empty location (before set-up) would be found in every path.
    if (path == nullptr || g_location[0] == '\0') return -1;
    return std::strstr(path, g_location) != nullptr ? 0 : -1;
}

int qx_path_to_home(char* buffer, size_t size) {
    std::string folder;
    if (buffer == nullptr || size < 1 || !local_home(folder)) return -1;
    return put(buffer, size, folder);
}

int qx_path_get_appdata(char* buffer, size_t size) {
    std::string folder;
    if (buffer == nullptr || size < 1 || !special(plat::Folder::RoamingAppData, true, 0700, folder))
        return -1;
    return put(buffer, size, folder);
}

int qx_path_get_common_appdata(char* buffer, size_t size) {
    std::string folder;
    if (buffer == nullptr || size < 1 || !special(plat::Folder::CommonAppData, false, 0, folder))
        return -1;
    return put(buffer, size, folder);
}

int qx_path_get_program_files(char* buffer, size_t size) {
    std::string folder;
    if (buffer == nullptr || size < 1 || !special(plat::Folder::ProgramFiles, true, 0755, folder))
        return -1;
    return put(buffer, size, folder);
}

int qx_path_get_temp_dir(char* buffer, size_t size) {
    std::string folder;
    if (buffer == nullptr || size < 1 || !temp_dir(folder)) return -1;
    return put(buffer, size, folder);
}

int qx_path_get_wisp_agent_dir(char* buffer, size_t size) {
    std::string folder;
    if (buffer == nullptr || size < 1 || !temp_dir(folder)) return -1;
    // The temporary folder already ends in the separator, so this doubles it.
    folder += QX_PATH_SEP_STR "WispAgent";
    if (!plat::ensure_private_dir(folder)) {
        qx_save_last_error();
        return -1;
    }
    return put(buffer, size, folder);
}

int qx_path_get_temp_file(char* buffer, size_t size) {
    std::string folder;
    if (buffer == nullptr || size < 1 || !temp_dir(folder)) return -1;
    std::string name = folder + "tmzXXXXXX.tmp";
    if (name.size() + 1 > size) return put(buffer, size, name);
    int fd = mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        qx_save_last_error();
        return -1;
    }
    close(fd);
    return put(buffer, size, name);
}

int qx_path_join(char* destination, size_t size, const char* folder, const char* file) {
    if (destination == nullptr || folder == nullptr) return -1;
    std::string path = folder;
    if (file != nullptr) path += std::string(QX_PATH_SEP_STR) + file;
    return put(destination, size, path);
}

int qx_path_dirname(const char* path, char* buffer, size_t size) {
    if (path == nullptr) return -1;
    const char* sep = std::strrchr(path, QX_PATH_SEP);
    if (sep == nullptr) return -1;
    return put(buffer, size, std::string(path, sep));
}

int qx_path_get_file(const char* path, char* buffer, size_t size) {
    if (path == nullptr) return -1;
    const char* sep = std::strrchr(path, QX_PATH_SEP);
    return put(buffer, size, sep == nullptr ? path : sep + 1);
}

int qx_path_get_current_dir(char* buffer, size_t size) {
    if (buffer == nullptr || size < 1) return -1;
    char cwd[QX_PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        qx_save_last_error();
        return -1;
    }
    return put(buffer, size, cwd);
}

int qx_path_set_current_dir(const char* path) {
    if (path == nullptr) return -1;
    if (chdir(path) != 0) {
        qx_save_last_error();
        return -1;
    }
    return 0;
}

int qx_path_is_absolute(const char* path) {
    if (path == nullptr || path[0] != QX_PATH_SEP) return 0;
    // No ".." component may climb out of the place the path names.
    const char* p = path;
    while (*p != '\0') {
        const char* end = std::strchr(p, QX_PATH_SEP);
        size_t len = end == nullptr ? std::strlen(p) : static_cast<size_t>(end - p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return 0;
        if (end == nullptr) break;
        p = end + 1;
    }
    return 1;
}
