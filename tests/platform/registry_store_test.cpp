// The registry store, checked through its own interface and through the
// sqlite3 command line and python, which read the file that it writes.
#include "platform/identity.h"
#include "platform/registry.h"

#include "support/lukova_root.h"
#include "support/py_oracle.h"
#include "support/reg_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace plat::reg;
using lktest::reg_sz_bytes;
using lktest::reg_wide;

namespace {

// Exercises the registry functions on a store that each test gets for itself, and checks the
// result twice: through the same interface with get, and from a separate process with sql, which
// reads the database file. create works in the 64-bit view, so a later open needs KEY_WOW64_64KEY
// to find the same key below SOFTWARE; without a view flag it would look under WOW6432Node. The
// helpers report a failed call but let the test go on. Handles are plain values which each test
// closes itself.
class RegistryStore : public ::testing::Test {
protected:
    // Asked anew on each call, because the path follows the root in force: it changes once a
    // second LukovaRoot exists.
    std::string db() const
    {
        std::string p;
        store_path(p);
        return p;
    }

    // The sqlite3 command line's answer, rows separated by line feeds.
    std::string sql(const std::string& query) const
    {
        // Starts at a failing value, so a run that never sets it does not pass for success.
        int status = -1;
        std::string out =
            lktest::run("sqlite3 -readonly " + lktest::shell_quote(db()) + " " + lktest::shell_quote(query), &status);
        EXPECT_EQ(status, 0) << query;
        return out;
    }

    // Creates the key in the 64-bit view (paths literal).
    HKEY create(HKEY root, const std::string& path)
    {
        HKEY k = nullptr;
        EXPECT_EQ(create_key(root, reg_wide(path), KEY_ALL_ACCESS | KEY_WOW64_64KEY, &k, nullptr), 0) << path;
        return k;
    }

    static void set(HKEY k, const std::string& name, uint32_t type, const std::vector<uint8_t>& data)
    {
        EXPECT_EQ(set_value(k, reg_wide(name), type, data.data(), static_cast<uint32_t>(data.size())), 0) << name;
    }

    // size goes in as the buffer's capacity and comes back as the length of the data, to which the
    // result is cut. A 4-byte dword thus returns a vector of 4, not 4096. The empty name asks for
    // the key's default value.
    static std::vector<uint8_t> get(HKEY k, const std::string& name, uint32_t* type = nullptr)
    {
        std::vector<uint8_t> out(4096);
        uint32_t size = static_cast<uint32_t>(out.size());
        EXPECT_EQ(query_value(k, reg_wide(name), type, out.data(), &size), 0) << name;
        out.resize(size);
        return out;
    }

    // gtest builds a new fixture object for each test, so this exists before the test's first
    // store call and no keys carry over to the next test.
    lktest::LukovaRoot root_;
};

// Takes ints so that characters and numbers mix in one list; each is cut to its low eight bits.
std::vector<uint8_t> bytes(std::initializer_list<int> b)
{
    std::vector<uint8_t> out;
    for (int x : b)
        out.push_back(static_cast<uint8_t>(x));
    return out;
}

TEST_F(RegistryStore, EveryTypeReadsBackAndSqliteSeesUtf16Strings)
{
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Types");
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    // The binary entry has zeros inside and at its end, which would be lost if the data were
    // handled as a C string. The last type is no defined one and must survive as a bare number.
    const std::vector<Case> cases = {
        {"none", REG_NONE, {}},
        {"sz", REG_SZ, reg_sz_bytes("Grüße €")},
        {"expand", REG_EXPAND_SZ, reg_sz_bytes("%HOME%\\bin")},
        {"binary", REG_BINARY, bytes({0, 1, 0, 255, 0})},
        {"dword", REG_DWORD, bytes({0x2a, 0, 0, 0})},
        {"dword_be", REG_DWORD_BIG_ENDIAN, bytes({0, 0, 1, 0})},
        {"link", REG_LINK, reg_sz_bytes("\\Registry\\Machine\\X")},
        {"multi", REG_MULTI_SZ, bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
        {"resources", REG_RESOURCE_LIST, bytes({1, 2, 3})},
        {"qword", REG_QWORD, bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {"unknown", 0x12345, bytes({9})},
    };
    // All values are written before the first is read, so one that overwrote another would be
    // noticed.
    for (const auto& c : cases)
        set(k, c.name, c.type, c.data);
    for (const auto& c : cases) {
        uint32_t type = 99;
        EXPECT_EQ(get(k, c.name, &type), c.data) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
    close_key(k);

    // The file as another reader sees it: the string data is UTF-16LE with
    // its terminator, the numbers in their bytes.
    std::string rows = sql(
        "SELECT v.name, v.type, hex(v.data) FROM vals v JOIN keys k ON v.key = k.id "
        "WHERE k.name = 'Types' ORDER BY v.name");
    // Types 1, 2 and 6 are decoded after their two terminator bytes are cut off. The multi-string,
    // type 7, stays in hex, so its inner terminators remain visible: 'a', 0, 'b', 0, 0 in UTF-16
    // is 6100 0000 6200 0000 0000.
    std::string decoded = py_oracle::run(R"(
import sys
for line in sys.stdin:
    name, type_, data = line.rstrip('\n').split('|')
    raw = bytes.fromhex(data)
    if type_ in ('1', '2', '6'):
        assert raw.endswith(b'\0\0'), name
        print(name, type_, raw[:-2].decode('utf-16-le'))
    else:
        print(name, type_, raw.hex())
)", rows);
    // The rows follow the query's order by name, not the order of the cases. 0x12345 shows up as
    // decimal 74565.
    EXPECT_EQ(decoded,
              "binary 3 000100ff00\n"
              "dword 4 2a000000\n"
              "dword_be 5 00000100\n"
              "expand 2 %HOME%\\bin\n"
              "link 6 \\Registry\\Machine\\X\n"
              "multi 7 6100000062000000" "0000\n"
              "none 0 \n"
              "qword 11 0102030405060708\n"
              "resources 8 010203\n"
              "sz 1 Grüße €\n"
              "unknown 74565 09\n");
}

TEST_F(RegistryStore, SizeQueriesAndShortBuffers)
{
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sizes");
    set(k, "v", REG_BINARY, std::vector<uint8_t>(10, 7));
    uint32_t type = 0, size = 0;
    // Without a buffer the call succeeds and only reports the type and the full length.
    EXPECT_EQ(query_value(k, u"v", &type, nullptr, &size), 0);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(type, REG_BINARY);
    uint8_t small[4];
    // size is both input and output. The query before left 10 in it, which would claim ten bytes
    // for a buffer of four.
    size = sizeof small;
    EXPECT_EQ(query_value(k, u"v", nullptr, small, &size), ERROR_MORE_DATA);
    // Even when the data does not fit, size tells the length needed, so a caller can allocate and
    // ask again.
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(query_value(k, u"missing", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    close_key(k);
}

TEST_F(RegistryStore, NamesCompareWithoutCaseAndKeepTheirFirstSpelling)
{
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Ärger");
    set(k, "Version", REG_SZ, reg_sz_bytes("1"));
    set(k, "VERSION", REG_SZ, reg_sz_bytes("2"));  // the same value
    set(k, "Σίσυφος", REG_DWORD, bytes({1, 0, 0, 0}));
    close_key(k);

    HKEY again = nullptr;
    ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, reg_wide("software\\VENDOR\\äRGER"), KEY_READ | KEY_WOW64_64KEY, &again), 0);
    EXPECT_EQ(get(again, "version"), reg_sz_bytes("2"));
    // The stored name ends in a final sigma, the one asked for in a capital one. Upper-casing maps
    // both small sigmas to the same capital, so the names meet; lower-casing the capital would
    // give the other small form and miss.
    EXPECT_EQ(get(again, "ΣΊΣΥΦΟΣ"), bytes({1, 0, 0, 0}));
    // Start values that neither count should have, so an output left unwritten shows.
    uint32_t subkeys = 9, values = 9;
    EXPECT_EQ(query_info(again, &subkeys, &values), 0);
    EXPECT_EQ(subkeys, 0u);
    // Version and VERSION count once, the Greek name is the second.
    EXPECT_EQ(values, 2u);
    close_key(again);

    EXPECT_EQ(sql("SELECT name FROM vals ORDER BY folded"), "Version\nΣίσυφος\n");
    // SOFTWARE is absent from the answer because its parent's id is not above 2. What remains are
    // the keys below it, in the order in which they were made.
    EXPECT_EQ(sql("SELECT name FROM keys WHERE parent > 2 ORDER BY id"), "Vendor\nÄrger\n");
}

TEST_F(RegistryStore, NamesAndDataWithSqlTextAreStoredVerbatim)
{
    // Quotes, a semicolon and a comment mark would end or cut a statement built by joining text.
    // There is no backslash in it, so it is a single path component.
    const std::string key = "it's 100% \"x\"; DROP TABLE keys; --";
    const std::string name = "a_c' OR '1'='1";
    const std::string data = "x'); DELETE FROM vals; --%_";
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\" + key);
    set(k, name, REG_SZ, reg_sz_bytes(data));
    close_key(k);
    // Pattern characters are no patterns: "a_c" must not find "abc".
    HKEY other = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\abc");
    close_key(other);
    HKEY probe = nullptr;
    EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\a_c", KEY_READ | KEY_WOW64_64KEY, &probe), ERROR_FILE_NOT_FOUND);
    // As a pattern this would match any sub-key, and two exist at this point.
    EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\%", KEY_READ | KEY_WOW64_64KEY, &probe), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, reg_wide("SOFTWARE\\" + key), KEY_READ | KEY_WOW64_64KEY, &probe), 0);
    EXPECT_EQ(get(probe, name), reg_sz_bytes(data));
    close_key(probe);

    EXPECT_EQ(sql("SELECT name FROM keys WHERE parent > 2 ORDER BY id"), key + "\nabc\n");
    EXPECT_EQ(sql("SELECT name FROM vals"), name + "\n");
    // Both tables, keys and vals, are still there after the DROP and DELETE texts went through as
    // names and data.
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "2\n");
}

TEST_F(RegistryStore, ThirtyTwoBitViewLivesUnderWow6432Node)
{
    HKEY k = nullptr;
    // No view flag: the 32-bit view, the library's own.
    ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", KEY_ALL_ACCESS, &k, nullptr), 0);
    set(k, "Bits", REG_DWORD, bytes({32, 0, 0, 0}));
    close_key(k);
    // The same path again, now in the 64-bit view and with other data, so a mix-up of the views
    // shows in the value: 32 or 64.
    k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor");
    set(k, "Bits", REG_DWORD, bytes({64, 0, 0, 0}));
    close_key(k);

    // Walks parent links through three levels, SOFTWARE, WOW6432Node and the key below, so the row
    // proves where the 32-bit key is really kept.
    EXPECT_EQ(sql("SELECT k3.name FROM keys k1 JOIN keys k2 ON k2.parent = k1.id JOIN keys k3 ON k3.parent = k2.id "
                  "WHERE k1.name = 'SOFTWARE' AND k2.name = 'WOW6432Node'"),
              "Vendor\n");

    HKEY v32 = nullptr, v64 = nullptr, literal = nullptr;
    ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", KEY_READ | KEY_WOW64_32KEY, &v32), 0);
    ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, u"software\\vendor", KEY_READ | KEY_WOW64_64KEY, &v64), 0);
    // A path that already names WOW6432Node is not redirected a second time, although the 32-bit
    // view is asked for.
    ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Vendor", KEY_READ | KEY_WOW64_32KEY, &literal), 0);
    EXPECT_EQ(get(v32, "Bits"), bytes({32, 0, 0, 0}));
    EXPECT_EQ(get(v64, "Bits"), bytes({64, 0, 0, 0}));
    EXPECT_EQ(get(literal, "Bits"), bytes({32, 0, 0, 0}));

    // A key opened below a 32-bit key stays in that view.
    HKEY soft = nullptr, child = nullptr;
    ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ | KEY_WOW64_32KEY, &soft), 0);
    ASSERT_EQ(open_key(soft, u"Vendor", KEY_READ, &child), 0);
    EXPECT_EQ(get(child, "Bits"), bytes({32, 0, 0, 0}));
    for (HKEY h : {v32, v64, literal, soft, child})
        close_key(h);

    // Only the software key is split; the classes root is a view of it.
    HKEY cls = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.txt");
    set(cls, "", REG_SZ, reg_sz_bytes("txtfile"));
    close_key(cls);
    // HKEY_CLASSES_ROOT leads to SOFTWARE\Classes of the local machine, so the key made there is
    // found here, again without regard to case.
    ASSERT_EQ(open_key(HKEY_CLASSES_ROOT, u".TXT", KEY_READ | KEY_WOW64_64KEY, &cls), 0);
    EXPECT_EQ(get(cls, ""), reg_sz_bytes("txtfile"));
    close_key(cls);
}

TEST_F(RegistryStore, CurrentUserIsTheCallingThreadsUser)
{
    // Uid 0 maps to the SID of the local system account, while 1000 becomes the last part of its
    // SID.
    EXPECT_EQ(user_sid(0), "S-1-5-18");
    EXPECT_EQ(user_sid(1000), "S-1-22-1-1000");

    HKEY k = nullptr;
    ASSERT_EQ(create_key(HKEY_CURRENT_USER, u"Software\\App", KEY_ALL_ACCESS, &k, nullptr), 0);
    set(k, "who", REG_SZ, reg_sz_bytes("root"));
    close_key(k);
    EXPECT_EQ(sql("SELECT k2.name FROM keys k1 JOIN keys k2 ON k2.parent = k1.id WHERE k1.name = 'HKEY_USERS'"),
              "S-1-5-18\n");
    // The second user's hive is filled in advance through HKEY_USERS. It has the same key and
    // value name as root's but other data, so the text read later tells which hive was opened.
    k = create(HKEY_USERS, "S-1-22-1-1000\\Software\\App");
    set(k, "who", REG_SZ, reg_sz_bytes("user 1000"));
    close_key(k);

    std::vector<uint8_t> seen;
    int32_t write_status = -1, machine_status = -1;
    bool impersonated = false;
    // Impersonation is tried on a thread of its own, so the main thread stays root. The thread
    // only records results; they are read after the join, which makes a lock unnecessary.
    std::thread t([&] {
        plat::Credentials user;
        user.uid = 1000;
        user.gid = 1000;
        if (!plat::impersonate(user))
            return;
        impersonated = true;
        HKEY h = nullptr;
        if (open_key(HKEY_CURRENT_USER, u"Software\\App", KEY_READ, &h) == 0) {
            seen = get(h, "who");
            close_key(h);
        }
        // A standard user may read the machine's keys but not change them.
        machine_status = open_key(HKEY_LOCAL_MACHINE, u"", KEY_READ, &h);
        close_key(h);
        // The empty path means the root key itself. Reading it was granted just before, so the
        // refusal concerns the requested rights.
        write_status = open_key(HKEY_LOCAL_MACHINE, u"", KEY_ALL_ACCESS, &h);
        plat::revert_to_self();
    });
    t.join();
    if (!impersonated)
        GTEST_SKIP() << "cannot act as uid 1000 here";
    EXPECT_EQ(seen, reg_sz_bytes("user 1000"));
    EXPECT_EQ(machine_status, 0);
    EXPECT_EQ(write_status, ERROR_ACCESS_DENIED);
    // The system account's own hive is the service's current user.
    HKEY mine = nullptr;
    // On the main thread, which never impersonated, the current user is still uid 0.
    ASSERT_EQ(open_current_user(KEY_READ, &k), 0);
    ASSERT_EQ(open_key(k, u"Software\\App", KEY_READ, &mine), 0);
    EXPECT_EQ(get(mine, "who"), reg_sz_bytes("root"));
    close_key(mine);
    close_key(k);
}

TEST_F(RegistryStore, DeletionsOfKeysAndTrees)
{
    // Only the deepest keys are named; A and A1 come into being as parents of A11.
    lktest::import_reg_text(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Tree\A\A1\A11]
"leaf"=dword:00000001

[HKEY_LOCAL_MACHINE\SOFTWARE\Tree\B]
"v"="x"

[HKEY_LOCAL_MACHINE\SOFTWARE\Tree\Empty]

[HKEY_LOCAL_MACHINE\SOFTWARE\Keep]
)");
    HKEY soft = nullptr;
    ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_ALL_ACCESS | KEY_WOW64_64KEY, &soft), 0);

    // The three deletions differ in what they refuse. delete_key refuses sub-keys but takes values
    // along, shell_delete_empty_key refuses both, and shell_delete_key removes the whole tree.
    EXPECT_EQ(delete_key(soft, u"Tree\\A"), ERROR_ACCESS_DENIED) << "has sub-keys";
    EXPECT_EQ(shell_delete_empty_key(soft, u"Tree\\B"), ERROR_ACCESS_DENIED) << "has a value";
    EXPECT_EQ(shell_delete_empty_key(soft, u"Tree\\A\\A1"), ERROR_ACCESS_DENIED) << "has a sub-key";
    EXPECT_EQ(shell_delete_empty_key(soft, u"tree\\empty"), 0);
    EXPECT_EQ(delete_key(soft, u"Tree\\B"), 0) << "values go with the key";
    EXPECT_EQ(delete_key(soft, u"Tree\\B"), ERROR_FILE_NOT_FOUND);

    HKEY held = nullptr;
    // Kept open across the deletion of its tree. The handle itself stays valid: queries through it
    // answer that the key is deleted, and it can be closed exactly once.
    ASSERT_EQ(open_key(soft, u"Tree\\A\\A1\\A11", KEY_READ, &held), 0);
    EXPECT_EQ(shell_delete_key(soft, u"Tree"), 0);
    EXPECT_EQ(query_value(held, u"leaf", nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(close_key(held), 0);
    EXPECT_EQ(close_key(held), ERROR_INVALID_HANDLE);

    EXPECT_EQ(sql("SELECT name FROM keys WHERE parent > 2 ORDER BY id"), "Keep\n");
    // Neither leaf nor v is left behind as a row without a key.
    EXPECT_EQ(sql("SELECT count(*) FROM vals"), "0\n");

    // The predefined keys themselves stay.
    EXPECT_EQ(shell_delete_key(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(delete_key(HKEY_USERS, u""), ERROR_ACCESS_DENIED);
    close_key(soft);
}

TEST_F(RegistryStore, ListingsFollowTheUpperCasedNames)
{
    // The keys come as beta, Alpha, gamma and the values as z, default, M, so a listing in order
    // of creation would fail the checks below.
    lktest::import_reg_text(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\List\beta]
[HKEY_LOCAL_MACHINE\SOFTWARE\List\Alpha]
[HKEY_LOCAL_MACHINE\SOFTWARE\List\gamma]
[HKEY_LOCAL_MACHINE\SOFTWARE\List]
"z"=hex:01,02,\
  03
@="default"
"M"=hex(7):61,00,00,00,00,00
)");
    HKEY k = nullptr;
    ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\List", KEY_READ | KEY_WOW64_64KEY, &k), 0);
    std::vector<std::u16string> keys, values;
    std::u16string name;
    // Any status but 0 ends the loop; that the end is the regular one is checked afterwards with
    // index 3, one past the last key.
    for (uint32_t i = 0; enum_key(k, i, &name) == 0; ++i)
        keys.push_back(name);
    uint32_t type;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; enum_value(k, i, &name, &type, &data) == 0; ++i)
        values.push_back(name);
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
    // The default value is listed under its empty name and sorts first.
    EXPECT_EQ(values, (std::vector<std::u16string>{u"", u"M", u"z"}));
    EXPECT_EQ(enum_key(k, 3, &name), ERROR_NO_MORE_ITEMS);
    // Index 2 is z, whose hex data runs over two lines of the import text and must arrive as one
    // piece.
    EXPECT_EQ(enum_value(k, 2, &name, &type, &data), 0);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, bytes({1, 2, 3}));
    close_key(k);
}

TEST_F(RegistryStore, BadInputGetsTheSystemsStatus)
{
    HKEY k = nullptr;
    EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ, &k), ERROR_FILE_NOT_FOUND) << "no store yet";
    struct stat st;
    EXPECT_NE(stat(db().c_str(), &st), 0) << "a read creates nothing";

    HKEY soft = create(HKEY_LOCAL_MACHINE, "SOFTWARE");
    // One unit over the limit for a name; 255 units are accepted further down.
    const std::u16string long_name(256, u'x');
    // A high surrogate without its low half is not valid UTF-16. The closing 0 ends the string
    // when the array is converted.
    const char16_t lone[] = {u'a', 0xD800, 0};
    struct Case {
        std::u16string sub;
        int32_t status;
    } cases[] = {
        {u"a\\\\b", ERROR_BAD_PATHNAME},
        {u"\\a", ERROR_BAD_PATHNAME},
        {long_name, ERROR_INVALID_PARAMETER},
        {lone, ERROR_INVALID_PARAMETER},
        {std::u16string(u"a\0b", 3), ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // Creating and opening give the same status, so a malformed path is told apart from one
        // that merely does not exist.
        EXPECT_EQ(create_key(soft, c.sub, KEY_ALL_ACCESS, &k, nullptr), c.status);
        EXPECT_EQ(open_key(soft, c.sub, KEY_READ, &k), c.status);
    }
    EXPECT_EQ(set_value(soft, lone, REG_SZ, nullptr, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(create_key(soft, std::u16string(255, u'y'), KEY_ALL_ACCESS, &k, nullptr), 0);
    close_key(k);
    // One trailing separator is allowed.
    EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE\\", KEY_READ | KEY_WOW64_64KEY, &k), 0);
    close_key(k);

    HKEY reader = nullptr;
    // The empty path opens the same key again with fewer rights. soft could write, so the refusal
    // that follows comes from the rights of this handle.
    ASSERT_EQ(open_key(soft, u"", KEY_READ, &reader), 0);
    EXPECT_EQ(set_value(reader, u"v", REG_DWORD, bytes({1, 0, 0, 0}).data(), 4), ERROR_ACCESS_DENIED);
    close_key(reader);

    // Neither this value nor the next was returned by a call or is one of the predefined keys used
    // here, so both are refused as handles.
    EXPECT_EQ(open_key(reinterpret_cast<HKEY>(uintptr_t{0x7fff0000}), u"", KEY_READ, &k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(open_key(reinterpret_cast<HKEY>(uintptr_t{0x80000004}), u"", KEY_READ, &k), ERROR_INVALID_HANDLE);
    close_key(soft);
}

TEST_F(RegistryStore, AStoreOthersCouldReplaceIsNotOpened)
{
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE");
    close_key(k);
    std::string path = db();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Others may read the new store but only its owner may write it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A link in place of the store.
    std::string real = path + ".real";
    ASSERT_EQ(rename(path.c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
    // A fresh root path makes the store reopen.
    lktest::LukovaRoot other;
    // The path below the second root. Its folder is made by hand, as nothing has been written
    // there yet.
    std::string moved;
    store_path(moved);
    std::filesystem::create_directories(std::filesystem::path(moved).parent_path());
    // The target is a store that was good a moment ago, so the refusal is about the link itself.
    ASSERT_EQ(symlink(real.c_str(), moved.c_str()), 0);
    EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ | KEY_WOW64_64KEY, &k), ERROR_ACCESS_DENIED);

    // A store that others may write.
    ASSERT_EQ(unlink(moved.c_str()), 0);
    // A hard link is an ordinary file to the check, which leaves the mode as the only fault. The
    // mode belongs to the file, so changing it here also changes it under the .real name.
    ASSERT_EQ(link(real.c_str(), moved.c_str()), 0);
    ASSERT_EQ(chmod(moved.c_str(), 0666), 0);
    EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ | KEY_WOW64_64KEY, &k), ERROR_ACCESS_DENIED);
    ASSERT_EQ(chmod(moved.c_str(), 0644), 0);
    // The file is back at 0644; now anyone could swap it, because the folder that holds it is open
    // to writing.
    ASSERT_EQ(chmod(std::filesystem::path(moved).parent_path().c_str(), 0777), 0);
    EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ | KEY_WOW64_64KEY, &k), ERROR_ACCESS_DENIED);
    ASSERT_EQ(chmod(std::filesystem::path(moved).parent_path().c_str(), 0755), 0);
    // With both modes restored the same file opens, so an earlier refusal is not remembered.
    EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ | KEY_WOW64_64KEY, &k), 0);
    close_key(k);
}

TEST(RegistryMessages, SystemTextsEndInALineBreak)
{
    std::u16string text;
    ASSERT_TRUE(system_message(2, text));
    EXPECT_EQ(text, u"The system cannot find the file specified.\r\n");
    ASSERT_TRUE(system_message(5, text));
    EXPECT_EQ(text, u"Access is denied.\r\n");
    // A number without a text gives false instead of an empty or made-up message.
    EXPECT_FALSE(system_message(57005, text));

    DllVersionInfo info{};
    // The structure states its own size, and a zeroed cbSize is refused with a negative result.
    EXPECT_LT(shell_dll_get_version(&info), 0) << "size field not set";
    info.cbSize = sizeof info;
    EXPECT_EQ(shell_dll_get_version(&info), 0);
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
}

}  // namespace
