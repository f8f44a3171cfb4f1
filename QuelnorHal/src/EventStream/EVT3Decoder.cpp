#include "QuelnorHal/EventStream/EVT3Decoder.h"

#include <algorithm>
#include <cstring>

#include "EventStream/Evt3EventWriter.h"
#include "EventStream/Evt3TimeBase.h"
#include "EventStream/Evt3Windows.h"
#include "QuelnorBase/Logger.h"

// The decoder's interface: buffers and the word groups their edges cut, the scans, the stream
// state, counters and custom triggers. The word loops are in Evt3WordLoop.cpp, their windows in
// Evt3Windows.cpp, the time-base rule in Evt3TimeBase.cpp.

namespace quelnor {

using Evt3Raw::RawEvent;
using namespace evt3;

EVT3Decoder::EVT3Decoder(uint16_t width_, uint16_t height_) : height(height_), width(width_) {
    blockPool = std::make_unique<ObjectPool<std::vector<Event2D>>>(POOL_BLOCKS, false, BLOCK_SIZE);
    lastAnomalyWarning = std::chrono::steady_clock::now();
    writer = std::make_unique<Evt3EventWriter>(*this);
}

EVT3Decoder::~EVT3Decoder() = default;

uint32_t EVT3Decoder::decode(std::vector<uint8_t>& buffer) {
    if (buffer.data() == nullptr) {
        return 0;
    }
    uint8_t* first = buffer.data();
    return decode(first, first + (buffer.size() & ~size_t(1)));
}

uint32_t EVT3Decoder::decode(void* first, void* last) {
    decodeRange<false>(first, last);
    return static_cast<uint32_t>(eventsThisCall);
}

EVT3Decoder::EventCount EVT3Decoder::countEvents(void* first, void* last) {
    tally = EventCount();
    tallyFill = 0;
    decodeRange<true>(first, last);
    // The block a decode hands over at the end of the call.
    if (tallyFill != 0) {
        tally.latestBlockEnd = std::max(tally.latestBlockEnd, tally.lastTime);
        tallyFill = 0;
    }
    eventsThisCall = tally.events;
    if (tally.events != 0) {
        std::lock_guard<std::mutex> lock(statsMutex);
        eventsCount += tally.events;
    }
    return tally;
}

template <bool Count>
void EVT3Decoder::decodeRange(void* first, void* last) {
    const auto* begin = static_cast<const uint8_t*>(first);
    const auto* finish = static_cast<const uint8_t*>(last);
    if (begin == nullptr || finish == nullptr || finish < begin) {
        finish = begin;
    }
    const size_t bytes = static_cast<size_t>(finish - begin);
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        bytesCount += bytes;
    }
    eventsThisCall = 0;
    // Counting hands nothing over: countEvents() closes its tally.
    auto flushWriter = [&]() __attribute__((always_inline)) {
        if constexpr (!Count) {
            if (!writer->empty()) {
                writer->flush();
            }
        }
    };
    auto loop = [this](const RawEvent*& current, const RawEvent* end) __attribute__((always_inline)) {
        return decodeWords<Count>(current, end);
    };
    if (bytes < sizeof(RawEvent)) {
        // Nothing to decode, but a carried group keeps waiting.
        flushWriter();
        return;
    }

    const RawEvent* current = reinterpret_cast<const RawEvent*>(begin);
    const RawEvent* end = current + bytes / sizeof(RawEvent);

    if (stream.missingWords != 0) {
        const auto available = static_cast<uint64_t>(end - current);
        if (available < stream.missingWords) {
            carry(current, end);
            stream.missingWords -= available;
            return;
        }
        const RawEvent* completing = current + stream.missingWords;
        carry(current, completing);
        current = completing;
        stream.missingWords = 0;
        RawEvent group[MAX_GROUP_WORDS];
        const size_t words = stream.carryCount;
        std::memcpy(group, stream.carryWords.data(), words * sizeof(RawEvent));
        stream.carryCount = 0;
        stream.carryWords = {};
        const RawEvent* carried = group;
        loop(carried, carried + words);
    }

    const int missing = loop(current, end);
    stream.missingWords = static_cast<uint64_t>(missing);
    if (missing != 0) {
        carry(current, end);
    }
    flushWriter();
}

template <bool Count>
int EVT3Decoder::decodeWords(const RawEvent*& current, const RawEvent* end) {
    while (stream.resyncNeeds != 0 || stream.resyncPhase == RESYNC_DUE) [[unlikely]] {
        if (stream.resyncPhase == RESYNC_DUE) {
            replayHeld<Count>();
            continue;
        }
        const int missing = resyncLoop(current, end);
        if (stream.resyncPhase == RESYNC_DUE) {
            continue;
        }
        if (missing != 0 || current == end) {
            return missing;
        }
    }
    if constexpr (Count) {
        return wordLoop<false, true>(current, end);  // a column's side changes no count
    } else {
        return decodeTest(current, end);
    }
}

template <bool Count>
void EVT3Decoder::replayHeld() {
    timeHeldStretches(stream, timedStretches);
    // The held words leave the state while they are replayed; the state after them is the stream's
    // as it stands now.
    std::vector<uint16_t> words = std::move(stream.heldWords);
    const bool holdAgain = stream.holdAfterDecision;
    stream.heldWords = {};
    stopHolding();
    const StreamState live = stream;
    for (const TimedStretch& timed : timedStretches) {
        // Each stretch is decoded as a stream that starts there: time and row from its own words.
        stream = live;
        stream.rowSelected = false;
        stream.rowWordIsY = false;
        stream.vectorBaseValid = false;
        stream.lastTimestamp = timed.high << TIME_LOW_BITS;
        stream.resyncNeeds = NEED_TIME_LOW | NEED_ROW;
        const auto* first = reinterpret_cast<const RawEvent*>(words.data() + timed.begin);
        const auto* last = reinterpret_cast<const RawEvent*>(words.data() + timed.end);
        decodeWords<Count>(first, last); // a group cut off by the gap after the stretch is not read
    }
    stream = live;
    // Kept for the next gap, so holding allocates once.
    words.clear();
    stream.heldWords = std::move(words);
    if (holdAgain) {
        startHolding();
    }
}

void EVT3Decoder::startHolding() {
    stopHolding();
    // Held words are placed against the time before the gap, so it must be known.
    if (!(stream.timeHighSeen && stream.timeLowSeen)) {
        return;
    }
    stream.resyncPhase = RESYNC_HOLDING;
    stream.resyncFloor = stream.lastTimestamp;
    stream.heldStretches.push_back(0);
}

void EVT3Decoder::stopHolding() {
    stream.resyncPhase = RESYNC_NONE;
    stream.resyncFloor = 0;
    stream.resyncHigh = 0;
    stream.resyncLowAfter = NO_LOW_AFTER_HIGH;
    stream.holdAfterDecision = false;
    stream.heldWords.clear();
    stream.heldStretches.clear();
}

void EVT3Decoder::carry(const RawEvent* first, const RawEvent* last) {
    // A group is never longer than the carry: the loops cut off at most a group's first words.
    const size_t words = std::min<size_t>(static_cast<size_t>(last - first), MAX_GROUP_WORDS - stream.carryCount);
    std::memcpy(stream.carryWords.data() + stream.carryCount, first, words * sizeof(RawEvent));
    stream.carryCount = static_cast<uint8_t>(stream.carryCount + words);
}

void EVT3Decoder::notifyGap() {
    switch (stream.resyncPhase) {
    case RESYNC_HOLDING:
        // Another stretch begins, unless the last one is empty.
        if (stream.heldStretches.empty() || stream.heldStretches.back() != stream.heldWords.size()) {
            if (stream.heldStretches.size() >= MAX_HELD_STRETCHES) {
                startHolding(); // the time before this gap is as good a floor as any
            } else {
                stream.heldStretches.push_back(static_cast<uint32_t>(stream.heldWords.size()));
            }
        }
        break;
    case RESYNC_DECIDING:
        // Decided without the TIME_LOW after the TIME_HIGH, before the next buffer; then held again.
        stream.resyncLowAfter = NO_LOW_AFTER_HIGH;
        stream.resyncPhase = RESYNC_DUE;
        stream.holdAfterDecision = true;
        break;
    case RESYNC_DUE:
        stream.holdAfterDecision = true;
        break;
    default:
        startHolding();
        break;
    }
    // A group cut off before the hole would be completed with words from after it.
    stream.carryWords = {};
    stream.carryCount = 0;
    stream.missingWords = 0;
    stream.vectorBaseValid = false;
    stream.rowSelected = false;
    stream.rowWordIsY = false;
    stream.resyncNeeds = NEED_TIME_HIGH | NEED_TIME_LOW | NEED_ROW;
    clearTimeJump(stream);
}

void EVT3Decoder::notifyNewStream() {
    reset();
    // A new stream may begin anywhere in the camera's words (its first packets lost, or a camera that
    // streamed on before the start): nothing is delivered before its own time and row words, and nothing
    // of the earlier stream holds, the vector base neither.
    notifyGap();
}

bool EVT3Decoder::timeHighWord(uint16_t high, uint64_t limit) {
    const TimeHighResult result = takeTimeHigh(stream, high, limit);
    switch (result.outcome) {
    case TimeHighResult::TAKEN:
        return true;
    case TimeHighResult::JUMP_TAKEN:
        noteTimeJump(result.before, stream.lastTimestamp);
        return true;
    default:
        noteAnomaly(result.candidate);
        return false;
    }
}

bool EVT3Decoder::scanTimeHigh(uint16_t high) {
    const TimeHighResult result = takeTimeHigh(stream, high, SCAN_TIME_JUMP_LIMIT);
    if (result.outcome == TimeHighResult::JUMP_TAKEN) {
        noteTimeJump(result.before, stream.lastTimestamp);
    }
    return result.outcome != TimeHighResult::REFUSED;
}

// Rare: kept out of line so the word loop around its call stays as it is.
__attribute__((noinline)) void EVT3Decoder::refuseTimeHigh(uint16_t high, uint64_t limit) {
    timeHighWord(high, limit);
}

void EVT3Decoder::noteTimeJump(uint64_t from, uint64_t to) {
    ++timeJumps;
    // A broken stream may jump again and again: at most one warning a second, the first at once.
    const auto now = std::chrono::steady_clock::now();
    if (!timeJumpWarned || now - lastTimeJumpWarning >= std::chrono::seconds(1)) {
        QN_WARN("DVS timestamp jumped from %llu to %llu (jumps since the last warning: %llu)",
                static_cast<unsigned long long>(from), static_cast<unsigned long long>(to),
                static_cast<unsigned long long>(timeJumps));
        timeJumps = 0;
        timeJumpWarned = true;
        lastTimeJumpWarning = now;
    }
}

void EVT3Decoder::noteAnomaly(uint64_t candidate) {
    ++anomalyCount;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastAnomalyWarning >= std::chrono::seconds(1)) {
        QN_WARN("DVS timestamp anomalies in the last second: %llu (latest new=%llu, last=%llu)",
                static_cast<unsigned long long>(anomalyCount), static_cast<unsigned long long>(candidate),
                static_cast<unsigned long long>(stream.lastTimestamp));
        anomalyCount = 0;
        lastAnomalyWarning = now;
    }
}

bool EVT3Decoder::decodeTimeStamp(void* first, void* last) {
    const auto* begin = static_cast<const uint8_t*>(first);
    const auto* finish = static_cast<const uint8_t*>(last);
    if (begin == nullptr || finish == nullptr || finish < begin) {
        return true;
    }
    const auto* words = reinterpret_cast<const RawEvent*>(begin);
    const size_t count = static_cast<size_t>(finish - begin) / sizeof(RawEvent);
    for (size_t i = 0; i < count; ++i) {
        const uint16_t word = words[i].value();
        const unsigned type = word >> 12;
        const uint16_t payload = word & 0x0FFF;
        if (type == Evt3Raw::TIME_HIGH) {
            if (!scanTimeHigh(payload)) {
                ++i; // the word after a rejected TIME_HIGH belongs to the rejected time
            }
        } else if (type == Evt3Raw::TIME_LOW) {
            stream.status.lastPayload[Evt3Raw::TIME_LOW] = payload;
            const uint64_t time = (stream.lastTimestamp & ~TIME_LOW_MASK) | payload;
            if (time >= stream.lastTimestamp) {
                stream.lastTimestamp = time;
                stream.timeLowSeen = true;
            }
        }
    }
    return true;
}

uint32_t EVT3Decoder::preprocessEventData(void* first, void* last, std::vector<EventTriggerIn>& triggers) {
    const auto* begin = static_cast<const uint8_t*>(first);
    const auto* finish = static_cast<const uint8_t*>(last);
    if (begin == nullptr || finish == nullptr || finish < begin) {
        return 0;
    }
    const auto* words = reinterpret_cast<const RawEvent*>(begin);
    const size_t count = static_cast<size_t>(finish - begin) / sizeof(RawEvent);
    for (size_t i = 0; i < count; ++i) {
        const uint16_t word = words[i].value();
        const unsigned type = word >> 12;
        const uint16_t payload = word & 0x0FFF;
        if (type == Evt3Raw::TIME_HIGH) {
            scanTimeHigh(payload);
        } else if (type == Evt3Raw::TIME_LOW) {
            stream.status.lastPayload[Evt3Raw::TIME_LOW] = payload;
            stream.lastTimestamp = (stream.lastTimestamp & ~TIME_LOW_MASK) | payload;
            stream.timeLowSeen = true;
        } else if (type == Evt3Raw::EXT_TRIGGER) {
            const EventTriggerIn trigger = triggerFromWord(payload, stream.lastTimestamp);
            triggers.push_back(trigger);
            QN_INFO("EVT3Decoder::preprocessEventData - Found trigger: id=%d, pol=%d, ts=%llu", trigger.id,
                    trigger.polarity, static_cast<unsigned long long>(trigger.timestamp));
            if (triggerInCallback) {
                triggerInCallback(trigger);
            }
        }
    }
    return static_cast<uint32_t>(count);
}

uint64_t EVT3Decoder::getLastTimeStamp() {
    return (stream.timeHighSeen && stream.timeLowSeen) ? stream.lastTimestamp : 0;
}

void EVT3Decoder::setLastTimeStamp(const uint64_t& timestamp) { stream.lastTimestamp = timestamp; }

uint8_t EVT3Decoder::getRawEventSizeBytes() const { return sizeof(RawEvent); }

uint64_t EVT3Decoder::getDecodeDataBandwidth() {
    std::lock_guard<std::mutex> lock(statsMutex);
    const uint64_t value = bytesCount;
    bytesCount = 0;
    return value;
}

uint64_t EVT3Decoder::getDecodeEventCount() {
    std::lock_guard<std::mutex> lock(statsMutex);
    const uint64_t value = eventsCount;
    eventsCount = 0;
    return value;
}

void EVT3Decoder::setCustomTriggerIn(uint64_t timestamp) {
    std::lock_guard<std::mutex> lock(customTriggerMutex);
    if (timestamp == 0) {
        customTriggerCount = 0;
        customTriggerIn.store(0);
        return;
    }
    auto* const first = customTriggers.data();
    auto* const last = first + customTriggerCount;
    auto* const at = std::lower_bound(first, last, timestamp);
    if (at != last && *at == timestamp) {
        return;
    }
    if (customTriggerCount == CUSTOM_TRIGGER_SLOTS) {
        QN_WARN("Custom trigger at %llu refused: %zu are pending.", static_cast<unsigned long long>(timestamp),
                customTriggerCount);
        return;
    }
    std::copy_backward(at, last, last + 1);
    *at = timestamp;
    ++customTriggerCount;
    customTriggerIn.store(customTriggers[0]);
}

bool EVT3Decoder::takeDueCustomTrigger(uint64_t now) {
    std::lock_guard<std::mutex> lock(customTriggerMutex);
    if (customTriggerCount == 0 || customTriggers[0] > now) {
        return false;
    }
    std::copy(customTriggers.begin() + 1, customTriggers.begin() + static_cast<std::ptrdiff_t>(customTriggerCount),
              customTriggers.begin());
    --customTriggerCount;
    customTriggerIn.store(customTriggerCount != 0 ? customTriggers[0] : 0);
    return true;
}

EVT3Decoder::EVT3DecoderStatus EVT3Decoder::getDecodeStatus() const { return stream.status; }

void EVT3Decoder::setDecodeStatus(EVT3DecoderStatus status) {
    stream.status = status;
    // The row comes with the status: a row outside the sensor must not stay selected.
    stream.rowSelected = stream.rowWordIsY && stream.status.lastPayload[Evt3Raw::ADDR_Y] < height;
    stream.carryWords = {};
    stream.carryCount = 0;
    stream.missingWords = 0;
}

EVT3Decoder::StreamState EVT3Decoder::StreamState::sanitised() const {
    StreamState state = *this;
    // A carried group needs its first word, and no group is longer than the carry.
    if (state.carryCount == 0 || state.carryCount > MAX_GROUP_WORDS || state.missingWords == 0 ||
        state.carryCount + state.missingWords > MAX_GROUP_WORDS) {
        state.carryCount = 0;
        state.missingWords = 0;
    }
    for (size_t i = state.carryCount; i < MAX_GROUP_WORDS; ++i) {
        state.carryWords[i] = 0;
    }
    state.resyncNeeds &= NEED_TIME_HIGH | NEED_TIME_LOW | NEED_ROW;
    state.jumpWords = std::min<uint8_t>(state.jumpWords, TIME_JUMP_CONFIRM_WORDS - 1);
    // Held words: within the limits, stretches in order inside them, and only while holding.
    bool heldFits = state.resyncPhase <= RESYNC_DUE && state.heldWords.size() <= MAX_HELD_WORDS &&
                    state.heldStretches.size() <= MAX_HELD_STRETCHES &&
                    (state.resyncLowAfter <= TIME_LOW_MASK || state.resyncLowAfter == NO_LOW_AFTER_HIGH) &&
                    (state.resyncPhase != RESYNC_NONE || (state.heldWords.empty() && state.heldStretches.empty()));
    for (size_t i = 0; heldFits && i < state.heldStretches.size(); ++i) {
        heldFits = state.heldStretches[i] <= state.heldWords.size() &&
                   (i == 0 || state.heldStretches[i - 1] <= state.heldStretches[i]);
    }
    if (!heldFits || state.resyncPhase == RESYNC_NONE) {
        state.resyncPhase = RESYNC_NONE;
        state.resyncFloor = 0;
        state.resyncHigh = 0;
        state.resyncLowAfter = NO_LOW_AFTER_HIGH;
        state.holdAfterDecision = false;
        state.heldWords.clear();
        state.heldStretches.clear();
    }
    return state;
}

EVT3Decoder::StreamState EVT3Decoder::getStreamState() const { return stream; }

void EVT3Decoder::setStreamState(const StreamState& state) { stream = state.sanitised(); }

void EVT3Decoder::deliverEvents(Event2D* first, size_t count) {
    eventsThisCall += count;
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        eventsCount += count;
    }
    if (eventsStreamHandleCallback) {
        eventsStreamHandleCallback(first, first + count);
    }
}

void EVT3Decoder::addEvent2Buffer(std::shared_ptr<std::vector<Event2D>> block) {
    deliverEvents(block->data(), block->size());
    if (sharedEventsStreamHandleCallback) {
        sharedEventsStreamHandleCallback(block);
    }
}

std::shared_ptr<std::vector<Event2D>> EVT3Decoder::acquireDecodedEventsBuffer() {
    auto block = blockPool->acquire(BLOCK_SIZE);
    block->clear();
    return block;
}

uint64_t EVT3Decoder::getFirstTimeStamp() const {
    return (stream.firstTimestampSet && stream.timeLowSeen && stream.timeHighSeen) ? stream.firstTimestamp : 0;
}

void EVT3Decoder::reset() {
    // The whole stream state starts again, but for the vector base's validity, which a reset keeps
    // (and the held words' room).
    const bool vectorBaseValid = stream.vectorBaseValid;
    std::vector<uint16_t> room = std::move(stream.heldWords);
    room.clear();
    stream = StreamState();
    stream.vectorBaseValid = vectorBaseValid;
    stream.heldWords = std::move(room);
    eventsThisCall = 0;
}

} // namespace quelnor
