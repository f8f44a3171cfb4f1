// recording_crash_child MODE DIR: a recording process for the crash test, to be killed.
// Records a stream that checks itself (one event every 100 us, a quiet scene) as fast as the clock
// goes, handing it to the recorder and then to a decoder as a camera's loop does: MODE "direct" into
// DIR/crash.raw, MODE "cache" with the cache in DIR/cache (serial number CRASH) and the recording's
// file DIR/crash.raw. Prints "recording" once the recording runs, then after each hand-over
// "fed T M": every event before stream time T is handed over, at steady-clock microsecond M. Runs
// until it is killed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "QuelnorBase/Logger.h"
#include "QuelnorDriver/FileRecorder/DvsFileRecorder.h"
#include "QuelnorHal/EventStream/EVT3Decoder.h"
#include "evt3/SelfCheckingStream.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

constexpr uint64_t EVENT_PERIOD_US = 100;
constexpr auto FEED_PERIOD = std::chrono::milliseconds(10);

uint64_t steadyMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "direct") != 0 && std::strcmp(argv[1], "cache") != 0)) {
        std::fprintf(stderr, "usage: recording_crash_child direct|cache DIR\n");
        return 2;
    }
    const bool cache = std::strcmp(argv[1], "cache") == 0;
    const std::string dir = argv[2];
    Logger::Instance().setLogLevel(LOG_WARN);
    SelfCheckingStream::Config config;
    config.period = EVENT_PERIOD_US;
    SelfCheckingStream stream(config);
    EVT3Decoder decoder(config.width, config.height);
    std::atomic<uint64_t> decoded{0};
    DvsFileRecorder recorder;
    recorder.setTimestampCallback([&] { return decoded.load(); });
    DvsFileInfo info;
    info.serialNumber = "CRASH";
    recorder.setFileInfo(info);
    if (cache) {
        std::filesystem::create_directory(dir + "/cache");
        if (!recorder.setFileCacheTime(3, dir + "/cache")) {
            return 1;
        }
    }
    if (!recorder.startRecording(dir + "/crash.raw", info)) {
        return 1;
    }
    std::printf("recording\n");
    std::fflush(stdout);
    const uint64_t begin = steadyMicros();
    for (;;) {
        const uint64_t until = steadyMicros() - begin;
        std::vector<uint8_t> bytes = stream.bytesUntil(until);
        if (!bytes.empty()) {
            recorder.writeData(bytes);
            decoder.decode(bytes);
            decoded = decoder.getLastTimeStamp();
        }
        std::printf("fed %llu %llu\n", static_cast<unsigned long long>(until),
                    static_cast<unsigned long long>(steadyMicros()));
        std::fflush(stdout);
        std::this_thread::sleep_for(FEED_PERIOD);
    }
}
