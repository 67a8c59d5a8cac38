// Bencode records and the stream under them, over arbitrary text.
//
// Whatever the text: a dictionary that reads it writes a text that reads
// back into an equal dictionary and is written again byte for byte; a list
// does the same; and numbers read from the stream leave it either failed or
// positioned on the byte that ended them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PhoneHome/Bencode.h"
#include "PhoneHome/BencodeStream.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "bencode fuzz: %s\n", what);
    abort();
}

std::string text_of(CBencodeStream& stream)
{
    stream.Seekg(0, std::ios_base::beg);
    std::string out;
    char c;
    while (stream.Read(&c, 1))
        out += c;
    return out;
}

template <class Container>
void round_trip(const std::string& text)
{
    CBencodeStream in(u"", false);
    in.Write(text.data(), text.size());
    in.Seekg(0, std::ios_base::beg);
    Container first(false);
    if (!first.Internalize(in))
        return;
    CBencodeStream out(u"", false);
    if (!first.Externalize(out)) fail("a value read cannot be written");
    const std::string written = text_of(out);
    out.ClearState();
    out.Seekg(0, std::ios_base::beg);
    Container second(false);
    if (!second.Internalize(out)) fail("a written text does not read back");
    if (!first.operator==(second)) fail("the text read back is another value");
    CBencodeStream again(u"", false);
    if (!second.Externalize(again) || text_of(again) != written) fail("the second writing differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) return 0;
    // The stream keeps text up to its first NUL byte, as the file reader does.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    round_trip<CBencodeDictionary>(text);
    round_trip<CBencodeList>(text);

    CBencodeStream numbers(u"", false);
    numbers.Write(text.data(), text.size());
    numbers.Seekg(0, std::ios_base::beg);
    for (int i = 0; i < 8 && numbers.Good(); ++i) {
        int64_t n = 0;
        numbers >> n;
        if (numbers.Fail()) break;
        const int next = numbers.Peek();
        if (next != ':' && next != 'e') fail("a number that did not end at ':' or 'e'");
        char skip;
        numbers.Read(&skip, 1);
    }
    return 0;
}
