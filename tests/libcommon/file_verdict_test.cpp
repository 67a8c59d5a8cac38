// Kept verdicts of signature checks: a file checked once is accepted again
// from its kept verdict, and every change that could alter the answer (the
// file replaced or rewritten, its signature replaced, re-made or removed, the
// trust folder changed, the verdict grown old) makes the next check a full
// one, which refuses what is no longer signed.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_file_verify.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/testpki.h"

namespace fs = std::filesystem;

namespace {

// Files are made once for the suite and then left to settle: a file changed
// within the last second is checked in full every time, since its times may
// not show a change made right after.
class FileVerdict : public ::testing::Test {
protected:
    static testpki::TempDir* tmp;

    static void SetUpTestSuite()
    {
        tmp = new testpki::TempDir;
        for (const char* dir : {"trust", "trust-changing"}) {
            fs::create_directories(*tmp / dir);
            fs::copy_file(testpki::trust_dir() + "/ca.pem", *tmp / dir + "/ca.pem");
        }
        for (const char* name : {"kept", "replaced", "rewritten", "resigned", "foreign-sig", "removed-sig",
                                 "trust-added", "trust-removed", "expiring", "other"}) {
            testpki::write_file(*tmp / name, std::string("content of ") + name + "\n");
            ASSERT_TRUE(testpki::sign(*tmp / name));
        }
        fs::create_directories(*tmp / "lib");
        fs::copy_file(testpki::standin("luostrelcrypto.dll"), *tmp / "lib/crypto.dll");
        fs::copy_file(testpki::standin("luostrelcrypto.dll.sig"), *tmp / "lib/crypto.dll.sig");
        fs::copy_file(testpki::standin("luas.dll"), *tmp / "lib/other.dll");
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    static void TearDownTestSuite()
    {
        delete tmp;
        plat::sig::set_trust_dir("");
    }

    void SetUp() override
    {
        plat::sig::set_trust_dir(*tmp / "trust");
        lktest::capture_log();
    }
    void TearDown() override { qx_log_free(); }

    // The result of a check of `path` for the maker, and whether it was
    // answered from a kept verdict.
    static int check(const std::string& path, bool* kept)
    {
        lktest::log_records().clear();
        const int rc = qx_file_verify(path.c_str(), QX_MAKER_SIGNER, 1);
        *kept = lktest::logged(QX_LOG_TRACE, "file signature verdict kept for (" + path + ")");
        return rc;
    }
};

testpki::TempDir* FileVerdict::tmp = nullptr;

// Replaces `path` by a new file (another inode) with `data`.
void replace(const std::string& path, const std::string& data)
{
    testpki::write_file(path + ".new", data);
    fs::rename(path + ".new", path);
}

TEST_F(FileVerdict, EveryChangeBringsAFullCheck)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        int after;  // the result of the full check that follows
    };
    const Case cases[] = {
        {"kept", [](const std::string&) {}, 0},
        {"replaced", [](const std::string& f) { replace(f, "another content\n"); }, -1},
        // The same length, so only the times tell.
        {"rewritten",
         [](const std::string& f) {
             std::string data = testpki::read_file(f);
             data[0] = 'C';
             testpki::write_file(f, data);
         },
         -1},
        {"resigned", [](const std::string& f) { ASSERT_TRUE(testpki::sign(f)); }, 0},
        {"foreign-sig", [](const std::string& f) { fs::copy_file(*tmp / "other.sig", f + ".sig", fs::copy_options::overwrite_existing); }, -1},
        {"removed-sig", [](const std::string& f) { fs::remove(f + ".sig"); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = *tmp / c.name;
        bool kept = true;
        ASSERT_EQ(check(f, &kept), 0);
        EXPECT_FALSE(kept);
        ASSERT_EQ(check(f, &kept), 0);
        EXPECT_TRUE(kept);
        c.change(f);
        if (std::string(c.name) == "kept") {
            EXPECT_EQ(check(f, &kept), 0);
            EXPECT_TRUE(kept);
            continue;
        }
        EXPECT_EQ(check(f, &kept), c.after);
        EXPECT_FALSE(kept);
        // A file just changed is not kept: it is checked in full again.
        EXPECT_EQ(check(f, &kept), c.after);
        EXPECT_FALSE(kept);
    }
}

TEST_F(FileVerdict, ATrustFolderChangeBringsAFullCheck)
{
    const std::string trust = *tmp / "trust-changing";
    plat::sig::set_trust_dir(trust);
    bool kept = false;
    const std::string added = *tmp / "trust-added";
    ASSERT_EQ(check(added, &kept), 0);
    ASSERT_EQ(check(added, &kept), 0);
    ASSERT_TRUE(kept);

    // Another certificate next to the CA: still trusted, but checked afresh.
    fs::copy_file(testpki::dir() + "/rogue-ca.pem", trust + "/rogue-ca.pem");
    EXPECT_EQ(check(added, &kept), 0);
    EXPECT_FALSE(kept);

    // The CA itself gone: refused.
    const std::string removed = *tmp / "trust-removed";
    fs::remove(trust + "/ca.pem");
    EXPECT_EQ(check(removed, &kept), -1);
    EXPECT_EQ(check(added, &kept), -1);

    // Another trust folder is another question.
    plat::sig::set_trust_dir(*tmp / "trust");
    EXPECT_EQ(check(added, &kept), 0);
    EXPECT_FALSE(kept);
}

TEST_F(FileVerdict, ACheckBegunRightAfterAChangeKeepsNoVerdict)
{
    // A file big enough (sparse, so it takes no room) that its check lasts
    // past the second in which it was changed: had a second change come in
    // the same clock tick while the file was read, the stamps taken after
    // the check would be those taken before, so the verdict of such a check
    // must not be kept, however settled the file looks once it is done.
    const std::string f = *tmp / "big";
    {
        std::ofstream out(f, std::ios::binary);
    }
    fs::resize_file(f, 2ull << 30);
    ASSERT_TRUE(testpki::sign(f));

    fs::permissions(f, fs::perms::owner_read, fs::perm_options::remove);
    fs::permissions(f, fs::perms::owner_read, fs::perm_options::add);  // a change of its change time only
    const auto begun = std::chrono::steady_clock::now();
    bool kept = true;
    ASSERT_EQ(check(f, &kept), 0);
    EXPECT_FALSE(kept);
    if (std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(1100))
        GTEST_SKIP() << "the check of 2 GiB took less than a second here";
    ASSERT_EQ(check(f, &kept), 0);
    EXPECT_FALSE(kept);
    // A check begun on the settled file keeps its verdict.
    ASSERT_EQ(check(f, &kept), 0);
    EXPECT_TRUE(kept);
    fs::remove(f);
}

TEST_F(FileVerdict, AnExpiredVerdictBringsAFullCheck)
{
    qx_file_verify_set_verdict_lifetime(300);
    const std::string f = *tmp / "expiring";
    bool kept = false;
    ASSERT_EQ(check(f, &kept), 0);
    ASSERT_EQ(check(f, &kept), 0);
    EXPECT_TRUE(kept);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(check(f, &kept), 0);
    EXPECT_FALSE(kept);
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "file signature verified by file."));

    // None kept at all.
    qx_file_verify_set_verdict_lifetime(0);
    EXPECT_EQ(check(f, &kept), 0);
    EXPECT_EQ(check(f, &kept), 0);
    EXPECT_FALSE(kept);
    qx_file_verify_set_verdict_lifetime(30000);
}

TEST_F(FileVerdict, AReplacedLibraryIsCheckedAndRefused)
{
    const std::string lib = *tmp / "lib/crypto.dll";
    for (int i = 0; i < 2; ++i) {
        void* h = qx_dl_load(lib.c_str(), QX_MAKER_SIGNER);
        ASSERT_NE(h, nullptr);
        EXPECT_NE(qx_dl_getfunc(h, "EVP_DigestInit"), nullptr);
        EXPECT_EQ(qx_dl_free(h), 0);
    }
    EXPECT_TRUE(lktest::logged(QX_LOG_TRACE, "file signature verdict kept for (" + lib + ")"));

    // Another library under the same name, with the old signature beside it.
    lktest::log_records().clear();
    fs::copy_file(*tmp / "lib/other.dll", lib + ".new");
    fs::rename(lib + ".new", lib);
    EXPECT_EQ(qx_dl_load(lib.c_str(), QX_MAKER_SIGNER), nullptr);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "file signature invalid, not loading library (" + lib + ")."));
    EXPECT_FALSE(lktest::logged(QX_LOG_TRACE, "file signature verdict kept for (" + lib + ")"));
}

}  // namespace
