/*
 * Holds the non-template parts of the control channel: opening the unicast socket, taking and
 * giving back the turn that keeps exchanges one at a time, handing out request ids, and single
 * register writes and reads built as exchanges. hasRecentReply reads the timestamp that exchanges
 * store when a reply matches.
 */
#include "interface/EthControlChannel.h"

#include "QuelnorHal/interface/EthCameraProtocol.h"

namespace quelnor {

EthControlChannel::EthControlChannel(const std::string& localIp, const std::string& cameraIp)
    : handle(std::make_unique<EthHandle>(localIp, 0, cameraIp, EthCameraProtocol::CONTROL_PORT, UDP_UNICAST)) {
    // Answers come only from the camera's control port.
    handle->setAcceptedSender(cameraIp, EthCameraProtocol::CONTROL_PORT);
}

EthControlChannel::Turn::Turn(EthControlChannel& owner) : self(owner) {
    // Blocks until no other exchange holds the turn; the predicate guards against spurious
    // wake-ups.
    std::unique_lock<std::mutex> lock(self.turnMutex);
    self.turnFreed.wait(lock, [this] { return !self.busy; });
    self.busy = true;
    taken = true;
}

EthControlChannel::Turn::Turn(EthControlChannel& owner, std::chrono::milliseconds wait) : self(owner) {
    std::unique_lock<std::mutex> lock(self.turnMutex);
    // Bounded wait: when it times out, taken stays false and the destructor releases nothing.
    if (self.turnFreed.wait_for(lock, wait, [this] { return !self.busy; })) {
        self.busy = true;
        taken = true;
    }
}

void EthControlChannel::Turn::release() {
    // A second release returns early because taken is cleared; notify_all runs after the lock is
    // dropped.
    if (!taken) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(self.turnMutex);
        self.busy = false;
    }
    taken = false;
    self.turnFreed.notify_all();
}

uint16_t EthControlChannel::nextRequestId() {
    // 0 is not a valid request id.
    uint16_t id = static_cast<uint16_t>(requestCounter.fetch_add(1) + 1);
    while (id == 0) {
        id = static_cast<uint16_t>(requestCounter.fetch_add(1) + 1);
    }
    return id;
}

EthControlChannel::Result EthControlChannel::writeRegister(uint32_t address, uint32_t value,
                                                           const RetryPolicy& policy) {
    // checkWriteRegAck decides between Accepted and Rejected for the matching reply.
    return exchange(GvcpPacket::buildWriteRegCmd(address, value, nextRequestId()), policy,
                    [](const uint8_t* data, int length) { return GvcpPacket::checkWriteRegAck(data, length); });
}

EthControlChannel::Result EthControlChannel::readRegister(uint32_t address, uint32_t& value,
                                                          const RetryPolicy& policy) {
    uint32_t read = 0;
    const Result result =
        exchange(GvcpPacket::buildReadRegCmd(address, nextRequestId()), policy,
                 [&read](const uint8_t* data, int length) { return GvcpPacket::parseReadRegAck(data, length, read); });
    // Any result but Accepted gives 0, even if the parser filled read.
    value = result == Result::Accepted ? read : 0;
    return result;
}

bool EthControlChannel::hasRecentReply(int64_t nowMs, int64_t windowMs) const {
    const int64_t last = lastReplyMs.load();
    // 0 means no reply yet. Example: last 4200, now 5000 and window 1000 give 800 <= 1000, so
    // true.
    return last != 0 && nowMs - last <= windowMs;
}

int64_t EthControlChannel::steadyClockMs() {
    // The steady clock does not move with wall-clock changes, and lastReplyMs is stored on the
    // same clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace quelnor
