#include "QuelnorHal/interface/EthInterface.h"

#include <utility>

#include "Protocol/QuelnorGigEVision.h"
#include "QuelnorBase/Logger.h"
#include "interface/EthControlChannel.h"
#include "interface/EthIdentification.h"
#include "interface/EthKeepAlive.h"
#include "interface/EthStreamReceiver.h"
#include "interface/StreamPacketTracker.h"

namespace quelnor {

namespace {

using Result = EthControlChannel::Result;

constexpr EthControlChannel::RetryPolicy REGISTER_RETRY{EthInterface::CONTROL_RETRY_MS, EthInterface::CONTROL_RETRY_MS,
                                                        EthInterface::CONTROL_TIMEOUT_MS};

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and teardown

EthInterface::EthInterface(CameraDescription desc) : Interface(ETH), description(std::move(desc)) {
    control = std::make_unique<EthControlChannel>(description.ipAddresses[1], description.ipAddresses[0]);

    switch (control->writeRegister(CONTROL_OWNER_REGISTER, 1, REGISTER_RETRY)) {
    case Result::Accepted:
        QN_INFO("Occupy camera port successfully");
        break;
    case Result::Rejected:
        QN_ERROR("Failed to occupy camera port");
        break;
    default:
        break;
    }

    uint32_t streamPort = 0;
    if (control->readRegister(STREAM_PORT_REGISTER, streamPort, REGISTER_RETRY) == Result::Accepted) {
        QN_INFO("Read camera event stream port: %u", streamPort);
    }

    EthControlChannel* channel = control.get();
    stream = std::make_unique<EthStreamReceiver>(description.ipAddresses[1], description.ipAddresses[0],
                                                 static_cast<uint16_t>(streamPort),
                                                 [channel] { return channel->getRefusedDatagrams(); });
    keepAlive = std::make_unique<EthKeepAlive>(*control, [this](int64_t nowMs, int64_t windowMs) {
        return streamEnabled.load() && nowMs - stream->lastPacketMs() <= windowMs;
    });
    // Not judged here (construction never fails); start() asks isHostPortConfirmed/confirmHostPort.
    hostPortConfirmed.store(writeSessionRegister(HOST_PORT_REGISTER, stream->boundPort()));
}

EthInterface::~EthInterface() {
    writeSessionRegister(CONTROL_OWNER_REGISTER, 0);
    {
        std::lock_guard<std::mutex> lock(streamSwitchMutex);
        keepAlive->stop();
    }
    keepAlive.reset();
    stream.reset();
    control.reset();
}

std::shared_ptr<EthInterface> EthInterface::createEthInterface(CameraDescription desc) {
    // Nothing is written to a device, not even the control owner, before it is known to be ours.
    if (!EthIdentification::identifyForOpen(desc)) {
        return nullptr;
    }
    return std::make_shared<EthInterface>(std::move(desc));
}

bool EthInterface::writeSessionRegister(uint32_t address, uint32_t value) {
    return control->writeRegister(address, value, REGISTER_RETRY) == Result::Accepted;
}

// ---------------------------------------------------------------------------------------------
// Registers

bool EthInterface::isConnected() const { return keepAlive->isOnline(); }

bool EthInterface::tryReadRegister(uint32_t address, uint32_t& value) {
    if (control->readRegister(address, value, REGISTER_RETRY) != Result::Accepted) {
        QN_ERROR("Read register 0x%08x failed", address);
        value = 0;
        return false;
    }
    return true;
}

uint32_t EthInterface::readRegister(uint32_t address) {
    uint32_t value = 0;
    tryReadRegister(address, value);
    return value;
}

void EthInterface::writeRegister(uint32_t address, uint32_t value) { tryWriteRegister(address, value); }

bool EthInterface::tryWriteRegister(uint32_t address, uint32_t value) {
    switch (control->writeRegister(address, value, REGISTER_RETRY)) {
    case Result::Accepted:
        return true;
    case Result::Rejected:
        QN_INFO("Write register 0x%08x value 0x%08x failed", address, value);
        return false;
    default:
        QN_ERROR("No reply to write register 0x%08x value 0x%08x", address, value);
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Stream and online check

bool EthInterface::setEventStream(bool enable) {
    std::lock_guard<std::mutex> lock(streamSwitchMutex);
    const bool acknowledged = writeSessionRegister(STREAM_ENABLE_REGISTER, enable ? 1 : 0);
    QN_INFO("Set stream %d", enable ? 1 : 0);
    if (enable && !streamEnabled.load()) {
        streamEnabled.store(true);
        keepAlive->start();
        QN_INFO("Started online check thread for device monitoring");
    } else if (!enable && streamEnabled.load()) {
        streamEnabled.store(false);
        keepAlive->stop();
        QN_INFO("Stopped online check thread");
    }
    return acknowledged;
}

bool EthInterface::isHostPortConfirmed() const { return hostPortConfirmed.load(); }

bool EthInterface::confirmHostPort() {
    if (hostPortConfirmed.load()) {
        return true;
    }
    if (!stream->isInitialized()) {
        return false;
    }
    const bool confirmed = writeSessionRegister(HOST_PORT_REGISTER, stream->boundPort());
    hostPortConfirmed.store(confirmed);
    return confirmed;
}

bool EthInterface::fillBufferData(uint8_t* destination, int& length, int room, int timeoutMs) {
    bool gapBefore = false;
    return fillBufferData(destination, length, room, timeoutMs, gapBefore);
}

bool EthInterface::fillBufferData(uint8_t* destination, int& length, int room, int timeoutMs, bool& gapBefore) {
    return stream->receive(destination, length, room, timeoutMs, gapBefore);
}

bool EthInterface::hasPendingStreamData() const { return stream->hasPending(); }

void EthInterface::resetStreamTracking() {
    stream->reset();
    control->resetRefusedDatagrams();
}

uint64_t EthInterface::getLostPackets() const { return stream->getLostPackets(); }

uint64_t EthInterface::getLostBytes() const { return stream->getLostBytes(); }

uint64_t EthInterface::getRefusedDatagrams() const {
    return stream->getRefusedDatagrams() + control->getRefusedDatagrams();
}

uint64_t EthInterface::getLatePackets() const { return stream->getLatePackets(); }

uint64_t EthInterface::getDuplicatePackets() const { return stream->getDuplicatePackets(); }

StreamLossInfo EthInterface::getStreamLossInfo() const {
    StreamLossInfo info;
    info.lostPackets = getLostPackets();
    info.lostBytes = getLostBytes();
    info.refusedDatagrams = getRefusedDatagrams();
    return info;
}

void EthInterface::logStreamLossSummary() const {
    const uint64_t lost = getLostPackets();
    const uint64_t refused = getRefusedDatagrams();
    const uint64_t late = getLatePackets();
    const uint64_t duplicates = getDuplicatePackets();
    const uint64_t malformed = stream->getMalformedDatagrams();
    const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    QN_LOG(lost == 0 && refused == 0 ? LOG_INFO : LOG_WARN,
           "Ethernet stream: %llu packets lost (about %llu bytes), %llu datagrams refused (%llu late, %llu duplicate, "
           "%llu malformed, %llu too large or from another sender)",
           u(lost), u(getLostBytes()), u(refused), u(late), u(duplicates), u(malformed),
           u(refused - late - duplicates - malformed));
}

uint32_t EthInterface::maskId(uint32_t id) { return StreamPacketTracker::maskId(id); }

uint32_t EthInterface::forwardDist(uint32_t a, uint32_t b) { return StreamPacketTracker::forwardDist(a, b); }

bool EthInterface::isNewer(uint32_t a, uint32_t b) { return StreamPacketTracker::isNewer(a, b); }

} // namespace quelnor
