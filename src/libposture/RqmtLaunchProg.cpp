#include "libposture/RqmtLaunchProg.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "libcommon/qx_child.h"
#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_process.h"
#include "libcommon/qx_sysinfo.h"
#include "libcommoncpp/DigitalSignatureInfo.h"
#include "libcommoncpp/FileVersionInfo.h"
#include "libcommoncpp/StringUtils.h"
#include "libposture/RemediationResult.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/ConfigData.h"
#include "libtavcommon/PathMacros.h"
#include "libtavcommon/modRegistry_Adv.h"

namespace {

const char kTrustRoot[] = "SYSTEM\\CurrentControlSet\\Services\\ZOVAgentStub";

// Both view flags first, then the 64-bit and the 32-bit view, each only
// while the key is not found.
int32_t openTrustKey(const std::string& path, HKEY* key)
{
    static const uint32_t tries[] = {0x20319, 0x20119, 0x20219};
    std::u16string wide = Utf8ToWide(path);
    if (wide.empty()) return plat::reg::ERROR_INVALID_PARAMETER;
    int32_t rc = plat::reg::ERROR_FILE_NOT_FOUND;
    for (uint32_t access : tries) {
        rc = plat::reg::open_key(HKEY_LOCAL_MACHINE, wide, access, key);
        if (rc != plat::reg::ERROR_FILE_NOT_FOUND) break;
    }
    return rc;
}

// The file's field that a FileVersionInfo value names; false for a name
// outside the twelve.
bool versionField(const FileVersionInfo& info, const std::string& name, std::string& out)
{
    if (name == "ProductName") out = info.GetProductName();
    else if (name == "CompanyName") out = info.GetCompanyName();
    else if (name == "FileDescription") out = info.GetFileDescription();
    else if (name == "FileVersion") out = info.GetFileVersion();
    else if (name == "InternalName") out = info.GetInternalName();
    else if (name == "LegalCopyright") out = info.GetLegalCopyright();
    else if (name == "OriginalFileName") out = info.GetOriginalFileName();
    else if (name == "ProductVersion") out = info.GetProductVersion();
    else if (name == "Comments") out = info.GetComments();
    else if (name == "LegalTrademarks") out = info.GetLegalTrademarks();
    else if (name == "PrivateBuild") out = info.GetPrivateBuild();
    else if (name == "SpecialBuild") out = info.GetSpecialBuild();
    else return false;
    return true;
}

const char* truth(bool b) { return b ? "true" : "false"; }

// A program that runs with root's rights must be one that only root can
// change: the file and every folder above it owned by root and writable by
// nobody else (a sticky folder keeps others from replacing root's entries).
// The real path, free of links, is what is checked and then started.
bool rootOnlyFile(const std::string& path, std::string& real)
{
    if (path.empty() || path[0] != '/') return false;
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) return false;
    real = buffer;
    struct stat st;
    if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
        return false;
    for (std::string dir = real; dir.size() > 1;) {
        dir = dir.substr(0, dir.find_last_of('/'));
        if (dir.empty()) dir = "/";
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
        if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    }
    return true;
}

}  // namespace

RqmtLaunchProg::RqmtLaunchProg() : Rqmt(RQMT_LAUNCH_PROG) {}

RqmtLaunchProg::~RqmtLaunchProg() = default;

int RqmtLaunchProg::getRemProcModuleInfo(int& module, std::string& info)
{
    if (qx_is_admin() != 0) {
        module = RQMT_MODULE_ELEVATED;
        info.clear();
        for (const Command* cmd : cmds)
            info += "<cmd_info><file_path>" + cmd->fileroot + cmd->filepath + "</file_path><param>" +
                    cmd->fileparams + "</param></cmd_info>";
    } else {
        module = RQMT_MODULE_POSTURE;
    }
    return 0;
}

void RqmtLaunchProg::resetRemediation() {}

std::string RqmtLaunchProg::remInstMandatory() { return "rem_inst_mandatory_launch"; }

std::string RqmtLaunchProg::remInstOptional() { return "rem_inst_optional_launch"; }

std::string RqmtLaunchProg::remInstManual() { return "rem_inst_auto_launch_prog"; }

int RqmtLaunchProg::doRemediate()
{
    static const char* fn = "RqmtLaunchProg::doRemediate";
    int r = REM_GENERIC_FAILURE;
    if (cmds.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "CMD list empty.");
        return r;
    }
    for (Command* cmd : cmds) {
        std::string root = cmd->fileroot;
        std::string path = cmd->filepath;
        std::string params = cmd->fileparams;

        std::string key = GetPublicKey();
        if (!key.empty()) {
            std::string parts[4] = {std::to_string(cmd->id), root, path, params};
            for (std::string& p : parts) Trim(p);
            std::string data = parts[0] + "?" + parts[1] + "?" + parts[2] + "?" + parts[3];
            QX_LOG_SENSITIVE(QX_LOG_INFO, fn, "Processed CMD data %s.", data.c_str());
            unsigned char digest[64] = {};
            unsigned length = sizeof digest;
            if (data.size() > INT_MAX ||
                qx_hash_get_oneshot(1, data.data(), static_cast<int>(data.size()), digest, &length, 1) != 0) {
                QX_LOG(QX_LOG_ERROR, fn, "LPR Hash failed.");
                return REM_GENERIC_FAILURE;
            }
            const auto* sign = reinterpret_cast<const unsigned char*>(cmd->sign.data());
            if (qx_rsa_verify_oneshot_openssl(1, digest, length, sign, static_cast<unsigned>(cmd->sign.size()),
                                              key.c_str()) != 0) {
                QX_LOG(QX_LOG_ERROR, fn, "Sign verification failed.");
                return REM_GENERIC_FAILURE;
            }
            QX_LOG(QX_LOG_INFO, fn, "Sign verification succeeded.");
        } else {
            QX_LOG(QX_LOG_INFO, fn,
                   "Publickey from configuration is empty. Probably Old Kova, no need to verify RSA signature.");
        }

        if (path.empty()) {
            r = REM_FILE_PATH_EMPTY;
            continue;
        }
        std::string full = root + path;
        QX_LOG(QX_LOG_TRACE, fn, "Launching program %s", full.c_str());
        // Asked of the child table, which tells the program it started from a
        // later process that has its pid.
        if (cmd->launchedPid != 0 &&
            qx_child::state(static_cast<pid_t>(cmd->launchedPid)) == qx_child::State::Running)
            continue;
        unsigned pid = 0;
        int rc = LaunchProgram(full, params, pid);
        if (rc == 0 && pid != 0) {
            cmd->launchedPid = pid;
            r = REM_SUCCESS;
            continue;
        }
        cmd->launchedPid = 0;
        return rc == -2 ? REM_FILE_NOT_SIGNED : rc == -3 ? REM_NOT_QUALIFIED : REM_FILE_NOT_FOUND;
    }
    return r;
}

int RqmtLaunchProg::LaunchProgram(std::string path, std::string params, unsigned& pid)
{
    static const char* fn = "RqmtLaunchProg::LaunchProgram";
    ConfigData config;
    config.GetConfigData(kCfgSignatureCheck, &signatureCheck);

    std::string resolved = ExpandPathMacros(path);
    if (resolved.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "Failed to resolve the requested path %s", path.c_str());
    } else {
        // With root's rights only a file that no one else may change starts,
        // by the real path that the checks below look at.
        if (geteuid() == 0) {
            std::string real;
            if (resolved[0] == '/' && access(resolved.c_str(), F_OK) != 0) {
                pid = 0;
                QX_LOG(QX_LOG_ERROR, fn, "Failed to launch %s", resolved.c_str());
                return -1;
            }
            if (!rootOnlyFile(resolved, real)) {
                pid = 0;
                QX_LOG(QX_LOG_ERROR, fn,
                       "The requested file to launch: %s is not an absolute path to a file that only root may change",
                       resolved.c_str());
                return -3;
            }
            resolved = real;
        }
        if (signatureCheck != 0) {
            if (!IsFileTrusted(resolved)) {
                pid = 0;
                QX_LOG(QX_LOG_DEBUG, fn, "The requested file to launch: %s is not signed", resolved.c_str());
                return -2;
            }
            if (IsLoggedOnUserAdmin() != 3 && !IsFileQualified(resolved)) {
                pid = 0;
                QX_LOG(QX_LOG_DEBUG, fn, "The requested file to launch: %s is not qualified in registry",
                       resolved.c_str());
                return -3;
            }
        }
        QX_LOG(QX_LOG_DEBUG, fn, "path requested: %s, resolved path: %s", path.c_str(), resolved.c_str());
    }
    pid = resolved.empty() ? 0 : qx_launch_process_with_args(resolved.c_str(), params.c_str(), nullptr);
    if (pid != 0) {
        QX_LOG(QX_LOG_DEBUG, fn, "Successfully launched %s,  Process ID is %d", resolved.c_str(), static_cast<int>(pid));
        return 0;
    }
    QX_LOG(QX_LOG_ERROR, fn, "Failed to launch %s", resolved.c_str());
    return -1;
}

bool RqmtLaunchProg::IsFileQualified(const std::string& path)
{
    static const char* fn = "RqmtLaunchProg::IsFileQualified";
    DigitalSignatureInfo signer(path);
    if (signer.VerifyTrust() != 0) return false;

    HKEY root = nullptr;
    if (openTrustKey(kTrustRoot, &root) != plat::reg::ERROR_SUCCESS) {
        QX_LOG(QX_LOG_DEBUG, fn, "No registry configuration for requested file, use default values");
        std::string cn = signer.GetSubjectAttribute("2.5.4.3");
        return !cn.empty() && EqualsNoCase(cn, QX_MAKER_SIGNER) == 0;
    }
    uint32_t count = 0;
    if (!REG_GetSubKeyCount(HKEY_LOCAL_MACHINE, kTrustRoot, &count) || count == 0) {
        plat::reg::close_key(root);
        return false;
    }
    bool qualified = false;
    for (uint32_t i = 0; i <= count; ++i) {
        std::u16string wide;
        int32_t rc = plat::reg::enum_key(root, i, &wide);
        if (rc == plat::reg::ERROR_NO_MORE_ITEMS) break;
        if (rc != plat::reg::ERROR_SUCCESS) continue;
        std::string name = WideToUtf8(wide);
        if (name.find("Trust") == std::string::npos) continue;
        std::string entryPath = std::string(kTrustRoot) + "\\" + name;
        HKEY entry = nullptr;
        if (openTrustKey(entryPath, &entry) != plat::reg::ERROR_SUCCESS) continue;
        qualified = isFileQualifiedInRegistry(path, signer, entryPath, entry);
        plat::reg::close_key(entry);
        if (qualified) break;
    }
    plat::reg::close_key(root);
    return qualified;
}

bool RqmtLaunchProg::isFileQualifiedInRegistry(const std::string& path, DigitalSignatureInfo& signer,
                                               std::string entryKeyPath, HKEY)
{
    std::string certPath = entryKeyPath + "\\Certificate";
    HKEY cert = nullptr;
    if (openTrustKey(certPath, &cert) != plat::reg::ERROR_SUCCESS) return false;
    bool matches = doesCertInfoMatchRegInfo(signer, certPath, cert);
    plat::reg::close_key(cert);
    if (!matches) return false;

    std::string versionPath = entryKeyPath + "\\FileVersionInfo";
    HKEY version = nullptr;
    bool answer = true;  // the certificate alone qualifies
    if (openTrustKey(versionPath, &version) == plat::reg::ERROR_SUCCESS) {
        answer = doesFileVersionInfoMatchRegInfo(path, versionPath, version);
        plat::reg::close_key(version);
    }
    QX_LOG(QX_LOG_DEBUG, "RqmtLaunchProg::isFileQualifiedInRegistry",
           "Requested file qualified in registry for launch: (%s)", truth(answer));
    return answer;
}

bool RqmtLaunchProg::doesCertInfoMatchRegInfo(DigitalSignatureInfo& signer, std::string certKeyPath, HKEY certKey)
{
    static const char* fn = "RqmtLaunchProg::doesCertInfoMatchRegInfo";
    bool m = false;
    uint32_t count = 0;
    if (!REG_GetValueCount(HKEY_LOCAL_MACHINE, certKeyPath, &count) || count == 0) return false;
    for (uint32_t i = 0; i <= count; ++i) {
        std::u16string wide;
        int32_t rc = plat::reg::enum_value(certKey, i, &wide, nullptr, nullptr);
        if (rc == plat::reg::ERROR_NO_MORE_ITEMS) break;
        if (rc != plat::reg::ERROR_SUCCESS || wide.empty()) continue;
        std::string name = WideToUtf8(wide);
        std::string v;
        if (!REG_GetString(HKEY_LOCAL_MACHINE, certKeyPath, name, &v) || v.empty()) {
            if (m) continue;
            break;
        }
        std::string c = signer.GetSubjectAttribute(name);
        QX_LOG(QX_LOG_DEBUG, fn, "For cert-fieldname (%s), cert-value: (%s), registry-value: (%s)", name.c_str(),
               c.c_str(), v.c_str());
        m = EqualsNoCase(c, v) == 0;
        if (!m) break;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "Signature info on file matches info in registry: (%s)", truth(m));
    return m;
}

bool RqmtLaunchProg::doesFileVersionInfoMatchRegInfo(const std::string& path, std::string versionKeyPath,
                                                     HKEY versionKey)
{
    static const char* fn = "RqmtLaunchProg::doesFileVersionInfoMatchRegInfo";
    bool m = true;
    FileVersionInfo info;
    if (!info.Create(path)) return true;
    uint32_t count = 0;
    if (!REG_GetValueCount(HKEY_LOCAL_MACHINE, versionKeyPath, &count) || count == 0) return true;
    for (uint32_t i = 0; i <= count; ++i) {
        std::u16string wide;
        uint32_t type = 0;
        int32_t rc = plat::reg::enum_value(versionKey, i, &wide, &type, nullptr);
        if (rc == plat::reg::ERROR_NO_MORE_ITEMS) break;
        if (rc != plat::reg::ERROR_SUCCESS || wide.empty() || type != plat::reg::REG_SZ) continue;
        std::string name = WideToUtf8(wide);
        std::string v;
        if (!REG_GetString(HKEY_LOCAL_MACHINE, versionKeyPath, name, &v) || v.empty()) {
            if (m) continue;
            break;
        }
        m = false;
        std::string f;
        if (!versionField(info, name, f)) {
            m = true;
            continue;
        }
        QX_LOG(QX_LOG_DEBUG, fn, "For fileverinfo-fieldname (%s), fileverinfo-value: (%s), registry-value: (%s)",
               name.c_str(), f.c_str(), v.c_str());
        m = f.find(v) != std::string::npos;
        if (!m) break;
    }
    QX_LOG(QX_LOG_DEBUG, fn, "file version info matches info in registry: (%s)", truth(m));
    return m;
}
