// A file's version resource and the signer of its signature.
//
// The version resource of an ELF file is an ELF note (section
// ".note.lukova.version", SHT_NOTE; owner "Lukova", type 1) that the build
// stamps (lukova_stamp_version in cmake/VersionNote.cmake). Its descriptor:
//   the fixed file information: 13 little-endian 32-bit words laid out as
//     the Windows VS_FIXEDFILEINFO (signature 0xFEEF04BD first), 52 bytes;
//   then string tables, each: 8 upper-case hex digits of the translation
//     (language, then code page: "040904B0") and a zero byte, then pairs of
//     zero-terminated UTF-8 name and value ("CompanyName", "Ostrel, Inc."),
//     ended by an empty name;
//   then an empty translation (a zero byte) that ends the list.
// The translations are the tables' ids, in the order the tables appear.
#pragma once

#include <cstdint>
#include <string>

#include "libcommoncpp/StringUtils.h"

class FileVersionInfo {
public:
    FileVersionInfo();
    virtual ~FileVersionInfo();

    // Reads the file's resource: false when it has none (every text is then
    // empty).
    bool Create(const std::string& path);

    std::string GetCompanyName() const { return m_texts[0]; }
    std::string GetFileDescription() const { return m_texts[1]; }
    std::string GetFileVersion() const { return m_texts[2]; }
    std::string GetInternalName() const { return m_texts[3]; }
    std::string GetLegalCopyright() const { return m_texts[4]; }
    std::string GetOriginalFileName() const { return m_texts[5]; }
    std::string GetProductName() const { return m_texts[6]; }
    std::string GetProductVersion() const { return m_texts[7]; }
    std::string GetComments() const { return m_texts[8]; }
    std::string GetLegalTrademarks() const { return m_texts[9]; }
    std::string GetPrivateBuild() const { return m_texts[10]; }
    std::string GetSpecialBuild() const { return m_texts[11]; }

private:
    uint32_t m_fixed[13];  // VS_FIXEDFILEINFO, all zero when absent
    std::string m_texts[12];
};

// The user's default language as a Windows language id, from the locale
// (LC_ALL, LC_MESSAGES, LANG): "de_AT" gives 0x0C07; the C locale 0x0409.
uint16_t GetUserDefaultLangID();
