// The maintenance operations of an Ethernet camera: forcing its address, writing firmware and the
// factory device-parameter record. They run in the caller's thread, through the control channel (force
// IP by broadcast on a socket of its own).
#include "QuelnorHal/interface/EthInterface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

#include "Protocol/QuelnorGigEVision.h"
#include "QuelnorBase/Logger.h"
#include "QuelnorBase/Utils/FuncUtils.h"
#include "QuelnorHal/interface/EthHandle.h"
#include "interface/EthControlChannel.h"

namespace quelnor {

namespace {

using Result = EthControlChannel::Result;
using RetryPolicy = EthControlChannel::RetryPolicy;

constexpr const char* BROADCAST_IP = "255.255.255.255";
constexpr const char* FIRMWARE_EXTENSION = "bin";

constexpr RetryPolicy FORCE_IP_RETRY{EthInterface::CONTROL_RETRY_MS, EthInterface::CONTROL_RETRY_MS,
                                     EthInterface::FORCE_IP_TIMEOUT_MS};
// A camera may take long to write its flash: resends start at the register interval and double.
constexpr RetryPolicy FIRMWARE_RETRY{EthInterface::CONTROL_RETRY_MS, EthInterface::MAINTENANCE_MAX_RETRY_MS,
                                     EthInterface::FIRMWARE_ACK_TIMEOUT_MS};
constexpr RetryPolicy DEVICE_PARAMETERS_RETRY{EthInterface::CONTROL_RETRY_MS, EthInterface::MAINTENANCE_MAX_RETRY_MS,
                                              EthInterface::DEVICE_PARAMETERS_TIMEOUT_MS};

unsigned long long macArg(uint64_t mac) { return static_cast<unsigned long long>(mac); }

// Each call its own request id. A camera answers a request equal to the last one from the same
// local port from its stored reply, without acting; the system may give a call the port of an
// earlier one, and with one id for all a call back to that call's address would then not move the
// camera, yet be acknowledged. Resends within a call keep its id.
uint16_t nextForceIpRequestId() {
    static std::atomic<uint16_t> next{EthInterface::FORCE_IP_REQUEST_ID};
    for (;;) {
        const uint16_t id = next.fetch_add(1);
        if (id != 0 && id != GvcpPacket::DISCOVERY_REQUEST_ID) {
            return id;
        }
    }
}

// What is known of the chunk; the chunks before it are written.
void reportUnacknowledgedChunk(Result result, uint16_t status, int sends, uint32_t packet,
                                             uint32_t address) {
    const int p = static_cast<int>(packet);
    switch (result) {
    case Result::Rejected:
        if (status != 0) {
            QN_ERROR("Firmware update stopped at packet %d, address 0x%08x: not written (the camera refused it, "
                     "status 0x%04x)",
                     p, address, status);
        } else {
            QN_ERROR("Firmware update stopped at packet %d, address 0x%08x: written, not acknowledged (the camera's "
                     "acknowledgement was malformed)",
                     p, address);
        }
        break;
    case Result::SendFailed:
        QN_ERROR("Firmware update stopped at packet %d, address 0x%08x: not written (it could not be sent)", p,
                 address);
        break;
    default:
        QN_ERROR("Firmware update stopped at packet %d, address 0x%08x: not acknowledged after %d sends; whether it "
                 "was written is not known",
                 p, address, sends);
        break;
    }
}

} // namespace


bool isForceIpApplied(const std::vector<CameraDescription>& descriptions, uint64_t mac, const std::string& ip,
                      const std::string& mask, const std::string& gateway) {
    return std::any_of(descriptions.begin(), descriptions.end(), [&](const CameraDescription& d) {
        return d.macAddress == mac && d.ipAddresses[0] == ip && d.ipAddresses[2] == mask && d.ipAddresses[3] == gateway;
    });
}

bool EthInterface::ethCameraForceIP(CameraDescription desc, uint32_t ip, uint32_t mask, uint32_t gateway) {
    const std::string ipText = ipToString(ip);
    const std::string maskText = ipToString(mask);
    const std::string gatewayText = ipToString(gateway);
    const uint64_t mac = desc.macAddress;
    Result result = Result::NoReply;
    {
        EthHandle handle(desc.ipAddresses[1], 0, BROADCAST_IP, CONTROL_PORT, UDP_BROADCAST);
        // The request is a broadcast that every host sees: an acknowledgement counts only from the
        // camera, at the address where it answers now or at the one it is given.
        handle.setAcceptedSender(ipText, CONTROL_PORT);
        if (!desc.ipAddresses[0].empty() && desc.ipAddresses[0] != ipText) {
            handle.addAcceptedSender(desc.ipAddresses[0], CONTROL_PORT);
        }
        // The camera answers a repeated request from its stored reply, so a resend never moves it twice.
        result = EthControlChannel::runExchange(handle, GvcpPacket::buildForceIpCmd(mac, ip, mask, gateway, nextForceIpRequestId()),
                             FORCE_IP_RETRY,
                             [](const uint8_t* data, int length) { return GvcpPacket::checkForceIpAck(data, length); });
        if (result == Result::SendFailed) {
            QN_ERROR("ForceIP command send failed, MAC: %012llx, New IP: %s", macArg(mac), ipText.c_str());
            return false;
        }
    }
    const bool accepted = result == Result::Accepted;
    const bool replied = result == Result::Rejected;
    if (accepted) {
        QN_INFO("ForceIP ACK received; configuration succeeded, MAC: %012llx, New IP: %s", macArg(mac), ipText.c_str());
        return true;
    }
    if (replied) {
        QN_WARN("Invalid ForceIP ACK received; verifying by rediscovery, MAC: %012llx, New IP: %s", macArg(mac),
                ipText.c_str());
    } else {
        QN_WARN("ForceIP ACK timed out; verifying by rediscovery, MAC: %012llx, New IP: %s", macArg(mac),
                ipText.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(FORCE_IP_SETTLE_MS));
    // A pass can lose its request or the camera's reply: look again before calling it a failure.
    std::vector<CameraDescription> rediscovered;
    for (int pass = 0; pass < FORCE_IP_VERIFY_PASSES; ++pass) {
        rediscovered = findEthDvsCamera();
        if (isForceIpApplied(rediscovered, mac, ipText, maskText, gatewayText)) {
            QN_INFO("ForceIP ACK %s, but rediscovery verified the configuration, MAC: %012llx, New IP: %s",
                    replied ? "was invalid" : "timed out", macArg(mac), ipText.c_str());
            return true;
        }
    }
    QN_ERROR("ForceIP configuration was not applied after rediscovery verification, MAC: %012llx, Expected IP: %s, "
             "Netmask: %s, Gateway: %s",
             macArg(mac), ipText.c_str(), maskText.c_str(), gatewayText.c_str());
    // Say where the camera is, so the user does not look for it at an address it does not have.
    const auto same = std::find_if(rediscovered.begin(), rediscovered.end(),
                                   [mac](const CameraDescription& d) { return d.macAddress == mac; });
    if (same != rediscovered.end()) {
        QN_ERROR("ForceIP: camera MAC %012llx still answers at IP %s, Netmask: %s, Gateway: %s", macArg(mac),
                 same->ipAddresses[0].c_str(), same->ipAddresses[2].c_str(), same->ipAddresses[3].c_str());
    } else {
        QN_ERROR("ForceIP: camera MAC %012llx not found by %d rediscovery passes", macArg(mac),
                 FORCE_IP_VERIFY_PASSES);
    }
    return false;
}

bool EthInterface::forceIP(uint64_t mac, uint32_t ip, uint32_t mask, uint32_t gateway) {
    if (!control) {
        return false;
    }
    const auto result =
        control->exchange(GvcpPacket::buildForceIpCmd(mac, ip, mask, gateway, control->nextRequestId()), FORCE_IP_RETRY,
                 [](const uint8_t* data, int length) { return GvcpPacket::checkForceIpAck(data, length); });
    return result == Result::Accepted;
}

bool EthInterface::updateFirmware(std::string path, uint32_t startAddress) {
    const size_t dot = path.rfind('.');
    const std::string extension = dot == std::string::npos ? path : path.substr(dot + 1);
    if (extension != FIRMWARE_EXTENSION) {
        QN_ERROR("Invalid firmware file format. Only .bin files are supported.");
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        QN_ERROR("Failed to open firmware file: %s", path.c_str());
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : std::streamoff(-1);
    if (!file || size < 0) {
        QN_ERROR("seekg failed! Error code: %d. File might be a pipe, device, or inaccessible.",
                 static_cast<int>(file.rdstate()));
        return false;
    }
    file.seekg(0, std::ios::beg);
    QN_INFO("Updating firmware with file: %s (size: %lld bytes)", path.c_str(), static_cast<long long>(size));

    uint32_t address = startAddress;
    // Counted in 32 bits for the reports; the request id is its low 16 bits.
    uint32_t packets = 0;
    uint64_t sent = 0;
    uint8_t chunk[FIRMWARE_CHUNK_SIZE];
    for (;;) {
        file.read(reinterpret_cast<char*>(chunk), static_cast<std::streamsize>(sizeof chunk));
        const std::streamsize got = file.gcount();
        if (got <= 0) {
            break;
        }
        const uint16_t requestId = static_cast<uint16_t>(packets);
        GvcpPacket::AckHeader ack;
        int sends = 0;
        const auto result =
            control->exchange(GvcpPacket::buildWriteMemCmd(requestId, address, chunk, static_cast<uint16_t>(got)),
                     FIRMWARE_RETRY,
                     [requestId, &ack](const uint8_t* data, int length) {
                         GvcpPacket::readAckHeader(data, length, ack);
                         return GvcpPacket::checkWriteMemAck(data, length, requestId);
                     },
                     &sends);
        if (result != Result::Accepted) {
            if (result == Result::Rejected) {
                QN_ERROR("Failed to parse response for packet %d at address 0x%08x", static_cast<int>(packets),
                         address);
            } else {
                QN_ERROR("Failed to read response for packet %d at address 0x%08x", static_cast<int>(packets),
                         address);
            }
            reportUnacknowledgedChunk(result, ack.status, sends, packets, address);
            return false;
        }
        address += static_cast<uint32_t>(got);
        sent += static_cast<uint64_t>(got);
        ++packets;
        if (packets % FIRMWARE_PROGRESS_EVERY == 0) {
            const float percent = static_cast<float>(sent) / static_cast<float>(size) * 100.0f;
            QN_INFO("Firmware update progress: %.1f%% (Packet %d, Address 0x%08x)", static_cast<double>(percent),
                    static_cast<int>(packets), address);
        }
        if (!file) {
            break;
        }
    }
    const bool readError = file.bad();
    file.close();
    // A read error or a file that changed under us ends the loop early: that is no success.
    if (readError || sent != static_cast<uint64_t>(size)) {
        QN_ERROR("Firmware file read ended early: %llu of %lld bytes sent", static_cast<unsigned long long>(sent),
                 static_cast<long long>(size));
        return false;
    }
    QN_INFO("Firmware update completed successfully. Total packets: %d, Total bytes: 0x%08x", static_cast<int>(packets),
            static_cast<uint32_t>(sent));
    return true;
}

bool EthInterface::writeDeviceParameters(GvcpDeviceParameters& params) {
    if (!control || !control->isInitialized()) {
        QN_ERROR("Command handle is not initialized");
        return false;
    }
    const auto result =
        control->exchange(GvcpPacket::buildWriteDeviceParametersCmd(params), DEVICE_PARAMETERS_RETRY,
                 [](const uint8_t* data, int length) {
                     return GvcpPacket::checkWriteMemAck(data, length, GvcpPacket::DEVICE_PARAMETERS_REQUEST_ID);
                 });
    if (result == Result::Rejected) {
        QN_ERROR("Failed to parse write device parameters ack");
        return false;
    }
    if (result != Result::Accepted) {
        QN_ERROR("Failed to read response for write device parameters");
        return false;
    }
    QN_INFO("Write device parameters completed successfully");
    return true;
}

} // namespace quelnor
