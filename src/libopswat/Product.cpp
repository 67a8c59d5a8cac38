#include "libopswat/Product.h"

#include <cstring>

#include "libcommon/qx_log.h"

namespace {

const char kProductTag[] = "CPROD";
const char kPatchTag[] = "CPATCH";
constexpr uint32_t kProductTagLength = 5;
constexpr uint32_t kPatchTagLength = 6;
// Tag, format version and category.
constexpr uint32_t kProductHeader = kProductTagLength + 1 + 4;
constexpr uint32_t kPatchHeader = kPatchTagLength + 4;

void put_u32(uint8_t*& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64(uint8_t*& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) *out++ = static_cast<uint8_t>(v >> (8 * i));
}

void put_text(uint8_t*& out, const std::string& text) {
    put_u32(out, static_cast<uint32_t>(text.size()));
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out += text.size();
}

uint32_t get_u32(const uint8_t* in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
    return v;
}

uint64_t get_u64(const uint8_t* in) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return v;
}

uint32_t text_size(const std::string& text) { return 4 + static_cast<uint32_t>(text.size()); }

// Reads one text at *pos. A count of 0, or one that does not fit in what is
// left, gives an empty text and consumes only the count. False when not even
// the count fits.
bool get_text(const uint8_t* buffer, uint32_t length, uint32_t* pos, std::string& out) {
    if (length - *pos < 4) return false;
    uint32_t count = get_u32(buffer + *pos);
    *pos += 4;
    // Counted in 64 bits: a count near 2^32 must not wrap round.
    if (count == 0 || static_cast<uint64_t>(count) > static_cast<uint64_t>(length - *pos)) {
        out.clear();
        return true;
    }
    out.assign(reinterpret_cast<const char*>(buffer + *pos), count);
    *pos += count;
    return true;
}

// The major version: the text up to its first ".".
std::string major_version(const std::string& version) { return version.substr(0, version.find('.')); }

// The common frame of the serialisers.
template <typename Write>
int serialize_into(uint8_t* buffer, uint32_t* size, uint32_t needed, Write&& write) {
    if (size == nullptr) return -1;
    if (*size < needed) {
        *size = needed;
        return 0;
    }
    if (buffer == nullptr) return -1;
    uint8_t* end = write(buffer);
    return static_cast<int>(end - buffer);
}

}  // namespace

const char* ProductCategory2Str(uint32_t category) {
    switch (category) {
        case kProductCategoryAV: return "AV";
        case kProductCategoryAS: return "AS";
        case kProductCategoryAM: return "AM";
        case kProductCategoryPM: return "PM";
        case kProductCategoryDE: return "DE";
        case kProductCategoryFW: return "FW";
        default: return "Unknown";
    }
}

// ---- CProduct ----

CProduct::CProduct(ProductCategory category)
    : m_tag(kProductTag), m_formatVersion(1), m_signature(-1), m_category(category) {}

CProduct::~CProduct() = default;

bool CProduct::operator==(const CProduct& other) const {
    return m_category == other.m_category &&
           major_version(m_productVersion) == major_version(other.m_productVersion);
}

uint32_t CProduct::GetSize() const {
    return kProductHeader + text_size(m_productId) + text_size(m_vendorId) + text_size(m_productName) +
           text_size(m_vendorName) + text_size(m_productVersion) + 4;
}

uint8_t* CProduct::SerializeBase(uint8_t* out) const {
    std::memcpy(out, kProductTag, kProductTagLength);
    out += kProductTagLength;
    *out++ = m_formatVersion;
    put_u32(out, m_category);
    put_text(out, m_productId);
    put_text(out, m_vendorId);
    put_text(out, m_productName);
    put_text(out, m_vendorName);
    put_text(out, m_productVersion);
    put_u32(out, static_cast<uint32_t>(m_signature));
    return out;
}

int CProduct::Serialize(uint8_t* buffer, uint32_t* size) const {
    return serialize_into(buffer, size, GetSize(), [this](uint8_t* out) { return SerializeBase(out); });
}

uint32_t CProduct::DeserializeBase(const uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length < kProductHeader ||
        std::memcmp(buffer, m_tag.data(), kProductTagLength) != 0)
        return 0;
    uint32_t pos = kProductTagLength;
    m_formatVersion = buffer[pos++];
    m_category = static_cast<ProductCategory>(get_u32(buffer + pos));
    pos += 4;
    std::string* texts[] = {&m_productId, &m_vendorId, &m_productName, &m_vendorName, &m_productVersion};
    for (std::string* text : texts)
        if (!get_text(buffer, length, &pos, *text)) return 0;
    if (length - pos < 4) return 0;
    m_signature = static_cast<int32_t>(get_u32(buffer + pos));
    return pos + 4;
}

uint32_t CProduct::Deserialize(const uint8_t* buffer, uint32_t length) { return DeserializeBase(buffer, length); }

ProductCategory CProduct::PeekCategory(const uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length < kProductHeader || std::memcmp(buffer, kProductTag, kProductTagLength) != 0)
        return kProductCategoryNone;
    return static_cast<ProductCategory>(get_u32(buffer + kProductTagLength + 1));
}

// ---- CAntiMalwareProduct ----

CAntiMalwareProduct::CAntiMalwareProduct(ProductCategory category) : CProduct(category) {}

CAntiMalwareProduct::~CAntiMalwareProduct() = default;

bool CAntiMalwareProduct::operator==(const CProduct& other) const {
    if (!CProduct::operator==(other)) return false;
    // A plain product has no definitions: it compares as empty ones.
    const auto* am = dynamic_cast<const CAntiMalwareProduct*>(&other);
    const std::string& version = am != nullptr ? am->m_definitionVersion : std::string();
    int64_t date = am != nullptr ? am->m_definitionDate : 0;
    return m_definitionVersion == version && m_definitionDate == date;
}

uint32_t CAntiMalwareProduct::GetSize() const { return CProduct::GetSize() + text_size(m_definitionVersion) + 8; }

int CAntiMalwareProduct::Serialize(uint8_t* buffer, uint32_t* size) const {
    return serialize_into(buffer, size, GetSize(), [this](uint8_t* out) {
        out = SerializeBase(out);
        put_text(out, m_definitionVersion);
        put_u64(out, static_cast<uint64_t>(m_definitionDate));
        return out;
    });
}

uint32_t CAntiMalwareProduct::Deserialize(const uint8_t* buffer, uint32_t length) {
    uint32_t pos = DeserializeBase(buffer, length);
    if (pos == 0 || !get_text(buffer, length, &pos, m_definitionVersion) || length - pos < 8) return 0;
    m_definitionDate = static_cast<int64_t>(get_u64(buffer + pos));
    return pos + 8;
}

// ---- CPatchList ----

CPatchList::CPatchList() : m_severity(kPatchSeverityUnknown), m_tag(kPatchTag) {}

uint32_t CPatchList::GetSize() const {
    uint32_t size = kPatchHeader;
    for (const auto& [key, value] : m_attributes) size += text_size(key) + text_size(value);
    return size;
}

int CPatchList::Serialize(uint8_t* buffer, uint32_t* size) const {
    return serialize_into(buffer, size, GetSize(), [this](uint8_t* out) {
        std::memcpy(out, kPatchTag, kPatchTagLength);
        out += kPatchTagLength;
        put_u32(out, static_cast<uint32_t>(m_attributes.size()));
        for (const auto& [key, value] : m_attributes) {
            put_text(out, key);
            put_text(out, value);
        }
        return out;
    });
}

uint32_t CPatchList::Deserialize(const uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length < kPatchHeader || std::memcmp(buffer, m_tag.data(), kPatchTagLength) != 0)
        return 0;
    uint32_t pos = kPatchTagLength;
    uint32_t count = get_u32(buffer + pos);
    pos += 4;
    // Every pair takes at least 8 bytes, so a count beyond the buffer fails
    // before it can run long.
    for (uint32_t i = 0; i < count; ++i) {
        std::string key, value;
        if (!get_text(buffer, length, &pos, key) || !get_text(buffer, length, &pos, value)) return 0;
        m_attributes[key] = value;
    }
    return pos;
}

std::string severityLevel2str(int32_t severity) {
    switch (severity) {
        case kPatchSeverityNotFound: return "NotFound";
        case kPatchSeverityUnknown: return "Unknown";
        case kPatchSeverityLow: return "Low";
        case kPatchSeverityModerate: return "Moderate";
        case kPatchSeverityImportant: return "Important";
        case kPatchSeverityCritical: return "Critical";
        default:
            QX_LOG(QX_LOG_WARN, "severityLevel2str", "Incorrect severity level received %d", severity);
            return std::string();
    }
}
