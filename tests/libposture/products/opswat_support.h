// The security product conditions and remediations run against the signed
// SDK stand-ins of both generations and the assessment library, installed
// beside the test program (which has a folder of its own), on a described
// machine (tests/peers/machine) in the throw-away root. The machines the SDKs
// report are the fixture files of data/; a case may add members of its own.
#pragma once

#include <regex>
#include <string>

#include "libopswat/standin_fixture.h"
#include "libposture/OpswatReload.h"
#include "libposture/checks/check_support.h"

namespace lktest {

// The members of a fixture file (its outer braces taken off), each
// "@NAME@" replaced by the text given for it.
inline std::string fixture_members(const std::string& file,
                                   const std::vector<std::pair<std::string, std::string>>& values = {})
{
    std::string text = read_file(std::string(LUKOVA_SOURCE_DIR) + "/tests/libposture/products/data/" + file);
    for (const auto& [name, v] : values)
        for (size_t at; (at = text.find("@" + name + "@")) != std::string::npos;) text.replace(at, name.size() + 2, v);
    size_t open = text.find('{'), close = text.rfind('}');
    return text.substr(open + 1, close - open - 1);
}

// Seconds since 1970 of a date text as GNU date reads it in the time zone.
inline std::string date_seconds(const std::string& tz, const std::string& when)
{
    int status = -1;
    std::string out = run("TZ=" + shell_quote(tz) + " date -d " + shell_quote(when) + " +%s", &status);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return status == 0 ? out : "?";
}

class SdkMachine : public opswat_test::StandinTest {
protected:
    void SetUp() override
    {
        StandinTest::SetUp();
        int status = -1;
        run("/usr/bin/python3 " + shell_quote(std::string(LUKOVA_SOURCE_DIR) + "/tests/peers/machine/make_machine.py") +
                " " + shell_quote(root_.path()) + " 2>&1",
            &status);
        ASSERT_EQ(status, 0);
        install_waapi();
        install_oesis();
        install_luas();
        now_ = std::to_string(time(nullptr));
        sdk4();
        oesis(fixture_members("sdk3_machine.json"));
        luas(fixture_members("luas_machine.json"));
        manifest("4.3.1");
        settings("<ASMode>0</ASMode>");
    }

    // The newer SDK's machine, with the Shield's definitions from the time
    // given (now by default) and further members.
    void sdk4(const std::string& shieldDefs = "", const std::string& extra = "")
    {
        std::string members = fixture_members(
            "sdk4_machine.json", {{"SHIELD_DEFS", shieldDefs.empty() ? now_ : shieldDefs}, {"NOW", now_}});
        if (!extra.empty()) {
            // A later member of the same name wins in cJSON's look-up only if
            // the first is gone: drop the file's "errors" when the case has its own.
            if (extra.find("\"errors\"") != std::string::npos)
                members = members.substr(0, members.rfind(",\n  \"errors\""));
            members += ", " + extra;
        }
        waapi(members);
    }

    // The calls the newer SDK received ("method:signature", comma-separated),
    // the reading of the products as one "D"; the journal is then emptied.
    std::string calls() const
    {
        static const std::regex call(R"re("method":(\d+)(?:,"signature":(-?\d+))?)re");
        std::string out;
        for (const std::string& line : invokes()) {
            std::smatch m;
            if (!std::regex_search(line, m, call)) continue;
            const std::string method = m[1];
            if (method == "100" || method == "1001" || (method == "0" && out.rfind("D", 0) == 0)) continue;
            if (method == "0") {
                out = "D" + (out.empty() ? "" : "," + out);
                continue;
            }
            out += (out.empty() ? "" : ",") + method + (m[2].matched ? ":" + m[2].str() : "");
        }
        clear_journal();
        return out;
    }

    std::string now_;
};

}  // namespace lktest
