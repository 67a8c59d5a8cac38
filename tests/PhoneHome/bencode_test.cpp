// Usage-record values and their files, checked against a second bencode
// implementation (data/bencode_oracle.py, strict) and against real files.
#include "PhoneHome/Bencode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>

#include "libcommoncpp/StringUtils.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace {

namespace fs = std::filesystem;
using lktest::logged;
using lktest::read_file;
using lktest::write_file;

const std::string kOracle = std::string(LUKOVA_TEST_DATA) + "/bencode_oracle.py";

// What the strict reader says of a file: "ok <dump>" or "error <why>".
std::string oracle_check(const std::string& file) {
    std::string out = lktest::run("/usr/bin/python3 " + lktest::shell_quote(kOracle) + " check " +
                                  lktest::shell_quote(file));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class BencodeTest : public ::testing::Test {
protected:
    void SetUp() override { lktest::capture_log(); }
    void TearDown() override { qx_log_free(); }

    std::string path(const std::string& name) const { return root_ / ("/" + name); }
    static std::u16string wide(const std::string& p) { return Utf8ToWide(p); }

    // Loads the text into a fresh dictionary bound to a file; the load's code.
    int load(CBencodeDictionary& d, const std::string& text) {
        const std::string f = path("in.cef");
        write_file(f, text);
        d.SetFilePath(wide(f));
        return d.Load();
    }
    // The dictionary's text as the writer produces it (no file written).
    static std::string text_of(CBencodeDictionary& d) {
        if (d.Stream() == nullptr) d.SetFilePath(u"/nonexistent/unused.cef");
        if (d.Externalize(false) != 0) return "<failed>";
        CBencodeStream* s = d.Stream();
        s->Seekg(0, std::ios::end);
        int64_t n = s->Tellg();
        s->Seekg(0, std::ios::beg);
        std::string out(static_cast<size_t>(n), '\0');
        s->Read(out.data(), out.size());
        return out;
    }

    lktest::LukovaRoot root_;
};

// Random nested records written canonically by the second implementation load
// here and are written back byte for byte; what we write, it reads.
TEST_F(BencodeTest, RoundTripsWithAnIndependentImplementation) {
    for (int seed : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(seed);
        const std::string theirs = path("theirs.cef"), ours = path("ours.cef");
        lktest::run("/usr/bin/python3 " + lktest::shell_quote(kOracle) + " gen " + std::to_string(seed) + " " +
                    lktest::shell_quote(theirs));
        const std::string expected = read_file(theirs);
        ASSERT_FALSE(expected.empty());

        CBencodeDictionary d(false);
        d.SetFilePath(wide(theirs));
        ASSERT_EQ(d.Load(), 0);
        d.SetFilePath(wide(ours));
        ASSERT_EQ(d.Externalize(true), 0);
        EXPECT_EQ(read_file(ours), expected);
        EXPECT_EQ(oracle_check(ours), oracle_check(theirs));
        EXPECT_GT(d.Count(), 0u);  // not cleared: not in temp-twin mode
    }
}

TEST_F(BencodeTest, BuiltRecordIsCanonicalForTheStrictReader) {
    CBencodeDictionary d(false);
    d.Set("b", int64_t{std::numeric_limits<int64_t>::min()});
    d.Set("B", std::string("\xff\x80 bytes"));
    d.Set("a", std::string(""));
    d.Set("ab", int64_t{-7});
    CBencodeList* list = nullptr;
    ASSERT_TRUE(d.Get("list", list, true));
    list->AddInteger(std::numeric_limits<int64_t>::max());
    list->AddString("x");
    CBencodeDictionary* inner = nullptr;
    list->AddDictionary(inner);
    inner->Set("k", int64_t{0});
    CBencodeList* empty = nullptr;
    list->AddList(empty);

    const std::string f = path("built.cef");
    d.SetFilePath(wide(f));
    ASSERT_EQ(d.Externalize(true), 0);
    EXPECT_EQ(read_file(f),
              "d1:B8:\xff\x80 bytes1:a0:2:abi-7e1:bi-9223372036854775808e4:list"
              "li9223372036854775807e1:xd1:ki0eeleee");
    EXPECT_EQ(oracle_check(f).substr(0, 3), "ok ");
}

// The reader takes what "%lld" takes and keys in any order; it writes them back
// canonically, in unsigned byte order (upper case before lower case).
TEST_F(BencodeTest, TolerantReaderWritesBackCanonically) {
    struct Case {
        const char* in;
        int rc;
        const char* out;  // the text written back after the load
    } cases[] = {
        {"d1:ai+05ee", 0, "d1:ai5ee"},
        {"d1:ai-0e1:bi007ee", 0, "d1:ai0e1:bi7ee"},
        {"d1:ai 7e1:c2:xye", 0, "d1:ai7e1:c2:xye"},
        {"d1:ai5xee", 0, "d1:ai5ee"},
        {"d1:bi1e1:ai2e1:Bi3e2:\xff" "ai4ee", 0, "d1:Bi3e1:ai2e1:bi1e2:\xff" "ai4ee"},
        {"d1:ai1eeTRAILING", 0, "d1:ai1ee"},
        {"d1:ai-9223372036854775808ee", 0, "d1:ai-9223372036854775808ee"},
        {"d1:ai100000000000000000000ee", -3, nullptr},  // 21 characters
        {"d1:ai9223372036854775808ee", -3, nullptr},     // out of range
        {"d1:ai1e1:ai2ee", -3, nullptr},                 // the same key twice
        {"d1:ai1e", -3, nullptr},                        // cut short
        {"d1:a5:abce", -3, nullptr},                     // string past the end
        {"di1ei2ee", -3, nullptr},                       // a key must be a string
        {"li1ee", -3, nullptr},                          // not a dictionary
        {"d1:aie", -3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        CBencodeDictionary d(false);
        EXPECT_EQ(load(d, c.in), c.rc);
        if (c.out != nullptr) {
            EXPECT_EQ(text_of(d), c.out);
        }
    }
}

TEST_F(BencodeTest, FailedLoadKeepsWhatWasReadAndConstructorClears) {
    CBencodeDictionary d(false);
    EXPECT_EQ(load(d, "d1:ai1e1:bi2x"), -3);
    int64_t a = 0;
    EXPECT_TRUE(d.Get("a", a));
    EXPECT_EQ(a, 1);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Failed to read integer value"));
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Failed to internalize value of type integer"));

    int rc = 0;
    CBencodeDictionary bound(wide(path("in.cef")), &rc, false);
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(bound.Count(), 0u);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Bencode dictionary internalize failed -3"));
}

TEST_F(BencodeTest, MissingOrEmptyFileLoadsAsNothingAndIsCreated) {
    const std::string f = path("missing.cef");
    CBencodeDictionary d(false);
    d.Set("kept", int64_t{1});
    d.SetFilePath(wide(f));
    EXPECT_EQ(d.Load(), 0);
    EXPECT_TRUE(fs::exists(f));
    EXPECT_EQ(fs::file_size(f), 0u);
    EXPECT_EQ(d.Count(), 1u);  // empty input leaves the dictionary as it was
    EXPECT_EQ(d.Load(), 0);

    CBencodeDictionary unbound(false);
    EXPECT_EQ(unbound.Load(), -4);
    EXPECT_EQ(unbound.Externalize(true), -4);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Bencode stream should be set before calling Externalize"));
}

TEST_F(BencodeTest, StringAndFileSizeLimits) {
    {
        CBencodeDictionary d(false);
        EXPECT_EQ(load(d, "d1:s524288:" + std::string(524288, 'x') + "e"), 0);
        std::string s;
        EXPECT_TRUE(d.Get("s", s));
        EXPECT_EQ(s.size(), 524288u);
        EXPECT_EQ(load(d, "d1:s524289:" + std::string(524289, 'x') + "e"), -3);
        EXPECT_TRUE(logged(QX_LOG_ERROR, "Illegal bencode string"));
        EXPECT_EQ(load(d, "d1:s-1:e"), -3);
    }
    // A record followed by padding (bytes after the value are not read): the
    // file's size alone decides.
    const std::string record = "d1:ai1ee";
    for (size_t size : {size_t{10485760}, size_t{10485761}}) {
        SCOPED_TRACE(size);
        CBencodeDictionary d(false);
        int rc = load(d, record + std::string(size - record.size(), ' '));
        EXPECT_EQ(rc, size == 10485760 ? 0 : -3);
        EXPECT_EQ(d.Count(), size == 10485760 ? 1u : 0u);
    }
    EXPECT_TRUE(logged(QX_LOG_ERROR, "File size exceeds maximum limit"));
}

// The content ends at the file's first NUL byte, so a record cut there is invalid.
TEST_F(BencodeTest, ContentEndsAtFirstNul) {
    CBencodeDictionary d(false);
    EXPECT_EQ(load(d, std::string("d1:a3:x\0ye", 10)), -3);
    EXPECT_EQ(load(d, std::string("d1:a1:xe\0garbage", 16)), 0);
}

// A hostile file of nested lists fails like any invalid record instead of
// exhausting the stack; records nested as deep as real ones load.
TEST_F(BencodeTest, DeepNestingIsRefused) {
    CBencodeDictionary d(false);
    std::string ok = "d1:a" + std::string(200, 'l') + std::string(200, 'e') + "e";
    EXPECT_EQ(load(d, ok), 0);
    std::string deep = "d1:a" + std::string(5000000, 'l');
    EXPECT_EQ(load(d, deep), -3);
}

TEST_F(BencodeTest, TempTwinHandsTheMainFileOver) {
    const std::string main = path("kovaposture.cef"), twin = main + ".temp";
    CBencodeDictionary d(true);
    d.SetFilePath(wide(main));

    d.Set("n", int64_t{1});
    ASSERT_EQ(d.Externalize(true), 0);  // main absent: written there, container cleared
    EXPECT_EQ(read_file(main), "d1:ni1ee");
    EXPECT_FALSE(fs::exists(twin));
    EXPECT_EQ(d.Count(), 0u);

    d.Set("n", int64_t{2});
    ASSERT_EQ(d.Externalize(true), 0);  // main present: only the twin, entries kept
    EXPECT_EQ(read_file(main), "d1:ni1ee");
    EXPECT_EQ(read_file(twin), "d1:ni2ee");
    EXPECT_EQ(d.Count(), 1u);
    d.Add("m", 5);
    ASSERT_EQ(d.Externalize(true), 0);  // the twin is replaced with the accumulated record
    EXPECT_EQ(read_file(twin), "d1:mi5e1:ni2ee");

    // A twin-mode load reads the twin.
    CBencodeDictionary reread(true);
    reread.SetFilePath(wide(main));
    ASSERT_EQ(reread.Load(), 0);
    EXPECT_TRUE(reread == d);

    fs::remove(main);  // the collector took it
    ASSERT_EQ(d.Externalize(true), 0);
    EXPECT_EQ(read_file(main), "d1:mi5e1:ni2ee");
    EXPECT_EQ(d.Count(), 0u);

    // The stream reports which file it wrote.
    CBencodeStream s(wide(main), true);
    s << "x";
    bool wrote_twin = false;
    EXPECT_EQ(s.FlushStream(wrote_twin), 0);
    EXPECT_TRUE(wrote_twin);
}

TEST_F(BencodeTest, FileOpenFailures) {
    CBencodeDictionary d(false);
    d.Set("a", int64_t{1});
    d.SetFilePath(wide(path("no/such/folder/x.cef")));
    EXPECT_EQ(d.Externalize(true), -2);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Failed to flush stream to the file -2"));
    EXPECT_EQ(d.Count(), 1u);  // a failed flush leaves the container unchanged

    // "No sharing": while another open file holds the record, neither a read
    // nor a write gets it, and the holder's content stays whole.
    const std::string f = path("held.cef");
    write_file(f, "d1:ai1ee");
    int holder = open(f.c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    CBencodeDictionary other(false);
    other.SetFilePath(wide(f));
    EXPECT_EQ(other.Load(), -2);
    other.Set("b", int64_t{2});
    EXPECT_EQ(other.Externalize(true), -2);
    EXPECT_EQ(read_file(f), "d1:ai1ee");
    close(holder);
    EXPECT_EQ(other.Externalize(true), 0);
    EXPECT_EQ(read_file(f), "d1:bi2ee");

    // A link is never followed when writing.
    const std::string target = path("target"), link = path("link.cef");
    write_file(target, "keep");
    fs::create_symlink(target, link);
    other.SetFilePath(wide(link));
    EXPECT_EQ(other.Externalize(true), -2);
    EXPECT_EQ(read_file(target), "keep");
}

TEST_F(BencodeTest, NullEntryFailsTheWholeWrite) {
    const std::string f = path("null.cef");
    CBencodeDictionary d(false);
    d.Set("a", int64_t{1});
    d.Set("b", static_cast<CBencode*>(nullptr));
    d.SetFilePath(wide(f));
    EXPECT_EQ(d.Externalize(true), -1);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Dictionary item is NULL"));
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(d.Externalize(false), -1);

    CBencodeList list(false);
    CBencodeList* none = nullptr;
    list.AddList(none);
    EXPECT_NE(none, nullptr);
}

TEST_F(BencodeTest, ValuesAndCounters) {
    CBencodeDictionary d(false);
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

    EXPECT_TRUE(d.Add("new", 5));  // a missing key becomes the integer
    d.Set("max", kMax - 1);
    EXPECT_TRUE(d.Add("max", 1));
    EXPECT_FALSE(d.Add("max", 1));
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Add operation will cause integer overflow"));
    d.Set("min", kMin + 1);
    EXPECT_TRUE(d.Add("min", -1));
    EXPECT_FALSE(d.Add("min", -1));
    int64_t v = 0;
    EXPECT_TRUE(d.Get("max", v));
    EXPECT_EQ(v, kMax);
    EXPECT_TRUE(d.Get("min", v));
    EXPECT_EQ(v, kMin);
    EXPECT_TRUE(d.Get("new", v));
    EXPECT_EQ(v, 5);

    d.Set("s", std::string("text\0cut", 8));
    std::string s;
    EXPECT_TRUE(d.Get("s", s));
    EXPECT_EQ(s, "text");
    EXPECT_FALSE(d.Add("s", 1));
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Add function called for non-Integer bencode type"));
    EXPECT_FALSE(d.Get("s", v));
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Bencode is not of type integer"));
    EXPECT_FALSE(d.Get("absent", s));

    // Kinds of containers under a key.
    CBencodeDictionary* sub = nullptr;
    CBencodeList* list = nullptr;
    EXPECT_FALSE(d.Get("sub", sub, false));
    EXPECT_TRUE(d.Get("sub", sub, true));
    CBencodeDictionary* again = nullptr;
    EXPECT_TRUE(d.Get("sub", again, false));
    EXPECT_EQ(again, sub);
    EXPECT_FALSE(d.Get("sub", list, false));
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Dictionary item is not a list"));
    EXPECT_FALSE(d.Get("s", sub, false));
    EXPECT_EQ(sub, nullptr);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Dictionary item is not a dictionary"));
    BencodeType t{};
    EXPECT_TRUE(d.GetType("sub", t));
    EXPECT_EQ(t, kBencodeDictionary);

    // Setting an existing key replaces (and frees) its value; setting the same
    // object again keeps it.
    auto* value = new CBencode(int64_t{9});
    d.Set("s", value);
    d.Set("s", value);
    EXPECT_TRUE(d.Get("s", v));
    EXPECT_EQ(v, 9);
    EXPECT_TRUE(d.Remove("s"));
    EXPECT_FALSE(d.Remove("s"));
}

TEST_F(BencodeTest, ListEraseHandsOverRemoveDeletes) {
    CBencodeList list(false);
    list.AddInteger(1);
    list.AddString("two");
    list.AddInteger(3);
    CBencode* taken = list[1];
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(list.Erase(1));
    delete taken;  // the caller owns it now
    EXPECT_TRUE(list.Remove(0));
    ASSERT_EQ(list.Count(), 1u);
    int64_t v = 0;
    EXPECT_TRUE(list[0]->Get(v));
    EXPECT_EQ(v, 3);
    EXPECT_FALSE(list.Erase(1));
    EXPECT_FALSE(list.Remove(1));
    EXPECT_EQ(list[1], nullptr);
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Out-of-bound bencode list item access"));

    // A list bound to a file loads and writes like a dictionary.
    const std::string f = path("list.cef");
    write_file(f, "li1e3:abcd1:ai2eee");
    int rc = -9;
    CBencodeList bound(Utf8ToWide(f), &rc, false);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(bound.Count(), 3u);
    bound.AddInteger(4);
    EXPECT_EQ(bound.Externalize(true), 0);
    EXPECT_EQ(read_file(f), "li1e3:abcd1:ai2eei4ee");
}

TEST_F(BencodeTest, Equality) {
    CBencodeDictionary a(false), b(false);
    EXPECT_EQ(load(a, "d1:ali1e1:xe1:bd1:ci2eee"), 0);
    EXPECT_EQ(load(b, "d1:bd1:ci2ee1:ali1e1:xee"), 0);
    EXPECT_TRUE(a == b);
    b.Set("b", int64_t{3});
    EXPECT_FALSE(a == b);
    CBencodeDictionary c(false);
    EXPECT_EQ(load(c, "d1:ali1e1:xe1:zd1:ci2eee"), 0);  // same values, another key
    EXPECT_FALSE(a == c);
    EXPECT_FALSE(CBencode(int64_t{1}) == CBencode(std::string("1")));
    EXPECT_TRUE(CBencode(std::string("1")) == CBencode(std::string("1")));
}

}  // namespace
