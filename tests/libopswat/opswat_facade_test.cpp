// The security product facade over the signed stand-ins of both SDK
// generations and of the assessment library, in a throw-away machine root
// with its compliance-module manifest, settings and signed JSON settings. The
// facade is a process-wide singleton (and its KB list is read once per
// process), so every case runs in a child process of its own.
#include "libopswat/Opswat.h"

#include <sys/stat.h>

#include <functional>
#include <sstream>

#include "libcommon/qx_path.h"
#include "libtavcommon/JsonFileHandler.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "module/Module.h"
#include "standin_fixture.h"
#include "support/openssl_cli.h"

namespace {

using opswat_test::StandinTest;

const char kMachine[] = R"(
  "sdk_version": "4.3.2500.0",
  "products": [
    {"signature": 11, "id": 1001, "name": "Shield", "vendor_id": 7, "vendor_name": "Acme",
     "categories": [5, 7], "version": "4.18.2", "enabled": true,
     "definitions": [{"type": "antivirus", "version": "1.2", "source_time": "100"}]},
    {"signature": 13, "id": 1003, "name": "Wall", "vendor_id": 7, "vendor_name": "Acme",
     "categories": [7], "version": "2.0", "enabled": false},
    {"signature": 12, "id": 2002, "name": "Patcher", "vendor_id": 8, "vendor_name": "Fixit",
     "categories": [12], "version": "7.1", "enabled": true,
     "patches": [{"kb_id": "KB1", "severity": "odd", "title": "One"},
                 {"kb_id": "KB2", "severity": "low", "title": "Two"},
                 {"kb_id": "KB9", "title": "Nine"}]},
    {"signature": 14, "id": 3003, "name": "Vault", "vendor_id": 9, "vendor_name": "Lock",
     "categories": [3], "version": "1.0", "locations": [{"path": "/", "state": "encrypted"}]}
  ],
  "applications": [
    {"signature": 31, "product": {"id": 501, "name": "Editor"}, "vendor": {"id": 5, "name": "Ink"},
     "version": "2.0", "categories": [1, 9]},
    {"signature": 32, "product": {"id": 501, "name": "Editor"}, "vendor": {"id": 5, "name": "Ink"},
     "version": "3.0"},
    {"signature": 33, "product": {"id": 502, "name": "Game"}, "version": "1.0", "categories": [12]}
  ])";

// The library knows the anti-malware product, the firewall and the patch agent.
const char kLuas[] = R"(
  "version": "2.1.0.7",
  "products": [
    {"id": "L-1", "tp_id": "1001", "category": 3, "vendor_id": "7", "name": "Shield", "vendor_name": "Acme",
     "version": "4.18.2", "def_version": "1.2", "def_date": 100},
    {"id": "L-2", "tp_id": "1003", "category": 6, "vendor_id": "7", "name": "Wall", "vendor_name": "Acme",
     "version": "2.0", "enabled": 1},
    {"id": "L-3", "tp_id": "2002", "category": 4, "vendor_id": "8", "name": "Patcher", "vendor_name": "Fixit",
     "version": "7.1", "patches": [{"kb_id": "KB1"}, {"kb_id": "KB3"}]},
    {"id": "L-4", "tp_id": "", "category": 5, "name": "Unknown to the SDK", "version": "1"}
  ])";

class FacadeTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        install_waapi();
        install_oesis();
        install_luas();
        waapi(kMachine);
        oesis("");
        luas(kLuas);
        manifest("4.3.1");
        settings("");
    }

    // The anti-malware layer's signed settings, accepted as the policy's
    // check would accept them: the crypto library installed and the
    // signature, made by openssl, verified against the PublicKey setting.
    std::string accept_signed_json(const std::string& document) const {
        std::string signature = signed_json(document, "<ASMode>1</ASMode>");
        if (signature.empty()) return "openssl failed";
        if (qx_path_init("Ostrel Lumeno Orbis", QX_PATH_MODE_PREDEPLOYED) != 0) return "no path tree";
        if (JsonFileHandler::GetInstance()->SignVerify(signature) != 0) return "not accepted";
        return "";
    }

    size_t detections() const { return opswat_test::count_lines(journal_, "invoke {\"input\":{\"method\":0,"); }
    size_t luas_calls(const std::string& name) const { return journal(name).size(); }
};

TEST_F(FacadeTest, ThePlugInFollowsTheComplianceModule) {
    in_child([&] {
        REQUIRE(COpswat::GetInstance() != nullptr);
        REQUIRE(COpswat::GetInstance() == COpswat::GetInstance());
        std::string version;
        REQUIRE(COpswat::GetInstance()->GetVersion(version) == kOpswatSuccess);
        REQUIRE(version == "4.3.2500.0");
        REQUIRE(journal("setup").size() == 1);
        REQUIRE(journal("init").empty());
        return std::string();
    });
    manifest("3.6");
    in_child([&] {
        COpswat* facade = COpswat::GetInstance();
        REQUIRE(facade != nullptr);
        REQUIRE(journal("init").size() == 1);
        std::string version;
        REQUIRE(facade->GetVersion(version) == kOpswatNoSupport);
        return std::string();
    });
    for (const char* version : {"5.0", "", "4", "34.1"}) {
        manifest(version);
        in_child([&] {
            REQUIRE(COpswat::GetInstance() == nullptr);
            REQUIRE(lktest::logged(QX_LOG_ERROR, "Failed to create plugin instance. Error: Not Found"));
            // Tried afresh on the next call.
            manifest("4.0.9");
            REQUIRE(COpswat::GetInstance() != nullptr);
            return std::string();
        });
    }
    // A plug-in that does not load is no facade either.
    manifest("4.3.1");
    install_waapi("maker");
    in_child([&] {
        REQUIRE(COpswat::GetInstance() == nullptr);
        REQUIRE(lktest::logged(QX_LOG_ERROR, "Failed to create plugin instance. Error: General Error"));
        return std::string();
    });
}

TEST_F(FacadeTest, TheAssessmentLibraryOnlyWhenConfiguredAndLoadable) {
    struct Case {
        const char* mode;
        bool installed;
        bool used;
    } cases[] = {{"1", true, false}, {"0", true, false}, {"2", true, true}, {"3", true, true}, {"3", false, false}};
    for (const auto& c : cases) {
        settings(std::string("<ASMode>") + c.mode + "</ASMode>");
        if (c.installed)
            install_luas();
        else
            remove_luas();
        clear_journal();
        in_child([&] {
            REQUIRE(COpswat::GetInstance() != nullptr);
            REQUIRE(journal("InitializeLogger").size() == (c.used ? 1u : 0u));
            if (c.used) {
                REQUIRE(lktest::logged(QX_LOG_VERBOSE, "LUAS started"));
                REQUIRE(journal("GetLUASVersion").size() == 1);
            }
            if (!c.installed) REQUIRE(lktest::logged(QX_LOG_VERBOSE, "Failed to construct LUAS"));
            return std::string();
        });
    }
    // No setting at all means 3.
    std::filesystem::remove(product_dir() + "/Kova Posture/KovaPostureCFG.xml");
    install_luas();
    clear_journal();
    in_child([&] {
        REQUIRE(COpswat::GetInstance() != nullptr);
        REQUIRE(journal("InitializeLogger").size() == 1);
        return std::string();
    });
}

TEST_F(FacadeTest, TheQuixenApplicationHasTheNewerSdkAndNoAssessmentLibrary) {
    settings("<ASMode>3</ASMode>");
    in_child([&] {
        REQUIRE(qx_path_init("Ostrel Quixen", QX_PATH_MODE_UNSET) == 0);
        REQUIRE(qx_is_quixen_app());
        // Its SDK lives in its own library folder.
        char lib[QX_PATH_MAX];
        REQUIRE(qx_path_get_lib_dir(lib, sizeof lib) == 0);
        opswat_test::install_standin("libwaapi.dll", std::string(lib) + "/libwaapi.dll");
        manifest("3.6");  // not asked
        COpswat* facade = COpswat::GetInstance();
        REQUIRE(facade != nullptr);
        REQUIRE(journal("InitializeLogger").empty());
        REQUIRE(journal("init").empty());
        g_reloadOpswatProducts = true;
        facade->FindAllProds(kProductCategoryNone);
        auto requests = invokes();
        REQUIRE(!requests.empty());
        REQUIRE(requests[0] == R"({"input":{"method":0,"categories":[5,7]}})");
        return std::string();
    });
}

TEST_F(FacadeTest, ProductsAreCachedUntilTheEngineAsksForAReload) {
    settings("<ASMode>1</ASMode>");
    in_child([&] {
        COpswat* facade = COpswat::GetInstance();
        REQUIRE(facade != nullptr);
        // No flag yet: the empty cache as it is, and no question to the SDK.
        REQUIRE(facade->FindAllProds(kProductCategoryNone).empty());
        REQUIRE(detections() == 0);

        g_reloadOpswatProducts = true;
        std::list<CProduct*>& all = facade->FindAllProds(kProductCategoryNone);
        REQUIRE(!g_reloadOpswatProducts);
        REQUIRE(detections() == 1);
        REQUIRE(all.size() == 5);
        REQUIRE(&facade->FindAllProds(kProductCategoryNone) == &all);
        REQUIRE(facade->FindAllProds(kProductCategoryAM).size() == 1);
        REQUIRE(facade->FindAllProds(kProductCategoryFW).size() == 2);  // "Shield" is both
        REQUIRE(facade->FindAllProds(kProductCategoryPM).size() == 1);
        REQUIRE(facade->FindAllProds(kProductCategoryDE).size() == 1);
        REQUIRE(facade->FindAllProds(kProductCategoryAV).empty());
        REQUIRE(detections() == 1);

        CProduct* shield_fw = facade->FindProdByID("1001", kProductCategoryFW);
        REQUIRE(shield_fw != nullptr && shield_fw->Category() == kProductCategoryFW);
        REQUIRE(facade->FindProdByID("1001", kProductCategoryAM) != shield_fw);
        REQUIRE(facade->FindProdByID("100", kProductCategoryFW) == nullptr);
        REQUIRE(facade->FindProdByName("Wall", kProductCategoryFW)->ProductId() == "1003");
        REQUIRE(facade->FindProdByName("wall", kProductCategoryFW) == nullptr);
        std::list<CProduct*> found;
        facade->FindProdByVendorId(found, "7", kProductCategoryFW);
        REQUIRE(found.size() == 2 && found.front() == shield_fw);
        facade->FindProdByVendorName(found, "Lock", kProductCategoryNone);
        REQUIRE(found.size() == 3 && found.back()->ProductName() == "Vault");

        // A reload that fails leaves every list empty until the next one.
        waapi(std::string(kMachine) + R"(, "errors": {"0": -1})");
        g_reloadOpswatProducts = true;
        REQUIRE(facade->FindAllProds(kProductCategoryNone).empty());
        REQUIRE(facade->FindAllProds(kProductCategoryFW).empty());
        REQUIRE(lktest::logged(QX_LOG_ERROR, "Unable to get products installed on the system. Error : <General Error>"));
        REQUIRE(!g_reloadOpswatProducts);
        waapi(kMachine);
        g_reloadOpswatProducts = true;
        REQUIRE(facade->FindAllProds(kProductCategoryPM).size() == 1);
        return std::string();
    });
}

TEST_F(FacadeTest, PatchSeveritiesComeFromTheSignedKbList) {
    in_child([&] {
        std::string failure = accept_signed_json(R"({"KB_list": {"KB1": {"Sev": 4}, "KB2": {"Sev": 1},
            "KB3": {"Sev": "high"}, "KB4": 7, "KB5": {"Level": 2}}})");
        if (!failure.empty()) return failure;
        COpswat* facade = COpswat::GetInstance();
        REQUIRE(facade != nullptr);
        g_reloadOpswatProducts = true;
        CProduct* pm = facade->FindProdByID("2002", kProductCategoryPM);
        REQUIRE(pm != nullptr);
        // KB1 arrives without a severity of its own and is critical by the list;
        // KB9 is in no list: unknown, and gone from a minimum of 1.
        REQUIRE(facade->ArePatchesUpToDate(*pm, kPatchSeverityCritical) == kOpswatNotFound);
        REQUIRE(lktest::logged(QX_LOG_DEBUG, "Found severity for kb_id = KB1, severity = Critical"));
        REQUIRE(lktest::logged(QX_LOG_WARN, "Error in getting severity of KB id KB9 . Status : <General Error>"));
        REQUIRE(lktest::logged(QX_LOG_WARN, "Severity type of KB3 is not a cJSON Number"));
        REQUIRE(lktest::logged(QX_LOG_WARN, "pChildItem type of KB4 is not a cJSON Object"));
        REQUIRE(lktest::logged(QX_LOG_WARN, "severity of KB5 is NULL"));

        // Only KB9 and KB2 (low) left: nothing of importance is missing.
        waapi(std::string(kMachine) + R"(, "raw": {"1013": {"patches": [{"kb_id": "KB9", "severity": "unknown"},
            {"kb_id": "KB2", "severity": "low"}]}})");
        REQUIRE(facade->ArePatchesUpToDate(*pm, kPatchSeverityModerate) == kOpswatSuccess);
        REQUIRE(facade->ArePatchesUpToDate(*pm, kPatchSeverityLow) == kOpswatNotFound);
        // A minimum of -1 keeps every patch.
        waapi(std::string(kMachine) + R"(, "raw": {"1013": {"patches": [{"kb_id": "KB9", "severity": "not_available"}]}})");
        REQUIRE(facade->ArePatchesUpToDate(*pm, kPatchSeverityNotFound) == kOpswatNotFound);
        REQUIRE(facade->ArePatchesUpToDate(*pm, kPatchSeverityLow) == kOpswatSuccess);
        waapi(std::string(kMachine) + R"(, "raw": {"1013": {"patches": []}})");
        REQUIRE(facade->ArePatchesUpToDate(*pm, kPatchSeverityNotFound) == kOpswatSuccess);

        // Only the chosen patches go to be installed.
        waapi(kMachine);
        clear_journal();
        REQUIRE(facade->InstallMissingPatches(*pm, kPatchSeverityImportant) == kOpswatSuccess);
        auto requests = invokes();
        REQUIRE(requests.size() == 2);
        REQUIRE(requests[1] == R"({"input":{"method":1014,"signature":12,"patches":[{"kb_id":"KB1","title":"One"}]}})");

        waapi(std::string(kMachine) + R"(, "errors": {"1013": -22})");
        REQUIRE(facade->ArePatchesUpToDate(*pm, kPatchSeverityLow) == kOpswatAccessDenied);
        REQUIRE(facade->InstallMissingPatches(*pm, kPatchSeverityLow) == kOpswatAccessDenied);
        REQUIRE(lktest::logged(QX_LOG_ERROR,
                               "Error in getting missing patches for product Patcher. Status : <Access Denied>"));
        return std::string();
    });
    // Without an accepted file there is no list: every severity unknown.
    settings("<ASMode>1</ASMode>");
    waapi(kMachine);
    in_child([&] {
        COpswat* facade = COpswat::GetInstance();
        g_reloadOpswatProducts = true;
        CProduct* pm = facade->FindProdByID("2002", kProductCategoryPM);
        REQUIRE(pm != nullptr);
        REQUIRE(facade->ArePatchesUpToDate(*pm, kPatchSeverityModerate) == kOpswatSuccess);
        REQUIRE(lktest::logged(QX_LOG_ERROR, "KB_list not found in JSON file."));
        return std::string();
    });
}

TEST_F(FacadeTest, RemediationsTryTheAssessmentLibraryFirst) {
    settings("<ASMode>3</ASMode>");
    in_child([&] {
        COpswat* facade = COpswat::GetInstance();
        REQUIRE(facade != nullptr);
        g_reloadOpswatProducts = true;
        CProduct* am = facade->FindProdByID("1001", kProductCategoryAM);
        CProduct* wall = facade->FindProdByID("1003", kProductCategoryFW);
        CProduct* shield_fw = facade->FindProdByID("1001", kProductCategoryFW);
        CProduct* pm = facade->FindProdByID("2002", kProductCategoryPM);
        REQUIRE(am && wall && shield_fw && pm);
        clear_journal();

        REQUIRE(facade->Update(*am) == kOpswatSuccessLuas);
        REQUIRE(facade->SetState(*wall, true) == kOpswatSuccessLuas);
        REQUIRE(facade->InstallMissingPatches(*pm, kPatchSeverityLow) == kOpswatSuccessLuas);
        REQUIRE(journal("Update").size() == 1);
        REQUIRE(journal("SetState") == std::vector<std::string>{
                    "v=1 cat=6 id=L-2 vendor_id=7 name=Wall vendor_name=Acme version=2.0 sig=-1 enable=1"});
        // The library gets the patches the SDK reported, filtered.
        auto install = journal("InstallMissingPatches");
        REQUIRE(install.size() == 1);
        REQUIRE(install[0].find("count=1 {kb_id=KB2,title=Two}") != std::string::npos);
        for (const auto& r : invokes()) REQUIRE(r.find("\"method\":1003") == std::string::npos);
        REQUIRE(lktest::logged(QX_LOG_VERBOSE, "LUAS: Update with LUAS is successful"));

        // A product the library files under another category goes to the SDK.
        REQUIRE(facade->SetState(*shield_fw, true) == kOpswatSuccess);
        REQUIRE(journal("SetState").size() == 1);

        // The library failing: the SDK's answer counts.
        luas(std::string(kLuas) + R"(, "errors": {"SetState": -3, "Update": -4})");
        waapi(std::string(kMachine) + R"(, "errors": {"1015": -22})");
        REQUIRE(facade->SetState(*wall, false) == kOpswatAccessDenied);
        REQUIRE(facade->Update(*am) == kOpswatSuccess);
        REQUIRE(lktest::logged(QX_LOG_VERBOSE, "LUAS: SetState with LUAS failed, retry with TP"));
        REQUIRE(lktest::logged(QX_LOG_VERBOSE, "LUAS: Update with LUAS failed, retry with TP"));

        // With the library's mode switched off, the SDK alone.
        luas(kLuas);
        luas_mode("ASMode=0");
        clear_journal();
        REQUIRE(facade->Update(*am) == kOpswatSuccess);
        REQUIRE(facade->SetState(*wall, true) == kOpswatAccessDenied);
        REQUIRE(journal("Update").empty());
        REQUIRE(journal("SetState").empty());
        luas_mode("ASMode=3");
        REQUIRE(facade->Update(*am) == kOpswatSuccessLuas);
        return std::string();
    });
}

TEST_F(FacadeTest, TheAssessmentLibrarysAnswersGoToTheStatistics) {
    settings("<ASMode>3</ASMode>");
    lktest::LukovaRoot& root = root_;
    root.mkdirs("/var/lib/Ostrel/Ostrel Lumeno Orbis/Feedwell/moduledata");
    const std::string folder = product_dir() + "/Feedwell/moduledata";
    in_child([&] {
        opswat_test::UsageRecorder agent;
        COpswat* facade = COpswat::GetInstance();
        REQUIRE(facade != nullptr);

        // Discovery: compared once per reload, sent to the agent.
        g_reloadOpswatProducts = true;
        facade->FindAllProds(kProductCategoryNone);
        auto sent = agent.take();
        REQUIRE(sent.size() == 1);
        REQUIRE(sent[0].strFilename == folder + "/LUASPhoneHome.cef");
        REQUIRE(sent[0].strData.find("5:Matchd15:FindAllProductsd5:Counti1e") != std::string::npos);
        REQUIRE(sent[0].strData.find("4:LUASd15:FindAllProductsd5:Counti1ee") != std::string::npos);  // L-4
        REQUIRE(journal("GetID").size() == 4);
        facade->FindAllProds(kProductCategoryNone);
        REQUIRE(agent.take().empty());

        // The state of a firewall both know: the SDK's answer is the result.
        CProduct* wall = facade->FindProdByID("1003", kProductCategoryFW);
        bool enabled = true;
        REQUIRE(facade->GetState(*wall, &enabled) == kOpswatSuccess);
        REQUIRE(!enabled);
        REQUIRE(lktest::logged(QX_LOG_VERBOSE, "LUAS: Product <Wall>  - state<true>"));
        sent = agent.take();
        REQUIRE(sent.size() == 1);
        REQUIRE(sent[0].strData.find("8:Mismatchd8:GetStated5:Counti1e") != std::string::npos);
        CProduct* am = facade->FindProdByID("1001", kProductCategoryAM);
        REQUIRE(facade->GetState(*am, &enabled) == kOpswatSuccess);  // no firewall: no comparison
        REQUIRE(agent.take().empty());

        // Missing patches: compared, and written by this process.
        CProduct* pm = facade->FindProdByID("2002", kProductCategoryPM);
        REQUIRE(facade->ArePatchesUpToDate(*pm, kPatchSeverityNotFound) == kOpswatNotFound);
        REQUIRE(agent.take().empty());
        std::string file = lktest::read_file(folder + "/LUASPhoneHome.cef");
        REQUIRE(file.find("8:Mismatchd17:GetMissingPatchesd5:Counti1e") != std::string::npos);
        REQUIRE(lktest::logged(QX_LOG_VERBOSE,
                               "LUAS: LUAS Patches info: [Count of LUAS Patches: 2\nKB1: Unknown\nKB3: Unknown]"));
        REQUIRE(lktest::logged(QX_LOG_VERBOSE, "LUAS: TP Patches info: [Count of TP Patches: 3\nKB1: Unknown\n"
                                               "KB2: Low\nKB9: Unknown]"));

        // Remediations the library carried out, and ones that failed their check.
        REQUIRE(facade->Update(*am) == kOpswatSuccessLuas);
        sent = agent.take();
        REQUIRE(sent.size() == 1);
        REQUIRE(sent[0].strFilename == folder + "/elLUASPhoneHome.cef");
        REQUIRE(sent[0].strData.find("9:DefUpdated17:Api-Success-Counti1e12:Remed-Status11:API-Success") !=
                std::string::npos);
        facade->ReportRemedDataToPhoneHome({wall, facade->FindProdByID("3003", kProductCategoryDE)});
        sent = agent.take();
        REQUIRE(sent.size() == 1);
        REQUIRE(sent[0].strData.find("21:Firewall-State-Changed12:Remed-Status12:Check-Failed") != std::string::npos);
        return std::string();
    });
}

TEST_F(FacadeTest, ApplicationsAndForwardedOperations) {
    settings("<ASMode>1</ASMode>");
    in_child([&] {
        COpswat* facade = COpswat::GetInstance();
        REQUIRE(facade != nullptr);
        std::list<OpswatApplication> apps;
        // No flag yet: the empty cache.
        REQUIRE(facade->GetApplicationsByProdID(apps, "501") == kOpswatSuccess);
        REQUIRE(apps.empty());
        REQUIRE(lktest::logged(QX_LOG_INFO, "Application with product id 501 not found"));

        // A failed reload keeps the flag for the next call.
        waapi(std::string(kMachine) + R"(, "errors": {"100001": -1})");
        g_reloadOpswatApplications = true;
        REQUIRE(facade->GetApplicationsByProdID(apps, "501") == kOpswatGeneralError);
        REQUIRE(g_reloadOpswatApplications);
        waapi(kMachine);
        clear_journal();
        REQUIRE(facade->GetApplicationsByProdID(apps, "501") == kOpswatSuccess);
        REQUIRE(!g_reloadOpswatApplications);
        REQUIRE(apps.size() == 2);
        REQUIRE(apps.front().m_version == "2.0" && apps.back().m_version == "3.0");
        REQUIRE(invokes() == std::vector<std::string>{R"({"input":{"method":100001}})"});
        REQUIRE(facade->GetApplicationsByProdID(apps, "502") == kOpswatSuccess);
        REQUIRE(apps.size() == 3);
        REQUIRE(invokes().size() == 1);

        // A category filter keeps applications of those categories, each
        // with only those categories.
        std::set<OpswatApplication> some;
        REQUIRE(facade->GetInstalledApplications(some, false, {0, 10}, false) == kOpswatSuccess);
        REQUIRE(some.size() == 2);
        REQUIRE(some.begin()->m_productName == "Editor" && some.begin()->m_categories == std::set<int32_t>{0});
        REQUIRE(std::next(some.begin())->m_productName == "Game");
        REQUIRE(std::next(some.begin())->m_categories == std::set<int32_t>{10});
        std::set<OpswatApplication> every;
        REQUIRE(facade->GetInstalledApplications(every, false, {}, true) == kOpswatSuccess);
        REQUIRE(every.size() == 3);

        clear_journal();
        const OpswatApplication editor = apps.front();
        bool running = true;
        REQUIRE(facade->GetRunningState(editor, &running) == kOpswatGeneralError);  // no state known
        REQUIRE(facade->TerminateProcesses(editor) == kOpswatSuccess);
        REQUIRE(facade->UninstallApplication(editor) == kOpswatSuccess);
        REQUIRE(facade->SetUSBBlockStatus("/dev/sdc") == kOpswatNotFound);  // no volume mounted there
        g_reloadOpswatProducts = true;
        CProduct* vault = facade->FindProdByID("3003", kProductCategoryDE);
        REQUIRE(vault != nullptr);
        std::map<std::string, int32_t> states = {{"stale", 1}};
        REQUIRE(facade->GetEncryptionStates(*vault, states) == kOpswatSuccess);
        REQUIRE(states == (std::map<std::string, int32_t>{{"/", kEncryptionEncrypted}}));
        REQUIRE(facade->ActivateGUI(*vault) == kOpswatSuccess);
        auto requests = invokes();
        REQUIRE(requests.size() > 5 && requests.back() == R"({"input":{"method":102,"signature":14}})");
        REQUIRE(requests[4] == R"({"input":{"method":29015,"enable":true,"path":"/dev/sdc"}})");
        waapi(std::string(kMachine) + R"(, "errors": {"1009": -11})");
        REQUIRE(facade->GetEncryptionStates(*vault, states) == kOpswatNoSupport);
        REQUIRE(states.empty());
        REQUIRE(lktest::logged(QX_LOG_ERROR, "Failed to get encryption state for product Vault. Error: No Support"));
        return std::string();
    });
}

TEST(FacadeStatusText, EveryStatusHasItsText) {
    lktest::capture_log();
    const char* texts[] = {"Success",
                           "General Error",
                           "Not Found",
                           "Error mapping error code to string.",
                           "Initialization Error",
                           "Invalid Parameter Error",
                           "Access Denied",
                           "No Support",
                           "Success with LUAS"};
    for (uint32_t s = 0; s <= 8; ++s) EXPECT_STREQ(COpswat::OpswatStatus2Str(s), texts[s]) << s;
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "Incorrect status value (3)"));
    EXPECT_STREQ(COpswat::OpswatStatus2Str(9), "Error mapping error code to string.");
    qx_log_free();
}

}  // namespace
