#include "interface/StreamPacketTracker.h"

#include <algorithm>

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
    counted.reset();
    refusedAhead.reset();
    refusedUnknown = 0;
    jumping = false;
    heldJump = false;
    newSessionPending = false;
    held = 0;
    heldLate = 0;
    heldDuplicate = 0;
    expectingNewSession = false;
    restarts = 0;
}

void StreamPacketTracker::expectNewSession() { expectingNewSession = true; }

uint32_t StreamPacketTracker::markMissing(uint32_t first, uint32_t count) {
    uint32_t lost = count;
    if (count >= RING_SIZE) {
        taken.reset();
        counted.set();
        lost -= std::min(lost, static_cast<uint32_t>(refusedAhead.count()));
        refusedAhead.reset();
        return lost;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t slot = (first + i) % RING_SIZE;
        taken.reset(slot);
        if (refusedAhead.test(slot)) {
            // It came, and was refused: counted once, as refused.
            refusedAhead.reset(slot);
            counted.reset(slot);
            --lost;
        } else {
            counted.set(slot);
        }
    }
    return lost;
}

bool StreamPacketTracker::onRefused(std::optional<uint32_t> packetId) {
    if (!started) {
        return false;
    }
    if (!packetId) {
        // It stands for one packet of the next gap, if there is one.
        refusedUnknown = std::min(refusedUnknown + 1, RING_SIZE);
        return false;
    }
    const uint32_t id = maskId(*packetId);
    const uint32_t slot = id % RING_SIZE;
    if (id != expected && forwardDist(expected, id) <= REORDER_WINDOW) {
        // Behind: refunded if its gap counted it.
        if (counted.test(slot)) {
            counted.reset(slot);
            return true;
        }
        return false;
    }
    if (forwardDist(id, expected) <= REORDER_WINDOW) {
        refusedAhead.set(slot);
    }
    return false;
}

StreamPacketTracker::Verdict StreamPacketTracker::behindVerdict(uint32_t id) const {
    if (forwardDist(expected, id) <= REORDER_WINDOW && taken.test(id % RING_SIZE)) {
        return Verdict::Duplicate;
    }
    return Verdict::Late;
}

void StreamPacketTracker::holdNewLine(uint32_t id, bool jump, Result& result) {
    if (held > 0) {
        dropHeld(result);
    }
    held = 1;
    heldJump = jump;
    heldFirst = id;
    heldLast = id;
}

void StreamPacketTracker::dropHeld(Result& result) {
    if (heldJump) {
        result.droppedUnconfirmed += held;
    } else {
        result.droppedLate += heldLate;
        result.droppedDuplicate += heldDuplicate;
    }
    held = 0;
    heldLate = 0;
    heldDuplicate = 0;
    heldJump = false;
}

void StreamPacketTracker::beginSession(uint32_t first, bool countIt) {
    taken.reset();
    counted.reset();
    refusedAhead.reset();
    refusedUnknown = 0;
    jumping = false;
    heldJump = false;
    started = true;
    // A session counts from 1 (0 only for a camera that uses it): the ids below its first are lost.
    expected = first == 0 ? 0 : 1;
    newSessionPending = true;
    held = 0;
    heldLate = 0;
    heldDuplicate = 0;
    expectingNewSession = false;
    if (countIt) {
        ++restarts;
    }
}

StreamPacketTracker::Result StreamPacketTracker::take(uint32_t id, uint16_t blockId) {
    Result result;
    if (id != expected) {
        uint32_t skipped = forwardDist(id, expected);
        uint32_t missed = markMissing(expected, skipped);
        // The ids skipped include 0 when the gap crosses the wrap: it carries no payload.
        if (expected == 0 || (id < expected && id != 0)) {
            --skipped;
            missed -= std::min(missed, 1u);
            if (skipped + 1 < RING_SIZE) {
                counted.reset(0);
            }
        }
        // Datagrams refused without a readable id came in place of some of them.
        const uint32_t arrived = std::min(missed, refusedUnknown);
        for (uint32_t i = 0; i < arrived && i < RING_SIZE; ++i) {
            counted.reset((id - 1 - i) % RING_SIZE);
        }
        missed -= arrived;
        result.missed = missed;
        // Data is missing before this payload even where every missing packet came and was refused.
        result.gapBefore = skipped > 0;
    }
    refusedUnknown = 0;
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
    if (jumping) {
        // A confirmed jump lasts until the next packet: its first, handed over again, is taken after
        // the gap up to it.
        jumping = false;
        if (id == jumpTo) {
            return take(id, blockId);
        }
    }
    if (!started) {
        if (expectingNewSession && id != 0 && id <= RESTART_ID_WINDOW) {
            // A stream that begins a new session: the ids below its first packet were sent and lost.
            beginSession(id, false);
            block = blockId;
            return take(id, blockId);
        }
        started = true;
        taken.reset();
        counted.reset();
        expected = id;
        block = blockId;
        expectingNewSession = false;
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
            if (heldJump) {
                if (held >= RESTART_CONFIRM_PACKETS) {
                    // The packets after it confirm the jump.
                    held = 0;
                    heldJump = false;
                    jumping = true;
                    jumpTo = heldFirst;
                    result.verdict = Verdict::Jump;
                } else {
                    result.verdict = Verdict::Hold;
                }
                return result;
            }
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
    if (leadsOn) {
        result = take(id, blockId);
        if (held > 0) {
            // The old session goes on: the held line was no new session, and no jump.
            dropHeld(result);
        }
        // The session goes on: its ids did not start again after all.
        expectingNewSession = false;
        return result;
    }
    if (!small && isNewer(id, expected)) {
        // Far ahead: a line of its own, believed only once the packets after it confirm it.
        holdNewLine(id, true, result);
        result.verdict = Verdict::Hold;
        return result;
    }
    // A late packet is reordering, not a restart: its id was never taken.
    const bool late = forwardDist(expected, id) <= REORDER_WINDOW && !taken.test(id % RING_SIZE);
    if (small && (!late || expectingNewSession)) {
        // The ids may start again here: a line of its own, held until it is confirmed.
        holdNewLine(id, false, result);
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
    if (result.verdict == Verdict::Late && forwardDist(expected, id) <= REORDER_WINDOW &&
        counted.test(id % RING_SIZE)) {
        // Its gap counted it missing: it came after all, and is counted once, as late.
        counted.reset(id % RING_SIZE);
        result.refunded = true;
    }
    return result;
}

} // namespace quelnor
