#pragma once

#include <atomic>
#include <cstdint>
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
// after its gap was declared is refused, never spliced in. Only datagrams from the camera's address
// are heard.
//
// Threads: receive, hasPending and reset belong to one thread at a time (the data-transfer worker;
// reset while no thread receives). The counters and the time of the last datagram are atomics that
// any thread may read.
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

    // EthInterface::fillBufferData.
    bool receive(uint8_t* destination, int& length, int room, int timeoutMs, bool& gapBefore);
    bool hasPending() const { return pendingOffset < pendingPayload.size(); }
    // A new stream: forgets the packet ids, any split payload and the counters.
    void reset();

    uint64_t getLostPackets() const { return lostPackets.load(std::memory_order_relaxed); }
    uint64_t getLostBytes() const { return lostBytes.load(std::memory_order_relaxed); }
    // Malformed, late, duplicate, too large or from another sender.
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
    // The rest of a stream payload that did not fit the caller's room.
    std::vector<uint8_t> pendingPayload;
    size_t pendingOffset = 0;

    StreamPacketTracker tracker;
    uint32_t largestPayload = DEFAULT_PAYLOAD;
    std::atomic<int64_t> lastPacketTime{0};
    std::atomic<uint64_t> lostPackets{0};
    std::atomic<uint64_t> lostBytes{0};
    std::atomic<uint64_t> malformedDatagrams{0};
    std::atomic<uint64_t> latePackets{0};
    std::atomic<uint64_t> duplicatePackets{0};
    // The warning state (the receiving thread's).
    int64_t lastLossWarningMs = 0;
    uint64_t lostAtLastWarning = 0;
    uint64_t lostBytesAtLastWarning = 0;
    uint64_t refusedAtLastWarning = 0;
};

} // namespace quelnor
