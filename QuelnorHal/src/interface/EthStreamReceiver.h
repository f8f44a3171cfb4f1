#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QuelnorHal/interface/EthHandle.h"
#include "interface/StreamPacketTracker.h"

namespace quelnor {

// The data socket of an Ethernet camera: receives its stream datagrams, follows their packet ids and
// counts what was lost or refused.
//
// Stream datagrams carry 24-bit packet ids. Payloads go on in arrival order; a packet newer than the
// one expected declares a gap (the packets between are lost), and a duplicate or a packet arriving
// after its gap was declared is refused, never spliced in. Where the camera's ids start again
// (StreamPacketTracker's restart rule), or jump far ahead, the payloads are held until the rule
// believes them, then delivered in order, the first marked as the start of a new session or as
// following a gap.
//
// Only the camera is heard: datagrams from its address and the port its stream uses, the one the
// camera tells (its stream port register) or, when it told none, the one of its first valid
// datagram. A datagram from another port of its address is refused, unless a new session is expected
// (expectNewSession: the camera restarted and was set up again) and it begins a line of a new
// session's first ids from one port, RESTART_CONFIRM_PACKETS in a row, which no datagram of the
// stream interrupts: the camera streams from a new port now, which is taken from then on.
// Every refused datagram is counted once, as refused, never as lost too.
//
// Threads: receive, hasPending and reset belong to one thread at a time (the data-transfer worker;
// reset while no thread receives). expectNewSession, the counters and the time of the last datagram
// may be used from any thread.
class EthStreamReceiver {
public:
    static constexpr uint32_t DEFAULT_PAYLOAD = 1400;
    // The largest stream payload a datagram can carry (the largest datagram less its header).
    static constexpr int MAX_PAYLOAD = EthHandle::MAX_DATAGRAM_SIZE - 8;
    static constexpr int64_t LOSS_WARNING_PERIOD_MS = 1000;

    // Opens the data socket on localIp (any port) towards the camera's stream port. refusedElsewhere:
    // refusals counted on other sockets (the control socket's) that belong in the warnings' totals.
    EthStreamReceiver(const std::string& localIp, const std::string& cameraIp, uint16_t cameraStreamPort,
                      std::function<uint64_t()> refusedElsewhere);
    EthStreamReceiver(const EthStreamReceiver&) = delete;
    EthStreamReceiver& operator=(const EthStreamReceiver&) = delete;

    bool isInitialized() const { return handle && handle->isInitialized(); }
    // The host port the camera must stream to (0 without a socket).
    uint16_t boundPort() const { return isInitialized() ? handle->getBoundPort() : 0; }

    // Called on the receiving thread when the camera's ids started again without expectNewSession:
    // the first id of the new session.
    using RestartCallback = std::function<void(uint32_t firstId)>;

    // EthInterface::fillBufferData. newSession: the payload is the first of a new session of the
    // camera (its ids started again); gapBefore then tells that its first packets were lost.
    bool receive(uint8_t* destination, int& length, int room, int timeoutMs, bool& gapBefore, bool& newSession);
    bool hasPending() const { return pendingOffset < pendingPayload.size() || !released.empty(); }
    // A new stream: forgets the packet ids, any split or held payload and the counters.
    void reset();
    // The camera was set up again after it was found at its power-on state: its next packets that
    // start the ids again begin a new session at once. Any thread.
    void expectNewSession() { newSessionExpected.store(true); }
    void setRestartCallback(RestartCallback callback) { restartCallback = std::move(callback); }

    uint64_t getLostPackets() const { return lostPackets.load(std::memory_order_relaxed); }
    uint64_t getLostBytes() const { return lostBytes.load(std::memory_order_relaxed); }
    // Malformed, late, duplicate, unconfirmed (a jump never confirmed), too large or from another sender.
    uint64_t getRefusedDatagrams() const;
    uint64_t getLatePackets() const { return latePackets.load(std::memory_order_relaxed); }
    uint64_t getDuplicatePackets() const { return duplicatePackets.load(std::memory_order_relaxed); }
    uint64_t getMalformedDatagrams() const { return malformedDatagrams.load(std::memory_order_relaxed); }
    // Steady-clock ms of the last stream datagram taken off the socket.
    int64_t lastPacketMs() const { return lastPacketTime.load(); }
    void notePacketTime(int64_t ms) { lastPacketTime.store(ms); }

private:
    // One warning a second at most while losses go on, for the losses since the last one.
    void noteLoss();

    std::function<uint64_t()> refusedElsewhere;
    std::unique_ptr<EthHandle> handle;
    // A payload held by the restart rule, or released by it.
    struct Held {
        uint32_t id = 0;
        uint16_t block = 0;
        std::vector<uint8_t> bytes;
    };
    struct Released {
        std::vector<uint8_t> bytes;
        size_t offset = 0;
        bool gapBefore = false;
        bool newSession = false;
    };

    // Hands the held packets, the one just received included, to the tracker again as the first of the
    // new session, and queues their payloads.
    void releaseHeld();
    // A payload taken by the tracker, queued for delivery with its marks.
    void queueReleased(std::vector<uint8_t> bytes, const StreamPacketTracker::Result& packet);
    // A late or duplicate packet refused by the tracker: counted, and taken off the lost count when its
    // gap had counted it.
    void countRefusedByTracker(const StreamPacketTracker::Result& packet, int payloadLength);
    void refundLost(int payloadLength);
    // A datagram of the stream's port refused before the tracker (malformed, too large): what its header
    // tells goes to the tracker, so that it is not counted lost as well.
    void noteRefusedPacket(const uint8_t* header, int size);
    // A valid datagram from another port of the camera's address: held in the line of a possible new
    // session from that port, or refused. True when the line was confirmed (only while a new session is
    // expected) and payloads wait in released.
    bool takeFromOtherPort(uint16_t port, uint32_t packetId, uint16_t blockId, const uint8_t* destination,
                           const uint8_t* spill, size_t direct, int payloadLength);
    void dropPortLine();
    bool deliverReleased(uint8_t* destination, int& length, int room, bool& gapBefore, bool& newSession);
    void countTaken(const StreamPacketTracker::Result& packet, int payloadLength);

    // The rest of a stream payload that did not fit the caller's room.
    std::vector<uint8_t> pendingPayload;
    size_t pendingOffset = 0;
    std::vector<Held> held;
    std::deque<Released> released;
    // The port the stream is taken from (0: not known yet), and a line from another one.
    uint16_t sourcePort = 0;
    uint16_t portLinePort = 0;
    std::vector<Held> portLine;
    // Marks of payloads that had no bytes, for the next payload delivered.
    bool carriedGap = false;
    bool carriedNewSession = false;
    std::atomic<bool> newSessionExpected{false};
    RestartCallback restartCallback;

    StreamPacketTracker tracker;
    uint32_t largestPayload = DEFAULT_PAYLOAD;
    std::atomic<int64_t> lastPacketTime{0};
    std::atomic<uint64_t> lostPackets{0};
    std::atomic<uint64_t> lostBytes{0};
    std::atomic<uint64_t> malformedDatagrams{0};
    std::atomic<uint64_t> latePackets{0};
    std::atomic<uint64_t> duplicatePackets{0};
    std::atomic<uint64_t> unconfirmedPackets{0};
    std::atomic<uint64_t> foreignPortDatagrams{0};
    // The warning state (the receiving thread's).
    int64_t lastLossWarningMs = 0;
    uint64_t lostAtLastWarning = 0;
    uint64_t lostBytesAtLastWarning = 0;
    uint64_t refusedAtLastWarning = 0;
};

} // namespace quelnor
