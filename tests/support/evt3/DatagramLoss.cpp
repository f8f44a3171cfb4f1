/*
 * Cuts a byte stream into payloads and drops some of them in bursts, using a seeded draw, so the
 * same seed always loses the same payloads. The payloads that arrive are gathered into buffers and
 * handed to decode, and gap is called once before the first buffer that follows a loss.
 */
#include "evt3/DatagramLoss.h"

#include <algorithm>
#include <random>
#include <vector>

namespace quelnor::test {

DatagramLoss::Result DatagramLoss::deliver(const uint8_t* bytes, size_t size,
                                           const std::function<void(const uint8_t*, size_t)>& decode,
                                           const std::function<void()>& gap) const {
    Result result;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    std::vector<uint8_t> buffer;
    buffer.reserve(bufferBytes);
    bool gapPending = false;
    auto handOn = [&] {
        if (buffer.empty()) {
            return;
        }
        if (gapPending) {
            gap();
            ++result.gaps;
            gapPending = false;
        }
        decode(buffer.data(), buffer.size());
        ++result.buffers;
        buffer.clear();
    };
    size_t lostLeft = 0;
    for (size_t at = 0; at < size; at += payloadBytes) {
        const size_t n = std::min(payloadBytes, size - at);
        ++result.payloads;
        // A draw is made only when no burst is running, and never for the first payload. A hit
        // loses this payload and the next burst - 1: with burst 3, this payload and the two after
        // it are lost.
        if (lostLeft == 0 && at != 0 && draw(random) < lossShare) {
            lostLeft = std::max<size_t>(burst, 1);
        }
        if (lostLeft != 0) {
            --lostLeft;
            ++result.lostPayloads;
            // Whatever was gathered before the loss is handed on first, so no buffer spans a hole.
            handOn();
            gapPending = true;
            continue;
        }
        buffer.insert(buffer.end(), bytes + at, bytes + at + n);
        if (buffer.size() + payloadBytes > bufferBytes) {
            handOn();
        }
    }
    handOn();
    return result;
}

} // namespace quelnor::test
