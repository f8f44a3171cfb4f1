#pragma once

#include <vector>

#include "QuelnorHal/register/RegisterOperation.h"

namespace quelnor {

// Register-operation sequences the event-sensor drivers replay through their register controller.
// Built when QuelnorDriver is loaded, in the order declared here; do not use them from other static
// initialisers.

// IMX636 (Imx6x6Sensor): init replays STOP, INIT_1, INIT_2 and BIASES; start replays START; stop replays
// STOP. On MIPI, init replays MIPI only.
extern const std::vector<RegisterOperation> IMX6X6_INIT_SEQUENCE_1; // 27 operations
extern const std::vector<RegisterOperation> IMX6X6_INIT_SEQUENCE_2; // 81 operations, about 2.5 s of pauses
// The biases INIT_2 leaves alone, at their reset values (INIT_2 sets bias_diff's): the bias tool
// measures its offsets from what it finds at open, so a camera that stays powered between programs
// gives every program the same references.
extern const std::vector<RegisterOperation> IMX6X6_BIAS_SEQUENCE; // 5 operations
// On MIPI the board's driver brings the sensor up and runs its stream: this sets only what the tools
// describe from a known start: the six biases as the sequences above leave them over USB, the ROI off
// over the whole sensor, the time base standalone. A camera that stays powered then gives every
// program the same start.
extern const std::vector<RegisterOperation> IMX6X6_MIPI_SEQUENCE;  // 11 operations
extern const std::vector<RegisterOperation> IMX6X6_START_SEQUENCE;  // 5 operations
extern const std::vector<RegisterOperation> IMX6X6_STOP_SEQUENCE;   // 7 operations

// GenX320 (Genx320Sensor): init replays STOP, then INIT; start and stop replay nothing.
extern const std::vector<RegisterOperation> GENX320_INIT_SEQUENCE; // 29 operations
extern const std::vector<RegisterOperation> GENX320_STOP_SEQUENCE; // 7 operations

} // namespace quelnor
