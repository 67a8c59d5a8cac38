// Downloads into files and buffers from a real server on loopback, and the
// unpacking of gzip files made by the gzip command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <memory>
#include <string>

#include "libcommon/qx_log.h"
#include "libdownload/qx_download.h"
#include "libqxtransport/http_peer.h"
#include "libqxtransport/qx_transport.h"
#include "support/log_records.h"

namespace {

using httptest::HttpPeer;
using httptest::js;
using testpki::q;

const char* kPeer = "http://127.0.0.1/";

bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        text_ = dir_ / "original.txt";
        std::string content;
        for (int i = 0; i < 2000; ++i)
            content += "line " + std::to_string(i) + " of the original file\n";
        testpki::write_file(text_, content);
        ASSERT_EQ(testpki::run("gzip -c " + q(text_) + " > " + q(dir_ / "original.txt.gz")), 0);
        peer_ = std::make_unique<HttpPeer>(R"({"port": 80, "routes": {
            "/ok": {"body": "content"},
            "/chunked": {"body": "content without a length", "chunked": true},
            "/empty": {"body": ""},
            "/missing": {"status": 404, "reason": "Not Found", "body": "missing"},
            "/err": {"status": 500, "reason": "Server Error", "body": "oops"},
            "/cut": {"body": "a body that ends too early", "cut_body_at": 5},
            "/file.txt.gz": {"body_file": )" + js(dir_ / "original.txt.gz") + R"(}}})");
        h_ = qx_transport_init(QX_TRANSPORT_TYPE);
        ASSERT_NE(h_, nullptr);
        ASSERT_EQ(qx_transport_set_proxydetect_mode(h_, 0), 0);
    }
    void TearDown() override { qx_transport_free(h_); }

    testpki::TempDir dir_;
    std::string text_;
    std::unique_ptr<HttpPeer> peer_;
    qx_transport_handle* h_ = nullptr;
};

TEST_F(DownloadTest, OnlyASuccessWithALengthIsWritten)
{
    struct Case {
        const char* resource;
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {"/ok", 0, nullptr},
        {"/chunked", -1, "file has zero bytes."},
        {"/empty", -1, "file has zero bytes."},
        {"/missing", -1, "http response failure: 404."},
        {"/err", -1, "http response failure: 500."},
        {"/cut", -1, nullptr},  // the connection ended inside the body
    };
    for (const Case& c : cases) {
        lktest::capture_log();
        const std::string path = dir_ / (std::string("out") + (c.resource + 1));
        EXPECT_EQ(qx_download_file(h_, kPeer, c.resource, path.c_str(), 0), c.rc) << c.resource;
        EXPECT_EQ(exists(path), c.rc == 0) << c.resource;
        if (c.message) {
            EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, c.message)) << c.resource;
        }
        qx_log_free();
    }
    EXPECT_EQ(testpki::read_file(dir_ / "outok"), "content");
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "outok").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(qx_download_file(h_, kPeer, "/ok", nullptr, 0), -1);
    EXPECT_EQ(qx_download_file(nullptr, kPeer, "/ok", (dir_ / "x").c_str(), 0), -1);
}

TEST_F(DownloadTest, ACompressedDownloadIsUnpackedInPlaceOfIt)
{
    const std::string packed = dir_ / "got.txt.gz";
    ASSERT_EQ(qx_download_file(h_, kPeer, "/file.txt.gz", packed.c_str(), 1), 0);
    EXPECT_FALSE(exists(packed));
    EXPECT_EQ(testpki::run("cmp -s " + q(text_) + " " + q(dir_ / "got.txt")), 0);

    // Without unpacking the file is the gzip member as served.
    const std::string kept = dir_ / "kept.txt.gz";
    ASSERT_EQ(qx_download_file(h_, kPeer, "/file.txt.gz", kept.c_str(), 0), 0);
    EXPECT_EQ(testpki::run("cmp -s " + q(kept) + " " + q(dir_ / "original.txt.gz")), 0);

    // The flag is ignored for a name that is not a compressed one.
    ASSERT_EQ(qx_download_file(h_, kPeer, "/file.txt.gz", (dir_ / "plain.bin").c_str(), 1), 0);
    EXPECT_EQ(testpki::run("cmp -s " + q(dir_ / "plain.bin") + " " + q(dir_ / "original.txt.gz")), 0);
}

TEST_F(DownloadTest, TheDownloadNeverWritesThroughALink)
{
    const std::string target = dir_ / "target";
    const std::string link = dir_ / "link";
    testpki::write_file(target, "keep me");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(qx_download_file(h_, kPeer, "/ok", link.c_str(), 0), -1);
    EXPECT_EQ(testpki::read_file(target), "keep me");
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(DownloadTest, AFailedWriteIsAFailure)
{
    // The device takes no data: the write fails, and the device stays.
    EXPECT_EQ(qx_download_file(h_, kPeer, "/ok", "/dev/full", 0), -1);
    struct stat st {};
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(qx_download_file(h_, kPeer, "/ok", (dir_ / "no-such-dir/file").c_str(), 0), -1);
}

TEST_F(DownloadTest, ProbesAnswerExistenceAndSize)
{
    EXPECT_EQ(qx_download_exists(h_, kPeer, "/ok"), 0);
    EXPECT_EQ(qx_download_exists(h_, kPeer, "/missing"), -1);
    EXPECT_EQ(qx_download_notfound(h_, kPeer, "/missing"), 0);
    EXPECT_EQ(qx_download_notfound(h_, kPeer, "/ok"), -1);
    lktest::capture_log();
    EXPECT_EQ(qx_download_notfound(h_, kPeer, "/err"), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "error determining existence of remote resource: (/err)"));
    qx_log_free();
    EXPECT_EQ(qx_download_size(h_, kPeer, "/ok"), 7);
    EXPECT_EQ(qx_download_size(h_, kPeer, "/chunked"), -1);
    EXPECT_EQ(qx_download_exists(h_, "", "/ok"), -1);
    // Probes are HEAD requests.
    for (const auto& r : peer_->requests())
        EXPECT_EQ(r.method, "HEAD");
}

TEST_F(DownloadTest, IntoACallersBuffer)
{
    char buffer[16] = {};
    ASSERT_EQ(qx_download_file_to_buffer(h_, kPeer, "/ok", buffer, sizeof buffer - 1), 0);
    EXPECT_STREQ(buffer, "content");
    lktest::capture_log();
    char small[4];
    EXPECT_EQ(qx_download_file_to_buffer(h_, kPeer, "/ok", small, sizeof small), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "download buffer too small."));
    qx_log_free();
    EXPECT_EQ(qx_download_file_to_buffer(h_, kPeer, "/missing", buffer, sizeof buffer), -1);
    EXPECT_EQ(qx_download_file_to_buffer(h_, kPeer, "/ok", nullptr, 4), -1);
}

TEST_F(DownloadTest, TheSharedHandleTwins)
{
    ASSERT_EQ(qx_transport_init_s(QX_TRANSPORT_TYPE), 0);
    ASSERT_EQ(qx_transport_set_proxydetect_mode_s(0), 0);
    // The shared download always unpacks a compressed name.
    ASSERT_EQ(qx_download_file_s(kPeer, "/file.txt.gz", (dir_ / "shared.txt.gz").c_str()), 0);
    EXPECT_EQ(testpki::run("cmp -s " + q(text_) + " " + q(dir_ / "shared.txt")), 0);
    EXPECT_EQ(verify_file_download_s(), 0);
    EXPECT_EQ(qx_download_exists_s(kPeer, "/ok"), 0);
    EXPECT_EQ(qx_download_notfound_s(kPeer, "/missing"), 0);
    EXPECT_EQ(qx_download_size_s(kPeer, "/ok"), 7);
    char buffer[16] = {};
    EXPECT_EQ(qx_download_file_to_buffer_s(kPeer, "/ok", buffer, sizeof buffer - 1), 0);
    lktest::capture_log();
    EXPECT_EQ(qx_download_file_s(kPeer, "/missing", (dir_ / "m").c_str()), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "http response failure."));
    qx_log_free();
    char out[16];
    ASSERT_EQ(qx_download_uriencode_s(out, "a b", sizeof out), 0);
    EXPECT_STREQ(out, "a%20b");
    EXPECT_EQ(qx_transport_free_s(), 0);
}

TEST(Decompress, NamesAndLimits)
{
    const std::pair<const char*, int> names[] = {
        {"a.gz", 0}, {"a.zip", 0}, {"dir.gz.d/file", 0}, {"a.tgz", -1}, {"plain.txt", -1}, {nullptr, -1},
    };
    for (const auto& [name, expected] : names)
        EXPECT_EQ(qx_download_is_compressed(name), expected) << (name ? name : "null");

    testpki::TempDir dir;
    // Data that is not gzip is copied as it is (a zip stays a zip).
    testpki::write_file(dir / "a.zip", "PK\x03\x04 not really");
    ASSERT_EQ(qx_download_decompress((dir / "a.zip").c_str(), nullptr), 0);
    EXPECT_EQ(testpki::read_file(dir / "a"), "PK\x03\x04 not really");
    // An explicit output path; a name without a dot has no default one.
    ASSERT_EQ(testpki::run("printf hello | gzip -c > " + q(dir / "nodot")), 0);
    EXPECT_EQ(qx_download_decompress((dir / "nodot").c_str(), nullptr), -1);
    ASSERT_EQ(qx_download_decompress((dir / "nodot").c_str(), (dir / "out").c_str()), 0);
    EXPECT_EQ(testpki::read_file(dir / "out"), "hello");
    EXPECT_EQ(qx_download_decompress((dir / "absent.gz").c_str(), nullptr), -1);

    // More than 50,000,000 bytes: refused, and nothing is left behind.
    ASSERT_EQ(testpki::run("head -c 50000001 /dev/zero | gzip -1 -c > " + q(dir / "big.bin.gz")), 0);
    EXPECT_EQ(qx_download_decompress((dir / "big.bin.gz").c_str(), nullptr), -1);
    EXPECT_FALSE(exists(dir / "big.bin"));
    ASSERT_EQ(testpki::run("head -c 50000000 /dev/zero | gzip -1 -c > " + q(dir / "edge.bin.gz")), 0);
    EXPECT_EQ(qx_download_decompress((dir / "edge.bin.gz").c_str(), nullptr), 0);
    struct stat st {};
    ASSERT_EQ(stat((dir / "edge.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 50000000);
}

}  // namespace
