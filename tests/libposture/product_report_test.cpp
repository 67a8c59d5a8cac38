// The installed-product report from the signed stand-ins of both SDK
// generations (beside the program, which has a folder of its own), in a
// throw-away machine root: the product records, the "av" elements as python's
// ElementTree reads them, their place in the posture report, and the report
// without a facade. The facade is a process-wide singleton, so each case runs
// in a child process of its own.
#include "libposture/PostureInfo.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libopswat/standin_fixture.h"
#include "libposture/OpswatReload.h"
#include "support/py_oracle.h"

namespace {

using opswat_test::StandinTest;


// Two anti-malware products (the second's definitions need the elevated
// process), a firewall, a patch agent and a disk encryption product.
const char kMachine[] = R"(
  "sdk_version": "4.3.2500.0",
  "products": [
    {"signature": 11, "id": 1001, "name": "Shield", "vendor_id": 7, "vendor_name": "Acme & Co",
     "categories": [5], "version": "4.18.2", "enabled": true,
     "definitions": [{"type": "antivirus", "version": "1.2.3", "source_time": "1700000000"}]},
    {"signature": 12, "id": 1002, "name": "Guard <Pro>", "vendor_id": 8, "vendor_name": "Lock",
     "categories": [5], "version": "2.0", "enabled": true,
     "definitions": [{"type": "antivirus", "version": "9", "source_time": "1700000000"}]},
    {"signature": 13, "id": 1003, "name": "Wall", "vendor_id": 7, "vendor_name": "Acme & Co",
     "categories": [7], "version": "2.1"},
    {"signature": 14, "id": 2002, "name": "Patcher", "vendor_id": 9, "vendor_name": "Fixit",
     "categories": [12], "version": "7.1"},
    {"signature": 15, "id": 3003, "name": "Vault", "vendor_id": 10, "vendor_name": "Safe",
     "categories": [3], "version": "1.0"}
  ],
  "errors": {"1001:12": -22})";

const char kSummary[] = R"PY(
import sys
import xml.etree.ElementTree as ET
for av in ET.fromstring("<r>" + sys.stdin.read() + "</r>"):
    print(av.tag + " " + "|".join("%s=%s" % (f.tag, f.text or "") for f in av))
)PY";

std::string line(const TavMsgProduct& p)
{
    return p.id + "|" + p.name + "|" + p.version + "|" + p.m_strVendorName + "|" + p.m_strVendorId + "|" + p.feature +
           "|" + p.def_version + "|" + p.def_date;
}

std::string lines(const std::vector<TavMsgProduct>& products)
{
    std::string out;
    for (const auto& p : products) out += line(p) + "\n";
    return out;
}

class ProductReport : public StandinTest {
protected:
    void SetUp() override
    {
        StandinTest::SetUp();
        setenv("TZ", "UTC", 1);
        install_waapi();
        install_oesis();
        waapi(kMachine);
        oesis("");
        manifest("4.3.1");
        settings("<ASMode>0</ASMode>");
    }
};

TEST_F(ProductReport, EveryProductIsListedAndTheAntiMalwareOnesReported)
{
    std::string out = in_child([](std::string& text) {
        g_reloadOpswatProducts = true;  // as the engine raises it before a pass
        std::vector<TavMsgProduct> products;
        std::string section = "<kept/>";  // appended to
        REQUIRE(PostureInfo::GetInstalledProductReport(products, section, true) == 0);
        // Without the XML the same records, and the section is left alone.
        std::vector<TavMsgProduct> again;
        std::string untouched = "x";
        REQUIRE(PostureInfo::GetInstalledProductReport(again, untouched, false) == 0);
        REQUIRE_EQ(untouched, "x");
        REQUIRE_EQ(lines(again), lines(products));
        text = lines(products) + "--\n" + section;
        return std::string();
    });
    std::string records = out.substr(0, out.find("--\n"));
    std::string section = out.substr(records.size() + 3);
    EXPECT_EQ(records,
              "1001|Shield|4.18.2|Acme & Co|7|AM|1.2.3|11/14/2023\n"
              "1002|Guard <Pro>|2.0|Lock|8|AM||\n"
              "1003|Wall|2.1|Acme & Co|7|FW||\n"
              "2002|Patcher|7.1|Fixit|9|PM||\n"
              "3003|Vault|1.0|Safe|10|DE||\n");
    EXPECT_EQ(py_oracle::run(kSummary, section),
              "kept \n"
              "av av_vendor_name=Acme & Co|av_prod_name=Shield|av_prod_version=4.18.2|av_def_version=1.2.3|"
              "av_def_date=11/14/2023|av_prod_features=AM\n"
              "av av_vendor_name=Lock|av_prod_name=Guard <Pro>|av_prod_version=2.0|av_def_version=|av_def_date=|"
              "av_prod_features=AM\n");
}

TEST_F(ProductReport, TheOlderGenerationsAntiVirusAndAntiSpyware)
{
    manifest("3.6.1");
    oesis(R"("products": [
        {"interface": 9, "id": 41, "version": "8.0", "name": "Scanner", "vendor_name": "Old", "vendor_id": 4,
         "def_version": "552", "def_date": [2021, 3, 4, 5, 6, 7]},
        {"interface": 10, "id": 42, "version": "3.3", "name": "Spyhunt", "vendor_name": "Old", "vendor_id": 4,
         "def_version": "77", "def_date": [2022, 12, 31, 0, 0, 0]},
        {"interface": 12, "id": 43, "version": "1", "name": "Updater", "vendor_name": "Old", "vendor_id": 4}])");
    std::string out = in_child([](std::string& text) {
        g_reloadOpswatProducts = true;
        std::vector<TavMsgProduct> products;
        REQUIRE(PostureInfo::GetInstalledProductReport(products, text, true) == 0);
        text = lines(products) + "--\n" + text;
        return std::string();
    });
    std::string records = out.substr(0, out.find("--\n"));
    EXPECT_EQ(records,
              "41|Scanner|8.0|Old|4|AV|552|03/04/2021\n"
              "42|Spyhunt|3.3|Old|4|AS|77|12/31/2022\n"
              "43|Updater|1|Old|4|PM||\n");
    EXPECT_EQ(py_oracle::run(kSummary, out.substr(records.size() + 3)),
              "av av_vendor_name=Old|av_prod_name=Scanner|av_prod_version=8.0|av_def_version=552|"
              "av_def_date=03/04/2021|av_prod_features=AV\n"
              "av av_vendor_name=Old|av_prod_name=Spyhunt|av_prod_version=3.3|av_def_version=77|"
              "av_def_date=12/31/2022|av_prod_features=AS\n");
}

// In the posture report the products follow the host's section, except in
// dynamic listen, whose report has neither the section nor the records.
TEST_F(ProductReport, ItsPlaceInThePostureReport)
{
    std::string out = in_child([](std::string& text) {
        PostureInfo info(nullptr, nullptr);
        for (uint32_t mode : {POSTURE_STATIC_CHECK, POSTURE_DYNAMIC_LISTEN}) {
            info.checkMode = mode;
            // A USB storage requirement: dynamic listen keeps it.
            REQUIRE(info.PopulateData("<package><id>1</id><type>14</type>"
                                      "<check><id>u</id><category>11</category><type>1101</type></check></package>",
                                      false));
            g_reloadOpswatProducts = true;
            std::string report;
            std::vector<TavMsgProduct> products;
            info.GeneratePostureReport(report, products);
            text += std::to_string(products.size()) + " " + report + "\n";
        }
        return std::string();
    });
    auto reports = py_oracle::lines(out);
    ASSERT_EQ(reports.size(), 2u);
    const std::string products = "<av><av_vendor_name>Acme &amp; Co</av_vendor_name>";
    EXPECT_EQ(reports[0].rfind("5 <report>", 0), 0u);
    size_t av = reports[0].find(products);
    ASSERT_NE(av, std::string::npos);
    EXPECT_EQ(reports[0].rfind("</sys_user_domain>", av) + 18, av);
    EXPECT_LT(reports[0].rfind("</av>"), reports[0].find("<package>"));
    EXPECT_EQ(reports[1].rfind("0 <report>", 0), 0u);
    EXPECT_EQ(reports[1].find("<av>"), std::string::npos);
    EXPECT_NE(reports[1].find("</sys_user_domain><package><id>1</id>"), std::string::npos);

    // Both as the report's structure has them, the names as they were.
    const std::string schema = std::string(LUKOVA_SOURCE_DIR) + "/tests/peers/reports/posture_report.xsd";
    for (const std::string& r : reports) {
        int status = -1;
        std::string why = lktest::run("printf '%s' " + lktest::shell_quote(r.substr(r.find(' ') + 1)) +
                                          " | xmllint --noout --schema " + lktest::shell_quote(schema) + " - 2>&1",
                                      &status);
        EXPECT_EQ(status, 0) << why;
    }
    EXPECT_EQ(py_oracle::run("import sys, xml.etree.ElementTree as ET\n"
                             "for av in ET.fromstring(sys.stdin.read()).findall('av'):\n"
                             "    print(av.findtext('av_vendor_name') + '|' + av.findtext('av_prod_name'))\n",
                             reports[0].substr(2)),
              "Acme & Co|Shield\nLock|Guard <Pro>\n");
}

TEST_F(ProductReport, WithoutAFacadeNothingChanges)
{
    manifest("5.0");  // no plug-in for it
    std::string out = in_child([](std::string& text) {
        std::vector<TavMsgProduct> products(1);
        products[0].id = "kept";
        std::string section = "<av>kept</av>";
        REQUIRE(PostureInfo::GetInstalledProductReport(products, section, true) == -1);
        REQUIRE(products.size() == 1 && products[0].id == "kept");
        REQUIRE_EQ(section, "<av>kept</av>");
        REQUIRE(lktest::logged(QX_LOG_ERROR, "Failed to load compliance module."));

        PostureInfo info(nullptr, nullptr);
        std::vector<TavMsgProduct> none;
        info.GeneratePostureReport(text, none);
        REQUIRE(none.empty());
        return std::string();
    });
    EXPECT_NE(out.find("</sys_user_domain></report>"), std::string::npos);
}

}  // namespace
