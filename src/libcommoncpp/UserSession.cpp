#include "libcommoncpp/UserSession.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "platform/folders.h"
#include "platform/sessions.h"

namespace {

unsigned last_error() { return static_cast<unsigned>(errno); }

}  // namespace

// ---- The interactive user ---------------------------------------------------

int getFirstActiveSession(uint32_t* sessionId)
{
    std::vector<plat::Session> sessions;
    if (!plat::list_sessions(sessions)) {
        QX_LOG(QX_LOG_ERROR, "getFirstActiveSession", "WTSEnumerateSessions returned an error: %0x", last_error());
        return -3;
    }
    QX_LOG(QX_LOG_TRACE, "getFirstActiveSession", "Number of sessions enumerated: %u",
           static_cast<unsigned>(sessions.size()));
    for (size_t i = 0; i < sessions.size(); ++i) {
        uint32_t state;
        if (!plat::query_session_state(sessions[i].id, state)) {
            QX_LOG(QX_LOG_ERROR, "getFirstActiveSession", "WTSQuerySessionInformation returned an error: %0x",
                   last_error());
            continue;
        }
        QX_LOG(QX_LOG_TRACE, "getFirstActiveSession",
               "Session: Index: %u, ID: %u, direct state: %u, indirect state: %u", static_cast<unsigned>(i),
               sessions[i].id, sessions[i].state, state);
        if (state == plat::SESSION_ACTIVE) {
            if (sessionId)
                *sessionId = sessions[i].id;
            return 0;
        }
    }
    return -3;
}

int GetCurrentUserName(std::string& userName)
{
    uint32_t id;
    if (getFirstActiveSession(&id) != 0) {
        QX_LOG(QX_LOG_ERROR, "GetCurrentUserName", "Failed to find an active session.");
        return -1;
    }
    std::string user;
    uid_t uid;
    if (!plat::query_session_user(id, user, uid))
        return -3;
    userName = user;
    QX_LOG(QX_LOG_INFO, "GetCurrentUserName", "Username of the currently logged in user is %s", userName.c_str());
    return 0;
}

int IsUserLoggedOn(bool* loggedOn)
{
    std::string name;
    int result = GetCurrentUserName(name);
    if (result == 0 && loggedOn)
        *loggedOn = !name.empty();
    return result;
}

int GetUserToken(plat::Token** token)
{
    if (!token)
        return -1;
    uint32_t id;
    if (getFirstActiveSession(&id) != 0) {
        QX_LOG(QX_LOG_WARN, "GetUserToken", "Failed to find an active session");
        return -1;
    }
    std::string user, session;
    uid_t uid;
    auto t = std::make_unique<plat::Token>();
    if (!plat::query_session_user(id, user, uid, &session) || !plat::credentials_of_uid(uid, t->creds)) {
        QX_LOG(QX_LOG_ERROR, "GetUserToken", "WTSQueryUserToken returned an error: %0x", last_error());
        return -1;
    }
    t->session = session;
    *token = t.release();
    return 0;
}

int ImpersonateUser()
{
    plat::Token* token = nullptr;
    if (GetUserToken(&token) != 0) {
        QX_LOG(QX_LOG_ERROR, "ImpersonateUser", "Failed to get the user token");
        return -1;
    }
    std::unique_ptr<plat::Token> user(token);
    std::unique_ptr<plat::Token> duplicate(new plat::Token(*user));
    if (!plat::impersonate(duplicate->creds)) {
        QX_LOG(QX_LOG_ERROR, "ImpersonateUser", "ImpersonateLoggedOnUser returned an error: %0x", last_error());
        return -1;
    }
    QX_LOG(QX_LOG_TRACE, "ImpersonateUser", "Process is now impersonating user.");
    return 0;
}

int SetPrivileges(const std::u16string& privilege)
{
    switch (plat::enable_privilege(privilege)) {
    case plat::PrivilegeResult::Enabled:
        return 0;
    case plat::PrivilegeResult::UnknownName:
        QX_LOG(QX_LOG_ERROR, "SetPrivileges", "LookupPrivilegeValue failed with error %0x", last_error());
        return -1;
    case plat::PrivilegeResult::QueryFailed:
        QX_LOG(QX_LOG_ERROR, "SetPrivileges", "OpenProcessToken failed with error %0x", last_error());
        return -1;
    case plat::PrivilegeResult::AdjustFailed:
        QX_LOG(QX_LOG_ERROR, "SetPrivileges", "AdjustTokenPrivileges failed with error %0x", last_error());
        return -1;
    }
    return -1;
}

// ---- Locale -------------------------------------------------------------------

namespace {

// Written on the loop thread and read by every user-visible text on any
// thread; a std::string cannot be read while it is assigned, hence the lock.
std::mutex g_locale_mutex;
std::string g_locale;

std::string unquote(std::string v)
{
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t'))
        v.pop_back();
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

// LANG of a locale settings file ("LANG=de_DE.UTF-8").
std::string lang_of_file(const char* path)
{
    std::string full;
    if (!plat::under_root(path, full))
        return std::string();
    std::string text;
    if (qx_file_read_regular(full.c_str(), 64 * 1024, false, text, true) != QX_READ_OK)
        return std::string();
    std::istringstream in(text);
    std::string line, lang;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.compare(start, 5, "LANG=") == 0)
            lang = unquote(line.substr(start + 5));
    }
    return lang;
}

// The machine's locale: systemd's setting, then Debian's, then what the
// process was started with.
std::string system_locale()
{
    std::string lang = lang_of_file("/etc/locale.conf");
    if (lang.empty())
        lang = lang_of_file("/etc/default/locale");
    if (lang.empty()) {
        const char* env = std::getenv("LANG");
        lang = env ? env : "";
    }
    return lang;
}

bool letters(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

}  // namespace

void SetLULocale(const std::string& locale)
{
    {
        std::lock_guard<std::mutex> lock(g_locale_mutex);
        g_locale = locale;
    }
    QX_LOG(QX_LOG_INFO, "SetLULocale", "Locale is set to %s.", locale.c_str());
}

std::string GetLULocale()
{
    std::lock_guard<std::mutex> lock(g_locale_mutex);
    return g_locale;
}

void getLangCode(std::string& out)
{
    out = "en-us";
    std::string name = system_locale();
    // "C" and "POSIX" are the system's built-in default, English.
    std::string base = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || base == "C" || base == "POSIX")
        return;
    size_t sep = base.find('_');
    std::string language = base.substr(0, sep);
    if (!letters(language)) {
        QX_LOG(QX_LOG_ERROR, "getLangCode", "GetLocaleInfo Get Language buffer length err=%d", EINVAL);
        return;
    }
    std::string code = language;
    if (sep != std::string::npos) {
        std::string country = base.substr(sep + 1);
        if (letters(country))
            code += "-" + country;
        else
            QX_LOG(QX_LOG_ERROR, "getLangCode", "GetLocaleInfo Fill location buffer err=%d", EINVAL);
    }
    for (char& c : code)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    out = code;
}

std::string GetDefaultLocale()
{
    std::string code;
    getLangCode(code);
    return code;
}

// ---- Lock -----------------------------------------------------------------------

CManualLock::CManualLock(unsigned) {}

CManualLock::~CManualLock()
{
    while (m_owner.load() == std::this_thread::get_id() && Unlock() > 0) {
    }
}

void CManualLock::Lock()
{
    m_section.lock();
    m_owner.store(std::this_thread::get_id());
    ++m_holds;
}

bool CManualLock::TryLock()
{
    if (!m_section.try_lock())
        return false;
    m_owner.store(std::this_thread::get_id());
    ++m_holds;
    return true;
}

int CManualLock::Unlock()
{
    // Only the holder may touch the count; any other thread holds nothing.
    if (m_owner.load() != std::this_thread::get_id() || m_holds == 0)
        return 0;
    int remaining = --m_holds;
    if (remaining == 0)
        m_owner.store(std::thread::id());
    m_section.unlock();
    return remaining;
}

// ---- Paths ----------------------------------------------------------------------

std::string JoinPath(const std::string& fileName, const std::string& directory)
{
    char path[QX_PATH_MAX];
    if (qx_path_join(path, sizeof path, directory.c_str(), fileName.c_str()) != 0)
        throw std::invalid_argument(directory + " " + fileName);
    return path;
}

void SplitPath(const std::string& path, std::string& directory, std::string& fileName)
{
    size_t sep = path.rfind(QX_PATH_SEP);
    if (sep == std::string::npos)
        return;
    directory = path.substr(0, sep);
    fileName = path.substr(sep + 1);
}

std::string GetDirectoryPart(const std::string& path)
{
    char dir[QX_PATH_MAX];
    if (qx_path_dirname(path.c_str(), dir, sizeof dir) != 0)
        throw std::invalid_argument(path);
    return dir;
}

std::string GetTempFilePath()
{
    char path[QX_PATH_MAX];
    if (qx_path_get_temp_file(path, sizeof path) != 0)
        throw std::runtime_error("coultn't get the temp file path");
    return path;
}

std::string CreateTempFolder()
{
    // Made in one step under a fresh name: no moment at which another
    // process could take the name of a file that was removed to make room.
    char dir[QX_PATH_MAX];
    if (qx_path_get_temp_dir(dir, sizeof dir) != 0)
        throw std::runtime_error("coultn't get the temp file path");
    std::string name = std::string(dir) + "tmzXXXXXX";
    if (name.size() >= QX_PATH_MAX || !mkdtemp(name.data()))
        throw std::runtime_error("coultn't create the temp folder.");
    return name;
}
