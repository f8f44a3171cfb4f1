#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QuelnorHal/interface/CameraDescription.h"

namespace quelnor {

class EthControlChannel;

// Telling a camera of ours from any other device that answers discovery, by reads that change
// nothing. Our cameras' sensor identification register (EthCameraProtocol::SENSOR_ID_REGISTER) holds
// the IMX636's id, whatever their device-parameter record (and so their discovery answer) says;
// another GigE Vision device holds something else there (its network configuration) or refuses the
// read. Nothing is written to a device before it passes.
namespace EthIdentification {

enum class Verdict {
    Ours,     // the register holds our sensor's id
    NotOurs,  // the device answered: another value, or it refused the read
    NoAnswer, // nothing came, or the read could not be sent
};

struct Outcome {
    Verdict verdict = Verdict::NoAnswer;
    bool valueRead = false; // the read was answered with a value
    uint32_t value = 0;     // that value
    uint16_t status = 0;    // otherwise the reply's status
};

bool isOurSensorId(uint32_t value);

// One device, through its control channel (its exchange clock and resends, one register exchange).
Outcome identify(EthControlChannel& control);

// Several devices at once from one socket on localIp: each address (host order) is asked, the asks
// are resent every EthInterface::CONTROL_RETRY_MS until each one has answered or budgetMs have
// passed, and replies already waiting then are still read. One outcome per address, in order.
// Caller's thread; one socket for the call.
std::vector<Outcome> identifyAll(const std::string& localIp, const std::vector<uint32_t>& addresses, int budgetMs);

// Before an interface is made for a device: true when it is one of ours. Otherwise an error line
// names the device and tells why it is not opened. One register exchange on a socket of its own.
bool identifyForOpen(const CameraDescription& device);

// "Maker Model (serial S, MAC 0050c258c100) at 192.0.2.11", for the log.
std::string describe(const CameraDescription& device);
// Why a device is not taken for ours: "register 0x0014 reads 0x00000000" or "... refused (status 0x8003)".
std::string reason(const Outcome& outcome);

} // namespace EthIdentification
} // namespace quelnor
