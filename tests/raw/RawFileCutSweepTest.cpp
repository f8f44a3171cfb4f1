// Recordings cut at every byte of a sweep around the end of the header and around chunk edges (so at
// every word edge and inside every kind of word group there), as a crash leaves a file: whatever the
// cut, the file loads, reads back as the straight decode of its bytes with each event's own time, and
// a seek by time or an extraction begins with the first event at or after the time asked for. Most
// of the times asked for are those where the index has an edge: its bookmarks, the events beside
// each bookmark, and the end of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "LogCapture.h"
#include "RawTestSupport.h"
#include "evt3/Evt3ReferenceDecoder.h"
#include "evt3/Evt3TestEncoder.h"
#include "evt3/SelfCheckingStream.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t CHUNK = RawFileReader::READ_BUFFER_SIZE;
// Bytes swept on either side of each chunk edge, and past the end of the header.
constexpr uint64_t REACH = 24;
constexpr uint64_t HEADER_REACH = 40;
// Bytes of the header swept: its "% end" line.
constexpr uint64_t HEADER_TAIL = 6;
constexpr size_t PROBE = 40;

struct SweepCase {
    const char* name;
    SelfCheckingStream::Config config;
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }

SelfCheckingStream::Config streamConfig(SelfCheckingStream::Shape shape, uint64_t period, uint64_t seed) {
    SelfCheckingStream::Config config;
    config.shape = shape;
    config.period = period;
    config.start = 3000000 + 1234;
    config.seed = seed;
    return config;
}

size_t firstAtOrAfter(const std::vector<Event2D>& events, uint64_t t) {
    return static_cast<size_t>(
        std::find_if(events.begin(), events.end(), [t](const Event2D& e) { return e.timestamp >= t; }) - events.begin());
}

std::vector<Event2D> slice(const std::vector<Event2D>& events, size_t from, size_t to) {
    return std::vector<Event2D>(events.begin() + static_cast<std::ptrdiff_t>(from),
                                events.begin() + static_cast<std::ptrdiff_t>(to));
}

// Times at which the index of a loaded reader has an edge, and around them.
std::set<uint64_t> edgeTimes(const RawFileReader& reader, const std::vector<Event2D>& events, uint64_t start,
                             uint64_t end) {
    std::set<uint64_t> times = {start, start + 1, end, end - 1};
    auto around = [&times](uint64_t t) {
        times.insert(t);
        times.insert(t + 1);
        if (t > 0) {
            times.insert(t - 1);
        }
    };
    for (const auto& [key, bookmark] : reader.getAllBookmarks()) {
        around(key);
        around(bookmark.decoderStatus.lastTimestamp);
        for (uint64_t n = bookmark.eventCount >= 2 ? bookmark.eventCount - 2 : 0;
             n < std::min<uint64_t>(bookmark.eventCount + 2, events.size()); ++n) {
            around(events[n].timestamp);
        }
    }
    for (size_t n = events.size() >= 4 ? events.size() - 4 : 0; n < events.size(); ++n) {
        around(events[n].timestamp);
    }
    std::set<uint64_t> inside;
    for (uint64_t t : times) {
        if (t >= start && t <= end) {
            inside.insert(t);
        }
    }
    return inside;
}

class CutSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(CutSweep, SeeksAndExtractionsBeginAtTheFirstEventAtOrAfterTheTime) {
    const SelfCheckingStream::Config config = GetParam().config;
    SelfCheckingStream stream(config);
    std::vector<uint16_t> words;
    while (words.size() * 2 < 2 * CHUNK + 2 * REACH + 64) {
        stream.encodeUntil(stream.nextTime() + 1000, words);
    }
    // Words that change nothing, after the first event, so that the first chunk ends right after the
    // last word of an event: a file cut just past that edge ends in a piece that adds no time.
    const unsigned lastWordType = config.shape == SelfCheckingStream::Shape::Vector ? 0x5 : 0x2;
    auto endsAnEvent = [&](size_t i) { return (words[i] >> 12) == lastWordType; };
    const size_t chunkWords = static_cast<size_t>(CHUNK / 2);
    size_t last = chunkWords - 1;
    while (!endsAnEvent(last)) {
        --last;
    }
    size_t first = 0;
    while (!endsAnEvent(first)) {
        ++first;
    }
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(first + 1), chunkWords - 1 - last,
                 evt3word::continued4(0));
    const std::vector<uint8_t> data = toBytes(words);
    const std::string header = headerFor(config.start);
    const uint64_t hs = header.size();
    std::vector<uint8_t> whole(header.begin(), header.end());
    whole.insert(whole.end(), data.begin(), data.end());

    std::vector<uint64_t> cuts;
    for (uint64_t c = hs - HEADER_TAIL; c <= hs + HEADER_REACH; ++c) {
        cuts.push_back(c);
    }
    for (uint64_t k = 1; k <= 2; ++k) {
        for (uint64_t c = hs + k * CHUNK - REACH; c <= hs + k * CHUNK + REACH; ++c) {
            cuts.push_back(c);
        }
    }

    // The straight decode of the whole stream holds each event with its own time; each cut's decode
    // is a piece of it from its start.
    const std::vector<Event2D> wholeDecode = referenceDecode(words, config.width, config.height).events;
    SelfCheckingChecker checker(config);
    checker.check(wholeDecode);
    ASSERT_TRUE(checker.clean()) << checker.firstError();
    ASSERT_EQ(checker.missed(), 0u);
    ASSERT_EQ(checker.delivered(), stream.countBetween(config.start, stream.nextTime()));

    TempDir dir;
    for (uint64_t cut : cuts) {
        SCOPED_TRACE("file cut at byte " + std::to_string(cut) + " (data bytes " +
                     std::to_string(cut >= hs ? cut - hs : 0) + ")");
        const std::string path = dir.file("cut" + std::to_string(cut) + ".raw");
        writeFileBytes(path, "", std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        const size_t wholeWords = cut > hs ? static_cast<size_t>((cut - hs) / 2) : 0;
        const std::vector<Event2D> expected =
            referenceDecode(std::vector<uint16_t>(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(wholeWords)),
                            config.width, config.height)
                .events;

        ASSERT_LE(expected.size(), wholeDecode.size());
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), wholeDecode.begin()));

        auto reader = loadReader(path);
        ASSERT_TRUE(reader);
        const std::vector<Event2D> all = readAllByCount(*reader, 3001);
        ASSERT_TRUE(all == expected) << all.size() << " events read, " << expected.size() << " decoded";

        uint64_t start = 0;
        uint64_t end = 0;
        reader->getStartTimeStamp(start);
        reader->getEndTimeStamp(end);
        for (uint64_t t : edgeTimes(*reader, expected, start, end)) {
            SCOPED_TRACE("seekTime " + std::to_string(t));
            ASSERT_TRUE(reader->seekTime(t));
            const size_t first = firstAtOrAfter(expected, t);
            EXPECT_EQ(reader->getCurrentPosEventNum(), first);
            const auto batch = reader->getNEvents(PROBE);
            ASSERT_TRUE(*batch == slice(expected, first, std::min(expected.size(), first + PROBE)));
        }

        // Extractions from the last bookmarks' times and the last event's time to the end of the file,
        // and from the start to those times.
        std::set<uint64_t> from = {start, end};
        const auto& bookmarks = reader->getAllBookmarks();
        for (auto it = bookmarks.rbegin(); it != bookmarks.rend() && from.size() < 4; ++it) {
            from.insert(it->first);
            from.insert(it->second.decoderStatus.lastTimestamp);
        }
        if (!expected.empty()) {
            from.insert(expected.back().timestamp);
        }
        const std::string out = dir.file("x.raw");
        for (uint64_t t : from) {
            if (t < start || t > end) {
                continue;
            }
            SCOPED_TRACE("extraction from or to " + std::to_string(t));
            for (const auto& [a, b] : {std::pair{t, end}, std::pair{start, t}}) {
                fs::remove(out);
                fs::remove(dir.file("x.qnmark.tmp"));
                if (a == b) {
                    LogCapture log;
                    EXPECT_FALSE(reader->extractEventData(a, b, out));
                    EXPECT_TRUE(log.has(LOG_ERROR, "There is no data in the interval."));
                    EXPECT_FALSE(fs::exists(out));
                    continue;
                }
                const size_t first = firstAtOrAfter(expected, a);
                const size_t last = b >= end ? expected.size() : firstAtOrAfter(expected, b);
                if (!reader->extractEventData(a, b, out)) {
                    // Only a range that holds no byte of data may fail.
                    EXPECT_EQ(first, last) << a << " .. " << b;
                    continue;
                }
                auto copy = loadReader(out);
                ASSERT_TRUE(copy);
                EXPECT_TRUE(readAllByCount(*copy, 3001) == slice(expected, first, last)) << a << " .. " << b;
            }
        }
        reader.reset();
        fs::remove(path);
        fs::remove(sideFileOf(path));
    }
}

const SweepCase SWEEP_CASES[] = {
    {"one_event_per_us", streamConfig(SelfCheckingStream::Shape::Sparse, 1, 0)},
    {"vector_groups", streamConfig(SelfCheckingStream::Shape::Vector, 3, 1)},
    {"one_event_per_7us", streamConfig(SelfCheckingStream::Shape::Sparse, 7, 2)},
    {"recording_like", streamConfig(SelfCheckingStream::Shape::Recording, 5, 3)},
};

INSTANTIATE_TEST_SUITE_P(Streams, CutSweep, ::testing::ValuesIn(SWEEP_CASES),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

} // namespace
