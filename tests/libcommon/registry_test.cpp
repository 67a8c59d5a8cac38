// Registry reads by path over a store seeded from a registry export, and
// service state from a mock of systemd's manager on a private bus.
#include "libcommon/qx_list.h"
#include "libcommon/qx_registry.h"
#include "platform/service.h"
#include "platform/service_state.h"

#include "support/bus_peer.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/reg_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace plat::reg;

namespace {

const std::string P = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\";

class RegistryPaths : public ::testing::Test {
protected:
    void SetUp() override { lktest::import_reg_file(LUKOVA_TEST_DATA "/registry.reg"); }

    // Writes one value in the 64-bit view.
    static void put(const std::string& key, const std::string& name, uint32_t type, const std::vector<uint8_t>& data)
    {
        HKEY k = nullptr;
        ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, lktest::reg_wide(key), KEY_ALL_ACCESS | KEY_WOW64_64KEY, &k, nullptr),
                  0);
        ASSERT_EQ(set_value(k, lktest::reg_wide(name), type, data.data(), static_cast<uint32_t>(data.size())), 0);
        close_key(k);
    }

    lktest::LukovaRoot root_;
};

struct Text {
    int rc;
    std::string text;
};

Text text_of(const char* path, uint32_t view = 0, size_t size = QX_REG_DATA_MAX)
{
    std::vector<char> buf(size + 1, 'X');
    int rc = qx_reg_get_value_string(path, buf.data(), size, view);
    return {rc, rc == 0 ? std::string(buf.data()) : std::string()};
}

TEST_F(RegistryPaths, ValuesReadAsText)
{
    struct Case {
        std::string path;
        uint32_t view;
        const char* text;
    } cases[] = {
        {P + "Version", 0, "5.1"},
        {"\\" + P + "Version", 0, "5.1"},
        {"hkey_local_machine\\software\\vendor\\PRODUCT\\version", 0, "5.1"},
        {P, 0, "default text"},
        {P + "Count", 0, "42"},
        {P + "BigEndian", 0, "256"},
        {P + "Quad", 0, "4294967296"},
        {P + "List", 0, "ab"},
        {P + "Expand", 0, "%HOME%"},
        {P + "Empty", 0, ""},
        {P + "Nothing", 0, ""},
        {P + "Blob", 0, ""},
        {P + "Wide", 0, "Überprüfung"},
        {P + "Bits", 0, "64"},
        {P + "Bits", QX_REG_VIEW_32, "32"},
        {P + "Bits", 7, "64"},
        {"HKEY_CLASSES_ROOT\\.lkv\\", 0, "lukova.file"},
        {"HKEY_USERS\\S-1-5-18\\Software\\Vendor\\User", 0, "system"},
        {"HKEY_CURRENT_USER\\Software\\Vendor\\User", 0, "system"},  // as root: the system account
    };
    for (const auto& c : cases) {
        Text t = text_of(c.path.c_str(), c.view);
        EXPECT_EQ(t.rc, 0) << c.path;
        EXPECT_EQ(t.text, c.text) << c.path << " view " << c.view;
    }
}

TEST_F(RegistryPaths, FailuresReadNothing)
{
    // The text after the hive may hold 254 characters; one more is refused,
    // although a key of that path exists.
    const std::string fits(243, 'k'), over(244, 'k');
    put("SOFTWARE\\" + fits, "v", REG_SZ, lktest::reg_sz_bytes("fits"));
    put("SOFTWARE\\" + over, "v", REG_SZ, lktest::reg_sz_bytes("over"));
    EXPECT_EQ(text_of(("HKEY_LOCAL_MACHINE\\SOFTWARE\\" + fits + "\\v").c_str()).text, "fits");

    struct Case {
        std::string path;
        size_t size;
    } cases[] = {
        {"HKLM\\SOFTWARE\\Vendor\\Product\\Version", 2048},
        {"HKEY_LOCAL\\SOFTWARE\\Vendor\\Product\\Version", 2048},
        {"\\\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\Version", 2048},
        {P + "Missing", 2048},
        {P + "Short", 2048},          // a DWORD of two bytes
        {P + "Lone", 2048},           // a lone surrogate
        {P + "Version", 0},
        {P + "Version", 2049},
        {P + "Version", 3},           // "5.1" needs four bytes
        {P + "\xff", 2048},           // not UTF-8
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\" + over + "\\v", 2048},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(c.size + 1, 'X');
        EXPECT_EQ(qx_reg_get_value_string(c.path.c_str(), buf.data(), c.size, 0), -1) << c.path << " " << c.size;
    }
    EXPECT_EQ(text_of((P + "Version").c_str(), 0, 4).text, "5.1");
    char buf[8];
    EXPECT_EQ(qx_reg_get_value_string(nullptr, buf, sizeof buf, 0), -1);
    EXPECT_EQ(qx_reg_get_value_string((P + "Version").c_str(), nullptr, 8, 0), -1);
}

TEST_F(RegistryPaths, TypesAndTypeNames)
{
    struct Case {
        const char* value;
        uint32_t type;
        const char* name;
    } cases[] = {
        {"Version", REG_SZ, "string"},   {"Expand", REG_EXPAND_SZ, "string"}, {"List", REG_MULTI_SZ, "string"},
        {"Empty", REG_SZ, "string"},     {"Blob", REG_BINARY, "binary"},      {"Count", REG_DWORD, "dword"},
        {"BigEndian", REG_DWORD_BIG_ENDIAN, "dword"}, {"Quad", REG_QWORD, "qword"}, {"Nothing", REG_NONE, "none"},
        {"Link", REG_LINK, ""},
    };
    for (const auto& c : cases) {
        std::string path = P + c.value;
        uint32_t type = 99;
        EXPECT_EQ(qx_reg_get_value_type(path.c_str(), &type, 0), 0) << c.value;
        EXPECT_EQ(type, c.type) << c.value;
        char name[16] = "X";
        EXPECT_EQ(qx_reg_get_value_type_name(path.c_str(), name, sizeof name, 0), 0) << c.value;
        EXPECT_STREQ(name, c.name);
    }
    char small[3];
    EXPECT_EQ(qx_reg_get_value_type_name((P + "Version").c_str(), small, sizeof small, 0), 0);
    EXPECT_STREQ(small, "st");
    EXPECT_EQ(qx_reg_get_value_type_name((P + "Version").c_str(), small, 0, 0), -1);
    EXPECT_EQ(qx_reg_get_value_type_name((P + "Missing").c_str(), small, sizeof small, 0), -1);
    uint32_t type;
    EXPECT_EQ(qx_reg_get_value_type((P + "Missing").c_str(), &type, 0), -1);
}

TEST_F(RegistryPaths, DwordsAndRawData)
{
    uint32_t n = 0;
    EXPECT_EQ(qx_reg_get_value_dword((P + "Count").c_str(), &n, 0), 0);
    EXPECT_EQ(n, 42u);
    EXPECT_EQ(qx_reg_get_value_dword((P + "BigEndian").c_str(), &n, 0), 0);
    EXPECT_EQ(n, 256u);
    for (const char* v : {"Short", "Version", "Quad", "Blob", "Missing"})
        EXPECT_EQ(qx_reg_get_value_dword((P + v).c_str(), &n, 0), -1) << v;

    uint8_t buf[16];
    memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(qx_reg_get_value_raw((P + "Blob").c_str(), buf, sizeof buf, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef, 0xAA}));
    memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(qx_reg_get_value_raw((P + "Version").c_str(), buf, sizeof buf, 0), 0);
    // Eight bytes of UTF-16 with its terminator, then one added zero byte.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), (std::vector<uint8_t>{'5', 0, '.', 0, '1', 0, 0, 0, 0, 0xAA}));
    EXPECT_EQ(qx_reg_get_value_raw((P + "Blob").c_str(), buf, 3, 0), -1);
    EXPECT_EQ(qx_reg_get_value_raw((P + "Blob").c_str(), nullptr, 16, 0), -1);
}

TEST_F(RegistryPaths, ExistenceAndTheDataLimit)
{
    // 1,023 characters and the terminator fill the 2,048 bytes; 1,024 do not.
    put("SOFTWARE\\Vendor\\Product", "Fits", REG_SZ, lktest::reg_sz_bytes(std::string(1023, 'f')));
    put("SOFTWARE\\Vendor\\Product", "Huge", REG_SZ, lktest::reg_sz_bytes(std::string(1024, 'h')));
    put("SOFTWARE\\Vendor\\Product\\Big", "", REG_NONE, {});
    put("SOFTWARE\\Vendor\\Product", "Big", REG_SZ, lktest::reg_sz_bytes(std::string(1024, 'b')));

    struct Case {
        const char* value;
        int key, value_exists, exists;
    } cases[] = {
        {"Version", 0, 0, 0},  // both a key and a value
        {"Count", -1, 0, 0},
        {"Sub1", 0, -1, 0},
        {"Missing", -1, -1, -1},
        {"Fits", -1, 0, 0},
        {"Huge", -1, -1, -1},
        {"Big", 0, -1, 0},
        {"", 0, 0, 0},         // the key itself, and its default value
    };
    for (const auto& c : cases) {
        std::string path = P + c.value;
        EXPECT_EQ(qx_reg_key_exists(path.c_str(), 0), c.key) << c.value;
        EXPECT_EQ(qx_reg_value_exists(path.c_str(), 0), c.value_exists) << c.value;
        EXPECT_EQ(qx_reg_exists(path.c_str(), 0), c.exists) << c.value;
    }
    EXPECT_EQ(text_of((P + "Fits").c_str()).text, std::string(1023, 'f'));

    lktest::capture_log();
    EXPECT_EQ(qx_reg_exists(nullptr, 0), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "Improper inputs"));
    EXPECT_EQ(qx_reg_key_exists(nullptr, 0), -1);
    qx_log_free();
}

TEST_F(RegistryPaths, SubkeyNamesInTheRegistrysOrder)
{
    qx_list* list = qx_reg_enum_subkeys(P.c_str(), 0);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    for (qx_list* n = qx_list_first(list); n != nullptr; n = qx_list_next(n))
        names.emplace_back(static_cast<char*>(n->data));
    EXPECT_EQ(names, (std::vector<std::string>{"sub0", "Sub1", "Version"}));
    qx_list_free(list, qx_free);

    EXPECT_EQ(qx_reg_enum_subkeys((P + "Sub1").c_str(), 0), nullptr) << "no sub-keys";
    EXPECT_EQ(qx_reg_enum_subkeys((P + "Missing").c_str(), 0), nullptr);
    EXPECT_EQ(qx_reg_enum_subkeys("HKLM\\SOFTWARE", 0), nullptr);
    EXPECT_EQ(qx_reg_enum_subkeys(nullptr, 0), nullptr);
}

TEST_F(RegistryPaths, OpeningLogsTheViewItChecks)
{
    struct utsname u;
    uname(&u);
    if (strcmp(u.machine, "x86_64") != 0)
        GTEST_SKIP() << "not a 64-bit x86 machine";
    lktest::capture_log();
    HKEY k = nullptr;
    ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", &k, QX_REG_VIEW_32), 0);
    close_key(k);
    ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", &k, 0), 0);
    close_key(k);
    EXPECT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", &k, 0), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "checking 32-bit registry hive: SOFTWARE\\Vendor."));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "checking 64-bit registry hive: SOFTWARE\\Vendor."));
    qx_log_free();
}

TEST_F(RegistryPaths, ReadsAStoreThatTheSqliteToolFilled)
{
    std::string db;
    ASSERT_TRUE(store_path(db));
    int status = -1;
    lktest::run("sqlite3 " + lktest::shell_quote(db) + " " +
                    lktest::shell_quote("INSERT INTO keys(parent, name, folded) SELECT id, 'Seeded', 'SEEDED' "
                                        "FROM keys WHERE parent = 1 AND name = 'SOFTWARE';"
                                        "INSERT INTO vals SELECT id, 'Greeting', 'GREETING', 1, "
                                        "X'6800E9000000' FROM keys WHERE name = 'Seeded';"),
                &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(text_of("HKEY_LOCAL_MACHINE\\SOFTWARE\\seeded\\GREETING").text, "hé");
}

// The systemd mock: units given on its command line, the bus address read back.
class SystemdPeer : public lktest::BusPeer {
public:
    explicit SystemdPeer(const std::vector<std::string>& units) : BusPeer(lktest::systemd_peer(units)) {}
};

class SystemBus {
public:
    explicit SystemBus(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
    ~SystemBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

TEST(ServiceState, RunningOnlyWhenSystemdSaysSo)
{
    SystemdPeer peer({"web.service=active/running", "job.service=active/exited", "down.service=inactive/dead",
                      "boot.service=activating/start", "halt.service=deactivating/stop",
                      "conf.service=reloading/reload", "bare.service=active/", "odd.name.service=failed/failed"});
    ASSERT_FALSE(peer.address().empty());
    SystemBus bus(peer.address());

    struct Case {
        const char* name;
        int running;
        int query;
        uint32_t state;
    } cases[] = {
        {"web", 0, 0, plat::svc::SERVICE_RUNNING},
        {"web.service", 0, 0, plat::svc::SERVICE_RUNNING},
        {"conf", 0, 0, plat::svc::SERVICE_RUNNING},
        {"job", -1, 0, plat::svc::SERVICE_STOPPED},   // a one-shot that has exited
        {"bare", -1, 0, plat::svc::SERVICE_STOPPED},
        {"down", -1, 0, plat::svc::SERVICE_STOPPED},
        {"odd.name", -1, 0, plat::svc::SERVICE_STOPPED},
        {"boot", -1, 0, plat::svc::SERVICE_START_PENDING},
        {"halt", -1, 0, plat::svc::SERVICE_STOP_PENDING},
        {"absent", -1, -1, 0},
        {"we b", -1, -1, 0},
        {"../web", -1, -1, 0},
        {"web;reboot", -1, -1, 0},
        {"", -1, -1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qx_service_is_running(c.name), c.running) << c.name;
        uint32_t state = 0;
        EXPECT_EQ(plat::svc::query_service_state(c.name, &state), c.query) << c.name;
        if (c.query == 0) {
            EXPECT_EQ(state, c.state) << c.name;
        }
    }
    EXPECT_EQ(qx_service_is_running(nullptr), -1);
    EXPECT_EQ(qx_service_is_running(std::string(300, 'a').c_str()), -1);
}

TEST(ServiceState, NoServiceManagerMeansNotRunning)
{
    SystemBus bus("unix:path=/nonexistent/bus");
    EXPECT_EQ(qx_service_is_running("web"), -1);
}

}  // namespace
