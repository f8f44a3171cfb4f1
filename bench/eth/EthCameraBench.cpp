// Into the camera with decoding, over real sockets: simulated Ethernet cameras in network namespaces
// stream the self-checking sparse stream (one event per us, TIME_LOW, ADDR_Y and ADDR_X each: 6 bytes
// an event) at a set rate to cameras the manager opened; each camera's loop decodes it and hands the
// events to one callback that counts them. Needs root (namespaces); skipped otherwise.
//
// Arguments: the rate of each camera in MB/s (10^6 bytes of payload a second; 0: as fast as the
// simulator sends, where the kernel may drop datagrams for want of socket buffer), the number of
// cameras, and the datagrams the simulators drop in percent (each with its own seed).
// Reported per run (10 s of streaming), summed over the cameras:
//   MB/s            payload bytes each camera's decoder took per second of streaming (their mean)
//   Mev/s           events delivered per second, all cameras
//   droppedBuffers  raw buffers the cameras' event streams dropped because their loops fell behind
//                   (the streams end before the cameras stop, so nothing is left queued at the stop)
//   lostPackets     datagrams the interfaces found missing (the simulators' drops, and any the kernel
//                   dropped for want of socket buffer)
//   eventsLost      share of the events sent that did not arrive (sent: the streams' events up to the
//                   last one delivered)
//   falseEvents, stepsBack  events the streams did not hold, and times that went back (0 expected;
//                   without loss only the times are checked, see Received)
//   load1, load1After  the machine's one-minute load average before and after the run: figures of a
//                   shared machine hold only beside the load they ran under
// Run before/after comparisons in the same period and compare their ratios.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QuelnorBase/Logger.h"
#include "QuelnorDriver/camera/DvsCameraManager.h"
#include "cameralab/EthCameraLab.h"
#include "evt3/SelfCheckingStream.h"

namespace {

using namespace quelnor;
using namespace quelnor::test;

constexpr auto STREAM_TIME = std::chrono::seconds(10);
constexpr auto SCAN_PATIENCE = std::chrono::seconds(20);
// Enough for a camera to take a full event stream queue (64 MiB) at its decoder's speed.
constexpr auto DRAIN_TIME = std::chrono::seconds(2);

double loadAverage() {
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) {
            load = 0;
        }
        std::fclose(f);
    }
    return load;
}

// What one camera's callback saw, without a lock of its own (the loop's thread alone calls it), read
// after the camera stopped. Under loss every event goes through the stream's checker; without, the
// callback only counts and compares times, so that its own work does not slow the loop it measures.
struct Received {
    Received(const SelfCheckingStream::Config& config, bool check) : checker(config), checking(check) {}
    void take(const Event2D* first, const Event2D* last) {
        if (checking) {
            checker.check(first, last);
            return;
        }
        for (const Event2D* e = first; e != last; ++e) {
            stepsBack += e->timestamp <= lastTime && delivered != 0 ? 1 : 0;
            lastTime = e->timestamp;
            ++delivered;
        }
    }
    uint64_t deliveredEvents() const { return checking ? checker.delivered() : delivered; }
    uint64_t falseEvents() const { return checking ? checker.falseEvents() : 0; }
    uint64_t stepsBackSeen() const { return checking ? checker.stepsBack() : stepsBack; }
    bool started() const { return deliveredEvents() != 0; }
    uint64_t lastStreamTime() const { return checking ? checker.lastTime() : lastTime; }

    SelfCheckingChecker checker;
    const bool checking;
    uint64_t delivered = 0;
    uint64_t stepsBack = 0;
    uint64_t lastTime = 0;
    uint64_t bytes = 0;
};

std::string serialOf(int index) { return "QNBENCH" + std::to_string(1000 + index); }

void BM_EthCameraDecode(benchmark::State& state) {
    const std::string why = EthCameraLab::unavailableReason();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    Logger::Instance().setLogLevel(LOG_ERROR);
    const double rateMBps = static_cast<double>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const auto lossPercent = static_cast<unsigned>(state.range(2));

    for (auto _ : state) {
        const double loadBefore = loadAverage();
        // The simulators' streams end here (empty payloads follow), so the cameras can take what is
        // under way before they stop: a stop drops and counts what is still queued.
        auto streaming = std::make_shared<std::atomic<bool>>(true);
        EthCameraLab lab;
        std::vector<SelfCheckingStream::Config> configs;
        for (int i = 0; i < count; ++i) {
            SelfCheckingStream::Config config;
            config.seed = static_cast<uint64_t>(i);
            configs.push_back(config);
            auto source = std::make_shared<SelfCheckingStream>(config);
            EthCameraSim& sim = lab.addCamera(serialOf(i));
            sim.setStreamRate(rateMBps * 1e6);
            sim.setStreamGenerator([source, streaming](uint8_t* out, size_t max) {
                return streaming->load() ? source->read(out, max) : size_t(0);
            });
            if (lossPercent > 0) {
                // More ids than 10 s at the rate can use.
                const auto ids = static_cast<uint32_t>(rateMBps * 1e6 / 1400 * 12) + 1000;
                StreamFaults faults;
                std::mt19937 rng(static_cast<uint32_t>(100 + i));
                for (uint32_t id = 2; id < ids; ++id) {
                    if (rng() % 100 < lossPercent) {
                        faults.lost.insert(id);
                    }
                }
                sim.setStreamFaults(faults);
            }
        }
        auto inside = lab.enterHost();
        DvsCameraManager manager;
        const auto deadline = std::chrono::steady_clock::now() + SCAN_PATIENCE;
        size_t listed = 0;
        while (listed < static_cast<size_t>(count) && std::chrono::steady_clock::now() < deadline) {
            listed = manager.getCameraDescs().size();
        }
        std::vector<std::shared_ptr<DvsCamera>> cameras;
        std::vector<std::unique_ptr<Received>> received;
        for (int i = 0; i < count; ++i) {
            auto camera = manager.openCamera(serialOf(i));
            if (!camera) {
                state.SkipWithError("a simulated camera could not be opened");
                return;
            }
            received.push_back(std::make_unique<Received>(configs[static_cast<size_t>(i)], lossPercent > 0));
            Received* r = received.back().get();
            camera->addEventsStreamHandleCallback([r](Event2D* first, Event2D* last) { r->take(first, last); });
            camera->setStatisticInfoCallback([r](QnStatisticInfo info) { r->bytes += info.dataBandwidth; });
            cameras.push_back(std::move(camera));
        }
        for (auto& camera : cameras) {
            camera->start();
        }
        std::this_thread::sleep_for(STREAM_TIME);
        streaming->store(false);
        std::this_thread::sleep_for(DRAIN_TIME);
        uint64_t dropped = 0;
        uint64_t lost = 0;
        for (auto& camera : cameras) {
            camera->stop();
            const StreamLossInfo loss = camera->getStreamLossInfo();
            dropped += loss.droppedBuffers;
            lost += loss.lostPackets;
        }
        const double seconds = std::chrono::duration<double>(STREAM_TIME).count();
        uint64_t bytes = 0;
        uint64_t delivered = 0;
        uint64_t sent = 0;
        uint64_t falseEvents = 0;
        uint64_t stepsBack = 0;
        for (const auto& r : received) {
            bytes += r->bytes;
            delivered += r->deliveredEvents();
            falseEvents += r->falseEvents();
            stepsBack += r->stepsBackSeen();
            if (r->started()) {
                sent += r->lastStreamTime() + 1; // one event per us from 0
            }
        }
        state.counters["MB/s"] = static_cast<double>(bytes) / seconds / 1e6 / count;
        state.counters["Mev/s"] = static_cast<double>(delivered) / seconds / 1e6;
        state.counters["droppedBuffers"] = static_cast<double>(dropped);
        state.counters["lostPackets"] = static_cast<double>(lost);
        state.counters["eventsLost"] = sent > 0 ? 1.0 - static_cast<double>(delivered) / static_cast<double>(sent) : 0;
        state.counters["falseEvents"] = static_cast<double>(falseEvents);
        state.counters["stepsBack"] = static_cast<double>(stepsBack);
        state.counters["load1"] = loadBefore;
        state.counters["load1After"] = loadAverage();
        cameras.clear();
    }
}

} // namespace

BENCHMARK(BM_EthCameraDecode)
    ->ArgNames({"MBps", "cameras", "lossPercent"})
    ->Args({150, 1, 0})
    ->Args({175, 1, 0})
    ->Args({125, 2, 0})
    ->Args({150, 2, 0})
    ->Args({125, 1, 1})
    ->Args({125, 1, 10})
    ->Args({0, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
