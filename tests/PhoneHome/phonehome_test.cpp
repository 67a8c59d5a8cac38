// The record files' places, the agent's writer of relayed records and the
// posture record, in a throw-away machine root.
#include "PhoneHome/PhoneHomeUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "PhoneHome/PostureStats.h"
#include "libcommoncpp/StringUtils.h"
#include "libtavcommon/AgentUtils.h"
#include "messages/tav_payloads.h"
#include "support/log_records.h"
#include "support/lukova_root.h"

namespace {

namespace fs = std::filesystem;
using lktest::logged;
using lktest::read_file;

class PhoneHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        lktest::capture_log();
        root_.mkdirs("/var/lib/Ostrel/Ostrel Lumeno Orbis/Feedwell/moduledata");
    }
    void TearDown() override { qx_log_free(); }

    static std::string payload(const std::string& name, const std::string& data) {
        TavMsgPhoneHomeData msg;
        msg.strFilename = name;
        msg.strData = data;
        std::string out;
        msg.Encode(out);
        return out;
    }

    lktest::LukovaRoot root_;
    const std::string product_ = root_ / "/var/lib/Ostrel/Ostrel Lumeno Orbis";
    const std::string folder_ = product_ + "/Feedwell/moduledata";
};

TEST_F(PhoneHomeTest, FilePaths) {
    std::u16string p;
    EXPECT_TRUE(PhoneHomeUtils::GetPosturePhoneHomeFilePath(p));
    EXPECT_EQ(WideToUtf8(p), folder_ + "/kovaposture.cef");
    EXPECT_TRUE(PhoneHomeUtils::GetUserLUASPhoneHomeFilePath(p));
    EXPECT_EQ(WideToUtf8(p), folder_ + "/LUASPhoneHome.cef");
    EXPECT_TRUE(PhoneHomeUtils::GetElLUASPhoneHomeFilePath(p));
    EXPECT_EQ(WideToUtf8(p), folder_ + "/elLUASPhoneHome.cef");
    EXPECT_TRUE(PhoneHomeUtils::GetLUASPhoneHomeFilePath(p));
    EXPECT_EQ(WideToUtf8(p), folder_ + "/LUASPhoneHome.cef");
    SetElevatedPosture(true);
    EXPECT_TRUE(PhoneHomeUtils::GetLUASPhoneHomeFilePath(p));
    EXPECT_EQ(WideToUtf8(p), folder_ + "/elLUASPhoneHome.cef");
    SetElevatedPosture(false);

    // Without a program-data folder there is no usage-data folder either (its
    // sub-path alone would lie at the file-system root).
    setenv("LUKOVA_ROOT", "relative/root", 1);
    EXPECT_FALSE(PhoneHomeUtils::GetPosturePhoneHomeFilePath(p));
    EXPECT_TRUE(p.empty());
    setenv("LUKOVA_ROOT", root_.path().c_str(), 1);
}

TEST_F(PhoneHomeTest, RelayedRecordIsWrittenOnlyInTheFolder) {
    const std::string record = "d5:Counti3ee";
    EXPECT_TRUE(PhoneHomeUtils::WritePhoneHomeDataToFile(payload(folder_ + "/LUASPhoneHome.cef", record)));
    EXPECT_EQ(read_file(folder_ + "/LUASPhoneHome.cef"), record);
    // Replaced whole, bytes unchanged (the agent does not parse them).
    const std::string binary("not\0bencode", 11);
    EXPECT_TRUE(PhoneHomeUtils::WritePhoneHomeDataToFile(payload(folder_ + "/LUASPhoneHome.cef", binary)));
    EXPECT_EQ(read_file(folder_ + "/LUASPhoneHome.cef"), binary);

    const std::string refused[] = {
        product_ + "/evil.cef",
        folder_ + "/../evil.cef",
        folder_ + "/sub/evil.cef",
        folder_ + "x/evil.cef",
        folder_ + "/",
        folder_ + "/..",
        "evil.cef",
        folder_ + std::string("/ok.cef\0/../../evil", 19),
    };
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(PhoneHomeUtils::WritePhoneHomeDataToFile(payload(name, record)));
    }
    EXPECT_FALSE(fs::exists(product_ + "/evil.cef"));
    EXPECT_FALSE(fs::exists(folder_ + "/ok.cef"));

    EXPECT_FALSE(PhoneHomeUtils::WritePhoneHomeDataToFile("garbage"));
    bool decode_logged = false;
    for (const auto& r : lktest::log_records())
        decode_logged = decode_logged || r.second.rfind("Failed to decode the phonehome message [rc=", 0) == 0;
    EXPECT_TRUE(decode_logged);
}

TEST_F(PhoneHomeTest, PostureRecordGoesToTheMainFileThenTheTwin) {
    lktest::write_file(product_ + "/Kova Posture/KovaPostureCFG.xml",
                       "<c><StealthMode>1</StealthMode><DisableUAC>1</DisableUAC></c>");
    chmod((product_ + "/Kova Posture/KovaPostureCFG.xml").c_str(), 0644);
    lktest::write_file(product_ + "/LUManifestKovaCompliance.xml",
                       "<?xml version=\"1.0\"?><vpn><module version=\"3.1.7\"/><other version=\"9\"/></vpn>");
    chmod((product_ + "/LUManifestKovaCompliance.xml").c_str(), 0644);

    const std::string main = folder_ + "/kovaposture.cef";
    const std::string expected =
        "d10:App Sensor7:enabled10:CM Version5:3.1.77:Enabledi1e12:Stealth Mode7:enabled"
        "23:Stealth Mode with Notif8:disabled12:UAC Disabled4:truee";
    {
        CPostureStats stats;
        EXPECT_EQ(stats.PopulatePhoneHomeData(), 0);
        EXPECT_EQ(stats.Count(), 0u);  // handed over in the main file
    }
    EXPECT_EQ(read_file(main), expected);
    EXPECT_FALSE(fs::exists(main + ".temp"));
    {
        CPostureStats stats;
        EXPECT_EQ(stats.PopulatePhoneHomeData(), 0);
    }
    EXPECT_EQ(read_file(main + ".temp"), expected);
    EXPECT_TRUE(IsComplianceModuleV3());
}

}  // namespace
