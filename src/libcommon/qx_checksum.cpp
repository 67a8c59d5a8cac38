// CRC-32 and MD5 of buffers and files, and hex text of bytes.
#include "libcommon/qx_errors.h"
#include "libcommon/qx_file.h"
#include "libcommon/qx_file_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace qx_file_detail;

namespace {

// Entry n is the remainder of byte n after eight shifts, with the bits in reflected order. For n =
// 128 seven shifts bring the set bit down to position 0 and the eighth applies the polynomial, so
// t[128] is 0xEDB88320. Being constexpr, the table is built at compile time.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

// MD5 as RFC 1321 describes it.
class Md5 {
public:
    // Takes input in pieces of any size and keeps the incomplete block for the next call. With 60
    // bytes waiting and 10 arriving, 4 complete the block, which is transformed, and the other 6
    // are stored. If the block is still not full the function returns early, as the final memcpy
    // would overwrite what is waiting.
    void update(const unsigned char* p, size_t n)
    {
        length_ += n;
        if (used_ > 0) {
            size_t take = n < 64 - used_ ? n : 64 - used_;
            memcpy(block_ + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
            if (used_ < 64)
                return;
            transform(block_);
            used_ = 0;
        }
        for (; n >= 64; p += 64, n -= 64)
            transform(p);
        memcpy(block_, p, n);
        used_ = n;
    }

    void finish(unsigned char out[16])
    {
        // Taken before the padding goes in, because update adds the padding to length_ as well.
        uint64_t bits = length_ * 8;
        static const unsigned char kPad[64] = {0x80};
        // Pads to 56 bytes modulo 64, so that the 8 length bytes complete a block. With 3 bytes
        // waiting the pad is 53; with 60 waiting the length no longer fits, so the pad is also 60
        // and one more block follows. At least one byte, the 0x80, is added.
        size_t pad = used_ < 56 ? 56 - used_ : 120 - used_;
        update(kPad, pad);
        unsigned char len[8];
        for (int i = 0; i < 8; ++i)
            len[i] = static_cast<unsigned char>(bits >> (8 * i));
        update(len, 8);
        // The words go out lowest byte first. The state now includes the padding, so the object
        // cannot go on to more data.
        const uint32_t words[4] = {a_, b_, c_, d_};
        for (int i = 0; i < 16; ++i)
            out[i] = static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4)));
    }

private:
    static uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

    // Mixes one block into the state; p must have 64 readable bytes.
    void transform(const unsigned char* p)
    {
        static const uint32_t kK[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
            0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
            0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
            0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
            0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
            0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
            0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
            0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
            0xeb86d391};
        static const int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        uint32_t m[16];
        // Built byte by byte, so the result depends neither on the host's byte order nor on the
        // alignment of p.
        for (int i = 0; i < 16; ++i)
            m[i] = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
                   static_cast<uint32_t>(p[4 * i + 2]) << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
        uint32_t a = a_, b = b_, c = c_, d = d_;
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                // Each group of 16 rounds visits the words in its own order: round 17 uses word (5
                // * 17 + 1) % 16 = 6.
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            f += a + kK[i] + m[g];
            a = d;
            d = c;
            c = b;
            b += rotl(f, kS[i]);
        }
        a_ += a;
        b_ += b;
        c_ += c;
        d_ += d;
    }

    uint32_t a_ = 0x67452301, b_ = 0xefcdab89, c_ = 0x98badcfe, d_ = 0x10325476;
    uint64_t length_ = 0;
    unsigned char block_[64];
    // Bytes waiting in block_, from 0 to 63 between calls to update.
    size_t used_ = 0;
};

// The caller closes the descriptor. O_NOCTTY keeps a terminal opened by path from becoming the
// controlling one.
int open_for_hashing(const char* path)
{
    if (!path_ok(path))
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        qx_save_last_error();
    return fd;
}

// Feeds the whole file to the sink in blocks; false on a read error, so that
// a file that cannot be read never yields the checksum of what came before.
template <typename Sink>
bool hash_file(int fd, size_t block, Sink sink)
{
    // A block above 8192 is cut to the buffer's size. It must not be 0, since a read of 0 bytes
    // returns 0 and would pass for the end of the file.
    unsigned char buf[8192];
    if (block > sizeof buf)
        block = sizeof buf;
    for (;;) {
        ssize_t n = read(fd, buf, block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            qx_save_last_error();
            return false;
        }
        if (n == 0)
            return true;
        sink(buf, static_cast<size_t>(n));
    }
}

char* hex_sep(const unsigned char* bytes, uint32_t count, const char* separator, bool reversed)
{
    if ((!bytes && count > 0) || !separator)
        return nullptr;
    size_t sep = strlen(separator);
    // Three bytes with ":" need 6 digits, 2 separators and the terminator, 9 in all. The test on
    // count keeps count - 1 from wrapping, so no bytes give an allocated empty string.
    size_t total = static_cast<size_t>(count) * 2 + (count > 0 ? (count - 1) * sep : 0) + 1;
    char* out = static_cast<char*>(malloc(total));
    if (!out)
        return nullptr;
    static const char kHex[] = "0123456789abcdef";
    char* p = out;
    for (uint32_t i = 0; i < count; ++i) {
        if (i > 0) {
            memcpy(p, separator, sep);
            p += sep;
        }
        // Only the order of the bytes is reversed, not the digits within one: 1a 2b becomes
        // "2b:1a".
        unsigned char b = bytes[reversed ? count - 1 - i : i];
        *p++ = kHex[b >> 4];
        *p++ = kHex[b & 15];
    }
    *p = '\0';
    return out;
}

}  // namespace

uint32_t qx_crc32_update(uint32_t previous, const void* bytes, size_t count)
{
    if (!bytes || count == 0)
        return previous;
    auto* p = static_cast<const unsigned char*>(bytes);
    // The inversion here undoes the one on return, so results chain: start with 0, pass each
    // result as previous, and the pieces give the same value as the whole. A single zero byte from
    // 0 looks up entry 255 and ends as 0xD202EF8D.
    uint32_t c = ~previous;
    for (size_t i = 0; i < count; ++i)
        c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// An empty buffer is an error here, whereas qx_file_crc32 gives an empty file the checksum 0.
int qx_crc32_buffer(const void* bytes, size_t count, uint32_t* result)
{
    if (!bytes || count < 1 || !result)
        return -1;
    *result = qx_crc32_update(0, bytes, count);
    return 0;
}

int qx_file_crc32(const char* path, uint32_t* result)
{
    if (!result)
        return -1;
    int fd = open_for_hashing(path);
    if (fd < 0)
        return -1;
    uint32_t crc = 0;
    bool ok = hash_file(fd, 8192, [&](const unsigned char* p, size_t n) {
        crc = qx_crc32_update(crc, p, n);
    });
    close(fd);
    if (!ok)
        return -1;
    *result = crc;
    return 0;
}

int qx_file_md5(const char* path, unsigned char* buffer, size_t size)
{
    if (!buffer || size < 16)
        return -1;
    int fd = open_for_hashing(path);
    if (fd < 0)
        return -1;
    Md5 md5;
    bool ok = hash_file(fd, 1024, [&](const unsigned char* p, size_t n) { md5.update(p, n); });
    close(fd);
    if (!ok)
        return -1;
    // Reached only after the whole file was read, so on failure the caller's buffer is left
    // untouched.
    md5.finish(buffer);
    return 0;
}

int qx_file_md5_hex(const char* path, char* buffer, size_t size)
{
    // Room for 32 digits and the terminator.
    if (!buffer || size < 33)
        return -1;
    unsigned char digest[16];
    if (qx_file_md5(path, digest, sizeof digest) != 0)
        return -1;
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        buffer[2 * i] = kHex[digest[i] >> 4];
        buffer[2 * i + 1] = kHex[digest[i] & 15];
    }
    buffer[32] = '\0';
    return 0;
}

int qx_hex_encode(const unsigned char* bytes, uint32_t count, char* output, uint32_t* room)
{
    // The limit keeps count * 2 within 32 bits: the largest count, 2147483647, needs 4294967294
    // digits.
    if (!room || (!bytes && count > 0) || count > UINT32_MAX / 2)
        return -1;
    uint32_t need = count * 2;
    // A null output asks for the number of digits; *room is written only in this case.
    if (!output) {
        *room = need;
        return 0;
    }
    if (*room < need)
        return -1;
    static const char kHex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < count; ++i) {
        output[2 * i] = kHex[bytes[i] >> 4];
        output[2 * i + 1] = kHex[bytes[i] & 15];
    }
    output[need] = '\0';
    return 0;
}

// The string is allocated with malloc, so the caller releases it with free(). A null separator
// gives nullptr; an empty one joins the digits directly.
char* qx_hex_encode_sep(const unsigned char* bytes, uint32_t count, const char* separator)
{
    return hex_sep(bytes, count, separator, false);
}

char* qx_hex_encode_sep_reversed(const unsigned char* bytes, uint32_t count, const char* separator)
{
    return hex_sep(bytes, count, separator, true);
}
