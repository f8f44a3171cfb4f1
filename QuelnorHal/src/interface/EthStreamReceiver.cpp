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
    // Stream data only from the camera's address; its port is judged per datagram (sourcePort).
    handle->setAcceptedSender(cameraIp, 0);
    sourcePort = cameraStreamPort;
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
    uint32_t senderIp = 0;
    uint16_t senderPort = 0;
    const EthHandle::ReceiveStatus status =
        handle->receiveScattered(parts, 3, received, timeoutMs, senderIp, senderPort);
    if (status != EthHandle::ReceiveStatus::Received) {
        // Refused datagrams are counted by the socket. One of the camera's stream that was too large
        // still tells its packet id: it is not counted lost as well.
        if (status == EthHandle::ReceiveStatus::Refused && received > 0 && senderPort == sourcePort) {
            noteRefusedPacket(header, received);
        }
        noteLoss();
        return false;
    }
    size_t payloadOffset = 0;
    int payloadLength = 0;
    uint32_t packetId = 0;
    // The header check reads only the first 8 bytes; the count gives the payload length.
    const bool valid = GvcpPacket::parseGvspHeader(header, received, payloadOffset, payloadLength, packetId);
    if (sourcePort == 0 && valid) {
        // The camera did not tell its stream's port: its first valid datagram does.
        sourcePort = senderPort;
    }
    if (senderPort != sourcePort) {
        // The camera's address, another port: another program's datagrams, or the camera itself
        // streaming from a new port after it restarted. Only the restart rule moves the port.
        if (!valid) {
            foreignPortDatagrams.fetch_add(1, std::memory_order_relaxed);
        } else if (takeFromOtherPort(senderPort, packetId, GvcpPacket::readGvspBlockId(header, received), destination,
                                     spill, direct, payloadLength)) {
            return deliverReleased(destination, length, room, gapBefore, newSession);
        }
        noteLoss();
        return false;
    }
    if (!valid) {
        QN_ERROR("Parse GVSP packet error");
        malformedDatagrams.fetch_add(1, std::memory_order_relaxed);
        noteRefusedPacket(header, received);
        noteLoss();
        return false;
    }
    notePacketTime(EthControlChannel::steadyClockMs());
    const uint16_t blockId = GvcpPacket::readGvspBlockId(header, received);
    const uint64_t restartsBefore = tracker.restartsSeen();
    const StreamPacketTracker::Result packet = tracker.onPacket(packetId, blockId);
    if (packet.droppedLate + packet.droppedDuplicate + packet.droppedUnconfirmed > 0) {
        // Held as a possible new session or jump, not confirmed: refused after all.
        latePackets.fetch_add(packet.droppedLate, std::memory_order_relaxed);
        duplicatePackets.fetch_add(packet.droppedDuplicate, std::memory_order_relaxed);
        unconfirmedPackets.fetch_add(packet.droppedUnconfirmed, std::memory_order_relaxed);
        held.clear();
        noteLoss();
    }
    if (packet.verdict == StreamPacketTracker::Verdict::Take && !portLine.empty()) {
        // The stream goes on from its port: the line from another port was no restart.
        dropPortLine();
    }
    switch (packet.verdict) {
    case StreamPacketTracker::Verdict::Take:
        break;
    case StreamPacketTracker::Verdict::Duplicate:
    case StreamPacketTracker::Verdict::Late:
        // Splicing it in would put data behind what came after it.
        countRefusedByTracker(packet, payloadLength);
        noteLoss();
        return false;
    case StreamPacketTracker::Verdict::Hold:
    case StreamPacketTracker::Verdict::Restart:
    case StreamPacketTracker::Verdict::Jump: {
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

void EthStreamReceiver::countRefusedByTracker(const StreamPacketTracker::Result& packet, int payloadLength) {
    (packet.verdict == StreamPacketTracker::Verdict::Late ? latePackets : duplicatePackets)
        .fetch_add(1, std::memory_order_relaxed);
    if (packet.refunded) {
        refundLost(payloadLength);
    }
}

void EthStreamReceiver::refundLost(int payloadLength) {
    // Counted missing at its gap, it came after all: counted once, as refused.
    uint64_t lost = lostPackets.load(std::memory_order_relaxed);
    if (lost > 0) {
        lostPackets.store(lost - 1, std::memory_order_relaxed);
    }
    const uint64_t bytes = lostBytes.load(std::memory_order_relaxed);
    const uint64_t estimate = payloadLength > 0 ? static_cast<uint64_t>(payloadLength) : largestPayload;
    lostBytes.store(bytes - std::min(bytes, estimate), std::memory_order_relaxed);
}

void EthStreamReceiver::noteRefusedPacket(const uint8_t* header, int size) {
    // A payload datagram with a readable id (a bad status, or too large) stands for that packet; one
    // too short to tell stands for some packet; a leader or trailer for none.
    if (size < static_cast<int>(GvcpPacket::GVSP_HEADER_SIZE)) {
        tracker.onRefused(std::nullopt);
        return;
    }
    if (header[4] != GvcpPacket::GVSP_FORMAT_PAYLOAD) {
        return;
    }
    const uint32_t id = (static_cast<uint32_t>(header[5]) << 16) | (static_cast<uint32_t>(header[6]) << 8) | header[7];
    if (tracker.onRefused(id)) {
        refundLost(size - static_cast<int>(GvcpPacket::GVSP_HEADER_SIZE));
    }
}

bool EthStreamReceiver::takeFromOtherPort(uint16_t port, uint32_t packetId, uint16_t blockId,
                                          const uint8_t* destination, const uint8_t* spill, size_t direct,
                                          int payloadLength) {
    const uint32_t id = StreamPacketTracker::maskId(packetId);
    // A camera that restarted counts its ids from 1 again: only a session's first ids may begin a
    // line, and each next packet must lead on from the one before, from the same port.
    const bool first = id <= StreamPacketTracker::RESTART_ID_WINDOW;
    const uint32_t step = portLine.empty() ? 0 : StreamPacketTracker::forwardDist(id, portLine.back().id);
    const bool leadsOn =
        !portLine.empty() && port == portLinePort && step > 0 && step <= StreamPacketTracker::REORDER_WINDOW;
    if (!leadsOn) {
        dropPortLine();
        if (!first) {
            foreignPortDatagrams.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        portLinePort = port;
    }
    Held& h = portLine.emplace_back();
    h.id = id;
    h.block = blockId;
    const size_t inRoom = std::min(direct, static_cast<size_t>(payloadLength));
    h.bytes.assign(destination, destination + inRoom);
    h.bytes.insert(h.bytes.end(), spill, spill + (static_cast<size_t>(payloadLength) - inRoom));
    if (portLine.size() < StreamPacketTracker::RESTART_CONFIRM_PACKETS) {
        return false;
    }
    // A camera streams from a new port only once it restarted, and then only after this host set it up
    // again, which tells the stream to expect a new session first. Without that, anyone on the camera's
    // address could take the stream over with a few datagrams.
    if (!newSessionExpected.exchange(false) && !tracker.expectsNewSession()) {
        dropPortLine();
        return false;
    }
    // Confirmed: the camera streams from this port now, a new session of it.
    QN_WARN("Ethernet stream: the camera's packet ids start again from port %u instead of %u; the stream is taken "
            "from there",
            port, sourcePort);
    sourcePort = port;
    notePacketTime(EthControlChannel::steadyClockMs());
    tracker.expectNewSession();
    held = std::move(portLine);
    portLine.clear();
    // The tracker begins the session at its first packet; then the line is handed over as for a restart.
    const StreamPacketTracker::Result begun = tracker.onPacket(held.front().id, held.front().block);
    if (begun.verdict == StreamPacketTracker::Verdict::Take) {
        countTaken(begun, static_cast<int>(held.front().bytes.size()));
        queueReleased(std::move(held.front().bytes), begun);
        held.erase(held.begin());
    }
    releaseHeld();
    return !released.empty();
}

void EthStreamReceiver::dropPortLine() {
    foreignPortDatagrams.fetch_add(portLine.size(), std::memory_order_relaxed);
    portLine.clear();
}

void EthStreamReceiver::queueReleased(std::vector<uint8_t> bytes, const StreamPacketTracker::Result& packet) {
    carriedGap = carriedGap || packet.gapBefore;
    carriedNewSession = carriedNewSession || packet.newSession;
    if (bytes.empty()) {
        return;
    }
    Released& r = released.emplace_back();
    r.bytes = std::move(bytes);
    r.gapBefore = carriedGap;
    r.newSession = carriedNewSession;
    carriedGap = false;
    carriedNewSession = false;
}

void EthStreamReceiver::releaseHeld() {
    for (Held& h : held) {
        const StreamPacketTracker::Result packet = tracker.onPacket(h.id, h.block);
        // In line from the session's start, as the tracker now follows it; anything else is refused
        // as what it is.
        if (packet.verdict == StreamPacketTracker::Verdict::Late ||
            packet.verdict == StreamPacketTracker::Verdict::Duplicate) {
            countRefusedByTracker(packet, static_cast<int>(h.bytes.size()));
            continue;
        }
        if (packet.verdict != StreamPacketTracker::Verdict::Take) {
            continue;
        }
        countTaken(packet, static_cast<int>(h.bytes.size()));
        queueReleased(std::move(h.bytes), packet);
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
    portLine.clear();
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
    unconfirmedPackets.store(0);
    foreignPortDatagrams.store(0);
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
           duplicatePackets.load(std::memory_order_relaxed) + unconfirmedPackets.load(std::memory_order_relaxed) +
           foreignPortDatagrams.load(std::memory_order_relaxed) + (handle ? handle->getRefusedDatagrams() : 0);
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
