#pragma once

// A stream carried in datagrams of which some are lost, handed on as a camera's Ethernet transfer
// hands it to the decoder: payloads gathered into buffers, a buffer cut where a payload is missing and
// the gap told before the next one.
//
//   DatagramLoss loss{1400, 131072, 0.01, 7};          // 1 % of 1400-byte payloads lost, seed 7
//   loss.deliver(bytes.data(), bytes.size(),
//                [&](const uint8_t* b, size_t n) { decoder.decode((void*)b, (void*)(b + n)); },
//                [&] { decoder.notifyGap(); });

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quelnor::test {

struct DatagramLoss {
    size_t payloadBytes = 1400;
    size_t bufferBytes = 131072; // a buffer is handed on once less than a payload of room is left
    double lossShare = 0;        // each payload is lost with this probability
    uint32_t seed = 0;
    // A lost payload takes this many more with it (the first of them counts against lossShare).
    size_t burst = 1;

    struct Result {
        uint64_t payloads = 0;
        uint64_t lostPayloads = 0;
        uint64_t gaps = 0;
        uint64_t buffers = 0;
    };

    // The first payload is never lost (the stream's start is known). Returns what happened.
    Result deliver(const uint8_t* bytes, size_t size, const std::function<void(const uint8_t*, size_t)>& decode,
                   const std::function<void()>& gap) const;
};

} // namespace quelnor::test
