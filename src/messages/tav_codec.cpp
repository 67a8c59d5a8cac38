#include "messages/tav_codec.h"

#include <bit>
#include <charconv>
#include <cstring>

namespace tav_codec {

namespace {

void putU32(std::string& out, uint32_t v)
{
    const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    out.append(bytes, 4);
}

template <class Int>
void putDecimal(std::string& out, Int v)
{
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, result.ptr);
}

// A 32-bit value after its tag.
int readU32(Reader& r, uint8_t tag, uint32_t& v)
{
    if (int rc = r.tag(tag))
        return rc;
    if (r.left() < 4)
        return TOO_SHORT;
    v = r.u32();
    return OK;
}

// A string's length and bytes, after its tag.
int readString(Reader& r, std::string& v)
{
    uint32_t length;
    if (int rc = readU32(r, TAG_STRING, length))
        return rc;
    if (length > r.left())
        return TOO_SHORT;
    v.assign(reinterpret_cast<const char*>(r.data + r.pos), length);
    r.pos += length;
    return OK;
}

void putString(std::string& out, const std::string& v)
{
    out.push_back(static_cast<char>(TAG_STRING));
    putU32(out, static_cast<uint32_t>(v.size()));
    out.append(v);
}

void quote(std::string& out, const std::string& v)
{
    // The bytes as they are: the text form escapes nothing.
    out.push_back('"');
    out.append(v);
    out.push_back('"');
}

}  // namespace

// ---- reader ----------------------------------------------------------------

int read(Reader& r, int32_t& v)
{
    uint32_t u;
    if (int rc = readU32(r, TAG_INT32, u))
        return rc;
    v = static_cast<int32_t>(u);
    return OK;
}

int read(Reader& r, uint32_t& v) { return readU32(r, TAG_UINT32, v); }

int read(Reader& r, bool& v)
{
    if (int rc = r.tag(TAG_BOOL))
        return rc;
    if (r.left() < 1)
        return TOO_SHORT;
    v = r.data[r.pos++] != 0;
    return OK;
}

int read(Reader& r, std::string& v) { return readString(r, v); }

int read(Reader& r, std::vector<int32_t>& v)
{
    uint32_t count;
    if (int rc = readU32(r, TAG_INT32_VECTOR, count))
        return rc;
    if (count > r.left() / 4)
        return TOO_SHORT;
    v.resize(count);
    if constexpr (std::endian::native == std::endian::little) {
        if (count)
            std::memcpy(v.data(), r.data + r.pos, size_t(count) * 4);
        r.pos += size_t(count) * 4;
    } else {
        for (auto& element : v)
            element = static_cast<int32_t>(r.u32());
    }
    return OK;
}

int read(Reader& r, std::vector<std::string>& v)
{
    uint32_t count;
    if (int rc = readU32(r, TAG_VECTOR, count))
        return rc;
    if (count > r.left())
        return TOO_SHORT;
    v.clear();
    v.reserve(std::min<size_t>(count, r.left() / 5));  // 5 bytes: tag and length
    for (uint32_t i = 0; i < count; ++i) {
        std::string element;
        if (int rc = readString(r, element))
            return rc;
        v.push_back(std::move(element));
    }
    return OK;
}

// ---- writer ----------------------------------------------------------------

int writeCount(std::string& out, size_t n)
{
    if (n > UINT32_MAX)
        return -1;
    putU32(out, static_cast<uint32_t>(n));
    return OK;
}

int write(std::string& out, int32_t v)
{
    out.push_back(static_cast<char>(TAG_INT32));
    putU32(out, static_cast<uint32_t>(v));
    return OK;
}

int write(std::string& out, uint32_t v)
{
    out.push_back(static_cast<char>(TAG_UINT32));
    putU32(out, v);
    return OK;
}

int write(std::string& out, bool v)
{
    out.push_back(static_cast<char>(TAG_BOOL));
    out.push_back(v ? 1 : 0);
    return OK;
}

int write(std::string& out, const std::string& v)
{
    if (v.size() > UINT32_MAX)
        return -1;
    putString(out, v);
    return OK;
}

int write(std::string& out, const std::vector<int32_t>& v)
{
    out.push_back(static_cast<char>(TAG_INT32_VECTOR));
    if (int rc = writeCount(out, v.size()))
        return rc;
    if constexpr (std::endian::native == std::endian::little) {
        out.append(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    } else {
        for (int32_t element : v)
            putU32(out, static_cast<uint32_t>(element));
    }
    return OK;
}

int write(std::string& out, const std::vector<std::string>& v)
{
    out.push_back(static_cast<char>(TAG_VECTOR));
    if (int rc = writeCount(out, v.size()))
        return rc;
    for (const std::string& element : v)
        if (int rc = write(out, element))
            return rc;
    return OK;
}

// ---- text ------------------------------------------------------------------

int text(std::string& out, int32_t v)
{
    putDecimal(out, v);
    return OK;
}

int text(std::string& out, uint32_t v)
{
    putDecimal(out, v);
    return OK;
}

int text(std::string& out, bool v)
{
    out.push_back(v ? '1' : '0');
    return OK;
}

int text(std::string& out, const std::string& v)
{
    quote(out, v);
    return OK;
}

int text(std::string& out, const std::vector<int32_t>& v)
{
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            out.push_back(',');
        putDecimal(out, v[i]);
    }
    out.push_back(']');
    return OK;
}

int text(std::string& out, const std::vector<std::string>& v)
{
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            out.push_back(',');
        quote(out, v[i]);
    }
    out.push_back(']');
    return OK;
}

}  // namespace tav_codec
