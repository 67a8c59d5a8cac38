// Feeds arbitrary bytes to the Decode of every payload struct. Beyond what the
// sanitizers catch, it stops on: a result other than 0, -1, -2 or -3; a
// decoded struct whose encoding does not decode back to the same values or
// has another length than the input; and any string or vector holding more
// than the input's bytes could carry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "messages/tav_payloads.h"

namespace {

[[noreturn]] void fail(const char* what, const char* name, int rc)
{
    std::fprintf(stderr, "%s: %s (result %d)\n", name, what, rc);
    std::abort();
}

// Walks a struct and checks every member against the input size, also after
// a failed decode (the struct is then partly filled).
struct Bounded {
    size_t bytes;
    const char* name;

    template <class T>
    int operator()(const T&, const char*)
    {
        return 0;
    }
    int operator()(const std::string& s, const char*)
    {
        if (s.size() > bytes)
            fail("string longer than the input", name, 0);
        return 0;
    }
    int operator()(const std::vector<int32_t>& v, const char*)
    {
        if (v.capacity() > bytes / 4)
            fail("integer vector larger than the input", name, 0);
        return 0;
    }
    int operator()(const std::vector<std::string>& v, const char*)
    {
        if (v.capacity() > bytes / 5)
            fail("string vector reserved beyond the input", name, 0);
        for (const auto& s : v)
            (*this)(s, "");
        return 0;
    }
    template <tav_codec::Payload E>
    int operator()(const std::vector<E>& v, const char*)
    {
        if (v.capacity() > bytes / tav_codec::minEncodedSize<E>())
            fail("struct vector reserved beyond the input", name, 0);
        for (const auto& element : v)
            E::fields(element, *this);
        return 0;
    }
};

template <class T>
void check(const std::string& input, const char* name)
{
    T s;
    const int rc = s.Decode(input);
    if (rc != 0 && rc != -1 && rc != -2 && rc != -3)
        fail("unknown result", name, rc);
    Bounded bounded{input.size(), name};
    T::fields(static_cast<const T&>(s), bounded);
    if (rc != 0)
        return;

    std::string encoded, again, text;
    if (s.Encode(encoded) != 0)
        fail("encode failed", name, rc);
    // Equal except that any non-zero boolean byte is written back as 1.
    if (encoded.size() != input.size())
        fail("encoding has another length", name, rc);
    T back;
    if (back.Decode(encoded) != 0 || !(back == s))
        fail("encoding does not decode to the same values", name, rc);
    if (back.Encode(again) != 0 || again != encoded)
        fail("second encoding differs", name, rc);
    s.ToText(text);
    if (text.size() < 2 || text.front() != '{' || text.back() != '}')
        fail("text form is not braced", name, rc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
#define CHECK_STRUCT(T) check<T>(input, #T);
    TAV_PAYLOAD_STRUCTS(CHECK_STRUCT)
#undef CHECK_STRUCT
    return 0;
}
