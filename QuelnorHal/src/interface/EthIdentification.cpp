/*
 * Decides whether an Ethernet device is one of this SDK's cameras by reading its sensor
 * identification register and comparing the value with the IMX636 id, with no writes. identify
 * does one exchange through an existing control channel. identifyAll asks many addresses at once
 * from one temporary EthHandle, resends on a fixed interval, and matches replies by sender,
 * control port and request id. It then drains replies already queued. identifyForOpen wraps
 * identify with error logging, and describe and reason build the log text.
 */
#include "interface/EthIdentification.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "Protocol/QuelnorGigEVision.h"
#include "QuelnorBase/Logger.h"
#include "QuelnorBase/Utils/FuncUtils.h"
#include "QuelnorHal/interface/EthCameraProtocol.h"
#include "QuelnorHal/interface/EthHandle.h"
#include "QuelnorHal/interface/EthInterface.h"
#include "interface/EthControlChannel.h"

namespace quelnor::EthIdentification {

namespace {

using Clock = std::chrono::steady_clock;
using EthCameraProtocol::SENSOR_ID_REGISTER;

// Request ids of the identification reads, apart from the discovery id and 0; a resend keeps its id.
uint16_t nextRequestId() {
    // Shared by all calls and threads. On wrap-around, 0 is skipped, so after 65535 the next id
    // returned is 1.
    static std::atomic<uint16_t> next{1};
    for (;;) {
        const uint16_t id = next.fetch_add(1);
        if (id != 0 && id != GvcpPacket::DISCOVERY_REQUEST_ID) {
            return id;
        }
    }
}

// The outcome a reply to a read of the identification register gives.
Outcome judge(const uint8_t* data, int length) {
    Outcome outcome;
    uint32_t value = 0;
    // A value read decides Ours or NotOurs by the value alone.
    if (GvcpPacket::parseReadRegAck(data, length, value)) {
        outcome.valueRead = true;
        outcome.value = value;
        outcome.verdict = isOurSensorId(value) ? Verdict::Ours : Verdict::NotOurs;
        return outcome;
    }
    // A device that refuses to read the register (or answers it malformed) is no camera of ours.
    GvcpPacket::AckHeader header;
    GvcpPacket::readAckHeader(data, length, header);
    // A status of 0 here is what reason() reports as a malformed answer.
    outcome.status = header.status;
    outcome.verdict = Verdict::NotOurs;
    return outcome;
}

// Rounds up, so 0.3 ms left becomes a 1 ms wait rather than 0. A 0 would make the loop poll
// without waiting until the time is up.
int msUntil(Clock::time_point until, Clock::time_point now) {
    if (until <= now) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

} // namespace

// Only an exact match of the IMX636 id counts.
bool isOurSensorId(uint32_t value) { return value == EthCameraProtocol::IMX636_SENSOR_ID; }

// Stays NoAnswer if the callback never runs. Otherwise it holds the last judged reply; the
// callback returns true only for Ours.
Outcome identify(EthControlChannel& control) {
    Outcome outcome;
    const EthControlChannel::RetryPolicy policy{EthInterface::CONTROL_RETRY_MS, EthInterface::CONTROL_RETRY_MS,
                                                EthInterface::CONTROL_TIMEOUT_MS};
    control.exchange(GvcpPacket::buildReadRegCmd(SENSOR_ID_REGISTER, control.nextRequestId()), policy,
                     [&outcome](const uint8_t* data, int length) {
                         outcome = judge(data, length);
                         return outcome.verdict == Verdict::Ours;
                     });
    return outcome;
}

std::vector<Outcome> identifyAll(const std::string& localIp, const std::vector<uint32_t>& addresses, int budgetMs) {
    // One NoAnswer outcome per address, so the early returns report NoAnswer for every address.
    std::vector<Outcome> outcomes(addresses.size());
    if (addresses.empty()) {
        return outcomes;
    }
    // Port 0 lets the system pick. No sender filter is set, so every reply reaches `take`, which
    // does its own matching.
    EthHandle handle(localIp, 0, "0.0.0.0", EthCameraProtocol::CONTROL_PORT, UDP_UNICAST);
    if (!handle.isInitialized()) {
        return outcomes;
    }
    std::vector<std::vector<uint8_t>> requests;
    std::vector<uint16_t> ids;
    std::vector<bool> answered(addresses.size(), false);
    for (size_t i = 0; i < addresses.size(); ++i) {
        // Each address gets its own id, reused by every resend.
        ids.push_back(nextRequestId());
        requests.push_back(GvcpPacket::buildReadRegCmd(SENSOR_ID_REGISTER, ids.back()));
    }
    size_t pending = addresses.size();
    // Only unanswered addresses are asked again; send failures are ignored because the next round
    // resends.
    const auto sendPending = [&] {
        for (size_t i = 0; i < addresses.size(); ++i) {
            if (!answered[i]) {
                handle.sendDataTo(addresses[i], EthCameraProtocol::CONTROL_PORT, requests[i].data(),
                                  static_cast<int>(requests[i].size()));
            }
        }
    };
    // A reply to any try counts: every try of an address carries its id.
    const auto take = [&](const uint8_t* data, int length, uint32_t sender, uint16_t port) {
        GvcpPacket::AckHeader header;
        // Drops anything not from the control port or not a READREG_ACK.
        if (port != EthCameraProtocol::CONTROL_PORT || !GvcpPacket::readAckHeader(data, length, header) ||
            header.acknowledge != GvcpPacket::READREG_ACK) {
            return;
        }
        for (size_t i = 0; i < addresses.size(); ++i) {
            // Requires address, id and a not-yet-answered slot, so a duplicate reply cannot
            // decrement `pending` twice.
            if (!answered[i] && addresses[i] == sender && ids[i] == header.ackId) {
                outcomes[i] = judge(data, length);
                answered[i] = true;
                --pending;
                return;
            }
        }
    };

    const auto started = Clock::now();
    // A negative budget becomes 0: after the first send the loop exits at once and only the drain
    // runs.
    const auto deadline = started + std::chrono::milliseconds(std::max(budgetMs, 0));
    auto resendAt = started + std::chrono::milliseconds(EthInterface::CONTROL_RETRY_MS);
    sendPending();
    uint8_t buffer[EthHandle::MAX_DATAGRAM_SIZE];
    while (pending > 0) {
        const auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        if (now >= resendAt) {
            sendPending();
            // Steps from the previous resend time, not from now. If the thread was held up until
            // 350 ms with a 100 ms interval, it resends at once, then repeats each pass until
            // resendAt passes now.
            resendAt += std::chrono::milliseconds(EthInterface::CONTROL_RETRY_MS);
            continue;
        }
        int length = 0;
        uint32_t sender = 0;
        uint16_t port = 0;
        if (handle.readDataFrom(buffer, length, msUntil(std::min(resendAt, deadline), now), sender, port) ==
            EthHandle::ReceiveStatus::Received) {
            take(buffer, length, sender, port);
        }
    }
    // Replies that came while this thread was held up are as good as any: read what is there, a
    // bounded number, without waiting.
    for (size_t left = 4 * addresses.size() + 16; pending > 0 && left > 0; --left) {
        int length = 0;
        uint32_t sender = 0;
        uint16_t port = 0;
        const EthHandle::ReceiveStatus status = handle.readDataFrom(buffer, length, 0, sender, port);
        if (status == EthHandle::ReceiveStatus::Received) {
            take(buffer, length, sender, port);
        } else if (status != EthHandle::ReceiveStatus::Refused) {
            break;
        }
    }
    return outcomes;
}

bool identifyForOpen(const CameraDescription& device) {
    EthControlChannel control(device.ipAddresses[1], device.ipAddresses[0]);
    const Outcome outcome = identify(control);
    // The default branch covers NoAnswer.
    switch (outcome.verdict) {
    case Verdict::Ours:
        return true;
    case Verdict::NotOurs:
        QN_ERROR("Ethernet device %s is not a camera of this SDK (%s); not opened, nothing was written to it",
                 describe(device).c_str(), reason(outcome).c_str());
        return false;
    default:
        QN_ERROR("Ethernet device %s did not answer the read of register 0x%04x that identifies a camera of this "
                 "SDK; not opened, nothing was written to it",
                 describe(device).c_str(), SENSOR_ID_REGISTER);
        return false;
    }
}

std::string describe(const CameraDescription& device) {
    char mac[16];
    // Zero-padded to 12 hex digits; snprintf cuts values longer than 15 digits to fit the buffer.
    std::snprintf(mac, sizeof mac, "%012llx", static_cast<unsigned long long>(device.macAddress));
    std::string name = device.manufacturer;
    if (!device.productName.empty()) {
        // A space is added only when a manufacturer name precedes the product name.
        name += (name.empty() ? "" : " ") + device.productName;
    }
    if (name.empty()) {
        name = "(no name)";
    }
    return name + " (serial " + (device.serialNumber.empty() ? "(none)" : device.serialNumber) + ", MAC " + mac +
           ") at " + device.ipAddresses[0];
}

std::string reason(const Outcome& outcome) {
    char text[96];
    // A read value wins, then a non-zero status, otherwise the answer is reported as malformed.
    if (outcome.valueRead) {
        std::snprintf(text, sizeof text, "register 0x%04x reads 0x%08x", SENSOR_ID_REGISTER, outcome.value);
    } else if (outcome.status != 0) {
        std::snprintf(text, sizeof text, "it refused to read register 0x%04x, status 0x%04x", SENSOR_ID_REGISTER,
                      outcome.status);
    } else {
        std::snprintf(text, sizeof text, "its answer to a read of register 0x%04x was malformed", SENSOR_ID_REGISTER);
    }
    return text;
}

} // namespace quelnor::EthIdentification
