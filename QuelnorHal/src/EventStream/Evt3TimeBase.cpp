#include "EventStream/Evt3TimeBase.h"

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

} // namespace quelnor::evt3
