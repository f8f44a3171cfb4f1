#pragma once

#include <bitset>
#include <cstdint>
#include <optional>

namespace quelnor {

// Follows the 24-bit packet ids of an Ethernet stream, packet by packet in arrival order, and tells
// for each one whether its payload goes on, how many packets went missing before it, and where the
// camera's packet ids start again (a camera that restarted).
//
// The payload is used in arrival order, so a packet that comes after a newer one is never spliced
// in: the newer one declares the gap, and the older one, arriving late, is refused. A packet seen
// before is a duplicate and refused too. Neither is ever taken for a gap. Id 0 is not a payload id
// (GigE Vision keeps it for the leader), so a camera that skips it at the wrap loses nothing there.
//
// The restart rule. A camera counts its packet ids from 1 when it starts, and a restarted camera
// starts counting again, wherever the old session's ids had got to (past 2^23, or past a wrap). A
// packet may start the ids again when
//   - its id is at most RESTART_ID_WINDOW (a session's first ids; its very first datagrams may be
//     lost), and
//   - it does not lead on from the newest packet (it is not within REORDER_WINDOW ahead of the id
//     expected). Only where the ids cross the wrap, from the top of the id space to its start, would
//     the two agree; there the block id tells: a block id that goes back (a restarted camera counts
//     its blocks from the start too) makes the packet a restart, one that stays or leads on does not;
//   - and it is not late: an id within REORDER_WINDOW behind that was never taken is reordering, and
//     refused as late. A restart in a young session repeats ids already taken (duplicates), or lies
//     beyond the window.
// Such a packet is held (Hold), not believed on its own: a stray datagram or a copy must not end a
// session. It is believed once RESTART_CONFIRM_PACKETS packets in a row, the held one first, lead on
// from one another (each within REORDER_WINDOW ahead of the one before) with no packet of the old
// session among them, since a camera that restarted sends nothing of its old session: the tracker
// then begins a new session (Restart), and the caller hands it the held packets and the confirming
// one again, which are taken as the new session's first (newSession on the first). A packet that
// goes on from the old session is taken as before and ends the held line: its packets are dropped
// (refused, as late or duplicates).
// Not told apart: a restart of a session that had sent fewer than RESTART_CONFIRM_PACKETS packets (the
// new ids reach the old ones' next before the line is confirmed), and one at the wrap whose block id
// does not go back. The online check still finds such a camera at its power-on state.
// After expectNewSession (the camera was found at its power-on state and set up again, so its ids
// start again), the first such packet begins the new session at once, without being held; so does the
// first packet of a stream when it is expected to begin a new session: ids below it are then lost.
//
// A packet far ahead (more than REORDER_WINDOW ids past the one expected) is no more believed on its
// own than a restart: a stray or forged datagram must not declare a gap of millions. It is held as a
// line of its own (Hold) and believed once RESTART_CONFIRM_PACKETS packets in a row lead on from it
// (Jump): the caller hands the held packets and the confirming one to onPacket again at once, and the
// first is taken after the gap up to it. A packet of the session going on drops the line: its packets are
// refused as unconfirmed, never counted as lost. A packet far behind that is not a session's first
// (a late copy) is late, however many come.
//
// Each packet is counted once. A late packet whose id was counted missing at a gap is taken off the
// missing count (refunded). A datagram the reader refused before the tracker saw it (malformed, too
// large) is told with onRefused: with a readable id ahead it is not counted missing when its gap is
// declared (behind, it is refunded); without one it takes one missing packet off the next gap.
// A new session's lost first packets (ids below its first) count as missed; what the old session
// sent before the restart and never arrived is not counted: it is unknown.
// Time cannot tell a restart: the camera's time words wrap every 16.8 s, so a time that starts
// again looks like a wrap.
//
// Not thread-safe: one thread (the stream reader) uses an object.
class StreamPacketTracker {
public:
    static constexpr uint32_t ID_MASK = 0xFFFFFF;
    static constexpr uint32_t REORDER_WINDOW = 2048;
    static constexpr uint32_t RING_SIZE = 4096;
    static constexpr uint32_t RESTART_ID_WINDOW = 2048;
    static constexpr uint32_t RESTART_CONFIRM_PACKETS = 4;

    enum class Verdict {
        Take,      // the payload goes on; `missed` packets are missing before it
        Duplicate, // seen before: refused
        Late,      // its gap was declared already: refused
        Hold,      // may be a new session's first packet, or a jump: keep its payload until the tracker decides
        Restart,   // confirms the held packets as a new session: hand them, then this one, to onPacket again
        Jump,      // confirms the held packets as the stream going on far ahead: hand them over as for Restart
    };

    struct Result {
        Verdict verdict = Verdict::Take;
        uint32_t missed = 0;     // packets missing before this one (Take only)
        bool gapBefore = false;  // data is missing before this payload (Take: missed > 0)
        bool newSession = false; // Take: the first payload of a new session of the camera
        // Held packets dropped at this packet (not confirmed); they are refused, as late or duplicate,
        // or as unconfirmed (a jump's line).
        uint32_t droppedLate = 0;
        uint32_t droppedDuplicate = 0;
        uint32_t droppedUnconfirmed = 0;
        bool refunded = false; // Late: this packet had been counted missing; take it off that count
    };

    // Forgets every id: the next packet starts the stream.
    void reset();
    // blockId: the datagram's block id (read only where the ids cross the wrap).
    Result onPacket(uint32_t packetId, uint16_t blockId = 0);
    // The camera was found at its power-on state and set up again: the next packet that starts the ids
    // again begins a new session at once. Lapses at the next packet that goes on from the old session.
    // Before the first packet of a stream: that packet begins a new session when it is among a
    // session's first ids, and the ids below it are lost.
    void expectNewSession();
    // A datagram of the camera's stream that the reader refused (malformed, too large), with its packet
    // id when it could be read. True when that id had been counted missing: take it off the count.
    bool onRefused(std::optional<uint32_t> packetId);
    // Held packets waiting for the tracker's decision.
    uint32_t heldCount() const { return held; }
    // expectNewSession was called and has not lapsed or been used yet.
    bool expectsNewSession() const { return expectingNewSession; }
    // New sessions begun since the last reset; those begun after expectNewSession are not counted here.
    uint64_t restartsSeen() const { return restarts; }

    // Distance forward from b to a in the 24-bit id space.
    static uint32_t forwardDist(uint32_t a, uint32_t b);
    // a lies less than half the id space ahead of b.
    static bool isNewer(uint32_t a, uint32_t b);
    static uint32_t maskId(uint32_t id) { return id & ID_MASK; }

private:
    void markTaken(uint32_t id) {
        taken.set(id % RING_SIZE);
        counted.reset(id % RING_SIZE);
        refusedAhead.reset(id % RING_SIZE);
    }
    // Marks the `count` ids from `first` on missing (all of the ring when count fills it); returns how
    // many of them count as lost: those refused already do not.
    uint32_t markMissing(uint32_t first, uint32_t count);
    // The packet goes on from the old session.
    Result take(uint32_t id, uint16_t blockId);
    // The verdict a packet behind the newest gets (Duplicate or Late).
    Verdict behindVerdict(uint32_t id) const;
    // Holds `id` as the first of a line of its own (a jump or a restart), giving up the line held before.
    void holdNewLine(uint32_t id, bool jump, Result& result);
    // Held packets given up: counted into result.
    void dropHeld(Result& result);
    // Starts a new session whose first packet is `first`.
    void beginSession(uint32_t first, bool counted);

    bool started = false;
    uint32_t expected = 0; // the id that follows the newest taken
    uint16_t block = 0;    // block id of the newest taken
    std::bitset<RING_SIZE> taken; // by id modulo RING_SIZE, for ids not older than REORDER_WINDOW
    std::bitset<RING_SIZE> counted;      // missing, and counted as lost
    std::bitset<RING_SIZE> refusedAhead; // refused by the reader before their gap was declared
    uint32_t refusedUnknown = 0;         // refused without a readable id since the newest taken
    // A confirmed jump: the held line's first packet, taken when it is handed over again as the next packet.
    bool jumping = false;
    uint32_t jumpTo = 0;
    bool newSessionPending = false; // the next packet taken is the first of a new session

    // The held line of a possible new session, or of a jump.
    bool heldJump = false;
    uint32_t held = 0;
    uint32_t heldFirst = 0;
    uint32_t heldLast = 0;
    uint32_t heldLate = 0;      // of the held packets, those that would be late
    uint32_t heldDuplicate = 0; // and those that would be duplicates

    bool expectingNewSession = false;
    uint64_t restarts = 0;
};

} // namespace quelnor
