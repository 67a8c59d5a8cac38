// The registry helper API: open keys, read typed values, count sub-keys and
// values, create keys and write values, and delete values and keys, each
// below a predefined root key by a UTF-8 key path ("SOFTWARE\Vendor", no root
// name). Results are booleans with the data in output arguments; failures of
// the registry's calls become one readable text in RegLastError, which is
// also logged (debug level, under the operation's name).
//
// A text that is not UTF-8 reaches no key: the call it is meant for fails
// with ERROR_INVALID_PARAMETER (87) instead of acting on the root key.
//
// Key deletion depends on the operating system's version as the machine
// presents it (platform/os_version.h): NT 4.0 and NT 5.x delete keys and
// trees, the 9x family deletes keys without sub-keys, and every other system,
// NT 6.0 and later included, deletes no keys at all. Values are deleted on
// every system.
//
// No locks: RegLastError and the two version caches are plain process-wide
// state for one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry.h"

struct RegLastErrorState {
    int32_t code = 0;
    std::string text;
};
extern RegLastErrorState RegLastError;

// The status when the current user's root key cannot be opened.
constexpr int32_t REG_STATUS_NO_CURRENT_USER = 57005;

// 0 when the key is open (the caller closes it with plat::reg::close_key);
// otherwise the status of the last attempt, or REG_STATUS_NO_CURRENT_USER.
// The probe names a value (UTF-16) that must exist in the key; it may be null.
// A key that is not found is looked for again in the 32-bit and then the
// 64-bit view, except on Windows 2000.
int32_t REG_OpenTheRegistryKey(HKEY root, std::string path, HKEY* key, bool writeAccess, const char16_t* probe);

// The value's type, its name ("String", "DWORD", ..., "Unknown Type") and its
// data size in bytes.
bool REG_GetDataType(HKEY root, std::string path, std::string valueName, uint32_t* type, std::string* typeName,
                     uint32_t* size);

// Typed readers. A value of another type sets RegLastError (code -1 and a
// text naming the type wanted) without logging.
bool REG_GetDWORD(HKEY root, std::string path, std::string valueName, uint32_t* value);
// REG_SZ or REG_EXPAND_SZ of at most 255 characters; an expandable string
// comes with its %NAME% references replaced from the environment (an unknown
// name stays as written). An expansion longer than 32,767 UTF-16 units fails.
bool REG_GetString(HKEY root, std::string path, std::string valueName, std::string* value);
// As REG_GetString, for a key whose "SystemComponent" value is 0.
bool REG_GetSubKeyString(HKEY root, std::string path, std::string valueName, std::string* value);
// A REG_BINARY value's bytes.
bool REG_GetBinary_BYTE(HKEY root, std::string path, std::string valueName, std::string* bytes);
bool REG_GetBinary(HKEY root, std::string path, std::string valueName, std::string* bytes);
// A REG_BINARY value that holds a number in decimal ASCII (leading white
// space, a sign, digits up to the first other character; none gives 0).
// False, with RegLastError untouched, for a number outside the signed 32-bit
// range.
bool REG_GetBinary_LONG(HKEY root, std::string path, std::string valueName, int32_t* value);

bool REG_GetSubKeyCount(HKEY root, std::string path, uint32_t* count);
bool REG_GetValueCount(HKEY root, std::string path, uint32_t* count);
// Whether the key (path, or path\subKey for a non-empty subKey) opens for
// reading; the result and *exists say the same.
bool REG_IsSubKeyExists(HKEY root, std::string path, std::string subKey, bool* exists);

// Writers: create the key and every missing key on its path, then write.
bool REG_SaveKey(HKEY root, std::string path);
bool REG_SaveDWORD(HKEY root, std::string path, std::string valueName, uint32_t value);
// REG_SZ: the UTF-16 text with its terminator.
bool REG_SaveString(HKEY root, std::string path, std::string valueName, std::string value);
bool REG_SaveBinary_BYTE(HKEY root, std::string path, std::string valueName, std::string bytes);
bool REG_SaveBinary(HKEY root, std::string path, std::string valueName, std::string bytes);
// REG_BINARY holding the number's decimal ASCII, without a terminator.
bool REG_SaveBinary_LONG(HKEY root, std::string path, std::string valueName, int32_t value);

// One of the five root key names, whole and in this letter case.
bool REG_GetHiveFromName(std::string name, HKEY* root);

// False (outputs untouched) while the code is 0 and the text empty.
bool REG_GetLastError(int32_t* code, std::string* text);
void REG_ClearLastError();

// "The API <call> had an error, the error number is: [ <n> ] The string
// returned was: <the system's text, or "NULL message">".
void FormatApiError(uint32_t error, std::string call, std::string* text);

// Opens the key and, with a value name, makes sure the value exists.
int32_t OpenKeyCheckValue(HKEY root, const std::u16string& path, uint32_t access, HKEY* key, const char16_t* value);

// ---- deletion -----------------------------------------------------------------

struct OSVersionCacheState {
    int32_t code = 0;         // 32 Win32s, 95, 98, 351 NT 3.51, 40 NT 4, 2000 NT 5.x, else 0
    std::string version;      // "major.minor"
    std::string build;
    bool lookupFailed = false;
};
extern OSVersionCacheState OSVersionCache;

struct ShellVersionCacheState {
    std::string version;      // "major.minor" of the shell library
    bool lookupFailed = false;
};
extern ShellVersionCacheState ShellVersionCache;

bool REG_DeleteValue(HKEY root, std::string path, std::string valueName);
bool REG_DeleteEmptyKey(HKEY root, std::string path);
bool REG_DeleteKey(HKEY root, std::string path);

bool GetOS();
bool IsOSSupported();
bool GetShellVersion();
// The version text compared as text with "4.71": 4.72 and 6.0 pass, 4.71 and
// 10.0 do not.
bool IsShellVersionAbove471();
// Deletes the key and two levels of sub-keys below it.
bool DeleteEnumKeys(HKEY root, std::string path);
bool DeleteKeyLoop(HKEY root, HKEY key, std::string path);
