// Publisher signatures of the files the agent loads or starts. A file's
// signature is the detached CMS signature in "<file>.sig" (platform/sig.h),
// checked against the product's trust folder; files of the system may instead
// be listed in a signed catalogue.
#pragma once

#include <cstdint>

// The publisher name on the maker's code-signing certificate: the signer the
// product's own files are loaded and started with, and the one the kill date
// applies to. (The build's test certificate carries the same text,
// LUKOVA_MAKER_SIGNER in standins/signing.)
#define QX_MAKER_SIGNER "Ostrel, Inc."
// The only signer accepted through a catalogue.
#define QX_CATALOG_SIGNER "Microsoft Corporation"

// Files of the maker time-stamped before this moment (seconds since 1970, UTC:
// 2024-01-01 00:00:00) are refused.
constexpr uint64_t QX_DEFAULT_KILLDATE = 1704067200ULL;

// The only signature type.
constexpr int QX_SIGNATURE_TYPE = 1;

// 0 when the file carries a valid signature of `signer` (and, for the maker, a
// trusted time stamp no earlier than the kill date); -1 otherwise. A null
// signer accepts the file unchecked; an empty one refuses it.
int qx_file_verify(const char* path, const char* signer, int type);
int qx_file_verify_with_killdate(const char* path, const char* signer, int type, uint64_t killdate);
// The same decision about the content of the open file `fd`, which is what the
// caller then loads or runs, so nothing can be swapped in between; `path`
// names the file for its sidecar and the log lines.
int qx_file_verify_fd(int fd, const char* path, const char* signer, int type, uint64_t killdate);

// An accepted check of a file is kept for this long (milliseconds; default
// 30 seconds, 0 keeps none) and stands in for the next check of the same
// file as long as the file, its sidecar and the trust folder are exactly as
// they were checked. Files changed within the last second are always checked.
void qx_file_verify_set_verdict_lifetime(uint32_t ms);

int verify_by_file(const char* path, const char* signer, int type);
int verify_by_catalog(const char* path, const char* signer, int type);
int check_signature_by_file(const char* path, int type);
int check_signer_by_file(const char* path, const char* signer, int type);
int check_signature_by_catalog(const char* path, int type);
int check_signer_by_catalog(const char* path, const char* signer, int type);

// Trusted time stamps of a file's signature, in seconds since 1970 (UTC).
int GetTimestamp(const char* path, uint64_t* time);
// From a verified RFC 3161 time-stamp token.
int GetTimestampFromFileSignature(const char* path, uint64_t* time);
// From a verified PKCS #9 countersignature's signing time; without one
// 0x80070057, for one that does not decode 0x80070000 | EBADMSG (both as int).
int GetTimestampFromFileSignatureByOID(const char* path, uint64_t* time);
