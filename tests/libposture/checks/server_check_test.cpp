// The condition the policy server has evaluated: only the value "1" of a
// number passes.
#include "libposture/CheckServer.h"

#include <gtest/gtest.h>

#include "libposture/checks/check_support.h"
#include "support/log_records.h"

namespace {

TEST(ServerCheck, TheServersVerdict)
{
    lktest::capture_log();
    struct Case {
        const char* type;
        const char* value;
        const char* valueType;
        int result;
        const char* line;
    } cases[] = {
        {"1501", "1", "1", 1, "Received value (1) for server evaluated check."},
        {"1501", "0", "1", 0, nullptr},
        {"1501", " 1", "1", 0, "An error occured while server tried to fetch the check status"},
        {"1501", "01", "1", 0, "An error occured while server tried to fetch the check status"},
        {"1501", "2", "1", 0, "An error occured while server tried to fetch the check status"},
        {"1501", "", "1", 0, "Value field empty for server evaluated check."},
        {"1501", "1", "2", 0, "Unknown value type (cvtString) received for server evaluated check."},
        {"1501", "1", "", 0, "Unknown value type (cvtNone) received for server evaluated check."},
        {"1401", "1", "1", 0, "Unknown check type (ctHardwareInventory) received for server evaluated check."},
        {"", "1", "1", 0, "Unknown check type (ctUnknown) received for server evaluated check."},
    };
    for (const auto& c : cases) {
        lktest::log_records().clear();
        auto check = lktest::make_check({15, c.type, "equals", "", c.value, c.valueType, ""});
        ASSERT_NE(dynamic_cast<CheckServer*>(check.get()), nullptr);
        EXPECT_EQ(check->run(), c.result) << c.type << " [" << c.value << "] " << c.valueType;
        if (c.line != nullptr) {
            EXPECT_TRUE(lktest::logged(c.result ? QX_LOG_TRACE : QX_LOG_ERROR, c.line)) << c.line;
        }
    }
    qx_log_free();
}

}  // namespace
