// The automatic-update level as APT's periodic settings in our drop-in.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "platform/folders.h"
#include "platform/update_agent.h"

namespace plat::upd {
namespace {

constexpr const char* kFolder = "/etc/apt/apt.conf.d";
constexpr const char* kFile = "99lukova-auto-updates";
constexpr const char* kLists = "APT::Periodic::Update-Package-Lists";
constexpr const char* kDownload = "APT::Periodic::Download-Upgradeable-Packages";
constexpr const char* kUpgrade = "APT::Periodic::Unattended-Upgrade";
constexpr size_t kMaxFile = 64 * 1024;
constexpr const char* kAptConfig = "/usr/bin/apt-config";

bool folder(std::string& out)
{
    std::string prefix;
    if (!root_prefix(prefix))
        return false;
    out = prefix + kFolder;
    return true;
}

// Up to kMaxFile of what fd gives, read to its end (a writer is never left
// blocked on a full pipe).
std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && text.size() < kMaxFile)
            text.append(buf, static_cast<size_t>(n));
    return text;
}

// The values of `Name "value";` lines, the only form we write and the form
// apt-config dumps; comments and anything else are passed over.
std::map<std::string, std::string> parse_values(const std::string& text)
{
    std::map<std::string, std::string> values;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        size_t a = line.find_first_not_of(" \t");
        if (a == std::string::npos || line.compare(a, 2, "//") == 0 || line[a] == '#')
            continue;
        size_t q1 = line.find('"', a);
        size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
        if (q2 == std::string::npos)
            continue;
        std::string name = line.substr(a, line.find_last_not_of(" \t", q1 - 1) + 1 - a);
        values[name] = line.substr(q1 + 1, q2 - q1 - 1);
    }
    return values;
}

std::map<std::string, std::string> read_values(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text = read_all(fd);
    close(fd);
    return parse_values(text);
}

// The periodic settings as APT itself ends up with them from every file of
// the machine root's configuration (a distribution's own, such as
// 20auto-upgrades, and ours, read last); false when apt-config cannot say.
bool effective_values(const std::string& prefix, std::map<std::string, std::string>& values)
{
    if (prefix.find_first_of("\"\n") != std::string::npos || access(kAptConfig, X_OK) != 0)
        return false;
    // APT's configuration root, handed over as a file apt-config reads first.
    int made = memfd_create("apt-config", MFD_CLOEXEC);
    int config = made < 0 ? -1 : fcntl(made, F_DUPFD_CLOEXEC, 10);
    if (made >= 0)
        close(made);
    int out[2] = {-1, -1};
    const std::string text = "Dir \"" + prefix + "/\";\n";
    if (config < 0 || write(config, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        pipe2(out, O_CLOEXEC) != 0) {
        if (config >= 0)
            close(config);
        return false;
    }
    const char* argv[] = {kAptConfig, "dump", "APT::Periodic", nullptr};
    const char* envp[] = {"APT_CONFIG=/proc/self/fd/3", "LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, config, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kAptConfig, &actions, nullptr, const_cast<char* const*>(argv),
                         const_cast<char* const*>(envp));
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(config);
    std::string dump = rc == 0 ? read_all(out[0]) : std::string();
    close(out[0]);
    if (rc != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    values = parse_values(dump);
    return true;
}

// An interval of days, "0" (or nothing) off; APT reads anything else as on.
bool on(const std::map<std::string, std::string>& values, const char* key)
{
    auto it = values.find(key);
    return it != values.end() && !it->second.empty() && it->second != "0";
}

int level_of(const std::map<std::string, std::string>& values)
{
    if (on(values, kUpgrade))
        return kScheduledInstallation;
    if (on(values, kDownload))
        return kNotifyBeforeInstallation;
    if (on(values, kLists))
        return kNotifyBeforeDownload;
    if (values.count(kLists) || values.count(kDownload) || values.count(kUpgrade))
        return kDisabled;
    return kNotConfigured;
}

std::string text_of(int level)
{
    auto flag = [](bool b) { return b ? "\"1\";\n" : "\"0\";\n"; };
    return "// Automatic updates, written by the posture agent: level " + std::to_string(level) +
           " (1 disabled, 2 lists updated, 3 upgrades downloaded, 4 upgrades installed).\n" + kLists + " " +
           flag(level >= kNotifyBeforeDownload) + kDownload + " " + flag(level >= kNotifyBeforeInstallation) +
           kUpgrade + " " + flag(level >= kScheduledInstallation);
}

}  // namespace

std::string autoUpdateSettingsPath()
{
    std::string dir;
    return folder(dir) ? dir + "/" + kFile : std::string();
}

hresult AutoUpdates::notificationLevel(int& level) const
{
    level = level_;
    return kOk;
}

hresult AutoUpdates::setNotificationLevel(int level)
{
    if (level < kDisabled || level > kScheduledInstallation)
        return kInvalidArg;
    level_ = level;
    return kOk;
}

hresult AutoUpdates::readOnly(bool& readOnly) const
{
    std::string dir;
    if (!folder(dir))
        return kFail;
    struct stat st;
    std::string path = dir + "/" + kFile;
    readOnly = faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0 ||
               (lstat(path.c_str(), &st) == 0 && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0);
    return kOk;
}

hresult AutoUpdates::save()
{
    if (level_ < kDisabled)
        return kOk;  // nothing was set: nothing to write
    std::string dir;
    if (!folder(dir))
        return kFail;
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return errno == EACCES || errno == EROFS ? kAccessDenied : kFail;
    // Written beside it and renamed over it: APT never reads half a file.
    std::string temp = std::string(".") + kFile + ".new";
    unlinkat(dfd, temp.c_str(), 0);
    int fd = openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int e = errno;
        close(dfd);
        return e == EACCES || e == EROFS ? kAccessDenied : kFail;
    }
    std::string text = text_of(level_);
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && renameat(dfd, temp.c_str(), dfd, kFile) == 0;
    if (!ok)
        unlinkat(dfd, temp.c_str(), 0);
    close(dfd);
    return ok ? kOk : kFail;
}

hresult AutoUpdates::refresh()
{
    std::string prefix, path = autoUpdateSettingsPath();
    if (path.empty() || !root_prefix(prefix))
        return kFail;
    std::map<std::string, std::string> values;
    if (!effective_values(prefix, values))
        values = read_values(path);
    level_ = level_of(values);
    return kOk;
}

}  // namespace plat::upd
