// The security product conditions over the signed SDK stand-ins: a table of
// checks on the fixture machines (data/sdk4_machine.json, sdk3_machine.json)
// with the status each gives and the SDK calls it made beyond reading the
// products ("D" when the products were read), so a test that stops on a
// failure is seen to ask nothing after it. Definition-date boundaries are
// GNU date's. The disks are those of the described machine: "/" internal,
// "/boot" internal and read-only, USB, optical and network volumes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include "libcommon/qx_path.h"
#include "libposture/CheckOpswat.h"
#include "libposture/products/opswat_support.h"

// Check specifications leave their trailing fields out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using lktest::CheckSpec;

struct Case {
    std::string name;
    CheckSpec spec;
    int status;
    std::string calls;
    std::string shieldDefs = "";  // the Shield's definition time; now when empty
    std::string extra = "";       // further members of the machine
    std::string tz = "UTC";
    bool bare = false;            // a machine without products
};

const char kLater[] = "later than or same as";

std::string tag(const char* name, const std::string& text)
{
    return std::string("<") + name + ">" + lktest::xml_text(text) + "</" + name + ">";
}

class OpswatCheck : public lktest::SdkMachine {
protected:
    // Each case's status and calls ("status calls" per name), in one child:
    // the facade of one generation serves them all, re-reading the products
    // for each.
    std::map<std::string, std::string> runAll(const std::vector<Case>& cases)
    {
        std::string out = in_child([&](std::string& text) {
            for (const Case& c : cases) {
                if (c.bare)
                    waapi("\"sdk_version\": \"4.3.2500.0\"");
                else
                    sdk4(c.shieldDefs, c.extra);
                setenv("TZ", c.tz.c_str(), 1);
                tzset();
                g_reloadOpswatProducts = true;
                clear_journal();
                auto check = lktest::make_check(c.spec);
                if (!check) return "no check for " + c.name;
                int status = check->run();
                text += c.name + "\t" + std::to_string(status) + " " + calls() + "\n";
            }
            return std::string();
        });
        std::map<std::string, std::string> got;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            size_t tab = line.find('\t');
            got[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return got;
    }

    void expectAll(const std::vector<Case>& cases)
    {
        auto got = runAll(cases);
        for (const Case& c : cases) EXPECT_EQ(got[c.name], std::to_string(c.status) + " " + c.calls) << c.name;
    }
};

TEST_F(OpswatCheck, InstalledProducts)
{
    expectAll({
        {"501 at or above", {5, "501", kLater, "1001", "4.18", "3"}, 1, "D"},
        {"501 outdated", {5, "501", kLater, "1001", "5.0", "3"}, 0, "D"},
        {"501 absent", {5, "501", kLater, "9999", "1.0", "3"}, 0, "D"},
        {"501 value not a version", {5, "501", kLater, "1001", "4.18", "2"}, 0, ""},
        {"501 no value", {5, "501", kLater, "1001", "", "3"}, 0, ""},
        {"501 under the firewall category", {13, "501", kLater, "1003", "1.0", "3"}, 0, ""},
        {"901 patch agent", {9, "901", kLater, "2002", "7.0", "3"}, 1, "D"},
        {"1001 any, no vendor, any version", {10, "1001", kLater, "any", "99.0", "3"}, 1, "D"},
        {"1001 any of a vendor without one", {10, "1001", kLater, "ANY", "1", "3", tag("vendorId", "42")}, 0, "D"},
        {"1001 any of a vendor", {10, "1001", kLater, "ANY", "1", "3", tag("vendorId", "11")}, 1, "D"},
        {"505 true asks nothing", {5, "505", "", "any", "true", "5"}, 1, "", "", "", "UTC", true},
        {"505 false, nothing installed", {5, "505", "", "any", "false", "5"}, 0, "D", "", "", "UTC", true},
        {"505 false, some product", {5, "505", "", "any", "false", "5"}, 1, "D"},
        {"505 false, the vendor's", {5, "505", "", "8", "false", "5"}, 1, "D"},
        {"505 false, no such vendor", {5, "505", "", "99", "false", "5"}, 0, "D"},
        {"505 wrong value type", {5, "505", "", "any", "true", "3"}, 0, ""},
    });
}

TEST_F(OpswatCheck, Definitions)
{
    const std::string inside = lktest::date_seconds("UTC", "2019-01-24 00:00");
    const std::string outside = std::to_string(std::stoll(inside) - 1);
    // Summer in New York: the day starts at midnight standard time.
    const std::string summer = lktest::date_seconds("America/New_York", "2019-07-24 00:00 -0500");
    const std::string summerOut = std::to_string(std::stoll(summer) - 1);
    const char* ny = "America/New_York";
    expectAll({
        {"502 version at or above", {5, "502", kLater, "1001", "1.2.0", "3"}, 1, "D"},
        {"502 version below", {5, "502", kLater, "1001", "1.3", "3"}, 0, "D"},
        {"502 version needs elevation", {5, "502", kLater, "1006", "1.0", "3"}, -2, "D"},
        {"502 date needs elevation", {5, "502", "7", "1006", "1/31/19", "4"}, -2, "D"},
        {"502 date, first second inside", {5, "502", "7", "1001", "1/31/19", "4"}, 1, "D", inside},
        {"502 date, last second outside", {5, "502", "7", "1001", "1/31/19", "4"}, 0, "D", outside},
        {"502 four-digit year", {5, "502", "7", "1001", "01-31-2019", "4"}, 1, "D", inside},
        {"502 summer, inside", {5, "502", "7", "1001", "7/31/19", "4"}, 1, "D", summer, "", ny},
        {"502 summer, outside", {5, "502", "7", "1001", "7/31/19", "4"}, 0, "D", summerOut, "", ny},
        {"502 a huge day count", {5, "502", "2147483647", "1001", "1/31/19", "4"}, 1, "D", "2"},
        {"502 date that does not read", {5, "502", "7", "1001", "31 Jan", "4"}, 0, "D"},
        {"502 absent product", {5, "502", "7", "9999", "1/31/19", "4"}, 0, "D"},
        {"502 no value", {5, "502", kLater, "1001", "", "3"}, 0, ""},
        {"502 boolean value type", {5, "502", kLater, "1001", "1", "5"}, 0, ""},
        {"506 true asks nothing", {5, "506", "", "", "true", "5"}, 1, ""},
        {"506 the second alternative", {5, "506", "", "", "9999|^3|^1.0|!|1001|^3|^1.2", "2"}, 1, "D"},
        {"506 outdated, then a short triple", {5, "506", "", "", "1002|^3|^1.0|!|1001|^3", "2"}, 0, "D"},
        {"506 an alternative by date", {5, "506", "7", "", "1002|^3|^5|^1001|^4|^1/31/19", "2"}, 1, "D", inside},
        {"506 an alternative needing elevation", {5, "506", "", "", "1006|^3|^1.0|!|1001|^3|^1.0", "2"}, -2, "D"},
        {"506 on its own fields", {5, "506", "equals", "1001", "1.0", "3"}, 1, "D"},
    });
}

// The alternatives borrow the check's fields: they are its own again after
// every way out of the test.
TEST_F(OpswatCheck, AlternativesLeaveTheFieldsAsTheyWere)
{
    in_child([&] {
        sdk4();
        for (const char* value : {"9999|^3|^1.0|!|1001|^3|^1.2", "1006|^3|^1.0", "9999|^3|^1.0", "x|^"}) {
            auto check = lktest::make_check({5, "506", "7", "own", value, "2"});
            REQUIRE(check != nullptr);
            check->run();
            REQUIRE(check->param == "own");
            REQUIRE(check->value == value);
            REQUIRE(check->valueType == 2);
            REQUIRE(check->operation == 0);
            REQUIRE(check->operationNumber == 7);
        }
        return std::string();
    });
}

TEST_F(OpswatCheck, RealTimeProtectionAndFirewalls)
{
    const std::string unreadableShield = R"("errors": {"1000:11": -1, "1001:16": -22})";
    const std::string unreadableGate = R"("errors": {"1007:17": -1, "1001:16": -22})";
    expectAll({
        {"503 on", {5, "503", "", "", "", "", tag("productId", "1001") + tag("version", "^4\\.")}, 1, "D,1000:11"},
        {"503 off, any version", {5, "503", "", "", "", "", tag("productId", "1002")}, 0, "D,1000:12"},
        {"503 version not matched asks no state",
         {5, "503", "", "", "", "", tag("productId", "1001") + tag("version", "^9")}, 0, "D"},
        {"503 absent", {5, "503", "", "", "", "", tag("productId", "9999")}, 0, "D"},
        {"503 without a product id", {5, "503", "", "", "", "", tag("version", ".*")}, 0, ""},
        {"503 state unreadable", {5, "503", "", "", "", "", tag("productId", "1001")}, 0, "D,1000:11", "",
         unreadableShield},
        {"1301 any vendor: the first enabled", {13, "1301", "", "", "", "", tag("vendorId", "any")}, 1,
         "D,1007:13,1007:17"},
        {"1301 a vendor's products", {13, "1301", "", "", "", "", tag("vendorId", "7") + tag("productId", "ANY")}, 0,
         "D,1007:13"},
        {"1301 named, any version", {13, "1301", "", "", "", "", tag("productId", "1007")}, 1, "D,1007:17"},
        {"1301 named, off", {13, "1301", "", "", "", "", tag("productId", "1003") + tag("version", "^2\\.")}, 0,
         "D,1007:13"},
        {"1301 named, version not matched",
         {13, "1301", "", "", "", "", tag("productId", "1007") + tag("version", "^4")}, 0, "D"},
        {"1301 no tags", {13, "1301", "", "", "", ""}, 0, ""},
        {"1301 any product without a vendor", {13, "1301", "", "", "", "", tag("productId", "ANY")}, 0, "D"},
        {"1301 unreadable state is off", {13, "1301", "", "", "", "", tag("vendorId", "ANY")}, 0,
         "D,1007:13,1007:17", "", unreadableGate},
    });
}

TEST_F(OpswatCheck, PatchManagement)
{
    expectAll({
        {"902 a critical patch missing", {9, "902", kLater, "2002", "7.0", "3"}, 0, "D,1013:14"},
        {"902 none at the minimum", {9, "902", kLater, "2002", "7.0", "3", tag("severity", "5")}, 1, "D,1013:14"},
        {"902 low minimum", {9, "902", kLater, "2002", "7.0", "3", tag("severity", "1")}, 0, "D,1013:14"},
        {"902 nothing missing", {9, "902", kLater, "2003", "1.0", "3"}, 1, "D,1013:18"},
        {"902 version below asks nothing more", {9, "902", kLater, "2002", "8.0", "3"}, 0, "D"},
        {"902 absent", {9, "902", kLater, "9999", "1.0", "3"}, 0, "D"},
        {"902 patches unreadable", {9, "902", kLater, "2003", "1.0", "3"}, 0, "D,1013:18", "",
         R"("errors": {"1013:18": -1, "1001:16": -22})"},
        {"903 enabled", {9, "903", kLater, "2002", "7.0", "3"}, 1, "D,1012:14"},
        {"903 version below never asks the state", {9, "903", kLater, "2002", "8.0", "3"}, 0, "D"},
        {"903 disabled", {9, "903", kLater, "2003", "1.0", "3"}, 0, "D,1012:18"},
        {"903 value type", {9, "903", kLater, "2002", "7.0", "2"}, 0, ""},
    });
}

// The signed settings file decides whether a patch check goes on.
TEST_F(OpswatCheck, ASignedSettingsFileMustBeTheOneSigned)
{
    const std::string signature = signed_json(R"({"KB_list": {"KB1": {"Sev": 4}}})", "<ASMode>0</ASMode>");
    ASSERT_FALSE(signature.empty());
    testpki::OpensslCli cli;
    bool ok = false;
    const std::string good = cli.run_on(signature, "base64 -A -in {in} -out {out}", &ok);
    ASSERT_TRUE(ok);
    std::string bad = good;
    bad[4] = bad[4] == 'A' ? 'B' : 'A';
    const std::string out = in_child([&](std::string& text) {
        REQUIRE(qx_path_init("Ostrel Lumeno Orbis", QX_PATH_MODE_PREDEPLOYED) == 0);
        sdk4();
        for (const std::string& sign : {bad, std::string("***"), good}) {
            g_reloadOpswatProducts = true;
            clear_journal();
            auto check = lktest::make_check({9, "902", kLater, "2003", "1.0", "3", tag("sign", sign)});
            const int status = check->run();
            text += std::to_string(status) + " " + calls() + "\n";
        }
        REQUIRE(lktest::logged(QX_LOG_INFO, "Hash sign received for json file"));
        return std::string();
    });
    EXPECT_EQ(out, "0 D\n0 D\n1 D,1013:18\n");
}

TEST_F(OpswatCheck, DiskEncryption)
{
    const std::string some = R"("errors": {"1009:15": -1, "1001:16": -22})";
    auto de = [](const std::string& param, const std::string& states, const std::string& extra) {
        return CheckSpec{10, "1002", "", param, states, "2", extra};
    };
    const std::string internal = tag("path", "%INTERNAL%");
    const std::string withReadOnly = internal + tag("exclude", "%NETWORK%");
    expectAll({
        {"system volume full", de("3003", "full,pending", tag("path", "%SYSTEM%")), 1, "D,1009:15"},
        {"system volume not in the states", de("3003", "pending", tag("path", "%SYSTEM%")), 0, "D,1009:15"},
        {"internal volumes by default", de("3003", "full", internal), 1, "D,1009:15"},
        {"read-only volumes included", de("3003", "full", withReadOnly), 0, "D,1009:15"},
        {"read-only volume partly encrypted", de("3003", "full,partial", withReadOnly), 1, "D,1009:15"},
        {"an empty exclude item names nothing", de("3003", "full", internal + tag("exclude", "/|")), 0, "D,1009:15"},
        {"excluded by name", de("3003", "partial", internal + tag("exclude", "/|%NETWORK%")), 1, "D,1009:15"},
        {"two products cover the volumes", de("3003,3004", "full", withReadOnly), 1, "D,1009:15,1009:19"},
        {"one product for each is not enough", de("3003,3004", "partial", withReadOnly), 0, "D,1009:15,1009:19"},
        {"any of a vendor", de("ANY", "full", tag("path", "/boot") + tag("vendorId", "11")), 1, "D,1009:19"},
        {"any product", de("any", "none", tag("path", "/")), 1, "D,1009:15,1009:19"},
        {"a volume no product reports", de("ANY", "full", tag("path", "/srv")), 0, "D,1009:15,1009:19"},
        {"an unencrypted volume", de("3003", "full", tag("path", "/mnt/usbdisk")), 0, "D,1009:15"},
        {"a product that cannot say", de("3003,3004", "full", tag("path", "/boot")), 1, "D,1009:15,1009:19", "", some},
        {"an absent product", de("9999", "full", tag("path", "/")), 0, "D"},
        {"another reserved word", de("3003", "full", tag("path", "%OTHER%")), 0, ""},
        {"empty path", de("3003", "full", "<path> </path>"), 0, ""},
        {"no path", de("3003", "full", ""), 0, ""},
        {"another value type is only logged", {10, "1002", "", "3003", "full", "3", tag("path", "/")}, 1,
         "D,1009:15"},
    });
}

// A machine whose only internal volume is read-only has nothing to check.
TEST_F(OpswatCheck, NoInternalVolumeNoEncryptionToCheck)
{
    lktest::write_file(root_ / "/proc/self/mountinfo",
                       "24 1 254:1 / / ro,relatime - ext4 /dev/vda1 ro\n"
                       "27 24 8:17 / /media/stick rw - vfat /dev/sdc1 rw\n");
    expectAll({
        {"no location", {10, "1002", "", "3003", "full", "2", tag("path", "%INTERNAL%")}, 1, ""},
        {"the system volume still counts", {10, "1002", "", "3003", "full", "2", tag("path", "%SYSTEM%")}, 1,
         "D,1009:15"},
    });
}

TEST_F(OpswatCheck, CategoriesAndTypesThatDoNotMeet)
{
    expectAll({
        {"anti-spyware without the older SDK", {6, "602", kLater, "1001", "1.0", "3"}, 0, ""},
        {"an application type as anti-malware", {5, "1201", "", "1001", "", ""}, 0, ""},
        {"a hardware type as firewall", {13, "1401", "", "", "", ""}, 0, ""},
    });
}

// The older generation: anti-virus and anti-spyware products by name and
// vendor name.
TEST_F(OpswatCheck, OlderGeneration)
{
    manifest("3.6.1");
    const std::string byId = "<param_type>1</param_type>";
    const std::string byVendor = "<param_type>0</param_type>";
    const std::string out = in_child([&](std::string& text) {
        const std::vector<std::pair<std::string, CheckSpec>> cases = {
            {"501 by name", {5, "501", kLater, "Scanner", "7.0", "3"}},
            {"501 an id is no name", {5, "501", kLater, "41", "7.0", "3"}},
            {"601 outdated", {6, "601", kLater, "Spyhunt", "4.0", "3"}},
            {"601 any is no name", {6, "601", kLater, "any", "1.0", "3"}},
            {"503 not a test of this generation", {5, "503", "", "", "", "", tag("productId", "41")}},
            {"602 the vendor's first product", {6, "602", "same as", "Old", "77", "3", byVendor}},
            {"602 by product id", {6, "602", "same as", "44", "12", "3", byId}},
            {"602 date one second outside", {6, "602", "7", "Old", "1/31/19", "4", byVendor}},
            {"502 date first second inside", {5, "502", "7", "Old", "1/31/19", "4", byVendor}},
            {"605 by name, not true", {6, "605", "", "Spyhunt", "false", "5"}},
            {"605 true regardless", {6, "605", "", "Nope", "true", "5"}},
            {"605 no such name", {6, "605", "", "Nope", "false", "5"}},
            {"605 any", {6, "605", "", "any", "false", "5"}},
            {"606 alternatives", {6, "606", "", "", "99|^3|^1|!|42|^3|^70", "2", byId}},
        };
        setenv("TZ", "UTC", 1);
        tzset();
        for (const auto& [name, spec] : cases) {
            g_reloadOpswatProducts = true;
            auto check = lktest::make_check(spec);
            REQUIRE(dynamic_cast<CheckOpswatV3*>(check.get()) != nullptr);
            text += name + " " + std::to_string(check->run()) + "\n";
        }
        REQUIRE(lktest::logged(QX_LOG_ERROR, "Product check with invalid check type: 503 - ctOpswatamEnabled"));
        // The newer class still serves the other categories.
        auto pm = lktest::make_check({9, "903", kLater, "43", "1", "3"});
        REQUIRE(dynamic_cast<CheckOpswatV3*>(pm.get()) == nullptr);
        text += "903 on the older SDK " + std::to_string(pm->run()) + "\n";
        return std::string();
    });
    EXPECT_EQ(out,
              "501 by name 1\n"
              "501 an id is no name 0\n"
              "601 outdated 0\n"
              "601 any is no name 0\n"
              "503 not a test of this generation 0\n"
              "602 the vendor's first product 1\n"
              "602 by product id 1\n"
              "602 date one second outside 0\n"
              "502 date first second inside 1\n"
              "605 by name, not true 1\n"
              "605 true regardless 1\n"
              "605 no such name 0\n"
              "605 any 1\n"
              "606 alternatives 1\n"
              "903 on the older SDK 0\n");
}

// An SDK that answers badly, or cannot be had, fails the checks; nothing
// crashes.
TEST_F(OpswatCheck, BadSdkAnswers)
{
    const std::string huge(200000, 'x');
    expectAll({
        {"detection fails", {5, "501", kLater, "1001", "1.0", "3"}, 0, "D", "", R"("errors": {"0": -1})"},
        {"detection answers garbage", {5, "501", kLater, "1001", "1.0", "3"}, 0, "D", "",
         R"("raw": {"0": {"detected_products": "none"}})"},
        {"no answer text", {13, "1301", "", "", "", "", tag("productId", "1007")}, 0, "D,1007:17", "",
         R"("nooutput": ["1007"])"},
        {"an oversize version", {5, "501", kLater, "1001", "1.0", "3"}, 1, "D", "",
         R"("raw": {"100:11": {"version": "4.)" + huge + R"("}})"},
        {"a negative code for the state", {9, "903", kLater, "2002", "1.0", "3"}, 0, "D,1012:14", "",
         R"("errors": {"1012": -2147483647})"},
    });

    // A library that is not the vendor's, and one without the SDK's entry
    // points: no facade, every check fails.
    for (const char* variant : {"maker", "entry points"}) {
        SCOPED_TRACE(variant);
        if (std::string(variant) == "maker")
            install_waapi("maker");
        else
            opswat_test::install_standin("luas.dll", opswat_dir() / "libwaapi.dll", "vendor");
        in_child([&] {
            for (const CheckSpec& spec : std::vector<CheckSpec>{{5, "501", kLater, "1001", "1.0", "3"},
                                                               {13, "1301", "", "", "", "", tag("vendorId", "any")},
                                                               {10, "1002", "", "3003", "full", "2", tag("path", "/")},
                                                               {9, "902", kLater, "2002", "1.0", "3"}}) {
                auto check = lktest::make_check(spec);
                REQUIRE(check->run() == 0);
            }
            REQUIRE(lktest::logged(QX_LOG_ERROR, "Failed to load compliance module"));
            return std::string();
        });
    }
}

}  // namespace
