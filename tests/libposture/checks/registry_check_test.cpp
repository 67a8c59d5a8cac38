// The registry condition against a store seeded from a registry export
// (data/checks.reg): keys, default and named values, and every comparison by
// value type.
#include "libposture/CheckRegistry.h"

#include <gtest/gtest.h>

#include <string>

#include "libposture/checks/check_support.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/reg_import.h"

namespace {

const std::string kTest = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Test\\";

class RegistryCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        lktest::import_reg_file(std::string(LUKOVA_TEST_DATA) + "/checks.reg");
        lktest::capture_log();
    }
    void TearDown() override { qx_log_free(); }

    int run(const std::string& type, const std::string& op, const std::string& param, const std::string& value = "",
            const std::string& valueType = "")
    {
        auto check = lktest::make_check({1, type, op, param, value, valueType, ""});
        EXPECT_NE(dynamic_cast<CheckRegistry*>(check.get()), nullptr);
        return check ? check->run() : -9;
    }

    lktest::LukovaRoot root_;
};

TEST_F(RegistryCheck, KeysAndValuesByTypeAndOperation)
{
    struct Case {
        const char* type;
        const char* op;
        std::string param;
        const char* value;
        const char* valueType;
        int result;
    };
    const Case cases[] = {
        // Keys; trailing backslashes are dropped, names ignore case.
        {"101", "exists", kTest, "", "", 1},
        {"101", "exists", kTest + "\\", "", "", 1},
        {"101", "exists", "hkey_local_machine\\software\\LUKOVA TEST\\empty key", "", "", 1},
        {"101", "does not exist", kTest + "Missing", "", "", 1},
        {"101", "exists", kTest + "Missing", "", "", 0},
        {"101", "does not exist", kTest + "Empty Key", "", "", 0},
        {"101", "exists", "HKEY_NOWHERE\\SOFTWARE", "", "", 0},
        // The same path: 102 reads the key's default value, 103 the value of
        // that name in the key above.
        {"102", "equals", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo", "default of Foo", "2", 1},
        {"103", "equals", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo", "value named Foo", "2", 1},
        {"102", "equals", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo", "value named Foo", "2", 0},
        {"102", "exists", kTest + "Empty Key", "", "", 0},  // a key without a default value
        // Existence of values.
        {"103", "does not exist", kTest + "Missing", "", "", 1},
        {"103", "does not exist", kTest + "Ten", "", "", 0},
        {"103", "exists", kTest + "Ten", "", "", 1},
        {"103", "exists", kTest + "Bin", "", "", 1},
        // Numbers: a DWORD is signed for value type 1, decimal text otherwise.
        {"103", "equals", kTest + "Ten", "10", "2", 1},
        {"103", "equals", kTest + "Ten", "10", "1", 1},
        {"103", "greater than", kTest + "Ten", "9", "1", 1},
        {"103", "equals", kTest + "Max", "-1", "1", 1},
        {"103", "greater than", kTest + "Max", "0", "1", 0},
        {"103", "equals", kTest + "Max", "4294967295", "2", 1},
        {"103", "equals", kTest + "Text", "42", "1", 1},
        {"103", "equals", kTest + "NoNumber", "0", "1", 1},
        {"103", "equals", kTest + "Huge", "2147483647", "1", 1},
        {"103", "equals", kTest + "Ten", "10 or so", "1", 1},
        // Texts, versions and dates.
        {"103", "starts with", kTest + "Text", "42 ", "2", 1},
        {"103", "equals (ignore case)", kTest + "Text", "42 APPLES", "2", 1},
        {"103", "equals", kTest + "Expand", "%PATH%", "2", 1},  // not expanded
        {"103", "equals", kTest + "Empty", "", "2", 1},
        {"103", "later than", kTest + "Version", "10.1", "3", 1},
        {"103", "earlier than", kTest + "Version", "10.1", "3", 0},
        {"103", "regex match", kTest + "Version", "^10\\.2", "3", 1},
        {"103", "later than", kTest + "Date", "01/30/2019 10:00:00", "4", 1},
        {"103", "same as", kTest + "Date", "01/31/2019 10:00:00", "4", 1},
        {"103", "later than", kTest + "Ten", "1.0", "3", 1},  // the DWORD's text as a version
        // Operations the comparison does not know.
        {"103", "regex match", kTest + "Text", "42", "2", 0},
        {"103", "does not exist", kTest + "Text", "", "2", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.type, c.op, c.param, c.value, c.valueType), c.result)
            << c.type << " " << c.op << " " << c.param << " [" << c.value << "] " << c.valueType;
}

TEST_F(RegistryCheck, MalformedConditionsFailWithTheirLine)
{
    struct Case {
        const char* type;
        const char* op;
        std::string param;
        const char* valueType;
        uint32_t level;
        std::string line;
    };
    const Case cases[] = {
        {"101", "exists", "", "", QX_LOG_ERROR, "registry check with empty param."},
        {"101", "equals", kTest, "", QX_LOG_ERROR, "registry key check with invalid operation: 1"},
        {"201", "exists", kTest, "", QX_LOG_ERROR,
         "registry check with invalid registry key: HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Test"},
        {"", "exists", kTest, "", QX_LOG_ERROR,
         "registry check with invalid registry key: HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Test"},
        {"103", "equals", kTest + "Bin", "2", QX_LOG_ERROR, "unsupported registry type : 3"},
        {"103", "equals", kTest + "Multi", "2", QX_LOG_ERROR, "unsupported registry type : 7"},
        {"103", "equals", kTest + "Big", "1", QX_LOG_ERROR, "unsupported registry type : 5"},
        {"103", "equals", kTest + "Ten", "5", QX_LOG_ERROR, "unsupported value type: 5"},
        {"103", "equals", kTest + "Ten", "", QX_LOG_ERROR, "unsupported value type: 0"},
        {"103", "does not exist", kTest + "Gone", "", QX_LOG_INFO,
         "registry value does not exist for: HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Test\\Gone"},
    };
    for (const Case& c : cases) {
        lktest::log_records().clear();
        int expected = std::string(c.op) == "does not exist" ? 1 : 0;
        EXPECT_EQ(run(c.type, c.op, c.param, "x", c.valueType), expected) << c.line;
        EXPECT_TRUE(lktest::logged(c.level, c.line)) << c.line;
        if (!c.param.empty()) {
            EXPECT_TRUE(lktest::logged(QX_LOG_INFO, expected ? "the result of the check: success"
                                                             : "the result of the check: failed"));
        }
    }
    // An operation the key test does not know never reaches the registry.
    lktest::log_records().clear();
    EXPECT_EQ(run("101", "equals", kTest), 0);
    for (const auto& r : lktest::log_records()) EXPECT_EQ(r.second.find("registry hive"), std::string::npos) << r.second;
    lktest::log_records().clear();
    EXPECT_EQ(run("101", "exists", kTest), 1);
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "checking 64-bit registry hive: SOFTWARE\\Lukova Test."));
}

TEST_F(RegistryCheck, AValueTooLargeToReadStillExists)
{
    // 3000 bytes: more than the registry service reads into its buffer.
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += (i ? ",41" : "41");
    lktest::import_reg_text("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Test]\n"
                            "\"Large\"=hex:" + bytes + "\n\"LargeText\"=hex(1):" + bytes + ",00,00\n");
    EXPECT_EQ(run("103", "exists", kTest + "Large"), 1);
    EXPECT_EQ(run("103", "does not exist", kTest + "Large"), 0);
    EXPECT_EQ(run("103", "does not exist", kTest + "LargeText"), 0);
    lktest::log_records().clear();
    EXPECT_EQ(run("103", "contains", kTest + "LargeText", "A", "2"), 0);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR,
                               "failed to get string value for: HKEY_LOCAL_MACHINE\\SOFTWARE\\Lukova Test\\LargeText"));
}

}  // namespace
