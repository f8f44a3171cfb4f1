// Recordings of a stream that checks itself, read back through the SDK's reader: every event with its
// exact time, the first and the last included, at a quiet rate (one event a millisecond, a block of
// the recorder then spans far more than the 2^24 us the words' time can tell), a moderate one and a
// dense one; in direct and in cache mode; fed to the recorder as the camera loop does, and through the
// event camera itself. Every buffer ends just after a TIME_LOW word, so every recording (and every
// cache segment) begins with the address words of an event whose time only the header can give.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QuelnorDriver/FileReader/DvsFileReader.h"
#include "QuelnorDriver/FileRecorder/DvsFileRecorder.h"
#include "QuelnorHal/EventStream/EVT3Decoder.h"
#include "cameralab/CameraCollectors.h"
#include "cameralab/ScriptedCamera.h"
#include "evt3/SelfCheckingStream.h"
#include "rawfile/TempDir.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

constexpr uint64_t SECOND = 1000000;
constexpr unsigned WORD_TYPE_SHIFT = 12;
constexpr uint16_t TIME_LOW = 0x6;
constexpr uint16_t TIME_HIGH = 0x8;
constexpr uint64_t TIME_LOW_BITS = 12;
constexpr uint64_t TIME_HIGH_VALUES = 1 << 12;
// Buffers of the camera: no more than this, and no more than a second of the stream.
constexpr size_t MAX_BUFFER_BYTES = 65536;

struct Rate {
    const char* name;
    SelfCheckingStream::Config config;
    uint64_t duration;
};

// The stream cut into camera buffers, each ending just after a TIME_LOW word (the last one at the
// stream's end), with the time that each cut leaves the decoder at.
struct CutStream {
    SelfCheckingStream::Config config;
    uint64_t end = 0;
    std::vector<std::vector<uint8_t>> buffers;
    // cutTime[i]: the time of the TIME_LOW that buffer i ends with; the events of that time come in
    // the next buffer. The last buffer ends at the stream's end.
    std::vector<uint64_t> cutTime;
    // The events decoded from buffers 0 to i.
    std::vector<uint64_t> eventsThrough;

    uint64_t timeBefore(size_t buffer) const { return buffer == 0 ? config.start : cutTime[buffer - 1]; }
};

CutStream cut(const Rate& rate) {
    CutStream out;
    out.config = rate.config;
    out.end = rate.config.start + rate.duration;
    SelfCheckingStream stream(rate.config);
    const std::vector<uint16_t> words = stream.wordsUntil(out.end);
    uint64_t high = 0; // TIME_HIGH counted on past its 12 bits
    bool highSeen = false;
    uint64_t bufferStart = rate.config.start;
    std::vector<uint8_t> buffer;
    for (const uint16_t word : words) {
        buffer.push_back(static_cast<uint8_t>(word & 0xFF));
        buffer.push_back(static_cast<uint8_t>(word >> 8));
        const uint16_t type = word >> WORD_TYPE_SHIFT;
        const uint64_t payload = word & 0xFFF;
        if (type == TIME_HIGH) {
            uint64_t next = (high & ~(TIME_HIGH_VALUES - 1)) | payload;
            if (highSeen && next < high) {
                next += TIME_HIGH_VALUES;
            }
            high = next;
            highSeen = true;
        }
        if (type != TIME_LOW) {
            continue;
        }
        const uint64_t time = (high << TIME_LOW_BITS) | payload;
        if (buffer.size() + 8 > MAX_BUFFER_BYTES || time - bufferStart >= SECOND) {
            out.buffers.push_back(std::move(buffer));
            buffer.clear();
            out.cutTime.push_back(time);
            bufferStart = time;
        }
    }
    out.buffers.push_back(std::move(buffer));
    out.cutTime.push_back(out.end);
    for (size_t i = 0; i < out.buffers.size(); ++i) {
        out.eventsThrough.push_back(stream.countBetween(rate.config.start, out.cutTime[i]));
    }
    return out;
}

const CutStream& streamOf(const Rate& rate) {
    static std::map<std::string, CutStream> made;
    auto found = made.find(rate.name);
    if (found == made.end()) {
        found = made.emplace(rate.name, cut(rate)).first;
    }
    return found->second;
}

enum class Mode { Direct, Cache };
enum class Through { Recorder, Camera };

struct Case {
    Rate rate;
    Mode mode;
    Through through;
};

std::string nameOf(const testing::TestParamInfo<Case>& info) {
    return std::string(info.param.rate.name) + (info.param.mode == Mode::Direct ? "Direct" : "Cache") +
           (info.param.through == Through::Recorder ? "Recorder" : "Camera");
}

// A cache starts at buffer `cacheStart`, in the middle of the stream, as a camera's cache does.
size_t cacheStartOf(size_t start) { return start / 2; }

// What a recording of buffers [start, stop) holds: a header, then buffers from `first` to stop: from
// the start, or from earlier with a cache's pre-roll (not before the cache started), or from the next
// one where the camera loop decoded a buffer while the recording started.
struct Recorded {
    size_t first = 0;
    std::vector<uint8_t> file;
    size_t header = 0;
};

Recorded recordThroughRecorder(const CutStream& s, Mode mode, const TempDir& dir, size_t start, size_t stop) {
    const std::string path = dir.file("times.raw");
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);
    DvsFileRecorder recorder;
    EVT3Decoder decoder(1280, 720);
    std::atomic<uint64_t> decoded{0};
    recorder.setTimestampCallback([&] { return decoded.load(); });
    DvsFileInfo info;
    info.serialNumber = "TIMES";
    recorder.setFileInfo(info);
    for (size_t b = 0; b < stop; ++b) {
        if (mode == Mode::Cache && b == cacheStartOf(start)) {
            EXPECT_TRUE(recorder.setFileCacheTime(3, cache));
        }
        if (b == start) {
            info.dvsStartTimestamp = decoded;
            if (mode == Mode::Direct) {
                // The camera reads its time for the header, and its loop decodes one more buffer
                // before the recording takes data: the file begins after it.
                std::vector<uint8_t> missed = s.buffers[b++];
                decoder.decode(missed);
                decoded = decoder.getLastTimeStamp();
            }
            EXPECT_TRUE(recorder.startRecording(path, info));
        }
        // The camera loop's order: the recorder first, then the decoder.
        std::vector<uint8_t> buffer = s.buffers[b];
        if (recorder.isRecording()) {
            recorder.writeData(buffer);
        }
        decoder.decode(buffer);
        decoded = decoder.getLastTimeStamp();
    }
    EXPECT_TRUE(recorder.stopRecording());
    EXPECT_TRUE(recorder.setFileCacheTime(0, cache)); // waits for a cache's append
    Recorded r;
    r.file = readFileBytes(path);
    return r;
}

Recorded recordThroughCamera(const CutStream& s, Mode mode, const TempDir& dir, size_t start, size_t stop) {
    const std::string path = dir.file("times.raw");
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);
    SelfCheckingCollector live(s.config);
    auto camera = std::make_shared<ScriptedCamera>("TIMES");
    EXPECT_EQ(camera->open(), 0);
    camera->addEventsStreamHandleCallback(live.eventsCallback());
    EXPECT_EQ(camera->start(), 0);
    // Everything before the start decoded, so the recording (or the cache) begins exactly there.
    const size_t cacheStart = cacheStartOf(start);
    camera->transfer().script({s.buffers.begin(), s.buffers.begin() + static_cast<std::ptrdiff_t>(cacheStart)});
    EXPECT_TRUE(live.waitForDelivered(s.eventsThrough[cacheStart - 1]));
    if (mode == Mode::Cache) {
        camera->setFileCacheTime(3, cache);
    }
    camera->transfer().script({s.buffers.begin() + static_cast<std::ptrdiff_t>(cacheStart),
                               s.buffers.begin() + static_cast<std::ptrdiff_t>(start)});
    EXPECT_TRUE(live.waitForDelivered(s.eventsThrough[start - 1]));
    EXPECT_EQ(camera->startRecording(path), 0);
    camera->transfer().script({s.buffers.begin() + static_cast<std::ptrdiff_t>(start),
                               s.buffers.begin() + static_cast<std::ptrdiff_t>(stop)});
    EXPECT_TRUE(live.waitForDelivered(s.eventsThrough[stop - 1]));
    EXPECT_EQ(camera->stopRecording(), 0);
    camera->setFileCacheTime(0, cache); // waits for a cache's append
    EXPECT_EQ(camera->stop(), 0);
    const SelfCheckingChecker seen = live.snapshot();
    EXPECT_TRUE(seen.clean()) << "the camera itself: " << seen.firstError();
    Recorded r;
    r.file = readFileBytes(path);
    return r;
}

class RecordingTimes : public testing::TestWithParam<Case> {};

TEST_P(RecordingTimes, EveryEventReadsBackWithItsExactTimeFromTheFirstToTheLast) {
    const Case& c = GetParam();
    const CutStream& s = streamOf(c.rate);
    ASSERT_GE(s.buffers.size(), 8u);
    const size_t start = s.buffers.size() / 4;
    const size_t stop = s.buffers.size() * 3 / 4;
    TempDir dir;
    Recorded r = c.through == Through::Recorder ? recordThroughRecorder(s, c.mode, dir, start, stop)
                                                : recordThroughCamera(s, c.mode, dir, start, stop);
    ASSERT_FALSE(HasFailure());

    // The file: a header, then whole buffers up to the stop, from the start (a cache: from earlier on).
    const std::string end = "% end\n";
    const auto headerEnd = std::search(r.file.begin(), r.file.end(), end.begin(), end.end());
    ASSERT_NE(headerEnd, r.file.end());
    r.header = static_cast<size_t>(headerEnd - r.file.begin()) + end.size();
    size_t data = r.file.size() - r.header;
    r.first = stop;
    while (data > 0 && r.first > 0 && s.buffers[r.first - 1].size() <= data) {
        data -= s.buffers[--r.first].size();
    }
    ASSERT_EQ(data, 0u) << "whole buffers";
    if (c.mode == Mode::Direct) {
        EXPECT_EQ(r.first, c.through == Through::Recorder ? start + 1 : start);
    } else {
        EXPECT_LE(r.first, start) << "with the pre-roll";
        EXPECT_GE(r.first, cacheStartOf(start));
    }
    size_t at = r.header;
    for (size_t b = r.first; b < stop; ++b) {
        ASSERT_TRUE(std::equal(s.buffers[b].begin(), s.buffers[b].end(), r.file.begin() + static_cast<std::ptrdiff_t>(at)))
            << "buffer " << b;
        at += s.buffers[b].size();
    }

    // The header's start is the time of its first byte: that of the event whose address words begin
    // the data.
    const uint64_t firstTime = s.timeBefore(r.first);
    const std::string text(r.file.begin(), r.file.begin() + static_cast<std::ptrdiff_t>(r.header));
    EXPECT_NE(text.find("% dvs_start_timestamp " + std::to_string(firstTime) + "\n"), std::string::npos) << text;

    const std::string path = dir.file("times.raw");
    std::unique_ptr<DvsFileReader> reader = DvsFileReader::createFileReader(path);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->loadFile());
    SelfCheckingChecker checker(s.config);
    uint64_t lastTime = 0;
    for (;;) {
        auto batch = reader->getNEvents(65536);
        if (!batch || batch->empty()) {
            break;
        }
        checker.check(*batch);
        lastTime = batch->back().timestamp;
    }
    EXPECT_TRUE(checker.clean()) << checker.firstError();
    EXPECT_EQ(checker.missed(), 0u);
    SelfCheckingStream stream(s.config);
    const uint64_t endTime = s.cutTime[stop - 1];
    EXPECT_EQ(checker.delivered(), stream.countBetween(firstTime, endTime));
    EXPECT_EQ(checker.firstTime(), firstTime) << "the first event";
    EXPECT_EQ(lastTime, stream.gridTimeAtOrAfter(endTime) - s.config.period) << "the last event";
}

SelfCheckingStream::Config sparse(uint64_t period) {
    SelfCheckingStream::Config config;
    config.period = period;
    return config;
}

const Rate RATES[] = {
    // About 6.5 kB a second: a block of the recorder spans minutes.
    {"OneEventPerMillisecond", sparse(1000), 40 * SECOND},
    {"OneEventPer100Microseconds", sparse(100), 40 * SECOND},
    // About 6 MB a second: blocks go by their size, several a second.
    {"OneEventPerMicrosecond", sparse(1), 2 * SECOND},
};

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const Rate& rate : RATES) {
        for (const Mode mode : {Mode::Direct, Mode::Cache}) {
            for (const Through through : {Through::Recorder, Through::Camera}) {
                cases.push_back({rate, mode, through});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(, RecordingTimes, testing::ValuesIn(allCases()), nameOf);

} // namespace
