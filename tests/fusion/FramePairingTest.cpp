// Frame pairing by itself: frames and the timing of their rising edges, in the orders a fusion camera
// meets them, each frame taking the timing of its own exposure or none, never another frame's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "QuelnorDriver/camera/FramePairing.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

// A script, one step a letter (spaces for reading):
//   f  a whole frame
//   x  a frame the frame sensor delivered broken (frames, whole or broken, are named 1, 2, ... in the
//      order the frame sensor delivers them)
//   e  a rising edge (edges are named 1, 2, ..., its exposure ends at 1000 x its name)
//   F  FramePairing::FRAME_QUEUE_LIMIT + 1 whole frames; E the same number of edges
//   t  take every frame that can be handed on
//   r  the frame sensor starts again within the run
//   1  the first rising edge of the run (only counted by the camera)
//   c  pairing closes; o  it opens again
// What was taken is written "frame:edge", or "frame:-" for a frame delivered untimed.
struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> taken;
    FramePairing::Losses losses;
    const char* warning = nullptr; // a line the pairing logs on the way
};

std::vector<std::string> range(int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) {
        out.push_back(std::to_string(i) + ":" + std::to_string(i));
    }
    return out;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string repeat(const std::string& steps, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += steps;
    }
    return out;
}

constexpr int LIMIT = static_cast<int>(FramePairing::FRAME_QUEUE_LIMIT);
static_assert(FramePairing::FRAME_QUEUE_LIMIT == FramePairing::TIMING_QUEUE_LIMIT);

class FramePairingTable : public testing::TestWithParam<Case> {};

TEST_P(FramePairingTable, EachFrameTakesTheTimingOfItsOwnExposureOrNone) {
    const Case& c = GetParam();
    LogCapture log;
    FramePairing pairing;
    pairing.startRun();
    int frames = 0;
    int edges = 0;
    std::vector<std::string> taken;
    auto frame = [&] {
        ++frames;
        pairing.frame(std::make_shared<std::vector<uint8_t>>(1, static_cast<uint8_t>(frames)));
    };
    auto edge = [&] {
        ++edges;
        FramePairing::Timing timing;
        timing.exposureEnd = 1000 * static_cast<uint64_t>(edges);
        timing.exposureStart = timing.exposureEnd - 500;
        pairing.edge(timing);
    };
    for (const char step : c.script) {
        switch (step) {
        case 'f': frame(); break;
        case 'x':
            ++frames;
            pairing.frameLost();
            break;
        case 'e': edge(); break;
        case 'F': for (int i = 0; i <= LIMIT; ++i) frame(); break;
        case 'E': for (int i = 0; i <= LIMIT; ++i) edge(); break;
        case 'r': pairing.frameSensorStarted(); break;
        case '1': pairing.firstEdgeOfRun(); break;
        case 'c': pairing.close(); break;
        case 'o': pairing.setOpen(true); break;
        case 't': {
            FramePairing::FrameBuffer buffer;
            FramePairing::Timing timing;
            while (pairing.take(buffer, timing)) {
                ASSERT_EQ(buffer->size(), 1u);
                const std::string name = std::to_string(buffer->front());
                if (timing.exposureEnd == 0) {
                    EXPECT_EQ(timing.exposureStart, 0u);
                    taken.push_back(name + ":-");
                } else {
                    EXPECT_EQ(timing.exposureStart, timing.exposureEnd - 500);
                    taken.push_back(name + ":" + std::to_string(timing.exposureEnd / 1000));
                }
            }
            EXPECT_FALSE(pairing.frameReady());
            break;
        }
        case ' ': break;
        default: FAIL() << "unknown step " << step;
        }
    }
    EXPECT_EQ(taken, c.taken);
    const FramePairing::Losses& losses = pairing.losses();
    EXPECT_EQ(losses.droppedFrames, c.losses.droppedFrames);
    EXPECT_EQ(losses.lostFrames, c.losses.lostFrames);
    EXPECT_EQ(losses.untimedFrames, c.losses.untimedFrames);
    EXPECT_EQ(losses.discardedTimings, c.losses.discardedTimings);
    if (c.warning != nullptr) {
        EXPECT_TRUE(log.has(LOG_WARN, c.warning));
    }
    EXPECT_LE(pairing.frames().size(), FramePairing::FRAME_QUEUE_LIMIT);
    EXPECT_LE(pairing.timings().size(), FramePairing::TIMING_QUEUE_LIMIT);
}

INSTANTIATE_TEST_SUITE_P(
    , FramePairingTable,
    testing::Values(
        Case{"FramesAndEdgesInTurn", "fe fe t fe t", {"1:1", "2:2", "3:3"}, {}},
        Case{"EdgesFirst", "eee fff t", {"1:1", "2:2", "3:3"}, {}},
        Case{"AFrameWaitsForItsEdge", "ff e t e t", {"1:1", "2:2"}, {}},
        // The broken second frame uses up the second edge's timing: the third frame keeps its own.
        Case{"ABrokenFrameUsesUpItsTiming", "f x f eee t", {"1:1", "3:3"}, {0, 1, 0, 1}},
        Case{"ABrokenFrameWhoseEdgeCameFirst", "eee f x f t", {"1:1", "3:3"}, {0, 1, 0, 1}},
        Case{"ABrokenFirstFrameWhoseEdgeComesLate", "x e ff e t", {"2:2"}, {0, 1, 0, 1}},
        // Frame 1 is pushed out by the limit; its timing has nothing to claim it.
        Case{"FramesBeyondTheLimitPushOutTheOldest", "F E t", range(2, LIMIT + 1), {1, 0, 0, 1},
             "APS frames without frame timing dropped: 1"},
        // The first timing is pushed out by the limit: its frame goes untimed, never with the next one's.
        Case{"TimingsBeyondTheLimitLeaveTheirFrameUntimed", "E" + repeat("ft", LIMIT + 1),
             join({"1:-"}, range(2, LIMIT + 1)), {0, 0, 1, 1}, "APS frames without frame timing delivered untimed: 1"},
        // What the frame sensor's last run left is gone; the first edge after its start is passed over.
        Case{"TheFrameSensorStartingAgainBeginsAfresh", "fe r e fe t", {"2:3"}, {}},
        Case{"TheRunsFirstEdgeEndsThePassingOver", "r 1 e f t", {"1:1"}, {}},
        Case{"NothingIsTakenWhileClosed", "c fe t o fe t", {"2:2"}, {}},
        Case{"AFrameWithoutItsEdgeIsNotHandedOn", "f t", {}, {}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
