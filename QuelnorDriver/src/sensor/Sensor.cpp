/*
 * Sensor sends register writes through callbacks set by its owner and holds the event stream that
 * delivers raw buffers. Checked callbacks report success, and once one reports failure
 * registerWriteFailed is set and applySequence and writeField return false without calling
 * anything while it stays set. Setting a checked callback also installs an unchecked wrapper that
 * goes through the checked path; setting a plain callback clears the checked one. openEventStream
 * must succeed before startEventStream or getNextBuffer can do anything.
 */
#include "QuelnorDriver/sensor/Sensor.h"

#include <exception>
#include <utility>

#include "QuelnorBase/Logger.h"

namespace quelnor {

Sensor::Sensor() = default;

Sensor::~Sensor() = default;

// Clearing the checked callback makes applySequence call this one and always report success.
void Sensor::setApplyRegisterOperationSequenceCallback(ApplySequenceCallback callback) {
    applySequenceCallback = std::move(callback);
    checkedSequenceCallback = nullptr;
}

// A null callback leaves both members empty, so applySequence then does nothing and returns true.
void Sensor::setCheckedApplyRegisterOperationSequenceCallback(CheckedApplySequenceCallback callback) {
    checkedSequenceCallback = std::move(callback);
    applySequenceCallback = nullptr;
    if (checkedSequenceCallback) {
        // Callers that use applySequenceCallback directly still go through applySequence and so
        // set and honour the failure flag; the wrapper captures this, so it must not outlive the
        // Sensor.
        applySequenceCallback = [this](const std::vector<RegisterOperation>& sequence) { applySequence(sequence); };
    }
}

void Sensor::setCheckedWriteRegisterFieldCallback(CheckedWriteRegisterFieldCallback callback) {
    checkedWriteFieldCallback = std::move(callback);
    writeRegisterFieldCallback = nullptr;
    if (checkedWriteFieldCallback) {
        writeRegisterFieldCallback = [this](const std::string& reg, const std::string& field, uint32_t value) {
            writeField(reg, field, value);
        };
    }
}

// With a plain callback or none, the result is true whatever the write did; only the checked
// callback can make it false.
bool Sensor::applySequence(const std::vector<RegisterOperation>& sequence) {
    if (registerWriteFailed) {
        return false;
    }
    if (checkedSequenceCallback) {
        registerWriteFailed = !checkedSequenceCallback(sequence);
        return !registerWriteFailed;
    }
    if (applySequenceCallback) {
        applySequenceCallback(sequence);
    }
    return true;
}

bool Sensor::writeField(const std::string& registerName, const std::string& fieldName, uint32_t value) {
    if (registerWriteFailed) {
        return false;
    }
    if (checkedWriteFieldCallback) {
        registerWriteFailed = !checkedWriteFieldCallback(registerName, fieldName, value);
        return !registerWriteFailed;
    }
    if (writeRegisterFieldCallback) {
        writeRegisterFieldCallback(registerName, fieldName, value);
    }
    return true;
}

void Sensor::setWriteRegisterCallback(WriteRegisterCallback callback) { writeRegisterCallback = std::move(callback); }

void Sensor::setWriteRegisterFieldCallback(WriteRegisterFieldCallback callback) {
    writeRegisterFieldCallback = std::move(callback);
    checkedWriteFieldCallback = nullptr;
}

// Same as the two-argument form with the gap flag thrown away.
std::optional<RawBuffer> Sensor::getNextBuffer() {
    bool gapBefore = false;
    return getNextBuffer(gapBefore);
}

std::optional<RawBuffer> Sensor::getNextBuffer(bool& gapBefore) {
    gapBefore = false;
    // A waitNextBuffer result below 1 is taken as no buffer ready.
    if (!eventStream || eventStream->waitNextBuffer() < 1) {
        return std::nullopt;
    }
    return eventStream->getLatestBuffer(gapBefore);
}

std::optional<RawBuffer> Sensor::getNextBuffer(bool& gapBefore, bool& newStream) {
    gapBefore = false;
    newStream = false;
    if (!eventStream || eventStream->waitNextBuffer() < 1) {
        return std::nullopt;
    }
    return eventStream->getLatestBuffer(gapBefore, newStream);
}

// A null transfer drops any current stream, so later start and buffer calls find none.
bool Sensor::openEventStream(std::unique_ptr<DataTransfer> transfer) {
    if (!transfer) {
        eventStream.reset();
        return false;
    }
    // Replaces and destroys any previous stream.
    eventStream = std::make_unique<EventStream>(std::move(transfer));
    return true;
}

bool Sensor::startEventStream(const char* sensorName) {
    if (!eventStream) {
        QN_ERROR("%s has no event stream to start!", sensorName);
        return false;
    }
    // An exception from start becomes a logged false return instead of leaving this method.
    try {
        eventStream->start();
    } catch (const std::exception& e) {
        QN_ERROR("%s cannot start its event stream: %s", sensorName, e.what());
        return false;
    }
    return true;
}

void Sensor::stopEventStream() {
    if (eventStream) {
        eventStream->stop();
    }
}

} // namespace quelnor
