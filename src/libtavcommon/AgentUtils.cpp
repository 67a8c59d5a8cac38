// Process-wide agent services; see AgentUtils.h.
#include "libtavcommon/AgentUtils.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "libcommon/qx_child.h"
#include "libcommon/qx_errors.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommon/qx_process.h"
#include "libcommon/qx_string.h"
#include "libcommoncpp/StringUtils.h"
#include "libcommoncpp/UserSession.h"
#include "libtavcommon/ConfigData.h"
#include "libtavcommon/PathMacros.h"
#include "libtavcommon/StoragePath.h"
#include "libtavcommon/Zip.h"
#include "platform/folders.h"

namespace {

bool g_server_trusted = true;
bool g_stealth_wisp_agent = false;
bool g_elevated_posture = false;

// The prefix of every global named object of the product.
const char kGlobalPrefix[] = "Global\\{c74c645c-02de-410c-9810-6d58819b9146-";

int setting(int key) {
    ConfigData config;
    int value = 0;
    config.GetConfigData(key, &value);
    return value;
}

}  // namespace

bool IsServerTrusted() { return g_server_trusted; }
void SetServerTrusted(bool trusted) { g_server_trusted = trusted; }
bool IsStealthWispAgent() { return g_stealth_wisp_agent; }
void SetStealthWispAgent(bool stealth) { g_stealth_wisp_agent = stealth; }
bool IsElevatedPosture() { return g_elevated_posture; }
void SetElevatedPosture(bool elevated) { g_elevated_posture = elevated; }

bool IsStealthMode() {
    bool on = setting(kCfgStealthMode) == 1;
    if (on) QX_LOG(QX_LOG_TRACE, "IsStealthMode", "Stealth mode is on");
    return on;
}

bool IsStealthWithNotification() {
    ConfigData config;
    int value = 0;
    if (config.GetConfigData(kCfgStealthWithNotification, &value) == -1) {
        QX_LOG(QX_LOG_ERROR, "IsStealthWithNotification",
               "Error reading the tag stealth with notification from the profile");
        return false;
    }
    bool on = value == 1 && IsStealthMode();
    if (on) QX_LOG(QX_LOG_TRACE, "IsStealthWithNotification", "Stealth with notification  is enabled");
    return on;
}

bool IsRescanButtonEnabled() { return setting(kCfgEnableRescanButton) == 1; }

bool IsUACDisabled() {
    bool on = setting(kCfgDisableUAC) == 1;
    if (on) QX_LOG(QX_LOG_INFO, "IsUACDisabled", "Disable the use of UAC incase of admin users.");
    return on;
}

std::string GetPublicKey() {
    ConfigData config;
    std::string key;
    config.GetConfigData(kCfgPublicKey, &key);
    if (key.empty()) return key;
    return "-----BEGIN PUBLIC KEY-----\n" + key + "\n-----END PUBLIC KEY-----\n";
}

void DisableLUASMode() {
    std::string path = StoragePath::GetLUASModeFilePath();
    // The logs folder is root's; the file is written without following a link.
    int fd = path.empty() ? -1
                          : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        QX_LOG(QX_LOG_VERBOSE, "DisableLUASMode", "LUAS: Error while writting to file");
        return;
    }
    static const char kLine[] = "ASMode=0";
    ssize_t n = write(fd, kLine, sizeof kLine - 1);
    (void)n;
    close(fd);
}

bool IsLUASModeEnabled() {
    std::string text;
    if (qx_file_read_regular(StoragePath::GetLUASModeFilePath().c_str(), 64 * 1024, false, text) != QX_READ_OK) {
        QX_LOG(QX_LOG_VERBOSE, "IsLUASModeEnabled", "LUAS: Could not open LUAS config mode file");
        return true;
    }
    return text.substr(0, text.find('\n')) != "ASMode=0";
}

// ---- starting a program as the logged-on user ----

namespace {

// What the environment block of a user's token holds here: the account's own
// variables, the session's runtime folder, and the few machine-wide ones.
std::vector<std::string> user_environment(const plat::Token& token) {
    const plat::Credentials& c = token.creds;
    std::vector<std::string> env;
    std::string shell = "/bin/sh";
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(c.uid, &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_shell && *pw.pw_shell)
        shell = pw.pw_shell;
    env.push_back("HOME=" + c.home);
    env.push_back("USER=" + c.user);
    env.push_back("LOGNAME=" + c.user);
    env.push_back("SHELL=" + shell);
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    std::string runtime;
    struct stat st;
    if (plat::under_root("/run/user/" + std::to_string(c.uid), runtime) && lstat(runtime.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == c.uid) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        std::string bus = runtime + "/bus";
        if (lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == c.uid)
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
    }
    if (!token.session.empty()) env.push_back("XDG_SESSION_ID=" + token.session);
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_NUMERIC", "LC_TIME",
                             "LC_COLLATE", "LC_MONETARY", "TZ", "LUKOVA_ROOT"})
        if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
}

}  // namespace

int LaunchProcessAsUser(const char* program, const char* arguments, const char* signer, uint32_t* pid) {
    static const char* fn = "LaunchProcessAsUser";
    if (!program || !*program) return -1;
    int fd = -1;
    if (signer && (fd = qx_child::open_verified(program, signer)) < 0) return -2;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) close(fd);
        }
    } closer{fd};

    std::vector<std::string> argv{program};
    if (arguments) {
        std::vector<char> line(arguments, arguments + strlen(arguments) + 1);
        char* parts[254];
        int count = 0;
        qx_str_tokenize(line.data(), &count, parts, 254);
        for (int i = 0; i < count; ++i) argv.emplace_back(parts[i]);
    }

    std::string user;
    if (GetCurrentUserName(user) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Couldn't get the current logged in user");
        return -1;
    }
    plat::Token* raw = nullptr;
    if (GetUserToken(&raw) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to get user token");
        return -1;
    }
    std::unique_ptr<plat::Token> token(raw);
    for (const char16_t* privilege : {u"SeAssignPrimaryTokenPrivilege", u"SeRestorePrivilege", u"SeBackupPrivilege"})
        if (SetPrivileges(privilege) != 0)
            QX_LOG(QX_LOG_WARN, fn, "Failed to set required token privileges");
    const std::vector<std::string> env = user_environment(*token);

    // No descriptor of ours goes to the user's process, the standard three
    // included: the service's are its journal stream.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    qx_child::Spec spec;
    spec.exec_fd = fd;
    spec.path = program;
    spec.argv = argv;
    spec.env = &env;
    spec.creds = &token->creds;
    spec.new_session = true;
    spec.stdio[0] = spec.stdio[1] = spec.stdio[2] = null;
    pid_t child = 0;
    int err = null < 0 ? errno : qx_child::spawn(spec, &child);
    if (null >= 0) close(null);
    if (err != 0) {
        qx_set_last_error(err);
        QX_LOG(QX_LOG_ERROR, fn, "Error while calling CreateProcessAsUser %0x", static_cast<unsigned>(err));
        return -1;
    }
    if (pid) *pid = static_cast<uint32_t>(child);
    return 0;
}

// ---- the wisp agent's logs ----

bool SaveWispAgentLogs(std::string& path, bool profile) {
    path = ExpandPathMacros(profile ? "$USER_PROFILE" QX_PATH_SEP_STR "WispAgentLogs.zip"
                                    : "$USER_PROFILE" QX_PATH_SEP_STR "Desktop" QX_PATH_SEP_STR
                                      "WispAgentLogs.zip");
    if (path.empty()) return false;
    return ZipFolder(StoragePath::GetWispAgentLogsPath(), path, "") == 0;
}

int tav_log_init(uint32_t eventlog_mask, uint32_t file_mask, const char* file_path,
                 const char* app_name) {
    int trace = setting(kCfgLogTrace);
    if (trace == 0) {
        eventlog_mask &= ~uint32_t(QX_LOG_TRACE | QX_LOG_VERBOSE);
        file_mask &= ~uint32_t(QX_LOG_TRACE | QX_LOG_VERBOSE);
    } else if (trace == 1) {
        eventlog_mask &= ~uint32_t(QX_LOG_VERBOSE);
        file_mask &= ~uint32_t(QX_LOG_VERBOSE);
    }
    int rc = qx_log_init_with_levels(eventlog_mask, file_mask, 0, file_path, nullptr, app_name);
    if (rc < 0) return rc;

    // Megabytes to bytes in 64 bits: a shift in 32 bits would wrap for large
    // settings. The logger counts in 32 bits, so the size stops below 4 GiB.
    const uint64_t kMaxMiB = 4095;
    uint64_t mib = static_cast<uint64_t>(setting(kCfgLogFileSize));
    if (mib > kMaxMiB) {
        QX_LOG(QX_LOG_WARN, "tav_log_init", "LogFileSize %llu MiB is above %llu MiB, using %llu MiB",
               static_cast<unsigned long long>(mib), static_cast<unsigned long long>(kMaxMiB),
               static_cast<unsigned long long>(kMaxMiB));
        mib = kMaxMiB;
    }
    qx_log_set_max_file_size(static_cast<uint32_t>(mib << 20));

    QX_LOG(QX_LOG_INFO, "tav_log_init", "hello");
    QX_LOG(QX_LOG_INFO, "tav_log_init", "version %s", LUKOVA_PRODUCT_VERSION);
    return 0;
}

int tav_log_init_callback(uint32_t callback_mask, int (*callback)(uint32_t level, const char* text)) {
    if (qx_log_init() < 0) return -3;
    if (qx_log_set_callback_level(callback_mask) != 0 || qx_log_set_callback(callback) != 0) {
        qx_log_free();
        return -3;
    }
    return 0;
}

namespace {
bool g_redirecting = false;
}

int tav_log_redirect(uint32_t level, const char* text) {
    if (g_redirecting || text == nullptr) return 0;
    g_redirecting = true;
    qx_log(level, 1, __FILE__, "tav_log_redirect", __LINE__, "%s", text);
    g_redirecting = false;
    return 0;
}

int GetPackageName(std::string& name) {
    char buffer[255];
    int64_t parent = qx_get_parent_pid();
    if (parent <= 0 || qx_get_process_name(static_cast<uint32_t>(parent), buffer, sizeof buffer) != 0) {
        QX_LOG(QX_LOG_ERROR, "GetPackageName", "Could not retrieve package name.");
        return -1;
    }
    name = buffer;
    return 0;
}

int GetKovaDiscoveryAttr(std::string& host, std::string& session_id, std::string& port) {
    const char* fn = "GetKovaDiscoveryAttr";
    std::string package;
    if (GetPackageName(package) != 0) return -1;
    std::list<std::string> parts;
    SplitString(package, parts, "_");
    if (parts.size() != 4) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid package name. Could not retrieve Kova discovery attributes.");
        return -8;
    }
    auto it = parts.begin();
    ++it;
    const std::string& host_part = *it++;
    const std::string& port_part = *it++;
    const std::string& last = *it;
    if (last.size() < 26) {
        QX_LOG(QX_LOG_ERROR, fn, "Invalid Session ID %s", last.c_str());
        return -8;
    }
    session_id = last.substr(0, 22);
    if (!port_part.empty() && qx_str_is_digits(port_part.c_str()) != 1) {
        QX_LOG(QX_LOG_ERROR, fn, "Port is not of type numeric");
        return -8;
    }
    port = port_part;
    host = host_part;
    QX_LOG(QX_LOG_INFO, fn, "Kova Discovery attributes - FQDN(%s), Port(%s), Session ID(%s)",
           host.c_str(), port.c_str(), session_id.c_str());
    return 0;
}

CFirstInstance::CFirstInstance(bool* first_instance, const char* suffix) {
    bool scratch = false;
    bool& first = first_instance != nullptr ? *first_instance : scratch;
    first = false;

    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        QX_LOG(QX_LOG_WARN, "CFirstInstance::CFirstInstance", "Unable to get process name.");
        return;
    }
    std::string image(exe, static_cast<size_t>(n));
    image = image.substr(image.rfind('/') + 1);
    if (suffix != nullptr) image += suffix;
    m_name = std::string(kGlobalPrefix) + image + "}";

    // Root's guards lie in the root-only folder of named objects, another
    // user's in that user's own runtime folder: no other account can take
    // a guard first and keep the program from starting.
    std::string folder;
    bool root = geteuid() == 0;
    if (!(root ? plat::folder_path(plat::Folder::KernelObjects, folder) : plat::user_temp_dir(folder))) {
        first = true;
        return;
    }
    if (root) plat::make_dirs(folder, 0755);
    std::string file = m_name.substr(std::strlen("Global\\"));
    for (char& c : file)
        if (c == '/' || c == '\\') c = '_';
    std::string path = folder + "/" + file + ".lock";

    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        // As with a mutex that cannot be made: only a refusal means "not first".
        first = errno != EACCES && errno != ELOOP && errno != EPERM;
        return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another process holds it; the handle is kept as the Windows guard keeps its.
        m_fd = fd;
        return;
    }
    m_fd = fd;
    first = true;
}

CFirstInstance::~CFirstInstance() {
    if (m_fd >= 0) close(m_fd);
}
