// The C++ codec against a separate reading of the format in Python
// (tests/peers/tav_payload.py): what one side writes the other reads, and
// both give the same result code on damaged payloads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <unistd.h>

#include "messages/tav_payloads.h"
#include "payload_table.h"

namespace {

// Compares the C++ payload codec with a Python program that reads and writes the same format. In
// one direction, randomly filled structs and damaged copies of them go to Python through a
// temporary file, and its result code, text and bytes for each entry are matched in order with
// those of the C++ side. In the other, samples written by Python are decoded and encoded again
// here. Binary data crosses as hex so that words and lines stay intact.
const char* const kPeer = LUKOVA_SOURCE_DIR "/tests/peers/tav_payload.py";

std::string run(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // pclose waits for the command and returns its status. A failure is recorded, but the output
    // read so far is still returned.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

// Fills every field with values that stress the format: extreme integers,
// arbitrary bytes (quotes, NUL, line breaks, bytes above 0x7F) in strings,
// vectors of zero to four elements.
struct Filler {
    // Held by reference, so each struct continues the sequence; a copy of the generator would fill
    // all of them alike.
    std::mt19937& rng;

    int32_t number()
    {
        static const int64_t picks[] = {0, 1, -1, INT32_MAX, INT32_MIN, 255, 0x01000000};
        // About half the numbers come from the list, since extreme values would hardly turn up
        // among plain random ones.
        if (rng() % 2)
            return static_cast<int32_t>(picks[rng() % std::size(picks)]);
        return static_cast<int32_t>(rng());
    }
    int operator()(int32_t& v, const char*)
    {
        v = number();
        return 0;
    }
    int operator()(uint32_t& v, const char*)
    {
        v = static_cast<uint32_t>(number());
        return 0;
    }
    int operator()(bool& v, const char*)
    {
        v = rng() % 2;
        return 0;
    }
    int operator()(std::string& v, const char*)
    {
        static const size_t lengths[] = {0, 1, 3, 17, 300};
        v.resize(lengths[rng() % std::size(lengths)]);
        for (char& c : v)
            c = static_cast<char>(rng());
        return 0;
    }
    template <class T>
    int operator()(std::vector<T>& v, const char*)
    {
        v.resize(rng() % 5);
        for (T& element : v)
            (*this)(element, "");
        return 0;
    }
    template <tav_codec::Payload T>
    int operator()(T& s, const char*)
    {
        return T::fields(s, *this);
    }
};

struct Entry {
    std::string name;
    std::string payload;
};

template <class T>
void addFilled(std::vector<Entry>& out, std::mt19937& rng, int count)
{
    Filler fill{rng};
    for (int i = 0; i < count; ++i) {
        T s;
        fill(s, "");
        std::string bytes;
        ASSERT_EQ(s.Encode(bytes), 0);
        // Finds the struct's name by its tag, which relies on the table being ordered by tag from
        // 65.
        out.push_back({payloadTable()[T::TAG - 65].name, bytes});
    }
}

// Damaged copies: cut short, one byte changed, one byte inserted, a length or
// count field made huge.
void addDamaged(std::vector<Entry>& out, const Entry& e, std::mt19937& rng)
{
    const std::string& p = e.payload;
    for (int k = 0; k < 6; ++k) {
        // The remainder is always below the size, so this is a real cut; it can be 0, which gives
        // an empty payload.
        out.push_back({e.name, p.substr(0, rng() % p.size())});
        std::string changed = p;
        // The new byte may equal the old one or still be valid, so a damaged copy doesn't have to
        // fail. The test only asks both sides to agree.
        changed[rng() % p.size()] = static_cast<char>(rng());
        out.push_back({e.name, changed});
        std::string inserted = p;
        // Bytes below 40 include the field tags, such as 0x03, 0x21 and 0x23, so an insertion
        // often looks like a field. The extra one in the range lets it fall at the very end.
        inserted.insert(rng() % (p.size() + 1), 1, static_cast<char>(rng() % 40));
        out.push_back({e.name, inserted});
        if (p.size() > 5) {
            std::string huge = p;
            // Keeps the three bytes inside the payload and off the struct tag. With six bytes, at
            // is 1 or 2 and the last index written is 4.
            const size_t at = 1 + rng() % (p.size() - 4);
            huge[at] = huge[at + 1] = huge[at + 2] = static_cast<char>(0xff);
            out.push_back({e.name, huge});
        }
    }
    // Decoded as every other struct: the first tag differs.
    out.push_back({payloadTable()[(p[0] - 65 + 1) % 30].name, p});
}

class TempFile {
public:
    TempFile()
    {
        char pattern[] = "/tmp/lk_payload_XXXXXX";
        int fd = mkstemp(pattern);
        // Only the unique name is needed; the file is opened again by name for writing.
        if (fd >= 0)
            close(fd);
        path_ = pattern;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST(PayloadPeer, PythonReadsWhatWeWriteAndAgreesOnEveryCode)
{
    // The fixed seed makes a failing entry come back on the next run.
    std::mt19937 rng(20240611);
    std::vector<Entry> entries;
#define ADD_FILLED(T) addFilled<T>(entries, rng, 8);
    TAV_PAYLOAD_STRUCTS(ADD_FILLED)
#undef ADD_FILLED
    const size_t filled = entries.size();
    // The entry is copied first because addDamaged appends to this same vector: growing it could
    // move the elements and leave a reference into it dangling.
    for (size_t i = 0; i < filled; ++i)
        addDamaged(entries, Entry(entries[i]), rng);

    TempFile manifest;
    {
        // The inner scope closes the stream, which puts the whole list on disk before Python opens
        // it.
        std::ofstream out(manifest.path());
        for (const auto& e : entries)
            out << e.name << ' ' << (e.payload.empty() ? "-" : toHex(e.payload)) << '\n';
    }
    std::istringstream answers(run(std::string("/usr/bin/python3 ") + kPeer + " decode " +
                                   manifest.path()));

    std::map<int, int> seen;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        SCOPED_TRACE(e.name + " " + toHex(e.payload));
        int code;
        std::string textHex, encodedHex;
        // Answers are matched to entries by order alone, so a missing one has to stop the test:
        // all later comparisons would be out of step.
        ASSERT_TRUE(answers >> code >> textHex >> encodedHex) << "no answer for entry " << i;
        std::string text, encoded;
        const int ours = payloadOps(e.name).decode(e.payload, text, encoded);
        ASSERT_EQ(ours, code);
        ++seen[code];
        if (code == 0) {
            EXPECT_EQ(toHex(text), textHex);
            EXPECT_EQ(toHex(encoded), encodedHex);
        }
        // The undamaged entries come first in the list, and these must decode without error on
        // both sides.
        if (i < filled) {
            EXPECT_EQ(code, 0);
        }
    }
    // The damaged copies reach every result code.
    for (int code : {0, -1, -2, -3})
        EXPECT_GT(seen[code], 0) << code;
}

TEST(PayloadPeer, WeReadWhatPythonWrites)
{
    std::istringstream samples(
        run(std::string("/usr/bin/python3 ") + kPeer + " samples 10 7"));
    std::string name, payloadHex, textHex;
    size_t count = 0;
    while (samples >> name >> payloadHex >> textHex) {
        SCOPED_TRACE(name + " " + payloadHex);
        std::string text, encoded;
        ASSERT_EQ(payloadOps(name).decode(fromHex(payloadHex), text, encoded), 0);
        EXPECT_EQ(toHex(text), textHex);
        EXPECT_EQ(toHex(encoded), payloadHex);
        ++count;
    }
    // Without this count an empty output would pass, since the loop above would not run at all.
    EXPECT_EQ(count, 300u);
}
