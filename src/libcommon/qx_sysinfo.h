// Account, operating-system, time and sleep questions of the procedural library.
// Results: 0 success or "yes", -1 failure or "no", unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// --- Account -------------------------------------------------------------

// 0 when the calling thread's effective credentials are an administrator's:
// effective uid 0, or the "sudo" or "wheel" group among the thread's groups
// (effective gid and supplementary groups). Each thread has its own
// credentials, so an impersonating thread is judged by the user it acts as.
int qx_is_admin();

// 0 when the process runs as the system account: the real uid of the calling
// thread is 0 (impersonation changes the effective ids only).
int qx_is_local_system();

// The calling thread's user name (of its effective uid). *size holds the
// buffer's size; on success it becomes the length with the terminator. When
// the buffer is too small, *size becomes the size needed and the result is -1.
int qx_get_user_name(char* buffer, uint32_t* size);

// --- Operating system ----------------------------------------------------

struct qx_os_info {
    char name[255];          // "Windows 7", ...; empty when no name applies
    char service_pack[255];  // empty when the machine names none
    char architecture[10];   // "x86", "x64", "ia64" or "unknown"
};

// Fills the record from the kernel's machine name and the version that the
// machine presents (platform/os_version.h); name and service pack stay empty
// when no version can be read. -1 only for a null record.
int qx_get_os_info(qx_os_info* info);

// 1 when the native architecture is x64 or ia64 (resp. x64 only), else 0.
int qx_is_64bit_os();
int qx_is_x64_os();

// Version tests: the answer is computed at the first call and kept; a version
// that cannot be read gives -1 and is asked again at the next call.
int qx_is_win2000();               // NT 5.0
int qx_is_winxp();                 // the name is "Windows XP"
int qx_is_xp_or_later();           // NT 5.1 or later
int qx_is_xp_sp_or_later();        // NT 5.2 or later, or 5.1 with a service pack
int qx_is_vista_or_later_client(); // workstation, NT 6.0 or later
int qx_is_vista();                 // workstation, NT 6.0
int qx_is_win7();                  // workstation, NT 6.1
int qx_is_win7_or_later_client();  // workstation, NT 6.1 or later

// A Linux process sees its files without redirection, so there is nothing to
// turn off: the old value stored is null and both succeed (-1 for a null pointer).
int qx_wow64_disable_redirection(void** old_value);
int qx_wow64_revert_redirection(void* old_value);

// --- Time and sleep ------------------------------------------------------

// The current calendar time in seconds since 1970, low 32 bits.
uint32_t qx_time();

// Local broken-down time of a 64-bit calendar time; -1 for null arguments or
// a time that cannot be converted.
int qx_localtime(const int64_t* time, struct tm* out);

// "Thu Jan  1 00:00:00 1970": the ctime text without its line feed; empty on
// failure. The buffer is the calling thread's own and is reused by its next call.
const char* qx_ctime(int64_t time);

// The local time formatted with a strftime format into a 128-byte buffer of
// the calling thread; null on failure, for an empty text, or when the text
// does not fit in 127 characters.
const char* qx_strftime(int64_t time, const char* format);

// Sleep the given count; -1 when it is below 1, else 0.
int qx_sleep_ms(int milliseconds);
int qx_sleep(int seconds);

// Sleeps the given seconds and returns those not slept: the count minus the
// elapsed whole seconds, a remainder above 500 ms counting as one more
// (an overlong sleep can thus give -1); -1 when the count is below 1.
int qx_sleep_remaining(int seconds);
