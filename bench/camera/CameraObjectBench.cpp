// What a camera object costs before it is opened: discovery makes one for every answer with a new
// serial number, so a crowded network (or a stranger's answers) makes many. Heap in use (malloc's
// count, mapped blocks included) and resident memory, per object, for N cameras made and held at once,
// as discovery holds them; and a recorder alone.
//
//   camera_object_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QuelnorDriver/FileRecorder/DvsFileRecorder.h"
#include "QuelnorDriver/camera/QuelnorTolvane.h"

using namespace quelnor;

namespace {

struct Memory {
    double heap = 0;     // bytes malloc has handed out
    double resident = 0; // bytes of the process in memory
};

Memory now() {
    Memory m;
    const struct mallinfo2 info = mallinfo2();
    m.heap = static_cast<double>(info.uordblks + info.hblkhd);
    std::ifstream statm("/proc/self/statm");
    size_t size = 0;
    size_t resident = 0;
    statm >> size >> resident;
    m.resident = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
    return m;
}

template <typename Make>
void measure(benchmark::State& state, Make make) {
    const auto count = static_cast<size_t>(state.range(0));
    double heap = 0;
    double resident = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const Memory before = now();
        std::vector<std::shared_ptr<void>> held;
        held.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            held.push_back(make(i));
        }
        const Memory after = now();
        heap = after.heap - before.heap;
        resident = after.resident - before.resident;
        benchmark::DoNotOptimize(held.data());
    }
    state.counters["heap_bytes_all"] = heap;
    state.counters["resident_bytes_all"] = resident;
    state.counters["heap_bytes_each"] = heap / static_cast<double>(count);
    state.counters["resident_bytes_each"] = resident / static_cast<double>(count);
}

void BM_CameraObjects(benchmark::State& state) {
    measure(state, [](size_t i) {
        CameraDescription description;
        description.serialNumber = "FAKE" + std::to_string(i);
        description.productName = "Tolvane";
        description.manufacturer = "Quelnor";
        return std::static_pointer_cast<void>(std::make_shared<QuelnorTolvane>(description));
    });
}

void BM_Recorders(benchmark::State& state) {
    measure(state, [](size_t) { return std::static_pointer_cast<void>(std::make_shared<DvsFileRecorder>()); });
}

} // namespace

BENCHMARK(BM_CameraObjects)->Arg(100)->Iterations(1);
BENCHMARK(BM_Recorders)->Arg(100)->Iterations(1);

BENCHMARK_MAIN();
