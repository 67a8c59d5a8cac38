// Read-only registry access of the procedural library, by one text path, and
// whether a service runs. Results: 0 success or "yes", -1 failure or "no".
//
// A path is the hive name, the keys and the value name, separated by "\":
// "HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Version". A leading "\" is allowed; the
// hive is one of HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and
// HKEY_USERS in full (letter case aside). The text after the last "\" is the
// value name, and a path that ends in "\" names the key's default value. The
// text after the hive name may be 254 characters long; a longer one names
// nothing (it is refused, never cut to a path that may name something else).
//
// The view: 1 is the 32-bit view; any other value the 64-bit view when the
// system is 64-bit. Keys are opened for reading only. A value is read into a
// buffer of QX_REG_DATA_MAX bytes; larger data counts as unreadable.
//
// Texts are UTF-8 (the system code page) and UTF-16 towards the registry,
// both converted strictly: a path or a stored string that does not convert
// reads as missing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/registry.h"

struct qx_list;

enum : uint32_t { QX_REG_VIEW_32 = 1 };
constexpr size_t QX_REG_DATA_MAX = 2048;

// Opens the key part below the hive for reading in the view, and logs which
// view it checks. The caller closes *key with plat::reg::close_key.
int reg_open_key(HKEY hive, const char* key_part, HKEY* key, uint32_t view);

// The whole path, value part included, opens as a key.
int qx_reg_key_exists(const char* path, uint32_t view);
// The key opens and the value can be read.
int qx_reg_value_exists(const char* path, uint32_t view);
// Either of the two; a null path logs "Improper inputs".
int qx_reg_exists(const char* path, uint32_t view);

// The value's type number (plat::reg::REG_ numbers) into *type.
int qx_reg_get_value_type(const char* path, uint32_t* type, uint32_t view);
// "none", "string" (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ), "binary", "dword"
// (REG_DWORD and its big-endian twin), "qword", and an empty text for any
// other type; cut to the buffer. -1 for a null buffer or a size below 1.
int qx_reg_get_value_type_name(const char* path, char* buffer, size_t size, uint32_t view);
// The data as stored; for the string types a zero byte follows it when it is
// shorter than the buffer. -1 also when the data does not fit the buffer.
int qx_reg_get_value_raw(const char* path, void* buffer, size_t size, uint32_t view);
// The value as text: a string type up to its first terminator (a multi-string
// gives its first string), REG_DWORD as "%lu", a big-endian DWORD byte-swapped
// and then "%lu", REG_QWORD as "%llu", any other type an empty text. -1 for a
// size outside 1 to QX_REG_DATA_MAX, a text that does not fit, or a number
// with fewer bytes than its type holds. An existing string value without data
// reads as an empty text.
int qx_reg_get_value_string(const char* path, char* buffer, size_t size, uint32_t view);
// A REG_DWORD, or a big-endian DWORD byte-swapped; -1 for other types and for
// data shorter than four bytes.
int qx_reg_get_value_dword(const char* path, uint32_t* value, uint32_t view);

// The names of the sub-keys of the key that the whole path names, each
// allocated with qx_strdup, in the order the registry lists them (names over
// 254 characters are left out); null when the key cannot be opened or has no
// sub-keys. The caller frees the names and the list (qx_list_free with qx_free).
qx_list* qx_reg_enum_subkeys(const char* path, uint32_t view);

// 0 when the service manager reports the service as running.
int qx_service_is_running(const char* name);
