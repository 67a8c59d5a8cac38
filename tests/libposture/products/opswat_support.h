// The security product conditions and remediations run against the signed
// SDK stand-ins of both generations and the assessment library, installed
// beside the test program (which has a folder of its own), on a described
// machine (tests/peers/machine) in the throw-away root. The machines the SDKs
// report are the fixture files of data/; a case may add members of its own.
#pragma once

#include <cjson/cJSON.h>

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
    // given (now by default); the members of `extra` replace the file's of
    // the same name.
    void sdk4(const std::string& shieldDefs = "", const std::string& extra = "")
    {
        const std::string members = fixture_members(
            "sdk4_machine.json", {{"SHIELD_DEFS", shieldDefs.empty() ? now_ : shieldDefs}, {"NOW", now_}});
        cJSON* doc = cJSON_Parse(("{" + members + "}").c_str());
        cJSON* more = cJSON_Parse(("{" + extra + "}").c_str());
        ASSERT_TRUE(doc != nullptr && more != nullptr) << extra;
        cJSON* m = nullptr;
        cJSON_ArrayForEach(m, more) {
            cJSON_DeleteItemFromObjectCaseSensitive(doc, m->string);
            cJSON_AddItemToObject(doc, m->string, cJSON_Duplicate(m, 1));
        }
        char* text = cJSON_PrintUnformatted(doc);
        std::string whole = text;
        cJSON_free(text);
        cJSON_Delete(doc);
        cJSON_Delete(more);
        waapi(whole.substr(1, whole.size() - 2));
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
