// The plug-in of the older SDK generation against the signed stand-in
// OESISCore.dll, which answers its interface and method calls from a fixture
// describing the machine and journals every call with its input property.
#include "libopswat/OpswatV3Plugin.h"

#include <memory>

#include "standin_fixture.h"
#include "support/py_oracle.h"

namespace {

using opswat_test::StandinTest;

const char kMachine[] = R"(
  "products": [
    {"interface": 9, "id": 501, "version": "10.1", "name": "Shield AV", "vendor_name": "Acme", "vendor_id": 77,
     "def_version": "2024.1", "def_date": [2024, 1, 15, 8, 30, 5], "enabled": 1},
    {"interface": 10, "id": 502, "version": "3.2", "name": "Spy Sweeper", "vendor_name": "Acme", "vendor_id": 77,
     "def_version": "88", "def_date": [2024, 7, 1, 23, 59, 59], "enabled": 0},
    {"interface": 12, "id": 503, "version": "5.0", "name": "Patch Pro", "vendor_name": "Fixit", "vendor_id": 8,
     "patches": [{"KBARTICLEID": "KB10", "TITLE": "Ten", "SEVERITY": 3},
                 {"KBARTICLEID": "KB11", "TITLE": "Eleven", "SEVERITY": 0},
                 {"KBARTICLEID": "KB12", "TITLE": "Twelve", "SEVERITY": -2},
                 {"KBARTICLEID": "KB13", "TITLE": "Thirteen", "SEVERITY": 1},
                 {"KBARTICLEID": "KB14", "TITLE": "Fourteen", "SEVERITY": 2},
                 {"KBARTICLEID": "KB15", "TITLE": "Fifteen", "SEVERITY": 7}]},
    {"interface": 4, "id": 504, "version": "1.1", "name": "Disk Lock", "vendor_name": "Lock", "vendor_id": 9,
     "locations": [{"path": "/", "state": 2}, {"path": "/home", "state": 1}, {"path": "/srv", "state": 5},
                   {"path": "/var", "state": 0}, {"path": "/opt", "state": 9}, {"path": "/mnt", "state": 2}]}
  ],
  "descriptions": {"-6": "no such product"})";

class V3PluginTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        install_oesis();
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
        StandinTest::TearDown();
    }
    std::unique_ptr<COpswatV3Plugin> load(OpswatStatus expected = kOpswatSuccess) {
        OpswatStatus status = kOpswatSuccess;
        auto plugin = std::make_unique<COpswatV3Plugin>(&status);
        EXPECT_EQ(status, expected);
        return plugin;
    }
    static CProduct product(ProductCategory category, const char* id, const char* version = "1.0") {
        CProduct p(category);
        p.SetProductId(id);
        p.SetProductVersion(version);
        return p;
    }
};

struct ProductList : std::list<CProduct*> {
    ~ProductList() {
        for (CProduct* p : *this) delete p;
    }
};

TEST_F(V3PluginTest, LoadsOnlyTheVendorsSignedLibrary) {
    oesis(kMachine);
    load().reset();
    EXPECT_EQ(journal("init").size(), 1u);
    EXPECT_EQ(journal("deinit").size(), 1u);

    for (const char* signer : {"none", "maker"}) {
        clear_journal();
        install_oesis(signer);
        load(kOpswatGeneralError).reset();
        EXPECT_TRUE(logged("failed to load OPSWAT V3 binaries")) << signer;
        EXPECT_EQ(lktest::read_file(journal_), "") << signer;
    }

    install_oesis();
    oesis(R"("init": -15)");
    clear_journal();
    load(kOpswatGeneralError).reset();
    EXPECT_TRUE(logged("Failed in Init with rc -15"));
    EXPECT_EQ(journal("deinit").size(), 0u);  // never initialised, never shut down
}

TEST_F(V3PluginTest, ProductsOfEverySdkCategory) {
    oesis(kMachine);
    auto plugin = load();
    clear_journal();
    ProductList products;
    ASSERT_EQ(plugin->GetAllProducts(products, kProductCategoryNone), kOpswatSuccess);
    ASSERT_EQ(products.size(), 4u);
    auto it = products.begin();
    auto* av = dynamic_cast<CAntiMalwareProduct*>(*it);
    ASSERT_NE(av, nullptr);
    EXPECT_EQ(av->Category(), kProductCategoryAV);
    EXPECT_EQ(av->ProductId(), "501");
    EXPECT_EQ(av->ProductVersion(), "10.1");
    EXPECT_EQ(av->ProductName(), "Shield AV");
    EXPECT_EQ(av->VendorName(), "Acme");
    EXPECT_EQ(av->VendorId(), "77");
    EXPECT_EQ(av->DefinitionVersion(), "2024.1");
    auto* as = dynamic_cast<CAntiMalwareProduct*>(*++it);
    ASSERT_NE(as, nullptr);
    EXPECT_EQ(as->Category(), kProductCategoryAS);
    EXPECT_EQ(as->DefinitionVersion(), "88");
    EXPECT_EQ((*++it)->Category(), kProductCategoryPM);
    EXPECT_EQ(dynamic_cast<CAntiMalwareProduct*>(*it), nullptr);
    EXPECT_EQ((*++it)->Category(), kProductCategoryDE);
    EXPECT_EQ((*it)->VendorId(), "9");

    // The calendar fields are local time, converted as the C library's mktime does.
    auto expected = py_oracle::lines(py_oracle::run(
        "import os, time\nos.environ['TZ'] = 'Europe/Berlin'\ntime.tzset()\n"
        "print(int(time.mktime((2024, 1, 15, 8, 30, 5, 0, 0, -1))))\n"
        "print(int(time.mktime((2024, 7, 1, 23, 59, 59, 0, 0, -1))))\n"));
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(std::to_string(av->DefinitionDate()), expected[0]);
    EXPECT_EQ(std::to_string(as->DefinitionDate()), expected[1]);

    auto calls = journal("invoke");
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "0 -1,115  {Security Interface ID=9}");
    EXPECT_EQ(calls[1], "501 -1,103 10.1 {Product ID=501}");
    EXPECT_EQ(calls[4], "501 10,1 10.1 none");

    // An anti-virus product of this generation is not the newer one's anti-malware product.
    CAntiMalwareProduct am;
    am.SetProductVersion(av->ProductVersion());
    am.SetDefinitionVersion(av->DefinitionVersion());
    am.SetDefinitionDate(av->DefinitionDate());
    EXPECT_FALSE(*av == am);
    EXPECT_FALSE(am == *av);

    // The category argument chooses the SDK categories asked for.
    const std::pair<ProductCategory, std::vector<std::string>> asked[] = {
        {kProductCategoryAV, {"9"}},
        {kProductCategoryAS, {"10"}},
        {kProductCategoryPM, {"12"}},
        {kProductCategoryDE, {"4"}},
        {kProductCategoryAM, {"9", "10", "12", "4"}},
        {kProductCategoryFW, {"9", "10", "12", "4"}},
    };
    for (const auto& [category, list] : asked) {
        clear_journal();
        ProductList some;
        EXPECT_EQ(plugin->GetAllProducts(some, category), kOpswatSuccess);
        std::vector<std::string> got;
        for (const auto& call : journal("invoke"))
            if (call.rfind("0 -1,115  {Security Interface ID=", 0) == 0)
                got.push_back(call.substr(call.find('=') + 1, call.size() - call.find('=') - 2));
        EXPECT_EQ(got, list) << category;
    }
}

TEST_F(V3PluginTest, WhatCannotBeReadAboutAProduct) {
    oesis(std::string(kMachine) + R"(, "errors": {"10,1:501": -32, "-1,110:502": -1})");
    auto plugin = load();
    ProductList products;
    ASSERT_EQ(plugin->GetAllProducts(products, kProductCategoryNone), kOpswatSuccess);
    ASSERT_EQ(products.size(), 4u);
    auto* av = static_cast<CAntiMalwareProduct*>(products.front());
    EXPECT_EQ(av->DefinitionVersion(), "_");
    EXPECT_EQ(av->DefinitionDate(), 1);
    EXPECT_TRUE(logged("Failed to get definition state due to insufficient privileges"));
    EXPECT_TRUE(logged("Failed to update product info for id=502"));
    EXPECT_EQ((*std::next(products.begin()))->ProductName(), "Spy Sweeper");
    EXPECT_EQ((*std::next(products.begin()))->VendorName(), "");

    // A failing detection ends the operation with its status.
    oesis(std::string(kMachine) + R"(, "errors": {"-1,115": -2})");
    ProductList none;
    EXPECT_EQ(plugin->GetAllProducts(none, kProductCategoryNone), kOpswatNoSupport);
    EXPECT_TRUE(none.empty());
}

TEST_F(V3PluginTest, StatesAndActions) {
    oesis(kMachine);
    auto plugin = load();
    clear_journal();
    bool enabled = false;
    EXPECT_EQ(plugin->GetState(product(kProductCategoryAV, "501", "10.1"), &enabled), kOpswatSuccess);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(plugin->GetState(product(kProductCategoryAS, "502"), &enabled), kOpswatSuccess);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(plugin->GetState(product(kProductCategoryPM, "503"), &enabled), kOpswatGeneralError);
    EXPECT_TRUE(logged("enabled tag missing in output"));
    EXPECT_EQ(plugin->SetState(product(kProductCategoryPM, "503"), true), kOpswatSuccess);
    EXPECT_EQ(plugin->SetState(product(kProductCategoryPM, "503"), false), kOpswatSuccess);
    EXPECT_EQ(plugin->Update(product(kProductCategoryAV, "501")), kOpswatSuccess);
    EXPECT_EQ(plugin->ActivateGUI(product(kProductCategoryAV, "501")), kOpswatSuccess);
    // An id that is no number goes out as 0, which names no product.
    EXPECT_EQ(plugin->Update(product(kProductCategoryAV, "5x1")), kOpswatNotFound);
    EXPECT_EQ(journal("invoke"), (std::vector<std::string>{
                                     "501 12,4 10.1 none",
                                     "502 12,4 1.0 none",
                                     "503 12,4 1.0 none",
                                     "503 12,5 1.0 {STATUSLEVEL=3}",
                                     "503 12,5 1.0 {STATUSLEVEL=0}",
                                     "501 0,5 1.0 none",
                                     "501 0,9 1.0 none",
                                     "0 0,5 1.0 none",
                                 }));
    EXPECT_TRUE(logged("Opswat returned error: -6, no such product and converted to: 2"));

    EXPECT_EQ(plugin->SetUSBBlockStatus("/dev/sdb", true), kOpswatNoSupport);
    std::string version;
    EXPECT_EQ(plugin->GetVersion(version), kOpswatNoSupport);
    std::set<OpswatApplication> apps;
    EXPECT_EQ(plugin->GetInstalledApplications(apps, true, true), kOpswatNoSupport);
}

TEST_F(V3PluginTest, SdkResultsMapToStatuses) {
    const std::pair<int, OpswatStatus> table[] = {
        {-35, kOpswatInvalidParameter}, {-3, kOpswatInvalidParameter}, {-32, kOpswatAccessDenied},
        {-30, kOpswatNoSupport},        {-2, kOpswatNoSupport},        {-15, kOpswatInitError},
        {-12, kOpswatInitError},        {-6, kOpswatNotFound},         {-1, kOpswatGeneralError},
        {-40, kOpswatGeneralError},     {0, kOpswatSuccess},           {2, kOpswatSuccess},
    };
    oesis(kMachine);
    auto plugin = load();
    for (const auto& [rc, status] : table) {
        oesis(std::string(kMachine) + R"(, "errors": {"0,5": )" + std::to_string(rc) + "}");
        EXPECT_EQ(plugin->Update(product(kProductCategoryAV, "501")), status) << rc;
        EXPECT_EQ(COpswatV3Plugin::MapSdkResult(rc), status) << rc;
    }
    EXPECT_TRUE(logged("Opswat returned error: -1, failed to get error description and converted to: 1"));
}

TEST_F(V3PluginTest, PatchesAreInstalledByTitleFromThePrecedingAnswer) {
    oesis(kMachine);
    auto plugin = load();
    const CProduct pm = product(kProductCategoryPM, "503", "5.0");
    std::list<CPatchList> patches;
    ASSERT_EQ(plugin->GetMissingPatches(pm, patches), kOpswatSuccess);
    std::vector<std::pair<std::string, int32_t>> got;
    for (const auto& p : patches) got.emplace_back(p.m_attributes.at("kb_id"), p.m_severity);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int32_t>>{
                       {"KB10", 4}, {"KB11", 1}, {"KB12", -1}, {"KB13", 2}, {"KB14", 3}, {"KB15", 0}}));
    EXPECT_EQ(patches.front().m_attributes, (std::map<std::string, std::string>{{"TITLE", "Ten"}, {"kb_id", "KB10"}}));
    EXPECT_TRUE(logged("Total 6 missing patches found"));

    // Install "Ten" and "Twelve", and a patch the SDK did not report.
    std::list<CPatchList> chosen;
    for (const char* title : {"Twelve", "Ten", "Unknown"}) {
        CPatchList p;
        p.m_attributes["TITLE"] = title;
        chosen.push_back(p);
    }
    clear_journal();
    EXPECT_EQ(plugin->InstallMissingPatches(pm, chosen), kOpswatSuccess);
    EXPECT_EQ(journal("invoke"),
              std::vector<std::string>{"503 12,9 5.0 {}[{SEVERITY=3;KBARTICLEID=KB10;TITLE=Ten},"
                                       "{SEVERITY=-2;KBARTICLEID=KB12;TITLE=Twelve}]"});
}

TEST_F(V3PluginTest, EncryptionStatesOfEachLocation) {
    oesis(std::string(kMachine) + R"(, "errors": {"4,3:/mnt": -32})");
    auto plugin = load();
    std::map<std::string, int32_t> states;
    ASSERT_EQ(plugin->GetEncryptedLocations(product(kProductCategoryDE, "504", "1.1"), states), kOpswatSuccess);
    EXPECT_EQ(states, (std::map<std::string, int32_t>{{"/", 2}, {"/home", 1}, {"/srv", 3}, {"/var", 0}, {"/opt", 4}}));
    EXPECT_TRUE(logged("Failed to get encryption state for location /mnt, code = 6"));
    auto calls = journal("invoke");
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[0], "504 4,6 1.1 none");
    EXPECT_EQ(calls[1], "504 4,3 1.1 {ENCRYPTEDLOCATION=/}");
}

}  // namespace
