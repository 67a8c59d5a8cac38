// The numbers the security product layer speaks in: product categories,
// operation results, patch severities and encryption states.
#pragma once

#include <cstdint>

// The kind of a security product. 0 is no category: the key of the list of
// every product, and the category of a blank record about to be read.
enum ProductCategory : uint32_t {
    kProductCategoryNone = 0,
    kProductCategoryAV = 1,  // anti-virus
    kProductCategoryAS = 2,  // anti-spyware
    kProductCategoryAM = 3,  // anti-malware
    kProductCategoryPM = 4,  // patch management
    kProductCategoryDE = 5,  // disk encryption
    kProductCategoryFW = 6,  // firewall
};

// "AV", "AS", "AM", "PM", "DE", "FW", or "Unknown".
const char* ProductCategory2Str(uint32_t category);

// The result of every facade and plug-in operation.
enum OpswatStatus : uint32_t {
    kOpswatSuccess = 0,
    kOpswatGeneralError = 1,
    kOpswatNotFound = 2,
    kOpswatInitError = 4,
    kOpswatInvalidParameter = 5,
    kOpswatAccessDenied = 6,
    kOpswatNoSupport = 7,
    kOpswatSuccessLuas = 8,  // only the facade: the assessment library did the remediation
};

// The severity of a missing patch.
enum PatchSeverity : int32_t {
    kPatchSeverityNotFound = -1,
    kPatchSeverityUnknown = 0,
    kPatchSeverityLow = 1,
    kPatchSeverityModerate = 2,
    kPatchSeverityImportant = 3,
    kPatchSeverityCritical = 4,
};

// The encryption state of one location of a disk-encryption product.
enum EncryptionState : int32_t {
    kEncryptionUnencrypted = 0,
    kEncryptionPartial = 1,
    kEncryptionEncrypted = 2,
    kEncryptionSuspended = 3,
    kEncryptionUnknown = 4,
};

// The publisher whose signature the SDK's libraries must carry.
#define OPSWAT_SDK_SIGNER "OPSWAT, Inc."
