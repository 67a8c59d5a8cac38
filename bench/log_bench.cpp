// Records per second into the logger's file sink, beside writing the very same
// lines with plain fwrite: buffered, and flushed per line as the logger does.
#include "libcommon/qx_log.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string temp_dir()
{
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/lkbenchXXXXXX";
    if (!mkdtemp(templ.data()))
        abort();
    return templ;
}

void log_one() { QX_LOG(QX_LOG_INFO, "Bench::run", "posture check %d of %s done in %d ms", 42, "ruleset", 17); }

// One record exactly as the file sink writes it.
std::string sample_line()
{
    std::string dir = temp_dir();
    std::string path = dir + "/sample.log";
    qx_log_init_with_levels(0, QX_LOG_INFO, 0, path.c_str(), nullptr, "lukovaposture");
    log_one();
    qx_log_set_file_level(0);
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    qx_log_free();
    std::filesystem::remove_all(dir);
    return line + "\n";
}

void BM_LogToFile(benchmark::State& state)
{
    std::string dir = temp_dir();
    std::string path = dir + "/bench.log";
    // The defaults: rotation at 5,000,000 bytes, five files kept.
    qx_log_init_with_levels(0, QX_LOG_INFO, 0, path.c_str(), nullptr, "lukovaposture");
    for (auto _ : state)
        log_one();
    state.SetItemsProcessed(state.iterations());
    qx_log_free();
    std::filesystem::remove_all(dir);
}

void fwrite_lines(benchmark::State& state, bool flush)
{
    std::string line = sample_line();
    std::string dir = temp_dir();
    FILE* f = fopen((dir + "/plain.log").c_str(), "ae");
    for (auto _ : state) {
        fwrite(line.data(), 1, line.size(), f);
        if (flush)
            fflush(f);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["line_bytes"] = static_cast<double>(line.size());
    fclose(f);
    std::filesystem::remove_all(dir);
}

void BM_FwriteSameLines(benchmark::State& state) { fwrite_lines(state, false); }
void BM_FwriteFlushSameLines(benchmark::State& state) { fwrite_lines(state, true); }

}  // namespace

BENCHMARK(BM_LogToFile);
BENCHMARK(BM_FwriteSameLines);
BENCHMARK(BM_FwriteFlushSameLines);
