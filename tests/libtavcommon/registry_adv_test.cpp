// The registry helper API and its key deletions over the registry store,
// seeded from registry exports and checked with the sqlite3 tool and python.
#include "libtavcommon/modRegistry_Adv.h"

#include "platform/identity.h"

#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/py_oracle.h"
#include "support/reg_import.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

using namespace plat::reg;

namespace {

const std::string kNotFound =
    "The system cannot find the file specified.";

std::string api_error(const std::string& call, int code, const std::string& text)
{
    return "The API " + call + " had an error, the error number is: [ " + std::to_string(code) +
           " ] The string returned was: " + text;
}

class RegistryApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        REG_ClearLastError();
        OSVersionCache = OSVersionCacheState{};
        ShellVersionCache = ShellVersionCacheState{};
        lktest::import_reg_text(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Vendor]
"Name"="thirty-two"
"Count"=dword:00000007
"Big"=hex(5):00,00,01,00
"Quad"=hex(b):01,00,00,00,00,00,00,00
"Multi"=hex(7):61,00,00,00,00,00
"Nothing"=hex(0):
"Blob"=hex:00,01,00,02
"Path"=hex(2):25,00,4c,00,4b,00,5f,00,52,00,45,00,47,00,25,00,5c,00,62,00,69,00,6e,00,00,00
"Plain"="%LK_REG%\\bin"
"Lower"=hex(2):25,00,6c,00,6b,00,5f,00,72,00,65,00,67,00,25,00,00,00
"Unknown"=hex(2):25,00,4e,00,4f,00,50,00,45,00,25,00,00,00

[HKEY_LOCAL_MACHINE\SOFTWARE\Vendor]
"Only64"="sixty-four"

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Vendor\Apps\One]
"DisplayName"="one"

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Vendor\Apps\Two]
"DisplayName"="two"
"SystemComponent"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Vendor\Apps\Three]
"DisplayName"="three"
"SystemComponent"=dword:00000000

[HKEY_USERS\S-1-5-18\Software\Mine]
"Theme"="dark"
)");
        setenv("LK_REG", "/opt/lk", 1);
        lktest::capture_log();
    }
    void TearDown() override
    {
        qx_log_free();
        unsetenv("LK_REG");
    }

    static std::string last_text()
    {
        int32_t code = 0;
        std::string text;
        REG_GetLastError(&code, &text);
        return text;
    }

    std::string sql(const std::string& query) const
    {
        std::string db;
        store_path(db);
        int status = -1;
        std::string out =
            lktest::run("sqlite3 -readonly " + lktest::shell_quote(db) + " " + lktest::shell_quote(query), &status);
        EXPECT_EQ(status, 0) << query;
        return out;
    }

    // Keys below SOFTWARE\WOW6432Node, the library's own view.
    std::string keys_below(const std::string& name) const
    {
        return sql("WITH RECURSIVE t(id, path) AS (SELECT id, name FROM keys WHERE name = '" + name +
                   "' UNION SELECT k.id, t.path || '\\' || k.name FROM keys k JOIN t ON k.parent = t.id) "
                   "SELECT path FROM t ORDER BY path");
    }

    lktest::LukovaRoot root_;
};

TEST_F(RegistryApi, AMissingValueFailsAtTheOpenAfterBothViews)
{
    std::string value = "kept";
    EXPECT_FALSE(REG_GetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Missing", &value));
    EXPECT_EQ(value, "kept") << "the reset comes after the type check";
    std::string expected = api_error("REG_OpenTheRegistryKey", 2, kNotFound);
    EXPECT_EQ(last_text(), expected);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, expected));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Failed to open key SOFTWARE\\Vendor in 64bit registry"));

    uint32_t n = 5;
    EXPECT_FALSE(REG_GetDWORD(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Missing", &n));
    EXPECT_EQ(n, 0u);
    expected = api_error("REG_OpenTHeRegistryKey", 2, kNotFound);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Error trying to open key SOFTWARE\\Vendor, message is " + expected));

    // A value only the 64-bit view holds is found by the last try.
    lktest::log_records().clear();
    EXPECT_TRUE(REG_GetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Only64", &value));
    EXPECT_EQ(value, "sixty-four");
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Successfully opened  key SOFTWARE\\Vendor in 64bit registry"));
    // One of the library's own view needs no retry.
    lktest::log_records().clear();
    EXPECT_TRUE(REG_GetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Name", &value));
    EXPECT_EQ(value, "thirty-two");
    EXPECT_TRUE(lktest::log_records().empty());
}

TEST_F(RegistryApi, CurrentUserOpensTheKeyWithoutLookingForTheValue)
{
    std::string value;
    EXPECT_TRUE(REG_GetString(HKEY_CURRENT_USER, "Software\\Mine", "Theme", &value));
    EXPECT_EQ(value, "dark");

    EXPECT_FALSE(REG_GetString(HKEY_CURRENT_USER, "Software\\Mine", "Missing", &value));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Error trying to read key Software\\Mine, message is " +
                                                 api_error("RegQueryValueEx", 2, kNotFound)));

    // A user without a hive.
    bool impersonated = false;
    int32_t status = 0;
    std::thread t([&] {
        plat::Credentials user;
        user.uid = 1000;
        user.gid = 1000;
        if (!plat::impersonate(user))
            return;
        impersonated = true;
        HKEY k = nullptr;
        status = REG_OpenTheRegistryKey(HKEY_CURRENT_USER, "Software", &k, false, nullptr);
        plat::revert_to_self();
    });
    t.join();
    if (!impersonated)
        GTEST_SKIP() << "cannot act as uid 1000 here";
    EXPECT_EQ(status, REG_STATUS_NO_CURRENT_USER);
    EXPECT_EQ(last_text(), api_error("RegOpenCurrentUser", 2, kNotFound));
    std::string out;
    FormatApiError(REG_STATUS_NO_CURRENT_USER, "REG_OpenTheRegistryKey", &out);
    EXPECT_EQ(out, api_error("REG_OpenTheRegistryKey", 57005, "NULL message"));
}

TEST_F(RegistryApi, ValuesOfAnotherTypeAreRefusedWithoutALogLine)
{
    struct Case {
        const char* value;
        int which;  // 0 DWORD, 1 string, 2 binary
        const char* kind;
    } cases[] = {
        {"Big", 0, "DWORD"},   {"Quad", 0, "DWORD"},  {"Name", 0, "DWORD"},
        {"Multi", 1, "String"}, {"Count", 1, "String"}, {"Count", 2, "Binary"}, {"Name", 2, "Binary"},
    };
    for (const auto& c : cases) {
        REG_ClearLastError();
        lktest::log_records().clear();
        uint32_t n;
        std::string s;
        int32_t l;
        bool ok = c.which == 0   ? REG_GetDWORD(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", c.value, &n)
                  : c.which == 1 ? REG_GetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", c.value, &s)
                                 : REG_GetBinary_LONG(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", c.value, &l);
        EXPECT_FALSE(ok) << c.value;
        int32_t code = 0;
        std::string text;
        EXPECT_TRUE(REG_GetLastError(&code, &text));
        EXPECT_EQ(code, -1);
        EXPECT_EQ(text, std::string("Specified Key\\Value combination is not a '") + c.kind + "' value.");
        EXPECT_TRUE(lktest::log_records().empty()) << c.value;
    }
    uint32_t n = 0;
    EXPECT_TRUE(REG_GetDWORD(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Count", &n));
    EXPECT_EQ(n, 7u);
}

TEST_F(RegistryApi, ExpandableStringsTakeTheEnvironment)
{
    struct Case {
        const char* value;
        const char* text;
    } cases[] = {
        {"Path", "/opt/lk\\bin"},
        {"Plain", "%LK_REG%\\bin"},  // REG_SZ: as written
        {"Lower", "/opt/lk"},        // names compare without case
        {"Unknown", "%NOPE%"},
    };
    for (const auto& c : cases) {
        std::string value;
        EXPECT_TRUE(REG_GetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", c.value, &value)) << c.value;
        EXPECT_EQ(value, c.text);
    }
    setenv("LK_REG", std::string(40000, 'x').c_str(), 1);
    std::string value = "old";
    EXPECT_FALSE(REG_GetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Path", &value));
    EXPECT_EQ(value, "");
    EXPECT_EQ(last_text(), api_error("ExpandEnvironmentStrings", 122, "The data area passed to a system call is too small."));
}

TEST_F(RegistryApi, StringsUpTo255Characters)
{
    const std::string fits(255, 'a'), over(256, 'b');
    ASSERT_TRUE(REG_SaveString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Fits", fits));
    ASSERT_TRUE(REG_SaveString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Over", over));
    std::string value;
    EXPECT_TRUE(REG_GetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Fits", &value));
    EXPECT_EQ(value, fits);
    EXPECT_FALSE(REG_GetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Over", &value));
    EXPECT_EQ(value, "");
    std::string expected = api_error("RegQueryValueEx", 234, "More data is available.");
    EXPECT_EQ(last_text(), expected);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, expected));
}

TEST_F(RegistryApi, SubKeyStringsOnlyOfUserEntries)
{
    const std::string apps = "SOFTWARE\\Vendor\\Apps\\";
    std::string value;
    EXPECT_TRUE(REG_GetSubKeyString(HKEY_LOCAL_MACHINE, apps + "Three", "DisplayName", &value));
    EXPECT_EQ(value, "three");

    EXPECT_FALSE(REG_GetSubKeyString(HKEY_LOCAL_MACHINE, apps + "One", "DisplayName", &value));
    EXPECT_EQ(last_text(), api_error("RegQueryValueEx", 2, kNotFound));

    REG_ClearLastError();
    EXPECT_FALSE(REG_GetSubKeyString(HKEY_LOCAL_MACHINE, apps + "Two", "DisplayName", &value));
    EXPECT_FALSE(REG_GetLastError(nullptr, nullptr));
}

TEST_F(RegistryApi, DataTypesAndTheirNames)
{
    struct Case {
        const char* value;
        uint32_t type;
        const char* name;
        uint32_t size;
    } cases[] = {
        {"Name", REG_SZ, "String", 22},
        {"Path", REG_EXPAND_SZ, "Unexpanded references to an environment variable", 26},
        {"Blob", REG_BINARY, "Binary", 4},
        {"Count", REG_DWORD, "DWORD", 4},
        {"Big", REG_DWORD_BIG_ENDIAN, "DWORD - Big Endian", 4},
        {"Multi", REG_MULTI_SZ, "String Array", 6},
        {"Nothing", REG_NONE, "Undefined Type", 0},
        {"Quad", REG_QWORD, "Unknown Type", 8},
    };
    for (const auto& c : cases) {
        uint32_t type = 99, size = 99;
        std::string name;
        ASSERT_TRUE(REG_GetDataType(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", c.value, &type, &name, &size)) << c.value;
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(size, c.size) << c.value;
    }
    uint32_t type;
    std::string name;
    uint32_t size;
    EXPECT_FALSE(REG_GetDataType(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", "x", &type, &name, &size));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Error trying to open key SOFTWARE\\Nowhere, message is " +
                                                 api_error("REG_OpenTheRegistryKey", 2, kNotFound)));
}

TEST_F(RegistryApi, WrittenValuesReadBackAndAsStored)
{
    ASSERT_TRUE(REG_SaveBinary_LONG(HKEY_LOCAL_MACHINE, "SOFTWARE\\Written", "Neg", -12));
    ASSERT_TRUE(REG_SaveBinary_BYTE(HKEY_LOCAL_MACHINE, "SOFTWARE\\Written", "Bytes", std::string("\0a\0\0b", 5)));
    ASSERT_TRUE(REG_SaveString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Written", "Text", "Grüße, 100% \"sicher\"'"));
    ASSERT_TRUE(REG_SaveDWORD(HKEY_LOCAL_MACHINE, "SOFTWARE\\Written", "Number", 0xDEADBEEF));
    // Digits that fill the data exactly, with no terminator after them.
    ASSERT_TRUE(REG_SaveBinary(HKEY_LOCAL_MACHINE, "SOFTWARE\\Written", "Digits", "12345"));

    int32_t n = 0;
    EXPECT_TRUE(REG_GetBinary_LONG(HKEY_LOCAL_MACHINE, "SOFTWARE\\Written", "Neg", &n));
    EXPECT_EQ(n, -12);
    EXPECT_TRUE(REG_GetBinary_LONG(HKEY_LOCAL_MACHINE, "SOFTWARE\\Written", "Digits", &n));
    EXPECT_EQ(n, 12345);
    std::string bytes;
    EXPECT_TRUE(REG_GetBinary(HKEY_LOCAL_MACHINE, "SOFTWARE\\Written", "Bytes", &bytes));
    EXPECT_EQ(bytes, std::string("\0a\0\0b", 5));
    std::string text;
    EXPECT_TRUE(REG_GetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Written", "Text", &text));
    EXPECT_EQ(text, "Grüße, 100% \"sicher\"'");
    uint32_t dword = 0;
    EXPECT_TRUE(REG_GetDWORD(HKEY_LOCAL_MACHINE, "SOFTWARE\\Written", "Number", &dword));
    EXPECT_EQ(dword, 0xDEADBEEFu);

    // What the file holds, read by sqlite3 and decoded by python.
    std::string rows = sql(
        "SELECT v.name, v.type, hex(v.data) FROM vals v JOIN keys k ON v.key = k.id "
        "WHERE k.name = 'Written' ORDER BY v.name");
    std::string decoded = py_oracle::run(R"(
import sys
for line in sys.stdin:
    name, type_, data = line.rstrip('\n').split('|')
    raw = bytes.fromhex(data)
    if type_ == '1':
        print(name, type_, len(raw), repr(raw.decode('utf-16-le')))
    else:
        print(name, type_, len(raw), raw)
)", rows);
    EXPECT_EQ(decoded,
              "Bytes 3 5 b'\\x00a\\x00\\x00b'\n"
              "Digits 3 5 b'12345'\n"
              "Neg 3 3 b'-12'\n"
              "Number 4 4 b'\\xef\\xbe\\xad\\xde'\n"
              "Text 1 44 'Grüße, 100% \"sicher\"\\'\\x00'\n");
    // The keys went into the library's own, 32-bit view.
    EXPECT_EQ(keys_below("WOW6432Node"), "WOW6432Node\nWOW6432Node\\Vendor\nWOW6432Node\\Vendor\\Apps\n"
                                         "WOW6432Node\\Vendor\\Apps\\One\nWOW6432Node\\Vendor\\Apps\\Three\n"
                                         "WOW6432Node\\Vendor\\Apps\\Two\nWOW6432Node\\Written\n");
}

TEST_F(RegistryApi, DecimalTextsInBinaryValues)
{
    struct Case {
        const char* bytes;
        bool ok;
        int32_t value;
    } cases[] = {
        {" \t+7x", true, 7}, {"abc", true, 0}, {"", true, 0}, {"-2147483648", true, INT32_MIN},
        {"2147483647", true, INT32_MAX}, {"2147483648", false, 0}, {"-99999999999", false, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(REG_SaveBinary_BYTE(HKEY_LOCAL_MACHINE, "SOFTWARE\\Numbers", "n", c.bytes));
        int32_t n = 42;
        EXPECT_EQ(REG_GetBinary_LONG(HKEY_LOCAL_MACHINE, "SOFTWARE\\Numbers", "n", &n), c.ok) << c.bytes;
        EXPECT_EQ(n, c.value) << c.bytes;
    }
}

TEST_F(RegistryApi, KeysCountsAndExistence)
{
    EXPECT_TRUE(REG_SaveKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fresh\\Deep"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Created new key SOFTWARE\\Fresh\\Deep"));
    EXPECT_TRUE(REG_SaveKey(HKEY_LOCAL_MACHINE, "software\\FRESH\\deep"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Key already existed - software\\FRESH\\deep"));

    uint32_t count = 9;
    EXPECT_TRUE(REG_GetSubKeyCount(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Apps", &count));
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(REG_GetValueCount(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", &count));
    EXPECT_EQ(count, 11u);
    EXPECT_FALSE(REG_GetValueCount(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", &count));
    EXPECT_EQ(count, 0u);

    bool exists = true;
    EXPECT_TRUE(REG_IsSubKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Apps", "", &exists));
    EXPECT_TRUE(exists);
    EXPECT_TRUE(REG_IsSubKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Apps", "two", &exists));
    EXPECT_FALSE(REG_IsSubKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Apps", "Four", &exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(last_text(), api_error("REG_OpenTheRegistryKey", 2, kNotFound));
}

TEST_F(RegistryApi, RootNamesAndTheLastError)
{
    struct Case {
        const char* name;
        uintptr_t key;
    } cases[] = {
        {"HKEY_CLASSES_ROOT", 0x80000000}, {"HKEY_CURRENT_USER", 0x80000001}, {"HKEY_LOCAL_MACHINE", 0x80000002},
        {"HKEY_USERS", 0x80000003},        {"HKEY_CURRENT_CONFIG", 0x80000005}, {"hkey_local_machine", 0},
        {"HKLM", 0},                       {"HKEY_LOCAL_MACHINE\\", 0},         {"", 0},
    };
    for (const auto& c : cases) {
        HKEY root = reinterpret_cast<HKEY>(uintptr_t{1});
        EXPECT_EQ(REG_GetHiveFromName(c.name, &root), c.key != 0) << c.name;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(root), c.key != 0 ? c.key : 1) << c.name;
    }

    REG_ClearLastError();
    int32_t code = 7;
    std::string text = "untouched";
    EXPECT_FALSE(REG_GetLastError(&code, &text));
    EXPECT_EQ(code, 7);
    EXPECT_EQ(text, "untouched");
    std::string value;
    EXPECT_FALSE(REG_GetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Missing", &value));
    EXPECT_TRUE(REG_GetLastError(&code, &text));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, api_error("REG_OpenTheRegistryKey", 2, kNotFound));
}

TEST_F(RegistryApi, TextsThatAreNotUtf8ReachNoKey)
{
    EXPECT_FALSE(REG_SaveString(HKEY_LOCAL_MACHINE, "SOFTWARE\\\xff", "v", "x"));
    EXPECT_EQ(last_text(), api_error("RegCreateKeyEx", 87, "The parameter is incorrect."));
    EXPECT_FALSE(REG_SaveString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "v", "\xc3("));
    EXPECT_EQ(last_text(), api_error("RegSetValueEx", 87, "The parameter is incorrect."));
    EXPECT_FALSE(REG_SaveDWORD(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\0Vendor", 15), "v", 1));
    EXPECT_EQ(sql("SELECT count(*) FROM vals WHERE name = 'v'"), "0\n");
}

TEST_F(RegistryApi, AStandardUserCannotWriteTheMachinesKeys)
{
    bool impersonated = false, saved = true;
    std::thread t([&] {
        plat::Credentials user;
        user.uid = 1000;
        user.gid = 1000;
        if (!plat::impersonate(user))
            return;
        impersonated = true;
        saved = REG_SaveDWORD(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Count", 8);
        plat::revert_to_self();
    });
    t.join();
    if (!impersonated)
        GTEST_SKIP() << "cannot act as uid 1000 here";
    EXPECT_FALSE(saved);
    EXPECT_EQ(last_text(), api_error("RegCreateKeyEx", 5, "Access is denied."));
    uint32_t n = 0;
    EXPECT_TRUE(REG_GetDWORD(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Count", &n));
    EXPECT_EQ(n, 7u);
}

// ---- deletion ------------------------------------------------------------------

class RegistryDeletion : public RegistryApi {
protected:
    void SetUp() override
    {
        RegistryApi::SetUp();
        lktest::import_reg_text(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Tree\A\A1]
"v"="1"
[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Tree\A\A2]
[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Tree\B]
"w"=dword:00000001
[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Deep\C\C1\C11]
[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Leaf]
"x"="y"
)");
    }

    // The machine presents itself as this Windows.
    void present(const std::string& version, int platform)
    {
        lktest::write_file(root_ / "/etc/os-release", "LUKOVA_WINDOWS_VERSION=\"" + version +
                                                          "\"\nLUKOVA_WINDOWS_PLATFORM=" +
                                                          std::to_string(platform) + "\n");
    }

    static void as_system(int32_t code, const char* shell)
    {
        OSVersionCache.code = code;
        OSVersionCache.version = "x";
        OSVersionCache.build = "1";
        ShellVersionCache.version = shell;
    }
};

TEST_F(RegistryDeletion, OperatingSystemCodes)
{
    struct Case {
        const char* version;
        int platform;
        int32_t code;
        bool supported;
    } cases[] = {
        {"3.51.1057", 2, 351, false}, {"4.0.1381", 2, 40, true},   {"5.0.2195", 2, 2000, true},
        {"5.2.3790", 2, 2000, true},  {"6.1.7601", 2, 0, true},    {"10.0.19045", 2, 0, true},
        {"4.0.950", 1, 95, true},     {"4.10.1998", 1, 98, true},  {"4.90.3000", 1, 0, true},
    };
    for (const auto& c : cases) {
        present(c.version, c.platform);
        OSVersionCache = OSVersionCacheState{};
        ASSERT_TRUE(GetOS()) << c.version;
        EXPECT_EQ(OSVersionCache.code, c.code) << c.version;
        std::string v = c.version;
        EXPECT_EQ(OSVersionCache.version + "." + OSVersionCache.build, v) << c.version;
        EXPECT_EQ(IsOSSupported(), c.supported) << c.version;
    }
}

TEST_F(RegistryDeletion, AFailedVersionLookupIsKept)
{
    EXPECT_FALSE(IsOSSupported()) << "the machine names no version";
    EXPECT_TRUE(OSVersionCache.lookupFailed);
    EXPECT_EQ(last_text(), api_error("GetVersionEx", 0, "The operation completed successfully."));
    present("5.1.2600", 2);
    EXPECT_FALSE(IsOSSupported());
    EXPECT_FALSE(REG_DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"));
    EXPECT_TRUE(GetOS());
    EXPECT_EQ(OSVersionCache.code, 2000);
}

TEST_F(RegistryDeletion, ShellVersionsComparedAsText)
{
    struct Case {
        const char* version;
        bool above;
    } cases[] = {{"4.71", false}, {"10.0", false}, {"4.72", true}, {"5.0", true}, {"6.0", true}, {"4.7", false}};
    for (const auto& c : cases) {
        ShellVersionCache.version = c.version;
        EXPECT_EQ(IsShellVersionAbove471(), c.above) << c.version;
    }
    ShellVersionCache = ShellVersionCacheState{};
    EXPECT_TRUE(IsShellVersionAbove471());
    EXPECT_EQ(ShellVersionCache.version, "6.0");
}

TEST_F(RegistryDeletion, NewerSystemsDeleteNoKeysButValues)
{
    present("10.0.19045", 2);
    EXPECT_FALSE(REG_DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"));
    EXPECT_FALSE(REG_DeleteEmptyKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Leaf"));
    EXPECT_FALSE(REG_GetLastError(nullptr, nullptr)) << "nothing recorded";
    EXPECT_TRUE(REG_DeleteValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Leaf", "x"));
    EXPECT_EQ(keys_below("WOW6432Node"),
              "WOW6432Node\nWOW6432Node\\Deep\nWOW6432Node\\Deep\\C\nWOW6432Node\\Deep\\C\\C1\n"
              "WOW6432Node\\Deep\\C\\C1\\C11\nWOW6432Node\\Leaf\nWOW6432Node\\Tree\nWOW6432Node\\Tree\\A\n"
              "WOW6432Node\\Tree\\A\\A1\nWOW6432Node\\Tree\\A\\A2\nWOW6432Node\\Tree\\B\nWOW6432Node\\Vendor\n"
              "WOW6432Node\\Vendor\\Apps\nWOW6432Node\\Vendor\\Apps\\One\nWOW6432Node\\Vendor\\Apps\\Three\n"
              "WOW6432Node\\Vendor\\Apps\\Two\n");
    EXPECT_EQ(sql("SELECT count(*) FROM vals WHERE name = 'x'"), "0\n");

    EXPECT_FALSE(REG_DeleteValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Leaf", "x"));
    EXPECT_EQ(last_text(), api_error("REG_OpenTheRegistryKey", 2, kNotFound));
    // Below the current user the open does not look for the value.
    EXPECT_FALSE(REG_DeleteValue(HKEY_CURRENT_USER, "Software\\Mine", "Missing"));
    EXPECT_EQ(last_text(), api_error("RegDeleteValue", 2, kNotFound));
    EXPECT_TRUE(REG_DeleteValue(HKEY_CURRENT_USER, "Software\\Mine", "Theme"));
}

TEST_F(RegistryDeletion, NtFiveWithTheNewerShellDeletesTrees)
{
    as_system(2000, "6.0");
    EXPECT_FALSE(REG_DeleteEmptyKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"));
    EXPECT_EQ(last_text(), api_error("RegDeleteKey", 5, "Access is denied."));
    EXPECT_TRUE(REG_DeleteEmptyKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Leaf")) << "values do not hold it";
    EXPECT_TRUE(REG_DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"));
    EXPECT_TRUE(REG_DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Deep"));
    EXPECT_EQ(keys_below("WOW6432Node"), "WOW6432Node\nWOW6432Node\\Vendor\nWOW6432Node\\Vendor\\Apps\n"
                                         "WOW6432Node\\Vendor\\Apps\\One\nWOW6432Node\\Vendor\\Apps\\Three\n"
                                         "WOW6432Node\\Vendor\\Apps\\Two\n");
    EXPECT_FALSE(REG_DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"));
    EXPECT_EQ(last_text(), api_error("SHDeleteKey", 2, kNotFound));
}

TEST_F(RegistryDeletion, TheOlderShellWalksTwoLevels)
{
    as_system(40, "4.71");
    EXPECT_TRUE(REG_DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"));
    EXPECT_TRUE(REG_DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Leaf"));
    lktest::log_records().clear();
    EXPECT_FALSE(REG_DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Deep")) << "a sub-key three levels down";
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, api_error("RegDeleteKey", 5, "Access is denied.")));
    EXPECT_EQ(keys_below("Deep"), "Deep\nDeep\\C\nDeep\\C\\C1\nDeep\\C\\C1\\C11\n");
    EXPECT_EQ(keys_below("Tree"), "");
    EXPECT_EQ(keys_below("Leaf"), "");
}

TEST_F(RegistryDeletion, TheNineXFamilyDeletesKeysWithoutSubKeys)
{
    as_system(98, "4.71");
    lktest::log_records().clear();
    EXPECT_FALSE(REG_DeleteEmptyKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"));
    int32_t code = 0;
    std::string text;
    EXPECT_TRUE(REG_GetLastError(&code, &text));
    EXPECT_EQ(code, 5);
    EXPECT_EQ(text, "Access is denied.");
    EXPECT_TRUE(lktest::log_records().empty());
    EXPECT_TRUE(REG_DeleteEmptyKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\B"));

    // An overlong path is recorded, and the deletion goes on.
    const std::string longer = "SOFTWARE\\" + std::string(250, 'L');
    ASSERT_TRUE(REG_SaveKey(HKEY_LOCAL_MACHINE, longer));
    REG_ClearLastError();
    EXPECT_TRUE(REG_DeleteEmptyKey(HKEY_LOCAL_MACHINE, longer));
    EXPECT_TRUE(REG_GetLastError(&code, &text));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(text, "Registry key specified to delete is more than the maximum 255 characters.");

    // With the newer shell the key must hold no values either.
    ShellVersionCache.version = "5.0";
    EXPECT_FALSE(REG_DeleteEmptyKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Leaf"));
    EXPECT_EQ(last_text(), api_error("SHDeleteEmptyKey", 5, "Access is denied."));
    EXPECT_TRUE(REG_DeleteEmptyKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\A\\A2"));
    EXPECT_EQ(keys_below("Tree"), "Tree\nTree\\A\nTree\\A\\A1\n");
    // Whole trees are only deleted on NT.
    EXPECT_FALSE(REG_DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"));
}

}  // namespace
