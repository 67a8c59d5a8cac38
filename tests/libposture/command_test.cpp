// Launch commands of a requirement, and the texts of the remediation results
// with their messages looked up in a catalogue that msgfmt compiled.
#include "libposture/Command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/gettext/qx_gettext.h"
#include "libcommoncpp/UserSession.h"
#include "libposture/RemediationResult.h"
#include "libtavcommon/tinyxml_setup.h"
#include "support/crypto_install.h"
#include "support/log_records.h"
#include "support/openssl_cli.h"

namespace {

testpki::CryptoInstall* install = nullptr;

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        install = new testpki::CryptoInstall;
        ASSERT_TRUE(install->ok());
    }
    void TearDown() override { delete install; }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

Command parse(const std::string& xml)
{
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    Command cmd;
    EXPECT_TRUE(cmd.populateData(doc.RootElement()->FirstChild()));
    return cmd;
}

TEST(Command, ReadsTheElementAndDecodesTheSignature)
{
    std::string signature("\x01\x02\xfe\xff sig bytes\x00!", 16);
    testpki::OpensslCli cli;
    std::string encoded = cli.run_on(signature, "base64 -A -in {in} -out {out}");

    lktest::capture_log();
    Command cmd = parse("<cmd><!-- c --><id>12</id><fileroot>$SYSTEM_PROGRAMS</fileroot>"
                        "<filepath>Tool/tool.exe</filepath><fileparams>-a \"b c\"</fileparams>"
                        "<sign>" + encoded + "</sign><empty/><other>x</other></cmd>");
    EXPECT_EQ(cmd.id, 12);
    EXPECT_EQ(cmd.fileroot, "$SYSTEM_PROGRAMS");
    EXPECT_EQ(cmd.filepath, "Tool/tool.exe");
    EXPECT_EQ(cmd.fileparams, "-a \"b c\"");
    EXPECT_EQ(cmd.sign, signature);
    EXPECT_EQ(cmd.launchedPid, 0u);
    EXPECT_TRUE(lktest::logged(QX_LOG_INFO, "Hash sign received"));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "xml node is non-element."));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "unexpected command tag: (other)"));
    EXPECT_FALSE(lktest::logged(QX_LOG_WARN, "unexpected command tag: (empty)"));
}

TEST(Command, BadSignatureStillGivesACommand)
{
    lktest::capture_log();
    Command cmd = parse("<cmd><id>3</id><filepath>a.exe</filepath><sign>%%% not base64 %%%</sign></cmd>");
    EXPECT_EQ(cmd.id, 3);
    EXPECT_EQ(cmd.filepath, "a.exe");
    EXPECT_TRUE(cmd.sign.empty());
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "Base 64 decode failed for hash sign"));
}

struct CodeRow {
    int code;
    std::string text;
    std::string message;
};

// The codes, their short texts and message ids, as the fixture lists them.
std::vector<CodeRow> codeTable()
{
    std::ifstream in(std::string(LUKOVA_TEST_DATA) + "/remediation_codes.tsv");
    std::vector<CodeRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        CodeRow row;
        std::string code;
        std::getline(fields, code, '\t');
        std::getline(fields, row.text, '\t');
        std::getline(fields, row.message, '\t');
        row.code = static_cast<int>(std::strtol(code.c_str(), nullptr, 0));
        rows.push_back(row);
    }
    return rows;
}

class ResultTexts : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir = install->root() / "/l10n/de/LC_MESSAGES";
        install->root().mkdirs("/l10n/de/LC_MESSAGES");
        int status = -1;
        lktest::run("msgfmt -o " + lktest::shell_quote(dir + "/Lumeno.mo") + " " +
                        lktest::shell_quote(std::string(LUKOVA_TEST_DATA) + "/remediation_de.po"),
                    &status);
        ASSERT_EQ(status, 0);
        ASSERT_NE(qx_bindtextdomain("Lumeno", (install->root() / "/l10n").c_str()), nullptr);
        qx_textdomain("Lumeno");
        SetLULocale("de");
    }
    void TearDown() override {
        SetLULocale("");
        qx_unbind_textdomains();
        qx_textdomain("");
    }
};

TEST_F(ResultTexts, EveryCodeHasItsTextAndMessage)
{
    auto rows = codeTable();
    ASSERT_EQ(rows.size(), 33u);
    for (const auto& row : rows) {
        EXPECT_EQ(remediationResultText(row.code), row.text.empty() ? "Default String." : row.text) << row.code;
        std::string msgid = row.message.empty() ? "Unable to remediate particular requirement." : row.message;
        EXPECT_EQ(remediationResultMessage(row.code), "[de] " + msgid) << std::hex << row.code;
    }
    EXPECT_EQ(remediationResultText(0x300001c), "Default String.");
    EXPECT_EQ(remediationResultText(12345), "Default String.");
    EXPECT_EQ(remediationResultMessage(0x1000002), "[de] Unable to remediate particular requirement.");
    EXPECT_EQ(remediationResultMessage(0x100000a).substr(0, 28), "[de] The WSUS search failed.");
    EXPECT_EQ(remediationResultMessage(0x4000001),
              "[de] You need to reboot your system in order for the changes to take effect.");

    // Without a translation the message id itself is shown.
    SetLULocale("fr");
    EXPECT_EQ(remediationResultMessage(0x4000001),
              "You need to reboot your system in order for the changes to take effect.");
}

}  // namespace
