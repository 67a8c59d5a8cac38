// The fixed file version of a Windows (PE) file: the VS_FIXEDFILEINFO of its
// RT_VERSION resource. Every offset comes from the file, so every read is
// bounds-checked against the file and the section it lies in.
#include "libcommon/qx_errors.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_file_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace qx_file_detail;

namespace {

constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kVsVersionInfo = 1;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr uint32_t kMaxSections = 96;    // the loader's own limit
constexpr uint32_t kMaxDirEntries = 4096;

class Reader {
public:
    Reader(int fd, uint64_t size) : fd_(fd), size_(size) {}

    bool bytes(uint64_t off, void* out, size_t n) const
    {
        if (off > size_ || n > size_ - off)
            return false;
        size_t done = 0;
        auto* p = static_cast<char*>(out);
        while (done < n) {
            ssize_t r = pread(fd_, p + done, n - done, static_cast<off_t>(off + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }

    bool u16(uint64_t off, uint32_t& v) const
    {
        unsigned char b[2];
        if (!bytes(off, b, 2))
            return false;
        v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8;
        return true;
    }

    bool u32(uint64_t off, uint32_t& v) const
    {
        unsigned char b[4];
        if (!bytes(off, b, 4))
            return false;
        v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
            static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
        return true;
    }

private:
    int fd_;
    uint64_t size_;
};

struct Section {
    uint32_t va;
    uint32_t vsize;
    uint32_t raw_size;
    uint32_t raw_ptr;
};

// File offset of an RVA range that lies inside one section's raw data.
bool rva_to_offset(const std::vector<Section>& sections, uint32_t rva, uint32_t len, uint64_t& off)
{
    for (const Section& s : sections) {
        uint64_t span = s.raw_size;
        if (rva < s.va || rva - s.va >= span)
            continue;
        uint64_t delta = rva - s.va;
        if (len > span - delta)
            return false;
        off = static_cast<uint64_t>(s.raw_ptr) + delta;
        return true;
    }
    return false;
}

// One level of the resource tree: the entry with the id (or the first entry
// when id is 0 or, with fallback, when the id is absent). Returns the entry's
// data word.
bool find_entry(const Reader& r, uint64_t dir_off, uint32_t id, bool fallback,
                uint32_t& data)
{
    uint32_t named, ids;
    if (!r.u16(dir_off + 12, named) || !r.u16(dir_off + 14, ids))
        return false;
    uint32_t total = named + ids;
    if (total == 0 || total > kMaxDirEntries)
        return false;
    bool have_first = false;
    uint32_t first = 0;
    for (uint32_t i = 0; i < total; ++i) {
        uint32_t name, value;
        uint64_t e = dir_off + 16 + static_cast<uint64_t>(i) * 8;
        if (!r.u32(e, name) || !r.u32(e + 4, value))
            return false;
        if (!have_first) {
            have_first = true;
            first = value;
        }
        if (id != 0 && !(name & 0x80000000u) && name == id) {
            data = value;
            return true;
        }
    }
    if (id == 0 || fallback) {
        data = first;
        return true;
    }
    return false;
}

bool read_fixed_version(const Reader& r, uint32_t& ms, uint32_t& ls)
{
    unsigned char mz[2];
    uint32_t lfanew, sig;
    if (!r.bytes(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z' || !r.u32(0x3C, lfanew) ||
        !r.u32(lfanew, sig) || sig != 0x00004550)
        return false;
    uint64_t coff = static_cast<uint64_t>(lfanew) + 4;
    uint32_t nsections, opt_size, magic;
    if (!r.u16(coff + 2, nsections) || !r.u16(coff + 16, opt_size) || nsections == 0 ||
        nsections > kMaxSections)
        return false;
    uint64_t opt = coff + 20;
    if (!r.u16(opt, magic))
        return false;
    uint64_t dirs_at;
    if (magic == 0x10b)
        dirs_at = 96;  // PE32
    else if (magic == 0x20b)
        dirs_at = 112;  // PE32+
    else
        return false;
    uint32_t ndirs;
    if (!r.u32(opt + dirs_at - 4, ndirs) || ndirs <= 2 || dirs_at + 3 * 8 > opt_size)
        return false;
    uint32_t rsrc_rva, rsrc_size;
    if (!r.u32(opt + dirs_at + 16, rsrc_rva) || !r.u32(opt + dirs_at + 20, rsrc_size) ||
        rsrc_rva == 0 || rsrc_size < 16)
        return false;

    std::vector<Section> sections;
    uint64_t sec = opt + opt_size;
    for (uint32_t i = 0; i < nsections; ++i, sec += 40) {
        Section s;
        if (!r.u32(sec + 8, s.vsize) || !r.u32(sec + 12, s.va) || !r.u32(sec + 16, s.raw_size) ||
            !r.u32(sec + 20, s.raw_ptr))
            return false;
        sections.push_back(s);
    }
    uint64_t base;
    if (!rva_to_offset(sections, rsrc_rva, 16, base))
        return false;

    // Three levels: type RT_VERSION, name VS_VERSION_INFO (else the first),
    // then the first language.
    uint32_t type_entry, name_entry, lang_entry;
    if (!find_entry(r, base, kRtVersion, false, type_entry) || !(type_entry & 0x80000000u))
        return false;
    uint64_t name_dir = base + (type_entry & 0x7FFFFFFFu);
    if (!find_entry(r, name_dir, kVsVersionInfo, true, name_entry) ||
        !(name_entry & 0x80000000u))
        return false;
    uint64_t lang_dir = base + (name_entry & 0x7FFFFFFFu);
    if (!find_entry(r, lang_dir, 0, true, lang_entry) || (lang_entry & 0x80000000u))
        return false;
    uint32_t data_rva, data_size;
    uint64_t data_entry = base + lang_entry;
    if (!r.u32(data_entry, data_rva) || !r.u32(data_entry + 4, data_size))
        return false;

    // VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO", padding
    // to 32 bits, then the VS_FIXEDFILEINFO value.
    constexpr uint32_t kValueAt = 40;
    constexpr uint32_t kFixedSize = 52;
    if (data_size < kValueAt + kFixedSize)
        return false;
    uint64_t info;
    if (!rva_to_offset(sections, data_rva, kValueAt + kFixedSize, info))
        return false;
    uint32_t value_len;
    unsigned char key[32];
    static const char kKey[] = "VS_VERSION_INFO";
    if (!r.u16(info + 2, value_len) || value_len < kFixedSize || !r.bytes(info + 6, key, sizeof key))
        return false;
    for (size_t i = 0; i < 16; ++i)
        if (key[2 * i] != static_cast<unsigned char>(kKey[i]) || key[2 * i + 1] != 0)
            return false;
    uint32_t signature;
    if (!r.u32(info + kValueAt, signature) || signature != kFixedSignature ||
        !r.u32(info + kValueAt + 8, ms) || !r.u32(info + kValueAt + 12, ls))
        return false;
    return true;
}

}  // namespace

int qx_file_get_version(const char* path, char* buffer, size_t size)
{
    if (!path_ok(path) || !buffer || size == 0)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        qx_save_last_error();
        return -1;
    }
    struct stat st;
    uint32_t ms = 0, ls = 0;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              read_fixed_version(Reader(fd, static_cast<uint64_t>(st.st_size)), ms, ls);
    close(fd);
    if (!ok)
        return -1;
    int n = snprintf(buffer, size, "%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}
