#include "libtavcommon/ConfigData.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <string>

#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/py_oracle.h"

namespace fs = std::filesystem;
using lktest::logged;

namespace {

const std::string kData = LUKOVA_TEST_DATA;

class ConfigDataTest : public ::testing::Test {
protected:
    void SetUp() override { lktest::capture_log(); }
    void TearDown() override { qx_log_free(); }

    void write(const std::string& text) {
        lktest::write_file(path, text);
        chmod(path.c_str(), 0644);
    }
    size_t count(uint32_t level, const std::string& line) {
        size_t n = 0;
        for (const auto& r : lktest::log_records()) n += r.first == level && r.second == line;
        return n;
    }
    static std::string invalid(const char* element, const std::string& text) {
        return std::string("The cfg parameter for numeric value ") + element +
               " was invalid. Using default. (XML was " + text + ")";
    }
    void expect_all_defaults(ConfigData& cfg) {
        for (const ConfigKey& row : kConfigKeyTable) {
            SCOPED_TRACE(row.element);
            if (row.type == kCfgTypeNumber) {
                int v = -7;
                EXPECT_EQ(cfg.GetConfigData(row.key, &v), 1);
                EXPECT_EQ(v, std::stoi(row.defaultText));
                EXPECT_TRUE(logged(QX_LOG_WARN, invalid(row.element, "")));
            } else {
                std::string s = "x";
                EXPECT_EQ(cfg.GetConfigData(row.key, &s), 1);
                EXPECT_EQ(s, row.defaultText);
            }
        }
    }

    lktest::LukovaRoot root;
    const std::string path = root / "/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture/KovaPostureCFG.xml";
};

TEST_F(ConfigDataTest, NoFileGivesEveryDefault) {
    std::string where;
    GetKovaPostureCfgPath(where);
    EXPECT_EQ(where, path);
    ConfigData cfg;
    EXPECT_TRUE(logged(QX_LOG_WARN, "KovaPostureCFG.xml not found, using defaults"));
    expect_all_defaults(cfg);
    std::string s;
    EXPECT_EQ(cfg.GetConfigData(kCfgGracePeriodStartTitle, &s), 1);
    EXPECT_EQ(s, "Action is required to retain access");
    EXPECT_EQ(cfg.GetConfigData(kCfgRetransmissionDelay, static_cast<int*>(nullptr)), 1);

    for (int bad : {32, -1, 1000}) {
        int v = 9;
        EXPECT_EQ(cfg.GetConfigData(bad, &v), -1);
        EXPECT_EQ(v, 0);
        std::string t = "unchanged";
        EXPECT_EQ(cfg.GetConfigData(bad, &t), -1);
        EXPECT_EQ(t, "unchanged");
    }
}

TEST_F(ConfigDataTest, EveryKeyAgreesWithElementTree) {
    const std::string fixture = kData + "/KovaPostureCFG.xml";
    write(lktest::read_file(fixture));
    std::string names = fixture + "\n";
    for (const ConfigKey& row : kConfigKeyTable) names += std::string(row.element) + "\n";
    std::map<std::string, std::string> expected;
    for (const std::string& line : py_oracle::lines(py_oracle::run(lktest::read_file(kData + "/config_oracle.py"), names))) {
        size_t tab = line.find('\t');
        std::string text = line.substr(tab + 1);
        for (size_t i; (i = text.find("\\n")) != std::string::npos;) text.replace(i, 2, "\n");
        expected[line.substr(0, tab)] = text;
    }
    ASSERT_EQ(expected.size(), 32u);

    ConfigData cfg;
    for (const ConfigKey& row : kConfigKeyTable) {
        const std::string& want = expected[row.element];
        SCOPED_TRACE(std::string(row.element) + " = [" + want + "]");
        const bool from_file = want != "<absent>" && want != "<block>" && !want.empty();
        std::string s = "x";
        EXPECT_EQ(cfg.GetConfigData(row.key, &s), from_file ? 2 : 1);
        EXPECT_EQ(s, from_file ? want : std::string(row.defaultText));
        if (row.type != kCfgTypeNumber) continue;
        int v = -7;
        bool number = from_file && want.find_first_not_of("0123456789") == std::string::npos &&
                      (want.size() < 10 || (want.size() == 10 && want <= "2147483647"));
        EXPECT_EQ(cfg.GetConfigData(row.key, &v), number ? 2 : 1);
        EXPECT_EQ(v, number ? std::stoi(want) : std::stoi(row.defaultText));
    }
    // A second, independent reading of one value.
    std::string xpath = lktest::run("xmllint --xpath 'string(/*/LogFileSize[1])' " + lktest::shell_quote(path));
    EXPECT_EQ(xpath, " 12 \n");
    int v = 0;
    EXPECT_EQ(cfg.GetConfigData(kCfgLogFileSize, &v), 2);
    EXPECT_EQ(v, 12);

    // The element holding a block is reported; the one hidden by a comment is not.
    EXPECT_EQ(count(QX_LOG_ERROR, "Trapped on reading a valid parameter in configuration XML"), 1u);
    EXPECT_TRUE(logged(QX_LOG_WARN, invalid("FerroCount", "2147483648")));
    EXPECT_TRUE(logged(QX_LOG_WARN, invalid("BackOffTimerLimit", "99999999999999999999")));
}

TEST_F(ConfigDataTest, NumbersAreDigitsWithinRange) {
    struct { const char* text; int result; int value; } cases[] = {
        {"12", 2, 12}, {" 12 ", 2, 12}, {"\t7\t", 2, 7}, {"0", 2, 0}, {"2147483647", 2, INT_MAX},
        {"-1", 1, 5}, {"+1", 1, 5}, {"0x10", 1, 5}, {"1 0", 1, 5}, {"", 1, 5}, {"12a", 1, 5},
        {"2147483648", 1, 5}, {"18446744073709551617", 1, 5}, {"1.5", 1, 5},
    };
    for (const auto& c : cases) {
        write(std::string("<c><LogFileSize>") + c.text + "</LogFileSize></c>");
        lktest::log_records().clear();
        ConfigData cfg;
        int v = -7;
        EXPECT_EQ(cfg.GetConfigData(kCfgLogFileSize, &v), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        std::string trimmed = c.text;
        trimmed.erase(0, trimmed.find_first_not_of(" \t") == std::string::npos ? trimmed.size()
                                                                               : trimmed.find_first_not_of(" \t"));
        EXPECT_EQ(logged(QX_LOG_WARN, invalid("LogFileSize", trimmed)), c.result == 1) << c.text;
    }
}

TEST_F(ConfigDataTest, BadFilesGiveDefaults) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<x>";
    struct { const char* name; std::string text; } cases[] = {
        {"empty", ""},
        {"malformed", "<c><LogFileSize>12</c>"},
        {"not xml", "LogFileSize=12"},
        {"deeply nested", "<c><LogFileSize>12</LogFileSize>" + deep},
        {"huge", "<c><LogFileSize>12</LogFileSize>" + std::string(5 << 20, ' ') + "</c>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        lktest::log_records().clear();
        ConfigData cfg;
        EXPECT_EQ(count(QX_LOG_ERROR, "XML file could not be parsed"), 1u);
        expect_all_defaults(cfg);
        EXPECT_EQ(ConfigData().loadXMLCfgFile(), -1);
    }
}

TEST_F(ConfigDataTest, AFileOthersCanChangeIsNotUsed) {
    write("<c><LogFileSize>12</LogFileSize></c>");
    int v = 0;
    EXPECT_EQ(ConfigData().GetConfigData(kCfgLogFileSize, &v), 2);

    chmod(path.c_str(), 0666);
    lktest::log_records().clear();
    EXPECT_EQ(ConfigData().GetConfigData(kCfgLogFileSize, &v), 1);
    EXPECT_TRUE(logged(QX_LOG_WARN, "Failed to open file = (" + path + ")"));
    chmod(path.c_str(), 0644);

    const std::string folder = fs::path(path).parent_path().string();
    chmod(folder.c_str(), 0777);
    EXPECT_EQ(ConfigData().GetConfigData(kCfgLogFileSize, &v), 1);
    chmod(folder.c_str(), 0755);

    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        EXPECT_EQ(ConfigData().GetConfigData(kCfgLogFileSize, &v), 1);
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    }
    // A link to a file another account owns is refused as that file.
    const std::string elsewhere = root / "/home/user/cfg.xml";
    lktest::write_file(elsewhere, "<c><LogFileSize>13</LogFileSize></c>");
    chmod(elsewhere.c_str(), 0666);
    fs::remove(path);
    fs::create_symlink(elsewhere, path);
    EXPECT_EQ(ConfigData().GetConfigData(kCfgLogFileSize, &v), 1);
    EXPECT_EQ(v, 5);
}

TEST_F(ConfigDataTest, EachConstructionReadsTheFileAfresh) {
    write("<c><DiscoveryHost>one.example.test</DiscoveryHost></c>");
    ConfigData first;
    write("<c><DiscoveryHost>two.example.test</DiscoveryHost></c>");
    ConfigData second;
    std::string a, b;
    EXPECT_EQ(first.GetConfigData(kCfgDiscoveryHost, &a), 2);
    EXPECT_EQ(second.GetConfigData(kCfgDiscoveryHost, &b), 2);
    EXPECT_EQ(a, "one.example.test");
    EXPECT_EQ(b, "two.example.test");
    EXPECT_EQ(first.loadXMLCfgFile(), 0);
}

}  // namespace
