// The product family's runtime library, as the agent imports it.
#pragma once

#include <cstdint>

typedef int32_t LU_STATUSCODE;

#define LU_STATUS_SUCCESS ((LU_STATUSCODE)0)
#define LU_STATUS_BUFFER_TOO_SMALL ((LU_STATUSCODE)-9992)
#define LU_STATUS_INVALID_PARAMETER ((LU_STATUSCODE)-9993)
#define LU_STATUS_FILE_ERROR ((LU_STATUSCODE)-9994)

#define LURUNTIME_EXPORT __attribute__((visibility("default")))

// SHA-256 of files.
class LURUNTIME_EXPORT CSha256HashManagerImpl {
public:
    // The process-wide manager.
    static CSha256HashManagerImpl* AcquireInstance();

    // The 32-byte SHA-256 digest of the file's contents at the UTF-16 path.
    // LU_STATUS_SUCCESS; LU_STATUS_BUFFER_TOO_SMALL when size is below 32;
    // LU_STATUS_INVALID_PARAMETER for a null path or buffer, or flags other
    // than 0; LU_STATUS_FILE_ERROR when the file cannot be opened or read.
    LU_STATUSCODE GetHashSHA256(const char16_t* path, unsigned char* hash, uint32_t size, uint32_t flags);

private:
    CSha256HashManagerImpl() = default;
};
