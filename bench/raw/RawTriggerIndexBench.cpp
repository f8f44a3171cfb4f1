// A long recording of a trigger signal: what its index costs at the first open (build and side file)
// and at every later open (side file), in time and in memory. The recording is a 1 kHz square wave on
// trigger channel 0 (two edges per ms) with the time words a camera writes and no events, written at
// start into a temporary directory and removed at exit. 90 M edges are 12.5 h of such a signal.
//
//   raw_trigger_index_bench [--benchmark_filter=...]
// Environment: QUELNOR_TRIGGER_BENCH_EDGES sets the number of edges (default 10,000,000).
//
// Counters: peak_rss_mb is how far the process's resident memory rose above where it stood before
// the open (the kernel's high-water mark, reset before each open); bytes_per_edge is that rise per
// edge; rebuilt is 1 when an open with a side file in place wrote the side file again.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QuelnorBase/DvsFileInfo.h"
#include "QuelnorBase/Logger.h"
#include "QuelnorBase/Utils/FuncUtils.h"
#include "QuelnorDriver/FileReader/RawFileReader.h"
#include "evt3/Evt3TestEncoder.h"
#include "rawfile/TempDir.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t EDGE_PERIOD_US = 500;
constexpr uint64_t START_US = 1000000;
constexpr size_t WORDS_PER_WRITE = size_t(1) << 20;

struct TriggerRecording {
    TempDir dir;
    std::string path;
    std::string side;
    uint64_t edges = 0;
};

TriggerRecording* g_recording = nullptr;

TriggerRecording& recording() {
    if (g_recording == nullptr) {
        auto* rec = new TriggerRecording;
        rec->edges = 10000000;
        if (const char* env = std::getenv("QUELNOR_TRIGGER_BENCH_EDGES")) {
            rec->edges = std::max<uint64_t>(1000, std::strtoull(env, nullptr, 10));
        }
        rec->path = rec->dir.file("trigger.raw");
        rec->side = rec->dir.file("trigger.qnmark.tmp");
        DvsFileInfo info;
        info.dvsStartTimestamp = START_US;
        info.serialNumber = "BENCH";
        std::ofstream out(rec->path, std::ios::binary);
        const std::string header = generateDvsFileHeader(info);
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        Evt3TestEncoder encoder;
        for (uint64_t i = 0; i < rec->edges; ++i) {
            encoder.addTrigger(EventTriggerIn(0, static_cast<int16_t>(i & 1), START_US + i * EDGE_PERIOD_US));
            if (encoder.words().size() >= WORDS_PER_WRITE || i + 1 == rec->edges) {
                const std::vector<uint16_t> words = encoder.takeWords();
                const std::vector<uint8_t> bytes = toBytes(words);
                out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            }
        }
        g_recording = rec;
    }
    return *g_recording;
}

uint64_t statusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return 0;
}

// Resets the resident high-water mark to the present resident size.
void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// One open; reports its time and how far memory rose while the reader was loaded and alive.
void open(benchmark::State& state, bool withSideFile) {
    Logger::Instance().setLogLevel(LOG_ERROR);
    TriggerRecording& rec = recording();
    double peakMb = 0;
    double rebuilt = 0;
    uint64_t triggers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (withSideFile) {
            if (!fs::exists(rec.side)) {
                RawFileReader first(rec.path);
                first.loadFile();
            }
        } else {
            fs::remove(rec.side);
        }
        const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
        if (withSideFile) {
            fs::last_write_time(rec.side, stamp);
        }
        // Memory freed before (by the last open too) goes back to the system, so it does not hide
        // what this open takes.
        malloc_trim(0);
        const uint64_t before = statusKb("VmRSS");
        resetPeak();
        state.ResumeTiming();
        {
            RawFileReader reader(rec.path);
            if (!reader.loadFile()) {
                state.SkipWithError("load failed");
                return;
            }
            state.PauseTiming();
            triggers = 0;
            for (const auto& [key, bookmark] : reader.getAllBookmarks()) {
                triggers += bookmark.triggers.size();
            }
        }
        const uint64_t peak = statusKb("VmHWM");
        peakMb = std::max(peakMb, static_cast<double>(peak > before ? peak - before : 0) / 1024.0);
        if (withSideFile && fs::last_write_time(rec.side) != stamp) {
            rebuilt = 1;
        }
        state.ResumeTiming();
    }
    if (triggers != rec.edges) {
        state.SkipWithError("the index does not hold every edge");
        return;
    }
    state.counters["edges"] = static_cast<double>(rec.edges);
    state.counters["raw_mb"] = static_cast<double>(fs::file_size(rec.path)) / 1e6;
    state.counters["side_file_mb"] = static_cast<double>(fs::file_size(rec.side)) / 1e6;
    state.counters["peak_rss_mb"] = peakMb;
    state.counters["bytes_per_edge"] = peakMb * 1024.0 * 1024.0 / static_cast<double>(rec.edges);
    if (withSideFile) {
        state.counters["rebuilt"] = rebuilt;
    }
}

void BM_FirstOpenBuildsTheIndex(benchmark::State& state) { open(state, false); }

void BM_LaterOpenReadsTheSideFile(benchmark::State& state) { open(state, true); }

} // namespace

BENCHMARK(BM_FirstOpenBuildsTheIndex)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LaterOpenReadsTheSideFile)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_recording;
    return 0;
}
