// The interactive user's session, acting as that user, the process-wide
// locale text, a counting recursive lock and four path helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/identity.h"

// ---- The interactive user ---------------------------------------------------

// The first active user session in the platform's order: 0, or -3 when the
// sessions cannot be listed or none is active.
int getFirstActiveSession(uint32_t* sessionId);
// 0; -1 no active session; -3 the user name could not be had (the name is
// then left as it was).
int GetCurrentUserName(std::string& userName);
// GetCurrentUserName's result; on 0 *loggedOn tells whether the name is
// non-empty.
int IsUserLoggedOn(bool* loggedOn);
// The active session's user's credentials, closed by the caller with
// plat::close_handle. 0, or -1.
int GetUserToken(plat::Token** token);
// The calling thread acts as the active session's user until it calls
// plat::revert_to_self. 0, or -1.
int ImpersonateUser();
// Enables a privilege (by its Windows name) in the process's credentials; one
// that is not held counts as enabled. 0, or -1.
int SetPrivileges(const std::u16string& privilege);

// ---- Locale -------------------------------------------------------------------

void SetLULocale(const std::string& locale);
std::string GetLULocale();
// The system's default language and country in lower case, "de-de" for
// instance, the language alone when there is no country, "en-us" when the
// system names none.
void getLangCode(std::string& out);
std::string GetDefaultLocale();

// ---- Lock -----------------------------------------------------------------------

// A recursive lock that counts its holds. Only the holding thread's calls
// change it: Unlock from a thread that holds nothing does nothing and returns
// 0, like Unlock of a free lock.
class CManualLock {
public:
    explicit CManualLock(unsigned spinCount = 0);
    virtual ~CManualLock();
    CManualLock(const CManualLock&) = delete;
    CManualLock& operator=(const CManualLock&) = delete;

    void Lock();
    bool TryLock();
    // The holds that remain.
    int Unlock();

private:
    std::recursive_mutex m_section;
    int m_holds = 0;
    std::atomic<std::thread::id> m_owner{};
};

// ---- Paths ----------------------------------------------------------------------

// directory + separator + fileName; std::invalid_argument ("directory file")
// when it does not fit a path.
std::string JoinPath(const std::string& fileName, const std::string& directory);
// At the last separator; a path without one leaves both outputs as they were.
void SplitPath(const std::string& path, std::string& directory, std::string& fileName);
// The text before the last separator; std::invalid_argument (the path) when
// there is none or it does not fit.
std::string GetDirectoryPart(const std::string& path);
// A new empty file with a unique name in the temporary folder;
// std::runtime_error when it cannot be made.
std::string GetTempFilePath();
// A new empty folder, private to the user, in the temporary folder;
// std::runtime_error when it cannot be made.
std::string CreateTempFolder();
