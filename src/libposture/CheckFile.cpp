#include "libposture/CheckFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "libcommon/qx_file.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_sysinfo.h"
#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/PathMacros.h"

namespace {

// The unsigned number of a C-notation text (0x hexadecimal, leading zero
// octal, else decimal), as a 32-bit unsigned long reads it: a number beyond
// 32 bits stops at the largest, a minus sign negates modulo 2^32.
uint32_t cNotationNumber(const std::string& text)
{
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos) return 0;
    bool negative = text[at] == '-';
    if (text[at] == '-' || text[at] == '+') ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) return 0;
    errno = 0;
    unsigned long long n = std::strtoull(text.c_str() + at, nullptr, 0);
    if (errno == ERANGE || n > UINT32_MAX) return UINT32_MAX;
    uint32_t v = static_cast<uint32_t>(n);
    return negative ? static_cast<uint32_t>(0u - v) : v;
}

const char* word(bool ok) { return ok ? "success" : "failure"; }

}  // namespace

CheckFile::CheckFile() : Check(ccFile) {}

CheckFile::~CheckFile() = default;

bool CheckFile::acceptExtraTag(const std::string& tag) { return tag == "path" || Check::acceptExtraTag(tag); }

int CheckFile::doCheck()
{
    static const char* fn = "CheckFile::doCheck";
    if (param.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "check_file called with an empty file parameter");
        return csFailure;
    }
    std::string resolved = ExpandPathMacros(param);
    QX_LOG(QX_LOG_DEBUG, fn, "requested path: (%s), resolved path: (%s)", param.c_str(), resolved.c_str());
    std::string path = resolved.empty() ? std::string() : Utf8ToAnsi(resolved);
    // A folder that cannot be had is not a file that is missing: the check
    // cannot look, so it does not pass.
    if (path.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, "unable to resolve file path: (%s)", param.c_str());
        return csFailure;
    }
    // Only absolute paths name a file of this machine; drive letters and
    // network paths are refused rather than read as names in the current folder.
    if (path[0] != '/') {
        QX_LOG(QX_LOG_ERROR, fn, "the requested file path is not absolute: (%s)", path.c_str());
        return csFailure;
    }

    bool exists = qx_file_exists(path.c_str()) == 0;
    bool result = false;
    if (type == ctFileExist) {
        if (operation == cotExists)
            result = exists;
        else if (operation == cotNotExists)
            result = !exists;
        QX_LOG(QX_LOG_INFO, fn, "file check: %s;  type: %s; result: %s", path.c_str(),
               operationName(operation).c_str(), word(result));
        return result ? csSuccess : csFailure;
    }
    if (!exists) {
        QX_LOG(QX_LOG_INFO, fn, "the requested file does not exist: (%s)", path.c_str());
        return csFailure;
    }
    switch (type) {
        case ctFileDate: result = checkFileDate(path); break;
        case ctFileVersion: result = checkFileVersion(path); break;
        case ctFileCrc32: result = checkFileCrc32(path); break;
        case ctFilePlist: result = checkFilePlist(path); break;
        case ctFileSHA256: result = checkFileSHA256(path); break;
        default:
            QX_LOG(QX_LOG_ERROR, fn, "check file with invalid type: %d - %s", type, typeName(type).c_str());
            return csFailure;
    }
    return result ? csSuccess : csFailure;
}

bool CheckFile::preconditions(int wanted)
{
    static const char* fn = "CheckFile::preconditions";
    bool sha = type == ctFileSHA256;
    if (valueType != wanted) {
        QX_LOG(QX_LOG_ERROR, fn,
               sha ? "File SHA256 check with invalid value type: %d - %s" : "check file with invalid value type: %d - %s",
               valueType, valueTypeName(valueType).c_str());
        return false;
    }
    if (value.empty()) {
        QX_LOG(QX_LOG_ERROR, fn, sha ? "Empty value (param) received for file SHA256 check" : "check file with empty value.");
        return false;
    }
    return true;
}

bool CheckFile::checkFileDate(const std::string& path)
{
    static const char* fn = "CheckFile::checkFileDate";
    if (!preconditions(cvtDate)) return false;
    std::string which = value.substr(0, 3);
    int64_t when;
    if (which == "[M]") {
        when = qx_file_get_mtime(path.c_str());
    } else if (which == "[C]") {
        when = qx_file_get_ctime(path.c_str());
    } else {
        QX_LOG(QX_LOG_ERROR, fn, "check did not have a [C] or [M] prepended; value received: (%s)", value.c_str());
        return false;
    }
    if (when <= 0) return false;
    const char* current = qx_strftime(when, "%m/%d/%Y %H:%M:%S");
    if (current == nullptr) return false;
    std::string now = current;
    std::string expected = value.substr(3);
    bool result = Compares::CompareDateValue(operation, expected, now);
    QX_LOG(QX_LOG_INFO, fn, "date check: %s; current date: %s;  type: %s; result: %s", expected.c_str(), now.c_str(),
           operationName(operation).c_str(), word(result));
    return result;
}

bool CheckFile::checkFileVersion(const std::string& path)
{
    if (!preconditions(cvtVersion)) return false;
    char version[128] = {};
    if (qx_file_get_version(path.c_str(), version, sizeof version) < 0) return false;
    bool result = Compares::CompareVersionValue(operation, value, version);
    QX_LOG(QX_LOG_INFO, "CheckFile::checkFileVersion", "version check: %s; version: %s; type: %s; result: %s",
           value.c_str(), version, operationName(operation).c_str(), word(result));
    return result;
}

bool CheckFile::checkFileCrc32(const std::string& path)
{
    static const char* fn = "CheckFile::checkFileCrc32";
    if (!preconditions(cvtNumber)) return false;
    if (operation != cotEquals && operation != cotNotEquals) {
        QX_LOG(QX_LOG_ERROR, fn, "check file with unknown operation type: %s", operationName(operation).c_str());
        return false;
    }
    uint32_t crc = 0;
    if (qx_file_crc32(path.c_str(), &crc) != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "check file, failed to get CRC.");
        return false;
    }
    uint32_t expected = cNotationNumber(value);
    bool result = Compares::CompareIntValue(operation, static_cast<int32_t>(expected), static_cast<int32_t>(crc));
    QX_LOG(QX_LOG_INFO, fn, "CRC check: %s; CRC: 0x%X; type: %s; result: %s", value.c_str(), crc,
           operationName(operation).c_str(), word(result));
    return result;
}

bool CheckFile::checkFilePlist(const std::string&)
{
    QX_LOG(QX_LOG_ERROR, "CheckFile::checkFilePlist", "check type %d not supported on this platform", type);
    return false;
}

bool CheckFile::checkFileSHA256(const std::string& path)
{
    static const char* fn = "CheckFile::checkFileSHA256";
    if (!preconditions(cvtString)) return false;
    if (operation != cotEqualsNoCase) {
        QX_LOG(QX_LOG_ERROR, fn, "File SHA256 check with unknown operation type: %s", operationName(operation).c_str());
        return false;
    }
    unsigned char digest[32] = {};
    int rc = GetFileSHA256(Utf8ToWide(path), digest, sizeof digest);
    if (rc != 0) {
        QX_LOG(QX_LOG_ERROR, fn, "Failure while getting the hash of the file. Error code: %d", rc);
        return false;
    }
    std::string generated = BytesToHexString(digest, sizeof digest);
    bool result = Compares::CompareStrValue(cotEqualsNoCase, value, generated);
    QX_LOG(QX_LOG_INFO, fn, "SHA256 hash received: %s, SHA256 hash generated: %s, Operation type: %s, Result: %s",
           value.c_str(), generated.c_str(), operationName(operation).c_str(), result ? "Succeeded" : "Failed");
    return result;
}
