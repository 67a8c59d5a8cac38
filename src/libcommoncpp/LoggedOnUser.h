// The person at the desktop, found from the running processes alone: the
// first process, preferring the desktop shell "explorer.exe", that runs as
// the user of the interactive log-on it belongs to.
//
// A process qualifies when its log-in recorded a login uid (PAM does so for
// console, graphical and remote log-ons; services started by the system have
// none) and it still runs as that user. Processes are named by the base name
// of their executable and walked in pid order. A process "handle" is a pidfd.
#pragma once

#include "platform/identity.h"

// The interactive user's credentials (closed by the caller), or null.
plat::Token* GetLoggedOnUserToken(int forPrimaryUse, int explorerOnly);
plat::Token* GetLoggedOnUserPrimaryToken();
// The process's credentials when it qualifies, else null.
plat::Token* GetInteractiveProcessToken(int processFd, int forPrimaryUse);

// Tests on SID texts: "S-1-5-4" (interactive), "S-1-2-0" (local) and the
// logon SIDs "S-1-5-5-x-y".
bool IsInteractiveSid(const char* sid);
bool IsLocalSid(const char* sid);
bool IsLogonSid(const char* sid);

bool EnablePrivilege(const std::u16string& privilege);

// The calling thread acts with the token's credentials; the cookie (a handle
// to the thread) ends it. Null on failure.
plat::Handle* SetThreadUserToken(plat::Token* token);
plat::Handle* ImpersonateLoggedOnUserOnThread();
void VX_StopLoggedOnUserImpersonation(plat::Handle* cookie);
// The same, with the duplicated token as the cookie.
plat::Handle* VX_ImpersonateLoggedOnUserEx();
void VX_TerminateUserImpersonationEx(plat::Handle* cookie);

void CloseHandleIfSet(plat::Handle* handle);

// The interactive user's account name, empty when none is found.
std::string GetLoggedOnUserName();
// The account name of the process's user, empty on any failure.
std::string GetProcessUserName(int processFd);
