// Zip archives, checked with python's zipfile and unzip: names, sizes, CRCs,
// deflate, dates, encryption, and names that must not leave an extraction
// folder. Also the wisp agent's log zip.
#include "libtavcommon/Zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/AgentUtils.h"
#include "libtavcommon/StoragePath.h"
#include "support/lukova_root.h"

namespace {

namespace fs = std::filesystem;
using lktest::shell_quote;
using lktest::write_file;

// These tests build archives with the zip functions in a temporary root, then have them judged
// from outside: the python oracle reports on the entries, and unzip tests, lists or extracts them.
// Each test starts from the same four files, which the fixture writes under the logs folder. Later
// tests add odd links, hostile names or missing folders to that tree. The rest covers the helpers
// around zipping: file listing, packed DOS times, the large-file limit and the agent's log
// archive.
const std::string kOracle = std::string(LUKOVA_TEST_DATA) + "/zip_oracle.py";

// The oracle's lines: "<name> ok" per entry, then "entries <n>".
std::vector<std::string> oracle(const std::string& zip, const std::string& source, const std::string& pw = "") {
    std::string cmd = "/usr/bin/python3 " + shell_quote(kOracle) + " " + shell_quote(zip) + " " + shell_quote(source);
    if (!pw.empty()) cmd += " " + shell_quote(pw);
    std::vector<std::string> lines;
    std::string out = lktest::run(cmd), line;
    // Only text ended by a newline becomes a line, so a script that prints nothing gives an empty
    // vector, on which back() must not be called.
    for (char c : out) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

// Takes a copy, so callers can compare entries without relying on the order in which the folder
// was walked.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class ZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = root_ / "/logs";
        write_file(src_ + "/a.log", "first line\nsecond line\n");
        write_file(src_ + "/empty.log", "");
        // The explicit length 10 keeps the leading NUL, which would otherwise end the string at
        // once. With the 70000 repeated bytes the file is 70010 bytes, more than 16 bits can
        // count.
        write_file(src_ + "/sub/deeper/b.bin", std::string("\0\x01\xff binary", 10) + std::string(70000, 'z'));
        write_file(src_ + "/sub/name with blanks é.txt", "utf-8 name");
        // An old date, so a wrong time zone or date field shows.
        struct timespec times[2] = {{0, UTIME_OMIT}, {946728000 + 7, 0}};  // 2000-01-01 12:00:07 UTC
        // Must follow the write of a.log, which sets the modification time to now. UTIME_OMIT
        // leaves the access time alone.
        utimensat(AT_FDCWD, (src_ + "/a.log").c_str(), times, 0);
    }

    lktest::LukovaRoot root_;
    std::string src_;
};

TEST_F(ZipTest, FolderTreeWithRelativeNamesDeflatedAndDated) {
    const std::vector<std::string> want = {
        "a.log ok", "empty.log ok", "sub/deeper/b.bin ok", "sub/name with blanks é.txt ok"};
    // A trailing slash must not change the entry names. Both rounds write the same zip path, so
    // the count of 4 in the second also shows that the old archive is replaced, not added to.
    for (const std::string& folder : {src_, src_ + "/"}) {
        SCOPED_TRACE(folder);
        const std::string zip = root_ / "/out.zip";
        ASSERT_EQ(ZipFolder(folder, zip, ""), 0);
        std::vector<std::string> lines = oracle(zip, src_);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "entries 4");
        lines.pop_back();
        EXPECT_EQ(sorted(lines), want);
        int status = -1;
        lktest::run("unzip -tq " + shell_quote(zip) + " >/dev/null", &status);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(ZipTest, PasswordEncryptsEveryEntry) {
    const std::string zip = root_ / "/secret.zip";
    ASSERT_EQ(ZipFolder(src_, zip, "s3cret pass"), 0);
    std::vector<std::string> lines = oracle(zip, src_, "s3cret pass");
    EXPECT_EQ(lines.back(), "entries 4");
    // The bound i + 1 < size leaves out the closing count line and, unlike size() - 1, doesn't
    // wrap around when there are no lines.
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_NE(lines[i].find(" ok"), std::string::npos) << lines[i];
    EXPECT_EQ(oracle(zip, src_).back().rfind("error RuntimeError", 0), 0u);  // no password: refused
    int status = -1;
    lktest::run("unzip -tq -P 's3cret pass' " + shell_quote(zip) + " >/dev/null", &status);
    EXPECT_EQ(status, 0);
    lktest::run("unzip -tq -P wrong " + shell_quote(zip) + " >/dev/null 2>&1", &status);
    EXPECT_NE(status, 0);
}

TEST_F(ZipTest, EmptyAndMissingFoldersGiveArchivesWithoutEntries) {
    root_.mkdirs("/void");
    for (const std::string& folder : {root_ / "/void", root_ / "/missing"}) {
        SCOPED_TRACE(folder);
        const std::string zip = root_ / "/none.zip";
        ASSERT_EQ(ZipFolder(folder, zip, ""), 0);
        EXPECT_EQ(oracle(zip, "-"), std::vector<std::string>{"entries 0"});
    }
    // A missing source still succeeds, but a destination whose parent folder doesn't exist returns
    // 2.
    EXPECT_EQ(ZipFolder(src_, root_ / "/no/such/dir/x.zip", ""), 2);
}

// What cannot be read as a file becomes an empty entry: a link to nowhere, a
// FIFO (which must not block the walk), a link that loops back to the folder.
TEST_F(ZipTest, UnreadableEntriesAreEmptyAndLinksAreNotFollowedIntoFolders) {
    fs::create_symlink(root_ / "/nowhere", src_ + "/dangling.log");
    ASSERT_EQ(mkfifo((src_ + "/pipe").c_str(), 0644), 0);
    fs::create_symlink(src_, src_ + "/sub/loop");
    const std::string zip = root_ / "/odd.zip";
    ASSERT_EQ(ZipFolder(src_, zip, ""), 0);
    std::vector<std::string> lines = oracle(zip, "-");
    // The four fixture files plus the three added here. The loop link counts as one entry; walking
    // into it would add more.
    EXPECT_EQ(lines.back(), "entries 7");
    const std::string listing = lktest::run("unzip -Z1 " + shell_quote(zip));
    for (const char* name : {"dangling.log", "pipe", "sub/loop"}) {
        // The newline ties the match to the end of a listed name. This check also gives the next
        // one its meaning, since empty output alone could come from an absent entry.
        EXPECT_NE(listing.find(std::string(name) + "\n"), std::string::npos) << name;
        EXPECT_EQ(lktest::run("unzip -p " + shell_quote(zip) + " " + shell_quote(name)), "") << name;
    }
}

TEST_F(ZipTest, EntryNamesNeverLeaveTheExtractionFolder) {
    const std::string f = src_ + "/a.log";
    // Files and names are paired by index, so one source path is repeated for each of the six
    // names.
    const std::vector<std::string> files(6, f);
    const std::vector<std::string> names = {"../evil1", "/abs/evil2", "a/../../evil3", "./c", "ok//d", ".."};
    const std::string zip = root_ / "/hostile.zip";
    ASSERT_EQ(create_zipfile_func(files, zip, names, ""), 0);
    std::vector<std::string> lines = oracle(zip, "-");
    ASSERT_EQ(lines.back(), "entries 5");  // ".." has no safe name at all
    lines.pop_back();
    // Parent steps are dropped, not resolved: "a/../../evil3" becomes "a/evil3". Leading slashes,
    // "." parts and doubled slashes go too.
    EXPECT_EQ(sorted(lines), (std::vector<std::string>{"a/evil3 ok", "abs/evil2 ok", "c ok", "evil1 ok", "ok/d ok"}));

    // Two levels below the root, so a name that climbs one folder would land in /x, where the walk
    // below still finds it.
    root_.mkdirs("/x/target");
    lktest::run("cd " + shell_quote(root_ / "/x/target") + " && unzip -qo " + shell_quote(zip) + " >/dev/null 2>&1");
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
        const std::string p = e.path().string();
        if (p.find("evil") != std::string::npos) {
            EXPECT_EQ(p.rfind(root_ / "/x/target/", 0), 0u) << p;
        }
    }
    // Absolute file paths as their own names are stored relative.
    ASSERT_EQ(create_zipfile({f}, zip), 0);
    // substr(1) removes the leading slash, giving the stored form of the absolute path.
    std::string name = src_.substr(1) + "/a.log ok";
    EXPECT_EQ(oracle(zip, "/"), (std::vector<std::string>{name, "entries 1"}));

    // Two files with only one name are refused with 2.
    EXPECT_EQ(create_zipfile_func({f, f}, zip, {"one"}, ""), 2);
}

TEST_F(ZipTest, FileListing) {
    std::vector<std::string> files;
    EXPECT_EQ(ListFilesRecursive(files, src_), 0);
    EXPECT_EQ(files.size(), 4u);
    files.clear();
    // A plain file returns 1 yet is still listed. A missing path also returns 1, so only the list
    // tells the two apart.
    EXPECT_EQ(ListFilesRecursive(files, src_ + "/a.log"), 1);
    EXPECT_EQ(files, std::vector<std::string>{src_ + "/a.log"});
    files.clear();
    EXPECT_EQ(ListFilesRecursive(files, root_ / "/missing"), 1);
    EXPECT_TRUE(files.empty());
}

TEST_F(ZipTest, DosDateTimeAndLargeFiles) {
    uint32_t when = 1;
    ASSERT_TRUE(GetFileDosDateTime(Utf8ToWide(src_ + "/a.log").c_str(), &when));
    time_t t = 946728007;
    struct tm local {};
    // The packed fields hold local time, so the expected values are converted with the machine's
    // own zone.
    localtime_r(&t, &local);
    EXPECT_EQ(when >> 25, static_cast<uint32_t>(local.tm_year + 1900 - 1980));
    EXPECT_EQ((when >> 21) & 15, static_cast<uint32_t>(local.tm_mon + 1));
    EXPECT_EQ((when >> 16) & 31, static_cast<uint32_t>(local.tm_mday));
    EXPECT_EQ((when >> 11) & 31, static_cast<uint32_t>(local.tm_hour));
    EXPECT_EQ((when >> 5) & 63, static_cast<uint32_t>(local.tm_min));
    // Seconds are stored in steps of two: 7 is kept as 3 and reads back as 6.
    EXPECT_EQ((when & 31) * 2, static_cast<uint32_t>(local.tm_sec / 2 * 2));
    EXPECT_FALSE(GetFileDosDateTime(Utf8ToWide(root_ / "/missing").c_str(), &when));
    EXPECT_EQ(when, 0u);

    // Sparse files: the size alone decides.
    const std::string big = root_ / "/big";
    // The limit is the largest 32-bit value itself: 4294967294 is still small, 4294967295 is
    // large.
    for (uint64_t size : {4294967294ull, 4294967295ull}) {
        // The comma expression first recreates the file empty, then yields its path for truncate,
        // which extends it without writing data.
        ASSERT_EQ(truncate((write_file(big, ""), big.c_str()), static_cast<off_t>(size)), 0);
        EXPECT_EQ(IsLargeFile(big), size == 4294967295ull) << size;
    }
    EXPECT_FALSE(IsLargeFile(root_ / "/missing"));
}

TEST_F(ZipTest, WispAgentLogsGoToTheProfileOrTheDesktop) {
    const std::string logs = StoragePath::GetWispAgentLogsPath();
    // Stops the test before it writes a log outside the temporary root.
    ASSERT_TRUE(root_.contains(logs)) << logs;
    write_file(logs + "/lukovawispagent.log", "wisp log\n");
    std::string path;
    ASSERT_TRUE(SaveWispAgentLogs(path, true));
    EXPECT_EQ(path, root_.home() + "/WispAgentLogs.zip");
    EXPECT_EQ(oracle(path, logs), (std::vector<std::string>{"lukovawispagent.log ok", "entries 1"}));

    // The path is filled in even when saving fails, as the next check shows.
    EXPECT_FALSE(SaveWispAgentLogs(path, false));  // no desktop folder yet
    EXPECT_EQ(path, root_.home() + "/Desktop/WispAgentLogs.zip");
    root_.mkdirs("/home/user/Desktop");
    EXPECT_TRUE(SaveWispAgentLogs(path, false));
    EXPECT_EQ(oracle(path, logs).back(), "entries 1");
}

}  // namespace
