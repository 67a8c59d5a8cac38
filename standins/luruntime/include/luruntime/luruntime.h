// The product family's runtime library, as the agent imports it.
#pragma once

#include <cstdint>
#include <string>

typedef int32_t LU_STATUSCODE;

#define LU_STATUS_SUCCESS ((LU_STATUSCODE)0)
#define LU_STATUS_BUFFER_TOO_SMALL ((LU_STATUSCODE)-9992)
#define LU_STATUS_INVALID_PARAMETER ((LU_STATUSCODE)-9993)
#define LU_STATUS_FILE_ERROR ((LU_STATUSCODE)-9994)

#define LURUNTIME_EXPORT __attribute__((visibility("default")))

// The device identifier: a stable text per machine, asked for in two steps
// (the size, then the text).
//
// The identifier is the SHA-256 of the machine id ($LUKOVA_ROOT/etc/machine-id,
// else $LUKOVA_ROOT/var/lib/dbus/machine-id) in upper-case hexadecimal. A
// fixture file (the path in LUKOVA_LURUNTIME_FIXTURE) can set it and the
// answers, as "key=value" lines:
//   udid=<text>              the identifier
//   udid_size_status=<n>     the answer to a call without a big enough buffer
//   udid_status=<n>          the answer to a call with one
class LURUNTIME_EXPORT CDeviceInfo {
public:
    CDeviceInfo();
    ~CDeviceInfo();

    // LU_STATUS_BUFFER_TOO_SMALL, with size set to the UTF-16 units needed
    // (terminator included), when buffer is null or size is below that;
    // LU_STATUS_SUCCESS with the terminated identifier in buffer; or
    // LU_STATUS_FILE_ERROR when the machine has no identifier.
    LU_STATUSCODE GetUDID(char16_t*& buffer, uint32_t& size);

private:
    std::u16string m_udid;
    bool m_have = false;
};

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
