#include "EventStream/Evt3TimeBase.h"

#include "EventStream/Evt3Windows.h"

namespace quelnor::evt3 {

namespace {

// A refused TIME_HIGH whose candidate is `candidate`: true when it confirms a forward jump, with
// `time` the time to take.
bool confirmTimeJump(StreamState& state, uint16_t high, uint64_t candidate, uint64_t limit, uint64_t& time) {
    const uint64_t now = state.lastTimestamp;
    const uint64_t from = now & ~TIME_LOW_MASK;
    uint64_t next = 0;
    // The series goes on while no TIME_HIGH moved the time in between.
    if (state.jumpWords != 0 && state.jumpFrom == from && reconstructTime(state.jumpCandidate, high, limit, next)) {
        if (++state.jumpWords >= EVT3Decoder::TIME_JUMP_CONFIRM_WORDS) {
            clearTimeJump(state);
            time = next;
            return true;
        }
        state.jumpCandidate = next;
        return false;
    }
    if (candidate < now) {
        clearTimeJump(state); // back in time: never taken
        return false;
    }
    state.jumpWords = 1;
    state.jumpCandidate = candidate;
    state.jumpFrom = from;
    return false;
}

} // namespace

TimeHighResult takeTimeHigh(StreamState& state, uint16_t high, uint64_t limit) {
    TimeHighResult result;
    result.before = state.lastTimestamp;
    if (reconstructTime(state.lastTimestamp, high, limit, result.candidate)) {
        state.lastTimestamp = result.candidate;
        state.timeHighSeen = true;
        result.outcome = TimeHighResult::TAKEN;
        return result;
    }
    uint64_t jumped = 0;
    if (confirmTimeJump(state, high, result.candidate, limit, jumped)) {
        state.lastTimestamp = jumped;
        state.timeHighSeen = true;
        result.outcome = TimeHighResult::JUMP_TAKEN;
        return result;
    }
    result.outcome = TimeHighResult::REFUSED;
    return result;
}

namespace {

// The TIME_LOWs of a stretch as the word loops read it (groups taken whole; one cut off at its end
// is not read).
struct StretchLows {
    bool any = false;
    bool rising = true; // no low below the one before it
    int64_t first = 0;
    int64_t last = 0;
};

StretchLows lowsOf(const uint16_t* words, size_t count) {
    StretchLows lows;
    size_t i = 0;
    while (i < count) {
        const uint16_t word = words[i];
        const unsigned type = word >> 12;
        const uint16_t payload = word & 0x0FFF;
        size_t unit = 1;
        if (type == Evt3Raw::VECT_12) {
            unit = VECTOR_GROUP_WORDS;
        } else if (type == Evt3Raw::OTHERS &&
                   (payload == OTHERS_GROUP_SUBTYPE_A || payload == OTHERS_GROUP_SUBTYPE_B)) {
            unit = OTHERS_GROUP_WORDS;
        } else if (type == Evt3Raw::TIME_LOW) {
            if (!lows.any) {
                lows.first = payload;
            } else if (payload < lows.last) {
                lows.rising = false;
            }
            lows.any = true;
            lows.last = payload;
        }
        if (count - i < unit) {
            break;
        }
        i += unit;
    }
    return lows;
}

} // namespace

void timeHeldStretches(const StreamState& state, std::vector<TimedStretch>& timed) {
    timed.clear();
    const std::vector<uint16_t>& words = state.heldWords;
    const std::vector<uint32_t>& starts = state.heldStretches;
    struct Stretch {
        uint32_t begin;
        uint32_t end;
        StretchLows lows;
        int64_t lowest = 0;  // bounds of the high part
        int64_t highest = 0;
    };
    // Only stretches with a TIME_LOW can be timed, and only they tell anything about the others.
    std::vector<Stretch> stretches;
    for (size_t s = 0; s < starts.size(); ++s) {
        const uint32_t begin = starts[s];
        const uint32_t end = s + 1 < starts.size() ? starts[s + 1] : static_cast<uint32_t>(words.size());
        if (begin >= end || end > words.size()) {
            continue;
        }
        const StretchLows lows = lowsOf(words.data() + begin, end - begin);
        if (!lows.rising) {
            return;
        }
        if (lows.any) {
            stretches.push_back({begin, end, lows});
        }
    }
    if (stretches.empty()) {
        return;
    }
    // From below: at or after the time before the first gap, and each at or after the one before.
    int64_t high = static_cast<int64_t>(state.resyncFloor >> TIME_LOW_BITS);
    int64_t low = static_cast<int64_t>(state.resyncFloor & TIME_LOW_MASK);
    for (Stretch& s : stretches) {
        s.lowest = high + (s.lows.first < low ? 1 : 0);
        high = s.lowest;
        low = s.lows.last;
    }
    // From above: no later than the first TIME_HIGH after the last gap and the TIME_LOW after it,
    // and each no later than the one after it.
    high = static_cast<int64_t>(state.resyncHigh >> TIME_LOW_BITS);
    low = state.resyncLowAfter == EVT3Decoder::NO_LOW_AFTER_HIGH ? int64_t(TIME_LOW_MASK)
                                                                 : int64_t(state.resyncLowAfter);
    for (auto s = stretches.rbegin(); s != stretches.rend(); ++s) {
        s->highest = high - (s->lows.last > low ? 1 : 0);
        high = s->highest;
        low = s->lows.first;
    }
    for (const Stretch& s : stretches) {
        if (s.lowest > s.highest) {
            return; // no time fits what the stream said: it is not a camera's stream
        }
    }
    for (const Stretch& s : stretches) {
        if (s.lowest == s.highest) {
            timed.push_back({s.begin, s.end, static_cast<uint64_t>(s.lowest)});
        }
    }
}

} // namespace quelnor::evt3
