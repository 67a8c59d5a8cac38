/*
 * Settles the machine's identifier once, when a CDeviceInfo is built, and hands it out as
 * terminated UTF-16 text. The constructor takes the fixture's udid or else hashes the machine id,
 * widens the result and records in m_have whether there was a source at all. GetUDID reads the
 * fixture again at each call, so the scripted statuses can change during the object's life while
 * the identifier stays the same.
 */
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <openssl/evp.h>

#include "luruntime/luruntime.h"

namespace {

std::map<std::string, std::string> fixture() {
    std::map<std::string, std::string> values;
    const char* path = std::getenv("LUKOVA_LURUNTIME_FIXTURE");
    if (path == nullptr) return values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The first '=' splits the line, so a=b=c stores b=c under a. A repeated key keeps its
        // last value, and a line without '=' is skipped.
        size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// The machine id file's first line; empty when there is none.
std::string machine_id() {
    const char* r = std::getenv("LUKOVA_ROOT");
    // Trailing slashes are cut because the names below begin with one; a root of "/" becomes empty
    // and still gives /etc/machine-id.
    std::string root = r && *r ? r : "";
    while (!root.empty() && root.back() == '/') root.pop_back();
    for (const char* rel : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(root + rel);
        std::string line;
        if (std::getline(in, line) && !line.empty()) return line;
    }
    return "";
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// UTF-8 to UTF-16 (the fixture's identifier may be any text).
std::u16string widen(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        int n;
        if (c < 0x80) cp = c, n = 1;
        else if ((c >> 5) == 6) cp = c & 0x1F, n = 2;
        else if ((c >> 4) == 14) cp = c & 0x0F, n = 3;
        else cp = c & 0x07, n = 4;
        // A sequence cut short by the end of the text is dropped instead of being read past the
        // end.
        if (i + n > s.size()) break;
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here: its upper bits, 0x3D, give 0xD83D and its low ten,
            // 0x200, give 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

}  // namespace

CDeviceInfo::CDeviceInfo() {
    auto f = fixture();
    std::string id = f.count("udid") ? f["udid"] : sha256_hex(machine_id());
    // Without this test a machine with no id would report the hash of an empty text as its
    // identifier.
    if (f.count("udid") || !machine_id().empty()) {
        m_udid = widen(id);
        m_have = true;
    }
}

CDeviceInfo::~CDeviceInfo() = default;

LU_STATUSCODE CDeviceInfo::GetUDID(char16_t*& buffer, uint32_t& size) {
    auto f = fixture();
    if (!m_have) return LU_STATUS_FILE_ERROR;
    // The terminator counts: a hash of 64 digits needs 65 units.
    uint32_t needed = static_cast<uint32_t>(m_udid.size() + 1);
    if (buffer == nullptr || size < needed) {
        size = needed;
        return f.count("udid_size_status") ? std::atoi(f["udid_size_status"].c_str()) : LU_STATUS_BUFFER_TOO_SMALL;
    }
    if (f.count("udid_status")) {
        LU_STATUSCODE rc = std::atoi(f["udid_status"].c_str());
        if (rc != LU_STATUS_SUCCESS) return rc;
    }
    for (uint32_t i = 0; i < needed - 1; ++i) buffer[i] = m_udid[i];
    buffer[needed - 1] = u'\0';
    return LU_STATUS_SUCCESS;
}
