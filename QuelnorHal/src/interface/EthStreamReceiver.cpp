#include "interface/EthStreamReceiver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "Protocol/QuelnorGigEVision.h"
#include "QuelnorBase/Logger.h"
#include "interface/EthControlChannel.h"

namespace quelnor {

EthStreamReceiver::EthStreamReceiver(const std::string& localIp, const std::string& cameraIp,
                                     uint16_t cameraStreamPort, std::function<uint64_t()> refusedElsewhere_)
    : refusedElsewhere(std::move(refusedElsewhere_)),
      handle(std::make_unique<EthHandle>(localIp, 0, cameraIp, cameraStreamPort, UDP_UNICAST)) {
    // Stream data only from the camera; its source port is not bound by the protocol.
    handle->setAcceptedSender(cameraIp, 0);
    pendingPayload.reserve(MAX_PAYLOAD);
    lastPacketTime.store(EthControlChannel::steadyClockMs());
}

bool EthStreamReceiver::receive(uint8_t* destination, int& length, int room, int timeoutMs, bool& gapBefore,
                                bool& newSession) {
    length = 0;
    gapBefore = false;
    newSession = false;
    if (destination == nullptr || room <= 0) {
        return false;
    }
    if (pendingOffset < pendingPayload.size()) {
        const size_t n = std::min(static_cast<size_t>(room), pendingPayload.size() - pendingOffset);
        std::memcpy(destination, pendingPayload.data() + pendingOffset, n);
        pendingOffset += n;
        if (pendingOffset == pendingPayload.size()) {
            pendingPayload.clear();
            pendingOffset = 0;
        }
        length = static_cast<int>(n);
        return true;
    }
    if (!released.empty()) {
        return deliverReleased(destination, length, room, gapBefore, newSession);
    }
    if (!isInitialized()) {
        // No socket to wait on: wait out the time anyway, or the worker's loop would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(timeoutMs, 0)));
        return false;
    }
    if (newSessionExpected.exchange(false)) {
        tracker.expectNewSession();
    }
    // The payload goes straight into the caller's room; only what does not fit lands in the spill.
    uint8_t header[GvcpPacket::GVSP_HEADER_SIZE];
    uint8_t spill[MAX_PAYLOAD];
    const size_t direct = std::min(static_cast<size_t>(room), static_cast<size_t>(MAX_PAYLOAD));
    const EthHandle::Part parts[] = {
        {header, sizeof header},
        {destination, direct},
        {spill, MAX_PAYLOAD - direct},
    };
    int received = 0;
    if (!handle->readDataScattered(parts, 3, received, timeoutMs)) {
        noteLoss(); // refused datagrams are counted by the socket
        return false;
    }
    size_t payloadOffset = 0;
    int payloadLength = 0;
    uint32_t packetId = 0;
    // The header check reads only the first 8 bytes; the count gives the payload length.
    if (!GvcpPacket::parseGvspHeader(header, received, payloadOffset, payloadLength, packetId)) {
        QN_ERROR("Parse GVSP packet error");
        malformedDatagrams.fetch_add(1, std::memory_order_relaxed);
        noteLoss();
        return false;
    }
    notePacketTime(EthControlChannel::steadyClockMs());
    const uint16_t blockId = GvcpPacket::readGvspBlockId(header, received);
    const uint64_t restartsBefore = tracker.restartsSeen();
    const StreamPacketTracker::Result packet = tracker.onPacket(packetId, blockId);
    if (packet.droppedLate + packet.droppedDuplicate > 0) {
        // Held as a possible new session, not confirmed: refused after all.
        latePackets.fetch_add(packet.droppedLate, std::memory_order_relaxed);
        duplicatePackets.fetch_add(packet.droppedDuplicate, std::memory_order_relaxed);
        held.clear();
        noteLoss();
    }
    switch (packet.verdict) {
    case StreamPacketTracker::Verdict::Take:
        break;
    case StreamPacketTracker::Verdict::Duplicate:
    case StreamPacketTracker::Verdict::Late:
        // Splicing it in would put data behind what came after it.
        (packet.verdict == StreamPacketTracker::Verdict::Late ? latePackets : duplicatePackets)
            .fetch_add(1, std::memory_order_relaxed);
        noteLoss();
        return false;
    case StreamPacketTracker::Verdict::Hold:
    case StreamPacketTracker::Verdict::Restart: {
        if (tracker.heldCount() == 1 && packet.verdict == StreamPacketTracker::Verdict::Hold) {
            held.clear(); // a line of its own: whatever was held before was given up
        }
        Held& h = held.emplace_back();
        h.id = StreamPacketTracker::maskId(packetId);
        h.block = blockId;
        const size_t first = std::min(direct, static_cast<size_t>(payloadLength));
        h.bytes.assign(destination, destination + first);
        h.bytes.insert(h.bytes.end(), spill, spill + (static_cast<size_t>(payloadLength) - first));
        if (packet.verdict == StreamPacketTracker::Verdict::Hold) {
            return false;
        }
        const uint32_t firstId = held.front().id;
        releaseHeld();
        if (tracker.restartsSeen() != restartsBefore && restartCallback) {
            restartCallback(firstId);
        }
        return deliverReleased(destination, length, room, gapBefore, newSession);
    }
    }
    countTaken(packet, payloadLength);
    gapBefore = packet.gapBefore || carriedGap;
    newSession = packet.newSession || carriedNewSession;
    if (payloadLength == 0) {
        // Nothing to mark: the next payload carries the marks.
        carriedGap = gapBefore;
        carriedNewSession = newSession;
        gapBefore = false;
        newSession = false;
        return false;
    }
    carriedGap = false;
    carriedNewSession = false;
    if (static_cast<size_t>(payloadLength) > direct) {
        pendingPayload.assign(spill, spill + (static_cast<size_t>(payloadLength) - direct));
        pendingOffset = 0;
        length = static_cast<int>(direct);
    } else {
        length = payloadLength;
    }
    return length >= 1;
}

void EthStreamReceiver::countTaken(const StreamPacketTracker::Result& packet, int payloadLength) {
    if (packet.missed > 0) {
        lostPackets.fetch_add(packet.missed, std::memory_order_relaxed);
        lostBytes.fetch_add(uint64_t(packet.missed) * largestPayload, std::memory_order_relaxed);
    }
    if (packet.gapBefore) {
        noteLoss();
    }
    largestPayload = std::max(largestPayload, static_cast<uint32_t>(payloadLength));
}

void EthStreamReceiver::releaseHeld() {
    for (Held& h : held) {
        const StreamPacketTracker::Result packet = tracker.onPacket(h.id, h.block);
        // In line from the session's start, as the tracker now follows it.
        if (packet.verdict != StreamPacketTracker::Verdict::Take) {
            continue;
        }
        countTaken(packet, static_cast<int>(h.bytes.size()));
        carriedGap = carriedGap || packet.gapBefore;
        carriedNewSession = carriedNewSession || packet.newSession;
        if (h.bytes.empty()) {
            continue;
        }
        Released& r = released.emplace_back();
        r.bytes = std::move(h.bytes);
        r.gapBefore = carriedGap;
        r.newSession = carriedNewSession;
        carriedGap = false;
        carriedNewSession = false;
    }
    held.clear();
}

bool EthStreamReceiver::deliverReleased(uint8_t* destination, int& length, int room, bool& gapBefore,
                                        bool& newSession) {
    if (released.empty()) {
        return false;
    }
    Released& front = released.front();
    if (front.offset == 0) {
        gapBefore = front.gapBefore;
        newSession = front.newSession;
    }
    const size_t n = std::min(static_cast<size_t>(room), front.bytes.size() - front.offset);
    std::memcpy(destination, front.bytes.data() + front.offset, n);
    front.offset += n;
    if (front.offset == front.bytes.size()) {
        released.pop_front();
    }
    length = static_cast<int>(n);
    return length >= 1;
}

void EthStreamReceiver::reset() {
    pendingPayload.clear();
    pendingOffset = 0;
    held.clear();
    released.clear();
    carriedGap = false;
    carriedNewSession = false;
    newSessionExpected.store(false);
    tracker.reset();
    largestPayload = DEFAULT_PAYLOAD;
    lostPackets.store(0);
    lostBytes.store(0);
    malformedDatagrams.store(0);
    latePackets.store(0);
    duplicatePackets.store(0);
    if (handle) {
        // What the socket holds came before this stream: a start delivers only what is sent after it.
        const size_t stale = handle->discardPending();
        if (stale > 0) {
            QN_INFO("Discarded %zu stream datagrams that came before the stream started", stale);
        }
        handle->resetRefusedDatagrams();
    }
    lastLossWarningMs = 0;
    lostAtLastWarning = 0;
    lostBytesAtLastWarning = 0;
    refusedAtLastWarning = 0;
}

uint64_t EthStreamReceiver::getRefusedDatagrams() const {
    return malformedDatagrams.load(std::memory_order_relaxed) + latePackets.load(std::memory_order_relaxed) +
           duplicatePackets.load(std::memory_order_relaxed) + (handle ? handle->getRefusedDatagrams() : 0);
}

// At most one line a second while losses go on; what comes in between is only counted.
void EthStreamReceiver::noteLoss() {
    const int64_t now = EthControlChannel::steadyClockMs();
    if (lastLossWarningMs != 0 && now - lastLossWarningMs < LOSS_WARNING_PERIOD_MS) {
        return;
    }
    const uint64_t lost = getLostPackets();
    const uint64_t bytes = getLostBytes();
    const uint64_t refused = getRefusedDatagrams() + (refusedElsewhere ? refusedElsewhere() : 0);
    if (lost == lostAtLastWarning && refused == refusedAtLastWarning) {
        return;
    }
    QN_WARN("Ethernet stream losses: %llu packets lost (about %llu bytes), %llu datagrams refused",
            static_cast<unsigned long long>(lost - lostAtLastWarning),
            static_cast<unsigned long long>(bytes - lostBytesAtLastWarning),
            static_cast<unsigned long long>(refused - refusedAtLastWarning));
    lastLossWarningMs = now;
    lostAtLastWarning = lost;
    lostBytesAtLastWarning = bytes;
    refusedAtLastWarning = refused;
}

} // namespace quelnor
