#pragma once

// A stream of events that proves itself: the events of each time on its grid follow from that time alone
// (column, row and polarity come from a hash of the time), so whoever decodes any piece of it can tell a
// false event, a wrong time, a step back or a hole at once, without keeping what was sent.
//
//   SelfCheckingStream::Config config;                  // 1280x720, one event per us from 0
//   SelfCheckingStream stream(config);
//   std::vector<uint16_t> words;
//   stream.encodeUntil(2'000'000, words);               // 2 s of EVT3 words (or read() for an endless source)
//   SelfCheckingChecker checker(config);
//   decoder.onEvents([&](const Event2D* b, const Event2D* e) { checker.check(b, e); });
//   ...
//   EXPECT_TRUE(checker.clean()) << checker.firstError();
//   EXPECT_EQ(checker.delivered(), stream.countBetween(0, 2'000'000));
//
// Shapes, as a camera writes them (a TIME_HIGH for every 4096 us step, also where no event falls):
//   Sparse   one event per time: TIME_LOW, ADDR_Y, ADDR_X for each.
//   Vector   one group of 32 columns per time: TIME_LOW, ADDR_Y, VECT_BASE_X, VECT_12, VECT_12, VECT_8,
//            with a set bit for each event (many events per word).
//   Recording  as recordings of real scenes look: one to three events per time in one row (TIME_LOW,
//            ADDR_Y, an ADDR_X per event), a TIME_HIGH repeated within its step before one time in
//            four, and a lone OTHERS word after one time in sixteen.
//
// Time: the words carry the time's low 24 bits, as the camera does. A decoder started on a stream whose
// first time lies at or past 2^24 us therefore reads it in the first period: give the checker that
// offset (decodedTimeOffset).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QuelnorBase/Event2D.h"

namespace quelnor::test {

class SelfCheckingStream {
public:
    enum class Shape { Sparse, Vector, Recording };

    struct Config {
        uint16_t width = 1280;
        uint16_t height = 720;
        uint64_t start = 0;  // time of the first event, us
        uint64_t period = 1; // us from one event time to the next (>= 1)
        Shape shape = Shape::Sparse;
        uint64_t seed = 0; // another seed, other events at the same times (a new session of a camera)
    };

    static constexpr unsigned VECTOR_COLUMNS = 32;
    // Recording: the events of a time lie in columns x to x + RECORDING_COLUMNS - 1.
    static constexpr unsigned RECORDING_COLUMNS = 3;

    explicit SelfCheckingStream(Config config);

    const Config& config() const { return cfg; }

    // ---- what the stream holds (no encoding state) ----
    bool onGrid(uint64_t time) const { return time >= cfg.start && (time - cfg.start) % cfg.period == 0; }
    // The events of `time` in the order the stream carries them (none off the grid).
    void eventsAt(uint64_t time, std::vector<Event2D>& out) const;
    std::vector<Event2D> eventsAt(uint64_t time) const;
    size_t countAt(uint64_t time) const;
    // Whether `event` (column, row, polarity) is one of the events of `time`: then its place among
    // them in stream order and their number. Time on the grid; as eventsAt, without building them.
    bool placeOf(uint64_t time, const Event2D& event, size_t& index, size_t& count) const;
    // Events of the times in [from, to).
    uint64_t countBetween(uint64_t from, uint64_t to) const;
    // Every event of the times in [from, to), in stream order.
    std::vector<Event2D> eventsBetween(uint64_t from, uint64_t to) const;
    // First grid time at or after `time`.
    uint64_t gridTimeAtOrAfter(uint64_t time) const;
    // The words carry 24 bits of time: a decoder that begins on this stream delivers time + this offset.
    int64_t decodedTimeOffset() const { return -static_cast<int64_t>(cfg.start >> 24 << 24); }

    // ---- encoding (each call goes on where the last one ended) ----
    // Appends the words of every event time before `end` not yet written.
    void encodeUntil(uint64_t end, std::vector<uint16_t>& out);
    std::vector<uint16_t> wordsUntil(uint64_t end);
    std::vector<uint8_t> bytesUntil(uint64_t end);
    // An endless source: the next stream bytes, at most maxBytes (rounded down to whole words), cut
    // anywhere between words. Returns the bytes written.
    size_t read(uint8_t* out, size_t maxBytes);
    // Time of the next event time not yet encoded.
    uint64_t nextTime() const { return next; }

private:
    void encodeTime(uint64_t time, std::vector<uint16_t>& out, bool repeatHigh);

    Config cfg;
    uint64_t next;
    bool timeWritten = false;
    uint64_t lastTime = 0;
    std::vector<uint16_t> pending; // words generated for read() and not handed out yet
    size_t pendingPos = 0;
};

// Follows what a decoder delivered from a SelfCheckingStream, in any pieces.
//   false event : a time off the grid, or an event that is not one of its time's events still due;
//   step back   : an event at or before the one delivered before it (time or place within its time);
//   missed      : events of the stream skipped between two delivered ones (holes, loss).
class SelfCheckingChecker {
public:
    // `timeOffset`: delivered time = stream time + timeOffset.
    explicit SelfCheckingChecker(SelfCheckingStream::Config config, int64_t timeOffset = 0);

    void check(const Event2D* begin, const Event2D* end);
    void check(const std::vector<Event2D>& events) { check(events.data(), events.data() + events.size()); }

    // A new stream from here on (a camera that restarted, a stream switched on again): its times may
    // start again. Missed counts do not span the change.
    void newSession(SelfCheckingStream::Config config, int64_t timeOffset = 0);
    // Whether the event is one of the stream's (its time on the grid, itself among that time's events),
    // wherever it lies; nothing is counted.
    bool isOwn(const Event2D& event) const;

    uint64_t delivered() const { return deliveredCount; }
    uint64_t falseEvents() const { return falseCount; }
    uint64_t stepsBack() const { return stepBackCount; }
    uint64_t missed() const { return missedCount; }
    // Neither false events nor steps back.
    bool clean() const { return falseCount == 0 && stepBackCount == 0; }
    bool started() const { return hasLast; }
    // Stream times (offset removed) of the first and last event delivered in this session.
    uint64_t firstTime() const { return first; }
    uint64_t lastTime() const { return last; }
    // The first fault, for a test's message ("" when clean).
    const std::string& firstError() const { return error; }

private:
    void fail(uint64_t& counter, const std::string& what);

    SelfCheckingStream stream;
    int64_t offset;
    bool hasLast = false;
    uint64_t first = 0;
    uint64_t last = 0;   // stream time of the last event delivered
    size_t lastIndex = 0; // its place among the events of its time
    size_t lastCount = 0; // the events of its time
    uint64_t deliveredCount = 0;
    uint64_t falseCount = 0;
    uint64_t stepBackCount = 0;
    uint64_t missedCount = 0;
    std::string error;
};

} // namespace quelnor::test
