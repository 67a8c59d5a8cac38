/*
 * Checks how shared libraries are loaded with and without a required signer, using tiny libraries
 * that are compiled and signed once for the whole suite. The tests share that folder through a
 * static pointer and tell the libraries apart by the number their function returns. A refused load
 * gives only a null handle, so some tests also read the log to learn which check refused it. Tests
 * that need another mix of files copy them into a folder of their own and leave the shared one
 * unchanged.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libcommon/qx_dlhandler.h"
#include "libcommon/qx_file_verify.h"
#include "libcommon/qx_log.h"
#include "platform/sig.h"
#include "support/log_records.h"
#include "support/testpki.h"

using testpki::q;
using testpki::run;

namespace {

using Fn = int (*)();

// Tiny libraries compiled for the test: libB.so (soname libB.so) and libA.so,
// which needs libB.so and has no run path, so the loader finds B only when it
// was loaded from A's folder first.
class DlHandler : public ::testing::Test {
protected:
    // Created in the suite's set-up and deleted in its tear-down; the tests in between only borrow
    // it.
    static testpki::TempDir* tmp;

    // The soname equals the file name, because the loader matches a needed "libB.so" against the
    // sonames of libraries already loaded. The extra flags come after the source, since the linker
    // resolves -lB for the code that stands before it. True means that the compiler returned 0.
    static bool compile(const std::string& name, const std::string& source, const std::string& extra = "") {
        std::string c = *tmp / (name + ".c");
        testpki::write_file(c, source);
        return run("cc -shared -fPIC -o " + q(*tmp / name) + " " + q(c) + " -Wl,-soname," + name + " " + extra) == 0;
    }

    static void SetUpTestSuite() {
        tmp = new testpki::TempDir;
        plat::sig::set_trust_dir(testpki::trust_dir());
        // The order counts: libA.so links against libB.so, which must exist by then. The chain
        // stops at the first failure. evil.so and unsigned.so are compiled but not signed.
        bool ok = compile("libB.so", "int b_value(void) { return 40; }\n") &&
                  compile("libA.so", "int b_value(void);\nint a_value(void) { return b_value() + 2; }\n",
                          "-L" + q(tmp->path) + " -lB") &&
                  compile("good.so", "int which(void) { return 1; }\n") &&
                  compile("evil.so", "int which(void) { return 666; }\n") &&
                  compile("other.so", "int which(void) { return 2; }\n") &&
                  compile("unsigned.so", "int which(void) { return 3; }\n") && testpki::sign(*tmp / "libA.so") &&
                  testpki::sign(*tmp / "libB.so") && testpki::sign(*tmp / "good.so") &&
                  testpki::sign(*tmp / "other.so");
        ASSERT_TRUE(ok);
    }
    static void TearDownTestSuite() {
        delete tmp;
        // The trust folder is a setting for the whole process, so it is reset before other suites
        // run.
        plat::sig::set_trust_dir("");
    }

    // A missing function gives -1, which none of the compiled libraries returns.
    static int call(void* handle, const char* name) {
        Fn f = reinterpret_cast<Fn>(qx_dl_getfunc(handle, name));
        return f ? f() : -1;
    }
};

testpki::TempDir* DlHandler::tmp = nullptr;

TEST_F(DlHandler, LoadsOnlyWhatTheSignerSigned) {
    std::string good = *tmp / "good.so";
    void* h = qx_dl_load(good.c_str(), QX_MAKER_SIGNER);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(call(h, "which"), 1);
    EXPECT_EQ(qx_dl_getfunc(h, "no_such_symbol"), nullptr);
    EXPECT_EQ(qx_dl_free(h), 0);

    // The file and its signature are the same as above; only the expected signer differs, and that
    // is enough for a refusal.
    EXPECT_EQ(qx_dl_load(good.c_str(), "OPSWAT, Inc."), nullptr);
    EXPECT_EQ(qx_dl_load((*tmp / "unsigned.so").c_str(), QX_MAKER_SIGNER), nullptr);
    EXPECT_EQ(qx_dl_load(nullptr, QX_MAKER_SIGNER), nullptr);
    EXPECT_EQ(qx_dl_free(nullptr), 1);
}

// The log callback gets no context pointer, so it finds the test's vector through this global.
// While it is null, messages are dropped.
std::vector<std::string>* g_lines = nullptr;
int record_line(uint32_t, const char* message) {
    if (g_lines) g_lines->push_back(message);
    return 0;
}

TEST_F(DlHandler, MissingSignedLibraryIsRefusedByTheVerifier) {
    std::string missing = *tmp / "missing.so";
    std::vector<std::string> lines;
    // Set before logging starts and cleared after it ends, so the callback cannot reach the local
    // vector once it is gone.
    g_lines = &lines;
    ASSERT_EQ(qx_log_init_with_levels(0, 0, QX_LOG_ALL, nullptr, record_line, nullptr), 0);
    EXPECT_EQ(qx_dl_load(missing.c_str(), QX_MAKER_SIGNER), nullptr);
    qx_log_free();
    g_lines = nullptr;
    // Demands exactly one such line, so a message logged twice fails as well.
    auto logged = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text) == 1; };
    EXPECT_TRUE(logged("unable to verify file signature: (" + missing + ")"));
    EXPECT_TRUE(logged("file signature invalid, not loading library (" + missing + ")."));
}

TEST_F(DlHandler, SignedLoadsNeedAnAbsolutePath) {
    std::string dir_name = std::filesystem::path(tmp->path).filename();
    std::string dotdot = tmp->path + "/../" + dir_name + "/good.so";
    // Proves that the path leads to a readable file, so the refusals below are due to its form and
    // not to a missing file.
    ASSERT_EQ(access(dotdot.c_str(), R_OK), 0);
    EXPECT_EQ(qx_dl_load(dotdot.c_str(), QX_MAKER_SIGNER), nullptr);
    EXPECT_EQ(qx_dl_load_alt(dotdot.c_str(), QX_MAKER_SIGNER), nullptr);

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From inside the folder the bare name would lead to the signed file. The old folder is
    // restored at the end, because the working directory belongs to the whole process.
    ASSERT_EQ(chdir(tmp->path.c_str()), 0);
    // Tells from the log whether the verifier was started at all, which the null result alone does
    // not show.
    auto verified = [] {
        for (const auto& r : lktest::log_records())
            if (r.second.rfind("verifying file signature:", 0) == 0) return true;
        return false;
    };
    lktest::capture_log();
    // The plain loader refuses before any check...
    EXPECT_EQ(qx_dl_load("good.so", QX_MAKER_SIGNER), nullptr);
    EXPECT_EQ(qx_dl_load("./good.so", QX_MAKER_SIGNER), nullptr);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "path not absolute, file signature not checked (good.so)"));
    EXPECT_FALSE(verified());
    // ... the alternate one checks first and refuses the path afterwards.
    EXPECT_EQ(qx_dl_load_alt("good.so", QX_MAKER_SIGNER), nullptr);
    EXPECT_TRUE(verified());
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "path not absolute, file signature not checked (good.so)"));
    // Earlier records would otherwise answer the checks that follow.
    lktest::log_records().clear();
    // With a bad signature and a relative path at once, only the signature is reported, which
    // confirms the order of the two checks.
    EXPECT_EQ(qx_dl_load_alt("unsigned.so", QX_MAKER_SIGNER), nullptr);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "file signature invalid, not loading library (unsigned.so)."));
    EXPECT_FALSE(lktest::logged(QX_LOG_ERROR, "path not absolute, file signature not checked (unsigned.so)"));
    qx_log_free();
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(DlHandler, WithoutSignerNothingIsChecked) {
    // An empty signer is no signer for this loader.
    void* h = qx_dl_load((*tmp / "unsigned.so").c_str(), "");
    ASSERT_NE(h, nullptr);
    // The 3 comes from unsigned.so, so the library was really loaded although it has no signature.
    EXPECT_EQ(call(h, "which"), 3);
    qx_dl_free(h);
    // A bare name takes the usual search order.
    h = qx_dl_load("libm.so.6", nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(qx_dl_getfunc(h, "cos"), nullptr);
    qx_dl_free(h);
    // An empty name names no library (the platform loader would hand back the
    // program itself).
    EXPECT_EQ(qx_dl_load("", nullptr), nullptr);

    h = qx_dl_load_no_signature("libm.so.6");
    EXPECT_NE(h, nullptr);
    qx_dl_free(h);
    EXPECT_EQ(qx_dl_load_no_signature("no-such-library.so"), nullptr);
    EXPECT_EQ(qx_dl_load_no_signature(""), nullptr);
    EXPECT_EQ(load_system_lib(), 0);
    free_system_lib();
    EXPECT_EQ(qx_dl_load_global(), nullptr);
}

TEST_F(DlHandler, AltLoadsDependenciesFromTheLibrarysFolder) {
    std::string a = *tmp / "libA.so";
    ASSERT_NE(run("readelf -d " + q(a) + " | grep -q NEEDED.*libB.so"), 1);
    // grep returns 1 when it finds nothing: libA.so carries no run path that could lead the loader
    // to libB.so.
    ASSERT_EQ(run("readelf -d " + q(a) + " | grep -q -E 'RPATH|RUNPATH'"), 1);
    // The plain loader does not find B.
    EXPECT_EQ(dlopen(a.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);

    void* h = qx_dl_load_alt(a.c_str(), QX_MAKER_SIGNER);
    ASSERT_NE(h, nullptr);
    // 42 is the 40 from libB.so plus the 2 added in libA.so, so the call went through both
    // libraries.
    EXPECT_EQ(call(h, "a_value"), 42);
    EXPECT_EQ(qx_dl_free(h), 0);

    // A null signer is let through by the verifier; an empty one is refused.
    h = qx_dl_load_alt(a.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(call(h, "a_value"), 42);
    qx_dl_free(h);
    EXPECT_EQ(qx_dl_load_alt(a.c_str(), ""), nullptr);
    EXPECT_EQ(qx_dl_load_alt(nullptr, QX_MAKER_SIGNER), nullptr);
}

// libA.so comes with its signature and libB.so without one. A valid signature on the library
// itself does not cover what it needs, so the whole load is refused.
TEST_F(DlHandler, AltRefusesAnUnsignedDependencyInTheFolder) {
    testpki::TempDir dir;
    std::filesystem::copy_file(*tmp / "libA.so", dir / "libA.so");
    std::filesystem::copy_file(*tmp / "libA.so.sig", dir / "libA.so.sig");
    std::filesystem::copy_file(*tmp / "libB.so", dir / "libB.so");
    EXPECT_EQ(qx_dl_load_alt((dir / "libA.so").c_str(), QX_MAKER_SIGNER), nullptr);
}

TEST_F(DlHandler, ReusedDescriptorNumbersLoadTheRightFile) {
    // Both are opened as /proc/self/fd/N, most likely with the same N.
    void* first = qx_dl_load((*tmp / "good.so").c_str(), QX_MAKER_SIGNER);
    // The first library is still open here. If the loader recognized libraries by path alone, a
    // reused descriptor number would bring back good.so, and the second call would return 1
    // instead of 2.
    void* second = qx_dl_load((*tmp / "other.so").c_str(), QX_MAKER_SIGNER);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(call(first, "which"), 1);
    EXPECT_EQ(call(second, "which"), 2);
    qx_dl_free(second);
    qx_dl_free(first);
}

TEST_F(DlHandler, FileSwappedAfterTheCheckIsNeverLoaded) {
    // The library's path keeps being switched between the signed file and
    // another one while it is loaded again and again: every load that succeeds
    // must be the signed file.
    testpki::TempDir dir;
    std::string lib = dir / "lib.so";
    std::string good = dir / "good.so", evil = dir / "evil.so";
    std::filesystem::copy_file(*tmp / "good.so", good);
    // This signature belongs to good.so and stays in place throughout, so it fits the library's
    // path only while the signed content is there.
    std::filesystem::copy_file(*tmp / "good.so.sig", lib + ".sig");
    std::filesystem::copy_file(*tmp / "evil.so", evil);
    std::filesystem::copy_file(good, lib);

    std::atomic<bool> stop{false};
    // The thread uses the locals by reference, so it must be joined before they go out of scope.
    std::thread swapper([&] {
        std::string g = dir / "g.tmp", e = dir / "e.tmp";
        std::filesystem::copy_file(good, g);
        std::filesystem::copy_file(evil, e);
        bool evil_now = false;
        while (!stop) {
            std::string next = evil_now ? g : e;
            std::string spare = dir / "spare.tmp";
            // The next content is written under a spare name and then renamed over the library.
            // The rename swaps the file in one step, so the loader finds either file complete, and
            // a file it has already opened is not changed.
            std::filesystem::copy_file(next, spare, std::filesystem::copy_options::overwrite_existing);
            rename(spare.c_str(), lib.c_str());
            evil_now = !evil_now;
        }
    });
    int loaded = 0;
    for (int i = 0; i < 300; ++i) {
        void* h = qx_dl_load(lib.c_str(), QX_MAKER_SIGNER);
        // A null handle is a correct result, as the other file may have been in place during the
        // check.
        if (!h) continue;
        ++loaded;
        // evil.so would return 666 here, which would mean that the file loaded was not the file
        // checked.
        EXPECT_EQ(call(h, "which"), 1);
        qx_dl_free(h);
    }
    stop = true;
    swapper.join();
    // Without a single successful load the loop would have compared nothing.
    EXPECT_GT(loaded, 0);
}

}  // namespace
