// The message catalogue reader over arbitrary file bytes.
//
// Whatever the bytes: a catalogue that is taken has every id and translation
// NUL-terminated inside its own copy of the file, and every id looked up
// finds a translation that also lies there (or none, for ids out of order).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcommon/gettext/mo_catalogue.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "mo catalogue fuzz: %s\n", what);
    abort();
}

bool inside(const MoCatalogue& c, const char* text)
{
    const char* begin = c.data.data();
    const char* end = begin + c.data.size();
    return text >= begin && text < end && memchr(text, 0, static_cast<size_t>(end - text)) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1024 * 1024) return 0;
    MoCatalogue c;
    c.data.assign(reinterpret_cast<const char*>(data), size);
    if (!mo_parse(c)) return 0;
    if (c.ids.size() != c.count || c.translations.size() != c.count) fail("tables of another size");
    for (uint32_t i = 0; i < c.count; ++i) {
        if (!inside(c, c.ids[i]) || !inside(c, c.translations[i])) fail("a text outside the file");
        const char* t = mo_lookup(&c, c.ids[i]);
        if (t && !inside(c, t)) fail("a lookup outside the file");
    }
    if (mo_lookup(&c, "no such message id, surely") && c.count == 0) fail("a translation in an empty catalogue");
    mo_lookup(nullptr, "x");
    return 0;
}
