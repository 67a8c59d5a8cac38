/*
 * Checks how the crypto library is located, verified and bound, then compares its digests and
 * Base64 with the openssl command line and probes its random numbers and argument checks. One
 * signed installation is set up before the first test and shared by all of them, so a test that
 * swaps or removes the library has to put it back before it ends. The one-shot calls bind the
 * library anew, which lets a change on disk show in the very next call. Output lengths go in as
 * capacity and come back as size, so they are set again before a buffer is reused.
 */
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libcommon/libqxcrypto/qx_crypto.h"
#include "libcommon/qx_log.h"
#include "libcommon/qx_path.h"
#include "support/crypto_install.h"
#include "support/log_records.h"
#include "support/openssl_cli.h"

using testpki::hex;

namespace {

// Null until the environment's SetUp has run, so it may be used inside test bodies but not in
// static initialisers.
testpki::CryptoInstall* install = nullptr;

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        install = new testpki::CryptoInstall;
        ASSERT_TRUE(install->ok());
    }
    void TearDown() override { delete install; }
};
// Registers the environment during static initialisation, before the tests are run. gtest takes
// ownership of the object, so it is not deleted here.
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// The same seed gives the same bytes on every run, so a failing input can be reproduced.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// The pointer lasts only as long as the string. A temporary, as in u("abc"), lives to the end of
// the full expression, which covers the call it is passed to.
const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(CryptoBinding, LibraryPathIsTheInstalledLocation) {
    char path[4096];
    ASSERT_EQ(qx_openssl_path_to_ostrelcrypto_lib(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), install->library());
    // A capacity one byte under 4096 is refused, where 4096 is accepted.
    EXPECT_EQ(qx_openssl_path_to_ostrelcrypto_lib(path, 4095), -8);
}

// Runs in a child: the path tree is set up once per process.
[[noreturn]] void wisp_mode_path() {
    char dir[4096], path[4096];
    if (qx_path_init("lukovawispagent", QX_PATH_MODE_WISP) != 0 || qx_path_get_wisp_agent_dir(dir, sizeof dir) != 0 ||
        qx_openssl_path_to_ostrelcrypto_lib(path, sizeof path) != 0)
        std::_Exit(2);
    std::string want = std::string(dir) + "/luostrelcrypto.dll";
    // EXPECT_EXIT matches its pattern against stderr, so the path is printed there. The exit code
    // tells the cases apart: 0 for the wanted path, 1 for another one, 2 when the setup failed.
    fprintf(stderr, "%s\n", path);
    std::_Exit(want == path ? 0 : 1);
}

TEST(CryptoBinding, WispAgentModeTakesTheWispAgentFolder) {
    EXPECT_EXIT(wisp_mode_path(), ::testing::ExitedWithCode(0), "WispAgent/luostrelcrypto.dll");
}

TEST(CryptoBinding, TamperedOrMissingLibraryIsNotBound) {
    std::string lib = install->library();
    std::string spare = lib + ".spare";
    std::string bytes = testpki::read_file(lib);
    unsigned char digest[64];
    unsigned len = sizeof digest;
    // Shows that the untouched library binds, so the refusals below come from the change on disk
    // and not from the setup.
    ASSERT_EQ(qx_hash_get_oneshot(QX_HASH_SHA256, "abc", 3, digest, &len, 1), 0);

    // Same name, same signature file, one byte more.
    testpki::write_file(spare, bytes + "x");
    // The new content is written beside the library and renamed over it, so a copy that is still
    // mapped is not rewritten in place.
    ASSERT_EQ(rename(spare.c_str(), lib.c_str()), 0);
    len = sizeof digest;
    lktest::capture_log();
    EXPECT_EQ(qx_hash_get_oneshot(QX_HASH_SHA256, "abc", 3, digest, &len, 1), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "qx_dl_load for loading OpenSSL failed"));
    EXPECT_EQ(qx_code_init(QX_CODE_BASE64), nullptr);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "qx_dl_load failed"));
    qx_log_free();

    ASSERT_EQ(unlink(lib.c_str()), 0);
    EXPECT_EQ(qx_random_init(0), nullptr);

    // Restores the original bytes for the tests that follow; the signature file was never touched,
    // so the digest works again.
    testpki::write_file(spare, bytes);
    ASSERT_EQ(rename(spare.c_str(), lib.c_str()), 0);
    len = sizeof digest;
    EXPECT_EQ(qx_hash_get_oneshot(QX_HASH_SHA256, "abc", 3, digest, &len, 1), 0);
}

// The log callback receives no context pointer, so the lines reach the test through this global.
// It is null whenever no test is collecting.
std::vector<std::string>* g_lines = nullptr;
int record_line(uint32_t, const char* message) {
    if (g_lines) g_lines->push_back(message);
    return 0;
}

TEST(CryptoBinding, MissingEntryPointIsNamedAndNothingIsBound) {
    // A signed library with OpenSSL 3's own functions but none of the 1.0
    // names that the crypto library adds.
    testpki::TempDir dir;
    std::string bare = dir / "bare.so";
    testpki::write_file(dir / "bare.c", "int bare_library;\n");
    // The source uses nothing from libcrypto, so a linker that drops unneeded libraries would
    // leave the dependency out. --no-as-needed keeps it, and OpenSSL's own names can then be found
    // through this library.
    ASSERT_EQ(testpki::run("cc -shared -fPIC -o " + testpki::q(bare) + " " + testpki::q(dir / "bare.c") +
                           " -Wl,--no-as-needed -lcrypto"),
              0);
    ASSERT_TRUE(testpki::sign(bare));
    std::string lib = install->library();
    // The library and its signature are moved aside as a pair and come back as a pair, since one
    // does not verify without the other.
    ASSERT_EQ(rename(lib.c_str(), (dir / "keep").c_str()), 0);
    ASSERT_EQ(rename((lib + ".sig").c_str(), (dir / "keep.sig").c_str()), 0);
    std::filesystem::copy_file(bare, lib);
    std::filesystem::copy_file(bare + ".sig", lib + ".sig");

    std::vector<std::string> lines;
    g_lines = &lines;
    ASSERT_EQ(qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, record_line, nullptr), 0);
    unsigned char digest[32];
    unsigned len = sizeof digest;
    EXPECT_EQ(qx_hash_get_oneshot(QX_HASH_SHA256, "abc", 3, digest, &len, 1), -1);
    EXPECT_EQ(qx_crypt_init(QX_CRYPT_AES_256_CBC), nullptr);
    // Every name Base64 binds is OpenSSL 3's own.
    qx_code_handle* h = qx_code_init(QX_CODE_BASE64);
    EXPECT_NE(h, nullptr);
    qx_code_free(h);
    // Logging stops before g_lines is cleared and before lines goes out of scope, so the callback
    // cannot write to a vector that is gone.
    qx_log_free();
    g_lines = nullptr;

    ASSERT_EQ(rename((dir / "keep").c_str(), lib.c_str()), 0);
    ASSERT_EQ(rename((dir / "keep.sig").c_str(), (lib + ".sig").c_str()), 0);
    // Matches the whole message and wants it exactly once. Hash and cipher binding word the
    // failure differently, hence the two spellings below.
    auto logged = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text) == 1; };
    EXPECT_TRUE(logged("Unable to get function EVP_MD_size"));
    EXPECT_TRUE(logged("unable to get func EVP_CIPHER_CTX_init"));
    EXPECT_FALSE(logged("Unable to get function EVP_DigestInit"));
}

TEST(Digest, AgreesWithOpensslDgst) {
    testpki::OpensslCli cli;
    struct {
        int id;
        const char* name;
        unsigned size;
    } algos[] = {{QX_HASH_SHA1, "sha1", 20}, {QX_HASH_SHA256, "sha256", 32}, {QX_HASH_MD5, "md5", 16}};
    const std::string inputs[] = {"abc", random_bytes(1, 1), random_bytes(100000, 2)};
    for (const auto& a : algos) {
        for (const std::string& in : inputs) {
            SCOPED_TRACE(std::string(a.name) + " of " + std::to_string(in.size()) + " bytes");
            // The expected digest comes from the openssl tool, with {in} and {out} standing for
            // the files it works on.
            std::string want = cli.run_on(in, std::string("dgst -binary -") + a.name + " -out {out} {in}");
            unsigned char digest[64];
            unsigned len = sizeof digest;
            ASSERT_EQ(qx_hash_get_oneshot(a.id, in.data(), static_cast<int>(in.size()), digest, &len, 1), 0);
            EXPECT_EQ(len, a.size);
            EXPECT_EQ(hex(digest, len), hex(want));

            // The file digest reads in chunks; the large input spans several.
            std::string file = cli.path("hashed.bin");
            testpki::write_file(file, in);
            len = sizeof digest;
            ASSERT_EQ(qx_hash_get_file_oneshot(a.id, file.c_str(), digest, &len), 0);
            EXPECT_EQ(hex(digest, len), hex(want));
        }
    }
    // The published test vector.
    unsigned char digest[64];
    unsigned len = sizeof digest;
    ASSERT_EQ(qx_hash_get_oneshot(QX_HASH_SHA256, "abc", 3, digest, &len, 1), 0);
    EXPECT_EQ(hex(digest, len), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, RefusesWhatItCannotDo) {
    unsigned char digest[64];
    memset(digest, 0xAA, sizeof digest);
    // 16 bytes cannot hold the 32 of SHA-256, so the call is refused before it touches the buffer;
    // the 0xAA fill makes a partial write visible.
    unsigned len = 16;
    EXPECT_EQ(qx_hash_get_oneshot(QX_HASH_SHA256, "abc", 3, digest, &len, 1), -8);
    EXPECT_EQ(digest[0], 0xAA);  // nothing written
    len = 0;
    EXPECT_EQ(qx_hash_get_oneshot(QX_HASH_SHA256, "abc", 3, digest, &len, 1), -8);
    len = sizeof digest;
    // An input length of 0 counts as a bad argument here, although SHA-256 itself is defined for
    // an empty message.
    EXPECT_EQ(qx_hash_get_oneshot(QX_HASH_SHA256, "abc", 0, digest, &len, 1), -8);
    EXPECT_EQ(qx_hash_get_oneshot(QX_HASH_SHA256, "abc", 3, digest, &len, 0), -1);
    lktest::capture_log();
    EXPECT_EQ(qx_hash_get_oneshot(QX_HASH_SHA256_RSA, "abc", 3, digest, &len, 1), -1);
    EXPECT_EQ(qx_hash_get_oneshot(9, "abc", 3, digest, &len, 1), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Failed to initialize the message digest"));
    qx_log_free();

    EXPECT_EQ(qx_hash_get_file_oneshot(QX_HASH_SHA256, nullptr, digest, &len), -8);
    EXPECT_EQ(qx_hash_get_file_oneshot(QX_HASH_SHA256, "/no/such/file", digest, &len), -1);
    // A folder opens, but reading it fails: that is no digest of anything.
    EXPECT_EQ(qx_hash_get_file_oneshot(QX_HASH_SHA256, install->root().path().c_str(), digest, &len), -1);
}

TEST(Digest, AlgorithmNames) {
    // Letter case does not matter but the spelling does: "SHA-256" is unknown and gives -1. A null
    // or empty name is not an error and gives 0, the same id as SHA-1.
    struct {
        const char* name;
        int id;
    } cases[] = {{"sha256", 1}, {"SHA256", 1}, {"Sha1", 0}, {"md5", 3}, {"SHA-256", -1}, {"SHA512", -1},
                 {nullptr, 0},  {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(qx_hash_get_algo(c.name), c.id) << (c.name ? c.name : "(null)");
}

TEST(Random, GivesFreshBytes) {
    unsigned char a[64] = {0}, b[64] = {0};
    ASSERT_EQ(qx_random_buffer_oneshot(0, a, sizeof a), 0);
    ASSERT_EQ(qx_random_buffer_oneshot(0, b, sizeof b), 0);
    // Two independent 64-byte draws would match by chance once in 2^512, so equality means the
    // source repeats.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(qx_random_buffer_oneshot(0, nullptr, 16), -1);

    uint32_t x = 0, y = 0;
    ASSERT_EQ(qx_random_int_oneshot(0, &x), 0);
    EXPECT_EQ(qx_random_int_oneshot(0, nullptr), -1);
    qx_random_handle* h = qx_random_init(7);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qx_random_int(h, &y), 0);
    EXPECT_EQ(qx_random_int(h, nullptr), -1);
    uint32_t values[8];
    for (uint32_t& v : values) ASSERT_EQ(qx_random_int(h, &v), 0);
    // Two neighbouring 32-bit values may be equal by chance, so the check fails only if all eight
    // are the same.
    EXPECT_FALSE(std::all_of(values, values + 8, [&](uint32_t v) { return v == values[0]; }));
    EXPECT_EQ(qx_random_free(h), 0);
    EXPECT_EQ(qx_random_free(nullptr), -1);
}

// Base64 --------------------------------------------------------------------

std::string encode(const std::string& in, int* rc = nullptr) {
    // The first call has no output buffer and only asks for the size; the second encodes into a
    // buffer of exactly that size, so every use also checks that the size query was large enough.
    int len = 0;
    int r = qx_code_encode_buffer_oneshot(0, u(in), static_cast<int>(in.size()), nullptr, &len);
    if (r != 0) {
        if (rc) *rc = r;
        return {};
    }
    std::vector<unsigned char> out(static_cast<size_t>(len));
    r = qx_code_encode_buffer_oneshot(0, u(in), static_cast<int>(in.size()), out.data(), &len);
    if (rc) *rc = r;
    return r == 0 ? std::string(out.begin(), out.begin() + len) : std::string();
}

std::string decode(const std::string& in, int* rc = nullptr) {
    int len = 0;
    int r = qx_code_decode_buffer_oneshot(0, u(in), static_cast<int>(in.size()), nullptr, &len);
    // The size query counts whole groups of four, three bytes each, and ignores padding: "YQ=="
    // asks for 3 but holds 1. The buffer gets three bytes on top, len carries its full capacity
    // in, and comes back as the real length.
    std::vector<unsigned char> out(static_cast<size_t>(len) + 3);
    len = static_cast<int>(out.size());
    if (r == 0) r = qx_code_decode_buffer_oneshot(0, u(in), static_cast<int>(in.size()), out.data(), &len);
    if (rc) *rc = r;
    return r == 0 ? std::string(out.begin(), out.begin() + len) : std::string();
}

TEST(Base64, AgreesWithOpensslBase64) {
    testpki::OpensslCli cli;
    std::vector<std::string> inputs;
    // Lengths 1 to 20 cover all three remainders modulo 3, and so text ending in no, one or two
    // '=' signs.
    for (size_t n = 1; n <= 20; ++n) inputs.push_back(random_bytes(n, static_cast<unsigned>(n)));
    inputs.push_back(random_bytes(200000, 99));
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in.size());
        std::string want = cli.run_on(in, "base64 -A -in {in} -out {out}");
        std::string got = encode(in);
        EXPECT_EQ(got, want);
        bool ok = false;
        // Each side also decodes the other's text, so an encoder and decoder that were wrong in
        // the same way would not pass.
        EXPECT_EQ(cli.run_on(got, "base64 -A -d -in {in} -out {out}", &ok), in);
        EXPECT_TRUE(ok);
        EXPECT_EQ(decode(want), in);
    }
}

TEST(Base64, SizeQueries) {
    struct {
        int n;
        int encoded;
        int decoded;
    } cases[] = {{1, 4, 0}, {2, 4, 0}, {3, 4, 0}, {4, 8, 3}, {8, 12, 6}, {10, 16, 6}};
    for (const auto& c : cases) {
        std::string in(static_cast<size_t>(c.n), 'A');
        int len = -1;
        ASSERT_EQ(qx_code_encode_buffer_oneshot(0, u(in), c.n, nullptr, &len), 0);
        EXPECT_EQ(len, c.encoded) << c.n;
        len = -1;
        ASSERT_EQ(qx_code_decode_buffer_oneshot(0, u(in), c.n, nullptr, &len), 0);
        EXPECT_EQ(len, c.decoded) << c.n;
    }
    int len = 0;
    EXPECT_EQ(qx_code_encode_buffer_oneshot(0, u("x"), 0, nullptr, &len), -1);
    EXPECT_EQ(qx_code_decode_buffer_oneshot(0, u("x"), 0, nullptr, &len), -1);
    EXPECT_EQ(qx_code_init(1), nullptr);
}

TEST(Base64, OutputCapacityIsRespected) {
    // Exact heap buffers, so that a write past the capacity is caught.
    std::string in = "hello world, in base64";
    std::string text = encode(in);
    auto short_by_one = std::make_unique<unsigned char[]>(text.size() - 1);
    // The 22 input bytes encode to 32 characters, so the capacity offered is 31.
    int len = static_cast<int>(text.size()) - 1;
    lktest::capture_log();
    EXPECT_EQ(qx_code_encode_buffer_oneshot(0, u(in), static_cast<int>(in.size()), short_by_one.get(), &len), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Final buffer smaller than output"));
    qx_log_free();

    auto small = std::make_unique<unsigned char[]>(5);
    len = 5;
    EXPECT_EQ(qx_code_decode_buffer_oneshot(0, u(text), static_cast<int>(text.size()), small.get(), &len), -8);
    // By whole groups, 32 characters would ask for 24 bytes, but the text ends in "==" and holds
    // 22. A capacity of 22 is enough, so the decoder goes by the real length and not by the
    // estimate.
    auto exact = std::make_unique<unsigned char[]>(in.size());
    len = static_cast<int>(in.size());
    ASSERT_EQ(qx_code_decode_buffer_oneshot(0, u(text), static_cast<int>(text.size()), exact.get(), &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(exact.get()), static_cast<size_t>(len)), in);
}

TEST(Base64, HandleAndOddInputs) {
    qx_code_handle* h = qx_code_init(0);
    ASSERT_NE(h, nullptr);
    unsigned char out[64];
    int len = sizeof out;
    // One handle serves both directions, so encoding first must not disturb the decoding that
    // follows.
    ASSERT_EQ(qx_code_encode(h, u("abc"), 3, out, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)), "YWJj");
    len = sizeof out;
    ASSERT_EQ(qx_code_decode(h, u("YWJj"), 4, out, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)), "abc");
    // Text without any Base64 in it decodes to nothing, successfully.
    len = sizeof out;
    ASSERT_EQ(qx_code_decode(h, u("!!!!"), 4, out, &len), 0);
    // The length is what tells an empty result from a full one, as both return 0.
    EXPECT_EQ(len, 0);
    EXPECT_EQ(qx_code_encode(h, u("abc"), 0, out, &len), -1);
    EXPECT_EQ(qx_code_encode(nullptr, u("abc"), 3, out, &len), -1);
    EXPECT_EQ(qx_code_free(h), 0);
    EXPECT_EQ(qx_code_free(nullptr), -1);
}

}  // namespace
