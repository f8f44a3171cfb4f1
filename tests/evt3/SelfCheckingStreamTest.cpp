// The self-checking stream that the other tests carry their events in: the product decoder delivers
// every event of it with nothing false, and the checker sees each kind of fault it is there to see.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Evt3TestSupport.h"
#include "QuelnorHal/EventStream/EVT3Decoder.h"
#include "evt3/SelfCheckingStream.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

using Shape = SelfCheckingStream::Shape;

struct StreamCase {
    std::string name;
    SelfCheckingStream::Config config;
    uint64_t end;
};

class SelfCheckingStreamDecodeTest : public ::testing::TestWithParam<StreamCase> {};

// Through the decoder in pieces cut at random (odd sizes too), the whole stream comes out: every event
// in order with its own time, past the 24-bit wrap where the case crosses it.
TEST_P(SelfCheckingStreamDecodeTest, DecodesToExactlyTheStream) {
    const StreamCase& c = GetParam();
    SelfCheckingStream stream(c.config);
    SelfCheckingChecker checker(c.config, stream.decodedTimeOffset());
    EVT3Decoder decoder(c.config.width, c.config.height);
    decoder.setEventsStreamHandleCallback([&](Event2D* b, Event2D* e) { checker.check(b, e); });

    std::mt19937 random(7);
    std::vector<uint8_t> piece;
    while (stream.nextTime() < c.end) {
        piece.resize(1 + random() % 5000);
        piece.resize(stream.read(piece.data(), piece.size()));
        if (!piece.empty()) {
            decoder.decode(piece);
        }
    }
    EXPECT_TRUE(checker.clean()) << checker.firstError();
    EXPECT_EQ(checker.missed(), 0u);
    EXPECT_EQ(checker.firstTime(), c.config.start);
    // The last time read() generated may be beyond `end`; everything before the next ungenerated time
    // was handed out except what is still pending inside the source.
    EXPECT_GE(checker.delivered(), stream.countBetween(c.config.start, c.end - c.config.period));
    EXPECT_LE(checker.delivered(), stream.countBetween(c.config.start, stream.nextTime()));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SelfCheckingStreamDecodeTest,
    ::testing::Values(StreamCase{"sparse, one event per us", {1280, 720, 0, 1, Shape::Sparse, 0}, 300'000},
                      StreamCase{"sparse, one per ms, quiet steps", {1280, 720, 0, 1000, Shape::Sparse, 0}, 40'000'000},
                      StreamCase{"sparse across the wrap", {640, 480, (1u << 24) - 50'000, 7, Shape::Sparse, 3},
                                 (1u << 24) + 50'000},
                      StreamCase{"vector groups", {1280, 720, 12'345, 3, Shape::Vector, 0}, 200'000},
                      StreamCase{"vector, started past the wrap", {320, 320, 3 * (1u << 24) + 5, 11, Shape::Vector, 9},
                                 3 * (1u << 24) + 200'000},
                      StreamCase{"recording-like", {1280, 720, 0, 1, Shape::Recording, 0}, 300'000},
                      StreamCase{"recording-like across the wrap", {640, 480, (1u << 24) - 50'000, 2, Shape::Recording, 5},
                                 (1u << 24) + 50'000}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return caseName(info); });

std::vector<Event2D> streamEvents(const SelfCheckingStream::Config& config, uint64_t end) {
    return SelfCheckingStream(config).eventsBetween(config.start, end);
}

TEST(SelfCheckingCheckerTest, SeesEveryKindOfFault) {
    const SelfCheckingStream::Config sparse{1280, 720, 100, 5, Shape::Sparse, 0};
    const SelfCheckingStream::Config vector{1280, 720, 100, 5, Shape::Vector, 0};
    const SelfCheckingStream::Config recording{1280, 720, 100, 5, Shape::Recording, 0};
    struct Fault {
        const char* name;
        SelfCheckingStream::Config config;
        std::function<void(std::vector<Event2D>&)> apply;
        uint64_t falseEvents, stepsBack, missed;
    };
    const std::vector<Fault> faults = {
        {"time one us late", sparse, [](auto& ev) { ev[10].timestamp += 1; }, 1, 0, 1},
        {"time on another grid point", sparse, [](auto& ev) { ev[10].timestamp += 5; }, 1, 0, 1},
        {"time 2^24 late", sparse, [](auto& ev) { ev[10].timestamp += uint64_t(1) << 24; }, 1, 0, 1},
        {"column changed", sparse, [](auto& ev) { ev[10].x ^= 1; }, 1, 0, 1},
        {"polarity changed", vector, [](auto& ev) { ev[10].polarity ^= 1; }, 1, 0, 1},
        {"event lost", sparse, [](auto& ev) { ev.erase(ev.begin() + 10); }, 0, 0, 1},
        {"events lost inside a group", vector, [](auto& ev) { ev.erase(ev.begin() + 10, ev.begin() + 13); }, 0, 0, 3},
        {"event twice", vector, [](auto& ev) { ev.insert(ev.begin() + 10, ev[10]); }, 0, 1, 0},
        {"two swapped", sparse, [](auto& ev) { std::swap(ev[10], ev[11]); }, 0, 1, 1},
        {"recording-like: time one us late", recording, [](auto& ev) { ev[10].timestamp += 1; }, 1, 0, 1},
        {"recording-like: event lost", recording, [](auto& ev) { ev.erase(ev.begin() + 10); }, 0, 0, 1},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        std::vector<Event2D> events = streamEvents(f.config, 1000);
        f.apply(events);
        SelfCheckingChecker checker(f.config);
        checker.check(events);
        EXPECT_EQ(checker.falseEvents(), f.falseEvents);
        EXPECT_EQ(checker.stepsBack(), f.stepsBack);
        EXPECT_EQ(checker.missed(), f.missed);
        EXPECT_EQ(checker.clean(), f.falseEvents + f.stepsBack == 0);
        EXPECT_EQ(checker.firstError().empty(), checker.clean());
    }
}

// placeOf, which the checker uses in place of building each time's events, tells the same as
// eventsAt: each event's place and their number, and nothing for an event its time does not hold.
TEST(SelfCheckingStreamTest, PlaceOfAgreesWithEventsAt) {
    for (const SelfCheckingStream::Config& config :
         {SelfCheckingStream::Config{1280, 720, 100, 5, Shape::Sparse, 0},
          SelfCheckingStream::Config{1280, 720, 100, 5, Shape::Vector, 4},
          SelfCheckingStream::Config{640, 480, 100, 5, Shape::Recording, 2}}) {
        SCOPED_TRACE(static_cast<int>(config.shape));
        const SelfCheckingStream stream(config);
        for (uint64_t t = config.start; t < config.start + 5000 * config.period; t += config.period) {
            const std::vector<Event2D> events = stream.eventsAt(t);
            ASSERT_FALSE(events.empty());
            for (size_t i = 0; i < events.size(); ++i) {
                size_t index = 99;
                size_t count = 0;
                ASSERT_TRUE(stream.placeOf(t, events[i], index, count)) << t;
                EXPECT_EQ(index, i);
                EXPECT_EQ(count, events.size());
            }
            // Each column from one left of the first to one right of the last: an event only where
            // the time has one; the same columns on another row or with the other polarity never.
            for (int x = events.front().x - 1; x <= events.back().x + 1; ++x) {
                if (x < 0) {
                    continue;
                }
                Event2D probe = events.front();
                probe.x = static_cast<uint16_t>(x);
                const bool held = std::any_of(events.begin(), events.end(), [&](const Event2D& e) { return e.x == x; });
                size_t index = 0;
                size_t count = 0;
                EXPECT_EQ(stream.placeOf(t, probe, index, count), held) << t << " column " << x;
                Event2D otherRow = probe;
                otherRow.y = static_cast<uint16_t>((probe.y + 1) % config.height);
                EXPECT_FALSE(stream.placeOf(t, otherRow, index, count));
                Event2D otherPolarity = probe;
                otherPolarity.polarity ^= 1;
                EXPECT_FALSE(stream.placeOf(t, otherPolarity, index, count));
            }
        }
    }
}

// read() hands out exactly the words encodeUntil() writes, in any pieces.
TEST(SelfCheckingStreamTest, ReadGivesTheEncodedWords) {
    for (auto shape : {Shape::Sparse, Shape::Vector, Shape::Recording}) {
        const SelfCheckingStream::Config config{1280, 720, 77, 3, shape, 4};
        const std::vector<uint8_t> whole = SelfCheckingStream(config).bytesUntil(400'000);
        SelfCheckingStream source(config);
        std::vector<uint8_t> read;
        std::mt19937 random(3);
        while (read.size() < whole.size()) {
            std::vector<uint8_t> piece(2 + random() % 3000);
            piece.resize(source.read(piece.data(), piece.size()));
            read.insert(read.end(), piece.begin(), piece.end());
        }
        read.resize(whole.size());
        EXPECT_TRUE(read == whole);
    }
}

TEST(SelfCheckingCheckerTest, ANewSessionMayStartItsTimeAgain) {
    const SelfCheckingStream::Config first{1280, 720, 0, 10, Shape::Sparse, 1};
    const SelfCheckingStream::Config second{1280, 720, 0, 10, Shape::Sparse, 2};
    SelfCheckingChecker checker(first);
    checker.check(streamEvents(first, 5000));
    // Without being told, the second session's start is a step back and its events are not the first's.
    SelfCheckingChecker unaware = checker;
    unaware.check(streamEvents(second, 100));
    EXPECT_FALSE(unaware.clean());

    checker.newSession(second);
    checker.check(streamEvents(second, 5000));
    EXPECT_TRUE(checker.clean()) << checker.firstError();
    EXPECT_EQ(checker.delivered(), 1000u);
    EXPECT_EQ(checker.missed(), 0u);
}

} // namespace
