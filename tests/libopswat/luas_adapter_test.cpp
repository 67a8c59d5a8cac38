// The assessment-library adapter against the signed stand-in luas.dll, which
// answers from a fixture and journals every call with the records it was
// handed, decoded by its own reader.
#include "libopswat/PostureKBPlugin.h"

#include <memory>

#include "standin_fixture.h"

namespace {

using opswat_test::StandinTest;

const char kMachine[] = R"(
  "version": "2.1.0.7",
  "products": [
    {"id": "L-1", "tp_id": "1001", "category": 3, "vendor_id": "7", "name": "Shield", "vendor_name": "Acme",
     "version": "4.18.2", "signature": 11, "def_version": "1.403.7", "def_date": 1700000000, "enabled": 1},
    {"id": "L-2", "tp_id": "1001", "category": 6, "vendor_id": "7", "name": "Wall", "vendor_name": "Acme",
     "version": "2.0", "enabled": 0},
    {"id": "L-3", "tp_id": "2002", "category": 4, "vendor_id": "8", "name": "Patcher", "vendor_name": "Fixit",
     "version": "7.1", "patches": [{"kb_id": "KB1", "title": "One"}, {"kb_id": "KB2"}]}
  ])";

class LuasAdapterTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        install_luas();
    }
    std::unique_ptr<CPostureKBPlugin> load(int32_t expected = 0) {
        int32_t status = 12345;
        auto adapter = std::make_unique<CPostureKBPlugin>(&status);
        EXPECT_EQ(status, expected);
        return adapter;
    }
    static bool logged64(const std::string& text) { return lktest::logged(QX_LOG_VERBOSE, text); }
};

struct ProductList : std::list<CProduct*> {
    ~ProductList() {
        for (CProduct* p : *this) delete p;
    }
};

CProduct firewall() {
    CProduct p(kProductCategoryFW);
    p.SetProductId("L-2");
    p.SetVendorId("7");
    p.SetProductName("Wall");
    p.SetVendorName("Acme");
    p.SetProductVersion("2.0");
    return p;
}

TEST_F(LuasAdapterTest, LoadsOnlyTheMakersSignedLibrary) {
    luas(std::string(kMachine) + R"(, "logger": "hello from the library")");
    load();
    EXPECT_EQ(journal("InitializeLogger").size(), 1u);
    // The library logs through the program's own logger.
    EXPECT_TRUE(logged64("hello from the library"));

    for (const char* signer : {"none", "vendor", "expired"}) {
        clear_journal();
        install_luas(signer);
        load(kLuasAdapterFailed);
        EXPECT_TRUE(logged64("LUAS: failed to load binary")) << signer;
        EXPECT_EQ(lktest::read_file(journal_), "") << signer;
    }
    remove_luas();
    load(kLuasAdapterFailed);

    install_luas();
    luas(std::string(kMachine) + R"(, "logger_result": 3)");
    load(0);
    EXPECT_TRUE(logged64("LUAS: Failed to initialize KB logger"));
}

TEST_F(LuasAdapterTest, ProductsArriveAsRecords) {
    luas(kMachine);
    auto adapter = load();
    ProductList products;
    products.push_back(nullptr);  // what the list held is dropped
    ASSERT_EQ(adapter->GetAllProducts(products, kProductCategoryNone), 0);
    ASSERT_EQ(products.size(), 3u);
    auto* am = dynamic_cast<CAntiMalwareProduct*>(products.front());
    ASSERT_NE(am, nullptr);
    EXPECT_EQ(am->ProductId(), "L-1");
    EXPECT_EQ(am->Signature(), 11);
    EXPECT_EQ(am->DefinitionVersion(), "1.403.7");
    EXPECT_EQ(am->DefinitionDate(), 1700000000);
    CProduct* fw = *std::next(products.begin());
    EXPECT_EQ(dynamic_cast<CAntiMalwareProduct*>(fw), nullptr);
    EXPECT_EQ(fw->Category(), kProductCategoryFW);
    EXPECT_EQ(fw->ProductName(), "Wall");
    EXPECT_EQ(fw->Signature(), -1);
    EXPECT_EQ(journal("GetAllProducts"), std::vector<std::string>{"0"});
    EXPECT_EQ(journal("ReleaseMem"), std::vector<std::string>{"3"});

    // A record of another kind ends the walk; what came before is kept.
    luas(std::string(kMachine) + R"(, "bad_record": 1)");
    clear_journal();
    ProductList some;
    ASSERT_EQ(adapter->GetAllProducts(some, kProductCategoryNone), 0);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_TRUE(logged64("LUAS: Failed to deserialize product"));
    EXPECT_EQ(journal("ReleaseMem"), std::vector<std::string>{"3"});
    luas(std::string(kMachine) + R"(, "bad_record": 0)");
    ProductList none;
    ASSERT_EQ(adapter->GetAllProducts(none, kProductCategoryNone), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(logged64("LUAS: Failed to deserialize product"));

    // The library's failure comes back as it is, and its array is given back.
    luas(std::string(kMachine) + R"(, "errors": {"GetAllProducts": -5})");
    clear_journal();
    ProductList failed;
    EXPECT_EQ(adapter->GetAllProducts(failed, kProductCategoryFW), -5);
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(logged64("LUAS: Failed to get products"));
    EXPECT_EQ(journal("GetAllProducts"), std::vector<std::string>{"6"});
    EXPECT_EQ(journal("ReleaseMem"), std::vector<std::string>{"1"});
}

TEST_F(LuasAdapterTest, TextsAreAskedAgainWithTheSizeTheLibraryWants) {
    luas(kMachine);
    auto adapter = load();
    std::string text;
    EXPECT_EQ(adapter->GetVersion(text), 0);
    EXPECT_EQ(text, "2.1.0.7");
    EXPECT_EQ(adapter->GetId(1, "L-3", text), 0);
    EXPECT_EQ(text, "2002");
    EXPECT_EQ(journal("GetLUASVersion"), std::vector<std::string>{"10"});
    EXPECT_EQ(journal("GetID"), std::vector<std::string>{"L-3 1 10"});

    const std::string long_version = "2.1.0.7-build-20240115-rc";  // 25 characters
    std::string machine = kMachine;
    machine.replace(machine.find("2.1.0.7"), 7, long_version);
    luas(machine);
    clear_journal();
    EXPECT_EQ(adapter->GetVersion(text), 0);
    EXPECT_EQ(text, long_version);
    EXPECT_EQ(journal("GetLUASVersion"), (std::vector<std::string>{"10", "26"}));

    // Still too small after the retry: the library's answer as it is.
    luas(std::string(kMachine) + R"(, "always_small": 1)");
    clear_journal();
    text = "kept";
    EXPECT_EQ(adapter->GetVersion(text), kLuasBufferTooSmall);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(journal("GetLUASVersion"), (std::vector<std::string>{"10", "18"}));
    EXPECT_TRUE(logged64("LUAS: Failed to invoke GetLUASVersion"));
    EXPECT_EQ(adapter->GetId(1, "L-1", text), kLuasBufferTooSmall);

    luas(kMachine);
    EXPECT_EQ(adapter->GetId(1, "L-9", text), -2);
    EXPECT_TRUE(logged64("LUAS: Failed to invoke GetId"));
}

TEST_F(LuasAdapterTest, ProductsArePassedAsTheirRecords) {
    luas(kMachine);
    auto adapter = load();
    clear_journal();
    bool enabled = true;
    EXPECT_EQ(adapter->GetState(firewall(), &enabled), 0);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(adapter->SetState(firewall(), true), 0);
    CAntiMalwareProduct am;
    am.SetProductId("L-1");
    am.SetProductVersion("4.18.2");
    am.SetDefinitionVersion("1.4");
    am.SetDefinitionDate(-3);
    EXPECT_EQ(adapter->GetState(am, &enabled), 0);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(adapter->Update(am), 0);
    const std::string wall = "v=1 cat=6 id=L-2 vendor_id=7 name=Wall vendor_name=Acme version=2.0 sig=-1";
    const std::string shield = "v=1 cat=3 id=L-1 vendor_id= name= vendor_name= version=4.18.2 sig=-1 "
                               "def_version=1.4 def_date=-3";
    EXPECT_EQ(journal("GetState"), (std::vector<std::string>{wall, shield}));
    EXPECT_EQ(journal("SetState"), std::vector<std::string>{wall + " enable=1"});
    EXPECT_EQ(journal("Update"), std::vector<std::string>{shield});

    luas(std::string(kMachine) + R"(, "errors": {"GetState": -7, "SetState": -8, "Update": -9})");
    EXPECT_EQ(adapter->GetState(firewall(), &enabled), -7);
    EXPECT_EQ(adapter->SetState(firewall(), false), -8);
    EXPECT_EQ(adapter->Update(am), -9);
    EXPECT_TRUE(logged64("LUAS: Failed to invoke GetState"));
    EXPECT_TRUE(logged64("LUAS: Failed to invoke SetState"));
    EXPECT_TRUE(logged64("LUAS: Failed to invoke remediation"));
}

TEST_F(LuasAdapterTest, PatchesBothWays) {
    luas(kMachine);
    auto adapter = load();
    CProduct pm(kProductCategoryPM);
    pm.SetProductId("L-3");
    std::list<CPatchList> patches(1);
    ASSERT_EQ(adapter->GetMissingPatches(pm, patches), 0);
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches.front().m_attributes, (std::map<std::string, std::string>{{"kb_id", "KB1"}, {"title", "One"}}));
    EXPECT_EQ(patches.front().m_severity, kPatchSeverityUnknown);
    EXPECT_TRUE(logged64("LUAS: Discovered 2 patches"));
    EXPECT_EQ(journal("ReleaseMem"), std::vector<std::string>{"2"});

    clear_journal();
    EXPECT_EQ(adapter->InstallMissingPatches(pm, patches), 0);
    EXPECT_EQ(adapter->InstallMissingPatches(pm, {}), 0);
    const std::string product = "v=1 cat=4 id=L-3 vendor_id= name= vendor_name= version= sig=-1";
    EXPECT_EQ(journal("InstallMissingPatches"),
              (std::vector<std::string>{product + " count=2 {kb_id=KB1,title=One} {kb_id=KB2}", product + " count=0"}));

    luas(std::string(kMachine) + R"(, "errors": {"GetMissingPatches": -4, "InstallMissingPatches": -6})");
    EXPECT_EQ(adapter->GetMissingPatches(pm, patches), -4);
    EXPECT_TRUE(patches.empty());
    EXPECT_TRUE(logged64("LUAS: Failed to get patches"));
    EXPECT_EQ(adapter->InstallMissingPatches(pm, {}), -6);
    EXPECT_TRUE(logged64("LUAS: Failed to install patches"));
}

TEST_F(LuasAdapterTest, ALibraryWithoutThePatchOperations) {
    install_luas("built", "nopatch");
    luas(kMachine);
    auto adapter = load(0);
    EXPECT_TRUE(logged64("LUAS: failed to get GetMissingPatches address"));
    EXPECT_TRUE(logged64("LUAS: failed to get InstallMissingPatches address"));
    clear_journal();
    CProduct pm(kProductCategoryPM);
    std::list<CPatchList> patches;
    EXPECT_EQ(adapter->GetMissingPatches(pm, patches), kLuasNotSupported);
    EXPECT_EQ(adapter->InstallMissingPatches(pm, patches), kLuasNotSupported);
    EXPECT_TRUE(logged64("LUAS: Method Not supported"));
    EXPECT_EQ(lktest::read_file(journal_), "");
    std::string version;
    EXPECT_EQ(adapter->GetVersion(version), 0);  // the rest still works
}

}  // namespace
