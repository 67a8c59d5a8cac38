#include "libcommon/gettext/mo_catalogue.h"

#include <cstring>

namespace {

constexpr uint32_t kMagic = 0x950412de;
constexpr uint32_t kMagicSwapped = 0xde120495;

uint32_t read32(const std::string& data, uint64_t offset, bool swapped) {
    uint32_t v;
    std::memcpy(&v, data.data() + offset, 4);
    return swapped ? __builtin_bswap32(v) : v;
}

}  // namespace

bool mo_parse(MoCatalogue& c) {
    const std::string& d = c.data;
    const uint64_t size = d.size();
    if (size < 20) return false;
    uint32_t raw;
    std::memcpy(&raw, d.data(), 4);
    bool swapped;
    if (raw == kMagic) swapped = false;
    else if (raw == kMagicSwapped) swapped = true;
    else return false;
    c.magic = raw;
    c.revision = read32(d, 4, swapped);
    if (c.revision != 0) return false;
    c.count = read32(d, 8, swapped);
    const uint64_t id_table = read32(d, 12, swapped);
    const uint64_t tr_table = read32(d, 16, swapped);
    const uint64_t table_bytes = 8ull * c.count;
    if (id_table + table_bytes > size || tr_table + table_bytes > size) return false;

    auto strings = [&](uint64_t table, std::vector<const char*>& out) {
        out.reserve(c.count);
        for (uint64_t i = 0; i < c.count; ++i) {
            const uint64_t length = read32(d, table + 8 * i, swapped);
            const uint64_t offset = read32(d, table + 8 * i + 4, swapped);
            // The string and its terminator lie in the file, and the
            // terminator is there: every text handed out ends in the buffer.
            if (offset + length + 1 > size || d[offset + length] != '\0') return false;
            out.push_back(d.data() + offset);
        }
        return true;
    };
    if (!strings(id_table, c.ids) || !strings(tr_table, c.translations)) return false;

    for (uint32_t i = 0; i < c.count; ++i) {
        if (c.ids[i][0] != '\0') continue;
        const char* at = std::strstr(c.translations[i], "charset=");
        if (at != nullptr) {
            at += std::strlen("charset=");
            const char* end = std::strchr(at, '\n');
            c.charset.assign(at, end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at));
        }
        break;
    }
    return true;
}

const char* mo_lookup(const MoCatalogue* c, const char* key) {
    if (c == nullptr) return nullptr;
    size_t lo = 0, hi = c->ids.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int cmp = std::strcmp(key, c->ids[mid]);
        if (cmp == 0) return c->translations[mid];
        if (cmp < 0) hi = mid;
        else lo = mid + 1;
    }
    return nullptr;
}

