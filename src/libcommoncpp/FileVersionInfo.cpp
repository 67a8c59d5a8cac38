#include "libcommoncpp/FileVersionInfo.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char* const kNames[12] = {"CompanyName",    "FileDescription",  "FileVersion",  "InternalName",
                                "LegalCopyright", "OriginalFileName", "ProductName",  "ProductVersion",
                                "Comments",       "LegalTrademarks",  "PrivateBuild", "SpecialBuild"};
constexpr char kOwner[] = "Lukova";
constexpr uint32_t kNoteType = 1;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr size_t kFixedSize = 52;
constexpr uint64_t kMaxNotes = 1 << 20;

bool read_at(int fd, void* buf, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The descriptor of our version note in a (64-bit, little-endian) ELF file.
bool find_version_note(int fd, uint64_t file_size, std::string* desc) {
    Elf64_Ehdr eh;
    if (!read_at(fd, &eh, sizeof eh, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096)
        return false;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!read_at(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) return false;
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_type != SHT_NOTE || sh.sh_size == 0 || sh.sh_size > kMaxNotes || sh.sh_offset > file_size ||
            sh.sh_size > file_size - sh.sh_offset)
            continue;
        std::string notes(sh.sh_size, '\0');
        if (!read_at(fd, notes.data(), notes.size(), sh.sh_offset)) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(notes.data());
        size_t at = 0;
        while (notes.size() - at >= 12) {
            uint64_t namesz = le32(p + at), descsz = le32(p + at + 4);
            uint32_t type = le32(p + at + 8);
            uint64_t name_at = at + 12;
            uint64_t desc_at = name_at + ((namesz + 3) & ~uint64_t{3});
            uint64_t next = desc_at + ((descsz + 3) & ~uint64_t{3});
            if (desc_at > notes.size() || descsz > notes.size() - desc_at) break;
            if (type == kNoteType && namesz == sizeof kOwner && memcmp(p + name_at, kOwner, sizeof kOwner) == 0) {
                desc->assign(notes, desc_at, descsz);
                return true;
            }
            if (next > notes.size()) break;
            at = next;
        }
    }
    return false;
}

struct Table {
    uint16_t language;
    uint16_t code_page;
    std::vector<std::pair<std::string, std::string>> strings;
};

// The string tables after the fixed block; false when they are malformed.
bool parse_tables(const std::string& desc, std::vector<Table>* tables) {
    size_t at = kFixedSize;
    auto next_text = [&](std::string* out) {
        size_t end = desc.find('\0', at);
        if (end == std::string::npos) return false;
        out->assign(desc, at, end - at);
        at = end + 1;
        return true;
    };
    for (;;) {
        std::string id;
        if (!next_text(&id)) return false;
        if (id.empty()) return true;
        if (id.size() != 8 || id.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return false;
        uint32_t value = static_cast<uint32_t>(strtoul(id.c_str(), nullptr, 16));
        Table t{static_cast<uint16_t>(value >> 16), static_cast<uint16_t>(value & 0xFFFF), {}};
        for (;;) {
            std::string name, text;
            if (!next_text(&name)) return false;
            if (name.empty()) break;
            if (!next_text(&text)) return false;
            t.strings.emplace_back(name, text);
        }
        tables->push_back(std::move(t));
    }
}

// The translation the platform would pick for the user's language.
const Table* choose(const std::vector<Table>& tables, uint16_t user) {
    auto exact = [&](uint16_t lang) -> const Table* {
        for (const Table& t : tables)
            if (t.language == lang) return &t;
        return nullptr;
    };
    auto primary = [&](uint16_t lang) -> const Table* {
        for (const Table& t : tables)
            if ((t.language & 0xFF) == (lang & 0xFF)) return &t;
        return nullptr;
    };
    for (const Table* t : {exact(user), primary(user), exact(0), primary(0), exact(9), primary(9)})
        if (t) return t;
    return tables.empty() ? nullptr : &tables.front();
}

struct Language {
    const char* code;
    uint16_t primary;
};
// ISO 639-1 codes and the platform's primary language ids.
const Language kLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
    {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D}, {"hu", 0x0E},
    {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14}, {"no", 0x14},
    {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B}, {"sq", 0x1C},
    {"sv", 0x1D}, {"th", 0x1E}, {"tr", 0x1F}, {"id", 0x21}, {"uk", 0x22}, {"sl", 0x24}, {"et", 0x25},
    {"lv", 0x26}, {"lt", 0x27}, {"vi", 0x2A},
};
struct Region {
    const char* locale;
    uint16_t sub;
};
// Territories whose sub-language is not the first.
const Region kRegions[] = {
    {"en_GB", 2}, {"en_AU", 3}, {"en_CA", 4}, {"en_NZ", 5}, {"en_IE", 6}, {"en_ZA", 7}, {"en_IN", 16},
    {"de_CH", 2}, {"de_AT", 3}, {"de_LU", 4}, {"fr_BE", 2}, {"fr_CA", 3}, {"fr_CH", 4}, {"fr_LU", 5},
    {"es_MX", 2}, {"es_ES", 3}, {"es_AR", 11}, {"pt_PT", 2}, {"zh_CN", 2}, {"zh_HK", 3}, {"zh_SG", 4},
    {"it_CH", 2}, {"nl_BE", 2}, {"sv_FI", 2},
};

}  // namespace

uint16_t GetUserDefaultLangID() {
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = getenv(name);
        if (v && *v) {
            locale = v;
            break;
        }
    }
    constexpr uint16_t kEnglishUs = 0x0409;
    if (!locale || strcmp(locale, "C") == 0 || strcmp(locale, "POSIX") == 0 || strncmp(locale, "C.", 2) == 0)
        return kEnglishUs;
    std::string name(locale);
    name = name.substr(0, name.find_first_of(".@"));
    std::string lang = name.substr(0, name.find('_'));
    for (const Language& l : kLanguages) {
        if (lang != l.code) continue;
        uint16_t sub = 1;
        for (const Region& r : kRegions)
            if (name == r.locale) sub = r.sub;
        return static_cast<uint16_t>(sub << 10 | l.primary);
    }
    return kEnglishUs;
}

FileVersionInfo::FileVersionInfo() { memset(m_fixed, 0, sizeof m_fixed); }

FileVersionInfo::~FileVersionInfo() = default;

bool FileVersionInfo::Create(const std::string& path) {
    memset(m_fixed, 0, sizeof m_fixed);
    for (std::string& t : m_texts) t.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    std::string desc;
    bool found = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 find_version_note(fd, static_cast<uint64_t>(st.st_size), &desc);
    close(fd);
    if (!found || desc.size() < kFixedSize) return false;

    const auto* p = reinterpret_cast<const unsigned char*>(desc.data());
    if (le32(p) == kFixedSignature)
        for (size_t i = 0; i < 13; ++i) m_fixed[i] = le32(p + 4 * i);

    std::vector<Table> tables;
    if (!parse_tables(desc, &tables) || tables.empty()) return false;  // no translation list
    const Table* table = choose(tables, GetUserDefaultLangID());
    for (size_t i = 0; i < 12; ++i)
        for (const auto& [name, text] : table->strings)
            if (name == kNames[i]) m_texts[i] = text;
    return true;
}
