// The default browser from the registry store (seeded from export text), with
// copies of the child probe as the browsers; what each was started with is
// read back from /proc.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "libcommon/qx_process.h"
#include "support/log_records.h"
#include "support/lukova_root.h"
#include "support/processes.h"
#include "support/reg_import.h"

namespace {

using Strings = std::vector<std::string>;

// "\" doubled, as an export writes paths in its strings.
std::string reg_text(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

const char kChoice[] =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";

class DefaultBrowser : public ::testing::Test {
protected:
    void SetUp() override { lktest::capture_log(); }
    void TearDown() override { qx_log_free(); }

    std::string browser(const std::string& rel)
    {
        std::string exe = root_ / rel;
        lktest::copy_program(CHILD_PROBE, exe);
        return exe;
    }
    // What the browser of that name was started with; it is ended then.
    Strings started(const std::string& name)
    {
        // A browser ended by an earlier call may still be listed for a moment
        // (a zombie has no command line), so only a new one with its command
        // line in place counts.
        uint32_t pid = 0;
        Strings argv;
        lktest::wait_until([&] {
            qx_list* list = qx_find_processes_by_name(name.c_str());
            uint32_t found = 0;
            int fresh = 0;
            for (uint32_t i = 0; list && i < qx_list_length(list); ++i) {
                uint32_t p = static_cast<qx_process_info*>(qx_list_nth(list, i))->pid;
                if (p != ended_) {
                    found = p;
                    ++fresh;
                }
            }
            qx_list_free(list, qx_free);
            if (fresh != 1)
                return false;
            argv = lktest::proc_strings(static_cast<pid_t>(found), "cmdline");
            pid = found;
            return !argv.empty();
        });
        if (!pid)
            return {};
        qx_process_kill(pid);
        uint32_t code;
        qx_try_get_process_exit_code(pid, &code, 100, 10);
        ended_ = pid;
        return argv;
    }

    uint32_t ended_ = 0;

    lktest::LukovaRoot root_;
};

TEST_F(DefaultBrowser, TheUsersChoiceComesFirstAndTheBrowserGetsItsNewWindowOption)
{
    // No browser registered at all.
    char command[256];
    EXPECT_EQ(qx_launch_default_browser("http://example.test/", 100), -1);
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "qx_reg_get_value_string failed for reg_path"));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "qx_get_legacy_browser failed"));
    EXPECT_EQ(qx_get_legacy_browser(command, sizeof command), -1);

    const std::string firefox = browser("/opt/Mozilla Firefox/firefox.exe");
    const std::string chrome = browser("/opt/chrome/CHROME.EXE");
    const std::string legacy = browser("/opt/legacy/lk-browser");
    lktest::import_reg_text("Windows Registry Editor Version 5.00\n\n[" + std::string(kChoice) +
                            "]\n\"ProgId\"=\"FirefoxURL\"\n\n"
                            "[HKEY_CLASSES_ROOT\\FirefoxURL\\shell\\open\\command]\n@=\"" +
                            reg_text("\"" + firefox + "\" -osint -url \"%1\"") +
                            "\"\n\n[HKEY_CLASSES_ROOT\\ChromeHTML\\shell\\open\\command]\n@=\"" +
                            reg_text(chrome + " -- \"%1\"") +
                            "\"\n\n[HKEY_CLASSES_ROOT\\http\\shell\\open\\command]\n@=\"" +
                            reg_text(legacy + " %1") + "\"\n");

    ASSERT_EQ(qx_launch_default_browser("https://example.test/a b", 100), 0);
    EXPECT_EQ(started("firefox.exe"), (Strings{firefox, "-new-window", "https://example.test/a b"}));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "using firefox"));

    // Names compare without case; a command without quotes ends at a blank.
    lktest::import_reg_text("Windows Registry Editor Version 5.00\n\n[" + std::string(kChoice) +
                            "]\n\"ProgId\"=\"ChromeHTML\"\n");
    ASSERT_EQ(qx_launch_default_browser("http://example.test/", 100), 0);
    EXPECT_EQ(started("CHROME.EXE"), (Strings{chrome, "--new-window", "http://example.test/"}));
    EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "using chrome"));

    // A choice whose command is missing: the machine's command, an unknown
    // browser, an empty option before the URL.
    lktest::import_reg_text("Windows Registry Editor Version 5.00\n\n[" + std::string(kChoice) +
                            "]\n\"ProgId\"=\"GoneHTML\"\n");
    lktest::log_records().clear();
    ASSERT_EQ(qx_launch_default_browser("http://example.test/", 100), 0);
    EXPECT_EQ(started("lk-browser"), (Strings{legacy, "", "http://example.test/"}));
    EXPECT_TRUE(lktest::logged(QX_LOG_ERROR, "qx_reg_get_value_string failed for reg_path"));
    EXPECT_TRUE(lktest::logged(QX_LOG_WARN, "using unknown browser"));
    ASSERT_EQ(qx_get_legacy_browser(command, sizeof command), 0);
    EXPECT_EQ(command, legacy + " %1");

    EXPECT_EQ(qx_launch_default_browser(nullptr, 100), -1);
}

TEST_F(DefaultBrowser, EveryURLOpensAsAWebAddressCutToTheLimit)
{
    const std::string opera = browser("/opt/opera.exe");
    lktest::import_reg_text("Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\http\\shell\\open\\command]\n"
                            "@=\"" + reg_text("\"" + opera + "\" \"%1\"") + "\"\n");
    struct Case {
        const char* url;
        int limit;
        std::string opened;
        const char* warning;
    };
    const Case cases[] = {
        {"example.test/a", 100, "http://example.test/a", "url is not complete"},
        // Never taken for an option or a file by the browser.
        {"-new-tab", 100, "http://-new-tab", "url is not complete"},
        {"file:///etc/passwd", 100, "http://file:///etc/passwd", "url is not complete"},
        {"http://example.test/abcdef", 15, "http://example.", "did not copy all of URL"},
        {"example.test/abcdef", 7, "http://example", "did not copy all of URL"},
        {"https://example.test/", 100, "https://example.test/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        lktest::log_records().clear();
        ASSERT_EQ(qx_launch_default_browser(c.url, c.limit), 0);
        EXPECT_EQ(started("opera.exe"), (Strings{opera, "newwindow", c.opened}));
        EXPECT_TRUE(lktest::logged(QX_LOG_DEBUG, "using opera"));
        if (c.warning) {
            EXPECT_TRUE(lktest::logged(QX_LOG_WARN, c.warning));
        }
    }
    const std::string very_long = "http://example.test/" + std::string(3000, 'x');
    ASSERT_EQ(qx_launch_default_browser(very_long.c_str(), 5000), 0);
    Strings argv = started("opera.exe");
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[2], very_long.substr(0, 2083));
}

}  // namespace
