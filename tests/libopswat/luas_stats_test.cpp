// The usage statistics of the assessment library against the SDK: records
// are built in the real usage-data folder, handed to the agent as its message
// (and written by the agent's own writer) or written directly, and every file
// is read back by an independent strict bencode reader in Python.
#include "libopswat/LuAsStats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "PhoneHome/PhoneHomeUtils.h"
#include "libtavcommon/AgentUtils.h"
#include "messages/tav_msg_types.h"
#include "messages/tav_payloads.h"
#include "module/GlobalUtil.h"
#include "module/Module.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace {

// Stands in the agent's slot and keeps what reaches it.
class AgentRecorder : public Module {
public:
    int initialize() override { return 0; }
    int uninitialize() override { return 0; }
    int handleMessage() override { return 0; }
    std::vector<TavMsg> take() {
        std::vector<TavMsg> out;
        TavMsg m;
        while (nextMessage(&m)) out.push_back(m);
        return out;
    }
};

template <typename P>
std::unique_ptr<P> make(ProductCategory category, const std::string& id, const std::string& vendor,
                        const std::string& name, const std::string& version) {
    auto p = std::make_unique<P>(category);
    p->SetProductId(id);
    p->SetVendorId(vendor);
    p->SetProductName(name);
    p->SetProductVersion(version);
    return p;
}

std::unique_ptr<CAntiMalwareProduct> am(const std::string& id, const std::string& vendor, const std::string& name,
                                        const std::string& version, const std::string& def, int64_t date) {
    auto p = make<CAntiMalwareProduct>(kProductCategoryAM, id, vendor, name, version);
    p->SetDefinitionVersion(def);
    p->SetDefinitionDate(date);
    return p;
}

CPatchList patch(const std::string& kb) {
    CPatchList p;
    p.m_attributes["kb_id"] = kb;
    return p;
}

class LuasStatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        lktest::capture_log();
        root_.mkdirs("/var/lib/Ostrel/Ostrel Lumeno Orbis/Feedwell/moduledata");
        Module* slots[MODULE_SLOT_COUNT] = {};
        slots[SLOT_AGENT] = &agent_;
        GlobalUtil::init(new GlobalUtilImpl(slots, nullptr, 3));
    }
    void TearDown() override {
        GlobalUtil::release();
        SetElevatedPosture(false);
        qx_log_free();
    }

    // What reached the agent, written as the agent writes it; the files named.
    std::vector<std::string> relay() {
        std::vector<std::string> files;
        for (const TavMsg& m : agent_.take()) {
            EXPECT_EQ(m.type, static_cast<uint32_t>(MSG_PA_COPY_PHONEHOME_DATA));
            TavMsgPhoneHomeData data;
            EXPECT_EQ(data.Decode(m.payload), 0);
            files.push_back(data.strFilename);
            EXPECT_TRUE(PhoneHomeUtils::WritePhoneHomeDataToFile(m.payload));
        }
        return files;
    }

    // "same" when the file holds exactly the value of the JSON text, else what it holds.
    std::string holds(const std::string& file, const std::string& json) {
        std::string expected = root_ / "/expected.json";
        lktest::write_file(expected, json);
        std::string out = lktest::run("/usr/bin/python3 " + lktest::shell_quote(LUKOVA_TEST_DATA "/bdecode.py") + " " +
                                      lktest::shell_quote(file) + " < " + lktest::shell_quote(expected));
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    static std::string versions(const std::string& records) {
        return R"({"Versions": {"2.1.0.7": {)" + records + "}}}";
    }

    lktest::LukovaRoot root_;
    AgentRecorder agent_;
    const std::string folder_ = root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis/Feedwell/moduledata";
    const std::string user_file_ = folder_ + "/LUASPhoneHome.cef";
    const std::string elevated_file_ = folder_ + "/elLUASPhoneHome.cef";
};

TEST_F(LuasStatsTest, DiscoveryComparesBothSidesProductByProduct) {
    auto l1 = am("L-1", "7", "Shield", "4.18.2", "1.2", 100);
    auto l2 = make<CProduct>(kProductCategoryFW, "L-2", "7", "Wall", "2.0");
    auto l3 = make<CProduct>(kProductCategoryPM, "L-3", "8", "Patcher", "7.1");
    auto l4 = am("L-4", "9", "Guard", "5.0", "L5", 200);
    auto s1 = am("1001", "7", "Shield AM", "4.18.9", "1.2", 100);
    auto s2 = make<CProduct>(kProductCategoryFW, "1001", "7", "Shield FW", "4.18.9");
    auto s3 = make<CProduct>(kProductCategoryFW, "2002", "7", "Wall", "3.1");
    auto s4 = am("4004", "9", "Guard", "6.1", "S6", 300);
    auto s5 = make<CProduct>(kProductCategoryPM, "5005", "10", "Updater", "7.0");
    std::map<std::string, CProduct*> luas = {{"1001", l1.get()}, {"2002", l2.get()}, {"3003", l3.get()}, {"4004", l4.get()}};
    std::list<CProduct*> sdk = {s1.get(), s2.get(), s3.get(), s4.get(), s5.get()};

    CLuAsStats("2.1.0.7").GatherAndReportProductDiscoveryInfo(luas, sdk);
    EXPECT_EQ(relay(), std::vector<std::string>{user_file_});
    EXPECT_EQ(holds(user_file_, versions(R"(
      "1001": {"Product-Type": 3, "Vendor-Id": "7", "Product-Name": "Shield", "Product-Version": [
        {"Version": "4.18.2", "Match": {"FindAllProducts": {"Count": 1, "Definition-Version": ["1.2"], "Definition-Date": [100]}}},
        {"Version": "", "ThirdParty": {"FindAllProducts": {"Count": 1, "Product-Version": [{"Version": "4.18.9"}]}}}]},
      "2002": {"Product-Type": 6, "Vendor-Id": "7", "Product-Name": "Wall", "Product-Version": [
        {"Version": "2.0", "Mismatch": {"FindAllProducts": {"Count": 1, "Product-Version": [{"Version": "3.1"}]}}}]},
      "3003": {"Product-Type": 4, "Vendor-Id": "8", "Product-Name": "Patcher", "Product-Version": [
        {"Version": "7.1", "LUAS": {"FindAllProducts": {"Count": 1}}}]},
      "4004": {"Product-Type": 3, "Vendor-Id": "9", "Product-Name": "Guard", "Product-Version": [
        {"Version": "5.0", "Mismatch": {"FindAllProducts": {"Count": 1, "Product-Version": [
          {"Version": "6.1", "Definition-Version": [{"LUAS-value": "L5", "TP-value": "S6"}],
           "Definition-Date": [{"LUAS-value": 200, "TP-value": 300}]}]}}}]},
      "5005": {"Product-Type": 4, "Vendor-Id": "10", "Product-Name": "Updater", "Product-Version": [
        {"Version": "", "ThirdParty": {"FindAllProducts": {"Count": 1, "Product-Version": [{"Version": "7.0"}]}}}]}
    )")), "same");

    // The next discovery adds to the same entries: counts, new definition
    // pairs and new versions, never a second entry for a version.
    l4->SetDefinitionVersion("L5b");
    l4->SetDefinitionDate(201);
    s5->SetProductVersion("7.5");
    CLuAsStats("2.1.0.7").GatherAndReportProductDiscoveryInfo(luas, sdk);
    EXPECT_EQ(relay(), std::vector<std::string>{user_file_});
    EXPECT_EQ(holds(user_file_, versions(R"(
      "1001": {"Product-Type": 3, "Vendor-Id": "7", "Product-Name": "Shield", "Product-Version": [
        {"Version": "4.18.2", "Match": {"FindAllProducts": {"Count": 2, "Definition-Version": ["1.2"], "Definition-Date": [100]}}},
        {"Version": "", "ThirdParty": {"FindAllProducts": {"Count": 2, "Product-Version": [{"Version": "4.18.9"}]}}}]},
      "2002": {"Product-Type": 6, "Vendor-Id": "7", "Product-Name": "Wall", "Product-Version": [
        {"Version": "2.0", "Mismatch": {"FindAllProducts": {"Count": 2, "Product-Version": [{"Version": "3.1"}]}}}]},
      "3003": {"Product-Type": 4, "Vendor-Id": "8", "Product-Name": "Patcher", "Product-Version": [
        {"Version": "7.1", "LUAS": {"FindAllProducts": {"Count": 2}}}]},
      "4004": {"Product-Type": 3, "Vendor-Id": "9", "Product-Name": "Guard", "Product-Version": [
        {"Version": "5.0", "Mismatch": {"FindAllProducts": {"Count": 2, "Product-Version": [
          {"Version": "6.1", "Definition-Version": [{"LUAS-value": "L5", "TP-value": "S6"}, {"LUAS-value": "L5b", "TP-value": "S6"}],
           "Definition-Date": [{"LUAS-value": 200, "TP-value": 300}, {"LUAS-value": 201, "TP-value": 300}]}]}}}]},
      "5005": {"Product-Type": 4, "Vendor-Id": "10", "Product-Name": "Updater", "Product-Version": [
        {"Version": "", "ThirdParty": {"FindAllProducts": {"Count": 2, "Product-Version": [{"Version": "7.0"}, {"Version": "7.5"}]}}}]}
    )")), "same");
    EXPECT_TRUE(lktest::logged(QX_LOG_VERBOSE,
                               "************** LUAS Phonehome - GatherAndReportProductDiscoveryInfo - Starts*************"));
    EXPECT_TRUE(lktest::logged(QX_LOG_VERBOSE,
                               "************** LUAS Phonehome - GatherAndReportProductDiscoveryInfo - Ends**************"));

    // Another library version starts records of its own beside these.
    CLuAsStats("2.2").GatherAndReportProductDiscoveryInfo({{"3003", l3.get()}}, {});
    relay();
    std::string dump = holds(user_file_, "");
    EXPECT_NE(dump.find(R"("2.2": {"3003": )"), std::string::npos) << dump;
    EXPECT_NE(dump.find(R"("2.1.0.7": {"1001": )"), std::string::npos) << dump;
}

TEST_F(LuasStatsTest, StateAndPatchComparisons) {
    auto fw = make<CProduct>(kProductCategoryFW, "L-2", "7", "Wall", "2.0");
    // Each report reads the file the agent wrote for the one before.
    for (bool b : {false, false, true}) {
        CLuAsStats("2.1.0.7").ReportGetStateInfo(fw.get(), true, b, "2002");
        EXPECT_EQ(relay(), std::vector<std::string>{user_file_});
    }
    EXPECT_EQ(holds(user_file_, versions(R"(
      "2002": {"Product-Type": 6, "Vendor-Id": "7", "Product-Name": "Wall", "Product-Version": [
        {"Version": "2.0", "Mismatch": {"GetState": {"Count": 2}}, "Match": {"GetState": {"Count": 1}}}]}
    )")), "same");

    // Patch reports are written by the posture process itself.
    auto pm = make<CProduct>(kProductCategoryPM, "5005", "10", "Updater", "7.0");
    CLuAsStats("2.1.0.7").GetMissingPatchesInfo(pm.get(), {patch("KB1"), patch("KB2")}, {patch("KB1"), patch("KB3")});
    CLuAsStats("2.1.0.7").GetMissingPatchesInfo(pm.get(), {patch("KB1"), patch("KB2")}, {patch("KB2"), patch("KB1")});
    CLuAsStats("2.1.0.7").GetMissingPatchesInfo(pm.get(), {patch("KB1")}, {patch("KB1"), patch("KB1")});
    EXPECT_TRUE(agent_.take().empty());
    EXPECT_TRUE(lktest::logged(QX_LOG_VERBOSE, "LUAS: Writing  phone home data for GetMissingPatches"));
    EXPECT_EQ(holds(user_file_, versions(R"(
      "2002": {"Product-Type": 6, "Vendor-Id": "7", "Product-Name": "Wall", "Product-Version": [
        {"Version": "2.0", "Mismatch": {"GetState": {"Count": 2}}, "Match": {"GetState": {"Count": 1}}}]},
      "5005": {"Product-Type": 4, "Vendor-Id": "10", "Product-Name": "Updater", "Product-Version": [
        {"Version": "7.0", "Mismatch": {"GetMissingPatches": {"Count": 2}}, "Match": {"GetMissingPatches": {"Count": 1}}}]}
    )")), "same");

    // The elevated process keeps its own file.
    SetElevatedPosture(true);
    CLuAsStats("2.1.0.7").GetMissingPatchesInfo(pm.get(), {}, {});
    CLuAsStats("2.1.0.7").ReportGetStateInfo(fw.get(), true, true, "2002");
    EXPECT_EQ(relay(), std::vector<std::string>{elevated_file_});
    EXPECT_EQ(holds(elevated_file_, versions(R"(
      "2002": {"Product-Type": 6, "Vendor-Id": "7", "Product-Name": "Wall", "Product-Version": [
        {"Version": "2.0", "Match": {"GetState": {"Count": 1}}}]},
      "5005": {"Product-Type": 4, "Vendor-Id": "10", "Product-Name": "Updater", "Product-Version": [
        {"Version": "7.0", "Match": {"GetMissingPatches": {"Count": 1}}}]}
    )")), "same");
}

TEST_F(LuasStatsTest, RemediationsGoToTheElevatedProcesssFile) {
    auto shield = am("L-1", "7", "Shield", "4.18.2", "1.2", 100);
    auto wall = make<CProduct>(kProductCategoryFW, "L-2", "7", "Wall", "2.0");
    auto patcher = make<CProduct>(kProductCategoryPM, "L-3", "8", "Patcher", "7.1");
    auto other = make<CProduct>(kProductCategoryDE, "L-5", "9", "Vault", "1.0");

    // From the user's process through the agent.
    CLuAsStats("2.1.0.7").ReportRemedInfo(shield.get(), kRemedApiSuccess, "1001");
    EXPECT_EQ(relay(), std::vector<std::string>{elevated_file_});
    EXPECT_TRUE(lktest::logged(QX_LOG_VERBOSE, "LUAS: sending remed data to agent"));
    CLuAsStats("2.1.0.7").ReportRemedInfo(shield.get(), kRemedApiFailed, "1001");
    relay();
    CLuAsStats("2.1.0.7").ReportRemedInfo(shield.get(), kRemedApiSuccess, "1001");
    relay();

    // In the elevated process, directly.
    SetElevatedPosture(true);
    CLuAsStats("2.1.0.7").ReportRemedInfo(wall.get(), kRemedCheckFailed, "2002");
    CLuAsStats("2.1.0.7").ReportRemedInfo(patcher.get(), kRemedApiSuccess, "3003");
    CLuAsStats("2.1.0.7").ReportRemedInfo(other.get(), kRemedApiFailed, "4004");
    EXPECT_TRUE(agent_.take().empty());
    EXPECT_TRUE(lktest::logged(QX_LOG_VERBOSE, "LUAS: Writing remed phone home data"));
    const std::string expected = versions(R"(
      "1001": {"Product-Type": 3, "Vendor-Id": "7", "Product-Name": "Shield", "Product-Version": [
        {"Version": "4.18.2", "Remediation": {"DefUpdate": {"Api-Success-Count": 2, "Remed-Status": "API-Success"}}}]},
      "2002": {"Product-Type": 6, "Vendor-Id": "7", "Product-Name": "Wall", "Product-Version": [
        {"Version": "2.0", "Remediation": {"Firewall-State-Change": {"Remed-Status": "Check-Failed"}}}]},
      "3003": {"Product-Type": 4, "Vendor-Id": "8", "Product-Name": "Patcher", "Product-Version": [
        {"Version": "7.1", "Remediation": {"Patch-Management-Remediation": {"Api-Success-Count": 1, "Remed-Status": "API-Success"}}}]},
      "4004": {"Product-Type": 5, "Vendor-Id": "9", "Product-Name": "Vault", "Product-Version": [
        {"Version": "1.0", "Remediation": {"default": {"Remed-Status": "API-Failed"}}}]}
    )");
    EXPECT_EQ(holds(elevated_file_, expected), "same");

    // A version without an entry of a product that has a record: nothing.
    shield->SetProductVersion("4.19.0");
    CLuAsStats("2.1.0.7").ReportRemedInfo(shield.get(), kRemedApiSuccess, "1001");
    EXPECT_TRUE(lktest::logged(QX_LOG_VERBOSE,
                               "LUAS: Unable to write remediation info due to product entry missing in PhoneHome"));
    EXPECT_EQ(holds(elevated_file_, expected), "same");
}

TEST_F(LuasStatsTest, NothingIsSentWithoutTextOrAFolder) {
    CLuAsStats stats("2.1.0.7");
    CBencodeStream empty(u"/nowhere", false);
    stats.sendBencodeStreamtoAgent(&empty, u"/nowhere");
    EXPECT_TRUE(agent_.take().empty());
    EXPECT_TRUE(lktest::logged(QX_LOG_VERBOSE, "LUAS: Sending phonehome data to agent"));
    stats.sendBencodeStreamtoAgent(nullptr, u"/nowhere");
    EXPECT_TRUE(lktest::logged(QX_LOG_VERBOSE, "LUAS: Invalid stream to send to agent"));

    // No program-data folder: no file, no message.
    setenv("LUKOVA_ROOT", "relative/root", 1);
    auto wall = make<CProduct>(kProductCategoryFW, "L-2", "7", "Wall", "2.0");
    CLuAsStats("2.1.0.7").ReportGetStateInfo(wall.get(), true, true, "2002");
    CLuAsStats("2.1.0.7").GetMissingPatchesInfo(wall.get(), {}, {});
    setenv("LUKOVA_ROOT", root_.path().c_str(), 1);
    EXPECT_TRUE(agent_.take().empty());
    EXPECT_TRUE(lktest::logged(QX_LOG_VERBOSE, "LUAS: Failed to get program data path bencode file"));
    EXPECT_TRUE(lktest::logged(QX_LOG_VERBOSE, "LUAS: Failed to get program data path for the bencode file"));
    EXPECT_FALSE(std::filesystem::exists(user_file_));
}

}  // namespace
