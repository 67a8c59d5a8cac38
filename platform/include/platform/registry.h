// The registry in its Linux form: one SQLite store of keys and values.
//
// Keys form a tree under two stored roots, HKEY_LOCAL_MACHINE and HKEY_USERS;
// the other predefined keys are views of them: HKEY_CLASSES_ROOT is
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes, HKEY_CURRENT_CONFIG is
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Hardware Profiles\Current and
// HKEY_CURRENT_USER is HKEY_USERS\<SID of the calling thread's effective uid>
// (user_sid), resolved at every use, so an impersonating thread sees the hive
// of the user it acts as.
//
// Names of keys and values are compared without case (every UTF-16 unit
// upper-cased on its own, as the registry does) and kept as they were first
// written. Value data is stored byte for byte as the caller gives it; string
// values hold UTF-16LE with their terminator, as Windows stores them.
//
// Views: on a 64-bit system the 32-bit view, which is the default of this
// library (it is the 32-bit process of the Windows product), sees
// HKEY_LOCAL_MACHINE\SOFTWARE\... under HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node;
// KEY_WOW64_64KEY turns that off, KEY_WOW64_32KEY asks for it. A key opened
// from an opened key keeps the view of its parent unless a flag says otherwise.
//
// The store is $LUKOVA_ROOT/var/lib/lukova/registry.db (store_path). It is
// opened without following links and only when it and its folder are owned by
// root or by the process's user and writable by nobody else. A store that does
// not exist yet is an empty registry; the first write creates it (0644 in a
// 0755 folder). Reading is open to everyone who can read the file; writing
// needs a store the process may write and a calling thread whose effective uid
// is root or the store's owner (else ERROR_ACCESS_DENIED, as for a standard
// user on the machine's keys). Every statement binds its names and data as
// parameters. All functions may be called from any thread.
//
// Results are the system's status codes (ERROR_SUCCESS and the ERROR_ values
// below).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct HKEY__;
using HKEY = HKEY__*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u)))

namespace plat::reg {

enum : int32_t {
    ERROR_SUCCESS = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_BAD_PATHNAME = 161,
    ERROR_MORE_DATA = 234,
    ERROR_NO_MORE_ITEMS = 259,
    ERROR_BADDB = 1009,
    ERROR_CANTREAD = 1012,
    ERROR_CANTWRITE = 1013,
    ERROR_KEY_DELETED = 1018,
    ERROR_NO_UNICODE_TRANSLATION = 1113,
};

// Value types.
enum : uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_DWORD_BIG_ENDIAN = 5,
    REG_LINK = 6,
    REG_MULTI_SZ = 7,
    REG_RESOURCE_LIST = 8,
    REG_QWORD = 11,
};

// Access rights and view flags.
enum : uint32_t {
    KEY_QUERY_VALUE = 0x0001,
    KEY_SET_VALUE = 0x0002,
    KEY_CREATE_SUB_KEY = 0x0004,
    KEY_ENUMERATE_SUB_KEYS = 0x0008,
    KEY_NOTIFY = 0x0010,
    KEY_CREATE_LINK = 0x0020,
    KEY_WOW64_64KEY = 0x0100,
    KEY_WOW64_32KEY = 0x0200,
    KEY_DELETE = 0x00010000,
    KEY_READ = 0x00020019,
    KEY_WRITE = 0x00020006,
    KEY_ALL_ACCESS = 0x000F003F,
};

// Longest key name (one path component) in UTF-16 units.
constexpr size_t kMaxKeyName = 255;

// The store's file.
bool store_path(std::string& out);

// "S-1-5-18" for root (the system account), "S-1-22-1-<uid>" for any other
// uid: the name of the user's key under HKEY_USERS.
std::string user_sid(uid_t uid);

// Opens the key below parent (a predefined or an opened key); an empty sub
// opens parent itself once more. Path components are separated by "\"; one
// trailing "\" is allowed, an empty component elsewhere is ERROR_BAD_PATHNAME.
// Asking for any write right needs the right to write (see above).
int32_t open_key(HKEY parent, std::u16string_view sub, uint32_t access, HKEY* out);

// The calling thread's user key (HKEY_USERS\<its SID>); ERROR_FILE_NOT_FOUND
// while that key does not exist.
int32_t open_current_user(uint32_t access, HKEY* out);

// Opens the key, creating it and every missing key on its path. *created
// (may be null) tells whether the key itself was made.
int32_t create_key(HKEY parent, std::u16string_view sub, uint32_t access, HKEY* out, bool* created);

// Closing a predefined key succeeds and does nothing.
int32_t close_key(HKEY key);

// The value's type and data; an empty name is the key's default value. With a
// null data only *type and *size are filled (either may be null). When *size
// is below the data's size: ERROR_MORE_DATA, with *size set to that size.
int32_t query_value(HKEY key, std::u16string_view name, uint32_t* type, uint8_t* data,
                    uint32_t* size);

// Needs KEY_SET_VALUE on the handle.
int32_t set_value(HKEY key, std::u16string_view name, uint32_t type, const uint8_t* data,
                  uint32_t size);
int32_t delete_value(HKEY key, std::u16string_view name);

// Counts of the key's sub-keys and values (either pointer may be null).
int32_t query_info(HKEY key, uint32_t* subkeys, uint32_t* values);

// The sub-key or value at the index, in the order of their upper-cased names;
// ERROR_NO_MORE_ITEMS past the end.
int32_t enum_key(HKEY key, uint32_t index, std::u16string* name);
int32_t enum_value(HKEY key, uint32_t index, std::u16string* name, uint32_t* type,
                   std::vector<uint8_t>* data);

// Deletes the key below parent with its values; a key that has sub-keys is
// refused with ERROR_ACCESS_DENIED, and so is a predefined key itself.
int32_t delete_key(HKEY parent, std::u16string_view sub);

// The shell library's deletions: the key with all its sub-keys and values;
// and the key only when it has neither sub-keys nor values (else
// ERROR_ACCESS_DENIED).
int32_t shell_delete_key(HKEY parent, std::u16string_view sub);
int32_t shell_delete_empty_key(HKEY parent, std::u16string_view sub);

// The shell library's version record.
struct DllVersionInfo {
    uint32_t cbSize;
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformID;
};
static_assert(sizeof(DllVersionInfo) == 20);

// The version of the shell library whose deletions these are (6.0); 0, or a
// negative result (E_INVALIDARG) when the record's size field is not 20.
int32_t shell_dll_get_version(DllVersionInfo* info);

// The system's message for a status: its text in English with the line end
// "\r\n", as the system's message table has it; false for a status without a
// message.
bool system_message(uint32_t status, std::u16string& out);

}  // namespace plat::reg
