// The tagged little-endian binary codec behind every message payload, and the
// one-line text form used in log lines.
//
// Each payload struct declares one field list (TavMsgX::fields), which three
// visitors walk: the binary reader, the binary writer and the text writer, so
// the three forms can never disagree on order. On the wire every value is
// preceded by a one-byte type tag; a struct is its own tag followed by its
// fields. Lengths and counts are untagged unsigned 32-bit integers.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tav_codec {

// Results of Decode.
inline constexpr int OK = 0;
inline constexpr int BAD_TAG = -1;   // a struct or field tag differs from the one expected
inline constexpr int TOO_SHORT = -2; // the payload ends before a value is complete
inline constexpr int LEFT_OVER = -3; // bytes remain after the last field

// A tag is a size code (n / 2 + 1 for an n-byte type), plus 8 for an unsigned
// or boolean type, plus 32 for a sequence; a sequence whose elements carry
// their own tag (strings, structs) is 32 alone.
constexpr uint8_t valueTag(size_t size, bool isUnsigned, bool isSequence)
{
    return static_cast<uint8_t>((size / 2 + 1) + (isUnsigned ? 8 : 0) + (isSequence ? 32 : 0));
}
inline constexpr uint8_t TAG_INT32 = valueTag(4, false, false);
inline constexpr uint8_t TAG_UINT32 = valueTag(4, true, false);
inline constexpr uint8_t TAG_BOOL = valueTag(1, true, false);
inline constexpr uint8_t TAG_STRING = valueTag(1, false, true);
inline constexpr uint8_t TAG_INT32_VECTOR = valueTag(4, false, true);
inline constexpr uint8_t TAG_VECTOR = 32;
static_assert(TAG_INT32 == 3 && TAG_UINT32 == 11 && TAG_BOOL == 9 && TAG_STRING == 33 &&
              TAG_INT32_VECTOR == 35);

template <class T>
concept Payload = requires {
    { T::TAG } -> std::convertible_to<uint8_t>;
};

// One entry of a field list: the member and the name the text form writes.
template <class T>
struct Field {
    T& value;
    const char* name;
};
template <class T>
Field(T&, const char*) -> Field<T>;

// Applies the visitor to each field in order and stops at the first non-zero
// result, which it returns.
template <class V, class... F>
int each(V& visitor, F... fields)
{
    int rc = OK;
    (void)(((rc = visitor(fields.value, fields.name)) == OK) && ...);
    return rc;
}

#define TAV_FIELD(self, member) ::tav_codec::Field{(self).member, #member}

// ---- binary reader ---------------------------------------------------------

// Lengths and counts are always compared with the bytes left, never added to
// the position first, so no sum can wrap.
struct Reader {
    const unsigned char* data;
    size_t size;
    size_t pos = 0;

    size_t left() const { return size - pos; }

    int tag(uint8_t expected)
    {
        if (left() < 1)
            return TOO_SHORT;
        if (data[pos] != expected)
            return BAD_TAG;
        ++pos;
        return OK;
    }

    uint32_t u32()
    {
        uint32_t v = uint32_t(data[pos]) | uint32_t(data[pos + 1]) << 8 |
                     uint32_t(data[pos + 2]) << 16 | uint32_t(data[pos + 3]) << 24;
        pos += 4;
        return v;
    }
};

int read(Reader& r, int32_t& v);
int read(Reader& r, uint32_t& v);
int read(Reader& r, bool& v);
int read(Reader& r, std::string& v);
int read(Reader& r, std::vector<int32_t>& v);
int read(Reader& r, std::vector<std::string>& v);

template <Payload T>
int readStruct(Reader& r, T& s);

// The smallest encoding of a struct: every string and vector empty, which is
// what a default-constructed one encodes to.
template <Payload T>
size_t minEncodedSize();

template <Payload T>
int read(Reader& r, std::vector<T>& v)
{
    if (int rc = r.tag(TAG_VECTOR))
        return rc;
    if (r.left() < 4)
        return TOO_SHORT;
    const uint32_t count = r.u32();
    // Every element takes at least one byte, so a larger count can never be
    // met; nothing is allocated for it.
    if (count > r.left())
        return TOO_SHORT;
    v.clear();
    // Reserve only what the bytes in front of us can hold; elements are kept
    // as they decode, so a lying count costs nothing.
    v.reserve(std::min<size_t>(count, r.left() / minEncodedSize<T>()));
    for (uint32_t i = 0; i < count; ++i) {
        T element;
        if (int rc = readStruct(r, element))
            return rc;
        v.push_back(std::move(element));
    }
    return OK;
}

struct ReadVisitor {
    Reader& r;
    template <class T>
    int operator()(T& value, const char*)
    {
        return read(r, value);
    }
};

template <Payload T>
int readStruct(Reader& r, T& s)
{
    if (int rc = r.tag(T::TAG))
        return rc;
    ReadVisitor visitor{r};
    return T::fields(s, visitor);
}

template <Payload T>
int decode(T& s, const void* data, size_t size)
{
    Reader r{static_cast<const unsigned char*>(data), size};
    if (int rc = readStruct(r, s))
        return rc;
    return r.pos == r.size ? OK : LEFT_OVER;
}

// ---- binary writer ---------------------------------------------------------

int write(std::string& out, int32_t v);
int write(std::string& out, uint32_t v);
int write(std::string& out, bool v);
int write(std::string& out, const std::string& v);
int write(std::string& out, const std::vector<int32_t>& v);
int write(std::string& out, const std::vector<std::string>& v);
// Appends an untagged count or length; -1 when it does not fit in 32 bits
// (it would otherwise be written truncated and corrupt the payload).
int writeCount(std::string& out, size_t n);

template <Payload T>
int writeStruct(std::string& out, const T& s);

template <Payload T>
int write(std::string& out, const std::vector<T>& v)
{
    out.push_back(static_cast<char>(TAG_VECTOR));
    if (int rc = writeCount(out, v.size()))
        return rc;
    for (const T& element : v)
        if (int rc = writeStruct(out, element))
            return rc;
    return OK;
}

struct WriteVisitor {
    std::string& out;
    template <class T>
    int operator()(const T& value, const char*)
    {
        return write(out, value);
    }
};

template <Payload T>
int writeStruct(std::string& out, const T& s)
{
    out.push_back(static_cast<char>(T::TAG));
    WriteVisitor visitor{out};
    return T::fields(s, visitor);
}

template <Payload T>
int encode(const T& s, std::string& out)
{
    out.clear();
    return writeStruct(out, s);
}

// Sums the smallest encoding of each field without building anything.
struct MinSizeVisitor {
    size_t size = 0;
    int operator()(const bool&, const char*)
    {
        size += 2;
        return OK;
    }
    template <class T>
    int operator()(const T&, const char*)
    {
        size += 5;  // a 32-bit value, or an empty string or vector
        return OK;
    }
};

template <Payload T>
size_t minEncodedSize()
{
    static const size_t size = [] {
        MinSizeVisitor visitor;
        const T empty{};
        T::fields(empty, visitor);
        return 1 + visitor.size;
    }();
    return size;
}

// ---- text writer -----------------------------------------------------------

int text(std::string& out, int32_t v);
int text(std::string& out, uint32_t v);
int text(std::string& out, bool v);
int text(std::string& out, const std::string& v);
int text(std::string& out, const std::vector<int32_t>& v);
int text(std::string& out, const std::vector<std::string>& v);

template <Payload T>
int textStruct(std::string& out, const T& s);

template <Payload T>
int text(std::string& out, const std::vector<T>& v)
{
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
        if (i)
            out.push_back(',');
        textStruct(out, v[i]);
    }
    out.push_back(']');
    return OK;
}

struct TextVisitor {
    std::string& out;
    bool first = true;
    template <class T>
    int operator()(const T& value, const char* name)
    {
        if (!first)
            out.push_back(',');
        first = false;
        out.append(name);
        out.push_back(':');
        return text(out, value);
    }
};

template <Payload T>
int textStruct(std::string& out, const T& s)
{
    out.push_back('{');
    TextVisitor visitor{out};
    T::fields(s, visitor);
    out.push_back('}');
    return OK;
}

template <Payload T>
int toText(const T& s, std::string& out)
{
    out.clear();
    return textStruct(out, s);
}

}  // namespace tav_codec
