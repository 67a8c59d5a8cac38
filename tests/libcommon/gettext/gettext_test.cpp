// The message catalogue against .mo files that GNU msgfmt compiles from the
// .po fixtures, in both byte orders, and against files damaged on purpose.
#include "libcommon/gettext/qx_gettext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/lukova_root.h"

namespace {

using lktest::LukovaRoot;

class GettextTest : public ::testing::Test {
protected:
    void SetUp() override {
        qx_unbind_textdomains();
        qx_textdomain("");
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
        dir_ = root_ / "/l10n";
        root_.mkdirs("/l10n");
    }

    // Compiles a fixture into <dir>/<locale>/LC_MESSAGES/<domain>.mo.
    std::string compile(const std::string& po, const std::string& locale,
                        const std::string& domain = "Lumeno", const std::string& endian = "little") {
        std::string out = dir_ + "/" + locale + "/LC_MESSAGES";
        root_.mkdirs("/l10n/" + locale + "/LC_MESSAGES");
        out += "/" + domain + ".mo";
        int status = -1;
        lktest::run("msgfmt --endianness=" + endian + " -o " + lktest::shell_quote(out) + " " +
                        lktest::shell_quote(std::string(LUKOVA_TEST_DATA) + "/" + po),
                    &status);
        EXPECT_EQ(status, 0) << "msgfmt failed for " << po;
        return out;
    }

    void bind() {
        ASSERT_NE(qx_bindtextdomain("Lumeno", dir_.c_str()), nullptr);
        ASSERT_STREQ(qx_textdomain("Lumeno"), "Lumeno");
    }

    LukovaRoot root_;
    std::string dir_;
};

TEST_F(GettextTest, WithoutCatalogueTheIdentifierComesBack) {
    bind();
    const char* id = "Not Found";
    EXPECT_EQ(qx_gettext_locale(id, "de"), id);
    EXPECT_STREQ(qx_ngettext("one file", "%d files", 2), "%d files");
    EXPECT_EQ(qx_gettext(nullptr), nullptr);
    EXPECT_EQ(qx_ngettext("one file", nullptr, 3), nullptr);
    EXPECT_STREQ(qx_textdomain_charset(), "");
}

TEST_F(GettextTest, LooksUpMsgfmtCataloguesOfBothByteOrders) {
    for (const char* endian : {"little", "big"}) {
        SCOPED_TRACE(endian);
        qx_unbind_textdomains();
        compile("de.po", "de", "Lumeno", endian);
        bind();
        EXPECT_STREQ(qx_gettext_locale("Not Found", "de"), "Nicht gefunden");
        EXPECT_STREQ(qx_gettext_locale("Certificate is revoked.", "de"), "Zertifikat ist widerrufen.");
        EXPECT_STREQ(qx_gettext_locale("Zebra", "de"), "Zebra (de)");
        EXPECT_STREQ(qx_gettext_locale("Unknown text", "de"), "Unknown text");
        EXPECT_STREQ(qx_textdomain_charset(), "UTF-8");
        // A plural entry is found by its singular identifier and yields its
        // first form; the catalogue's plural forms are not used, so a count
        // other than 1 looks up the plural identifier, which has no entry.
        setenv("LANG", "de", 1);
        EXPECT_STREQ(qx_ngettext("one file", "%d files", 1), "eine Datei");
        EXPECT_STREQ(qx_ngettext("one file", "%d files", 2), "%d files");
        EXPECT_STREQ(qx_dgettext("Lumeno", "Not Found"), "Nicht gefunden");
        EXPECT_STREQ(qx_dcgettext("Lumeno", "Not Found", QX_LC_MESSAGES), "Nicht gefunden");
        EXPECT_STREQ(qx_dcgettext("Lumeno", "Not Found", QX_LC_TIME), "Not Found");
        EXPECT_STREQ(qx_dcgettext("Lumeno", "Not Found", 7), "Not Found");
        unsetenv("LANG");
    }
}

// A FIFO in place of a catalogue is passed over at once, and the next
// locale of the list is tried; a catalogue that is a link (as distributions
// install some) is read.
TEST_F(GettextTest, AFifoIsNoCatalogueAndALinkIsRead) {
    const std::string fr = compile("fr.po", "fr");
    root_.mkdirs("/l10n/de/LC_MESSAGES");
    ASSERT_EQ(mkfifo((dir_ + "/de/LC_MESSAGES/Lumeno.mo").c_str(), 0644), 0);
    root_.mkdirs("/l10n/it/LC_MESSAGES");
    std::filesystem::create_symlink(fr, dir_ + "/it/LC_MESSAGES/Lumeno.mo");
    bind();
    EXPECT_STREQ(qx_gettext_locale("Not Found", "de:fr"), "Introuvable");
    EXPECT_STREQ(qx_gettext_locale("Not Found", "it"), "Introuvable");
}

TEST_F(GettextTest, LocaleFallbackAndLists) {
    compile("de.po", "de");
    compile("fr.po", "fr");
    bind();
    // de-at has no catalogue of its own: the language part is tried next.
    EXPECT_STREQ(qx_gettext_locale("Not Found", "de-at"), "Nicht gefunden");
    struct Case {
        const char* locale;
        const char* expected;
    } cases[] = {
        {"xx:fr:de", "Introuvable"},   // first entry with a catalogue wins
        {"::de", "Nicht gefunden"},    // empty entries are skipped
        {"C:de", "Not Found"},         // C ends the search
        {"POSIX", "Not Found"},
        {"../l10n/de:fr", "Introuvable"},  // entries with "/" are skipped
        {"..:fr", "Introuvable"},
        {"fr-ca", "Introuvable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_STREQ(qx_gettext_locale("Not Found", c.locale), c.expected);
    }
    EXPECT_STREQ(qx_textdomain_charset(), "ISO-8859-1");
    std::string longest(260, 'a');
    EXPECT_STREQ(qx_gettext_locale("Not Found", longest.c_str()), "Not Found");
}

TEST_F(GettextTest, TranslationsStayValidAfterLocaleChangeRebindAndUnbind) {
    compile("de.po", "de");
    compile("fr.po", "fr");
    bind();
    const char* de = qx_gettext_locale("Not Found", "de");
    ASSERT_STREQ(de, "Nicht gefunden");
    EXPECT_STREQ(qx_gettext_locale("Not Found", "fr"), "Introuvable");
    EXPECT_STREQ(de, "Nicht gefunden");
    // The de file is replaced; a re-bind loads the new one, the old text stays.
    std::string po = root_ / "/new.po";
    lktest::write_file(po, "msgid \"Not Found\"\nmsgstr \"Neu\"\n");
    int status = -1;
    lktest::run("msgfmt -o " + lktest::shell_quote(dir_ + "/de/LC_MESSAGES/Lumeno.mo") + " " +
                    lktest::shell_quote(po),
                &status);
    ASSERT_EQ(status, 0);
    bind();
    EXPECT_STREQ(qx_gettext_locale("Not Found", "de"), "Neu");
    EXPECT_STREQ(de, "Nicht gefunden");
    qx_unbind_textdomains();
    EXPECT_STREQ(de, "Nicht gefunden");
    EXPECT_STREQ(qx_gettext_locale("Not Found", "de"), "Not Found");
}

TEST_F(GettextTest, EachDomainKeepsTheCatalogueOfItsLocale) {
    compile("de.po", "de");
    compile("fr.po", "fr");
    compile("fr.po", "fr", "Other");
    compile("fr.po", "de", "Other");
    bind();
    ASSERT_NE(qx_bindtextdomain("Other", dir_.c_str()), nullptr);
    EXPECT_STREQ(qx_dcngettext("Lumeno", "Not Found", nullptr, 1, QX_LC_MESSAGES, "fr"), "Introuvable");
    EXPECT_STREQ(qx_dcngettext("Other", "Not Found", nullptr, 1, QX_LC_MESSAGES, "de"), "Introuvable");
    EXPECT_STREQ(qx_dcngettext("Lumeno", "Not Found", nullptr, 1, QX_LC_MESSAGES, "de"), "Nicht gefunden");
}

// Writes a catalogue by hand: the one case msgfmt never produces (an empty
// translation) and the damaged files.
std::string handmade(const std::string& id, const std::string& translation, uint32_t revision = 0) {
    std::string f(28, '\0');
    auto put = [&f](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
    put(0, 0x950412de);
    put(4, revision);
    put(8, 1);
    put(12, 28);
    put(16, 36);
    f.resize(44);
    put(28, static_cast<uint32_t>(id.size()));
    put(32, 44);
    put(36, static_cast<uint32_t>(translation.size()));
    put(40, static_cast<uint32_t>(44 + id.size() + 1));
    f += id + '\0' + translation + '\0';
    return f;
}

TEST_F(GettextTest, AnEmptyTranslationIsReturnedAsSuch) {
    root_.mkdirs("/l10n/de/LC_MESSAGES");
    lktest::write_file(dir_ + "/de/LC_MESSAGES/Lumeno.mo", handmade("Not Found", ""));
    bind();
    EXPECT_STREQ(qx_gettext_locale("Not Found", "de"), "");
}

TEST_F(GettextTest, DamagedCataloguesAreRefused) {
    std::string good = handmade("Not Found", "Nicht gefunden");
    std::string past_end = good;
    uint32_t far = 1000;
    std::memcpy(&past_end[12], &far, 4);                  // identifier table past the end
    std::string string_past_end = good;
    uint32_t long_len = 500;
    std::memcpy(&string_past_end[36], &long_len, 4);      // translation runs past the end
    std::string unterminated = good.substr(0, good.size() - 1) + "x";
    std::string big = good + std::string(1048577 - good.size(), '\0');
    std::string at_limit = good + std::string(1048576 - good.size(), '\0');
    std::string bad_magic = good;
    bad_magic[0] = 0;

    struct Case {
        const char* name;
        std::string bytes;
        const char* expected;
    } cases[] = {
        {"sound", good, "Nicht gefunden"},
        {"exactly 1 MiB", at_limit, "Nicht gefunden"},
        {"1 MiB plus one byte", big, "Not Found"},
        {"revision 1", handmade("Not Found", "Nicht gefunden", 1), "Not Found"},
        {"table past the end", past_end, "Not Found"},
        {"string past the end", string_past_end, "Not Found"},
        {"no terminator", unterminated, "Not Found"},
        {"bad magic", bad_magic, "Not Found"},
        {"truncated header", good.substr(0, 10), "Not Found"},
    };
    root_.mkdirs("/l10n/de/LC_MESSAGES");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lktest::write_file(dir_ + "/de/LC_MESSAGES/Lumeno.mo", c.bytes);
        bind();  // marks the binding not loaded
        EXPECT_STREQ(qx_gettext_locale("Not Found", "de"), c.expected);
    }
}

TEST_F(GettextTest, BindingRules) {
    EXPECT_EQ(qx_bindtextdomain("Lumeno", "locale"), nullptr);
    EXPECT_EQ(qx_bindtextdomain("Lumeno", "C:/x/locale"), nullptr);
    EXPECT_EQ(qx_bindtextdomain(nullptr, "/x"), nullptr);
    EXPECT_EQ(qx_bindtextdomain("", "/x"), nullptr);
    EXPECT_EQ(qx_bindtextdomain(std::string(260, 'd').c_str(), "/x"), nullptr);
    EXPECT_EQ(qx_bindtextdomain("Lumeno", ("/" + std::string(259, 'd')).c_str()), nullptr);
    EXPECT_NE(qx_bindtextdomain(std::string(259, 'd').c_str(), "/x"), nullptr);
    EXPECT_NE(qx_bindtextdomain("Lumeno", "ab"), nullptr);  // short folders pass as they are
    EXPECT_STREQ(qx_textdomain(nullptr), "messages");
    EXPECT_STREQ(qx_textdomain("Lumeno"), "Lumeno");
    EXPECT_EQ(qx_textdomain(std::string(260, 'd').c_str()), nullptr);
    EXPECT_STREQ(qx_textdomain(nullptr), "Lumeno");
    EXPECT_STREQ(qx_textdomain(""), "messages");
}

TEST_F(GettextTest, BuiltInDomainReadsTheSystemLocaleFolder) {
    // "messages" is bound from the start to the distribution's locale folder,
    // beneath the machine root.
    root_.mkdirs("/usr/share/locale/de/LC_MESSAGES");
    compile("de.po", "de", "messages");
    std::string from = dir_ + "/de/LC_MESSAGES/messages.mo";
    std::string to = root_ / "/usr/share/locale/de/LC_MESSAGES/messages.mo";
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
    EXPECT_STREQ(qx_gettext_locale("Not Found", "de"), "Nicht gefunden");
}

TEST_F(GettextTest, CurrentLocale) {
    char buf[64];
    setenv("LANG", "fr", 1);
    setenv("LC_MESSAGES", "", 1);
    ASSERT_EQ(get_locale(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "fr");
    setenv("LC_MESSAGES", "de-at", 1);
    ASSERT_EQ(get_locale(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "de-at");
    setenv("LC_ALL", "it", 1);
    ASSERT_EQ(get_locale(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "it");
    EXPECT_EQ(get_locale(buf, 2), -1);
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);

    // The machine's default language, written as RFC 1766 names are.
    lktest::write_file(root_ / "/etc/default/locale", "# comment\nLANG=\"de_AT.UTF-8\"\n");
    ASSERT_EQ(get_locale(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "de-at");
    lktest::write_file(root_ / "/etc/locale.conf", "LANG=pt_BR.UTF-8@x\n");
    ASSERT_EQ(get_locale(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "pt-br");

    // The current locale takes part in lookups without an explicit locale.
    compile("de.po", "de");
    bind();
    lktest::write_file(root_ / "/etc/locale.conf", "LANG=de_DE.UTF-8\n");
    EXPECT_STREQ(qx_gettext("Not Found"), "Nicht gefunden");
}

}  // namespace
