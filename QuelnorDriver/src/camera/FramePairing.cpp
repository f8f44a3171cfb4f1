#include "QuelnorDriver/camera/FramePairing.h"

#include "QuelnorBase/Logger.h"

namespace quelnor {

void FramePairing::forgetQueued() {
    frameQueue.clear();
    timingQueue.clear();
    lastFrameSequence = 0;
    lastTimingSequence = 0;
}

void FramePairing::startRun() {
    forgetQueued();
    lost = Losses{};
    open = true;
    skipNextEdge = false; // the first edge of the run is passed over by the camera's count
}

void FramePairing::frameSensorStarted() {
    forgetQueued();
    open = true;
    skipNextEdge = true;
}

void FramePairing::close() { open = false; }

void FramePairing::setOpen(bool on) { open = on; }

void FramePairing::firstEdgeOfRun() { skipNextEdge = false; }

void FramePairing::edge(Timing timing) {
    if (!open) {
        return;
    }
    if (skipNextEdge) {
        // The first edge since the frame sensor started again, as the first of a run.
        skipNextEdge = false;
        return;
    }
    timing.sequence = ++lastTimingSequence;
    // Frames before the oldest waiting one (or all so far, none waiting) are gone.
    const uint64_t claimable = frameQueue.empty() ? lastFrameSequence + 1 : frameQueue.front().sequence;
    if (timing.sequence < claimable) {
        ++lost.discardedTimings;
        return;
    }
    if (timingQueue.size() >= TIMING_QUEUE_LIMIT) {
        timingQueue.pop_front();
        ++lost.discardedTimings;
    }
    timingQueue.push_back(timing);
}

void FramePairing::frame(FrameBuffer buffer) {
    if (!open) {
        return; // frames are paired only while a fused stream runs
    }
    if (frameQueue.size() >= FRAME_QUEUE_LIMIT) {
        frameQueue.pop_front();
        if (lost.droppedFrames++ % LOG_INTERVAL == 0) {
            QN_WARN("APS frames without frame timing dropped: %llu",
                    static_cast<unsigned long long>(lost.droppedFrames));
        }
    }
    frameQueue.push_back(QueuedFrame{std::move(buffer), ++lastFrameSequence});
}

void FramePairing::frameLost() {
    if (!open) {
        return;
    }
    ++lastFrameSequence;
    ++lost.lostFrames;
}

bool FramePairing::frameReady() const {
    return !frameQueue.empty() && lastTimingSequence >= frameQueue.front().sequence;
}

bool FramePairing::take(FrameBuffer& frame, Timing& timing) {
    if (!frameReady()) {
        return false;
    }
    const uint64_t wanted = frameQueue.front().sequence;
    while (!timingQueue.empty() && timingQueue.front().sequence < wanted) {
        timingQueue.pop_front(); // its frame was lost
        ++lost.discardedTimings;
    }
    if (!timingQueue.empty() && timingQueue.front().sequence == wanted) {
        timing = timingQueue.front();
        timingQueue.pop_front();
    } else {
        // Its timing came and was discarded: never another frame's.
        timing = Timing{};
        if (lost.untimedFrames++ % LOG_INTERVAL == 0) {
            QN_WARN("APS frames without frame timing delivered untimed: %llu",
                    static_cast<unsigned long long>(lost.untimedFrames));
        }
    }
    frame = std::move(frameQueue.front().buffer);
    frameQueue.pop_front();
    return true;
}

} // namespace quelnor
