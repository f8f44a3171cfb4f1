// The times of a recording's data against its header's start time. A recording begins in the middle
// of a camera's stream and its words carry 24 bits of time: the header's start time gives the rest,
// and, being the time of the data's first byte, the exact time of the events before the data's first
// TIME_LOW. A header that is not the time of its data (as cache segments were stamped: late by up to
// a whole write block) never moves the data by whole periods of 2^24 us; the reader says so in its
// log. Every event's time is checked against the self-checking stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "LogCapture.h"
#include "RawTestSupport.h"
#include "evt3/Evt3ReferenceDecoder.h"
#include "evt3/Evt3TestEncoder.h"
#include "evt3/SelfCheckingStream.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

constexpr uint64_t PERIOD = uint64_t(1) << 24;
constexpr uint64_t STEP = 4096;
constexpr const char* DISAGREEMENT = "in the header is not the time of its data";

int disagreements(const LogCapture& log) {
    int n = 0;
    for (const LogLine& line : log.lines()) {
        n += line.level == LOG_WARN && line.text.find(DISAGREEMENT) != std::string::npos;
    }
    return n;
}

SelfCheckingStream::Config streamConfig(SelfCheckingStream::Shape shape, uint64_t start, uint64_t period) {
    SelfCheckingStream::Config config;
    config.shape = shape;
    config.start = start;
    config.period = period;
    return config;
}

// ---- Recordings that begin anywhere in a stream, with the header a recorder writes ----

struct CutCase {
    const char* name;
    SelfCheckingStream::Config config;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class StreamCuts : public ::testing::TestWithParam<CutCase> {};

TEST_P(StreamCuts, EventsBeforeTheFirstTimeLowTakeTheHeadersExactTime) {
    const SelfCheckingStream::Config config = GetParam().config;
    SelfCheckingStream stream(config);
    const uint64_t end = config.start + std::max<uint64_t>(6 * STEP, 80 * config.period);
    const std::vector<uint16_t> words = stream.wordsUntil(end);
    // The stream's first time lies in this period; the words carry the time within it.
    const uint64_t periodStart = config.start & ~(PERIOD - 1);

    // Cuts at each word of the stream's beginning and around its next time-high words.
    std::vector<size_t> cuts;
    for (size_t i = 1; i < std::min<size_t>(words.size(), 64); ++i) {
        cuts.push_back(i);
    }
    size_t highs = 0;
    for (size_t i = 1; i < words.size() && highs < 3; ++i) {
        if ((words[i] >> 12) == 0x8) {
            ++highs;
            for (size_t c = i >= 6 ? i - 6 : 1; c < std::min(words.size(), i + 7); ++c) {
                cuts.push_back(c);
            }
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Data that begins with the second word of a vector group reads as a group that takes the next
    // two words with it, as any decoder reads such a stream: its time words are not those of the stream.
    auto secondGroupWord = [&words](size_t i) { return (words[i] >> 12) == 0x4 && (words[i - 1] >> 12) == 0x4; };
    cuts.erase(std::remove_if(cuts.begin(), cuts.end(), secondGroupWord), cuts.end());

    TempDir dir;
    for (size_t cut : cuts) {
        SCOPED_TRACE("data from word " + std::to_string(cut));
        const std::vector<uint16_t> before(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(cut));
        // The time of the first byte: where the stream's time stands at the cut, as the decoder
        // that fed the recorder knew it.
        const uint64_t header = periodStart + referenceDecode(before, config.width, config.height).lastTimestamp;
        // An event is in the file when its row word is: the first time after the cut with one.
        const auto rows = static_cast<uint64_t>(std::count_if(before.begin(), before.end(), [](uint16_t w) { return (w >> 12) == 0x0; }));
        const uint64_t firstTime = config.start + rows * config.period;
        const std::vector<Event2D> expected = stream.eventsBetween(firstTime, end);

        const std::string path = dir.file("c" + std::to_string(cut) + ".raw");
        writeFileBytes(path, headerFor(header),
                       toBytes(std::vector<uint16_t>(words.begin() + static_cast<std::ptrdiff_t>(cut), words.end())));
        LogCapture log;
        auto reader = loadReader(path);
        ASSERT_TRUE(reader);
        EXPECT_EQ(disagreements(log), 0);
        const std::vector<Event2D> all = readAllByCount(*reader, 1000);
        SelfCheckingChecker checker(config);
        checker.check(all);
        ASSERT_TRUE(checker.clean()) << checker.firstError() << " (header " << header << ")";
        ASSERT_EQ(all.size(), expected.size());
        ASSERT_TRUE(all == expected);

        uint64_t startTime = 0;
        uint64_t endTime = 0;
        reader->getStartTimeStamp(startTime);
        reader->getEndTimeStamp(endTime);
        EXPECT_EQ(startTime, header);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(endTime, expected.back().timestamp);
        ASSERT_TRUE(reader->seekTime(expected.front().timestamp));
        EXPECT_EQ(reader->getNEvents(1)->front(), expected.front());
    }
}

const CutCase CUT_CASES[] = {
    {"one_event_per_ms", streamConfig(SelfCheckingStream::Shape::Sparse, 1000777, 1000)},
    {"one_event_per_100us", streamConfig(SelfCheckingStream::Shape::Sparse, 1000777, 100)},
    {"one_event_per_us", streamConfig(SelfCheckingStream::Shape::Sparse, 1000777, 1)},
    {"vector_groups", streamConfig(SelfCheckingStream::Shape::Vector, 1000777, 7)},
    // Time-high words repeated within their step, as in recordings of real scenes.
    {"recording_like", streamConfig(SelfCheckingStream::Shape::Recording, 1000777, 300)},
    {"past_the_first_periods", streamConfig(SelfCheckingStream::Shape::Sparse, 9 * PERIOD + 5000321, 300)},
};

INSTANTIATE_TEST_SUITE_P(Streams, StreamCuts, ::testing::ValuesIn(CUT_CASES),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// ---- Headers that agree with their data, and headers that do not ----

struct HeaderCase {
    const char* name;
    uint64_t start;        // time of the stream's first event; the data begins with its time words
    int64_t headerOffset;  // header's start time minus that time
    bool headerIsStart;    // the header is taken as the time of the data's beginning
};

void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

class HeaderTimes : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTimes, TheDataKeepsItsOwnTimes) {
    const HeaderCase& c = GetParam();
    const SelfCheckingStream::Config config = streamConfig(SelfCheckingStream::Shape::Sparse, c.start, 97);
    SelfCheckingStream stream(config);
    const uint64_t end = c.start + 1500000;
    const std::vector<uint8_t> data = stream.bytesUntil(end);
    const uint64_t header = static_cast<uint64_t>(static_cast<int64_t>(c.start) + c.headerOffset);
    TempDir dir;
    const std::string path = dir.file("h.raw");
    writeFileBytes(path, headerFor(header), data);

    LogCapture log;
    auto reader = loadReader(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(disagreements(log), c.headerIsStart || header == 0 ? 0 : 1);
    const std::vector<Event2D> all = readAllByCount(*reader, 4000);
    SelfCheckingChecker checker(config);
    checker.check(all);
    EXPECT_TRUE(checker.clean()) << checker.firstError();
    EXPECT_EQ(checker.missed(), 0u);
    EXPECT_EQ(all.size(), stream.countBetween(c.start, end));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().timestamp, c.start);

    uint64_t startTime = 0;
    uint64_t endTime = 0;
    reader->getStartTimeStamp(startTime);
    reader->getEndTimeStamp(endTime);
    EXPECT_EQ(startTime, c.headerIsStart ? std::min(header, c.start) : c.start);
    EXPECT_EQ(endTime, all.back().timestamp);
    const uint64_t middle = c.start + 700003;
    ASSERT_TRUE(reader->seekTime(middle));
    EXPECT_EQ(reader->getNEvents(1)->front().timestamp, stream.gridTimeAtOrAfter(middle));

    // A later open takes the index from the side file: the same times, and the same word on them.
    LogCapture again;
    auto reopened = loadReader(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(disagreements(again), c.headerIsStart || header == 0 ? 0 : 1);
    EXPECT_TRUE(readAllByCount(*reopened, 4000) == all);
}

const HeaderCase HEADER_CASES[] = {
    {"exact_past_the_first_periods", 5 * PERIOD + 1000033, 0, true},
    {"exact_across_a_period_edge", 6 * PERIOD - 2000, 0, true},
    // Late by more than half a period: the nearest period to the header is the wrong one.
    {"late_by_10s", 5 * PERIOD + 1000000, 10000000, false},
    {"late_by_half_a_second_across_a_period_edge", 6 * PERIOD - 200000, 500000, true},
    {"early_by_3s", 5 * PERIOD + 4000000, -3000000, false},
    {"zero_in_the_first_period", 2000000, -2000000, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, HeaderTimes, ::testing::ValuesIn(HEADER_CASES),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

} // namespace
