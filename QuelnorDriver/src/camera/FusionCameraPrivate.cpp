/*
 * Forwards callback registration, event batching and loss reporting to three callback registries
 * and an EventBatcher, and builds pre-sized buffer pools. Decoded event slices go to both the
 * batcher, for getNextBatch readers, and the event callbacks; shared event vectors go only to the
 * shared callbacks. Trigger signals go to the sync-signal callbacks.
 */
#include "QuelnorDriver/camera/FusionCameraPrivate.h"

#include <utility>

namespace quelnor {

FusionCameraPrivate::FusionCameraPrivate(CameraDescription description_) : FusionCamera(std::move(description_)) {}

FusionCameraPrivate::~FusionCameraPrivate() = default;

// Every buffer stays held in made until the return, so no acquire in the loop gets back one
// already reserved; with count 4 and capacity 1024 the pool ends up with four buffers, each with
// room for 1024 elements before first use.
std::unique_ptr<FusionCameraPrivate::BufferPool> FusionCameraPrivate::makeBufferPool(size_t count, size_t capacity) {
    auto pool = std::make_unique<BufferPool>(0, false);
    std::vector<FrameBuffer> made;
    made.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        made.push_back(pool->acquire());
        made.back()->reserve(capacity);
    }
    return pool; // `made` goes back into the pool here
}

// ---------------------------------------------------------------- callbacks

uint32_t FusionCameraPrivate::addEventsStreamHandleCallback(EventsCallback callback) {
    return eventCallbacks.add(std::move(callback));
}

uint32_t FusionCameraPrivate::addSharedEventsStreamHandleCallback(SharedEventsCallback callback) {
    return sharedEventCallbacks.add(std::move(callback));
}

bool FusionCameraPrivate::removeEventsStreamHandleCallback(uint32_t id) { return eventCallbacks.remove(id); }

bool FusionCameraPrivate::removeSharedEventsStreamHandleCallback(uint32_t id) {
    return sharedEventCallbacks.remove(id);
}

uint32_t FusionCameraPrivate::addSyncSignalCallback(SyncSignalCallback callback) {
    return syncSignalCallbacks.add(std::move(callback));
}

bool FusionCameraPrivate::removeSyncSignalCallback(uint32_t id) { return syncSignalCallbacks.remove(id); }

// Empties all three registries at once; init calls this so a reopened camera starts with no stream
// callbacks.
void FusionCameraPrivate::clearStreamCallbacks() {
    eventCallbacks.clear();
    sharedEventCallbacks.clear();
    syncSignalCallbacks.clear();
}

void FusionCameraPrivate::sharedEventStreamArrived(std::shared_ptr<std::vector<Event2D>> events) {
    // No lock held: a callback may add or remove shared-event callbacks.
    sharedEventCallbacks.callAll(events);
}

void FusionCameraPrivate::callEventCallbacks(Event2D* first, Event2D* last) { eventCallbacks.callAll(first, last); }

void FusionCameraPrivate::callSyncSignalCallbacks(const EventTriggerIn& trigger) {
    syncSignalCallbacks.callAll(trigger);
}

// ---------------------------------------------------------------- batches

void FusionCameraPrivate::setBatchEventsNum(uint64_t count) { batcher.setBatchEventsNum(count); }

void FusionCameraPrivate::setBatchEventsTime(uint64_t microseconds) { batcher.setBatchEventsTime(microseconds); }

// The same slice then goes to the event callbacks, in the order the caller chooses.
void FusionCameraPrivate::batchEvents(Event2D* first, Event2D* last) { batcher.batchEvents(first, last); }

void FusionCameraPrivate::releaseBatchWaiters() { batcher.releaseWaiters(); }

// Returns false when no batch mode was set, when the lane is closed, or when releaseBatchWaiters
// wakes the reader before a new batch arrives.
bool FusionCameraPrivate::getNextBatch(std::vector<Event2D>& out) { return batcher.getNextBatch(out); }

// Each count is the sum over both batch lanes. It counts batches that a newer batch replaced
// before a reader took them, since the last batcher open, which start performs when a run begins.
StreamLossInfo FusionCameraPrivate::getStreamLossInfo() const {
    StreamLossInfo info;
    info.replacedBatches = batcher.getReplacedBatches();
    info.replacedEvents = batcher.getReplacedEvents();
    return info;
}

} // namespace quelnor
