// Packet ids of an Ethernet stream: gaps, duplicates, late packets, the 24-bit wrap, and the camera's
// ids starting again when it restarts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "interface/StreamPacketTracker.h"

using quelnor::StreamPacketTracker;
using Verdict = StreamPacketTracker::Verdict;

namespace {

struct Packet {
    uint32_t id;
    uint16_t block = 1;
    bool expectBefore = false; // expectNewSession is called before this packet
};

std::vector<Packet> packets(const std::vector<uint32_t>& ids) {
    std::vector<Packet> out;
    for (uint32_t id : ids) {
        out.push_back({id});
    }
    return out;
}

std::string letter(const StreamPacketTracker::Result& r) {
    std::string out;
    switch (r.verdict) {
    case Verdict::Take:
        out = r.newSession ? "N" : "T";
        if (r.missed > 0) {
            out += "+" + std::to_string(r.missed);
        }
        break;
    case Verdict::Duplicate:
        out = "D";
        break;
    case Verdict::Late:
        out = r.refunded ? "Lr" : "L";
        break;
    case Verdict::Hold:
        out = "H";
        break;
    case Verdict::Restart:
        out = "R";
        break;
    case Verdict::Jump:
        out = "J";
        break;
    }
    if (r.droppedDuplicate > 0) {
        out += "d" + std::to_string(r.droppedDuplicate);
    }
    if (r.droppedLate > 0) {
        out += "l" + std::to_string(r.droppedLate);
    }
    if (r.droppedUnconfirmed > 0) {
        out += "u" + std::to_string(r.droppedUnconfirmed);
    }
    return out;
}

// "T" taken in order, "T+n" taken after n missing, "N" (or "N+n") the first packet of a new session,
// "D" duplicate, "L" late ("Lr": it had been counted missing, and is taken off that count), "H" held as
// a possible new session's first or a jump, "R[...]" the held line confirmed as a new session, "J[...]"
// as a jump, followed by the verdicts of the held packets and this one handed over again (as the
// stream reader does). "d<n>"/"l<n>"/"u<n>" after a verdict: held packets dropped there, as
// duplicates, late, or unconfirmed.
std::string verdicts(const std::vector<Packet>& in, StreamPacketTracker* shared = nullptr) {
    StreamPacketTracker local;
    StreamPacketTracker& tracker = shared != nullptr ? *shared : local;
    std::vector<Packet> held;
    std::string out;
    for (const Packet& p : in) {
        if (p.expectBefore) {
            tracker.expectNewSession();
        }
        const auto r = tracker.onPacket(p.id, p.block);
        if (!out.empty()) {
            out += ' ';
        }
        out += letter(r);
        if (r.droppedDuplicate + r.droppedLate + r.droppedUnconfirmed > 0) {
            held.clear();
        }
        if (r.verdict == Verdict::Hold) {
            if (tracker.heldCount() == 1) {
                held.clear();
            }
            held.push_back(p);
        }
        if (r.verdict == Verdict::Restart || r.verdict == Verdict::Jump) {
            held.push_back(p);
            out += "[";
            for (size_t i = 0; i < held.size(); ++i) {
                out += (i > 0 ? " " : "") + letter(tracker.onPacket(held[i].id, held[i].block));
            }
            out += "]";
            held.clear();
        }
    }
    return out;
}

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> ids;
    for (uint32_t id = first; id <= last; ++id) {
        ids.push_back(id);
    }
    return ids;
}

std::vector<uint32_t> join(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(StreamPacketTracker, TellsGapsDuplicatesAndLatePacketsApart) {
    struct Case {
        const char* name;
        std::vector<uint32_t> ids;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"in order", {1, 2, 3, 4}, "T T T T"},
        {"the first packet starts the stream anywhere", {500, 501}, "T T"},
        {"one lost", {1, 2, 4, 5}, "T T T+1 T"},
        {"a burst of 50 lost", {1, 52, 53}, "T T+50 T"},
        {"adjacent packets swapped: the late one is refused, not a gap", {1, 2, 4, 3, 5}, "T T T+1 Lr T"},
        {"reordered first ids are late, never a restart", {1, 6, 2, 3, 4, 5, 7}, "T T+4 Lr Lr Lr Lr T"},
        // Among a session's first ids a copy may be the camera starting again: held until the next
        // packet of the session shows it was not, then counted as the duplicate it is.
        {"a duplicate right away and later", {1, 2, 2, 3, 2, 4}, "T T H Td1 H Td1"},
        {"every packet arriving twice is no restart", {1, 1, 2, 2, 3, 3, 4, 4, 5}, "T H Td1 H Td1 H Td1 H Td1"},
        {"a duplicate far from the first ids", {10000, 10001, 10001, 10002}, "T T D T"},
        {"a late packet arriving twice: counted once", {1, 3, 2, 2, 4}, "T T+1 Lr L T"},
        {"wrap without id 0", {0xFFFFFE, 0xFFFFFF, 1, 2}, "T T T T"},
        {"wrap with id 0", {0xFFFFFF, 0, 1}, "T T T"},
        {"a gap over the wrap does not count id 0", {0xFFFFFD, 2}, "T T+3"},
        {"a gap ending at id 0", {0xFFFFFD, 0}, "T T+2"},
        {"late over the wrap", {0xFFFFFF, 2, 1}, "T T+1 Lr"},
        {"duplicate over the wrap", {0xFFFFFF, 1, 0xFFFFFF}, "T T D"},
        {"late within the reorder window", {1, 2049, 2}, "T T+2047 Lr"},
        {"a packet far behind, not among the first ids, is late", {10000, 10001, 5000}, "T T L"},
        {"a small id far behind is held, and dropped when the session goes on", {10000, 1, 10001}, "T H Tl1"},
        {"a gap larger than the ring forgets what came before", {1, 6000, 6001, 6002, 6003, 2, 6004},
         "T H H H J[T+5998 T T T] H Tl1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verdicts(packets(c.ids)), c.expected) << c.name;
    }
}

// The camera's ids start again: a new session, never counted as lost packets, wherever the old one had
// got to.
TEST(StreamPacketTracker, IdsThatStartAgainBeginANewSessionOnceTheNextPacketsConfirmThem) {
    struct Case {
        const char* name;
        std::vector<uint32_t> ids;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"far behind", {10000, 10001, 1, 2, 3, 4, 5}, "T T H H H R[N T T T] T"},
        {"after more than 2^23 packets, where 1 lies less than half the id space ahead",
         {9000000, 9000001, 1, 2, 3, 4, 5},
         "T T H H H R[N T T T] T"},
        {"after the old session's ids wrapped",
         {0xFFFFFF, 1, 2, 5000000, 5000001, 5000002, 5000003, 1, 2, 3, 4},
         "T T T H H H J[T+4999997 T T T] H H H R[N T T T]"},
        {"the new session's first packets lost", {10000, 5, 6, 7, 8}, "T H H H R[N+4 T T T]"},
        {"a loss inside the held line", {10000, 1, 2, 4, 5, 6}, "T H H H R[N T T+1 T] T"},
        {"a young session: its ids are taken again", join(range(1, 10), {1, 2, 3, 4, 5}),
         "T T T T T T T T T T H H H R[N T T T] T"},
        {"a copy of the held line's packet starts it anew", {10000, 1, 1, 2, 3, 4}, "T H Hl1 H H R[N T T T]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verdicts(packets(c.ids)), c.expected) << c.name;
    }
}

// Over the wrap the ids alone cannot tell a restart from the session going on; the block id can.
TEST(StreamPacketTracker, AtTheWrapABlockIdThatGoesBackTellsARestart) {
    EXPECT_EQ(verdicts({{0xFFFFFE, 7}, {0xFFFFFF, 7}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}), "T T H H H R[N T T T]");
    EXPECT_EQ(verdicts({{0xFFFFFE, 7}, {0xFFFFFF, 7}, {1, 7}, {2, 7}}), "T T T T") << "same block: the wrap";
    EXPECT_EQ(verdicts({{0xFFFFFE, 7}, {0xFFFFFF, 7}, {1, 8}, {2, 8}}), "T T T T") << "next block: the wrap";
    EXPECT_EQ(verdicts({{0xFFFFFE, 1}, {0xFFFFFF, 1}, {1, 1}, {2, 1}}), "T T T T")
        << "a block id that never moves tells nothing";
    EXPECT_EQ(verdicts({{500, 7}, {501, 1}, {502, 1}}), "T T T") << "away from the wrap the block id is not read";
}

TEST(StreamPacketTracker, AnExpectedNewSessionBeginsAtOnce) {
    EXPECT_EQ(verdicts({{10000}, {10001}, {1, 1, true}, {2}}), "T T R[N] T");
    EXPECT_EQ(verdicts({{10000}, {10001}, {3, 1, true}, {4}}), "T T R[N+2] T") << "its first packets lost";
    EXPECT_EQ(verdicts({{1}, {2}, {3}, {1, 1, true}, {2}}), "T T T R[N] T") << "a young session";
    EXPECT_EQ(verdicts({{10000}, {10001, 1, true}, {1}, {2}}), "T T H H")
        << "the session went on after the expectation: its ids did not start again, and it lapsed";
    EXPECT_EQ(verdicts({{10000}, {1}, {2, 1, true}, {3}}), "T H R[N T] T")
        << "a held line goes on after the expectation: confirmed at once";
}

TEST(StreamPacketTracker, RestartsAreCountedOnceAndResetForgetsThem) {
    StreamPacketTracker tracker;
    verdicts(packets({10000, 1, 2, 3, 4}), &tracker);
    EXPECT_EQ(tracker.restartsSeen(), 1u);
    EXPECT_EQ(verdicts({{1, 1, true}}, &tracker), "R[N]");
    EXPECT_EQ(tracker.restartsSeen(), 1u) << "an expected new session was counted where it was found";
    tracker.reset();
    EXPECT_EQ(tracker.restartsSeen(), 0u);
}

TEST(StreamPacketTracker, ResetStartsAnewWithoutAGap) {
    StreamPacketTracker tracker;
    tracker.onPacket(100);
    tracker.onPacket(101);
    tracker.reset();
    const auto r = tracker.onPacket(1);
    EXPECT_EQ(r.verdict, Verdict::Take);
    EXPECT_FALSE(r.gapBefore);
    EXPECT_FALSE(r.newSession);
    EXPECT_EQ(tracker.onPacket(101).verdict, Verdict::Take) << "101 was forgotten";
}

TEST(StreamPacketTracker, IdArithmetic) {
    EXPECT_EQ(StreamPacketTracker::forwardDist(2, 0xFFFFFE), 4u);
    EXPECT_TRUE(StreamPacketTracker::isNewer(0, 0xFFFFFF));
    EXPECT_FALSE(StreamPacketTracker::isNewer(5, 5));
    EXPECT_FALSE(StreamPacketTracker::isNewer(0x800000, 0));
    EXPECT_TRUE(StreamPacketTracker::isNewer(0x7FFFFF, 0));
}

// A packet far ahead declares no gap on its own: the packets after it must lead on from it.
TEST(StreamPacketTracker, AJumpFarAheadIsBelievedOnlyOnceThePacketsAfterItConfirmIt) {
    struct Case {
        const char* name;
        std::vector<uint32_t> ids;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"a burst of 9,997 lost, confirmed", {1, 2, 10000, 10001, 10002, 10003, 10004}, "T T H H H J[T+9997 T T T] T"},
        {"a confirmed jump with a loss in its line", {1, 2, 10000, 10002, 10003, 10004}, "T T H H H J[T+9997 T+1 T T]"},
        {"one datagram a million ahead, then the stream goes on", {1, 2, 3, 1000003, 4, 5}, "T T T H Tu1 T"},
        {"far ids that lead nowhere", {1, 2, 500000, 900000, 3}, "T T H Hu1 Tu1"},
        {"a line that breaks off before it is confirmed", {1, 2, 10000, 10001, 10002, 3}, "T T H H H Tu3"},
        {"a late copy far behind, twenty times", join(range(10000, 10003), std::vector<uint32_t>(20, 5000)),
         "T T T T L L L L L L L L L L L L L L L L L L L L"},
        {"small ids far behind, copied: dropped as late, never a restart", {20000, 20001, 10, 10, 10, 20002},
         "T T H Hl1 Hl1 Tl1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verdicts(packets(c.ids)), c.expected) << c.name;
    }
}

// The reader refuses some of the camera's datagrams before the tracker sees them; each is counted once,
// as refused, and never again as lost.
TEST(StreamPacketTracker, ARefusedDatagramIsNotCountedLostToo) {
    {
        StreamPacketTracker t; // a malformed datagram without a readable id, in place of packet 2
        t.onPacket(1);
        EXPECT_FALSE(t.onRefused(std::nullopt));
        const auto r = t.onPacket(3);
        EXPECT_EQ(r.missed, 0u);
        EXPECT_TRUE(r.gapBefore) << "its payload is missing all the same";
        EXPECT_EQ(t.onPacket(5).missed, 1u) << "one refused datagram stands for one packet only";
    }
    {
        StreamPacketTracker t; // one without an id between packets in order stands for nothing
        t.onPacket(1);
        t.onRefused(std::nullopt);
        EXPECT_EQ(t.onPacket(2).missed, 0u);
        EXPECT_EQ(t.onPacket(4).missed, 1u);
    }
    {
        StreamPacketTracker t; // one with its id, ahead: not counted when its gap is declared
        t.onPacket(1);
        EXPECT_FALSE(t.onRefused(2u));
        EXPECT_EQ(t.onPacket(4).missed, 1u) << "3 is lost, 2 was refused";
    }
    {
        StreamPacketTracker t; // one with its id, after its gap was declared: refunded once
        t.onPacket(1);
        EXPECT_EQ(t.onPacket(3).missed, 1u);
        EXPECT_TRUE(t.onRefused(2u));
        EXPECT_FALSE(t.onRefused(2u)) << "a second copy was never counted";
        EXPECT_EQ(t.onPacket(2).verdict, Verdict::Late);
        EXPECT_FALSE(t.onPacket(2).refunded);
    }
    {
        StreamPacketTracker t; // before the stream's first packet nothing is counted
        EXPECT_FALSE(t.onRefused(7u));
        EXPECT_FALSE(t.onRefused(std::nullopt));
        EXPECT_EQ(t.onPacket(8).missed, 0u);
    }
}

// A stream that is expected to begin a new session counts its lost first packets, once its first id
// tells them; one whose ids go on from elsewhere counts nothing.
TEST(StreamPacketTracker, AStreamThatBeginsANewSessionReportsItsLostFirstPackets) {
    EXPECT_EQ(verdicts({{4, 1, true}, {5}}), "N+3 T");
    EXPECT_EQ(verdicts({{1, 1, true}, {2}}), "N T");
    EXPECT_EQ(verdicts({{30000, 1, true}, {30001}}), "T T") << "not among a session's first ids";
    EXPECT_EQ(verdicts({{4}, {5}}), "T T") << "without the expectation the first packet starts the count";
    EXPECT_EQ(verdicts({{4, 1, true}, {2}, {5}}), "N+3 Lr T") << "a first packet that came late after all";
}
