#pragma once

// The time base of an EVT3 stream: how TIME_HIGH words move the time, which ones are refused, and
// when a series of refused ones is a jump the stream really made. Every loop of the decoder (the
// word loop, the resynchronisation after a gap, the time-only scan and the trigger pre-scan) takes a
// TIME_HIGH through this one rule; they differ only in how far ahead a word may move the time.
// Internal to the EVT3 decoder.

#include <cstdint>
#include <vector>

#include "QuelnorHal/EventStream/EVT3Decoder.h"
#include "QuelnorHal/EventStream/Evt3Raw.h"

namespace quelnor::evt3 {

constexpr uint64_t TIME_PERIOD = uint64_t(1) << 24;
constexpr uint64_t TIME_HIGH_MASK = uint64_t(0xFFF) << 12;
constexpr uint64_t TIME_LOW_MASK = 0xFFF;
constexpr unsigned TIME_LOW_BITS = 12;
// Largest forward step of a TIME_HIGH word once past the first period: the word loop follows a
// live stream, the scans may cross gaps in a file.
constexpr uint64_t DECODE_TIME_JUMP_LIMIT = 1000000;
constexpr uint64_t SCAN_TIME_JUMP_LIMIT = 10000000;
// The first TIME_HIGH after a gap: the hole may have held any amount of time.
constexpr uint64_t NO_TIME_JUMP_LIMIT = ~uint64_t(0);

// TIME_HIGH with payload `high` after `last`: the candidate time and whether it is accepted. A
// candidate is refused when it lies before `last`, or when, past the first period, it lies more than
// `limit` ahead of it.
inline bool reconstructTime(uint64_t last, uint16_t high, uint64_t limit, uint64_t& candidate) {
    uint64_t time = last;
    const uint64_t old = (time >> TIME_LOW_BITS) & 0xFFF;
    if (old >= uint64_t(high) + 2048) {
        time += TIME_PERIOD; // the high part fell by half its range or more: wrapped
    }
    if (high != old) {
        time &= ~TIME_LOW_MASK;
    }
    time = (time & ~TIME_HIGH_MASK) | (uint64_t(high) << TIME_LOW_BITS);
    candidate = time;
    const bool anomaly = time < last || (time >= TIME_PERIOD && time - last > limit);
    return !anomaly;
}

// What a TIME_HIGH word did.
struct TimeHighResult {
    enum Outcome : uint8_t {
        TAKEN,      // the time moved (or stayed) as the word says
        JUMP_TAKEN, // refused, but it confirmed a jump: the time moved to the jump's end
        REFUSED,    // the time is as it was
    };
    Outcome outcome = REFUSED;
    uint64_t before = 0;    // the time before the word
    uint64_t candidate = 0; // the time the word alone would give
};

using StreamState = EVT3Decoder::StreamState;

// The one rule for a TIME_HIGH word with payload `high`: takes it into `state` (lastTimestamp,
// timeHighSeen and the jump series) and says what it did. A camera sends TIME_HIGH words all the
// time, so when TIME_JUMP_CONFIRM_WORDS refused ones in succession each lead on from the one before
// (not below it, not more than `limit` ahead of it) the stream lost time without a gap being
// reported: the last of them is taken. A TIME_HIGH repeating the high part of the time does not break
// such a series; one that moves the time does. A TIME_HIGH below the time is never taken.
TimeHighResult takeTimeHigh(StreamState& state, uint16_t high, uint64_t limit);

// A held stretch the resynchronisation rule timed: held words [begin, end) and the high part of
// their time (the time with its low 12 bits cleared, shifted down).
struct TimedStretch {
    uint32_t begin = 0;
    uint32_t end = 0;
    uint64_t high = 0;
};

// The resynchronisation rule (EVT3Decoder's class comment): which of the held stretches of `state`
// the stream times for sure, with what high part, given the time before the first gap
// (resyncFloor), the first TIME_HIGH after the last gap (resyncHigh) and the first TIME_LOW after it
// (resyncLowAfter). `timed` is emptied first; it stays empty when the stream contradicts the rule.
void timeHeldStretches(const StreamState& state, std::vector<TimedStretch>& timed);

// Forgets a jump series under way.
inline void clearTimeJump(StreamState& state) {
    state.jumpWords = 0;
    state.jumpCandidate = 0;
    state.jumpFrom = 0;
}

} // namespace quelnor::evt3
