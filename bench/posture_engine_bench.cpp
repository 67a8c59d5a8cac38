// A check pass over a policy of 1,000 requirements through the posture engine
// (parsing, requirement and check objects, rule expressions, the progress
// report of every requirement and the final posture report), beside the time
// of the same 2,000 checks run alone. Each requirement checks a file of the
// throw-away machine root and a value of its registry store; every other one
// joins its two checks by a rule expression.
//
//   scripts/bench-ratios --jail build/bench/bench/posture_engine_bench \
//       BM_CheckPass=BM_ChecksAlone
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libposture/Posture.h"
#include "libposture/Rqmt.h"
#include "libtavcommon/tinyxml_setup.h"
#include "messages/tav_msg_types.h"
#include "support/lukova_root.h"
#include "support/reg_import.h"

namespace {

constexpr int kRequirements = 1000;
constexpr int kFiles = 10;

struct Machine {
    lktest::LukovaRoot root;
    std::string policy;
    std::vector<std::string> checks;  // the check elements, in policy order

    Machine()
    {
        std::string reg = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n";
        for (int i = 0; i < kFiles; ++i) {
            lktest::write_file(root / ("/opt/App/file" + std::to_string(i) + ".cfg"), "x\n");
            reg += "\"Value" + std::to_string(i) + "\"=dword:0000000" + std::to_string(i) + "\n";
        }
        lktest::import_reg_text(reg);
        policy = "<dovivuzededar><version>1</version><key>bench</key>";
        for (int i = 1; i <= kRequirements; ++i) {
            const std::string n = std::to_string(i % kFiles);
            const std::string file = "<check><id>f</id><category>2</category><type>201</type><operation>exists"
                                     "</operation><param>" +
                                     root / ("/opt/App/file" + n + ".cfg") + "</param></check>";
            const std::string value = "<check><id>r</id><category>1</category><type>103</type><operation>equals"
                                      "</operation><param>HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Value" +
                                      n + "</param><value>" + n + "</value><value_type>1</value_type></check>";
            checks.push_back(file);
            checks.push_back(value);
            policy += "<package><id>" + std::to_string(i) + "</id><name>Requirement " + std::to_string(i) +
                      "</name><description>keep file " + n + "</description><type>15</type><optional>0</optional>" +
                      (i % 2 == 0 ? "<criteria>f &amp; r</criteria>" : "") + file + value + "</package>";
        }
        policy += "</dovivuzededar>";
    }
};

Machine& machine()
{
    static Machine m;
    return m;
}

int g_reports = 0;
uint32_t countReports(TavMsgPostureResult*, bool) { return ++g_reports, 0; }
uint32_t noRemediation(int, int, std::string) { return 0; }

void BM_CheckPass(benchmark::State& state)
{
    Machine& m = machine();
    Posture engine(&countReports, &noRemediation);
    for (auto _ : state) {
        g_reports = 0;
        engine.SetCheckMode(MSG_SP_START_CHK);
        if (engine.PopulateData(m.policy, false) != 0 || engine.CheckAll() != 0) state.SkipWithError("pass failed");
        if (g_reports != kRequirements + 1) state.SkipWithError("reports missing");
    }
    state.SetItemsProcessed(state.iterations() * kRequirements);
}
BENCHMARK(BM_CheckPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChecksAlone(benchmark::State& state)
{
    Machine& m = machine();
    std::vector<std::unique_ptr<Check>> checks;
    std::vector<std::unique_ptr<TiXmlDocument>> docs;
    for (const std::string& xml : m.checks) {
        auto doc = std::make_unique<TiXmlDocument>();
        doc->Parse(xml.c_str());
        TiXmlNode* first = doc->RootElement()->FirstChild();
        std::unique_ptr<Check> c(Rqmt::createCheckObj(Check::readCategory(first)));
        c->populateData(first);
        checks.push_back(std::move(c));
        docs.push_back(std::move(doc));
    }
    for (auto _ : state) {
        int passed = 0;
        for (auto& c : checks) passed += c->run() == csSuccess;
        if (passed != 2 * kRequirements) state.SkipWithError("a check failed");
    }
    state.SetItemsProcessed(state.iterations() * kRequirements);
}
BENCHMARK(BM_ChecksAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
