// The plug-in of the newer SDK generation against the signed stand-in
// libwaapi.dll, which answers from a fixture describing the machine and
// journals every request it receives.
#include "libopswat/OpswatV4Plugin.h"

#include <memory>

#include "standin_fixture.h"

namespace {

using opswat_test::StandinTest;

// A machine with an anti-malware product that is also a firewall, a patch
// agent and a disk-encryption product.
const char kMachine[] = R"(
  "sdk_version": "4.3.2500.0",
  "products": [
    {"signature": 11, "id": 1001, "name": "Défense Ω 𝄞", "vendor_id": 7, "vendor_name": "Acme",
     "categories": [5, 7], "version": "4.18.2", "enabled": true,
     "definitions": [{"type": "other", "version": "0.1", "source_time": "100"},
                     {"type": "antivirus", "version": "1.403.7", "source_time": "1700000000"},
                     {"type": "antimalware", "version": "9.9", "source_time": "5"}]},
    {"signature": 12, "id": 2002, "name": "Patcher", "vendor_id": 8, "vendor_name": "Fixit",
     "categories": [12], "version": "7.1", "enabled": false,
     "patches": [{"kb_id": "KB1", "severity": "critical", "title": "One", "size": 12},
                 {"kb_id": "KB2", "severity": "low", "title": "Two"},
                 {"kb_id": "KB3", "severity": "moderate"}, {"kb_id": "KB4", "severity": "important"},
                 {"kb_id": "KB5", "severity": "not_available"}, {"kb_id": "KB6", "severity": "Critical"}]},
    {"signature": 13, "id": 3003, "name": "Vault", "vendor_id": 9, "vendor_name": "Lock",
     "categories": [3], "version": "2.0",
     "locations": [{"path": "/", "state": "encrypted"}, {"path": "/home", "state": "partial"},
                   {"path": "/srv", "state": "suspended"}, {"path": "/var", "state": "unencrypted"},
                   {"path": "/opt", "state": "broken"}]}
  ])";

class V4PluginTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        install_waapi();
    }
    std::unique_ptr<COpswatV4Plugin> load(OpswatStatus expected = kOpswatSuccess) {
        OpswatStatus status = kOpswatSuccess;
        auto plugin = std::make_unique<COpswatV4Plugin>(&status);
        EXPECT_EQ(status, expected);
        return plugin;
    }
    static CProduct product(ProductCategory category, int32_t signature) {
        CProduct p(category);
        p.SetSignature(signature);
        return p;
    }
};

struct ProductList : std::list<CProduct*> {
    ~ProductList() {
        for (CProduct* p : *this) delete p;
    }
};

TEST_F(V4PluginTest, LoadsOnlyTheVendorsSignedLibrary) {
    waapi(kMachine);
    {
        auto plugin = load();
        std::string version;
        EXPECT_EQ(plugin->GetVersion(version), kOpswatSuccess);
        EXPECT_EQ(version, "4.3.2500.0");
        EXPECT_EQ(journal("setup"),
                  std::vector<std::string>{
                      R"({"config":{"enable_pretty_print":false,"silent_mode":true,"driver_prevent_install":true}})"});
        EXPECT_TRUE(logged("Opswat module: libwaapi.dll and its version: 4.3.2500.0"));
    }
    EXPECT_EQ(journal("teardown").size(), 1u);

    for (const char* signer : {"none", "maker", "rogue-maker"}) {
        clear_journal();
        install_waapi(signer);
        auto plugin = load(kOpswatGeneralError);
        EXPECT_TRUE(logged("failed to load OPSWAT V4 binaries")) << signer;
        EXPECT_EQ(lktest::read_file(journal_), "") << signer;  // not one of its functions ran
    }
    EXPECT_EQ(journal("teardown").size(), 0u);
}

TEST_F(V4PluginTest, SetUpFailureAndAVersionThatCannotBeFound) {
    waapi(R"("errors": {"setup": -5})");
    load(kOpswatInitError);
    EXPECT_TRUE(logged("Failed in condition: opSuccess != status"));
    EXPECT_EQ(journal("free").size(), 1u);
    EXPECT_EQ(journal("teardown").size(), 0u);  // never set up, never torn down

    struct Case {
        const char* answer;
        const char* error;
    } cases[] = {
        {R"({"configs": {}})", "Invalid Configurations array info in json"},
        {R"({"configs": [3]})", "Invalid Configuration info in json"},
        {R"({"configs": [{"version": "1"}]})", "Invalid Module info in json"},
        {R"({"configs": [{"module": "libwaapi.dll", "version": 4}]})", "Invalid version info in json"},
        {R"({"configs": [{"module": "other.dll", "version": "4"}]})", nullptr},
    };
    for (const auto& c : cases) {
        lktest::log_records().clear();
        waapi(std::string("\"setup_answer\": ") + c.answer);
        auto plugin = load(kOpswatSuccess);
        std::string version = "x";
        plugin->GetVersion(version);
        EXPECT_EQ(version, "") << c.answer;
        if (c.error != nullptr) {
            EXPECT_TRUE(logged(c.error)) << c.answer;
        }
        EXPECT_TRUE(logged("Failed to get Opswat version")) << c.answer;
    }

    waapi(R"("nooutput": ["setup"])");
    clear_journal();
    load(kOpswatGeneralError);
    EXPECT_TRUE(logged("Failed in condition: NULL == wszJsonOut"));
    EXPECT_EQ(journal("free"), std::vector<std::string>{"null"});
}

TEST_F(V4PluginTest, DetectedProductsBecomeOneRecordPerKnownCategory) {
    waapi(kMachine);
    auto plugin = load();
    clear_journal();
    ProductList products;
    ASSERT_EQ(plugin->GetAllProducts(products, kProductCategoryNone), kOpswatSuccess);
    ASSERT_EQ(products.size(), 4u);
    auto it = products.begin();
    auto* am = dynamic_cast<CAntiMalwareProduct*>(*it);
    ASSERT_NE(am, nullptr);
    EXPECT_EQ(am->Category(), kProductCategoryAM);
    EXPECT_EQ(am->ProductId(), "1001");
    EXPECT_EQ(am->ProductName(), "Défense Ω 𝄞");
    EXPECT_EQ(am->VendorId(), "7");
    EXPECT_EQ(am->VendorName(), "Acme");
    EXPECT_EQ(am->ProductVersion(), "4.18.2");
    EXPECT_EQ(am->Signature(), 11);
    EXPECT_EQ(am->DefinitionVersion(), "1.403.7");  // the first of type antivirus or antimalware
    EXPECT_EQ(am->DefinitionDate(), 1700000000);
    CProduct* fw = *++it;
    EXPECT_EQ(dynamic_cast<CAntiMalwareProduct*>(fw), nullptr);
    EXPECT_EQ(fw->Category(), kProductCategoryFW);
    EXPECT_EQ(fw->Signature(), 11);
    EXPECT_EQ(fw->ProductVersion(), "4.18.2");
    EXPECT_EQ((*++it)->Category(), kProductCategoryPM);
    EXPECT_EQ((*++it)->Category(), kProductCategoryDE);
    EXPECT_EQ((*it)->VendorName(), "Lock");

    auto requests = invokes();
    ASSERT_EQ(requests.size(), 1u + 4 + 1);
    EXPECT_EQ(requests[0], R"({"input":{"method":0,"categories":[5,7,12,3]}})");
    EXPECT_EQ(requests[1], R"({"input":{"method":100,"signature":11}})");
    EXPECT_EQ(requests[2], R"({"input":{"method":1001,"signature":11}})");
    EXPECT_EQ(requests[3], R"({"input":{"method":100,"signature":11}})");
    EXPECT_EQ(requests[4], R"({"input":{"method":100,"signature":12}})");

    // The category argument chooses the SDK categories asked for.
    const std::pair<ProductCategory, const char*> asked[] = {
        {kProductCategoryAM, "[5]"}, {kProductCategoryPM, "[12]"}, {kProductCategoryDE, "[3]"},
        {kProductCategoryFW, "[7]"}, {kProductCategoryAV, "[5,7,12,3]"}};
    for (const auto& [category, list] : asked) {
        clear_journal();
        ProductList some;
        EXPECT_EQ(plugin->GetAllProducts(some, category), kOpswatSuccess);
        EXPECT_EQ(invokes().at(0), std::string(R"({"input":{"method":0,"categories":)") + list + "}}");
    }

    // A product of categories we do not track gives no record.
    waapi(R"("raw": {"0": {"detected_products": [{"signature": 14, "product": {"id": 4004, "name": "Backup"},
          "vendor": {"id": 9, "name": "Lock"}, "categories": [2, 40]}]}})");
    ProductList none;
    EXPECT_EQ(plugin->GetAllProducts(none, kProductCategoryNone), kOpswatSuccess);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(logged("Ignoring product category (2) for (Backup)"));
    EXPECT_TRUE(logged("Ignoring product category (40) for (Backup)"));
}

TEST_F(V4PluginTest, DefinitionsAndVersionsThatCannotBeRead) {
    struct Case {
        const char* definitions;
        const char* version;
        int64_t date;
    } cases[] = {
        // A date of "0" at the source means the last update.
        {R"([{"type": "antivirus", "version": "2", "source_time": "0", "last_update": "1234"}])", "2", 1234},
        {R"([{"type": "antivirus", "version": "2", "last_update": "-77"}])", "2", -77},
        // No type of ours: the last element is kept.
        {R"([{"type": "a", "version": "1", "source_time": "1"}, {"type": "b", "version": "3", "source_time": "3"}])",
         "3", 3},
        {"[]", "", 0},
        // Without any date the read fails; the record stays.
        {R"([{"type": "antivirus", "version": "5", "source_time": "0"}])", "5", 0},
        {R"([{"version": "6", "source_time": "6"}])", "6", 6},
        {R"("x")", "", 0},
    };
    for (const auto& c : cases) {
        waapi(std::string(R"("products": [{"signature": 1, "id": 1, "name": "A", "vendor_id": 1,
              "vendor_name": "V", "categories": [5], "version": "1.0", "definitions": )") +
              c.definitions + "}]");
        auto plugin = load();
        ProductList products;
        ASSERT_EQ(plugin->GetAllProducts(products, kProductCategoryAM), kOpswatSuccess) << c.definitions;
        ASSERT_EQ(products.size(), 1u);
        auto* am = static_cast<CAntiMalwareProduct*>(products.front());
        EXPECT_EQ(am->DefinitionVersion(), c.version) << c.definitions;
        EXPECT_EQ(am->DefinitionDate(), c.date) << c.definitions;
    }

    // Access denied on the definitions: only the elevated process can read them.
    waapi(std::string(kMachine) + R"(, "errors": {"1001": -22, "100:12": -1})");
    auto plugin = load();
    ProductList products;
    ASSERT_EQ(plugin->GetAllProducts(products, kProductCategoryNone), kOpswatSuccess);
    ASSERT_EQ(products.size(), 4u);
    auto* am = static_cast<CAntiMalwareProduct*>(products.front());
    EXPECT_EQ(am->DefinitionVersion(), "_");
    EXPECT_EQ(am->DefinitionDate(), 1);
    EXPECT_TRUE(logged("Failed to get definition state due to insufficient privileges"));
    // A version that cannot be read leaves it empty; the record is still there.
    EXPECT_EQ((*std::next(products.begin(), 2))->ProductVersion(), "");
    EXPECT_TRUE(logged("Failed to get version"));
}

TEST_F(V4PluginTest, AMalformedDetectionHandsOutNothing) {
    const char* answers[] = {
        R"({"detected_products": {}})",
        R"({"other": []})",
        R"({"detected_products": [7]})",
        R"({"detected_products": [{"product": {"id": 1, "name": "A"}, "vendor": {"id": 1, "name": "V"},
            "categories": [5]}]})",
        R"({"detected_products": [{"signature": 1, "product": {"id": "1", "name": "A"},
            "vendor": {"id": 1, "name": "V"}, "categories": [5]}]})",
        R"({"detected_products": [{"signature": 1, "product": {"id": 1, "name": "A"}, "vendor": {"id": 1},
            "categories": [5]}]})",
        R"({"detected_products": [{"signature": 1, "product": {"id": 1, "name": "A"},
            "vendor": {"id": 1, "name": "V"}, "categories": 5}]})",
        // A good product first, then one with a category that is no number.
        R"({"detected_products": [{"signature": 1, "product": {"id": 1, "name": "A"},
            "vendor": {"id": 1, "name": "V"}, "categories": [7]},
           {"signature": 2, "product": {"id": 2, "name": "B"}, "vendor": {"id": 1, "name": "V"},
            "categories": [5, "7"]}]})",
    };
    for (const char* answer : answers) {
        waapi(std::string(R"("raw": {"0": )") + answer + "}");
        auto plugin = load();
        ProductList products;
        EXPECT_EQ(plugin->GetAllProducts(products, kProductCategoryNone), kOpswatGeneralError) << answer;
        EXPECT_TRUE(products.empty()) << answer;
    }
    waapi(R"("errors": {"0": -22})");
    auto plugin = load();
    ProductList products;
    EXPECT_EQ(plugin->GetAllProducts(products, kProductCategoryNone), kOpswatAccessDenied);
}

TEST_F(V4PluginTest, StatesAreAskedAndSetPerCategory) {
    waapi(kMachine);
    auto plugin = load();
    clear_journal();
    bool enabled = false;
    EXPECT_EQ(plugin->GetState(product(kProductCategoryAM, 11), &enabled), kOpswatSuccess);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(plugin->GetState(product(kProductCategoryPM, 12), &enabled), kOpswatSuccess);
    EXPECT_FALSE(enabled);
    enabled = true;
    EXPECT_EQ(plugin->GetState(product(kProductCategoryFW, 12), &enabled), kOpswatSuccess);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(plugin->SetState(product(kProductCategoryAM, 11), true), kOpswatSuccess);
    EXPECT_EQ(plugin->SetState(product(kProductCategoryFW, 11), true), kOpswatSuccess);
    EXPECT_EQ(plugin->SetState(product(kProductCategoryPM, 12), false), kOpswatSuccess);
    EXPECT_EQ(plugin->Update(product(kProductCategoryAM, -1)), kOpswatNotFound);  // no such product
    EXPECT_EQ(plugin->ActivateGUI(product(kProductCategoryPM, 12)), kOpswatSuccess);
    EXPECT_EQ(invokes(), (std::vector<std::string>{
                             R"({"input":{"method":1000,"signature":11}})",
                             R"({"input":{"method":1012,"signature":12}})",
                             R"({"input":{"method":1007,"signature":12}})",
                             R"({"input":{"method":1005,"signature":11}})",
                             R"({"input":{"method":1015,"signature":11,"operation":"enable"}})",
                             R"({"input":{"method":1021,"signature":12,"operation":"disable"}})",
                             R"({"input":{"method":1003}})",
                             R"({"input":{"method":102,"signature":12}})",
                         }));

    clear_journal();
    EXPECT_EQ(plugin->GetState(product(kProductCategoryDE, 13), &enabled), kOpswatGeneralError);
    EXPECT_TRUE(logged("Unknown method to get the state of Product type :(DE)"));
    EXPECT_EQ(plugin->SetState(product(kProductCategoryAV, 13), true), kOpswatGeneralError);
    EXPECT_TRUE(logged("Unknown method to set the state of Product type :(AV)"));
    EXPECT_TRUE(invokes().empty());

    // An answer without "enabled" fails; one of another type leaves the value.
    waapi(std::string(kMachine) + R"(, "raw": {"1000:11": {}, "1007:11": {"enabled": 1}})");
    EXPECT_EQ(plugin->GetState(product(kProductCategoryAM, 11), &enabled), kOpswatGeneralError);
    EXPECT_TRUE(logged("enabled tag missing in json"));
    enabled = true;
    EXPECT_EQ(plugin->GetState(product(kProductCategoryFW, 11), &enabled), kOpswatSuccess);
    EXPECT_TRUE(enabled);
}

TEST_F(V4PluginTest, SdkResultsMapToStatuses) {
    const std::pair<int, OpswatStatus> table[] = {
        {-37, kOpswatInvalidParameter}, {-36, kOpswatInvalidParameter}, {-21, kOpswatInvalidParameter},
        {-20, kOpswatInvalidParameter}, {-28, kOpswatNotFound},         {-22, kOpswatAccessDenied},
        {-12, kOpswatNoSupport},        {-11, kOpswatNoSupport},        {-6, kOpswatInitError},
        {-5, kOpswatInitError},         {-1, kOpswatGeneralError},      {-99, kOpswatGeneralError},
        {0, kOpswatSuccess},            {3, kOpswatSuccess},
    };
    waapi(kMachine);
    auto plugin = load();
    for (const auto& [rc, status] : table) {
        waapi(std::string(kMachine) + R"(, "errors": {"1003": )" + std::to_string(rc) + "}");
        EXPECT_EQ(plugin->Update(product(kProductCategoryAM, 11)), status) << rc;
        EXPECT_EQ(COpswatV4Plugin::MapSdkResult(rc), status) << rc;
    }
    EXPECT_TRUE(logged("Opswat returned error: -22 and converted to: 6"));

    // No answer text at all is a general error; the empty answer is still given back.
    waapi(std::string(kMachine) + R"(, "nooutput": ["1003"])");
    clear_journal();
    EXPECT_EQ(plugin->Update(product(kProductCategoryAM, 11)), kOpswatGeneralError);
    EXPECT_EQ(journal("free null").size(), 1u);
}

TEST_F(V4PluginTest, PatchesLocationsAndUsbBlocking) {
    waapi(kMachine);
    auto plugin = load();
    std::list<CPatchList> patches;
    ASSERT_EQ(plugin->GetMissingPatches(product(kProductCategoryPM, 12), patches), kOpswatSuccess);
    std::vector<std::pair<std::string, int32_t>> got;
    for (const auto& p : patches) got.emplace_back(p.m_attributes.at("kb_id"), p.m_severity);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int32_t>>{
                       {"KB1", 4}, {"KB2", 1}, {"KB3", 2}, {"KB4", 3}, {"KB5", -1}, {"KB6", 0}}));
    // Text members are kept under their names, others dropped; the severity is no attribute.
    EXPECT_EQ(patches.front().m_attributes, (std::map<std::string, std::string>{{"kb_id", "KB1"}, {"title", "One"}}));

    clear_journal();
    patches.resize(2);
    EXPECT_EQ(plugin->InstallMissingPatches(product(kProductCategoryPM, 12), patches), kOpswatSuccess);
    EXPECT_EQ(invokes().at(0),
              R"({"input":{"method":1014,"signature":12,"patches":[{"kb_id":"KB1","title":"One"},)"
              R"({"kb_id":"KB2","title":"Two"}]}})");

    // A patch that does not read ends the list there.
    waapi(std::string(kMachine) +
          R"(, "raw": {"1013": {"patches": [{"kb_id": "A"}, {"kb_id": 5}, {"kb_id": "C"}]}})");
    patches.clear();
    EXPECT_EQ(plugin->GetMissingPatches(product(kProductCategoryPM, 12), patches), kOpswatGeneralError);
    EXPECT_TRUE(logged("Invalid KBID in json"));
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches.front().m_severity, kPatchSeverityUnknown);

    waapi(kMachine);
    std::map<std::string, int32_t> locations;
    ASSERT_EQ(plugin->GetEncryptedLocations(product(kProductCategoryDE, 13), locations), kOpswatSuccess);
    EXPECT_EQ(locations, (std::map<std::string, int32_t>{
                             {"/", 2}, {"/home", 1}, {"/srv", 3}, {"/var", 0}, {"/opt", 4}}));

    clear_journal();
    // No volume is mounted there: the SDK finds no device to block.
    EXPECT_EQ(plugin->SetUSBBlockStatus("/dev/sdb1", true), kOpswatNotFound);
    EXPECT_EQ(plugin->SetUSBBlockStatus("", false), kOpswatSuccess);
    EXPECT_EQ(invokes(), (std::vector<std::string>{
                             R"({"input":{"method":29010}})",
                             R"({"input":{"method":29015,"enable":true,"path":"/dev/sdb1"}})",
                             R"({"input":{"method":29010}})",
                             R"({"input":{"method":29015,"enable":false}})",
                         }));
    waapi(std::string(kMachine) + R"(, "errors": {"29010": -12})");
    clear_journal();
    EXPECT_EQ(plugin->SetUSBBlockStatus("/dev/sdb1", true), kOpswatNoSupport);
    EXPECT_EQ(invokes().size(), 1u);
}

TEST_F(V4PluginTest, InstalledApplications) {
    waapi(R"("applications": [
      {"signature": 31, "product": {"id": 501, "name": "Editor"}, "vendor": {"id": 5, "name": "Ink"},
       "version": "2.0", "categories": [1, 9, 10, 11, 15, 16], "install_directories": ["/opt/ed", "/usr/ed"],
       "running_processes": [{"process_id": 40, "file_path": "/opt/ed/b"}, {"process_id": 4, "file_path": "/opt/ed/a"}],
       "running": true},
      {"product": {"id": 502, "name": "Unsigned"}, "version": "1"},
      {"signature": 33, "product": {"id": 503, "name": "Editor"}, "version": "2.0"},
      {"signature": 34, "product": {"id": 504}, "version": "3"}
    ])");
    auto plugin = load();
    clear_journal();
    std::set<OpswatApplication> apps;
    ASSERT_EQ(plugin->GetInstalledApplications(apps, true, true), kOpswatSuccess);
    ASSERT_EQ(apps.size(), 2u);  // the unsigned one left out, the second "Editor 2.0" is the first
    const OpswatApplication editor = *std::next(apps.begin());
    EXPECT_EQ(editor.m_productName, "Editor");
    EXPECT_EQ(editor.m_productId, "501");
    EXPECT_EQ(editor.m_vendorName, "Ink");
    EXPECT_EQ(editor.m_signature, 31);
    EXPECT_EQ(editor.m_categories, (std::set<int32_t>{0, 8, 14, 9, 13}));
    EXPECT_EQ(editor.m_installDirectories, (std::vector<std::string>{"/opt/ed", "/usr/ed"}));
    EXPECT_EQ(editor.m_processes,
              (std::set<std::pair<int32_t, std::string>>{{4, "/opt/ed/a"}, {40, "/opt/ed/b"}}));
    // A product without a name still counts; no categories means the last index.
    EXPECT_EQ(apps.begin()->m_productId, "");
    EXPECT_EQ(apps.begin()->m_categories, (std::set<int32_t>{14}));

    apps.clear();
    ASSERT_EQ(plugin->GetInstalledApplications(apps, false, false), kOpswatSuccess);
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(std::next(apps.begin(), 2)->m_signature, -1);
    for (const auto& a : apps) EXPECT_TRUE(a.m_processes.empty());
    EXPECT_EQ(invokes(), (std::vector<std::string>{R"({"input":{"method":100001}})",
                                                   R"({"input":{"method":100001,"running_processes":false}})"}));

    clear_journal();
    bool running = false;
    EXPECT_EQ(plugin->GetRunningState(editor, &running), kOpswatSuccess);
    EXPECT_TRUE(running);
    EXPECT_EQ(plugin->TerminateProcesses(editor), kOpswatSuccess);
    EXPECT_EQ(plugin->UninstallApplication(editor), kOpswatSuccess);
    EXPECT_EQ(invokes(), (std::vector<std::string>{R"({"input":{"method":101,"signature":31}})",
                                                   R"({"input":{"method":103,"signature":31}})",
                                                   R"({"input":{"method":40000,"signature":31,"type":"auto"}})"}));
    EXPECT_EQ(plugin->GetRunningState(*apps.begin(), &running), kOpswatGeneralError);
    EXPECT_TRUE(logged("running key missing in json"));

    const char* bad[] = {
        R"([{"signature": 1}])",
        R"([{"signature": 1, "version": "1", "categories": ["x"]}])",
        R"([{"signature": 1, "version": "1", "install_directories": [1]}])",
        R"([{"signature": 1, "version": "1", "running_processes": [{"process_id": 1}]}])",
        R"(5)",
    };
    for (const char* b : bad) {
        waapi(std::string(R"("raw": {"100001": {"detected_products": )") + b + "}}");
        apps.clear();
        EXPECT_EQ(plugin->GetInstalledApplications(apps, true, false), kOpswatGeneralError) << b;
    }
}

}  // namespace
