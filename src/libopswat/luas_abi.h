// The exports of the assessment library luas.dll. Products and patches pass
// as the bytes of their "CPROD" and "CPATCH" forms; lists pass as an array of
// pointers, each to a block of a u32 byte count and that many bytes of one
// form. An array the library hands out is given back with ReleaseMem.
#pragma once

#include <cstdint>

// Results besides 0 and the library's own codes.
constexpr int32_t kLuasAdapterFailed = -9999;  // the adapter itself failed
constexpr int32_t kLuasBufferTooSmall = -9993;  // the library wrote the size it needs
constexpr int32_t kLuasNotSupported = -9992;    // the loaded library lacks the operation

extern "C" {
// The program's logging function, handed to the library.
typedef void (*LuasLogFunction)(uint32_t level, uint8_t sensitive, const char* file, const char* function, int line,
                                const char* format, ...);

typedef int32_t (*LuasGetAllProducts_fn)(int32_t* count, uint8_t*** records, uint32_t category);
typedef int32_t (*LuasReleaseMem_fn)(int32_t count, uint8_t*** records);
// The buffer receives a zero-terminated text.
typedef int32_t (*LuasGetID_fn)(const char* id, int32_t length, int32_t kind, int32_t* size, char* buffer);
typedef int32_t (*LuasGetLUASVersion_fn)(int32_t* size, char* buffer);
// *state 1 means enabled.
typedef int32_t (*LuasGetState_fn)(const uint8_t* product, int32_t length, int32_t* state);
typedef int32_t (*LuasSetState_fn)(const uint8_t* product, int32_t length, int32_t enable);
typedef int32_t (*LuasUpdate_fn)(const uint8_t* product, int32_t length);
typedef int32_t (*LuasInitializeLogger_fn)(LuasLogFunction log);
typedef int32_t (*LuasGetMissingPatches_fn)(const uint8_t* product, int32_t length, int32_t* count,
                                            uint8_t*** records);
typedef int32_t (*LuasInstallMissingPatches_fn)(const uint8_t* product, int32_t length, int32_t count,
                                                uint8_t** records);
}
