#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace quelnor {

// Pairs a fusion camera's frames with their frame timing.
//
// Neither the frames (bare NV12 over USB; a V4L2 buffer's sequence and time are the host's) nor the
// trigger edges carry anything the other side knows, so frames cannot be matched by time. What the
// device does give is order: every exposure after the first edge makes one rising edge and one frame.
// Frames are therefore numbered as the frame sensor delivers them, whole or broken, and timings as
// their edges come; a frame takes the timing of its own number. A frame that is lost (broken, wrong
// size, pushed out) uses up its number, so its timing is discarded instead of going to the next
// frame; a frame whose timing was discarded is delivered untimed (0 to 0). The first rising edge of a
// run ends an exposure that began before it: the camera only counts it. The first rising edge after
// the frame sensor starts again within a run is passed over the same way.
//
// Frames and timing are taken only while pairing is open (a fused run with the frame sensor on). A
// frame whose timing does not come waits, but no more than FRAME_QUEUE_LIMIT frames wait at once (the
// oldest is dropped with a warning), so a trigger input that stays silent cannot use up the memory; no
// more than TIMING_QUEUE_LIMIT timings wait either (the oldest is discarded).
//
// No threads and no locks: the camera calls it under its queue lock. Every call costs a few deque
// operations; the warnings are logged at most once every LOG_INTERVAL of their kind.
class FramePairing {
public:
    // The exposure of one frame in event time (microseconds); 0 to 0 when it is not known. `sequence`
    // numbers the exposures since pairing began (1 for the first), so it names the frame it belongs to.
    struct Timing {
        uint64_t exposureStart = 0;
        uint64_t exposureEnd = 0;
        uint64_t sequence = 0;
    };

    using FrameBuffer = std::shared_ptr<std::vector<uint8_t>>;

    // A whole frame waiting for its timing; `sequence` counts every frame the frame sensor delivered
    // since pairing began, broken ones included (1 for the first).
    struct QueuedFrame {
        FrameBuffer buffer;
        uint64_t sequence = 0;
    };

    // What pairing lost since the run began: frames pushed out at the limit, frames broken or of the
    // wrong size, frames delivered untimed, timings no frame claimed.
    struct Losses {
        uint64_t droppedFrames = 0;
        uint64_t lostFrames = 0;
        uint64_t untimedFrames = 0;
        uint64_t discardedTimings = 0;
    };

    static constexpr size_t FRAME_QUEUE_LIMIT = 32;
    static constexpr size_t TIMING_QUEUE_LIMIT = 32;
    static constexpr uint64_t LOG_INTERVAL = 100;

    // A fused run begins: nothing queued, both numberings and the losses from 0, pairing open.
    void startRun();
    // Within a fused run, the frame sensor starts again: what its last run left belongs to frames that
    // are gone; both numberings begin afresh and the next rising edge is passed over.
    void frameSensorStarted();
    // Pairing takes nothing more (the run or the frame sensor stopped); what waits stays.
    void close();
    // Opens or closes pairing without touching what waits or the numbering.
    void setOpen(bool open);
    bool isOpen() const { return open; }

    // The first rising edge of a run, which the camera only counts: no edge after it is passed over.
    void firstEdgeOfRun();
    // The timing of the next exposure, from a rising edge (its sequence is set here).
    void edge(Timing timing);
    // A whole frame from the frame sensor.
    void frame(FrameBuffer buffer);
    // A frame the frame sensor delivered that cannot be used: it uses up its number.
    void frameLost();

    // The oldest waiting frame can be handed on: its timing came (or was discarded).
    bool frameReady() const;
    // Takes the oldest frame that can be handed on, with its timing or untimed; false when none can.
    bool take(FrameBuffer& frame, Timing& timing);

    const std::deque<QueuedFrame>& frames() const { return frameQueue; }
    const std::deque<Timing>& timings() const { return timingQueue; }
    const Losses& losses() const { return lost; }

private:
    void forgetQueued();

    std::deque<QueuedFrame> frameQueue;
    std::deque<Timing> timingQueue;
    uint64_t lastFrameSequence = 0;
    uint64_t lastTimingSequence = 0;
    Losses lost;
    bool open = false;
    bool skipNextEdge = false;
};

} // namespace quelnor
