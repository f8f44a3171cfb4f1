// The camera loop's throughput: raw EVT3 buffers from a scripted stream through the event stream,
// the decoder, batching (none, by count, by time) and one event callback, optionally recorded.
// Three stream shapes: "vector" (a synthetic recording in which three items in ten are vector
// groups, many events per word), "sparse" (one event per us, each with its own TIME_LOW, ADDR_Y and
// ADDR_X: 8 M events, 48 MB) and "recording" (as recordings of real scenes look: one to three
// events per time, repeated TIME_HIGH words, OTHERS words; about 8 M events). The arguments:
// shape 0 vector, 1 sparse, 2 recording; batching 0 none, 1 by count, 2 by time; recording 0 or 1.
// Every byte is the camera's own work apart from the scripted transfer's copy into its buffer, whose
// CPU time is taken out.
// "vs_decoder" is the camera's rate over that of the decoder alone (a counting callback) on the same
// buffers, the two timed pass by pass in turn in the same run. It is taken from CPU time (all of the
// process's threads for the camera, kernel time included, against the decoding thread), which holds
// on a busy machine where the absolute figures do not: on a shared core the scheduler gives the
// camera's several threads a larger share than the one decoding thread, so elapsed times would
// favour the camera. Pinned to one core on a quiet machine, CPU and elapsed time agree.
//
//   taskset -c 3 camera_loop_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuelnorBase/Logger.h"
#include "QuelnorHal/EventStream/EVT3Decoder.h"
#include "cameralab/ScriptedCamera.h"
#include "evt3/SelfCheckingStream.h"
#include "rawfile/SyntheticRecording.h"
#include "rawfile/TempDir.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

constexpr size_t BUFFER_BYTES = 131072;
// Buffers scripted at a time (see cameraPass): two steps stay below the transfer's standing pool.
constexpr size_t PACE_BUFFERS = 4;
constexpr size_t VECTOR_STREAM_ITEMS = 2000000;
constexpr uint64_t SPARSE_STREAM_US = 8000000;
constexpr uint64_t RECORDING_STREAM_US = 4000000;

enum Shape { VECTOR, SPARSE, RECORDING };

struct Stream {
    std::vector<std::vector<uint8_t>> buffers;
    // Events a decoder has delivered once it decoded buffers 0 to i.
    std::vector<uint64_t> eventsAfter;
    uint64_t events = 0;
    uint64_t bytes = 0;
};

Stream cutStream(const std::vector<uint8_t>& bytes, uint64_t events) {
    Stream out;
    out.events = events;
    out.bytes = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += BUFFER_BYTES) {
        const size_t end = std::min(bytes.size(), at + BUFFER_BYTES);
        out.buffers.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end));
    }
    EVT3Decoder decoder(ScriptedCamera::WIDTH, ScriptedCamera::HEIGHT);
    uint64_t delivered = 0;
    for (auto& buffer : out.buffers) {
        delivered += decoder.decode(buffer);
        out.eventsAfter.push_back(delivered);
    }
    return out;
}

Stream selfCheckingStream(SelfCheckingStream::Shape shape, uint64_t end) {
    SelfCheckingStream::Config config;
    config.width = ScriptedCamera::WIDTH;
    config.height = ScriptedCamera::HEIGHT;
    config.shape = shape;
    SelfCheckingStream source(config);
    return cutStream(source.bytesUntil(end), source.countBetween(0, end));
}

const Stream& stream(Shape shape) {
    static const Stream vector = [] {
        SyntheticOptions options;
        options.items = VECTOR_STREAM_ITEMS;
        const SyntheticStream synthetic = makeSyntheticStream(options);
        return cutStream(synthetic.bytes(), synthetic.events.size());
    }();
    static const Stream sparse = selfCheckingStream(SelfCheckingStream::Shape::Sparse, SPARSE_STREAM_US);
    static const Stream recording = selfCheckingStream(SelfCheckingStream::Shape::Recording, RECORDING_STREAM_US);
    switch (shape) {
    case SPARSE:
        return sparse;
    case RECORDING:
        return recording;
    default:
        return vector;
    }
}

enum Batching { NO_BATCH, BY_COUNT, BY_TIME };

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The stream through a decoder of the camera's kind alone, as the camera's loop calls it.
double decoderAloneSeconds(const Stream& s) {
    EVT3Decoder decoder(ScriptedCamera::WIDTH, ScriptedCamera::HEIGHT);
    uint64_t seen = 0;
    decoder.setEventsStreamHandleCallback(
        [&](Event2D* first, Event2D* last) { seen += static_cast<uint64_t>(last - first); });
    decoder.setTriggerInCallback([](EventTriggerIn) {});
    std::vector<std::vector<uint8_t>> buffers = s.buffers;
    const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto& buffer : buffers) {
        decoder.decode(buffer);
    }
    const double spent = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    benchmark::DoNotOptimize(seen);
    return spent;
}

// CPU seconds of one camera pass: the whole process's, and the camera loop's thread alone.
struct PassSeconds {
    double process = 0;
    double loop = 0;
};

// One fresh camera through the whole stream, called with the benchmark's timing paused; `timed`
// passes count in its elapsed time from the script's start to the last event.
PassSeconds cameraPass(benchmark::State& state, const Stream& s, Batching batching, bool recording,
                       const TempDir& dir, bool timed) {
    // A fresh camera per pass: the stream's time starts again at its beginning.
    auto cam = std::make_shared<ScriptedCamera>();
    cam->open();
    if (batching == BY_COUNT) {
        cam->setBatchEventsNum(131072);
    } else if (batching == BY_TIME) {
        cam->setBatchEventsTime(10000);
    }
    // The loop thread alone counts; the waiter is woken when the events it waits for came, and at
    // the last one. The loop's thread, idle until the script starts, reads its own CPU time then.
    std::mutex lock;
    std::condition_variable progress;
    uint64_t seenShared = 0; // under lock
    std::atomic<uint64_t> wanted{0};
    bool finished = false;
    uint64_t seen = 0;
    double loopSeconds = 0;
    cam->addEventsStreamHandleCallback([&](Event2D* first, Event2D* last) {
        seen += static_cast<uint64_t>(last - first);
        const bool all = seen >= s.events;
        if (all) {
            loopSeconds = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        }
        if (all || seen >= wanted.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> guard(lock);
            seenShared = seen;
            finished = all;
            progress.notify_all();
        }
    });
    cam->start();
    if (recording) {
        cam->startRecording(dir.file("bench.raw"));
    }
    // The script takes its payloads over; copying them is not the camera's work.
    std::vector<std::vector<uint8_t>> payloads = s.buffers;
    if (timed) {
        state.ResumeTiming();
    }

    PassSeconds spent;
    const double cpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    // Fed as a device streams at a rate the camera keeps up with: at most two steps of a few buffers
    // in flight, so the transfer's pool never grows. (A backlog's extra buffers, their zeroing and
    // their return to the system are the transport's answer to a consumer that falls behind, and
    // would be counted here as the camera's work.)
    for (size_t step = 0; step * PACE_BUFFERS < payloads.size(); ++step) {
        const size_t from = step * PACE_BUFFERS;
        const size_t to = std::min(payloads.size(), from + PACE_BUFFERS);
        if (step >= 2) {
            const uint64_t before = s.eventsAfter[from - PACE_BUFFERS - 1];
            wanted.store(before, std::memory_order_relaxed);
            std::unique_lock<std::mutex> guard(lock);
            progress.wait(guard, [&] { return finished || seenShared >= before; });
        }
        std::vector<std::vector<uint8_t>> chunk;
        for (size_t i = from; i < to; ++i) {
            chunk.push_back(std::move(payloads[i]));
        }
        cam->transfer().script(std::move(chunk));
    }
    {
        wanted.store(s.events, std::memory_order_relaxed);
        std::unique_lock<std::mutex> guard(lock);
        progress.wait(guard, [&] { return finished; });
    }
    // The script's own part of the deliveries (its copy into the pooled buffer) stands for the
    // device's transport.
    spent.process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart - cam->transfer().scriptCpuSeconds();
    spent.loop = loopSeconds;

    if (timed) {
        state.PauseTiming();
    }
    cam->stop();
    cam->stopRecording();
    return spent;
}

double ratio(double numerator, double denominator) { return denominator > 0 ? numerator / denominator : 0.0; }

// "vs_decoder": the decoder alone over the camera's process CPU time; "loop_vs_decoder": over the
// camera loop thread's alone. The recording case also runs the same camera without recording in
// each iteration (untimed) and reports "vs_not_recording" (process CPU) and "loop_vs_not_recording"
// (the loop thread): 1.0 is "as fast as not recording".
void cameraLoop(benchmark::State& state) {
    Logger::Instance().setLogLevel(LOG_ERROR);
    const Stream& s = stream(static_cast<Shape>(state.range(0)));
    const auto batching = static_cast<Batching>(state.range(1));
    const bool recording = state.range(2) != 0;
    TempDir dir;
    PassSeconds camera;
    PassSeconds plain;
    double decoderSeconds = 0;

    for (auto _ : state) {
        state.PauseTiming();
        const PassSeconds pass = cameraPass(state, s, batching, recording, dir, true);
        camera.process += pass.process;
        camera.loop += pass.loop;
        if (recording) {
            const PassSeconds without = cameraPass(state, s, batching, false, dir, false);
            plain.process += without.process;
            plain.loop += without.loop;
        }
        decoderSeconds += decoderAloneSeconds(s);
        state.ResumeTiming();
    }
    state.counters["vs_decoder"] = benchmark::Counter(ratio(decoderSeconds, camera.process));
    state.counters["loop_vs_decoder"] = benchmark::Counter(ratio(decoderSeconds, camera.loop));
    if (recording) {
        state.counters["vs_not_recording"] = benchmark::Counter(ratio(plain.process, camera.process));
        state.counters["loop_vs_not_recording"] = benchmark::Counter(ratio(plain.loop, camera.loop));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.events));
}

} // namespace

BENCHMARK(cameraLoop)
    ->ArgNames({"shape", "batching", "recording"})
    ->ArgsProduct({{VECTOR, SPARSE, RECORDING}, {NO_BATCH, BY_COUNT, BY_TIME}, {0}})
    ->ArgsProduct({{VECTOR, SPARSE, RECORDING}, {NO_BATCH}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
