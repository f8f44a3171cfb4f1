#include "interface/StreamPacketTracker.h"

namespace quelnor {

namespace {

constexpr uint32_t ID_SPACE = 0x1000000;
constexpr uint32_t ID_HALF = 0x7FFFFF;
constexpr uint16_t BLOCK_HALF = 0x7FFF;

uint32_t nextId(uint32_t id) { return (id + 1) & StreamPacketTracker::ID_MASK; }
uint32_t previousId(uint32_t id) { return (id - 1) & StreamPacketTracker::ID_MASK; }

// `now` lies behind `before` in the 16-bit block-id space.
bool blockGoesBack(uint16_t before, uint16_t now) {
    const uint16_t back = static_cast<uint16_t>(before - now);
    return back != 0 && back <= BLOCK_HALF;
}

} // namespace

uint32_t StreamPacketTracker::forwardDist(uint32_t a, uint32_t b) { return a >= b ? a - b : ID_SPACE - b + a; }

bool StreamPacketTracker::isNewer(uint32_t a, uint32_t b) { return a != b && ((a - b) & ID_MASK) <= ID_HALF; }

void StreamPacketTracker::reset() {
    started = false;
    expected = 0;
    block = 0;
    taken.reset();
    newSessionPending = false;
    held = 0;
    heldLate = 0;
    heldDuplicate = 0;
    expectingNewSession = false;
    restarts = 0;
}

void StreamPacketTracker::expectNewSession() { expectingNewSession = true; }

void StreamPacketTracker::markMissing(uint32_t first, uint32_t count) {
    if (count >= RING_SIZE) {
        taken.reset();
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        taken.reset((first + i) % RING_SIZE);
    }
}

StreamPacketTracker::Verdict StreamPacketTracker::behindVerdict(uint32_t id) const {
    if (forwardDist(expected, id) <= REORDER_WINDOW && taken.test(id % RING_SIZE)) {
        return Verdict::Duplicate;
    }
    return Verdict::Late;
}

void StreamPacketTracker::dropHeld(Result& result) {
    result.droppedLate += heldLate;
    result.droppedDuplicate += heldDuplicate;
    held = 0;
    heldLate = 0;
    heldDuplicate = 0;
}

void StreamPacketTracker::beginSession(uint32_t first, bool counted) {
    taken.reset();
    started = true;
    // A session counts from 1 (0 only for a camera that uses it): the ids below its first are lost.
    expected = first == 0 ? 0 : 1;
    newSessionPending = true;
    held = 0;
    heldLate = 0;
    heldDuplicate = 0;
    expectingNewSession = false;
    if (counted) {
        ++restarts;
    }
}

StreamPacketTracker::Result StreamPacketTracker::take(uint32_t id, uint16_t blockId) {
    Result result;
    if (id != expected) {
        uint32_t missed = forwardDist(id, expected);
        markMissing(expected, missed);
        // The ids skipped include 0 when the gap crosses the wrap: it carries no payload.
        if (expected == 0 || (id < expected && id != 0)) {
            --missed;
        }
        result.missed = missed;
        result.gapBefore = missed > 0;
    }
    markTaken(id);
    expected = nextId(id);
    block = blockId;
    if (newSessionPending) {
        result.newSession = true;
        newSessionPending = false;
    }
    return result;
}

StreamPacketTracker::Result StreamPacketTracker::onPacket(uint32_t packetId, uint16_t blockId) {
    const uint32_t id = maskId(packetId);
    if (!started) {
        started = true;
        taken.reset();
        expected = id;
        block = blockId;
        return take(id, blockId);
    }
    const uint32_t ahead = forwardDist(id, expected);
    const bool small = id <= RESTART_ID_WINDOW;
    bool leadsOn = ahead <= REORDER_WINDOW;
    // Over the wrap the ids alone cannot tell a restart from the next packets: the block id can.
    if (leadsOn && small && previousId(expected) > id && blockGoesBack(block, blockId)) {
        leadsOn = false;
    }

    Result result;
    if (held > 0 && !leadsOn) {
        const uint32_t fromHeld = forwardDist(id, heldLast);
        if (fromHeld > 0 && fromHeld <= REORDER_WINDOW) {
            ++held;
            heldLast = id;
            ++(behindVerdict(id) == Verdict::Duplicate ? heldDuplicate : heldLate);
            if (held >= RESTART_CONFIRM_PACKETS || expectingNewSession) {
                beginSession(heldFirst, !expectingNewSession);
                result.verdict = Verdict::Restart;
            } else {
                result.verdict = Verdict::Hold;
            }
            return result;
        }
    }
    if (leadsOn || (!small && isNewer(id, expected))) {
        result = take(id, blockId);
        if (held > 0) {
            // The old session goes on: the held line was no new session.
            dropHeld(result);
        }
        // The session goes on: its ids did not start again after all.
        expectingNewSession = false;
        return result;
    }
    // A late packet is reordering, not a restart: its id was never taken.
    const bool late = forwardDist(expected, id) <= REORDER_WINDOW && !taken.test(id % RING_SIZE);
    if (small && (!late || expectingNewSession)) {
        // The ids may start again here: a line of its own, held until it is confirmed.
        if (held > 0) {
            dropHeld(result);
        }
        held = 1;
        heldFirst = id;
        heldLast = id;
        ++(behindVerdict(id) == Verdict::Duplicate ? heldDuplicate : heldLate);
        if (expectingNewSession) {
            beginSession(id, false);
            result.verdict = Verdict::Restart;
        } else {
            result.verdict = Verdict::Hold;
        }
        return result;
    }
    result.verdict = behindVerdict(id);
    return result;
}

} // namespace quelnor
