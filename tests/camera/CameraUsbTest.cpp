// Event cameras end to end over USB: simulated cameras on an in-process umockdev bus, reached through
// DvsCameraManager and the SDK's real libusb code, with nothing of our own in between. Listing,
// opening (the sensor sequences and tool construction in the camera's register log), streaming to
// callbacks and batches, statistics, recording, loss and return, a failed open tried again, start and
// bring-up writes the camera refuses, the GenX320 camera and the configuration file between two cameras.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "QuelnorDriver/camera/DvsCameraManager.h"
#include "QuelnorDriver/camera/PropheseeEVK4.h"
#include "QuelnorDriver/camera/QuelnorTolvane.h"
#include "QuelnorDriver/camera/Zarn320Camera.h"
#include "QuelnorHal/register/RegisterMap.h"
#include "cameralab/CameraCollectors.h"
#include "cameralab/CameraTestPeer.h"
#include "cameralab/RecordingReadBack.h"
#include "cameralab/SensorRegisters.h"
#include "cameralab/TestNetwork.h"
#include "cameralab/UsbSensorCamera.h"
#include "evt3/Evt3TestEncoder.h"
#include "rawfile/SyntheticRecording.h"
#include "rawfile/TempDir.h"
#include "sensortrace/RegisterTrace.h"
#include "sensortrace/SensorScripts.h"

using namespace quelnor;
using namespace quelnor::test;
using quelnor::test::usbcam::UmockdevUsbBus;

namespace {

// The INFO line the camera logs when its loop thread ends after losing the device; the unplug test
// waits for it.
constexpr const char* LOSS_MESSAGE = "Loss connection to the camera, camera loop thread exited.";

// Vendor and product ID pairs the simulated cameras are plugged with. The tests show the manager
// choosing the camera class from the pair, for example Zarn320Camera for ZARN320_PID.
constexpr uint16_t QUELNOR_VID = 0x04B5;
constexpr uint16_t TOLVANE_PID = 0x0001;
constexpr uint16_t ZARN320_PID = 0x0003;
constexpr uint16_t PROPHESEE_VID = 0x04B4;
constexpr uint16_t EVK4_PID = 0x00F5;
constexpr uint16_t EVK5_PID = 0x00C4;

// A fixed seed makes each run produce the same stream. items counts generator steps, not events:
// 30000 items yield between 131072 and 262144 events in the batch test. triggerEvery mixes trigger
// events in, so the trigger callback has data to compare.
SyntheticStream syntheticStream(size_t items, uint64_t seed = 3, uint16_t width = 1280, uint16_t height = 720) {
    SyntheticOptions options;
    options.seed = seed;
    options.items = items;
    options.width = width;
    options.height = height;
    options.triggerEvery = 1000;
    return makeSyntheticStream(options);
}

// Which registers a log touches and how, without the values (they depend on what was there before).
std::vector<std::pair<AccessKind, uint32_t>> shapeOf(const std::vector<Access>& log) {
    // Only the kind and address of each access are kept, so logs taken over registers holding
    // different earlier values can still be compared.
    std::vector<std::pair<AccessKind, uint32_t>> shape;
    for (const Access& a : log) {
        shape.emplace_back(a.kind, a.address);
    }
    return shape;
}

// Debug lines reach the log only in debug builds, with the source place in front of the text.
int debugLines(const LogCapture& log, const std::string& text) {
    int count = 0;
    for (const LogLine& line : log.lines()) {
        // The size check comes first, so the start offset passed to compare never goes below zero.
        const bool endsWithText = line.text.size() >= text.size() &&
                                  line.text.compare(line.text.size() - text.size(), text.size(), text) == 0;
        // The bool adds 0 or 1, so only DEBUG lines ending with the text are counted.
        count += line.level == LOG_DEBUG && endsWithText;
    }
    return count;
}

#ifdef QUELNOR_DEBUG_BUILD
// The expected count of a debug line: 1 in debug builds and 0 otherwise, so the same assertion
// holds in both.
constexpr int DEBUG_LINE = 1;
#else
constexpr int DEBUG_LINE = 0;
#endif

// Serials in the order the manager returned them, so a comparison also checks the ordering.
std::vector<std::string> serialsOf(const std::vector<CameraDescription>& descriptions) {
    std::vector<std::string> serials;
    for (const auto& d : descriptions) {
        serials.push_back(d.serialNumber);
    }
    return serials;
}

class UsbCameraTest : public testing::Test {
protected:
    // Runs once for the whole suite, before any camera manager is created.
    static void SetUpTestSuite() {
        isolateTestProcessNetwork(); // the Ethernet search then finds no adapter
    }

    void SetUp() override {
        // Without the preload the simulated bus cannot exist, so each test is skipped rather than
        // failed.
        if (!UmockdevUsbBus::available()) {
            GTEST_SKIP() << "needs the umockdev preload (LD_PRELOAD=libumockdev-preload.so.0)";
        }
        // Made before any camera thread and dropped after the last: its sink must not change while
        // they log.
        logs = std::make_unique<LogCapture>();
        // The bus is created before the manager, so the manager's first listing already sees it.
        // TearDown destroys them in the opposite order.
        bus = std::make_unique<UmockdevUsbBus>();
        manager = std::make_unique<DvsCameraManager>();
    }

    void TearDown() override {
        // Every libusb handle goes before the bus.
        opened.clear();
        manager.reset();
        bus.reset();
        logs.reset();
    }

    UsbSensorCamera plugTolvane(const std::string& serial) {
        // Every plugTolvane camera shares one ID pair and strings, so only the serial tells them
        // apart.
        return UsbSensorCamera::plug(*bus, QUELNOR_VID, TOLVANE_PID, serial, "Quelnor", "Tolvane");
    }

    // Lists the cameras and opens the one of that serial.
    std::shared_ptr<DvsCamera> open(const std::string& serial) {
        // A listing comes first because openCamera finds only cameras from a listing; before one
        // it returns null.
        manager->getCameraDescs();
        auto camera = manager->openCamera(serial);
        if (camera) {
            // Kept here so TearDown can release it before the bus is destroyed.
            opened.push_back(camera);
        }
        return camera;
    }

    // Starts a getNextBatch on another thread and returns once it waits.
    std::future<std::pair<bool, std::vector<Event2D>>> waitingForBatch(DvsCamera& camera, bool byTime) {
        // The lambda holds camera by reference, so the caller must get() the future before the
        // camera goes away. It returns whether a batch came and the events it held.
        auto future = std::async(std::launch::async, [&camera] {
            std::vector<Event2D> out;
            const bool got = camera.getNextBatch(out);
            return std::make_pair(got, out);
        });
        // Polls until exactly one waiter of the chosen kind (time batch when byTime, else count
        // batch) is registered. Data streamed afterwards then cannot be consumed before anyone
        // waits for it.
        EXPECT_TRUE(eventually([&] {
            return (byTime ? DvsCameraPrivateTestPeer::timeBatchWaiters(camera)
                           : DvsCameraPrivateTestPeer::countBatchWaiters(camera)) == 1;
        }));
        return future;
    }

    std::unique_ptr<LogCapture> logs;
    // Before the cameras: they outlive their callbacks.
    EventCollector collected;
    StatisticCollector statistics;
    std::unique_ptr<UmockdevUsbBus> bus;
    // Owns the DvsCameraManager under test; it is created anew for each test in SetUp, after the
    // bus it lists.
    std::unique_ptr<DvsCameraManager> manager;
    // Shared pointers to every camera the test opened, so TearDown can drop them before the bus
    // goes away.
    std::vector<std::shared_ptr<DvsCamera>> opened;
};

} // namespace

// The three cameras are plugged out of serial order, with QNP0003 first. The listing must still
// come back sorted by serial.
TEST_F(UsbCameraTest, TheManagerListsEveryCameraWithItsDescriptionInSerialOrder) {
    UsbSensorCamera::plug(*bus, PROPHESEE_VID, EVK4_PID, "QNP0003", "Prophesee", "EVK4");
    plugTolvane("QNP0001");
    UsbSensorCamera::plug(*bus, QUELNOR_VID, ZARN320_PID, "QNP0002", "Quelnor Team.", "Quelnor.320camera");

    const auto descriptions = manager->getCameraDescs();
    ASSERT_EQ(serialsOf(descriptions), (std::vector<std::string>{"QNP0001", "QNP0002", "QNP0003"}));
    struct Expected {
        const char* product;
        const char* manufacturer;
        uint16_t vendorId;
        uint16_t productId;
    };
    const Expected expected[] = {{"Tolvane", "Quelnor", QUELNOR_VID, TOLVANE_PID},
                                 {"Quelnor.320camera", "Quelnor Team.", QUELNOR_VID, ZARN320_PID},
                                 {"EVK4", "Prophesee", PROPHESEE_VID, EVK4_PID}};
    // expected is written in serial order, so entry i matches the camera at position i of the
    // sorted listing.
    for (size_t i = 0; i < descriptions.size(); ++i) {
        EXPECT_EQ(descriptions[i].productName, expected[i].product);
        EXPECT_EQ(descriptions[i].manufacturer, expected[i].manufacturer);
        EXPECT_EQ(descriptions[i].vendorId, expected[i].vendorId);
        EXPECT_EQ(descriptions[i].productId, expected[i].productId);
        EXPECT_EQ(descriptions[i].interfaceType, INTERFACE_USB);
    }

    // Cameras never opened report not connected: each listing makes them anew.
    LogCapture& log = *logs;
    // Cleared so only the lines of the second listing are counted below.
    log.clear();
    EXPECT_EQ(serialsOf(manager->getCameraDescs()), serialsOf(descriptions));
    for (const char* serial : {"QNP0001", "QNP0002", "QNP0003"}) {
        // Each of the three never-opened cameras gets one disconnected debug line per listing, in
        // debug builds only.
        EXPECT_EQ(debugLines(log, std::string("Camera ") + serial + " disconnected"), DEBUG_LINE) << serial;
    }
}

TEST_F(UsbCameraTest, OpeningBuildsTheProductClassOnceAndOpeningAgainChangesNothing) {
    plugTolvane("QNP0001");
    auto evk4 = UsbSensorCamera::plug(*bus, PROPHESEE_VID, EVK4_PID, "QNP0009", "Prophesee", "EVK4");
    // Before any listing the manager knows no camera. After one, an unknown serial and a fusion
    // open of a plain camera both give null.
    EXPECT_EQ(manager->openCamera("QNP0001"), nullptr) << "nothing listed yet";
    manager->getCameraDescs();
    EXPECT_EQ(manager->openCamera("QNP9999"), nullptr);
    EXPECT_EQ(manager->openFusionCamera("QNP0001"), nullptr);

    auto camera = manager->openCamera("QNP0009");
    ASSERT_NE(camera, nullptr);
    opened.push_back(camera);
    // The EVK4 ID pair yields the matching product class, with a 1280 by 720 sensor and the full
    // set of seven tools.
    EXPECT_NE(std::dynamic_pointer_cast<PropheseeEVK4>(camera), nullptr);
    EXPECT_TRUE(camera->isConnected());
    EXPECT_EQ(camera->getWidth(), 1280);
    EXPECT_EQ(camera->getHeight(), 720);
    EXPECT_EQ(camera->getAllToolsInfo().size(), 7u);

    // The log is cleared, so the second open can be shown to touch no register and to hand back
    // the same object.
    evk4.registers->clearLog();
    EXPECT_EQ(manager->openCamera("QNP0009"), camera);
    EXPECT_TRUE(evk4.registers->log().empty()) << "a second open does not initialise again";
    // An opened camera keeps its object from one listing to the next.
    manager->getCameraDescs();
    EXPECT_EQ(manager->openCamera("QNP0009"), camera);

    std::string version;
    // This USB camera reports no version: false, with the text "N/A" written to the output.
    EXPECT_FALSE(camera->getFirmwareVersion(version));
    EXPECT_EQ(version, "N/A");
    EXPECT_FALSE(camera->updateCameraFirmware("/nonexistent.bin", 0)) << "USB cameras take no firmware";
}

TEST_F(UsbCameraTest, OpeningAnImx636CameraShowsTheSensorSequencesThenTheToolsInTheRegisterLog) {
    // The reference open trace for the non-genx320 sensor: sensorInit holds the sensor bring-up,
    // and all() must equal the whole register log of an open.
    const OpenTrace& expected = referenceOpenTrace(false);
    auto sim = plugTolvane("QNP0001");
    manager->getCameraDescs();
    // Cleared after listing, so the log starts at the open.
    sim.registers->clearLog();
    ASSERT_NE(open("QNP0001"), nullptr);
    const std::vector<Access> log = sim.registers->log();

    ASSERT_GE(log.size(), expected.sensorInit.size());
    // The first sensorInit.size() accesses are taken as the sensor's part. They must follow the
    // stop, two init, bias and setup scripts in that order, matched through the sensor's register
    // map. The expected empty text means no mismatch was reported.
    const std::vector<Access> sensorPart(log.begin(), log.begin() + static_cast<long>(expected.sensorInit.size()));
    const RegisterMap map = sensorRegisterMap(false);
    EXPECT_EQ(matchTrace(sensorPart,
                         parseTraces({IMX6X6_STOP_SEQUENCE_SCRIPT, IMX6X6_INIT_SEQUENCE_1_SCRIPT,
                                      IMX6X6_INIT_SEQUENCE_2_SCRIPT, IMX6X6_BIAS_SEQUENCE_SCRIPT,
                                      IMX636_SETUP_SCRIPT}),
                         map),
              "");
    EXPECT_TRUE(log == expected.all()) << "the tools are built after the sensor, in their order";
}

TEST_F(UsbCameraTest, StartAndStopReplayTheirSequences) {
    auto sim = plugTolvane("QNP0001");
    auto camera = open("QNP0001");
    ASSERT_NE(camera, nullptr);
    const RegisterMap map = sensorRegisterMap(false);
    // Cleared before each call, so start and stop are each compared against their own script
    // alone.
    sim.registers->clearLog();
    ASSERT_EQ(camera->start(), 0);
    EXPECT_EQ(matchTrace(sim.registers->log(), parseTrace(IMX6X6_START_SEQUENCE_SCRIPT), map), "");
    sim.registers->clearLog();
    ASSERT_EQ(camera->stop(), 0);
    EXPECT_EQ(matchTrace(sim.registers->log(), parseTrace(IMX6X6_STOP_SEQUENCE_SCRIPT), map), "");
}

TEST_F(UsbCameraTest, StreamedEventsReachTheCallbacksAndTheStatistics) {
    auto sim = plugTolvane("QNP0001");
    auto camera = open("QNP0001");
    ASSERT_NE(camera, nullptr);
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    camera->addTriggerInCallback(collected.triggerCallback());
    camera->setStatisticInfoCallback(statistics.callback());
    ASSERT_EQ(camera->start(), 0);

    // 150000 generator items, enough for many USB transfers, with triggers mixed in.
    const SyntheticStream stream = syntheticStream(150000);
    const std::vector<uint8_t> bytes = stream.bytes();
    sim.stream(bytes);
    // Waits until every event and the byte and event totals have arrived before stopping, so stop
    // cannot cut the stream short.
    ASSERT_TRUE(collected.waitForEvents(stream.events.size()));
    ASSERT_TRUE(statistics.waitForTotals(bytes.size(), stream.events.size()));
    ASSERT_EQ(camera->stop(), 0);

    // Event order and content must match exactly.
    EXPECT_TRUE(collected.takeEvents() == stream.events);
    const auto triggers = collected.takeTriggers();
    // Triggers are compared field by field: timestamp, polarity and id.
    ASSERT_EQ(triggers.size(), stream.triggers.size());
    for (size_t i = 0; i < triggers.size(); ++i) {
        EXPECT_EQ(triggers[i].timestamp, stream.triggers[i].timestamp);
        EXPECT_EQ(triggers[i].polarity, stream.triggers[i].polarity);
        EXPECT_EQ(triggers[i].id, stream.triggers[i].id);
    }
    EXPECT_EQ(statistics.totalBytes(), bytes.size());
    EXPECT_EQ(statistics.totalEvents(), stream.events.size());
}

TEST_F(UsbCameraTest, ACountBatchOfTheDefaultSizeHoldsTheFirst131072Events) {
    auto sim = plugTolvane("QNP0001");
    auto camera = open("QNP0001");
    ASSERT_NE(camera, nullptr);
    // The count batch holds 131072 events.
    camera->setBatchEventsNum(131072);
    ASSERT_EQ(camera->start(), 0);
    // Room for one whole batch and not a second: only the newest batch handed over is kept, so with
    // more the waiter could be handed a later batch when it is slow to wake.
    const SyntheticStream stream = syntheticStream(30000);
    // The stream must fill one batch and not two, as the comment above explains.
    ASSERT_GT(stream.events.size(), 131072u);
    ASSERT_LT(stream.events.size(), 2 * 131072u);
    auto batch = waitingForBatch(*camera, false);
    sim.stream(stream.bytes());
    // The future is collected only after streaming, so the waiter's batch is the first one filled.
    const auto [got, events] = batch.get();
    EXPECT_TRUE(got);
    ASSERT_EQ(events.size(), 131072u);
    // The events are compared against the start of the sent stream. gtest builds the message that
    // follows only when the expectation fails, so the dereferences below happen only at a real
    // mismatch.
    const auto firstDifference = std::mismatch(events.begin(), events.end(), stream.events.begin());
    EXPECT_EQ(firstDifference.first, events.end())
        << "first difference at event " << (firstDifference.first - events.begin()) << ": got t="
        << firstDifference.first->timestamp << " x=" << firstDifference.first->x << ", sent t="
        << firstDifference.second->timestamp << " x=" << firstDifference.second->x;
}

TEST_F(UsbCameraTest, TimeBatchesFollowTheEventTime) {
    auto sim = plugTolvane("QNP0001");
    auto camera = open("QNP0001");
    ASSERT_NE(camera, nullptr);
    // Time batches 10000 units wide, taken from the event timestamps.
    camera->setBatchEventsTime(10000);
    ASSERT_EQ(camera->start(), 0);
    Evt3TestEncoder encoder;
    // Encodes one event per time, with x = t % 1280 to keep x inside the 1280-wide frame. For
    // example, t = 12000 gives x 480 and y 7.
    auto piece = [&](std::initializer_list<uint64_t> times) {
        for (uint64_t t : times) {
            encoder.setTime(t).addEvent(Event2D(static_cast<uint16_t>(t % 1280), 7, 1, t));
        }
        return toBytes(encoder.takeWords());
    };
    // Batches are compared by timestamp alone, which is enough to tell which events went into
    // which batch.
    auto timesOf = [](const std::vector<Event2D>& events) {
        std::vector<uint64_t> times;
        for (const auto& e : events) {
            times.push_back(e.timestamp);
        }
        return times;
    };
    camera->addEventsStreamHandleCallback(collected.eventsCallback());

    // The first waiter is registered before any data arrives.
    auto first = waitingForBatch(*camera, true);
    // Events 100 and 5000 fall in one window. Waiting for the callback ensures they were processed
    // before 12000 arrives, which crosses the boundary and hands the waiter {100, 5000}.
    sim.stream(piece({100, 5000}));
    ASSERT_TRUE(collected.waitForEvents(2));
    sim.stream(piece({12000}));
    auto [got1, batch1] = first.get();
    EXPECT_TRUE(got1);
    EXPECT_EQ(timesOf(batch1), (std::vector<uint64_t>{100, 5000}));

    // The next boundary comes from the pending event: 12000 + 10000.
    auto second = waitingForBatch(*camera, true);
    // 31000 lies past 22000, so the window holding only 12000 is handed over, and 31000 is left
    // pending.
    sim.stream(piece({31000}));
    auto [got2, batch2] = second.get();
    EXPECT_TRUE(got2);
    EXPECT_EQ(timesOf(batch2), (std::vector<uint64_t>{12000}));

    // A stretch without events hands over empty batches; the last one waits for the stop.
    auto third = waitingForBatch(*camera, true);
    // 55000 closes the window from 31000 to 41000, which holds {31000}, and the empty window from
    // 41000 to 51000. Since only the newest handed batch is kept, the waiter may get either one,
    // depending on when it wakes.
    sim.stream(piece({55000}));
    auto [got3, batch3] = third.get();
    EXPECT_TRUE(got3);
    EXPECT_TRUE(batch3 == std::vector<Event2D>{} || timesOf(batch3) == std::vector<uint64_t>{31000});
    auto fourth = waitingForBatch(*camera, true);
    // The fourth waiter has no boundary to reach. stop releases it with false and an empty batch.
    ASSERT_EQ(camera->stop(), 0);
    auto [got4, batch4] = fourth.get();
    EXPECT_FALSE(got4);
    EXPECT_TRUE(batch4.empty());
}

TEST_F(UsbCameraTest, ARecordingMadeWhileStreamingReadsBackAsTheEventsSent) {
    TempDir dir;
    const std::string path = dir.file("usb.raw");
    auto sim = plugTolvane("QNP0001");
    auto camera = open("QNP0001");
    ASSERT_NE(camera, nullptr);
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    ASSERT_EQ(camera->start(), 0);
    // Recording starts after the stream is running and is stopped after it. Reading the file back
    // must give exactly the events sent.
    ASSERT_EQ(camera->startRecording(path), 0);
    const SyntheticStream stream = syntheticStream(120000, 11);
    sim.stream(stream.bytes());
    ASSERT_TRUE(collected.waitForEvents(stream.events.size()));
    ASSERT_EQ(camera->stop(), 0);
    ASSERT_EQ(camera->stopRecording(), 0);
    const auto read = readAllEvents(path);
    EXPECT_EQ(read.size(), stream.events.size());
    EXPECT_TRUE(read == stream.events);
}

TEST_F(UsbCameraTest, AnUnpluggedCameraStopsItselfIsDroppedAndCanBeOpenedAgainWhenBack) {
    auto sim = plugTolvane("QNP0001");
    auto camera = open("QNP0001");
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(), 0);
    LogCapture& log = *logs;
    log.clear();
    // The unplug is noticed on the camera thread, so the test polls for its INFO line instead of
    // checking at once.
    bus->unplug(sim.model);
    ASSERT_TRUE(eventually([&] { return log.has(LOG_INFO, LOSS_MESSAGE); }));
    EXPECT_FALSE(camera->isConnected());
    // The camera already stopped itself, and stop still answers 0.
    EXPECT_EQ(camera->stop(), 0);

    // The unplugged camera is gone from the next listing, which logs its disconnected line, and it
    // can no longer be opened.
    EXPECT_TRUE(manager->getCameraDescs().empty());
    EXPECT_EQ(debugLines(log, "Camera QNP0001 disconnected"), DEBUG_LINE);
    EXPECT_EQ(manager->openCamera("QNP0001"), nullptr);

    auto back = plugTolvane("QNP0001");
    EXPECT_EQ(serialsOf(manager->getCameraDescs()), std::vector<std::string>{"QNP0001"});
    auto again = manager->openCamera("QNP0001");
    ASSERT_NE(again, nullptr);
    opened.push_back(again);
    // The camera that came back is a new object. The old one stays disconnected, and the new one
    // streams every event sent.
    EXPECT_NE(again, camera) << "a new object for the camera that came back";
    again->addEventsStreamHandleCallback(collected.eventsCallback());
    ASSERT_EQ(again->start(), 0);
    const SyntheticStream stream = syntheticStream(5000);
    back.stream(stream.bytes());
    ASSERT_TRUE(collected.waitForEvents(stream.events.size()));
    EXPECT_TRUE(collected.takeEvents() == stream.events);
}

// The tools of a camera that was unplugged: every setter answers false, none throws, and a getter
// that must read the sensor answers false too, on both sensors.
TEST_F(UsbCameraTest, TheToolsOfAnUnpluggedCameraAnswerFalse) {
    struct Case {
        const char* label;
        uint16_t productId;
        const char* serial;
    };
    // One pass per sensor: the same refusals are expected from the tools of either kind of camera.
    for (const Case& c : {Case{"IMX636", TOLVANE_PID, "QNP0001"}, Case{"GenX320", ZARN320_PID, "QNP0320"}}) {
        SCOPED_TRACE(c.label);
        auto sim = UsbSensorCamera::plug(*bus, QUELNOR_VID, c.productId, c.serial, "Quelnor", "Tolvane");
        auto camera = open(c.serial);
        ASSERT_NE(camera, nullptr);
        bus->unplug(sim.model);
        // Waits until the camera itself reports the loss, so every call below runs against a
        // camera already known to be gone.
        ASSERT_TRUE(eventually([&] { return !camera->isConnected(); }));
        auto tool = [&](ToolType type) { return camera->getTool(type); };
        EXPECT_FALSE(tool(TRIGGER_IN)->setParam("enable", true));
        EXPECT_FALSE(tool(SYNC)->setParam("mode", "MASTER"));
        EXPECT_FALSE(tool(ROI)->setParam("enable", true));
        EXPECT_FALSE(tool(ROI)->setParam("x", 1));
        EXPECT_FALSE(tool(EVENT_RATE_CONTROL)->setParam("enable", true));
        EXPECT_FALSE(tool(EVENT_RATE_CONTROL)->setParam("max_event_rate", 100));
        EXPECT_FALSE(tool(ANTI_FLICKER)->setParam("enable", true));
        EXPECT_FALSE(tool(EVENT_TRAIL_FILTER)->setParam("enable", true));
        // Bias names differ between sensors, so the first parameter the tool lists is used.
        EXPECT_FALSE(tool(BIAS)->setParam(tool(BIAS)->getToolInfo().parameters.front(), 1));
        bool on = true;
        EXPECT_FALSE(tool(TRIGGER_IN)->getParam("enable", on));
        // -1 is an out-of-range marker: it must survive, showing a failed getter leaves its output
        // untouched.
        int rate = -1;
        EXPECT_FALSE(tool(EVENT_RATE_CONTROL)->getParam("max_event_rate", rate));
        EXPECT_EQ(rate, -1);
        std::string mode;
        EXPECT_FALSE(tool(SYNC)->getParam("mode", mode)) << "a mode that may be half-written is not reported";
    }
}

// An export on a camera that was unplugged reads nothing from it: it fails, and the settings file saved
// before stays the very file it was, with no other file left beside it.
TEST_F(UsbCameraTest, AnExportOnAnUnpluggedCameraLeavesTheSavedFileAsItWas) {
    auto sim = plugTolvane("QNP0001");
    auto camera = open("QNP0001");
    ASSERT_NE(camera, nullptr);
    TempDir dir;
    const std::string path = dir.file("config.json");
    // A file exported while connected gives the state that must survive the failed export.
    ASSERT_TRUE(camera->exportCameraConfigParams(path));
    const FileState saved = fileState(path);
    bus->unplug(sim.model);
    ASSERT_TRUE(eventually([&] { return !camera->isConnected(); }));
    logs->clear();
    EXPECT_FALSE(camera->exportCameraConfigParams(path));
    EXPECT_EQ(fileState(path), saved);
    // Only config.json remains in the directory, so the failed export leaves no temporary or
    // partial file beside it.
    EXPECT_EQ(entryNames(dir.path()), std::vector<std::string>{"config.json"});
    const std::vector<LogLine> lines = logs->lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
        // ends_with (C++20) matches the tail of the error, which names the path.
        return line.level == LOG_ERROR && line.text.ends_with(", " + path + " is left as it was");
    })) << "the failure names the file";
}

TEST_F(UsbCameraTest, AnOpenThatFailedIsTriedAgainFromNothing) {
    const OpenTrace& expected = referenceOpenTrace(false);
    // The first write of the tool set to a register the sensor's bring-up does not write.
    std::vector<uint32_t> sensorWrites;
    // Addresses the sensor bring-up writes. A failure at one of them would stop the open before
    // any tool is built.
    for (const Access& a : expected.sensorInit) {
        if (a.kind == AccessKind::Write) {
            sensorWrites.push_back(a.address);
        }
    }
    // 0 marks "none found", and the assert below requires a real address.
    uint32_t toolAddress = 0;
    for (const Access& a : expected.tools) {
        if (a.kind == AccessKind::Write &&
            std::find(sensorWrites.begin(), sensorWrites.end(), a.address) == sensorWrites.end()) {
            toolAddress = a.address;
            break;
        }
    }
    ASSERT_NE(toolAddress, 0u);

    auto sim = plugTolvane("QNP0001");
    // One write to that address is refused, so the first open fails while building the tools and
    // the next open goes through.
    sim.failWrites(toolAddress, 1);
    manager->getCameraDescs();
    logs->clear();
    EXPECT_EQ(manager->openCamera("QNP0001"), nullptr);
    // The error names the ROI, so the refused address is the first tool-set write outside the
    // bring-up.
    EXPECT_TRUE(logs->has(LOG_ERROR, "Camera QNP0001: initialisation failed, the ROI could not be set up"));

    sim.registers->clearLog();
    auto camera = manager->openCamera("QNP0001");
    ASSERT_NE(camera, nullptr);
    opened.push_back(camera);
    // Shapes, not values, are compared, because the registers still hold values written by the
    // failed attempt.
    EXPECT_TRUE(shapeOf(sim.registers->log()) == shapeOf(expected.all())) << "the second attempt builds everything again";
    EXPECT_EQ(camera->getAllToolsInfo().size(), 7u);
    sim.registers->clearLog();
    // A write through the new tools reaches the device once, so no tool is left on an interface
    // from the failed open.
    ASSERT_TRUE(camera->getTool(BIAS)->setParam("bias_hpf", 11));
    EXPECT_EQ(sim.registers->writesTo("bias/bias_hpf").size(), 1u) << "the tools talk to the new interface";
}

namespace {

// Upper-case hex with 0x and no padding, as in the camera's error lines; for example 255 gives
// "0xFF". Sixteen chars hold "0x", eight digits and the terminator.
std::string hexText(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

} // namespace

// A start-sequence write the camera refuses: start() answers -1 instead of throwing, the error names
// the register, nothing after it is written, and once the camera takes writes again it starts.
TEST_F(UsbCameraTest, AStartWriteTheCameraRefusesFailsTheStartNamingTheRegister) {
    auto sim = plugTolvane("QNP0001");
    auto camera = open("QNP0001");
    ASSERT_NE(camera, nullptr);
    const RegisterMap map = sensorRegisterMap(false);
    sim.registers->clearLog();
    ASSERT_EQ(camera->start(), 0);
    // A successful start's log, kept as the reference that the failed start is cut from.
    const std::vector<Access> healthy = sim.registers->log();
    ASSERT_EQ(camera->stop(), 0);
    // The write of a read-modify-write inside the sequence: steps before it went through.
    auto refused = healthy.end();
    // Starts at the second entry so it - 1 is valid. It finds a write that directly follows a read
    // of the same address.
    for (auto it = healthy.begin() + 1; it != healthy.end(); ++it) {
        if (it->kind == AccessKind::Write && (it - 1)->kind == AccessKind::Read && (it - 1)->address == it->address) {
            refused = it;
            break;
        }
    }
    ASSERT_NE(refused, healthy.end());
    // Needs accesses after the refused write, or "nothing after it is written" could not be told
    // apart from a normal end.
    ASSERT_NE(refused + 1, healthy.end()) << "the sequence goes on after the refused write";
    const std::string name = map.nameOf(refused->address);
    ASSERT_FALSE(name.empty());

    sim.failWrites(refused->address, 1);
    sim.registers->clearLog();
    logs->clear();
    int result = 0;
    // result starts at 0, so a throw would also fail the check for -1.
    EXPECT_NO_THROW(result = camera->start());
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(logs->has(LOG_ERROR, "command failed"));
    EXPECT_TRUE(logs->has(LOG_ERROR, "Write of register " + name + " (" + hexText(refused->address) + ") value " +
                                         hexText(refused->value) + " was not confirmed"));
    EXPECT_TRUE(logs->has(LOG_ERROR, "Imx6x6Sensor start failed! A register write was not confirmed!"));
    // The log ends just before the refused write, so that write and every later step are absent.
    EXPECT_TRUE(shapeOf(sim.registers->log()) == shapeOf(std::vector<Access>(healthy.begin(), refused)))
        << "the sequence stops at the refused write";

    // Not running: stop has nothing to undo.
    sim.registers->clearLog();
    EXPECT_EQ(camera->stop(), 0);
    EXPECT_TRUE(sim.registers->log().empty());

    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    // The single refusal was used up, so this start replays the whole sequence. peek shows the
    // value that was refused before is now in the register.
    ASSERT_EQ(camera->start(), 0);
    EXPECT_TRUE(shapeOf(sim.registers->log()) == shapeOf(healthy));
    EXPECT_EQ(sim.registers->peek(refused->address), refused->value);
    const SyntheticStream stream = syntheticStream(20000, 17);
    sim.stream(stream.bytes());
    ASSERT_TRUE(collected.waitForEvents(stream.events.size()));
    EXPECT_TRUE(collected.takeEvents() == stream.events);
    EXPECT_EQ(camera->stop(), 0);
}

// A write of the sensor's bring-up that the camera refuses: the open gives no camera (it does not
// throw), the error names the register, the camera is let go, and the next open builds it all.
TEST_F(UsbCameraTest, AnInitialisationWriteTheCameraRefusesFailsTheOpenNamingTheRegister) {
    struct Case {
        const char* label;
        uint16_t productId;
        const char* serial;
        bool genx320;
        const char* sensorLine;
    };
    const Case cases[] = {
        {"IMX636", TOLVANE_PID, "QNP0001", false, "Imx6x6Sensor init failed! A register write was not confirmed!"},
        {"GenX320", ZARN320_PID, "QNP0320", true, "Genx320Sensor init failed! A register write was not confirmed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const OpenTrace& expected = referenceOpenTrace(c.genx320);
        const RegisterMap map = sensorRegisterMap(c.genx320);
        // A write to a named register, well inside the bring-up; the fault refuses the first write there.
        auto write = std::find_if(expected.sensorInit.begin() + 10, expected.sensorInit.end(), [&map](const Access& a) {
            return a.kind == AccessKind::Write && !map.nameOf(a.address).empty();
        });
        ASSERT_NE(write, expected.sensorInit.end());
        const uint32_t address = write->address;
        // Goes back to the first write to that address anywhere in the bring-up, since the fault
        // refuses that one. Its value is the one the error reports.
        write = std::find_if(expected.sensorInit.begin(), expected.sensorInit.end(), [address](const Access& a) {
            return a.kind == AccessKind::Write && a.address == address;
        });
        const std::string name = map.nameOf(address);

        auto sim = UsbSensorCamera::plug(*bus, QUELNOR_VID, c.productId, c.serial, "Quelnor", "Tolvane");
        manager->getCameraDescs();
        sim.failWrites(address, 1);
        logs->clear();
        std::shared_ptr<DvsCamera> camera;
        // camera starts null, so a throw also leaves it null and the check below still runs.
        EXPECT_NO_THROW(camera = manager->openCamera(c.serial));
        EXPECT_EQ(camera, nullptr);
        EXPECT_TRUE(logs->has(LOG_ERROR, "Write of register " + name + " (" + hexText(address) + ") value " +
                                             hexText(write->value) + " was not confirmed"));
        EXPECT_TRUE(logs->has(LOG_ERROR, c.sensorLine));
        EXPECT_TRUE(logs->has(LOG_ERROR, std::string("Camera ") + c.serial +
                                             ": initialisation failed, a register write was not confirmed"));

        // The failed open let go of the vendor interface: opening again claims it.
        sim.registers->clearLog();
        // The second open succeeds and makes the same accesses as a clean open, so the failed one
        // released the interface and kept nothing built.
        camera = manager->openCamera(c.serial);
        ASSERT_NE(camera, nullptr);
        opened.push_back(camera);
        EXPECT_TRUE(shapeOf(sim.registers->log()) == shapeOf(expected.all()));
        EXPECT_EQ(camera->getAllToolsInfo().size(), 7u);
    }
}

TEST_F(UsbCameraTest, TheZarn320IsAGenx320CameraOf320By320) {
    const OpenTrace& expected = referenceOpenTrace(true);
    auto sim = UsbSensorCamera::plug(*bus, QUELNOR_VID, ZARN320_PID, "QNP0320", "Quelnor Team.", "Quelnor.320camera");
    // Twelve bytes, the text plus four NULs, so the reply fills whole 32-bit words.
    const std::string versionText("Z320-1.4\0\0\0\0", 12);
    sim.model->setCommandHandler(usbcam::wire::FIRMWARE_VERSION, [&](const std::vector<uint32_t>&) {
        // 12 / 4 = 3 words; memcpy copies the bytes in unchanged.
        std::vector<uint32_t> words(versionText.size() / 4);
        std::memcpy(words.data(), versionText.data(), versionText.size());
        return std::optional<std::vector<uint32_t>>(words);
    });
    manager->getCameraDescs();
    sim.registers->clearLog();
    auto camera = manager->openCamera("QNP0320");
    ASSERT_NE(camera, nullptr);
    opened.push_back(camera);
    EXPECT_NE(std::dynamic_pointer_cast<Zarn320Camera>(camera), nullptr);
    EXPECT_EQ(camera->getWidth(), 320);
    EXPECT_EQ(camera->getHeight(), 320);

    const std::vector<Access> log = sim.registers->log();
    ASSERT_GE(log.size(), expected.sensorInit.size());
    const std::vector<Access> sensorPart(log.begin(), log.begin() + static_cast<long>(expected.sensorInit.size()));
    const RegisterMap map = sensorRegisterMap(true);
    EXPECT_EQ(matchTrace(sensorPart,
                         parseTraces({GENX320_STOP_SEQUENCE_SCRIPT, GENX320_INIT_SEQUENCE_SCRIPT, GENX320_SETUP_SCRIPT}),
                         map),
              "");
    // After the bring-up, the whole log, tools included, equals the genx320 reference.
    EXPECT_TRUE(log == expected.all());

    std::string version;
    EXPECT_TRUE(camera->getFirmwareVersion(version));
    EXPECT_EQ(version, "Z320-1.4");
    // A reply of two zero words makes the call return false and leaves the version text empty.
    sim.model->setCommandHandler(usbcam::wire::FIRMWARE_VERSION, [](const std::vector<uint32_t>&) {
        return std::optional<std::vector<uint32_t>>(std::vector<uint32_t>{0, 0});
    });
    EXPECT_FALSE(camera->getFirmwareVersion(version));
    EXPECT_EQ(version, "");

    // Start and stop replay no sequence on this sensor.
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    sim.registers->clearLog();
    ASSERT_EQ(camera->start(), 0);
    // A 320 by 320 stream, so every event fits this sensor.
    const SyntheticStream stream = syntheticStream(20000, 5, 320, 320);
    sim.stream(stream.bytes());
    ASSERT_TRUE(collected.waitForEvents(stream.events.size()));
    ASSERT_EQ(camera->stop(), 0);
    EXPECT_TRUE(collected.takeEvents() == stream.events);
    EXPECT_TRUE(sim.registers->log().empty());
}

// The ID pair and descriptor strings a product is plugged with, one per test instance.
struct ConfiguredProduct {
    uint16_t vendor;
    uint16_t product;
    const char* manufacturer;
    const char* name;
};

// One test per product, so the products (each opened over the simulated bus, which takes seconds) run
// in separate shards.
class UsbCameraProductTest : public UsbCameraTest, public testing::WithParamInterface<ConfiguredProduct> {};

// Export, load the same file, then export again: the second file must match the first byte for
// byte, so loading changes nothing the export reads back.
TEST_P(UsbCameraProductTest, LoadsItsOwnExportedConfigurationAndExportsTheSameFile) {
    const ConfiguredProduct& p = GetParam();
    TempDir dir;
    // Each instance has its own bus, so every product can use the same serial.
    const std::string serial = "QNP010";
    UsbSensorCamera::plug(*bus, p.vendor, p.product, serial, p.manufacturer, p.name);
    auto camera = open(serial);
    ASSERT_NE(camera, nullptr);
    const std::string first = dir.file(serial + "-first.json");
    const std::string second = dir.file(serial + "-second.json");
    ASSERT_TRUE(camera->exportCameraConfigParams(first));
    EXPECT_TRUE(camera->loadCameraConfigParams(first));
    ASSERT_TRUE(camera->exportCameraConfigParams(second));
    EXPECT_EQ(readFileBytes(second), readFileBytes(first));
}

// gtest test names accept only letters, digits and underscores, so every other character of the
// product name becomes '_'; "x.y" becomes "x_y".
INSTANTIATE_TEST_SUITE_P(EveryProduct, UsbCameraProductTest,
                         testing::Values(ConfiguredProduct{PROPHESEE_VID, EVK4_PID, "Prophesee", "EVK4"},
                                         ConfiguredProduct{PROPHESEE_VID, EVK5_PID, "Prophesee", "EVK5"},
                                         ConfiguredProduct{QUELNOR_VID, TOLVANE_PID, "Quelnor", "Tolvane"},
                                         ConfiguredProduct{QUELNOR_VID, ZARN320_PID, "Quelnor Team.",
                                                           "Quelnor.320camera"}),
                         [](const testing::TestParamInfo<ConfiguredProduct>& info) {
                             std::string name = info.param.name;
                             // The lambda takes a char that may be negative. Values outside
                             // unsigned char range make std::isalnum undefined, so this relies on
                             // ASCII names.
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

// The two cameras are of different product classes. Values set on the first are exported, loaded
// into the second and exported again, and the bytes must be equal, so the file carries the tool
// settings across products.
TEST_F(UsbCameraTest, AConfigurationFileCarriesOneCamerasToolsToAnother) {
    TempDir dir;
    plugTolvane("QNP0001");
    UsbSensorCamera::plug(*bus, PROPHESEE_VID, EVK4_PID, "QNP0002", "Prophesee", "EVK4");
    manager->getCameraDescs();
    auto first = manager->openCamera("QNP0001");
    auto second = manager->openCamera("QNP0002");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    opened.push_back(first);
    opened.push_back(second);

    // Values changed from what the open set, so the comparison shows the values were carried over.
    ASSERT_TRUE(first->getTool(BIAS)->setParam("bias_hpf", 33));
    ASSERT_TRUE(first->getTool(BIAS)->setParam("bias_diff_on", 90));
    ASSERT_TRUE(first->getTool(ROI)->setParam("enable", true));
    const std::string exported = dir.file("first.json");
    ASSERT_TRUE(first->exportCameraConfigParams(exported));
    EXPECT_TRUE(second->loadCameraConfigParams(exported));
    const std::string reexported = dir.file("second.json");
    ASSERT_TRUE(second->exportCameraConfigParams(reexported));
    EXPECT_EQ(readFileBytes(reexported), readFileBytes(exported));
}
