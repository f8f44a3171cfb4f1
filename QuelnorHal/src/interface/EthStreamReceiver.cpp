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

bool EthStreamReceiver::receive(uint8_t* destination, int& length, int room, int timeoutMs, bool& gapBefore) {
    length = 0;
    gapBefore = false;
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
    if (!isInitialized()) {
        // No socket to wait on: wait out the time anyway, or the worker's loop would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(timeoutMs, 0)));
        return false;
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
    const StreamPacketTracker::Result packet = tracker.onPacket(packetId);
    if (packet.verdict != StreamPacketTracker::Verdict::Take) {
        // Splicing it in would put data behind what came after it.
        (packet.verdict == StreamPacketTracker::Verdict::Late ? latePackets : duplicatePackets)
            .fetch_add(1, std::memory_order_relaxed);
        noteLoss();
        return false;
    }
    if (packet.missed > 0) {
        lostPackets.fetch_add(packet.missed, std::memory_order_relaxed);
        lostBytes.fetch_add(uint64_t(packet.missed) * largestPayload, std::memory_order_relaxed);
    }
    gapBefore = packet.gapBefore;
    if (gapBefore) {
        noteLoss();
    }
    largestPayload = std::max(largestPayload, static_cast<uint32_t>(payloadLength));
    if (static_cast<size_t>(payloadLength) > direct) {
        pendingPayload.assign(spill, spill + (static_cast<size_t>(payloadLength) - direct));
        pendingOffset = 0;
        length = static_cast<int>(direct);
    } else {
        length = payloadLength;
    }
    return length >= 1;
}

void EthStreamReceiver::reset() {
    pendingPayload.clear();
    pendingOffset = 0;
    tracker.reset();
    largestPayload = DEFAULT_PAYLOAD;
    lostPackets.store(0);
    lostBytes.store(0);
    malformedDatagrams.store(0);
    latePackets.store(0);
    duplicatePackets.store(0);
    if (handle) {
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
