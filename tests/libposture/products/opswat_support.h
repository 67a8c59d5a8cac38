// The security product conditions and remediations run against the signed
// SDK stand-ins of both generations and the assessment library, installed
// beside the test program (which has a folder of its own), on a described
// machine (tests/peers/machine) in the throw-away root. The machines the SDKs
// report are the fixture files of data/; a case may add members of its own.
#pragma once

#include <cjson/cJSON.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "libopswat/standin_fixture.h"
#include "libposture/OpswatReload.h"
#include "libposture/checks/check_support.h"
#include "support/processes.h"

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

// The members of one JSON object's text with those of `extra` in place of
// the members of the same name.
inline std::string merged_members(const std::string& members, const std::string& extra)
{
    cJSON* doc = cJSON_Parse(("{" + members + "}").c_str());
    cJSON* more = cJSON_Parse(("{" + extra + "}").c_str());
    std::string out;
    if (doc != nullptr && more != nullptr) {
        cJSON* m = nullptr;
        cJSON_ArrayForEach(m, more) {
            cJSON_DeleteItemFromObjectCaseSensitive(doc, m->string);
            cJSON_AddItemToObject(doc, m->string, cJSON_Duplicate(m, 1));
        }
        char* text = cJSON_PrintUnformatted(doc);
        out = text;
        cJSON_free(text);
        out = out.substr(1, out.size() - 2);
    }
    cJSON_Delete(doc);
    cJSON_Delete(more);
    return out;
}

// The newer SDK's fixture machine: its time now, the Shield's definitions
// from the time given, and further members in place of the file's.
inline std::string sdk4_members(const std::string& now, const std::string& shieldDefs, const std::string& extra = "")
{
    return merged_members(fixture_members("sdk4_machine.json", {{"SHIELD_DEFS", shieldDefs}, {"NOW", now}}), extra);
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
        waapi(sdk4_members(now_, shieldDefs.empty() ? now_ : shieldDefs, extra));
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

    void TearDown() override
    {
        for (pid_t p : children_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        StandinTest::TearDown();
    }

    // A copy of a real program under the root (made once), started; the
    // test ends it.
    pid_t start(const std::string& rel)
    {
        const std::string file = root_ / rel;
        if (!std::filesystem::exists(file)) copy_program("/bin/sleep", file);
        pid_t pid = fork();
        if (pid == 0) {
            execl(file.c_str(), file.c_str(), "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        children_.push_back(pid);
        wait_until([&] {
            std::error_code ec;
            return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == file;
        });
        return pid;
    }

    std::string now_;
    std::vector<pid_t> children_;
};

}  // namespace lktest
