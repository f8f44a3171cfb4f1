#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuelnorHal/EventStream/StreamLossInfo.h"
#include "QuelnorHal/interface/CameraDescription.h"
#include "QuelnorHal/interface/EthCameraProtocol.h"
#include "QuelnorHal/interface/GvcpDeviceParameters.h"
#include "QuelnorHal/interface/Interface.h"
#include "QuelnorHal/interface/NetworkInterface.h"

namespace quelnor {

class EthControlChannel;
class EthKeepAlive;
class EthStreamReceiver;

// The device interface of an Ethernet event camera: discovery on every local adapter, a control
// socket for register access and a data socket on which the camera streams its events, the stream
// switch with an online check, and the maintenance operations (force IP, firmware, device parameters).
//
// Control exchanges (register access, stream switch, keep-alive, maintenance) are one request and
// its reply: one exchange at a time holds the control lock, every request carries a new request id,
// and replies whose code or id do not match the request are discarded until the time-out. A request
// without a reply is sent again, the same datagram with the same id, so a reply to any try of the
// exchange is taken; the camera answers a repeated id from its stored reply without acting twice.
//
// Only the camera is heard: the control socket takes datagrams only from the camera's address and
// control port, the data socket only from the camera's address and its stream's port (which moves only
// with a restart of the camera); anything else is dropped and counted. Discovery hears every answer,
// and lists only devices identified as cameras of ours.
//
// Stream datagrams carry 24-bit packet ids. Payloads go on in arrival order; a packet newer than the
// one expected declares a gap (the packets between are lost), and a duplicate or a packet arriving
// after its gap was declared is refused, never spliced in. A packet far ahead is believed only once
// the packets after it lead on from it. Each datagram is counted once: refused, or lost.
//
// One session at a time holds the camera: the one whose control-owner write the camera took. A camera
// that restarts (its packet ids start again, or the online check finds that it no longer counts this
// host as its owner or has lost the host port) is counted, taken back and its stream switched on again;
// its new session goes on as a new stream (fillBufferData's newStream), never spliced into the old.
// A camera another host has taken ends this session: isConnected turns false.
//
// Threads: the caller's (construction, registers, stream switch, maintenance), the data-transfer
// worker (fillBufferData, data socket only, one thread at a time) and the online-check worker, which
// once a second while the stream is on reads the keep-alive register and the control-owner and
// host-port registers, and takes back a camera that restarted. isConnected never blocks.
class EthInterface : public Interface {
public:
    static constexpr uint32_t PACKET_ID_MASK = 0xFFFFFF;
    static constexpr uint32_t REORDER_WINDOW = 2048;
    static constexpr uint32_t RING_SIZE = 4096;
    static constexpr uint32_t PAYLOAD_SIZE = 1400;
    static constexpr uint32_t MAX_BATCH_BYTES = 131072;

    static constexpr uint16_t CONTROL_PORT = EthCameraProtocol::CONTROL_PORT;
    static constexpr uint32_t CONTROL_OWNER_REGISTER = EthCameraProtocol::CONTROL_OWNER_REGISTER;
    static constexpr uint32_t STREAM_PORT_REGISTER = EthCameraProtocol::STREAM_PORT_REGISTER;
    static constexpr uint32_t HOST_PORT_REGISTER = EthCameraProtocol::HOST_PORT_REGISTER;
    static constexpr uint32_t STREAM_ENABLE_REGISTER = EthCameraProtocol::STREAM_ENABLE_REGISTER;
    static constexpr uint32_t KEEP_ALIVE_REGISTER = EthCameraProtocol::KEEP_ALIVE_REGISTER;

    // Overall bound of a register exchange (connection, registers, stream switch, keep-alive, force
    // IP acknowledgement): the single wait this exchange always had.
    static constexpr int CONTROL_TIMEOUT_MS = 100;
    // Resend interval within it. A camera on the LAN answers a register access in well under 1 ms, so
    // 20 ms means "lost", not "slow", even on a loaded host; a slow camera is still heard because a
    // reply to an earlier try counts. 100 / 20 gives 5 sends: with p of the datagrams lost each way an
    // exchange fails with about (2p)^5, 3e-9 at 1 % and 1e-5 at 5 %, where one try failed with 2p.
    static constexpr int CONTROL_RETRY_MS = 20;
    static constexpr int STREAM_TIMEOUT_MS = 100;
    // The largest stream payload a datagram can carry (the largest datagram less its header).
    static constexpr int MAX_STREAM_PAYLOAD = 1406;

    static constexpr int ONLINE_CHECK_PERIOD_MS = 1000;
    static constexpr int64_t STREAM_RECENT_WINDOW_MS = 3000;
    static constexpr int OFFLINE_AFTER_FAILURES = 5;

    static constexpr int FORCE_IP_TIMEOUT_MS = 100;
    static constexpr int FORCE_IP_SETTLE_MS = 300;
    // The request id of the first force-IP call; later calls count on from it.
    static constexpr uint16_t FORCE_IP_REQUEST_ID = 1;
    static constexpr size_t FIRMWARE_CHUNK_SIZE = 256;
    // Overall bound per chunk. A camera may take long to write its flash, so the resend interval
    // starts at CONTROL_RETRY_MS (a lost datagram costs 20 ms) and doubles up to
    // MAINTENANCE_MAX_RETRY_MS: about 15 sends in 10 s, few duplicates for a camera that is only slow.
    static constexpr int FIRMWARE_ACK_TIMEOUT_MS = 10000;
    static constexpr int MAINTENANCE_MAX_RETRY_MS = 1000;
    // Rediscovery passes that look for a camera at its new address after a lost force-IP
    // acknowledgement; each pass can lose its request or its reply, as the force IP could.
    static constexpr int FORCE_IP_VERIFY_PASSES = 5;
    static constexpr uint32_t FIRMWARE_PROGRESS_EVERY = 100;
    static constexpr int DEVICE_PARAMETERS_TIMEOUT_MS = 5000; // same resend intervals as a chunk
    // How long the keep-alive waits for the control socket while another exchange holds it; past that
    // the replies that exchange heard count as signs of life, and without any the check is skipped.
    static constexpr int KEEP_ALIVE_LOCK_WAIT_MS = CONTROL_TIMEOUT_MS;

    static constexpr uint16_t DISCOVERY_VENDOR_ID = 1205;
    static constexpr uint16_t DISCOVERY_PRODUCT_ID = 1;
    // Discovery as a whole ends within this, however many datagrams arrive; the adapters share it,
    // each at least DISCOVERY_ADAPTER_MIN_MS. On an adapter, listening ends once no new device has
    // answered for DISCOVERY_QUIET_MS, then the devices are identified within CONTROL_TIMEOUT_MS.
    static constexpr int DISCOVERY_TIMEOUT_MS = 1000;
    static constexpr int DISCOVERY_QUIET_MS = 100;
    static constexpr int DISCOVERY_ADAPTER_MIN_MS = DISCOVERY_QUIET_MS + CONTROL_TIMEOUT_MS;
    // Devices heard on one adapter in one pass; answers beyond are skipped.
    static constexpr size_t DISCOVERY_MAX_DEVICES = 256;

    // Runs the connection sequence: takes the camera's control port, reads its stream port, opens
    // the data socket, switches the camera's stream off (nothing streams before a start) and tells
    // the camera the host port. A camera that stops answering gives an interface whose exchanges time
    // out. A camera that refuses the control port is controlled by another host: the sequence stops
    // there (the stream is not redirected) and createEthInterface gives no interface. Use
    // createEthInterface, which identifies the device before this writes anything to it.
    explicit EthInterface(CameraDescription description);
    // Stops the online check, releases the camera's control port when this interface still holds it
    // (the camera streams to this interface's host port), closes the sockets.
    ~EthInterface() override;
    EthInterface(const EthInterface&) = delete;
    EthInterface& operator=(const EthInterface&) = delete;

    // Identifies the device first by a read that changes nothing (one register exchange); a device that
    // is not a camera of ours, or does not answer, gets no interface: an error line names it and the
    // result is empty. Nothing is written to a device before that. A camera that refuses its control
    // port gets none either, with the error line "Camera <serial> (<ip>): controlled by another host;
    // not opened".
    static std::shared_ptr<EthInterface> createEthInterface(CameraDescription description);
    // One description per camera of ours that answered, adapter by adapter; a camera seen through two
    // adapters is listed twice. A device is listed once a read that changes nothing has identified it
    // (register 0x0014 holds the IMX636's id); one that answers as something else is not listed and is
    // named once in an info line. A device whose address lies outside the adapter's subnet cannot be
    // asked from it: it is listed as found (so that its address can be forced) and identified when opened.
    // Returns within about DISCOVERY_TIMEOUT_MS. Caller's thread; sockets of its own.
    static std::vector<CameraDescription> findEthDvsCamera();
    // As above; notOurs receives the devices that answered but are not cameras of ours.
    static std::vector<CameraDescription> findEthDvsCamera(std::vector<CameraDescription>& notOurs);
    static std::vector<NetworkInterface> getNetworkInterfaces();
    // Gives the camera of `description` a new address (host order, first octet high). Without an
    // acknowledgement the result is verified by a new discovery.
    static bool ethCameraForceIP(CameraDescription description, uint32_t ip, uint32_t mask, uint32_t gateway);

    // False once the online check failed five times in a row (a camera lost, or one that restarted
    // and could not be taken back), or once another host took the camera from this session.
    bool isConnected() const override;
    using Interface::readRegister;
    // 0 (and an error logged) when the read fails.
    uint32_t readRegister(uint32_t address) override;
    void writeRegister(uint32_t address, uint32_t value) override;
    // The write, true when the camera acknowledged it (after the resends); logged as writeRegister.
    bool tryWriteRegister(uint32_t address, uint32_t value) override;
    // False (and an error logged) when no valid reply came; value then holds 0.
    bool tryReadRegister(uint32_t address, uint32_t& value) override;

    // Switches the camera's stream; on starts the online check, off stops it. True when the camera
    // acknowledged the write.
    bool setEventStream(bool enable);
    // Waits up to timeoutMs for one stream datagram and copies its payload to destination, writing
    // at most `room` bytes. A payload larger than room is split: the rest is kept and delivered
    // first by the next call (without waiting). length: bytes written; true when at least one.
    // Leader, trailer, malformed and oversized datagrams are refused (false, logged).
    // Called by one thread at a time (the data-transfer worker).
    bool fillBufferData(uint8_t* destination, int& length, int room, int timeoutMs = STREAM_TIMEOUT_MS);
    // As above; gapBefore tells that stream data was lost before the payload written (packets
    // missing before it, or the camera's packet ids started anew). Duplicates and late packets are
    // refused (false) and counted. Same thread rule.
    bool fillBufferData(uint8_t* destination, int& length, int room, int timeoutMs, bool& gapBefore);
    // As above, telling a new session apart: newStream marks the first payload after the camera's
    // packet ids started again (a camera that restarted); its time starts again, and it must not be
    // decoded as a continuation of what came before. gapBefore then tells that the new session's
    // first packets were lost. Same thread rule; costs what the overloads above cost.
    bool fillBufferData(uint8_t* destination, int& length, int room, int timeoutMs, bool& gapBefore,
                        bool& newStream);
    // True while part of a split payload, or a payload held back by the restart rule and then
    // released, waits for the next fillBufferData.
    bool hasPendingStreamData() const;
    // A new stream: forgets the packet ids, any split payload, the loss counters below (also the
    // refused counts of both sockets), and discards whatever datagrams the data socket holds, so a
    // start delivers only what the camera sends after it. Called at stream start, while no thread is
    // in fillBufferData and the camera's stream is off.
    void resetStreamTracking();
    // Running totals since resetStreamTracking. Any thread; relaxed atomic reads, no lock.
    // Lost: missing at the gaps declared, less those that came after all and were refused (each
    // datagram is counted once). Refused: malformed, late, duplicate, too large, from another sender or
    // port, or far ahead and never confirmed by the packets after it.
    uint64_t getLostPackets() const;
    uint64_t getLostBytes() const;         // estimated: missing packets x the largest payload seen
    uint64_t getRefusedDatagrams() const;
    uint64_t getLatePackets() const;       // arrived after their gap was declared (part of refused)
    uint64_t getDuplicatePackets() const;  // arrived twice (part of refused)
    // Times the camera was seen to restart (its packet ids started again, or the online check found
    // it at its power-on state). Any thread; one atomic read.
    uint64_t getCameraRestarts() const;
    // The loss fields above in a StreamLossInfo (the dropped-buffer fields stay 0). Any thread.
    StreamLossInfo getStreamLossInfo() const;
    // Logs the totals once (warn level when anything was lost or refused, info otherwise). Called by
    // the data-transfer worker when the stream stops.
    void logStreamLossSummary() const;

    // Whether the camera acknowledged the host port (0x0D00) the stream goes to at the last time it
    // was told: at connection and by confirmHostPort. Never blocks.
    bool isHostPortConfirmed() const;
    // Caller's thread (the camera's start): takes the camera's control port again (a camera that
    // restarted since has forgotten this host) and tells it the host port. False when either write was
    // not acknowledged; a refused control port is logged as "controlled by another host" and ends the
    // session (isConnected false). Two register exchanges (up to CONTROL_TIMEOUT_MS each).
    bool confirmHostPort();

    // Force IP through this interface's control socket, to the camera's own address.
    bool forceIP(uint64_t mac, uint32_t ip, uint32_t mask, uint32_t gateway);
    // Writes a ".bin" file into the camera's memory from startAddress in 256-byte chunks, each
    // acknowledged before the next (resent under its id while unanswered). True only when every byte
    // of the file was written. A chunk left unacknowledged ends it with an error line that says
    // whether the chunk is "not written", "written, not acknowledged", or not known to be either.
    bool updateFirmware(std::string path, uint32_t startAddress);
    // Writes the factory record to the camera's memory at 0x400000.
    bool writeDeviceParameters(GvcpDeviceParameters& params);

private:
    friend class EthInterfaceTestPeer;

    // Register write of the connection sequence, teardown and stream switch; true when acknowledged.
    bool writeSessionRegister(uint32_t address, uint32_t value);
    // Writes 1 to the control-owner register. A refusal is logged and ends the session.
    bool takeControl(const char* when);
    // The session is another host's now: logged, not connected, control not released at teardown.
    void loseControl(const char* why);
    enum class SessionState {
        Held,  // this host's (again)
        Lost,  // another host's
        Retry, // the camera restarted and is not set up again yet
    };
    // The online check's look at the session (keep-alive worker): is the camera still this host's,
    // did it restart; a restarted camera is taken back and its stream switched on again.
    SessionState guardSession();
    // The stream reader saw the camera's packet ids start again (data-transfer worker).
    void onStreamRestart(uint32_t firstId);

    // 24-bit stream packet ids.
    static uint32_t forwardDist(uint32_t a, uint32_t b);
    static bool isNewer(uint32_t a, uint32_t b);
    static uint32_t maskId(uint32_t id);

    CameraDescription description;
    // Each job a unit of its own: the control exchanges (the caller's thread and the keep-alive
    // worker share it), the stream reception (the data-transfer worker) and the online check (its own
    // worker). Discovery and the maintenance operations run in the caller's thread.
    std::unique_ptr<EthControlChannel> control;
    std::unique_ptr<EthStreamReceiver> stream;
    std::unique_ptr<EthKeepAlive> keepAlive;
    std::atomic<bool> streamEnabled{false};
    std::mutex streamSwitchMutex; // serialises setEventStream and teardown of the worker
    std::atomic<bool> hostPortConfirmed{false};
    // The camera was found at its power-on state when opened: the first stream begins its first session.
    std::atomic<bool> freshSession{false};
    // The camera acknowledged this interface as its control owner (and nothing since said otherwise).
    std::atomic<bool> holdsControl{false};
    std::atomic<bool> controlRefused{false}; // at the connection: not opened
    std::atomic<bool> controlLost{false};    // later: another host has the camera
    std::atomic<uint64_t> cameraRestarts{0};
    // Set by the stream reader at a restart it saw, taken by the online check, which sets the camera up again.
    std::atomic<bool> restartSeenByStream{false};
    bool recovering = false; // keep-alive worker: a restart found and not yet set up again
};

// Whether a description in the list has this MAC and these dotted address texts (entries 0, 2 and 3).
bool isForceIpApplied(const std::vector<CameraDescription>& descriptions, uint64_t mac, const std::string& ip,
                      const std::string& mask, const std::string& gateway);

} // namespace quelnor
