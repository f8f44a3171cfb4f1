#pragma once

// The port and the registers of the Ethernet camera protocol, defined here once for the interface, the
// packet code, the socket handle and the test simulator.

#include <cstdint>

namespace quelnor::EthCameraProtocol {

// The camera side of every control exchange, and the local side of discovery.
constexpr uint16_t CONTROL_PORT = 3956;

constexpr uint32_t CONTROL_OWNER_REGISTER = 0x0773; // write 1: take, 0: release the control port
constexpr uint32_t STREAM_PORT_REGISTER = 0x0D1C;   // the camera's stream source port
constexpr uint32_t HOST_PORT_REGISTER = 0x0D00;     // the host port the camera streams to
constexpr uint32_t STREAM_ENABLE_REGISTER = 0x0770; // 1: stream on, 0: off
constexpr uint32_t KEEP_ALIVE_REGISTER = 0x0088;

// What tells a camera of ours from any other device that answers discovery: its IMX636 sensor's
// identification register, whose value no set-up changes and no device-parameter record holds. Read
// before anything is written to a device.
constexpr uint32_t SENSOR_ID_REGISTER = 0x0014;
constexpr uint32_t IMX636_SENSOR_ID = 0xA0401806;

} // namespace quelnor::EthCameraProtocol
