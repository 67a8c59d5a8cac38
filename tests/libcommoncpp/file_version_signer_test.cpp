// Version resources (the ELF note the build stamps) and the signer of a
// file's signature, with readelf and the openssl command line beside them.
#include "libcommoncpp/DigitalSignatureInfo.h"
#include "libcommoncpp/FileVersionInfo.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/identity.h"
#include "platform/sig.h"
#include "support/lukova_root.h"
#include "support/testpki.h"

using testpki::q;

namespace {

// Sets one environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// A library carrying a version note with the given string tables, in the
// layout FileVersionInfo.h describes; each table is its id and name/value pairs.
struct TableSpec {
    const char* id;
    std::vector<std::pair<const char*, const char*>> strings;
};
std::string library_with_note(const testpki::TempDir& dir, const std::string& name,
                              const std::vector<TableSpec>& tables) {
    std::string text;
    for (const TableSpec& t : tables) {
        text += std::string("\"") + t.id + "\" \"\\0\" ";
        for (const auto& [n, v] : t.strings) text += std::string("\"") + n + "\" \"\\0\" \"" + v + "\" \"\\0\" ";
        text += "\"\\0\" ";
    }
    text += "\"\\0\"";
    std::string c = "#include <stdint.h>\n#define S " + text +
                    "\nstruct n { uint32_t a, b, c; char name[8]; uint32_t f[13]; char s[sizeof(S)]; };\n"
                    "__attribute__((section(\".note.lukova.version\"), used, aligned(4)))\n"
                    "static const struct n note = {7, 52 + sizeof(S), 1, \"Lukova\", {0xFEEF04BD, 0x10000, 0x20001, "
                    "0x30004}, S};\nint f(void) { return 1; }\n";
    std::string src = dir / (name + ".c"), lib = dir / name;
    testpki::write_file(src, c);
    EXPECT_EQ(testpki::run("cc -shared -fPIC -o " + q(lib) + " " + q(src)), 0);
    return lib;
}

TEST(FileVersionInfo, ReadsTheNoteTheBuildStamped) {
    std::string lib = testpki::standin("luostrelcrypto.dll");
    // readelf sees the note as we read it.
    std::string notes = lktest::run("readelf -n " + q(lib));
    EXPECT_NE(notes.find("Lukova"), std::string::npos) << notes;
    FileVersionInfo info;
    ASSERT_TRUE(info.Create(lib));
    EXPECT_EQ(info.GetCompanyName(), "Ostrel, Inc.");
    EXPECT_EQ(info.GetFileVersion(), "3.0.0.1");
    EXPECT_EQ(info.GetProductVersion(), "3.0.0.1");
    EXPECT_EQ(info.GetOriginalFileName(), "luostrelcrypto.dll");
    EXPECT_EQ(info.GetProductName(), "Ostrel Lumeno Orbis");
    EXPECT_EQ(info.GetLegalTrademarks(), "");

    // A file without a resource, then one that is not ELF: false and nothing.
    EXPECT_FALSE(info.Create("/bin/true"));
    EXPECT_EQ(info.GetCompanyName(), "");
    EXPECT_FALSE(info.Create(LUKOVA_SOURCE_DIR "/README.md"));
    EXPECT_FALSE(info.Create("/no/such/file"));
}

TEST(FileVersionInfo, PicksTheTranslationAsThePlatformDoes) {
    testpki::TempDir dir;
    std::string de_en = library_with_note(
        dir, "de_en.so",
        {{"040704B0", {{"CompanyName", "Deutsch"}, {"FileVersion", "2.1"}}}, {"040904B0", {{"CompanyName", "English"}}}});
    std::string at_en = library_with_note(
        dir, "at_en.so", {{"0C0704B0", {{"CompanyName", "Oesterreich"}}}, {"040904B0", {{"CompanyName", "English"}}}});
    std::string neutral = library_with_note(
        dir, "neutral.so", {{"041104B0", {{"CompanyName", "Japanese"}}}, {"000004B0", {{"CompanyName", "Neutral"}}}});
    std::string only_ja = library_with_note(dir, "ja.so", {{"041104B0", {{"CompanyName", "Japanese"}}}});
    struct {
        const char* lang;
        std::string file;
        const char* company;
    } cases[] = {
        {"de_DE.UTF-8", de_en, "Deutsch"},       // exactly the user's language
        {"fr_FR.UTF-8", de_en, "English"},       // none of the user's: English
        {"de_DE.UTF-8", at_en, "Oesterreich"},   // the same primary language
        {"fr_FR.UTF-8", neutral, "Neutral"},     // the neutral language before English
        {"fr_FR.UTF-8", only_ja, "Japanese"},    // else the first
        {"C", de_en, "English"},
    };
    ScopedEnv no_lc("LC_ALL", "");
    ScopedEnv no_msg("LC_MESSAGES", "");
    for (const auto& c : cases) {
        ScopedEnv lang("LANG", c.lang);
        FileVersionInfo info;
        ASSERT_TRUE(info.Create(c.file)) << c.file;
        EXPECT_EQ(info.GetCompanyName(), c.company) << c.lang << " " << c.file;
    }
    ScopedEnv lang("LANG", "de_AT.UTF-8");
    EXPECT_EQ(GetUserDefaultLangID(), 0x0C07);
}

TEST(FileVersionInfo, MalformedNotesAreNoResource) {
    testpki::TempDir dir;
    // A table id that is not eight hex digits, then one without its end.
    std::string bad_id = library_with_note(dir, "bad.so", {{"0409", {{"CompanyName", "x"}}}});
    FileVersionInfo info;
    EXPECT_FALSE(info.Create(bad_id));
    std::string lib = library_with_note(dir, "cut.so", {{"040904B0", {{"CompanyName", "x"}}}});
    // Claim a descriptor far larger than the section.
    std::string bytes = testpki::read_file(lib);
    size_t at = bytes.find("Lukova");
    ASSERT_NE(at, std::string::npos);
    bytes[at - 8 + 1] = '\x7f';  // descsz high byte
    testpki::write_file(lib, bytes);
    EXPECT_FALSE(info.Create(lib));
}

class SignerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { plat::sig::set_trust_dir(testpki::trust_dir()); }
    static void TearDownTestSuite() { plat::sig::set_trust_dir(""); }
    testpki::TempDir dir_;
    std::string file(const std::string& name) {
        std::string path = dir_ / name;
        testpki::write_file(path, "program " + name);
        return path;
    }
};

TEST_F(SignerTest, SignerAttributesAndTrust) {
    std::string maker = file("maker.bin");
    ASSERT_TRUE(testpki::sign(maker));
    DigitalSignatureInfo info(maker);
    EXPECT_EQ(info.GetSubjectAttribute("2.5.4.3"), "Ostrel, Inc.");
    EXPECT_EQ(info.GetSubjectAttribute("2.5.4.10"), "");  // no organisation in the subject
    char16_t name[64];
    EXPECT_EQ(info.GetNameString(QX_CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 13u);
    EXPECT_EQ(info.GetNameString(QX_CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64), 13u);
    EXPECT_EQ(std::u16string(name), u"Ostrel, Inc.");
    EXPECT_EQ(info.GetNameString(QX_CERT_NAME_ATTR_TYPE, 0, "2.5.4.3", name, 7), 7u);
    EXPECT_EQ(std::u16string(name), u"Ostrel");
    EXPECT_EQ(info.VerifyTrust(), 0);
    EXPECT_TRUE(IsFileTrusted(maker));

    std::string plain = file("unsigned.bin");
    DigitalSignatureInfo none(plain);
    EXPECT_EQ(none.GetSubjectAttribute("2.5.4.3"), "");
    EXPECT_EQ(none.GetNameString(QX_CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64), 0u);
    EXPECT_EQ(none.VerifyTrust(), QX_TRUST_E_NOSIGNATURE);
    EXPECT_FALSE(IsFileTrusted(plain));
}

TEST_F(SignerTest, TrustAnswersAgreeWithOpenssl) {
    struct {
        const char* name;
        const char* signer;
        bool tamper;
        int32_t want;
    } cases[] = {
        {"good", "maker", false, 0},
        {"vendor", "vendor", false, 0},  // any trusted publisher
        {"tampered", "maker", true, QX_TRUST_E_BAD_DIGEST},
        {"untrusted", "rogue-maker", false, QX_CERT_E_UNTRUSTEDROOT},
        {"expired", "expired", false, QX_CERT_E_EXPIRED},
        {"tsa-as-signer", "tsa", false, QX_CERT_E_WRONG_USAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = file(c.name);
        ASSERT_TRUE(testpki::sign(f, c.signer));
        if (c.tamper) testpki::write_file(f, "changed");
        EXPECT_EQ(DigitalSignatureInfo(f).VerifyTrust(), c.want);
        // openssl checks no key usage with -purpose any.
        if (c.want != QX_CERT_E_WRONG_USAGE) {
            EXPECT_EQ(testpki::openssl_verifies(f), c.want == 0);
        }
    }
}

TEST(AdminTest, RootOrAnAdministratorGroup) {
    ASSERT_EQ(geteuid(), 0u) << "the tests run as root";
    EXPECT_EQ(IsCurrentTokenAdmin(), 3);
    struct group* sudo = getgrnam("sudo");
    ASSERT_NE(sudo, nullptr);
    plat::Credentials member{65534, 65534, {sudo->gr_gid}, "nobody", "/"};
    plat::Credentials plain{65534, 65534, {65534}, "nobody", "/"};
    ASSERT_TRUE(plat::impersonate(member));
    int as_member = IsCurrentTokenAdmin();
    ASSERT_TRUE(plat::impersonate(plain));
    int as_plain = IsCurrentTokenAdmin();
    ASSERT_TRUE(plat::revert_to_self());
    EXPECT_EQ(as_member, 3);
    EXPECT_EQ(as_plain, 0);
    // Nobody is logged on in the test's namespaces.
    EXPECT_EQ(IsLoggedOnUserAdmin(), 0);
}

}  // namespace
