// A gap in the stream (Decoder::notifyGap): nothing from either side of the hole is combined, and
// nothing is delivered until time and row come again from the stream itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Evt3TestSupport.h"
#include "QuelnorHal/EventStream/EVT3Decoder.h"
#include "evt3/DatagramLoss.h"
#include "evt3/Evt3RawFile.h"
#include "evt3/Evt3ReferenceDecoder.h"
#include "evt3/Evt3TestEncoder.h"
#include "evt3/SelfCheckingStream.h"

using namespace quelnor;
using namespace quelnor::test;
using namespace quelnor::test::evt3word;

namespace {

constexpr uint16_t W = 1280;
constexpr uint16_t H = 720;

bool sameEvent(const Event2D& a, const Event2D& b) {
    return a.x == b.x && a.y == b.y && a.polarity == b.polarity && a.timestamp == b.timestamp;
}

// Time 0x5800 on row 7: the state the cases below start from, with one event delivered.
std::vector<uint16_t> settledStart() {
    return {timeHigh(5), timeLow(0x800), addrY(7), addrX(10, 1)};
}

struct GapCase {
    const char* name;
    std::vector<uint16_t> before; // decoded, then the gap
    std::vector<uint16_t> after;  // the first buffer after the gap
    std::vector<Event2D> expected; // events of `after`
    size_t triggers;               // triggers of `after`
};

} // namespace

TEST(Evt3Gap, NothingIsCombinedAcrossTheHoleAndNothingComesBeforeTimeAndRow) {
    const std::vector<GapCase> cases = {
        {"a vector group cut by the gap is dropped",
         {timeHigh(5), timeLow(0x800), addrY(7), vectBaseX(100, 0), vect12(0xFFF)},
         // The first two would complete the group (32 events at the old row and time). Taken alone,
         // they look like the start of a group that swallows the TIME_HIGH after them.
         {vect12(0xFFF), vect8(0xFF), timeHigh(6), timeHigh(6), timeLow(0x10), addrY(8), addrX(3, 0)},
         {Event2D(3, 8, 0, 0x6010)},
         0},
        {"an OTHERS group cut by the gap is dropped, the words after it are decoded",
         {timeHigh(5), timeLow(0x800), addrY(7), others(20), continued12(1)},
         // Without the gap, two of these words would complete the group.
         {timeHigh(6), timeLow(0x20), addrY(9), addrX(4, 1)},
         {Event2D(4, 9, 1, 0x6020)},
         0},
        {"no event before a row word",
         settledStart(),
         {timeHigh(6), timeLow(0x30), addrX(1, 0), addrX(2, 0), addrY(11), addrX(5, 0)},
         {Event2D(5, 11, 0, 0x6030)},
         0},
        {"a TIME_LOW before the TIME_HIGH is placed by the times around it, not taken alone",
         settledStart(),
         // The camera had moved to 0x6xxx; its TIME_HIGH was in the hole. Taken alone, 0x100 would put
         // the time back to 0x5100; below 0x800 it lies after the step, and above 0x5 before the next.
         {timeLow(0x100), addrY(7), addrX(20, 0), timeHigh(7), addrX(21, 0), timeLow(0x5), addrX(22, 1)},
         {Event2D(20, 7, 0, 0x6100), Event2D(22, 7, 1, 0x7005)},
         0},
        {"no event before a TIME_LOW after the TIME_HIGH",
         settledStart(),
         {addrY(3), timeHigh(6), addrX(1, 0), timeLow(0x40), addrX(2, 0)},
         {Event2D(2, 3, 0, 0x6040)},
         0},
        {"a vector group needs a vector base from after the gap",
         {timeHigh(5), timeLow(0x800), addrY(7), vectBaseX(100, 0)},
         {timeHigh(6), timeLow(0x50), addrY(2), vect12(0x001), vect12(0), vect8(0), vectBaseX(200, 1), vect12(0x003),
          vect12(0), vect8(0)},
         {Event2D(200, 2, 1, 0x6050), Event2D(201, 2, 1, 0x6050)},
         0},
        {"a vector base seen while resynchronising still moves on with its groups",
         settledStart(),
         {vectBaseX(64, 0), addrY(2), vect12(0x001), vect12(0), vect8(0), timeHigh(6), timeLow(0x60), vect12(0x001),
          vect12(0), vect8(0)},
         {Event2D(96, 2, 0, 0x6060)},
         0},
        {"no trigger before time and row",
         settledStart(),
         {extTrigger(1, 1), timeHigh(6), extTrigger(2, 1), timeLow(0x70), addrY(1), extTrigger(3, 0)},
         {},
         1},
        {"a TIME_HIGH after the gap that would go back drops what was held before it",
         settledStart(),
         {timeLow(0x900), addrY(1), addrX(1, 0), timeHigh(4), timeHigh(6), timeLow(0x2), addrY(1), addrX(2, 0)},
         {Event2D(2, 1, 0, 0x6002)},
         0},
        {"a TIME_HIGH that would go back does not count",
         settledStart(),
         {timeHigh(4), timeLow(0x1), addrY(1), addrX(1, 0), timeHigh(6), timeLow(0x2), addrX(2, 0)},
         {Event2D(2, 1, 0, 0x6002)},
         0},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.name);
        EVT3Decoder decoder(W, H);
        Delivery delivery;
        decodeWords(decoder, c.before);
        delivery.attach(decoder);
        decoder.notifyGap();
        decodeWords(decoder, c.after);
        ASSERT_EQ(delivery.events.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_TRUE(sameEvent(delivery.events[i], c.expected[i])) << i;
        }
        EXPECT_EQ(delivery.triggers.size(), c.triggers);
        EXPECT_GE(decoder.getLastTimeStamp(), 0x5800u) << "the time never goes back";
    }
}

namespace {

// One step of a held-words case: words decoded as one buffer, or a gap.
struct Step {
    std::vector<uint16_t> words;
    bool gap = false;
};

Step gap() { return Step{{}, true}; }
Step words(std::vector<uint16_t> w) { return Step{std::move(w), false}; }

struct HeldCase {
    std::string name;
    std::vector<Step> steps; // after settledStart()'s words (time 0x5800, row 7, one event)
    std::vector<Event2D> expected;
    std::vector<uint64_t> triggerTimes;
};

// The cases that would fool a weaker rule: a TIME_HIGH repeated within its step, a TIME_HIGH lost
// in the hole, TIME_LOWs that wrap, holes longer than a step, and several holes before the TIME_HIGH.
// Each comment says what the camera sent and what a rule that looks at less would have delivered.
const std::vector<HeldCase>& heldCases() {
    static const std::vector<HeldCase> cases = {
        {"the first TIME_HIGH after the hole repeats the step of the time before it",
         {gap(), words({timeLow(0x900), addrY(3), addrX(30, 1), timeHigh(5), timeLow(0x950), addrY(4), addrX(31, 0)})},
         {Event2D(30, 3, 1, 0x5900), Event2D(31, 4, 0, 0x5950)},
         {}},
        {"one step above: lows above the next TIME_LOW lie before the step",
         {gap(), words({timeLow(0x900), addrY(3), addrX(30, 1), timeLow(0xA00), addrX(32, 1), timeHigh(6),
                        timeLow(0x010), addrY(4), addrX(31, 0)})},
         {Event2D(30, 3, 1, 0x5900), Event2D(32, 3, 1, 0x5A00), Event2D(31, 4, 0, 0x6010)},
         {}},
        // The step word 6 was lost in the hole and the camera repeated it. "One step below the
        // TIME_HIGH" would give 0x5100, back in time.
        {"a TIME_HIGH lost in the hole, then repeated: lows below the time before the hole",
         {gap(), words({timeLow(0x100), addrY(3), addrX(30, 1), timeHigh(6), timeLow(0x120), addrY(4), addrX(31, 0)})},
         {Event2D(30, 3, 1, 0x6100), Event2D(31, 4, 0, 0x6120)},
         {}},
        // The camera sent 0x6100: not step 5 (0x100 lies below 0x800), not step 7 (0x100 lies above
        // the 0x003 after it).
        {"a TIME_HIGH lost in the hole, the next one a step on",
         {gap(), words({timeLow(0x100), addrY(3), addrX(30, 1), timeHigh(7), timeLow(0x003), addrY(4), addrX(31, 0)})},
         {Event2D(30, 3, 1, 0x6100), Event2D(31, 4, 0, 0x7003)},
         {}},
        // The camera sent 0x6900 after repeating the step word 6 lost in the hole. Step 5 fits as well
        // (0x5900 after 0x5800, before 0x6950): a rule that keeps lows that do not fall in the step
        // before the hole would deliver 0x5900.
        {"a repeated TIME_HIGH that cannot be told from a step: dropped",
         {gap(), words({timeLow(0x900), addrY(3), addrX(30, 1), timeHigh(6), timeLow(0x950), addrY(4), addrX(31, 0)})},
         {Event2D(31, 4, 0, 0x6950)},
         {}},
        {"TIME_LOWs that wrap: held just before the step",
         {words({timeLow(0xFF0)}), gap(),
          words({timeLow(0xFF8), addrY(3), addrX(30, 1), timeHigh(6), timeLow(0x004), addrY(4), addrX(31, 0)})},
         {Event2D(30, 3, 1, 0x5FF8), Event2D(31, 4, 0, 0x6004)},
         {}},
        {"TIME_LOWs that wrap: held just after the step lost in the hole",
         {words({timeLow(0xFF0)}), gap(),
          words({timeLow(0x008), addrY(3), addrX(30, 1), timeHigh(7), timeLow(0x002), addrY(4), addrX(31, 0)})},
         {Event2D(30, 3, 1, 0x6008), Event2D(31, 4, 0, 0x7002)},
         {}},
        // Steps 6 and 7 began in the hole, the camera at 0x7900, then 7 repeated. "Lows that do not
        // fall stay in the step before the hole" gives 0x5900; "one step below the TIME_HIGH"
        // gives 0x6900. Steps 5, 6 and 7 all fit: dropped.
        {"a hole longer than a step, then a repeated TIME_HIGH: dropped",
         {gap(), words({timeLow(0x900), addrY(3), addrX(30, 1), timeHigh(7), timeLow(0x950), addrY(4), addrX(31, 0)})},
         {Event2D(31, 4, 0, 0x7950)},
         {}},
        // 0x050 lies after step 5 (below 0x800) and before step 8 (above its 0x003): steps 6 and 7 both
        // fit. "One step below the TIME_HIGH" would deliver 0x7050 whichever it was.
        {"a hole longer than a step before a step word: dropped",
         {gap(), words({timeLow(0x050), addrY(3), addrX(30, 1), timeHigh(8), timeLow(0x003), addrY(4), addrX(31, 0)})},
         {Event2D(31, 4, 0, 0x8003)},
         {}},
        {"two holes before the TIME_HIGH, both in the step before it",
         {gap(), words({timeLow(0x900), addrY(3), addrX(30, 1)}), gap(),
          words({timeLow(0xA00), addrY(5), addrX(32, 0), timeHigh(6), timeLow(0x001), addrY(4), addrX(31, 0)})},
         {Event2D(30, 3, 1, 0x5900), Event2D(32, 5, 0, 0x5A00), Event2D(31, 4, 0, 0x6001)},
         {}},
        {"two holes, the step word lost in the second",
         {gap(), words({timeLow(0x900), addrY(3), addrX(30, 1)}), gap(),
          words({timeLow(0x050), addrY(5), addrX(32, 0), timeHigh(7), timeLow(0x002), addrY(4), addrX(31, 0)})},
         {Event2D(30, 3, 1, 0x5900), Event2D(32, 5, 0, 0x6050), Event2D(31, 4, 0, 0x7002)},
         {}},
        // The camera went 0x6100, 0x7080, 0x8040, then repeated 8: three steps over three holes, each
        // stretch placed by its lows against its neighbours'. "In the step below the TIME_HIGH" would
        // give 0x7100 and 0x7080, and "in the TIME_HIGH's step" 0x8100 and 0x8080.
        {"holes over several steps, each stretch placed by the lows around it",
         {gap(), words({timeLow(0x100), addrY(3), addrX(30, 1)}), gap(), words({timeLow(0x080), addrY(5), addrX(32, 0)}),
          gap(), words({timeLow(0x040), addrY(6), addrX(33, 1), timeHigh(8), timeLow(0x050), addrY(4), addrX(31, 0)})},
         {Event2D(30, 3, 1, 0x6100), Event2D(32, 5, 0, 0x7080), Event2D(33, 6, 1, 0x8040), Event2D(31, 4, 0, 0x8050)},
         {}},
        // A repeat of the first TIME_HIGH is no new step: the decision waits for the TIME_LOW after
        // them, which places 0xA00 before step 6. Deciding at the repeat would leave steps 5 and 6.
        {"the first TIME_HIGH after the hole repeated before its TIME_LOW",
         {gap(), words({timeLow(0xA00), addrY(3), addrX(30, 1), timeHigh(6), timeHigh(6), timeLow(0x010), addrY(4),
                        addrX(31, 0)})},
         {Event2D(30, 3, 1, 0x5A00), Event2D(31, 4, 0, 0x6010)},
         {}},
        {"lows that fall inside a stretch: nothing held is taken",
         {gap(), words({timeLow(0x900), addrY(3), addrX(30, 1), timeLow(0x850), addrX(32, 1), timeHigh(6),
                        timeLow(0x001), addrY(4), addrX(31, 0)})},
         {Event2D(31, 4, 0, 0x6001)},
         {}},
        {"events before a stretch's first TIME_LOW or row word are not taken",
         {gap(), words({addrY(3), addrX(29, 0), timeLow(0x900), addrX(30, 1), addrYOther(0), addrX(33, 0), addrY(5),
                        addrX(32, 0), timeHigh(6), timeLow(0x001), addrY(4), addrX(31, 0)})},
         {Event2D(30, 3, 1, 0x5900), Event2D(32, 5, 0, 0x5900), Event2D(31, 4, 0, 0x6001)},
         {}},
        {"a held trigger comes with its time, in order",
         {gap(), words({timeLow(0x900), addrY(3), extTrigger(2, 1), addrX(30, 1), timeHigh(6), timeLow(0x001),
                        addrY(4), extTrigger(2, 0)})},
         {Event2D(30, 3, 1, 0x5900)},
         {0x5900, 0x6001}},
        {"a held vector group needs its base from the stretch",
         {gap(), words({timeLow(0x900), addrY(3), vect12(0x3), vect12(0), vect8(0), vectBaseX(64, 1), vect12(0x5),
                        vect12(0), vect8(0), timeHigh(6), timeLow(0x001), addrY(4), addrX(31, 0)})},
         {Event2D(64, 3, 1, 0x5900), Event2D(66, 3, 1, 0x5900), Event2D(31, 4, 0, 0x6001)},
         {}},
        // Decided without the TIME_LOW after 6: steps 5 and 6 both fit 0x900 (dropped). The hold
        // after the second hole starts from 0x6000: 0x010 lies in step 6, proved by 0x003 after 7.
        {"a hole after the TIME_HIGH and before its TIME_LOW",
         {gap(), words({timeLow(0x900), addrY(3), addrX(30, 1), timeHigh(6)}), gap(),
          words({timeLow(0x010), addrY(5), addrX(32, 0), timeHigh(7), timeLow(0x003), addrY(4), addrX(31, 0)})},
         {Event2D(32, 5, 0, 0x6010), Event2D(31, 4, 0, 0x7003)},
         {}},
        {"a step ends without a TIME_LOW after the TIME_HIGH: held words bounded by it alone",
         {gap(), words({timeLow(0x100), addrY(3), addrX(30, 1), timeHigh(6), timeHigh(7), timeLow(0x002), addrY(4),
                        addrX(31, 0)})},
         {Event2D(30, 3, 1, 0x6100), Event2D(31, 4, 0, 0x7002)},
         {}},
    };
    return cases;
}

class Evt3HeldWords : public ::testing::TestWithParam<HeldCase> {};

struct HeldRun {
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
    uint64_t counted = 0;
};

// Decodes a case's steps: each step whole or word by word, optionally handing the stream state to
// a fresh decoder before each step, and counting beside decoding.
HeldRun runHeldCase(const HeldCase& c, bool wordByWord, bool moveStateEachStep) {
    HeldRun run;
    auto make = [&]() {
        auto decoder = std::make_unique<EVT3Decoder>(W, H);
        decoder->setEventsStreamHandleCallback(
            [&](Event2D* first, Event2D* last) { run.events.insert(run.events.end(), first, last); });
        decoder->setTriggerInCallback([&](EventTriggerIn t) { run.triggers.push_back(t); });
        return decoder;
    };
    auto decoder = make();
    EVT3Decoder counter(W, H);
    decodeWords(*decoder, settledStart());
    decodeWords(counter, settledStart());
    run.events.clear();
    for (const Step& step : c.steps) {
        if (moveStateEachStep) {
            const EVT3Decoder::StreamState state = decoder->getStreamState();
            decoder = make();
            decoder->setStreamState(state);
        }
        if (step.gap) {
            decoder->notifyGap();
            counter.notifyGap();
            continue;
        }
        std::vector<uint8_t> bytes = toBytes(step.words);
        const size_t chunk = wordByWord ? 2 : std::max<size_t>(bytes.size(), 2);
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            decoder->decode(bytes.data() + at, bytes.data() + std::min(bytes.size(), at + chunk));
            run.counted += counter.countEvents(bytes.data() + at, bytes.data() + std::min(bytes.size(), at + chunk)).events;
        }
    }
    return run;
}

} // namespace

TEST_P(Evt3HeldWords, AreTimedWhereTheStreamProvesTheirTimeAndDroppedWhereNot) {
    const HeldCase& c = GetParam();
    for (bool wordByWord : {false, true}) {
        for (bool moveState : {false, true}) {
            SCOPED_TRACE(std::string(wordByWord ? "word by word" : "whole steps") +
                         (moveState ? ", state handed on before each step" : ""));
            const HeldRun run = runHeldCase(c, wordByWord, moveState);
            ASSERT_EQ(run.events.size(), c.expected.size());
            for (size_t i = 0; i < c.expected.size(); ++i) {
                EXPECT_TRUE(sameEvent(run.events[i], c.expected[i])) << i;
            }
            ASSERT_EQ(run.triggers.size(), c.triggerTimes.size());
            for (size_t i = 0; i < c.triggerTimes.size(); ++i) {
                EXPECT_EQ(run.triggers[i].timestamp, c.triggerTimes[i]) << i;
            }
            EXPECT_EQ(run.counted, c.expected.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Evt3HeldWords, ::testing::ValuesIn(heldCases()),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return caseName(info); });

// Resynchronising also works when the words it waits for are cut over several buffers, and a group
// cut off while resynchronising is skipped whole.
TEST(Evt3Gap, ResynchronisationGoesOnOverBufferEdges) {
    const std::vector<uint16_t> after = {vectBaseX(64, 0), addrY(2), vect12(0x001), vect12(0), vect8(0),
                                         timeHigh(6), others(22), continued12(0), continued12(0), continued12(0),
                                         timeLow(0x60), vect12(0x001), vect12(0), vect8(0), addrX(9, 1)};
    const std::vector<uint8_t> bytes = toBytes(after);
    for (size_t chunk = 2; chunk <= 8; chunk += 2) {
        SCOPED_TRACE(chunk);
        EVT3Decoder decoder(W, H);
        decodeWords(decoder, settledStart());
        Delivery delivery;
        delivery.attach(decoder);
        decoder.notifyGap();
        decodeInChunks(decoder, bytes, chunk);
        ASSERT_EQ(delivery.events.size(), 2u);
        EXPECT_TRUE(sameEvent(delivery.events[0], Event2D(96, 2, 0, 0x6060)));
        EXPECT_TRUE(sameEvent(delivery.events[1], Event2D(9, 2, 1, 0x6060)));
    }
}

// A gap at a clean point of a stream that states time and row again loses nothing.
TEST(Evt3Gap, AStreamThatStatesItsStateAgainLosesNothingAtTheGap) {
    const std::vector<uint16_t> first = {timeHigh(5), timeLow(0x800), addrY(7), addrX(10, 1)};
    const std::vector<uint16_t> second = {timeHigh(5), timeLow(0x900), addrY(7), addrX(11, 1), addrX(12, 0)};
    EVT3Decoder decoder(W, H);
    Delivery delivery;
    delivery.attach(decoder);
    decodeWords(decoder, first);
    decoder.notifyGap();
    decodeWords(decoder, second);
    ASSERT_EQ(delivery.events.size(), 3u);
    EXPECT_TRUE(sameEvent(delivery.events[2], Event2D(12, 7, 0, 0x5900)));
}

// Saved and restored, a decoder that waits for time and row after a gap goes on waiting.
TEST(Evt3Gap, StreamStateKeepsTheResynchronisation) {
    EVT3Decoder decoder(W, H);
    decodeWords(decoder, settledStart());
    decoder.notifyGap();
    decodeWords(decoder, {timeHigh(6)});
    const EVT3Decoder::StreamState saved = decoder.getStreamState();
    EVT3Decoder other(W, H);
    other.setStreamState(saved);
    Delivery delivery;
    delivery.attach(other);
    decodeWords(other, {addrY(1), addrX(1, 0), timeLow(0x3), addrX(2, 0)});
    ASSERT_EQ(delivery.events.size(), 1u);
    EXPECT_TRUE(sameEvent(delivery.events[0], Event2D(2, 1, 0, 0x6003)));
}

// More words after a gap than the decoder holds: what was held until then is dropped, and holding
// goes on from there, so the memory stays bounded and the words after it are still timed where the
// stream proves it (here 0x901, in the step before the TIME_HIGH 6 by the 0x001 after it). A single
// buffer larger than the bound is not held at all.
TEST(Evt3Gap, WordsHeldBeyondTheBoundDropWhatWasHeldAndHoldingGoesOn) {
    std::vector<uint16_t> after = {timeLow(0x900), addrY(3)};
    after.resize(after.size() + EVT3Decoder::MAX_HELD_WORDS, addrX(30, 1));
    for (uint16_t w : {timeLow(0x901), addrY(4), addrX(31, 0), timeHigh(6), timeLow(0x001), addrY(4), addrX(32, 0)}) {
        after.push_back(w);
    }
    const std::vector<uint8_t> bytes = toBytes(after);
    struct Case {
        const char* name;
        size_t chunk;
        std::vector<Event2D> expected;
    };
    const std::vector<Case> cases = {
        {"in datagrams", 1400, {Event2D(31, 4, 0, 0x5901), Event2D(32, 4, 0, 0x6001)}},
        {"in one buffer", bytes.size(), {Event2D(32, 4, 0, 0x6001)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EVT3Decoder decoder(W, H);
        decodeWords(decoder, settledStart());
        Delivery delivery;
        delivery.attach(decoder);
        decoder.notifyGap();
        size_t mostHeld = 0;
        std::vector<uint8_t> piece;
        for (size_t pos = 0, n = 0; pos < bytes.size(); pos += c.chunk, ++n) {
            piece.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                         bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), pos + c.chunk)));
            decoder.decode(piece);
            if (n % 64 == 0) {
                mostHeld = std::max(mostHeld, decoder.getStreamState().heldWords.size());
            }
        }
        EXPECT_LE(mostHeld, EVT3Decoder::MAX_HELD_WORDS);
        ASSERT_EQ(delivery.events.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_TRUE(sameEvent(delivery.events[i], c.expected[i])) << i;
        }
        EXPECT_GE(mostHeld, c.chunk < bytes.size() ? EVT3Decoder::MAX_HELD_WORDS / 2 : 0u);
    }
}

// Streams cut into packets of 1400 bytes with packets lost here and there: every event delivered was
// in the stream, in its order, and time never steps back, for generated streams with every kind of
// word group and for real recordings.
TEST(Evt3Gap, LostPacketsNeverMakeEventsTheCameraDidNotSend) {
    struct Source {
        const char* name;
        std::vector<uint16_t> words;
        unsigned width;
        unsigned height;
    };
    std::vector<Source> sources;
    {
        std::mt19937 rng(16);
        Evt3TestEncoder enc;
        uint64_t t = 100;
        std::vector<Event2D> events;
        for (int i = 0; i < 60000; ++i) {
            t += rng() % 40;
            const auto y = static_cast<uint16_t>(rng() % H);
            const auto x = static_cast<uint16_t>(rng() % (W - 40));
            const int n = 1 + static_cast<int>(rng() % 6);
            for (int k = 0; k < n; ++k) {
                events.emplace_back(static_cast<uint16_t>(x + k * (1 + rng() % 3)), y, int(rng() & 1), t);
            }
        }
        std::vector<EventTriggerIn> triggers;
        for (uint64_t tt = 500; tt < t; tt += 9000) {
            triggers.emplace_back(0, 1, tt);
        }
        enc.addStream(events, triggers, true);
        sources.push_back({"generated with vectors", enc.words(), W, H});
    }
    for (const char* file : {"ecc_evt3_trigger_1280x720.raw", "ecpy_test_events_1_640x480.raw"}) {
        const Evt3RawFile raw = loadEvt3RawFile(std::string(QUELNOR_TEST_DATA_DIR) + "/evt3/" + file);
        sources.push_back({file, raw.words(), raw.width, raw.height});
    }

    constexpr size_t PACKET_WORDS = 700;
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        const Evt3ReferenceResult whole = referenceDecode(source.words, source.width, source.height);
        for (unsigned burst : {1u, 2u, 50u}) {
            SCOPED_TRACE(burst);
            std::mt19937 rng(burst);
            EVT3Decoder decoder(static_cast<uint16_t>(source.width), static_cast<uint16_t>(source.height));
            Delivery delivery;
            delivery.attach(decoder);
            const size_t packets = (source.words.size() + PACKET_WORDS - 1) / PACKET_WORDS;
            size_t lost = 0;
            for (size_t p = 0; p < packets; ++p) {
                if (p > 0 && rng() % 100 == 0) {
                    p += burst - 1; // this packet and burst - 1 more go missing
                    lost += burst;
                    decoder.notifyGap();
                    continue;
                }
                const size_t first = p * PACKET_WORDS;
                const size_t last = std::min(first + PACKET_WORDS, source.words.size());
                decodeWords(decoder, std::vector<uint16_t>(source.words.begin() + static_cast<std::ptrdiff_t>(first),
                                                           source.words.begin() + static_cast<std::ptrdiff_t>(last)));
            }
            ASSERT_GT(lost, 0u);
            EXPECT_LT(delivery.events.size(), whole.events.size());
            EXPECT_GT(delivery.events.size(), whole.events.size() / 2);
            EXPECT_TRUE(timeNeverStepsBack(delivery.events));
            EXPECT_TRUE(isOrderedSubsequence(delivery.events, whole.events));
            for (const EventTriggerIn& t : delivery.triggers) {
                EXPECT_TRUE(std::any_of(whole.triggers.begin(), whole.triggers.end(), [&](const EventTriggerIn& w) {
                    return w.id == t.id && w.polarity == t.polarity && w.timestamp == t.timestamp;
                }));
            }
        }
    }
}

namespace {

struct LossCase {
    std::string name;
    SelfCheckingStream::Shape shape;
    double loss;         // share of datagrams lost
    size_t burst;        // datagrams lost together
    double maxLostShare; // share of the stream's events that may be missing
    // Beyond the lost datagrams' share, events that may be missing per hole (0: no such bound).
    uint64_t maxExtraPerHole;
};

} // namespace

class Evt3DatagramLoss : public ::testing::TestWithParam<LossCase> {};

// The self-checking stream carried in 1400-byte datagrams, some lost at random, handed to the decoder
// as the Ethernet transfer does (a buffer cut at each hole, the gap told before the next one). What
// arrives checks itself: nothing false, nothing back in time; and only little more than what the
// lost datagrams held is missing. Counts, not time: the same seeds give the same figures anywhere.
TEST_P(Evt3DatagramLoss, LosesLittleMoreThanTheLostDatagramsAndNothingFalse) {
    const LossCase& c = GetParam();
    SelfCheckingStream::Config config;
    config.shape = c.shape;
    constexpr uint64_t STREAM_US = 2'000'000;
    SelfCheckingStream stream(config);
    const std::vector<uint8_t> bytes = stream.bytesUntil(STREAM_US);
    const uint64_t sent = stream.countBetween(0, STREAM_US);
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        EVT3Decoder decoder(config.width, config.height);
        SelfCheckingChecker checker(config);
        decoder.setEventsStreamHandleCallback([&](Event2D* first, Event2D* last) { checker.check(first, last); });
        DatagramLoss loss;
        loss.lossShare = c.loss;
        loss.burst = c.burst;
        loss.seed = seed;
        const DatagramLoss::Result r = loss.deliver(
            bytes.data(), bytes.size(),
            [&](const uint8_t* b, size_t n) { decoder.decode(const_cast<uint8_t*>(b), const_cast<uint8_t*>(b + n)); },
            [&] { decoder.notifyGap(); });
        ASSERT_GT(r.lostPayloads, 0u);
        EXPECT_TRUE(checker.clean()) << checker.firstError();
        EXPECT_EQ(checker.falseEvents(), 0u);
        EXPECT_EQ(checker.stepsBack(), 0u);
        const double lostShare = 1.0 - static_cast<double>(checker.delivered()) / static_cast<double>(sent);
        const double payloadShare = static_cast<double>(r.lostPayloads) / static_cast<double>(r.payloads);
        EXPECT_LE(lostShare, c.maxLostShare) << "datagrams lost: " << payloadShare;
        if (c.maxExtraPerHole != 0) {
            EXPECT_LE(lostShare, payloadShare + static_cast<double>(r.gaps * c.maxExtraPerHole) / static_cast<double>(sent))
                << "datagrams lost: " << payloadShare << " in " << r.gaps << " holes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Evt3DatagramLoss,
    // Holes of 20 datagrams (more than a 4096 us step of this stream) may leave the words up to the
    // next TIME_HIGH unprovable: about a step's events each.
    ::testing::Values(LossCase{"sparse, 1 percent", SelfCheckingStream::Shape::Sparse, 0.01, 1, 0.02, 0},
                      LossCase{"sparse, 10 percent", SelfCheckingStream::Shape::Sparse, 0.10, 1, 0.15, 0},
                      LossCase{"sparse, 1 percent in holes of 20", SelfCheckingStream::Shape::Sparse, 0.01 / 20, 20,
                               1.0, 4096 + 2},
                      LossCase{"recording-like, 1 percent", SelfCheckingStream::Shape::Recording, 0.01, 1, 0.02, 0},
                      LossCase{"recording-like, 10 percent", SelfCheckingStream::Shape::Recording, 0.10, 1, 0.15, 0},
                      LossCase{"vector, 1 percent", SelfCheckingStream::Shape::Vector, 0.01, 1, 0.02, 0},
                      LossCase{"vector, 10 percent", SelfCheckingStream::Shape::Vector, 0.10, 1, 0.15, 0}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return caseName(info); });
