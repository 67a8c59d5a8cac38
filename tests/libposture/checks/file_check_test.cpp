// The file condition against files made and read by real tools: times set by
// touch and read back by stat and date, version resources built by the
// mingw-w64 resource compiler and linker, CRC-32 by python's zlib, SHA-256 by
// sha256sum; paths through the folder macros.
#include "libposture/CheckFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "libposture/checks/check_support.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace {

using lktest::run;
using lktest::shell_quote;

// Runs file conditions of category 2, built from XML by run_check, and compares their 1 or 0 and
// their log lines with what outside tools say about the same files. The fixture supplies a machine
// root with a hosts file in its system folder. Tool output goes through trimmed before it becomes
// policy text, so no line end gets into a value. Log records pile up over the runs of a test, so
// some tests clear them before they look for a message.
std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Sets the zone of the whole process for the object's lifetime and then puts the old one back. The
// conditions run in this process and see it through the C library, while the tools get the same
// zone on their command lines.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        // The text is copied before setenv, which may invalidate the pointer getenv returned.
        if (old != nullptr) old_ = old;
        had_ = old != nullptr;
        setenv("TZ", zone, 1);
        // The C library takes up a changed TZ for certain only after tzset.
        tzset();
    }
    ~TimeZone()
    {
        // An unset TZ means the system's zone but an empty one means UTC, so old_ alone could not
        // tell what to restore.
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

class FileCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        lktest::capture_log();
        // $SYSTEM_32 is the system folder beneath the machine root.
        system32_ = root_ / "/usr/lib";
        file_ = system32_ + "/drivers/etc/hosts";
        lktest::write_file(file_, "127.0.0.1 localhost\n");
    }
    void TearDown() override { qx_log_free(); }

    // Returns the condition's own result, or -9 when no condition was made, a number that matches
    // neither of the expected results 0 and 1.
    int run_check(const std::string& type, const std::string& op, const std::string& param,
                  const std::string& value = "", const std::string& valueType = "", const std::string& extra = "")
    {
        auto check = lktest::make_check({2, type, op, param, value, valueType, extra});
        EXPECT_NE(dynamic_cast<CheckFile*>(check.get()), nullptr);
        return check ? check->run() : -9;
    }

    // A DLL with a version resource, made by the real resource compiler.
    std::string build_dll(const std::string& fixed)
    {
        std::string rc = root_ / "/build/v.rc", obj = root_ / "/build/v.o";
        std::string dll = root_ / "/opt/App/app.dll";
        lktest::write_file(rc, "1 VERSIONINFO\nFILEVERSION " + fixed + "\nPRODUCTVERSION 9,9,9,9\nBEGIN\nEND\n");
        // The linker writes over this empty file; it does not create missing folders for its
        // output.
        lktest::write_file(dll, "");
        int status = -1;
        // The && lets one status stand for both tools. The DLL holds only a resource and no code,
        // hence the entry address 0.
        run("x86_64-w64-mingw32-windres --preprocessor=cpp " + shell_quote(rc) + " -O coff -o " + shell_quote(obj) +
                " && x86_64-w64-mingw32-ld --dll -e 0 -o " + shell_quote(dll) + " " + shell_quote(obj),
            &status);
        EXPECT_EQ(status, 0);
        return dll;
    }

    lktest::LukovaRoot root_;
    std::string system32_;
    std::string file_;
};

TEST_F(FileCheck, ExistenceThroughTheFolderMacros)
{
    struct Case {
        const char* type;
        const char* op;
        std::string param;
        int result;
    };
    // An existence check knows just its two operations, so "equals" gives 0 although the file is
    // there. The $SYSTEM_ROOT case reaches the same hosts file through lib, which places that
    // macro one folder above $SYSTEM_32.
    const Case cases[] = {
        {"201", "exists", "$SYSTEM_32/drivers/etc/hosts", 1},
        {"201", "exists", file_, 1},
        {"201", "does not exist", "$SYSTEM_32/drivers/etc/hosts", 0},
        {"201", "does not exist", "$SYSTEM_32/drivers/etc/missing", 1},
        {"201", "exists", "$SYSTEM_ROOT/lib/drivers/etc/hosts", 1},
        {"201", "exists", "$SYSTEM_32", 1},  // the folder itself
        {"201", "equals", file_, 0},
        // A missing file fails every other type before its own preconditions.
        {"202", "later than", "$SYSTEM_32/missing", 0},
        {"206", "equals", "$SYSTEM_32/missing", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(run_check(c.type, c.op, c.param), c.result) << c.type << " " << c.op << " " << c.param;
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "the requested file does not exist: (" + system32_ + "/missing)"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "requested path: ($SYSTEM_32/drivers/etc/hosts), resolved path: (" +
                                                 file_ + ")"));
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "file check: " + file_ + ";  type: cotExists; result: success"));
}

TEST_F(FileCheck, PathsThatNameNoFileOfThisMachineFail)
{
    // A drive letter or a network path, and a folder macro that cannot be
    // resolved: the check cannot look, so "does not exist" does not pass.
    EXPECT_EQ(run_check("201", "does not exist", "C:\\Windows\\System32\\evil.dll"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "the requested file path is not absolute: (C:\\Windows\\System32\\evil.dll)"));
    EXPECT_EQ(run_check("201", "does not exist", "\\\\server\\share\\x"), 0);
    EXPECT_EQ(run_check("201", "", ""), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "check_file called with an empty file parameter"));

    // With a relative root the macro has no absolute folder to stand for, and the condition fails
    // before it looks for the file.
    setenv("LUKOVA_ROOT", "not/absolute", 1);
    EXPECT_EQ(run_check("201", "does not exist", "$SYSTEM_DRIVE/forbidden.exe"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "unable to resolve file path: ($SYSTEM_DRIVE/forbidden.exe)"));
    // The variable belongs to the whole process, so the fixture's root is put back before anything
    // else resolves a path.
    setenv("LUKOVA_ROOT", root_.path().c_str(), 1);
}

TEST_F(FileCheck, ModificationAndCreationTimesInLocalTime)
{
    // The zones differ in offset and season: New York has daylight time in July, Adelaide in
    // January. There 10:00 on January 31 is 23:30 UTC on January 30, so reading the policy's text
    // as UTC would miss by ten and a half hours.
    for (const char* zone : {"UTC", "America/New_York", "Australia/Adelaide"}) {
        TimeZone tz(zone);
        auto touch = [&](const std::string& when) {
            int status = -1;
            run("TZ=" + std::string(zone) + " touch -m -d " + shell_quote(when) + " " + shell_quote(file_), &status);
            // A failed ASSERT leaves only this lambda; the loop goes on with the file's old time.
            ASSERT_EQ(status, 0);
        };
        // A minute after and a minute before the policy's moment; July is in
        // daylight-saving time in the zones that have it.
        const struct {
            const char* day;
            std::string policy;
        } moments[] = {{"2019-01-31", "[M]01/31/2019 10:00:00"}, {"2019-07-15", "[M]07/15/2019 10:00:00"}};
        // One minute on either side is less than any zone or daylight-time error. If the
        // conversion were an hour off, 10:01 would count as 09:01 or 11:01, and one of the two
        // sides would come out wrong.
        for (const auto& m : moments) {
            touch(std::string(m.day) + " 10:01:00");
            EXPECT_EQ(run_check("202", "later than", file_, m.policy, "4"), 1) << zone << " " << m.policy;
            EXPECT_EQ(run_check("202", "earlier than", file_, m.policy, "4"), 0) << zone << " " << m.policy;
            touch(std::string(m.day) + " 09:59:00");
            EXPECT_EQ(run_check("202", "later than", file_, m.policy, "4"), 0) << zone << " " << m.policy;
            EXPECT_EQ(run_check("202", "earlier than", file_, m.policy, "4"), 1) << zone << " " << m.policy;
        }
        // The time as stat reports it, written by date in the zone, is the
        // same moment.
        std::string seconds = trimmed(run("stat -c %Y " + shell_quote(file_)));
        std::string text = trimmed(run("TZ=" + std::string(zone) + " date -d @" + seconds + " '+%m/%d/%Y %H:%M:%S'"));
        EXPECT_EQ(run_check("202", "same as", file_, "[M]" + text, "4"), 1) << zone << " " << text;

        // Creation: the birth time where the file system keeps one, else
        // the change time.
        std::string born = trimmed(run("stat -c %W " + shell_quote(file_)));
        // stat prints 0 or - when it knows no birth time. The change time is read after the last
        // touch, because touch moves it.
        if (born == "0" || born == "-") born = trimmed(run("stat -c %Z " + shell_quote(file_)));
        text = trimmed(run("TZ=" + std::string(zone) + " date -d @" + born + " '+%m/%d/%Y %H:%M:%S'"));
        EXPECT_EQ(run_check("202", "same as", file_, "[C]" + text, "4"), 1) << zone << " " << text;
    }

    lktest::log_records().clear();
    // The prefix selects which of the file's times is compared, so a value without one is refused
    // instead of falling back to a default.
    EXPECT_EQ(run_check("202", "later than", file_, "01/31/2019 10:00:00", "4"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR,
                               "check did not have a [C] or [M] prepended; value received: (01/31/2019 10:00:00)"));
    // The value is the same as in the passing cases; type 3 alone, a version where a time (4) is
    // needed, makes it fail.
    EXPECT_EQ(run_check("202", "later than", file_, "[M]01/31/2019 10:00:00", "3"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "check file with invalid value type: 3 - cvtVersion"));
    EXPECT_EQ(run_check("202", "later than", file_, "", "4"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "check file with empty value."));
}

TEST_F(FileCheck, VersionResource)
{
    std::string dll = build_dll("1,2,3,4");
    struct Case {
        const char* op;
        const char* value;
        int result;
    } cases[] = {
        {"same as", "1.2.3.4", 1},
        {"later than", "1.2.3", 1},
        {"earlier than", "1.10", 1},
        {"later than or same as", "1.2.3.4", 1},
        {"earlier than", "1.2", 0},
        {"regex match", "^1\\.2\\.", 1},
        {"equals", "1.2.3.4", 0},  // not a version comparison
    };
    for (const auto& c : cases) EXPECT_EQ(run_check("203", c.op, dll, c.value, "3"), c.result) << c.op << " " << c.value;
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "version check: 1.2.3.4; version: 1.2.3.4; type: cotSame; result: success"));
    // A file without a version resource.
    EXPECT_EQ(run_check("203", "same as", file_, "1.0", "3"), 0);
    // The version matches, but value type 2 declares a string, and that is enough to fail.
    EXPECT_EQ(run_check("203", "same as", dll, "1.2.3.4", "2"), 0);
}

TEST_F(FileCheck, Crc32InEveryNotation)
{
    lktest::write_file(file_, "The quick brown fox jumps over the lazy dog\n");
    int status = -1;
    std::string crc = trimmed(run("/usr/bin/python3 -c " +
                                      shell_quote("import sys, zlib; print(zlib.crc32(open(sys.argv[1], 'rb').read()))") +
                                      " " + shell_quote(file_),
                                  &status));
    ASSERT_EQ(status, 0);
    // Python gives the CRC as an unsigned decimal number of up to 32 bits, which fits an unsigned
    // long.
    unsigned long n = std::stoul(crc);
    char hex[32], oct[32];
    snprintf(hex, sizeof hex, "0x%lX", n);
    snprintf(oct, sizeof oct, "0%lo", n);
    // The prefix decides the base: 0x for hexadecimal, a leading 0 for octal, none for decimal.
    // All three name the same number and must give the same result.
    for (const std::string& v : {crc, std::string(hex), std::string(oct)}) {
        EXPECT_EQ(run_check("204", "equals", file_, v, "1"), 1) << v;
        EXPECT_EQ(run_check("204", "does not equal", file_, v, "1"), 0) << v;
    }
    // Only the lowest bit differs, the smallest possible mismatch.
    EXPECT_EQ(run_check("204", "equals", file_, std::to_string(n ^ 1), "1"), 0);
    // Beyond 32 bits the number stops at the largest one; it is not cut to
    // its low bits, which would equal the file's CRC here.
    char wide[32];
    // The padding to eight digits puts the extra 1 just above the 32 bits: a CRC of 0xABCD becomes
    // 0x10000ABCD, whose low 32 bits are again 0xABCD.
    snprintf(wide, sizeof wide, "0x1%08lX", n);
    EXPECT_EQ(run_check("204", "equals", file_, wide, "1"), 0);
    EXPECT_EQ(run_check("204", "does not equal", file_, wide, "1"), 1);

    lktest::log_records().clear();
    EXPECT_EQ(run_check("204", "greater than", file_, crc, "1"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "check file with unknown operation type: cotGreater"));
    EXPECT_EQ(run_check("204", "equals", file_, crc, "2"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "check file with invalid value type: 2 - cvtString"));
    char line[160];
    // The log repeats the policy's value as written and gives the computed CRC in upper-case
    // hexadecimal without leading zeros.
    snprintf(line, sizeof line, "CRC check: %s; CRC: 0x%lX; type: cotEquals; result: success", hex, n);
    lktest::log_records().clear();
    run_check("204", "equals", file_, hex, "1");
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, line));
}

TEST_F(FileCheck, Sha256IgnoringCase)
{
    // The length is given because the text holds a zero byte; without it the string would end
    // after "binary" and the file would have 6 bytes instead of 12.
    lktest::write_file(file_, std::string("binary\0data\xff", 12));
    // sha256sum prints the 64 digits first and the file name after them.
    std::string lower = run("sha256sum " + shell_quote(file_)).substr(0, 64);
    std::string upper = lower;
    // toupper is defined only for values of unsigned char and EOF, hence the inner cast.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(run_check("206", "equals (ignore case)", file_, lower, "2"), 1);
    EXPECT_EQ(run_check("206", "equals (ignore case)", file_, upper, "2"), 1);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "SHA256 hash received: " + upper + ", SHA256 hash generated: " + upper +
                                                ", Operation type: cotEqualsNoCase, Result: Succeeded"));
    std::string other = lower;
    // Changing one digit keeps the length and the alphabet valid, so the failure comes from the
    // comparison and not from the form of the value.
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_EQ(run_check("206", "equals (ignore case)", file_, other, "2"), 0);

    lktest::log_records().clear();
    // The digest is right, even in its letters' case, but this type takes only the comparison that
    // ignores case.
    EXPECT_EQ(run_check("206", "equals", file_, lower, "2"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "File SHA256 check with unknown operation type: cotEquals"));
    EXPECT_EQ(run_check("206", "equals (ignore case)", file_, lower, "1"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "File SHA256 check with invalid value type: 1 - cvtNumber"));
    EXPECT_EQ(run_check("206", "equals (ignore case)", file_, "", "2"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Empty value (param) received for file SHA256 check"));
    // A folder cannot be read for its digest.
    EXPECT_EQ(run_check("206", "equals (ignore case)", system32_, lower, "2"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Failure while getting the hash of the file. Error code: -1"));
}

TEST_F(FileCheck, UnsupportedAndUnknownTypes)
{
    // Three ways to be refused: 205 is known but has no support here, 101 is known but is no file
    // type, and 999 is not known at all and is logged as 0.
    EXPECT_EQ(run_check("205", "exists", file_, "x", "2"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "check type 205 not supported on this platform"));
    EXPECT_EQ(run_check("101", "exists", file_), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "check file with invalid type: 101 - ctRegstryKey"));
    EXPECT_EQ(run_check("999", "exists", file_), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "check file with invalid type: 0 - ctUnknown"));
    // The "path" element is kept, not warned about.
    lktest::log_records().clear();
    // The condition is not run here, since tags are sorted while the element is read.
    auto check = lktest::make_check({2, "201", "exists", file_, "", "", "<path>C:\\x</path><bogus>1</bogus>"});
    EXPECT_EQ(check->extraTags.at("path"), "C:\\x");
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Unexpected check tag found: (bogus)"));
    EXPECT_FALSE(lktest::logged(QX_LOG_WARN, "Unexpected check tag found: (path)"));
}

}  // namespace
