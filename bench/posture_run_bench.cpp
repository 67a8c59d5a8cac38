// A whole posture run on loopback, in time from the agent service's start to
// access granted (the stage of the scenario tests, tests/peers/posture_stage.py,
// in a jail of its own: the build installed into a throw-away root, the
// scripted policy server on a gateway, the console user interface). Beside
// it, measured in the same runs: the floor, the sum of the protocol's round
// trips as the policy server saw them (each connection from its arrival to
// its last answer: the discovery probe, the login, the report) and the
// checks' own time (the same policy's check pass, over the same machine
// root, through the posture engine in this process).
//
//   scripts/bench-ratios --jail build/bench/bench/posture_run_bench BM_PostureRun=BM_PostureRunFloor
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libposture/Posture.h"
#include "messages/tav_msg_types.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kScenario[] =
    R"({"files": {"/opt/App/app.cfg": "mode=strict\n", "/opt/App/fix.cfg": "fixed=1\n"}})";

struct Floor {
    double roundTrips, checks;  // seconds
};
std::vector<Floor> g_floors;  // one per run of BM_PostureRun

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A python one-liner's output.
std::string python(const std::string& code, const std::string& arg)
{
    std::string cmd = "/usr/bin/python3 -c '" + code + "' '" + arg + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

// The seconds between each connection's arrival and its last answer, summed
// over the server's logs.
double roundTrips(const std::string& stage)
{
    const std::string code =
        "import json, glob, sys\n"
        "t = 0.0\n"
        "for path in glob.glob(sys.argv[1] + \"/server-*.log\"):\n"
        "    for line in open(path):\n"
        "        e = json.loads(line)\n"
        "        if e.get(\"closed\") and e.get(\"t_sent\"):\n"
        "            t += e[\"t_sent\"] - e[\"t_accept\"]\n"
        "print(t)\n";
    return std::atof(python(code, stage).c_str());
}

uint32_t onResult(TavMsgPostureResult*, bool) { return 0; }
uint32_t onRemediation(int, int, std::string) { return 0; }

// The policy's check pass over the root, through the engine.
double checkPass(const std::string& root)
{
    const std::string policy =
        python("import json, sys\nprint(json.load(open(sys.argv[1]))[\"posture\"][\"policy\"], end=\"\")",
               root + "/stage/server-posture.json");
    setenv("LUKOVA_ROOT", root.c_str(), 1);
    Posture engine(onResult, onRemediation);
    engine.SetCheckMode(MSG_SP_START_CHK);
    if (engine.PopulateData(policy, false) != 0)
        return -1;
    const auto start = Clock::now();
    engine.CheckAll();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Stage {
    pid_t pid = -1;
    int to = -1;
    FILE* from = nullptr;
    std::string dir, root;

    Stage()
    {
        char templ[] = "/tmp/lukova-bench-run-XXXXXX";
        dir = mkdtemp(templ);
        root = dir + "/root";
        std::ofstream(dir + "/scenario.json") << kScenario;
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(LUKOVA_SOURCE_DIR "/scripts/jail", "jail", "--pid", "/bin/sh", "-c", "trap : INT TERM; \"$@\"", "sh",
                  "/usr/bin/python3", LUKOVA_SOURCE_DIR "/tests/peers/posture_stage.py", "--build", LUKOVA_BINARY_DIR,
                  "--root", root.c_str(), "--scenario", (dir + "/scenario.json").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = fdopen(out[0], "r");
    }
    // The time at which a line holding the text came; false at the end.
    bool until(const std::string& text, Clock::time_point& at)
    {
        char line[8192];
        while (fgets(line, sizeof line, from))
            if (std::string(line).find(text) != std::string::npos) {
                at = Clock::now();
                return true;
            }
        return false;
    }
    ~Stage()
    {
        if (write(to, "quit\n", 5) != 5)
            kill(pid, SIGTERM);
        char line[8192];
        while (fgets(line, sizeof line, from)) {
        }
        fclose(from);
        close(to);
        waitpid(pid, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_PostureRun(benchmark::State& state)
{
    for (auto _ : state) {
        Stage stage;
        Clock::time_point started, granted;
        if (!stage.until("stage: agent service started", started) ||
            !stage.until("verdict: access granted", granted)) {
            state.SkipWithError("the run did not reach access granted");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(granted - started).count());
        const double checks = checkPass(stage.root);
        if (checks < 0) {
            state.SkipWithError("the policy could not be loaded");
            return;
        }
        g_floors.push_back({roundTrips(stage.root + "/stage"), checks});
    }
}

// The floors of the runs above, in the same order; its parts as counters
// (milliseconds, the mean of the runs).
void BM_PostureRunFloor(benchmark::State& state)
{
    size_t i = 0;
    double trips = 0, checks = 0;
    for (auto _ : state) {
        if (i >= g_floors.size()) {
            state.SkipWithError("no run measured");
            return;
        }
        const Floor& f = g_floors[i++];
        trips += f.roundTrips;
        checks += f.checks;
        state.SetIterationTime(f.roundTrips + f.checks);
    }
    state.counters["round_trips_ms"] = 1000 * trips / static_cast<double>(i);
    state.counters["checks_ms"] = 1000 * checks / static_cast<double>(i);
    g_floors.clear();
}

BENCHMARK(BM_PostureRun)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostureRunFloor)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
