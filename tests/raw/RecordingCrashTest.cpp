// A recording process killed at random moments (SIGKILL: nothing of it runs afterwards), in direct
// and in cache mode: what it handed over up to a second before the kill reads back through
// createFileReader, every event with its own time and no false one. In cache mode the next cache start
// in the folder finds the crashed run's segments and moves them aside, whole.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "QuelnorDriver/FileReader/DvsFileReader.h"
#include "QuelnorDriver/FileRecorder/DvsFileRecorder.h"
#include "RawTestSupport.h"
#include "childprocess/ChildProcess.h"
#include "evt3/SelfCheckingStream.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

namespace fs = std::filesystem;

constexpr int RUNS = 20;
constexpr uint64_t EVENT_PERIOD_US = 100; // as the child records
constexpr uint64_t SECOND_US = 1000000;
constexpr int SHORTEST_RUN_MS = 300;
constexpr int LONGEST_RUN_MS = 2500;

uint64_t steadyMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The stream time handed over by the child's last report at or before `deadline` (0: none).
uint64_t fedBy(const std::string& output, uint64_t deadline) {
    std::istringstream lines(output);
    std::string line;
    uint64_t fed = 0;
    while (std::getline(lines, line)) {
        unsigned long long time = 0;
        unsigned long long at = 0;
        if (std::sscanf(line.c_str(), "fed %llu %llu", &time, &at) == 2 && at <= deadline) {
            fed = std::max<uint64_t>(fed, time);
        }
    }
    return fed;
}

// The files a crashed run left, as the next cache start moves them aside, in time order.
std::vector<std::string> movedSegments(const std::string& cache) {
    LogCapture log;
    {
        DvsFileRecorder next;
        DvsFileInfo info;
        info.serialNumber = "CRASH";
        next.setFileInfo(info);
        EXPECT_TRUE(next.setFileCacheTime(3, cache));
        // The loop begins once the leftovers are dealt with.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (log.count(LOG_INFO, "Start cache loop") == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(next.setFileCacheTime(0, cache));
    }
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(cache)) {
        if (!entry.is_directory()) {
            continue;
        }
        EXPECT_NE(entry.path().filename().string().find(std::string("CRASH") + DvsFileRecorder::CRASHED_FOLDER_TAG),
                  std::string::npos);
        for (size_t k = 0; fs::exists(entry.path() / ("CRASH_" + std::to_string(k) + ".raw")); ++k) {
            files.push_back((entry.path() / ("CRASH_" + std::to_string(k) + ".raw")).string());
        }
    }
    return files;
}

class RecordingCrash : public testing::TestWithParam<const char*> {};

TEST_P(RecordingCrash, WhatWasHandedOverASecondBeforeAKillReadsBackWithoutAFalseEvent) {
    const std::string mode = GetParam();
    std::mt19937 random(mode == "direct" ? 7 : 11);
    SelfCheckingStream::Config config;
    config.period = EVENT_PERIOD_US;
    const SelfCheckingStream stream(config);
    uint64_t mostLost = 0; // of what was handed over by the kill, the most a run did not keep (us)
    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TempDir dir;
        ChildOptions options;
        options.argv = {QUELNOR_CRASH_CHILD, mode, dir.path()};
        ChildProcess child(options);
        ASSERT_TRUE(child.waitForOutput("recording\n")) << child.errors();
        const int lifetime = std::uniform_int_distribution<int>(SHORTEST_RUN_MS, LONGEST_RUN_MS)(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetime));
        const uint64_t killedAt = steadyMicros();
        child.sendSignal(SIGKILL);
        ASSERT_EQ(child.waitForExit(), ChildProcess::SIGNAL_EXIT_BASE + SIGKILL);
        const uint64_t required = killedAt > SECOND_US ? fedBy(child.output(), killedAt - SECOND_US) : 0;

        std::vector<std::string> files;
        if (mode == "direct") {
            files.push_back(dir.file("crash.raw"));
        } else {
            files = movedSegments(dir.file("cache"));
            ASSERT_TRUE(required == 0 || !files.empty());
        }
        SelfCheckingChecker checker(config);
        for (const std::string& path : files) {
            std::unique_ptr<DvsFileReader> reader = DvsFileReader::createFileReader(path);
            ASSERT_TRUE(reader) << path;
            ASSERT_TRUE(reader->loadFile()) << path;
            checker.check(readAllByCount(*reader, 65536));
        }
        EXPECT_TRUE(checker.clean()) << checker.firstError();
        EXPECT_EQ(checker.missed(), 0u);
        if (required > 0) {
            ASSERT_TRUE(checker.started());
            EXPECT_EQ(checker.firstTime(), 0u);
            EXPECT_GE(checker.lastTime(), stream.gridTimeAtOrAfter(required) - config.period)
                << "handed over by " << required << " us of the stream, a second before the kill";
            const uint64_t handedOver = fedBy(child.output(), killedAt);
            mostLost = std::max(mostLost, handedOver > checker.lastTime() ? handedOver - checker.lastTime() : 0);
        }
    }
    RecordProperty("most_lost_us", std::to_string(mostLost));
}

INSTANTIATE_TEST_SUITE_P(, RecordingCrash, testing::Values("direct", "cache"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
