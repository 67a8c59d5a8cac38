// CRC-32, MD5 and hex text, checked against python's zlib and hashlib,
// md5sum and xxd.
#include "libcommon/qx_file.h"

#include "libcommon/fs_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

using fsfix::run;
using fsfix::TempDir;
using fsfix::trim;

namespace {

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

std::string hex_lower(const unsigned char* p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

}  // namespace

TEST(Checksum, FilesMatchPythonAndMd5sum)
{
    TempDir dir;
    // Sizes around the 1 KiB and 8 KiB read blocks and the 64-byte MD5 block.
    const size_t sizes[] = {0, 1, 55, 56, 63, 64, 1023, 1024, 1025, 8191, 8192, 8193, 70001};
    std::string paths;
    for (size_t n : sizes) {
        std::string p = dir / ("f" + std::to_string(n));
        fsfix::write_file(p, random_bytes(n, static_cast<unsigned>(n)));
        paths += " " + p;
    }
    fsfix::write_file(dir / "oracle.py",
                      "import sys,zlib,hashlib\n"
                      "for p in sys.argv[1:]:\n"
                      "    d=open(p,'rb').read()\n"
                      "    print('%08x %s' % (zlib.crc32(d), hashlib.md5(d).hexdigest()))\n");
    std::istringstream python(run("/usr/bin/python3 " + (dir / "oracle.py") + paths));
    std::istringstream md5sum(run("md5sum" + paths));
    for (size_t n : sizes) {
        std::string p = dir / ("f" + std::to_string(n));
        std::string crc_hex, md5_py, md5_tool, name;
        python >> crc_hex >> md5_py;
        md5sum >> md5_tool >> name;

        uint32_t crc = 1;
        ASSERT_EQ(qx_file_crc32(p.c_str(), &crc), 0) << n;
        EXPECT_EQ(crc, strtoul(crc_hex.c_str(), nullptr, 16)) << n;

        char hex[33];
        ASSERT_EQ(qx_file_md5_hex(p.c_str(), hex, sizeof hex), 0) << n;
        EXPECT_EQ(hex, md5_py) << n;
        EXPECT_EQ(hex, md5_tool) << n;

        unsigned char digest[16];
        ASSERT_EQ(qx_file_md5(p.c_str(), digest, sizeof digest), 0) << n;
        EXPECT_EQ(hex_lower(digest, 16), md5_tool) << n;
    }
}

TEST(Checksum, BufferCheckValueAndContinuation)
{
    uint32_t crc = 0;
    ASSERT_EQ(qx_crc32_buffer("123456789", 9, &crc), 0);
    EXPECT_EQ(crc, 0xCBF43926u);

    std::string data = random_bytes(300, 7);
    uint32_t whole = 0;
    ASSERT_EQ(qx_crc32_buffer(data.data(), data.size(), &whole), 0);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{150}, size_t{299}, size_t{300}}) {
        uint32_t c = qx_crc32_update(0, data.data(), cut);
        c = qx_crc32_update(c, data.data() + cut, data.size() - cut);
        EXPECT_EQ(c, whole) << cut;
    }
    EXPECT_EQ(qx_crc32_update(0x1234u, data.data(), 0), 0x1234u);
    EXPECT_EQ(qx_crc32_update(0x1234u, nullptr, 5), 0x1234u);

    EXPECT_EQ(qx_crc32_buffer(nullptr, 9, &crc), -1);
    EXPECT_EQ(qx_crc32_buffer("x", 0, &crc), -1);
    EXPECT_EQ(qx_crc32_buffer("x", 1, nullptr), -1);
}

TEST(Checksum, ReadErrorsAndBadArgumentsFail)
{
    TempDir dir;
    fsfix::write_file(dir / "f", "abc");
    const std::string file = dir / "f";
    const std::string missing = dir / "missing";
    // Both open fine and then fail to read: a directory (EISDIR) and the
    // process's memory at address 0 (EIO).
    const std::string unreadable[] = {dir.path(), "/proc/self/mem"};
    for (const std::string& p : unreadable) {
        int fd = open(p.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << p << " must open so that the read is what fails";
        char c;
        EXPECT_LT(read(fd, &c, 1), 0) << p;
        close(fd);
    }

    uint32_t crc = 0x55;
    unsigned char digest[16];
    char hex[33];
    std::string long_path(QX_PATH_MAX + 10, 'a');
    for (const std::string& p : {unreadable[0], unreadable[1], missing, long_path, std::string()}) {
        EXPECT_EQ(qx_file_crc32(p.c_str(), &crc), -1) << p.substr(0, 40);
        EXPECT_EQ(qx_file_md5(p.c_str(), digest, sizeof digest), -1) << p.substr(0, 40);
        EXPECT_EQ(qx_file_md5_hex(p.c_str(), hex, sizeof hex), -1) << p.substr(0, 40);
    }
    EXPECT_EQ(crc, 0x55u) << "a failed checksum leaves the result alone";

    EXPECT_EQ(qx_file_crc32(nullptr, &crc), -1);
    EXPECT_EQ(qx_file_crc32(file.c_str(), nullptr), -1);
    EXPECT_EQ(qx_file_md5(nullptr, digest, 16), -1);
    EXPECT_EQ(qx_file_md5(file.c_str(), digest, 15), -1);
    EXPECT_EQ(qx_file_md5(file.c_str(), nullptr, 16), -1);
    EXPECT_EQ(qx_file_md5_hex(file.c_str(), hex, 32), -1);
    EXPECT_EQ(qx_file_md5_hex(file.c_str(), nullptr, 33), -1);
}

TEST(Hex, EncodeMatchesXxd)
{
    TempDir dir;
    std::string data = random_bytes(200, 3);
    fsfix::write_file(dir / "b", data);
    std::string upper = trim(run("xxd -p -u -c 1000 " + (dir / "b")));
    std::string lower = trim(run("xxd -p -c 1000 " + (dir / "b")));
    auto* bytes = reinterpret_cast<const unsigned char*>(data.data());

    std::string out(401, '\0');
    uint32_t room = 400;
    ASSERT_EQ(qx_hex_encode(bytes, 200, out.data(), &room), 0);
    EXPECT_EQ(out.c_str(), upper);

    char* plain = qx_hex_encode_sep(bytes, 200, "");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain, lower);
    free(plain);
}

TEST(Hex, RoomCountsTheCharactersOnly)
{
    const unsigned char two[] = {0xAB, 0x01};
    char out[6];
    memset(out, '#', sizeof out);
    uint32_t room = 4;
    ASSERT_EQ(qx_hex_encode(two, 2, out, &room), 0);
    EXPECT_STREQ(out, "AB01");
    EXPECT_EQ(out[5], '#') << "nothing past the terminator";

    room = 3;
    EXPECT_EQ(qx_hex_encode(two, 2, out, &room), -1);
    room = 0;
    EXPECT_EQ(qx_hex_encode(two, 2, nullptr, &room), 0);
    EXPECT_EQ(room, 4u);
    room = 0;
    ASSERT_EQ(qx_hex_encode(two, 0, out, &room), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(qx_hex_encode(two, 2, out, nullptr), -1);
    room = 4;
    EXPECT_EQ(qx_hex_encode(nullptr, 2, out, &room), -1);
}

TEST(Hex, SeparatedForwardAndReversed)
{
    const unsigned char three[] = {0x01, 0xAB, 0xFF};
    struct Row {
        const char* sep;
        bool reversed;
        uint32_t count;
        const char* expected;
    };
    const Row rows[] = {
        {"-", false, 3, "01-ab-ff"}, {"-", true, 3, "ff-ab-01"}, {":: ", false, 2, "01:: ab"},
        {":", false, 1, "01"},       {":", true, 0, ""},
    };
    for (const Row& r : rows) {
        char* s = r.reversed ? qx_hex_encode_sep_reversed(three, r.count, r.sep)
                             : qx_hex_encode_sep(three, r.count, r.sep);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, r.expected);
        free(s);
    }
    EXPECT_EQ(qx_hex_encode_sep(three, 3, nullptr), nullptr);
    EXPECT_EQ(qx_hex_encode_sep(nullptr, 3, ":"), nullptr);
    EXPECT_EQ(qx_hex_encode_sep_reversed(nullptr, 3, ":"), nullptr);
}
