/*
 * Keeps one Ethernet camera session: it claims the camera's control-owner register, points the
 * camera's stream at the local receiver's port, and keeps the session alive through a keep-alive
 * worker whose guard takes the camera back after a restart. Every register read and write goes
 * through the control channel. The stream receiver reports restarts through a callback that wakes
 * the keep-alive, and the keep-alive calls guardSession on its own thread. Atomic flags shared by
 * these threads tie them together. createEthInterface identifies the camera before building the
 * object, confirmHostPort and setEventStream start the stream, and teardown stops the keep-alive
 * before it releases ownership.
 */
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

// The start and the cap of the resend interval are equal, so a register request is resent at a
// fixed interval until CONTROL_TIMEOUT_MS runs out.
constexpr EthControlChannel::RetryPolicy REGISTER_RETRY{EthInterface::CONTROL_RETRY_MS, EthInterface::CONTROL_RETRY_MS,
                                                        EthInterface::CONTROL_TIMEOUT_MS};

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and teardown

EthInterface::EthInterface(CameraDescription desc) : Interface(ETH), description(std::move(desc)) {
    control = std::make_unique<EthControlChannel>(description.ipAddresses[1], description.ipAddresses[0]);

    bool reachable = true;
    // A Rejected claim means another host owns the camera. Any other failure, such as no reply or
    // a failed send, only marks the camera unreachable: the object is still built, and later calls
    // try again.
    switch (control->writeRegister(CONTROL_OWNER_REGISTER, 1, REGISTER_RETRY)) {
    case Result::Accepted:
        QN_INFO("Occupy camera port successfully");
        holdsControl.store(true);
        break;
    case Result::Rejected:
        QN_ERROR("Failed to occupy camera port");
        QN_ERROR("Camera %s (%s): controlled by another host; not opened", description.serialNumber.c_str(),
                 description.ipAddresses[0].c_str());
        controlRefused.store(true);
        break;
    default:
        reachable = false;
        break;
    }

    uint32_t streamPort = 0;
    // If the read fails, streamPort stays 0 and the receiver gets that port as it is.
    if (!controlRefused.load() &&
        control->readRegister(STREAM_PORT_REGISTER, streamPort, REGISTER_RETRY) == Result::Accepted) {
        QN_INFO("Read camera event stream port: %u", streamPort);
    }

    // The receiver's refused-datagram counter keeps a raw pointer to the channel, which stays
    // valid because the destructor resets stream before control.
    EthControlChannel* channel = control.get();
    stream = std::make_unique<EthStreamReceiver>(description.ipAddresses[1], description.ipAddresses[0],
                                                 static_cast<uint16_t>(streamPort),
                                                 [channel] { return channel->getRefusedDatagrams(); });
    stream->setRestartCallback([this](uint32_t firstId) { onStreamRestart(firstId); });
    keepAlive = std::make_unique<EthKeepAlive>(
        *control,
        [this](int64_t nowMs, int64_t windowMs) {
            // Stream data counts as recent only while the stream is on. For example, with now
            // 5000, a last packet at 4200 and a window of 1000, the gap is 800, so the data is
            // recent.
            return streamEnabled.load() && nowMs - stream->lastPacketMs() <= windowMs;
        },
        [this] {
            // Any other SessionState maps to Held.
            switch (guardSession()) {
            case SessionState::Lost:
                return EthKeepAlive::Guard::Lost;
            case SessionState::Retry:
                return EthKeepAlive::Guard::Retry;
            default:
                return EthKeepAlive::Guard::Held;
            }
        });
    // The receiver and keep-alive already exist at this point, because the destructor calls both
    // without checking for null.
    if (controlRefused.load()) {
        return; // the camera is another host's: its stream is not redirected
    }
    if (reachable) {
        // A camera that no host has set up since it started has not streamed: its first stream counts its
        // packet ids from the first, so the ids tell if its first packets are lost.
        uint32_t hostPortBefore = 0;
        // True only when the read succeeds and returns 0. resetStreamTracking consumes this flag
        // once.
        freshSession.store(control->readRegister(HOST_PORT_REGISTER, hostPortBefore, REGISTER_RETRY) ==
                               Result::Accepted &&
                           hostPortBefore == 0);
        // A camera that an earlier program left streaming streams nothing until this one starts it.
        writeSessionRegister(STREAM_ENABLE_REGISTER, 0);
    }
    // Not judged here (construction never fails); start() asks confirmHostPort again.
    hostPortConfirmed.store(writeSessionRegister(HOST_PORT_REGISTER, stream->boundPort()));
}

// The lock keeps the worker's stop from interleaving with a start or stop in setEventStream.
EthInterface::~EthInterface() {
    {
        std::lock_guard<std::mutex> lock(streamSwitchMutex);
        keepAlive->stop();
    }
    // Only a camera that still streams to this interface's port is still this interface's: one that
    // restarted, or that another session took since, keeps its new owner.
    if (holdsControl.load() && !controlLost.load()) {
        uint32_t hostPort = 0;
        const Result read = control->readRegister(HOST_PORT_REGISTER, hostPort, REGISTER_RETRY);
        // The owner register is released when the camera confirms it streams to this receiver's
        // port, or when it refuses the read. If there is no reply, the register is left set.
        if ((read == Result::Accepted && hostPort == stream->boundPort()) || read == Result::Rejected) {
            writeSessionRegister(CONTROL_OWNER_REGISTER, 0);
        }
    }
    // The keep-alive goes first because its callbacks use stream and control. The stream goes
    // before control because of its pointer to the channel.
    keepAlive.reset();
    stream.reset();
    control.reset();
}

// Returns null when identification fails or another host holds the camera. An unreachable camera
// still yields an object.
std::shared_ptr<EthInterface> EthInterface::createEthInterface(CameraDescription desc) {
    // Nothing is written to a device, not even the control owner, before it is known to be ours.
    if (!EthIdentification::identifyForOpen(desc)) {
        return nullptr;
    }
    auto created = std::make_shared<EthInterface>(std::move(desc));
    if (created->controlRefused.load()) {
        return nullptr;
    }
    return created;
}

bool EthInterface::writeSessionRegister(uint32_t address, uint32_t value) {
    return control->writeRegister(address, value, REGISTER_RETRY) == Result::Accepted;
}

// Only a Rejected write ends the session. With no reply or a failed send, the state stays
// unchanged, so the caller can try again.
bool EthInterface::takeControl(const char* when) {
    switch (control->writeRegister(CONTROL_OWNER_REGISTER, 1, REGISTER_RETRY)) {
    case Result::Accepted:
        holdsControl.store(true);
        return true;
    case Result::Rejected:
        loseControl(when);
        return false;
    default:
        return false;
    }
}

// exchange makes sure the error is logged only on the first loss. Clearing holdsControl stops the
// destructor from releasing an owner register this host no longer holds.
void EthInterface::loseControl(const char* why) {
    holdsControl.store(false);
    if (!controlLost.exchange(true)) {
        QN_ERROR("Camera %s (%s): controlled by another host; this session lost control (%s)",
                 description.serialNumber.c_str(), description.ipAddresses[0].c_str(), why);
    }
}

// Sets restartSeenByStream so that guardSession neither counts this restart a second time nor asks
// the stream to expect a new session.
void EthInterface::onStreamRestart(uint32_t firstId) {
    cameraRestarts.fetch_add(1);
    QN_WARN("Camera %s (%s) restarted: its stream packet ids start again (at %u); the new session is delivered "
            "as a new stream",
            description.serialNumber.c_str(), description.ipAddresses[0].c_str(), firstId);
    restartSeenByStream.store(true);
    // The camera may have forgotten this host as its owner: the online check takes it back now.
    keepAlive->wakeUp();
}

// Runs on the keep-alive worker after an answered keep-alive read. It reads the owner and
// host-port registers, then decides whether the session is intact, lost to another host, or needs
// to be set up again after a camera restart.
EthInterface::SessionState EthInterface::guardSession() {
    if (!streamEnabled.load() || controlLost.load()) {
        return SessionState::Held;
    }
    uint32_t owner = 0;
    uint32_t hostPort = 0;
    const Result ownerRead = control->readRegister(CONTROL_OWNER_REGISTER, owner, REGISTER_RETRY);
    const Result portRead = control->readRegister(HOST_PORT_REGISTER, hostPort, REGISTER_RETRY);
    // A silent camera is neither lost nor restarted. Only replies, accepted or refused, are judged
    // below.
    if (portRead == Result::NoReply || portRead == Result::SendFailed || ownerRead == Result::NoReply ||
        ownerRead == Result::SendFailed) {
        return SessionState::Held; // nothing learnt; the liveness check counts the silence
    }
    const bool ownerKnown = ownerRead == Result::Accepted;
    const bool portKnown = portRead == Result::Accepted;
    const uint16_t ours = stream->boundPort();
    // For example, owner 1, host port 50000 and ours 50001 give Lost. An owner read of 0 instead
    // counts as a restart.
    if (portKnown && hostPort != 0 && hostPort != ours && (!ownerKnown || owner != 0)) {
        // An owner that streams to another port: a second session took the camera.
        loseControl("the camera streams to another host port");
        return SessionState::Lost;
    }
    const bool powerOn = (ownerKnown && owner == 0) || (portKnown && hostPort == 0);
    const bool seenByStream = restartSeenByStream.exchange(false);
    // recovering persists across calls, so a take-back that failed partway runs again on the next
    // check, even once the registers look normal.
    if (!powerOn && !seenByStream && !recovering) {
        return SessionState::Held;
    }
    // The restart is counted once per recovery, and only when onStreamRestart has not already
    // counted it.
    if (!recovering) {
        recovering = true;
        if (powerOn && !seenByStream) {
            cameraRestarts.fetch_add(1);
            QN_WARN("Camera %s (%s) restarted: it no longer counts this host as its owner or has lost its host "
                    "port; taking it back",
                    description.serialNumber.c_str(), description.ipAddresses[0].c_str());
        }
    }
    if (powerOn && !seenByStream) {
        // Told before the stream is switched on, so the new session's first packets begin it at once.
        stream->expectNewSession();
    }
    // The steps run in order: owner, then host port, then stream enable. Each failure returns with
    // recovering still set, so the next check repeats all three.
    if (!takeControl("refused after the camera restarted")) {
        return controlLost.load() ? SessionState::Lost : SessionState::Retry;
    }
    if (!writeSessionRegister(HOST_PORT_REGISTER, ours)) {
        return SessionState::Retry;
    }
    hostPortConfirmed.store(true);
    if (!writeSessionRegister(STREAM_ENABLE_REGISTER, 1)) {
        return SessionState::Retry;
    }
    recovering = false;
    QN_INFO("Camera %s (%s): taken back after its restart, stream on", description.serialNumber.c_str(),
            description.ipAddresses[0].c_str());
    return SessionState::Held;
}

// ---------------------------------------------------------------------------------------------
// Registers

bool EthInterface::isConnected() const { return keepAlive->isOnline() && !controlLost.load(); }

// On failure the value is zeroed, so callers never see stale data.
bool EthInterface::tryReadRegister(uint32_t address, uint32_t& value) {
    if (control->readRegister(address, value, REGISTER_RETRY) != Result::Accepted) {
        QN_ERROR("Read register 0x%08x failed", address);
        value = 0;
        return false;
    }
    return true;
}

// A failed read and a register that holds 0 look the same here.
uint32_t EthInterface::readRegister(uint32_t address) {
    uint32_t value = 0;
    tryReadRegister(address, value);
    return value;
}

// The success flag is dropped, and the failure is only logged.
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
    // The register is written on every call, and the return value reports this write alone. The
    // worker starts or stops only when streamEnabled actually changes.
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

// Requires an initialized receiver and a session not lost. It claims the owner register before
// writing the host port, and records whether the camera accepted that port.
bool EthInterface::confirmHostPort() {
    if (!stream->isInitialized() || controlLost.load()) {
        return false;
    }
    // Asked again at every start: a camera that restarted while stopped no longer knows this host.
    if (!takeControl("refused at the start")) {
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

// Folds newStream into gapBefore for callers that cannot see the new-stream mark.
bool EthInterface::fillBufferData(uint8_t* destination, int& length, int room, int timeoutMs, bool& gapBefore) {
    bool newStream = false;
    const bool got = stream->receive(destination, length, room, timeoutMs, gapBefore, newStream);
    // Without the new-stream mark a new session must at least not be decoded as a continuation.
    gapBefore = gapBefore || newStream;
    return got;
}

// Passes both marks through unchanged.
bool EthInterface::fillBufferData(uint8_t* destination, int& length, int room, int timeoutMs, bool& gapBefore,
                                  bool& newStream) {
    return stream->receive(destination, length, room, timeoutMs, gapBefore, newStream);
}

bool EthInterface::hasPendingStreamData() const { return stream->hasPending(); }

void EthInterface::resetStreamTracking() {
    stream->reset();
    // freshSession is consumed here, so only the first reset after construction tells the receiver
    // that the camera's ids start from the first packet.
    if (freshSession.exchange(false)) {
        stream->expectNewSession();
    }
    control->resetRefusedDatagrams();
    cameraRestarts.store(0);
}

uint64_t EthInterface::getLostPackets() const { return stream->getLostPackets(); }

uint64_t EthInterface::getLostBytes() const { return stream->getLostBytes(); }

// The sum of the datagrams refused by the stream receiver and by the control channel.
uint64_t EthInterface::getRefusedDatagrams() const {
    return stream->getRefusedDatagrams() + control->getRefusedDatagrams();
}

uint64_t EthInterface::getLatePackets() const { return stream->getLatePackets(); }

uint64_t EthInterface::getDuplicatePackets() const { return stream->getDuplicatePackets(); }

uint64_t EthInterface::getCameraRestarts() const { return cameraRestarts.load(); }

StreamLossInfo EthInterface::getStreamLossInfo() const {
    StreamLossInfo info;
    info.lostPackets = getLostPackets();
    info.lostBytes = getLostBytes();
    info.refusedDatagrams = getRefusedDatagrams();
    info.cameraRestarts = getCameraRestarts();
    return info;
}

void EthInterface::logStreamLossSummary() const {
    const uint64_t lost = getLostPackets();
    const uint64_t refused = getRefusedDatagrams();
    const uint64_t late = getLatePackets();
    const uint64_t duplicates = getDuplicatePackets();
    const uint64_t malformed = stream->getMalformedDatagrams();
    const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    // The log is a warning when any packet was lost or refused. The last count is what remains of
    // refused after late, duplicate and malformed: refused 10, late 3, duplicate 2 and malformed 1
    // give 4.
    QN_LOG(lost == 0 && refused == 0 ? LOG_INFO : LOG_WARN,
           "Ethernet stream: %llu packets lost (about %llu bytes), %llu datagrams refused (%llu late, %llu duplicate, "
           "%llu malformed, %llu too large or from another sender)",
           u(lost), u(getLostBytes()), u(refused), u(late), u(duplicates), u(malformed),
           u(refused - late - duplicates - malformed));
}

// These helpers forward to StreamPacketTracker's packet-id arithmetic.
uint32_t EthInterface::maskId(uint32_t id) { return StreamPacketTracker::maskId(id); }

uint32_t EthInterface::forwardDist(uint32_t a, uint32_t b) { return StreamPacketTracker::forwardDist(a, b); }

bool EthInterface::isNewer(uint32_t a, uint32_t b) { return StreamPacketTracker::isNewer(a, b); }

} // namespace quelnor
