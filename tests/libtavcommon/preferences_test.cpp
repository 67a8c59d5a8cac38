#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "libtavcommon/LocalPolicy.h"
#include "libtavcommon/Preferences.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/py_oracle.h"

namespace fs = std::filesystem;
using lktest::logged;

namespace {

const char kSaved[] =
    "<?xml version=\"1.0\" ?>\n"
    "<KovaPreferences>\n"
    "    <BlockUntrustedCertificates>%s</BlockUntrustedCertificates>\n"
    "</KovaPreferences>\n";

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override { lktest::capture_log(); }
    void TearDown() override { qx_log_free(); }

    static void write(const std::string& path, const std::string& text) {
        lktest::write_file(path, text);
        chmod(path.c_str(), 0644);
    }
    static std::string saved(const char* word) {
        char buf[256];
        std::snprintf(buf, sizeof buf, kSaved, word);
        return buf;
    }

    lktest::LukovaRoot root;
    const std::string folder = root / "/var/lib/Ostrel/Ostrel Lumeno Orbis/Kova Posture";
    const std::string prefs = folder + "/KovaPreferences.xml";
    const std::string policy = root / "/var/lib/Ostrel/Ostrel Lumeno Orbis/LumenoLocalPolicy.xml";
};

TEST_F(PreferencesTest, NoFileBlocksAndSavingWritesTheWholeDocument) {
    Preferences p;
    EXPECT_TRUE(p.GetBlockUntrustedCertificates());
    EXPECT_TRUE(logged(QX_LOG_WARN, "No Kova Posture local preference file was found: " + prefs));
    std::string where;
    EXPECT_TRUE(p.GetCfgFilePath(where));
    EXPECT_EQ(where, prefs);

    ASSERT_TRUE(p.SaveXMLCfgFile());
    EXPECT_EQ(lktest::read_file(prefs), saved("true"));
    EXPECT_EQ(lktest::run("stat -c %a " + lktest::shell_quote(folder)), "755\n");
    EXPECT_EQ(lktest::run("stat -c %a " + lktest::shell_quote(prefs)), "644\n");

    p.SetBlockUntrustedCertificates(false);
    EXPECT_TRUE(Preferences().GetBlockUntrustedCertificates()) << "a change is kept in memory until saved";
    ASSERT_TRUE(p.SaveXMLCfgFile());
    EXPECT_EQ(lktest::read_file(prefs), saved("false"));
    EXPECT_FALSE(Preferences().GetBlockUntrustedCertificates());

    // What other readers make of the file.
    int rc = -1;
    lktest::run("xmllint --noout " + lktest::shell_quote(prefs), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(py_oracle::run("import sys, xml.etree.ElementTree as ET\n"
                             "r = ET.parse(sys.stdin.read().strip()).getroot()\n"
                             "print(r.tag, [(c.tag, c.text) for c in r])\n",
                             prefs),
              "KovaPreferences [('BlockUntrustedCertificates', 'false')]\n");
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_EQ(e.path().filename(), "KovaPreferences.xml") << "no temporary file is left";
}

TEST_F(PreferencesTest, OnlyTheWordFalseInAnyCaseTurnsBlockingOff) {
    struct { std::string content; bool block; } cases[] = {
        {"false", false}, {"FALSE", false}, {"False", false},
        {" false", true}, {"0", true}, {"", true}, {"no", true}, {"falsey", true},
        {"<Inner>false</Inner>", true},
    };
    for (const auto& c : cases) {
        write(prefs, "<P><BlockUntrustedCertificates>" + c.content + "</BlockUntrustedCertificates></P>");
        EXPECT_EQ(Preferences().GetBlockUntrustedCertificates(), c.block) << c.content;
    }
}

TEST_F(PreferencesTest, LocalPolicySwitchesAreTrueOnlyForTheWordTrue) {
    LocalPolicy none;
    EXPECT_FALSE(none.GetBypassDownloader());
    EXPECT_FALSE(none.GetStrictCertificateTrust());
    EXPECT_TRUE(logged(QX_LOG_WARN, "No Kova Posture local preference file was found: " + policy));

    struct { const char* text; bool on; } cases[] = {
        {"true", true}, {"TRUE", true}, {"tRuE", true},
        {"1", false}, {"yes", false}, {" true", false}, {"", false},
    };
    for (const auto& c : cases) {
        write(policy, std::string("<LumenoLocalPolicy><BypassDownloader>") + c.text +
                          "</BypassDownloader><StrictCertificateTrust>false</StrictCertificateTrust>"
                          "</LumenoLocalPolicy>");
        LocalPolicy lp;
        EXPECT_EQ(lp.GetBypassDownloader(), c.on) << c.text;
        EXPECT_FALSE(lp.GetStrictCertificateTrust());
    }
    write(policy, "<Any><StrictCertificateTrust>True</StrictCertificateTrust></Any>");
    LocalPolicy strict;
    EXPECT_TRUE(strict.GetStrictCertificateTrust());
    EXPECT_FALSE(strict.GetBypassDownloader());

    // Never written.
    const std::string before = lktest::read_file(policy);
    EXPECT_FALSE(strict.SaveXMLCfgFile());
    EXPECT_EQ(lktest::read_file(policy), before);
}

TEST_F(PreferencesTest, MalformedAndEmptyFilesBehaveLikeMissingOnes) {
    for (const char* text : {"", "<P><BlockUntrustedCertificates>false</P>", "not xml"}) {
        write(prefs, text);
        write(policy, text);
        lktest::log_records().clear();
        EXPECT_TRUE(Preferences().GetBlockUntrustedCertificates()) << text;
        EXPECT_FALSE(LocalPolicy().GetStrictCertificateTrust()) << text;
        // Each names its file.
        EXPECT_TRUE(logged(QX_LOG_ERROR, "failure to read Kova Posture local preference file: " + prefs)) << text;
        EXPECT_TRUE(logged(QX_LOG_ERROR, "failure to read Lumeno Local Policy file: " + policy)) << text;
    }
}

TEST_F(PreferencesTest, SavingNeverWritesThroughALinkAndAFailedSaveKeepsTheOldFile) {
    const std::string victim = root / "/home/user/victim.txt";
    lktest::write_file(victim, "keep me");
    fs::create_directories(folder);
    fs::create_symlink(victim, prefs);
    Preferences p;
    ASSERT_TRUE(p.SaveXMLCfgFile());
    EXPECT_EQ(lktest::read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(prefs));
    EXPECT_EQ(lktest::read_file(prefs), saved("true"));

    // The path is taken by a folder: the save fails, and leaves nothing behind.
    fs::remove(prefs);
    fs::create_directory(prefs);
    lktest::log_records().clear();
    EXPECT_FALSE(p.SaveXMLCfgFile());
    EXPECT_TRUE(logged(QX_LOG_ERROR, "Failed to write preferences file " + prefs));
    EXPECT_TRUE(fs::is_directory(prefs));
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(folder)) entries += e.path() != prefs;
    EXPECT_EQ(entries, 0u);
}

}  // namespace
