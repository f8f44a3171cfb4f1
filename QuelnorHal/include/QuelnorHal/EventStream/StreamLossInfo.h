#pragma once

#include <cstdint>

namespace quelnor {

// What a running stream lost, as running totals since its last start.
struct StreamLossInfo {
    uint64_t lostPackets = 0;      // transport packets known to be missing (Ethernet packet-id gaps)
    uint64_t lostBytes = 0;        // bytes estimated lost with them
    uint64_t refusedDatagrams = 0; // datagrams refused: malformed, late, duplicate, unconfirmed, foreign sender
    uint64_t droppedBuffers = 0;   // raw buffers dropped because the consumer fell behind
    uint64_t droppedBytes = 0;     // bytes dropped with them
    uint64_t replacedBatches = 0;  // batches replaced by a newer one before getNextBatch took them
    uint64_t replacedEvents = 0;   // events of those batches
    uint64_t cameraRestarts = 0;   // times the camera was seen to restart (Ethernet); its new session is a new stream
};

} // namespace quelnor
