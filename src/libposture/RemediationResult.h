// The results of requirement checks and remediations that the remediations,
// the posture engine and the posture state machine exchange. A code with bit
// 25 set is a definite failure that ends the remediation retry loop; the
// failure codes have bit 24 set; 0 and the small positive codes are outcomes
// of a remediation that ran.
#pragma once

#include <string>

enum RemediationResult : int {
    REM_SUCCESS = 0,
    REM_ASYNC_DOWNLOAD = 14,
    REM_UPDATE_LAUNCHED = 23,
    REM_LAUNCHED = 25,
    REM_MESSAGE_ONLY = 30,
    REM_SUCCESS_LUAS = 32,
    REM_GENERIC_FAILURE = 0x1000002,
    REM_WSUS_SEARCH_FAILURE = 0x100000a,
    REM_FILE_NOT_FOUND = 0x3000003,
    REM_NETWORK_ERROR = 0x3000004,
    REM_REQUIRES_ADMIN = 0x3000005,
    REM_MALFORMED_URL = 0x3000006,
    REM_AV_UPDATE_FAILED = 0x3000007,
    REM_AV_UPDATE_NETWORK_ERROR = 0x3000008,
    REM_SAVE_DIALOG_ERROR = 0x3000009,
    REM_FILE_SIZE_MISMATCH = 0x300000b,
    REM_FILE_CREATE_ERROR = 0x300000c,
    REM_FILE_NOT_SIGNED = 0x300000d,
    REM_BLOCKED_BY_UAC = 0x300000f,
    REM_BUFFER_TOO_SMALL = 0x3000010,
    REM_TIMED_OUT = 0x3000011,
    REM_ACCESS_DENIED = 0x3000012,
    REM_NOT_SUPPORTED = 0x3000013,
    REM_METHOD_NOT_SUPPORTED = 0x3000014,
    REM_NOT_IMPLEMENTED = 0x3000015,
    REM_FALSE_RETURNED = 0x3000016,
    REM_NOT_QUALIFIED = 0x3000018,
    REM_NOT_FOUND = 0x300001a,
    REM_LINK_FAILED = 0x300001b,
    REM_UNTRUSTED_NOT_EVALUATED = 0x300001c,
    REM_UNTRUSTED_NOT_REMEDIATED = 0x300001d,
    REM_FILE_PATH_EMPTY = 0x300001f,
    REM_REBOOT_REQUIRED = 0x4000001,
};

constexpr int kRemediationFailureBit = 0x1000000;
constexpr int kRemediationDefiniteFailureBit = 0x2000000;

// The short text for logs; "Default String." for a code without one.
std::string remediationResultText(int code);
// The message shown to the user, through the message catalogue in the current
// user-interface locale; "Unable to remediate particular requirement." (in
// the catalogue's words) for a code without one.
std::string remediationResultMessage(int code);
