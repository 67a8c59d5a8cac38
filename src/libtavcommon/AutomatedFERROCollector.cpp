#include "libtavcommon/AutomatedFERROCollector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "libcommon/qx_child.h"
#include "libcommon/qx_crash.h"
#include "libcommon/qx_errors.h"
#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "libcommon/qx_process.h"
#include "libtavcommon/CommandExec.h"
#include "libtavcommon/ConfigData.h"
#include "libtavcommon/FerroBundleCore.h"
#include "libtavcommon/StoragePath.h"

namespace {

constexpr int kBundlesDisabled = -11;
const char kToolName[] = "ferrocli.exe";

int rollover_count(const char* fn) {
    ConfigData config;
    int value = 0;
    if (config.GetConfigData(kCfgFerroCount, &value) == -1)
        QX_LOG(QX_LOG_ERROR, fn, "Error reading the Ferro rollover count param from config");
    return value;
}

bool local_now(struct tm* out) {
    time_t now = time(nullptr);
    return now != static_cast<time_t>(-1) && localtime_r(&now, out) != nullptr;
}

}  // namespace

CAutomatedFERROCollector::CAutomatedFERROCollector(int moduleType)
    : m_rollover(rollover_count("CAutomatedFERROCollector::CAutomatedFERROCollector")), m_moduleType(moduleType) {}

int CAutomatedFERROCollector::generateIfEnabled() {
    if (!isEnabled()) return kBundlesDisabled;
    return generateFERRO();
}

int CAutomatedFERROCollector::generateWithAddons(const std::list<FerroAddon>& addons) {
    if (!isEnabled()) return kBundlesDisabled;
    for (const FerroAddon& addon : addons) executeAddon(addon);
    return generateFERRO();
}

int CAutomatedFERROCollector::generateFERRO() {
    const char* fn = "CAutomatedFERROCollector::generateFERRO";
    std::string stamp;
    GetLocalTimeText(stamp, 1);
    const std::string bundle = StoragePath::GetKovaPosturePath() + QX_PATH_SEP_STR + ferro_core::kBundlePrefix +
                               stamp + ".zip";
    int count = 0;
    if (GetExistingFerroCount(&count) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Unable to retrieve existing ferro count");
        return QX_ERR_GENERAL;
    }
    for (; count >= m_rollover; --count)
        if (RemoveOldestBundle() != 0) return QX_ERR_GENERAL;

    // Started hidden, only when the maker's signature checks on the very file
    // that then runs, and not waited for (the process-wide child table
    // collects it when it ends).
    const std::string tool = StoragePath::GetFerroPathWithFileName(m_moduleType, kToolName);
    const char* args[] = {"-dst", bundle.c_str()};
    const uint32_t pid = qx_launch_process_return_pid(tool.c_str(), 2, args, QX_MAKER_SIGNER, 1);
    if (pid == 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to launch process FerroCLI");
        return QX_ERR_GENERAL;
    }
    QX_LOG(QX_LOG_INFO, fn, "launched FerroCLI %d", static_cast<int>(pid));
    return 0;
}

int CAutomatedFERROCollector::executeAddon(const FerroAddon& addon) {
    const char* fn = "CAutomatedFERROCollector::executeAddon";
    if (addon.kind == 1) {
        QX_LOG(QX_LOG_TRACE, fn, "API Result for %s is not-supported", addon.commandLine.c_str());
        return QX_ERR_GENERAL;
    }
    if (addon.kind != 0) return 0;

    std::string output;
    int rc = CCommandExec::Execute(addon.commandLine.c_str(), output);
    if (rc != 0) {
        QX_LOG(QX_LOG_INFO, fn, "CommandShell:Execute Result of %s is status %d ", addon.commandLine.c_str(), rc);
        return rc;
    }

    // The program's file name: the command line up to its first blank, after
    // its last separator (so the log's name can hold no separator).
    std::string program = addon.commandLine.substr(0, addon.commandLine.find(' '));
    size_t sep = program.rfind(QX_PATH_SEP);
    if (sep != std::string::npos) program = program.substr(sep + 1);
    std::string stamp;
    GetLocalTimeText(stamp, 1);
    const std::string log = StoragePath::GetKovaPosturePath() + QX_PATH_SEP_STR + "FerroAddon_" + program + stamp +
                            ".log";

    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        qx_save_last_error();
        QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "Failed to open Ferro Addon log file");
        return QX_ERR_GENERAL;
    }
    const std::string text = addon.commandLine + "\n" + output + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            qx_save_last_error();
            close(fd);
            QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "Failed to write to Ferro Addon log file ");
            return QX_ERR_GENERAL;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return 0;
}

int CAutomatedFERROCollector::collectOnCrash() {
    CAutomatedFERROCollector collector(kStorageModuleLibraryFolder);
    return collector.generateIfEnabled();
}

void CAutomatedFERROCollector::armCrashPath() {
    const int rollover = rollover_count("CAutomatedFERROCollector::armCrashPath");
    const std::string folder = StoragePath::GetKovaPosturePath();
    const std::string tool = StoragePath::GetFerroPathWithFileName(kStorageModuleLibraryFolder, kToolName);
    // Kept open for the process's life; a tool that does not check is never run.
    static int tool_fd = -1;
    if (tool_fd >= 0) close(tool_fd);
    tool_fd = rollover > 0 ? qx_child::open_verified(tool.c_str(), QX_MAKER_SIGNER) : -1;
    struct tm local {};
    const long offset = local_now(&local) ? local.tm_gmtoff : 0;
    ferro_core::arm_crash_path(folder.c_str(), rollover, tool_fd, tool.c_str(), offset);
    qx_crash_set_bundle_step(ferro_core::crash_step);
}

int GetExistingFerroCount(int* count) {
    int scratch = 0;
    int& n = count != nullptr ? *count : scratch;
    n = 0;
    const std::string folder = StoragePath::GetKovaPosturePath();
    if (folder.empty() || ferro_core::count_bundles(folder.c_str(), &n) != 0) {
        qx_save_last_error();
        QX_LOG_LAST_ERROR(QX_LOG_ERROR, "GetExistingFerroCount", "Unable to access AutoFerroBundle Folder");
        return QX_ERR_GENERAL;
    }
    return 0;
}

int RemoveOldestBundle() {
    const char* fn = "RemoveOldestBundle";
    const std::string folder = StoragePath::GetKovaPosturePath();
    std::vector<char> path(QX_PATH_MAX, '\0');
    int rc = folder.empty() ? -1 : ferro_core::remove_oldest_bundle(folder.c_str(), path.data(), path.size());
    if (rc == -1) {
        qx_save_last_error();
        QX_LOG_LAST_ERROR(QX_LOG_ERROR, fn, "Unable to access AutoFerroBundle Folder");
        return QX_ERR_GENERAL;
    }
    if (rc != 0) {
        qx_save_last_error();
        char error[256];
        qx_last_strerror(error, sizeof error);
        QX_LOG(QX_LOG_ERROR, fn, "Failed to remove Ferro file %s qx_file_delete failed with: %s", path.data(), error);
        return QX_ERR_GENERAL;
    }
    return 0;
}

void GetLocalTimeText(std::string& out, int format) {
    out.clear();
    struct tm local {};
    if (!local_now(&local)) return;
    if (format == 1) {
        char stamp[11];
        ferro_core::format_stamp(local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, stamp);
        out = stamp;
        return;
    }
    char text[64];
    if (asctime_r(&local, text) != nullptr) out = text;
}
