// Descriptors, queries, changes and the version resource of files.
#include "libcommon/qx_file.h"

#include "libcommon/fs_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using fsfix::read_file;
using fsfix::run;
using fsfix::TempDir;
using fsfix::write_file;

namespace {

mode_t mode_of(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST(File, QueriesOfFilesDirectoriesAndMissingPaths)
{
    TempDir dir;
    std::string f = dir / "f", missing = dir / "missing";
    write_file(f, "12345");
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);

    EXPECT_EQ(qx_file_exists(f.c_str()), 0);
    EXPECT_EQ(qx_file_exists(dir.path().c_str()), 0);
    EXPECT_EQ(qx_file_get_size(f.c_str()), 5u);
    EXPECT_EQ(qx_file_get_mtime(f.c_str()), st.st_mtime);
    int64_t created = qx_file_get_ctime(f.c_str());
    EXPECT_GT(created, 0);
    EXPECT_LE(created, st.st_mtime + 1);

    EXPECT_EQ(qx_file_exists(missing.c_str()), -1);
    EXPECT_EQ(qx_file_get_size(missing.c_str()), 0u);
    EXPECT_EQ(qx_file_get_mtime(missing.c_str()), -1);
    EXPECT_EQ(qx_file_get_ctime(missing.c_str()), -1);

    fs::create_symlink(f, dir / "link");
    EXPECT_EQ(qx_file_is_reparse_point((dir / "link").c_str()), 0);
    EXPECT_EQ(qx_file_is_reparse_point(f.c_str()), -1);
    EXPECT_EQ(qx_file_is_reparse_point(missing.c_str()), -1);
}

TEST(File, IdentityByVolumeAndIndex)
{
    TempDir dir;
    std::string a = dir / "a", b = dir / "b";
    write_file(a, "x");
    write_file(b, "x");
    ASSERT_EQ(link(a.c_str(), (dir / "hard").c_str()), 0);
    fs::create_symlink(a, dir / "soft");

    qx_file_info ia, ib, ihard, isoft, idir;
    ASSERT_EQ(qx_file_get_info(a.c_str(), &ia), 0);
    ASSERT_EQ(qx_file_get_info(b.c_str(), &ib), 0);
    ASSERT_EQ(qx_file_get_info((dir / "hard").c_str(), &ihard), 0);
    ASSERT_EQ(qx_file_get_info((dir / "soft").c_str(), &isoft), 0);
    ASSERT_EQ(qx_file_get_info(dir.path().c_str(), &idir), 0) << "directories open too";

    EXPECT_EQ(qx_file_inodes_match(&ia, &ihard), 0);
    EXPECT_EQ(qx_file_inodes_match(&ia, &isoft), 0) << "the link is followed";
    EXPECT_EQ(qx_file_inodes_match(&ia, &ib), -1);
    EXPECT_EQ(qx_file_inodes_match(&ia, nullptr), -1);
    EXPECT_EQ(ia.link_count, 2u);
    EXPECT_EQ(ia.size, 1u);
    EXPECT_TRUE(idir.attributes & QX_FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(ia.attributes & QX_FILE_ATTRIBUTE_DIRECTORY);

    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ((static_cast<uint64_t>(ia.index_high) << 32) | ia.index_low, st.st_ino);
    EXPECT_EQ(qx_file_get_info((dir / "missing").c_str(), &ia), -1);
    EXPECT_EQ(qx_file_get_info(a.c_str(), nullptr), -1);
}

TEST(File, ReadOnlyIsTheOwnersWriteBit)
{
    TempDir dir;
    std::string f = dir / "f";
    write_file(f, "x");
    ASSERT_EQ(chmod(f.c_str(), 0444), 0);
    EXPECT_EQ(qx_file_is_readonly(f.c_str()), 0);
    EXPECT_EQ(qx_file_clear_readonly(f.c_str()), 0);
    EXPECT_EQ(qx_file_is_readonly(f.c_str()), -1);
    EXPECT_EQ(mode_of(f), 0644u) << "only the write bit changes";
    EXPECT_EQ(qx_file_is_readonly(""), -1);
}

TEST(File, DescriptorsReadWriteAndCloseOnExec)
{
    TempDir dir;
    std::string f = dir / "f";
    int fd = qx_file_open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(qx_file_write(fd, "hello world", 11), 11);
    EXPECT_EQ(qx_file_close(fd), 0);
    EXPECT_EQ(mode_of(f), 0600u);

    fd = qx_file_open(f.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    char buf[64] = {};
    EXPECT_EQ(qx_file_read(fd, buf, sizeof buf), 11) << "short only at the end";
    EXPECT_STREQ(buf, "hello world");
    EXPECT_EQ(qx_file_read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(qx_file_read(fd, nullptr, 1), -1);
    qx_file_close(fd);

    EXPECT_EQ(qx_file_read(-1, buf, 1), -1);
    EXPECT_EQ(qx_file_write(-1, buf, 1), -1);
    EXPECT_EQ(qx_file_close(-1), -1);
    EXPECT_EQ(qx_file_open((dir / "missing").c_str(), O_RDONLY, 0), -1);
}

TEST(File, WritesNeverFollowALink)
{
    TempDir dir;
    std::string target = dir / "target", link = dir / "link", src = dir / "src";
    write_file(target, "precious");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    write_file(src, "new content");
    fs::create_symlink(target, link);

    EXPECT_EQ(qx_file_open(link.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
    EXPECT_EQ(qx_file_open(link.c_str(), O_RDWR, 0), -1);
    EXPECT_EQ(qx_file_copy(src.c_str(), link.c_str()), -1);
    EXPECT_EQ(qx_file_set_everyone_acl(link.c_str()), -1);
    EXPECT_EQ(qx_file_clear_readonly(link.c_str()), -1);
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_EQ(mode_of(target), 0600u);

    int fd = qx_file_open(link.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0) << "reading through a link is allowed";
    qx_file_close(fd);
}

TEST(File, CopyTruncatesKeepsModeAndRefusesItself)
{
    TempDir dir;
    std::string src = dir / "src", dst = dir / "dst";
    std::string data(20000, '\0');
    std::mt19937 gen(5);
    for (char& c : data)
        c = static_cast<char>(gen());
    write_file(src, data);
    ASSERT_EQ(chmod(src.c_str(), 0750), 0);
    write_file(dst, std::string(50000, 'z'));

    ASSERT_EQ(qx_file_copy(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(read_file(dst), data);
    ASSERT_EQ(qx_file_copy(src.c_str(), (dir / "fresh").c_str()), 0);
    run("cmp " + src + " " + (dir / "fresh"));
    EXPECT_EQ(mode_of(dir / "fresh"), 0750u);

    EXPECT_EQ(qx_file_copy(src.c_str(), src.c_str()), -1);
    ASSERT_EQ(link(src.c_str(), (dir / "hard").c_str()), 0);
    EXPECT_EQ(qx_file_copy(src.c_str(), (dir / "hard").c_str()), -1);
    EXPECT_EQ(read_file(src), data) << "copying onto itself must not truncate it";

    EXPECT_EQ(qx_file_copy((dir / "missing").c_str(), dst.c_str()), -1);
    EXPECT_EQ(qx_file_copy(dir.path().c_str(), (dir / "d2").c_str()), -1) << "a directory is no file";
    EXPECT_FALSE(fs::exists(dir / "d2"));
}

TEST(File, RenameReplacesAndRetries)
{
    TempDir dir;
    std::string a = dir / "a", b = dir / "b";
    write_file(a, "A");
    write_file(b, "B");
    ASSERT_EQ(qx_file_rename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(read_file(b), "A");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(qx_file_rename(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(read_file(b), "A") << "a failed rename keeps the target";

    EXPECT_EQ(qx_file_rename_with_tries(b.c_str(), a.c_str(), 0, 10), -1);
    EXPECT_EQ(qx_file_rename_with_tries(b.c_str(), a.c_str(), 1, 0), -1);
    EXPECT_TRUE(fs::exists(b)) << "refused counts do not try";

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qx_file_rename_with_tries((dir / "missing").c_str(), a.c_str(), 3, 20), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40))
        << "two waits between three attempts";
    EXPECT_EQ(qx_file_rename_with_tries(b.c_str(), a.c_str(), 3, 20), 0);
    EXPECT_EQ(read_file(a), "A");

    EXPECT_EQ(qx_file_delete(a.c_str()), 0);
    EXPECT_EQ(qx_file_delete(a.c_str()), -1);
    write_file(b, "");
    EXPECT_EQ(qx_file_remove(b.c_str()), 0);
    EXPECT_EQ(qx_file_delete(dir.path().c_str()), -1) << "not a directory";
}

TEST(File, EveryoneMayReadOnlyTheOwnerWrites)
{
    TempDir dir;
    for (mode_t m : {0600, 0666, 0777}) {
        std::string f = dir / ("f" + std::to_string(m));
        write_file(f, "x");
        ASSERT_EQ(chmod(f.c_str(), m), 0);
        EXPECT_EQ(qx_file_set_everyone_acl(f.c_str()), 0);
        EXPECT_EQ(mode_of(f), 0644u) << std::oct << m;
    }
    EXPECT_EQ(qx_file_set_everyone_acl((dir / "missing").c_str()), -1);
}

TEST(File, BadPathsGetTheFixedResults)
{
    const std::string too_long(QX_PATH_MAX, 'a');
    const char* bad[] = {nullptr, "", too_long.c_str()};
    qx_file_info info;
    char buf[64];
    for (const char* p : bad) {
        SCOPED_TRACE(p ? std::to_string(strlen(p)) : "null");
        EXPECT_EQ(qx_file_open(p, O_RDONLY, 0), -1);
        EXPECT_EQ(qx_file_exists(p), -1);
        EXPECT_EQ(qx_file_get_size(p), 0u);
        EXPECT_EQ(qx_file_get_mtime(p), -1);
        EXPECT_EQ(qx_file_get_ctime(p), -1);
        EXPECT_EQ(qx_file_get_info(p, &info), -1);
        EXPECT_EQ(qx_file_is_reparse_point(p), -1);
        EXPECT_EQ(qx_file_is_readonly(p), -1);
        EXPECT_EQ(qx_file_clear_readonly(p), -1);
        EXPECT_EQ(qx_file_get_version(p, buf, sizeof buf), -1);
        EXPECT_EQ(qx_file_delete(p), -1);
        EXPECT_EQ(qx_file_rename(p, "/nonexistent"), -1);
        EXPECT_EQ(qx_file_rename("/nonexistent", p), -1);
        EXPECT_EQ(qx_file_copy(p, "/nonexistent"), -1);
        EXPECT_EQ(qx_file_set_everyone_acl(p), -1);
        EXPECT_EQ(qx_directory_exists(p), -1);
        EXPECT_EQ(qx_directory_create(p), -1);
        EXPECT_EQ(qx_directory_remove(p), -1);
        EXPECT_EQ(qx_directory_rename(p, "/nonexistent"), -1);
        EXPECT_EQ(qx_directory_copy(p, "/nonexistent"), -1);
    }
}

// --- Version resource ------------------------------------------------------

class FileVersion : public ::testing::Test {
protected:
    // Builds a DLL with the real mingw-w64 resource compiler and linker.
    std::string build_dll(const std::string& arch, const std::string& rc, const std::string& name)
    {
        std::string rc_path = dir_ / (name + ".rc");
        write_file(rc_path, rc);
        std::string obj = dir_ / (name + ".o"), dll = dir_ / (name + ".dll");
        run(arch + "-w64-mingw32-windres --preprocessor=cpp " + rc_path + " -O coff -o " + obj);
        run(arch + "-w64-mingw32-ld --dll -e 0 -o " + dll + " " + obj);
        return dll;
    }

    static std::string version_rc(const char* fixed)
    {
        return std::string("1 VERSIONINFO\nFILEVERSION ") + fixed +
               "\nPRODUCTVERSION 9,9,9,9\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n"
               "  BLOCK \"040904b0\"\n  BEGIN\n   VALUE \"FileVersion\", \"text only\"\n"
               "  END\n END\nEND\n";
    }

    TempDir dir_;
};

TEST_F(FileVersion, ReadsTheFixedVersionOfBothPeFormats)
{
    struct Row {
        const char* arch;
        const char* fixed;
        const char* text;
    };
    const Row rows[] = {
        {"x86_64", "1,2,3,4", "1.2.3.4"},
        {"i686", "1,2,3,4", "1.2.3.4"},
        {"i686", "65535,0,7,65534", "65535.0.7.65534"},
    };
    int n = 0;
    for (const Row& r : rows) {
        std::string dll = build_dll(r.arch, version_rc(r.fixed), "v" + std::to_string(n++));
        char buf[32];
        ASSERT_EQ(qx_file_get_version(dll.c_str(), buf, sizeof buf), 0) << r.arch << " " << r.fixed;
        EXPECT_STREQ(buf, r.text);
        size_t len = strlen(r.text);
        EXPECT_EQ(qx_file_get_version(dll.c_str(), buf, len + 1), 0);
        EXPECT_EQ(qx_file_get_version(dll.c_str(), buf, len), -1) << "the text does not fit";
    }
}

TEST_F(FileVersion, FilesWithoutAVersionResource)
{
    std::string no_version =
        build_dll("x86_64", "STRINGTABLE\nBEGIN\n 1, \"just a string\"\nEND\n", "strings");
    write_file(dir_ / "text", "MZ but nothing more");
    char buf[32];
    for (const std::string& p : {no_version, std::string("/proc/self/exe"), dir_ / "text",
                                 dir_.path(), dir_ / "missing"})
        EXPECT_EQ(qx_file_get_version(p.c_str(), buf, sizeof buf), -1) << p;
    EXPECT_EQ(qx_file_get_version(no_version.c_str(), nullptr, 32), -1);
    EXPECT_EQ(qx_file_get_version(no_version.c_str(), buf, 0), -1);
}

TEST_F(FileVersion, DamagedFilesAreReadWithinTheirBounds)
{
    std::string dll = build_dll("i686", version_rc("1,2,3,4"), "base");
    const std::string original = read_file(dll);
    std::string damaged = dir_ / "damaged.dll";
    char buf[32];
    // A truncated file keeps its bytes, so any version read is the true one;
    // a mutant may have had its version bytes changed, so only the form counts.
    auto check = [&](const std::string& bytes, bool exact, const std::string& what) {
        write_file(damaged, bytes);
        if (qx_file_get_version(damaged.c_str(), buf, sizeof buf) != 0)
            return;
        unsigned a, b, c, d;
        char end;
        EXPECT_EQ(sscanf(buf, "%u.%u.%u.%u%c", &a, &b, &c, &d, &end), 4) << what << ": " << buf;
        if (exact) {
            EXPECT_STREQ(buf, "1.2.3.4") << what;
        }
    };
    // Every truncation, and random bytes written over the headers and the
    // resource tree: the reader must stay inside the file (ASan watches).
    for (size_t len = 0; len < original.size(); len += 3)
        check(original.substr(0, len), true, "truncated to " + std::to_string(len));
    std::mt19937 gen(11);
    for (int i = 0; i < 3000; ++i) {
        std::string bytes = original;
        int changes = 1 + static_cast<int>(gen() % 4);
        for (int c = 0; c < changes; ++c)
            bytes[gen() % bytes.size()] = static_cast<char>(gen());
        check(bytes, false, "mutant " + std::to_string(i));
    }
}
