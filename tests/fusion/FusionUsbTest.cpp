// The Ondrik end to end over USB: simulated fusion cameras on an in-process umockdev bus, reached through
// DvsCameraManager and the SDK's real libusb code. Listing beside event cameras, opening (sensor bring-up,
// calibration and firmware reads), the fused stream with 3840 x 2160 frames timed by the trigger input,
// frames cut in two by the transport, the single streams and their stops, register writes the camera
// refuses at open and at start, recordings read back and probed,
// the calibration store, the identity registers, the configuration file, and a lost camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "QuelnorBase/Utils/JsonUtils.h"
#include "QuelnorDriver/FileReader/Mp4FileReader.h"
#include "QuelnorDriver/FileReader/RawFileReader.h"
#include "QuelnorDriver/camera/DvsCameraManager.h"
#include "QuelnorDriver/camera/OndrikCamera.h"
#include "QuelnorHal/register/RegisterMap.h"
#include "VideoTestUtil.h"
#include "cameralab/CameraCollectors.h"
#include "cameralab/SensorRegisters.h"
#include "cameralab/TestNetwork.h"
#include "cameralab/UsbSensorCamera.h"
#include "evt3/Evt3TestEncoder.h"
#include "fusionlab/FusionCollector.h"
#include "fusionlab/FusionTestPeer.h"
#include "fusionlab/Nv12Frames.h"
#include "fusionlab/SixtyHzTriggers.h"
#include "fusionlab/SmallTmpfs.h"
#include "fusionlab/UsbFusionCamera.h"
#include "rawfile/TempDir.h"
#include "sensortrace/RegisterTrace.h"
#include "sensortrace/SensorScripts.h"

using namespace quelnor;
using namespace quelnor::test;
using quelnor::test::usbcam::UmockdevUsbBus;
using Peer = quelnor::FusionCameraTestPeer;

namespace {

constexpr int WIDTH = UsbFusionCamera::FRAME_WIDTH;
constexpr int HEIGHT = UsbFusionCamera::FRAME_HEIGHT;
constexpr size_t FRAME_BYTES = UsbFusionCamera::FRAME_BYTES;
// Allowed difference between each converted channel and the expected grey level; the video check
// further down allows 4, since H.264 is a lossy codec.
constexpr int GREY_TOLERANCE = 2;
// The shutter register 3479 gives an exposure of 66667 - 12 x 3479 = 24919 us.
constexpr uint64_t EXPOSURE_US = 24919;

const std::string VALID_CALIBRATION = R"({
    "0": {"camera_serial": "OND0001", "frame_size": {"cols": 1280, "rows": 720},
          "camera_matrix": {"rows": 3, "cols": 3, "type": 6, "data": [1,0,0,0,1,0,0,0,1]},
          "dist_coeffs": {"rows": 1, "cols": 2, "type": 6, "data": [0.5, 0.25]},
          "affine_matrix": {"1": {"rows": 1, "cols": 1, "type": 6, "data": [2.0]}},
          "rotation": [1, 2, 3], "translation": [4, 5, 6]},
    "1": {"frame_size": {"cols": 3840, "rows": 2160},
          "affine_matrix": {"0": {"rows": 1, "cols": 1, "type": 6, "data": [0.5]}}}
})";

// Keeps the listing's order, so one vector comparison checks both which cameras were found and how
// they are ordered.
std::vector<std::string> serialsOf(const std::vector<CameraDescription>& descriptions) {
    std::vector<std::string> serials;
    for (const auto& d : descriptions) {
        serials.push_back(d.serialNumber);
    }
    return serials;
}

// Copies the characters byte for byte with no terminating zero, so the result can be compared
// directly with the bytes the simulated calibration store holds.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string readText(const std::string& path) {
    const std::vector<uint8_t> bytes = readFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Gives an empty vector when the file does not load. The header information is filled in only when
// a pointer is passed, and it is read before any events.
std::vector<Event2D> readAllEvents(const std::string& path, DvsFileInfo* info = nullptr) {
    RawFileReader reader(path);
    std::vector<Event2D> events;
    if (!reader.loadFile()) {
        return events;
    }
    if (info != nullptr) {
        reader.getFileInfo(*info);
    }
    // Reads batches of up to 65536 events until the reader returns null or an empty batch,
    // appending each batch in order. The result is the whole file in the order it was written.
    for (;;) {
        auto batch = reader.getNEvents(65536);
        if (!batch || batch->empty()) {
            return events;
        }
        events.insert(events.end(), batch->begin(), batch->end());
    }
}

// A grey frame whose upper rows are `top` and the rest `bottom` (luma), so a frame joined from the wrong
// pieces shows.
std::vector<uint8_t> twoToneFrame(uint8_t top, uint8_t bottom) {
    // In NV12 the luma plane comes first, so filling the first WIDTH x HEIGHT/4 bytes paints the
    // top quarter of the rows. At 3840 x 2160 that is 3840 x 540 = 2073600 bytes. firstPixel then
    // sees `top` and lastPixel sees `bottom`.
    std::vector<uint8_t> frame = greyNv12(WIDTH, HEIGHT, bottom);
    std::fill(frame.begin(), frame.begin() + WIDTH * (HEIGHT / 4), top);
    return frame;
}

void expectGrey(const std::array<uint8_t, 3>& pixel, uint8_t luma, const std::string& where) {
    // All three channels of the converted pixel must lie within GREY_TOLERANCE of
    // greyLevelOf(luma). `where` labels which pixel failed.
    for (uint8_t channel : pixel) {
        EXPECT_NEAR(channel, greyLevelOf(luma), GREY_TOLERANCE) << where;
    }
}

// Each test gets a fresh simulated bus, manager and log capture. Cameras opened through open() are
// kept in `opened` so TearDown can release them in a fixed order.
class FusionUsbTest : public testing::Test {
protected:
    // Runs once for the whole suite, before any SetUp.
    static void SetUpTestSuite() {
        isolateTestProcessNetwork(); // the Ethernet search then finds no adapter
    }

    void SetUp() override {
        // Without the preload there is no simulated bus, so every test is skipped rather than
        // failed.
        if (!UmockdevUsbBus::available()) {
            GTEST_SKIP() << "needs the umockdev preload (LD_PRELOAD=libumockdev-preload.so.0)";
        }
        // Created in dependency order (log capture, bus, manager), and TearDown undoes them in
        // reverse.
        logs = std::make_unique<LogCapture>();
        bus = std::make_unique<UmockdevUsbBus>();
        manager = std::make_unique<DvsCameraManager>();
    }

    void TearDown() override {
        // Every libusb handle goes before the bus.
        opened.clear();
        manager.reset();
        bus.reset();
        // The log capture goes last, so anything logged while the cameras, manager and bus shut
        // down is still captured.
        logs.reset();
    }

    // The default serial is the same as open()'s, so plug() followed by open() reaches the same
    // simulated camera.
    UsbFusionCamera plug(const std::string& serial = "OND0001") { return UsbFusionCamera::plug(*bus, serial); }

    std::shared_ptr<FusionCamera> open(const std::string& serial = "OND0001") {
        // A listing comes first so the manager knows about cameras plugged since the last one.
        // Opening never asks for a listing itself here.
        manager->getCameraDescs();
        auto camera = manager->openFusionCamera(serial);
        // A null result is returned unchanged and is not kept.
        if (camera) {
            opened.push_back(camera);
        }
        return camera;
    }

    // Opens the camera with every collector attached.
    std::shared_ptr<FusionCamera> openCollecting(const std::string& serial = "OND0001") {
        // The collectors are attached right after the open and before any start, so they see
        // everything the camera delivers.
        auto camera = open(serial);
        if (camera) {
            camera->addEventsStreamHandleCallback(collected.eventsCallback());
            camera->addSyncSignalCallback(collected.syncCallback());
            camera->addApsFrameCallback(collected.frameCallback());
            camera->setStatisticInfoCallback(statistics.callback());
        }
        return camera;
    }

    // Trigger edges that time one frame: the first rising edge after a fused start is only counted, so
    // `first` goes ahead of the edge at `edge`.
    static void timingEdges(Evt3TestEncoder& encoder, uint64_t first, uint64_t edge) {
        encoder.addTrigger(EventTriggerIn(0, 1, first));
        encoder.addTrigger(EventTriggerIn(0, 0, first + 1000));
        encoder.addTrigger(EventTriggerIn(0, 1, edge));
        encoder.addTrigger(EventTriggerIn(0, 0, edge + 1000));
    }

    std::unique_ptr<LogCapture> logs;
    // Before the cameras: they outlive their callbacks.
    FusionCollector collected;
    StatisticCollector statistics;
    std::unique_ptr<UmockdevUsbBus> bus;
    std::unique_ptr<DvsCameraManager> manager;
    // Holds a reference to each camera the test opened, so TearDown releases them before the
    // manager and the bus.
    std::vector<std::shared_ptr<FusionCamera>> opened;
};

} // namespace

TEST_F(FusionUsbTest, FusionCamerasAreListedAfterTheEventCamerasInSerialOrder) {
    // The event camera is plugged between the two fusion cameras, and OND0002 is plugged before
    // OND0001. The expected order therefore comes from the listing's rules and not from the
    // plugging order.
    plug("OND0002");
    UsbSensorCamera::plug(*bus, 0x04B5, 0x0001, "QNP0009", "Quelnor", "Tolvane");
    plug("OND0001");
    const auto descriptions = manager->getCameraDescs();
    ASSERT_EQ(serialsOf(descriptions), (std::vector<std::string>{"QNP0009", "OND0001", "OND0002"}));
    // Indices 1 and 2 are the two fusion cameras; index 0 is the event camera.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(descriptions[i].productName, "Ondrik");
        EXPECT_EQ(descriptions[i].manufacturer, "Quelnor");
        EXPECT_EQ(descriptions[i].vendorId, OndrikCamera::vendorId);
        EXPECT_EQ(descriptions[i].productId, OndrikCamera::productId);
        EXPECT_EQ(descriptions[i].interfaceType, INTERFACE_USB);
    }
    // Each kind of open rejects a serial of the other kind, and rejects an unknown serial, by
    // returning null.
    EXPECT_EQ(manager->openFusionCamera("QNP0009"), nullptr) << "an event camera is not a fusion camera";
    EXPECT_EQ(manager->openCamera("OND0001"), nullptr) << "nor the other way round";
    EXPECT_EQ(manager->openFusionCamera("OND9999"), nullptr);
    // The count includes the event camera, so all three devices are counted.
    EXPECT_EQ(manager->updateCameras(), 3);
}

TEST_F(FusionUsbTest, OpeningTheSameSerialReturnsTheSameObjectWhichListingsThenKeep) {
    plug();
    auto first = open();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isConnected());
    // A second open of an already open serial gives back the same shared object and does not build
    // a new camera.
    EXPECT_EQ(manager->openFusionCamera("OND0001"), first);
    EXPECT_EQ(serialsOf(manager->getCameraDescs()), std::vector<std::string>{"OND0001"});
    // Listing again after the open does not replace the cached object.
    EXPECT_EQ(manager->openFusionCamera("OND0001"), first) << "an opened camera keeps its object";
}

TEST_F(FusionUsbTest, OpeningBringsTheEventSensorUpReadsTheBoardAndSwitchesTheFrameStreamOff) {
    auto sim = plug();
    // The register is set to 1 beforehand, so reading 0 after the open shows that the open itself
    // switched the frame stream off.
    sim.setBoardValue(UsbFusionCamera::APS_CTRL, 1);
    // The listing's register traffic is cleared from the log, so the log holds only the accesses
    // made by the open.
    manager->getCameraDescs();
    sim.registers->clearLog();
    auto camera = open();
    ASSERT_NE(camera, nullptr);

    const OpenTrace& expected = referenceOpenTrace(false);
    const std::vector<Access> log = sim.registers->log();
    ASSERT_GE(log.size(), expected.sensorInit.size());
    // Only a prefix as long as the reference bring-up is compared, because the open goes on with
    // further accesses after the sensor bring-up.
    const std::vector<Access> sensorPart(log.begin(), log.begin() + static_cast<long>(expected.sensorInit.size()));
    EXPECT_TRUE(sensorPart == expected.sensorInit) << "the event sensor comes up as on an event camera";

    EXPECT_EQ(sim.boardValue(UsbFusionCamera::APS_CTRL), 0u) << "the frame stream is off until a start";
    EXPECT_TRUE(logs->has(LOG_INFO, "Firmware version: ONDRIK-FW-1.2.3"));
    EXPECT_TRUE(logs->has(LOG_ERROR, "Read calibration data error.")) << "the store is empty";
    bool calibrationRead = false;
    // Any control request of the vendor calibration-read kind counts, wherever it falls in the
    // open's requests.
    for (const auto& request : sim.model->controlRequests()) {
        calibrationRead |= request.setup.request == usbcam::wire::VENDOR_READ_CALIBRATION;
    }
    EXPECT_TRUE(calibrationRead);

    const auto tools = camera->getAllToolsInfo();
    ASSERT_EQ(tools.size(), 8u);
    EXPECT_EQ(camera->getToolInfo(APS_CTRL).name, "ApsCtrl");
    int exposure = 0;
    ASSERT_TRUE(camera->getTool(APS_CTRL)->getParam("exposure_time", exposure));
    // The exposure tool reports 24919 us, worked out from the board's shutter register as
    // described at EXPOSURE_US.
    EXPECT_EQ(exposure, static_cast<int>(EXPOSURE_US));
    bool triggerEnabled = false;
    ASSERT_TRUE(camera->getTool(TRIGGER_IN)->getParam("enable", triggerEnabled));
    EXPECT_TRUE(triggerEnabled) << "the trigger input times the frames";
}

TEST_F(FusionUsbTest, TheFusedStreamTimesEachFrameByTheTriggerInputAndMarksItsExposureEnd) {
    auto sim = plug();
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    // The start switches the event sensor on with two frames in this order: DVS_ENABLE set to 1,
    // then DVS_STREAM_ENABLE set to 1.
    EXPECT_EQ(sim.switchFrames(), (std::vector<std::vector<uint32_t>>{{UsbFusionCamera::DVS_ENABLE, 0, 1},
                                                                       {UsbFusionCamera::DVS_STREAM_ENABLE, 0, 1}}));
    EXPECT_EQ(sim.boardValue(UsbFusionCamera::APS_CTRL), 1u) << "the frame stream is on";

    Evt3TestEncoder encoder;
    // The rising edge at 966667 is only counted; the one at 1000000 times the frame.
    timingEdges(encoder, 966667, 1000000);
    encoder.setTime(1010000).addEvent(Event2D(100, 200, 1, 1010000));
    sim.streamEvents(encoder.takeWords());
    // The test waits until the timing is queued before the frame is sent, so the frame finds its
    // timing waiting.
    ASSERT_TRUE(eventually([&] { return Peer::timings(*camera).size() == 1; }));
    sim.streamFrame(twoToneFrame(60, 160));
    ASSERT_TRUE(collected.waitForFrames(1));
    // Time passes the exposure end: the decoder marks it.
    encoder.setTime(1025800).addEvent(Event2D(101, 200, 0, 1025800));
    sim.streamEvents(encoder.takeWords());
    ASSERT_TRUE(collected.waitForSyncs(3));
    ASSERT_TRUE(statistics.waitForTotals(1, 2));
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);

    const auto frames = collected.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].width, WIDTH);
    EXPECT_EQ(frames[0].height, HEIGHT);
    EXPECT_EQ(frames[0].bytes, static_cast<uint64_t>(WIDTH) * HEIGHT * 3);
    // start = edge - 200 - exposure = 1000000 - 200 - 24919 = 974881.
    EXPECT_EQ(frames[0].startTimestamp, 1000000 - 200 - EXPOSURE_US);
    EXPECT_EQ(frames[0].endTimestamp, 1025720u);
    expectGrey(frames[0].firstPixel, 60, "top");
    expectGrey(frames[0].lastPixel, 160, "bottom");

    const auto syncs = collected.syncs();
    // Three syncs arrive: the two falling edges, then the exposure-end mark with polarity 1. The
    // rising edges themselves are not among them.
    ASSERT_EQ(syncs.size(), 3u);
    EXPECT_EQ(syncs[0], EventTriggerIn(0, 0, 967667));
    EXPECT_EQ(syncs[1], EventTriggerIn(0, 0, 1001000));
    EXPECT_EQ(syncs[2].polarity, 1);
    EXPECT_EQ(syncs[2].timestamp, 1025800u) << "the first time at or after the exposure end";
    const auto events = collected.events();
    ASSERT_EQ(events.size(), 2u);
    // The delivered x is mirrored across the 1280 sensor columns, so an event sent at x = 100
    // arrives as 1279 - 100 = 1179.
    EXPECT_EQ(events[0].x, 1279 - 100);
    EXPECT_EQ(events[0].y, 200);

    // Stopping adds two more switch frames to the two from the start, and the first of the stop's
    // pair switches DVS_ENABLE off.
    EXPECT_EQ(sim.switchFrames().size(), 4u);
    EXPECT_EQ(sim.switchFrames()[2], (std::vector<uint32_t>{UsbFusionCamera::DVS_ENABLE, 0, 0}));
    EXPECT_EQ(sim.boardValue(UsbFusionCamera::APS_CTRL), 0u);
}

TEST_F(FusionUsbTest, AFrameTheTransportCutsInTwoIsJoinedAgain) {
    auto sim = plug();
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    Evt3TestEncoder encoder;
    timingEdges(encoder, 100000, 133333);
    sim.streamEvents(encoder.takeWords());

    // The first part fills a transfer that then times out with it; the rest comes in the next one.
    const std::vector<uint8_t> frame = twoToneFrame(30, 220);
    // The frame is cut at half its byte count; the second streamFrame call below sends the
    // remaining half.
    const size_t cut = FRAME_BYTES / 2;
    sim.streamFrame(std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<long>(cut)), false);
    // The test waits until the bus shows a finished, discarded transfer on data endpoint 2 holding
    // exactly `cut` bytes. This makes sure the first half travelled in its own transfer before the
    // second half is sent.
    ASSERT_TRUE(eventually([&] {
        for (const auto& urb : bus->urbs(sim.model)) {
            if (urb.endpoint == usbcam::UsbCameraConfig::DATA_ENDPOINT_2 && urb.done && urb.discarded &&
                urb.actualLength == static_cast<int>(cut)) {
                return true;
            }
        }
        return false;
    }));
    sim.streamFrame(std::vector<uint8_t>(frame.begin() + static_cast<long>(cut), frame.end()));
    ASSERT_TRUE(collected.waitForFrames(1));
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);
    const auto frames = collected.frames();
    ASSERT_EQ(frames.size(), 1u);
    expectGrey(frames[0].firstPixel, 30, "top");
    expectGrey(frames[0].lastPixel, 220, "bottom");
    // Edge 133333 + 25720 = 159053.
    EXPECT_EQ(frames[0].endTimestamp, 133333u + 25720u);
    // The half-sized transfer must not be reported as a bad frame size, because it is joined with
    // the rest and not judged on its own.
    EXPECT_EQ(logs->count(LOG_ERROR, "Unexpected APS frame size: " + std::to_string(cut) + " (expected " +
                                         std::to_string(FRAME_BYTES) + ")."),
              0);
}

TEST_F(FusionUsbTest, TheStreamsStartAndStopOneByOne) {
    auto sim = plug();
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(DVS_STREAM), 0);
    // Starting only the event stream leaves the frame stream register at 0.
    EXPECT_EQ(sim.boardValue(UsbFusionCamera::APS_CTRL), 0u) << "only the event sensor runs";
    // A repeated start of a running stream still returns 0 and only logs that the camera is
    // already running.
    EXPECT_EQ(camera->start(DVS_STREAM), 0);
    EXPECT_TRUE(logs->has(LOG_INFO, "Camera already started."));

    Evt3TestEncoder encoder;
    encoder.setTime(1000).addEvent(Event2D(1, 1, 1, 1000));
    timingEdges(encoder, 2000, 40000);
    encoder.setTime(70000).addEvent(Event2D(2, 1, 1, 70000));
    sim.streamEvents(encoder.takeWords());
    ASSERT_TRUE(collected.waitForEvents(2));
    ASSERT_TRUE(collected.waitForSyncs(3)) << "falling edges and the exposure-end mark are passed on";
    EXPECT_EQ(collected.syncs()[2], EventTriggerIn(0, 1, 70000));
    EXPECT_TRUE(Peer::timings(*camera).empty()) << "nothing pairs frames outside a fused stream";

    ASSERT_EQ(camera->start(APS_STREAM), 0) << "the frame stream as well";
    EXPECT_EQ(sim.boardValue(UsbFusionCamera::APS_CTRL), 1u);
    sim.streamFrame(greyNv12(WIDTH, HEIGHT, 80));
    // The frame is counted but not queued: outside a fused stream there are no timings to pair it
    // with.
    ASSERT_TRUE(eventually([&] { return Peer::apsFrameCount(*camera) == 1; }));
    EXPECT_EQ(Peer::queuedFrames(*camera), 0u) << "frames wait for pairing only in a fused stream";

    // The event sensor alone stops; its thread stays and a new start starts the sensor again.
    ASSERT_EQ(camera->stop(DVS_STREAM), 0);
    EXPECT_EQ(sim.switchFrames().back(), (std::vector<uint32_t>{UsbFusionCamera::DVS_STREAM_ENABLE, 0, 0}));
    logs->clear();
    ASSERT_EQ(camera->start(DVS_STREAM), 0);
    EXPECT_FALSE(logs->has(LOG_INFO, "Camera already started.")) << "the sensor was stopped";
    EXPECT_EQ(sim.switchFrames().back(), (std::vector<uint32_t>{UsbFusionCamera::DVS_STREAM_ENABLE, 0, 1}));
    encoder.setTime(80000).addEvent(Event2D(3, 1, 1, 80000));
    sim.streamEvents(encoder.takeWords());
    ASSERT_TRUE(collected.waitForEvents(3));

    // From there to the fused stream: frames now pair with the trigger input.
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    timingEdges(encoder, 100000, 133333);
    sim.streamEvents(encoder.takeWords());
    sim.streamFrame(greyNv12(WIDTH, HEIGHT, 90));
    ASSERT_TRUE(collected.waitForFrames(1));
    EXPECT_EQ(collected.frames()[0].endTimestamp, 133333u + 25720u);

    // The frame stream stops on its own inside the fused run and its register goes to 0.
    ASSERT_EQ(camera->stop(APS_STREAM), 0);
    EXPECT_EQ(sim.boardValue(UsbFusionCamera::APS_CTRL), 0u);
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);
    // Once the fused stop has ended everything, stopping the event stream again still returns 0.
    EXPECT_EQ(camera->stop(DVS_STREAM), 0) << "nothing runs";
}

// A start-sequence write of the event sensor that the camera refuses: start() answers -1 instead of
// throwing, the error names the register, nothing is left running, and the next start works.
TEST_F(FusionUsbTest, AStartWriteTheCameraRefusesFailsTheStartNamingTheRegister) {
    auto sim = plug();
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    // The register named in the expected error message and in the retry's first write.
    constexpr uint32_t MIPI_CONTROL = 0xB000;
    // The collector keeps events across both loop passes, so the count to wait for grows by one
    // each pass.
    size_t events = 0;
    // Both kinds of start are tried on the same camera, showing that it recovers after each
    // refused start.
    for (STREAM_TYPE type : {DVS_STREAM, FUSION_STREAM}) {
        SCOPED_TRACE(type == DVS_STREAM ? "events" : "fused");
        // The start sequence's first write is the first register write the start sends.
        sim.model->injectAnswerFault(usbcam::AnswerFault::CommandFailed, 1, usbcam::wire::WRITE_REGISTER);
        logs->clear();
        int result = 0;
        // The refused write must come back as a return value; an exception escaping start() would
        // fail this check.
        EXPECT_NO_THROW(result = camera->start(type));
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(
            logs->has(LOG_ERROR, "Write of register mipi_csi/mipi_control (0xB000) value 0x2F9 was not confirmed"));
        EXPECT_TRUE(logs->has(LOG_ERROR, "The event sensor of camera OND0001 did not start."));
        EXPECT_EQ(sim.boardValue(UsbFusionCamera::APS_CTRL), 0u) << "the frame sensor is not left running";
        EXPECT_EQ(sim.switchFrames().back(), (std::vector<uint32_t>{UsbFusionCamera::DVS_STREAM_ENABLE, 0, 0}))
            << "the event stream is switched off again";

        // The register log is cleared so that its first entry is the retry's first write.
        sim.registers->clearLog();
        ASSERT_EQ(camera->start(type), 0);
        const std::vector<Access> log = sim.registers->log();
        ASSERT_FALSE(log.empty());
        // The retry sends the start sequence again from its first register, not from where the
        // failure happened.
        EXPECT_EQ(log.front(), (Access{AccessKind::Write, MIPI_CONTROL, 0x2F9, false})) << "the whole sequence again";
        Evt3TestEncoder encoder;
        encoder.setTime(1000).addEvent(Event2D(1, 1, 1, 1000));
        sim.streamEvents(encoder.takeWords());
        ASSERT_TRUE(collected.waitForEvents(++events));
        // A fused stop ends everything this pass started, so the next pass arms its fault on a
        // stopped camera.
        ASSERT_EQ(camera->stop(FUSION_STREAM), 0);
    }
}

// The first register write of the event sensor's bring-up refused: the open gives no camera, the
// error names the register, and the next open works.
TEST_F(FusionUsbTest, AnInitialisationWriteTheCameraRefusesFailsTheOpenNamingTheRegister) {
    auto sim = plug();
    manager->getCameraDescs();
    // The fault is armed after the listing, so the refused write lands on the open.
    sim.model->injectAnswerFault(usbcam::AnswerFault::CommandFailed, 1, usbcam::wire::WRITE_REGISTER);
    std::shared_ptr<FusionCamera> camera;
    // A refused write during bring-up must give null and not an exception.
    EXPECT_NO_THROW(camera = manager->openFusionCamera("OND0001"));
    EXPECT_EQ(camera, nullptr);
    const std::vector<LogLine> lines = logs->lines();
    // The value written is not fixed here, so only the start of the message (checked with rfind at
    // position 0) and its ending are matched.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& line) {
        return line.level == LOG_ERROR && line.text.rfind("Write of register roi_ctrl (0x4) value ", 0) == 0 &&
               line.text.find("was not confirmed") != std::string::npos;
    }));
    EXPECT_TRUE(logs->has(LOG_ERROR, "Camera OND0001: initialisation failed, a register write was not confirmed"));

    // The failed open left nothing cached, so a later open builds a working camera.
    camera = open();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->start(DVS_STREAM), 0);
    EXPECT_EQ(camera->stop(DVS_STREAM), 0);
}

TEST_F(FusionUsbTest, ABrokenFrameGivesUpItsTimingAndEveryLaterFrameKeepsItsOwn) {
    auto sim = plug();
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    // Frames A, B and C are timed by the edges at 133333, 166666 and 200000.
    Evt3TestEncoder encoder;
    // Of the four rising edges, the first only counts; the other three time frames A, B and C in
    // that order.
    encoder.addTrigger(EventTriggerIn(0, 1, 100000)); // only counted
    const uint64_t edges[] = {133333, 166666, 200000};
    for (uint64_t edge : edges) {
        encoder.addTrigger(EventTriggerIn(0, 1, edge));
    }
    sim.streamEvents(encoder.takeWords());
    // All three timings are queued before any frame is sent.
    ASSERT_TRUE(eventually([&] { return Peer::timings(*camera).size() == 3; }));

    // A ends its transfer half way: broken.
    const std::vector<uint8_t> a = greyNv12(WIDTH, HEIGHT, 40);
    sim.streamFrame(std::vector<uint8_t>(a.begin(), a.begin() + static_cast<long>(FRAME_BYTES / 2)));
    // B and C follow the broken A, and B must not take A's timing.
    sim.streamFrame(greyNv12(WIDTH, HEIGHT, 120));
    sim.streamFrame(greyNv12(WIDTH, HEIGHT, 200));
    ASSERT_TRUE(collected.waitForFrames(2));
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);

    const auto frames = collected.frames();
    ASSERT_EQ(frames.size(), 2u);
    const uint8_t lumas[] = {120, 200};
    for (size_t i = 0; i < 2; ++i) {
        expectGrey(frames[i].centerPixel, lumas[i], "frame " + std::to_string(i));
        // frames[i] is frame i + 1 (B or C). For B: 166666 - 200 - 24919 = 141547.
        EXPECT_EQ(frames[i].startTimestamp, edges[i + 1] - 200 - EXPOSURE_US) << "frame " << i;
        // For B: 166666 + 25720 = 192386. For C: 200000 + 25720 = 225720.
        EXPECT_EQ(frames[i].endTimestamp, edges[i + 1] + 25720) << "frame " << i;
    }
    const auto losses = Peer::pairingLosses(*camera);
    // A is counted as lost, its timing at 133333 is discarded, and no later frame is left without
    // a timing.
    EXPECT_EQ(losses.lostFrames, 1u);
    EXPECT_EQ(losses.discardedTimings, 1u) << "A's timing";
    EXPECT_EQ(losses.untimedFrames, 0u);
}

TEST_F(FusionUsbTest, AFramePushedOutByTheQueueLimitGivesUpItsTimingAndEveryLaterFrameKeepsItsOwn) {
    auto sim = plug();
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    // One frame more than may wait for its timing: the first is pushed out.
    const size_t count = OndrikCameraBase::FRAME_QUEUE_LIMIT + 1;
    // Frame n gets its own grey level (frame 1 gets 26, frame 2 gets 32), so each delivered frame
    // can be identified.
    auto lumaOf = [](size_t n) { return static_cast<uint8_t>(20 + 6 * n); };
    // One at a time: all at once, a loaded machine lets the transfer's own bounded queue drop the oldest
    // before the frame loop takes them, which is another limit than the one this test is about.
    for (size_t n = 1; n <= count; ++n) {
        sim.streamFrame(greyNv12(WIDTH, HEIGHT, lumaOf(n)));
        // Each frame is counted before the next one is sent; the comment just above explains why
        // they are sent one at a time.
        ASSERT_TRUE(eventually([&] { return Peer::apsFrameCount(*camera) == n; })) << "frame " << n;
    }
    // The queue is full at its limit, so frame 1 is no longer in it.
    EXPECT_EQ(Peer::queuedFrames(*camera), OndrikCameraBase::FRAME_QUEUE_LIMIT);
    // Frame n is timed by the edge at edgeOf(n); the edge before the first is only counted.
    auto edgeOf = [](size_t n) { return 100000 + 33333 * static_cast<uint64_t>(n); };
    Evt3TestEncoder encoder;
    // count + 1 edges are sent: the counted one, plus one for each frame including the dropped
    // frame 1.
    for (size_t n = 0; n <= count; ++n) {
        encoder.addTrigger(EventTriggerIn(0, 1, edgeOf(n)));
    }
    sim.streamEvents(encoder.takeWords());
    ASSERT_TRUE(collected.waitForFrames(count - 1));
    ASSERT_TRUE(eventually([&] { return Peer::timings(*camera).empty(); })) << "frame 1's timing is discarded";
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);

    const auto frames = collected.frames();
    ASSERT_EQ(frames.size(), count - 1);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Delivery starts at frame 2, because frame 1 was pushed out of the queue.
        const size_t n = i + 2;
        expectGrey(frames[i].centerPixel, lumaOf(n), "frame " + std::to_string(n));
        EXPECT_EQ(frames[i].startTimestamp, edgeOf(n) - 200 - EXPOSURE_US) << "frame " << n;
        EXPECT_EQ(frames[i].endTimestamp, edgeOf(n) + 25720) << "frame " << n;
    }
    const auto losses = Peer::pairingLosses(*camera);
    // This loss is counted as a dropped frame, not as the lost frame of the broken-transfer case.
    EXPECT_EQ(losses.droppedFrames, 1u);
    EXPECT_EQ(losses.discardedTimings, 1u);
    EXPECT_EQ(losses.untimedFrames, 0u);
}

TEST_F(FusionUsbTest, TheFrameStreamStoppedAndStartedInAFusedRunPairsAfreshFromTheRestart) {
    auto sim = plug();
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    Evt3TestEncoder encoder;
    timingEdges(encoder, 100000, 133333);
    sim.streamEvents(encoder.takeWords());
    sim.streamFrame(greyNv12(WIDTH, HEIGHT, 60));
    // Before the restart, one frame pairs normally with edge 133333.
    ASSERT_TRUE(collected.waitForFrames(1));

    ASSERT_EQ(camera->stop(APS_STREAM), 0);
    // The trigger input goes on while no frames come: nothing is queued for them.
    for (uint64_t t = 166666; t < 500000; t += 33333) {
        encoder.addTrigger(EventTriggerIn(0, 1, t));
    }
    encoder.setTime(520000).addEvent(Event2D(1, 1, 1, 520000));
    sim.streamEvents(encoder.takeWords());
    // Waiting for the event at 520000 makes sure every edge sent before it has been handled before
    // the queue is checked.
    ASSERT_TRUE(collected.waitForEvents(1));
    EXPECT_TRUE(Peer::timings(*camera).empty());

    // The first edge after the restart ends an exposure begun before it; the next times the first frame.
    ASSERT_EQ(camera->start(APS_STREAM), 0);
    // After the restart the edge at 833333 is only counted, and the edge at 866666 times the
    // frame.
    timingEdges(encoder, 833333, 866666);
    sim.streamEvents(encoder.takeWords());
    ASSERT_TRUE(eventually([&] { return Peer::timings(*camera).size() == 1; }));
    sim.streamFrame(greyNv12(WIDTH, HEIGHT, 180));
    ASSERT_TRUE(collected.waitForFrames(2));
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);

    const auto frames = collected.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].endTimestamp, 133333u + 25720u);
    expectGrey(frames[1].centerPixel, 180, "after the restart");
    // 866666 - 200 - 24919 = 841547. The end is 866666 + 25720 = 892386.
    EXPECT_EQ(frames[1].startTimestamp, 866666u - 200 - EXPOSURE_US);
    EXPECT_EQ(frames[1].endTimestamp, 866666u + 25720u);
    EXPECT_TRUE(Peer::timings(*camera).empty());
}

TEST_F(FusionUsbTest, At60HzEveryExposureEndIsMarkedOnceInTimeOrder) {
    auto sim = plug();
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    using Triggers = SixtyHzTriggers;
    Evt3TestEncoder encoder;
    // The encoder is filled with the sixty-hertz pattern, and the test waits for both its mark
    // count and its event count before stopping.
    Triggers::encode(encoder);
    sim.streamEvents(encoder.takeWords());
    ASSERT_TRUE(collected.waitForSyncs(Triggers::MARKS));
    ASSERT_TRUE(collected.waitForEvents(Triggers::EVENTS));
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);

    // The marks are checked only after the stream has stopped, so nothing more can be added to
    // them.
    Triggers::expectMarks(collected.syncs());
}

TEST_F(FusionUsbTest, AFusedRecordingBeginsAtTheFirstFrameAndTimesTheVideoByExposureEnds) {
    TempDir dir;
    auto sim = plug();
    // The calibration is stored before the open, so the open's calibration read finds it.
    sim.model->setCalibration(bytesOf(VALID_CALIBRATION));
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    CalibratorParameters calibration;
    ASSERT_TRUE(camera->readCalibrationParam(calibration));
    EXPECT_EQ(calibration.camera_serial, "OND0001");
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);

    Evt3TestEncoder encoder;
    encoder.setTime(500000).addEvent(Event2D(1, 1, 1, 500000)); // before the recording
    sim.streamEvents(encoder.takeWords());
    ASSERT_TRUE(collected.waitForEvents(1));
    // Starting the recording writes the calibration file straight away, before any frame has come.
    ASSERT_EQ(camera->startRecording(dir.path(), "rec", FUSION_STREAM), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("rec.json")));
    // A second start with the same name fails, and the log names the frame stream as the part that
    // failed.
    EXPECT_EQ(camera->startRecording(dir.path(), "rec", FUSION_STREAM), -1);
    EXPECT_TRUE(logs->has(LOG_INFO, "Start Recording APS Stream Failed."));

    // The event at 600000 comes after the recording started but before any frame, so it must not
    // be written to the file.
    encoder.setTime(600000).addEvent(Event2D(2, 1, 1, 600000)); // recorded only once a frame came
    timingEdges(encoder, 966667, 1000000);
    // The edge at 1033333 times the second frame.
    encoder.addTrigger(EventTriggerIn(0, 1, 1033333));
    sim.streamEvents(encoder.takeWords());
    sim.streamFrame(greyNv12(WIDTH, HEIGHT, 50));
    sim.streamFrame(greyNv12(WIDTH, HEIGHT, 200));
    ASSERT_TRUE(collected.waitForFrames(2));
    // The raw recording becomes active only once the first frame has come.
    ASSERT_TRUE(eventually([&] { return Peer::rawRecordingActive(*camera); }));
    encoder.setTime(1100000).addEvent(Event2D(3, 2, 0, 1100000));
    sim.streamEvents(encoder.takeWords());
    ASSERT_TRUE(collected.waitForEvents(3));
    ASSERT_EQ(camera->stopRecording(FUSION_STREAM), 0);
    // The video offset is the first frame's exposure end, 1000000 + 25720 = 1025720, and it is
    // logged once.
    EXPECT_EQ(logs->count(LOG_INFO, "Mp4 offset: 1025720"), 1);

    // The raw file: the start line, the header repeating it, then the events from the first frame on.
    const std::string raw = dir.file("rec.raw");
    const std::string text = readText(raw);
    // The file starts with the aps_start line followed by the integrator line. The header repeats
    // the start value and ends with "% end".
    EXPECT_EQ(text.rfind("% aps_start_timestamp 1025720\n% camera_integrator_name Quelnor\n", 0), 0u);
    EXPECT_NE(text.find("\n% aps_start_timestamp 1025720\n% end\n"), std::string::npos);
    DvsFileInfo info;
    const auto events = readAllEvents(raw, &info);
    EXPECT_EQ(info.apsStartTimestamp, 1025720u);
    EXPECT_EQ(info.serialNumber, "OND0001");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().timestamp, 1100000u);
    EXPECT_EQ(events.back().x, 3);
    for (const Event2D& e : events) {
        // Every recorded event comes after 600000, because the file begins at the first frame.
        EXPECT_GT(e.timestamp, 600000u) << "the event before the first frame is not in the file";
    }

    // The video: both frames, the first at 0 and the second one trigger period later.
    const std::string mp4 = dir.file("rec.mp4");
    const auto stream = videotest::probeVideoStream(mp4);
    EXPECT_EQ(stream["codec_name"], "h264");
    EXPECT_EQ(stream["width"], WIDTH);
    EXPECT_EQ(stream["height"], HEIGHT);
    EXPECT_EQ(stream["nb_read_frames"], "2");
    // The second frame's end, 1033333 + 25720 = 1059053, is 33333 after the first frame's end, and
    // that difference becomes its video time.
    EXPECT_EQ(videotest::probeFrameTimes(mp4), (std::vector<uint64_t>{0, 33333}));
    Mp4FileReader reader(mp4);
    ASSERT_TRUE(reader.loadFile());
    ApsFrame frame;
    // Offset of the centre pixel in a frame of three bytes per pixel: (1080 x 3840 + 1920) x 3 =
    // 12447360.
    const size_t center = (static_cast<size_t>(HEIGHT / 2) * WIDTH + WIDTH / 2) * 3;
    for (uint8_t luma : {50, 200}) {
        ASSERT_TRUE(reader.getNextFrame(frame));
        EXPECT_NEAR(frame.data()[center], greyLevelOf(luma), 4);
    }

    // The calibration file holds what the camera gave.
    CalibratorParameters written;
    ASSERT_TRUE(jsonFileToParam(dir.file("rec.json"), written));
    // The calibration file written holds exactly what readCalibrationParam returned.
    EXPECT_EQ(written, calibration);
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);
}

TEST_F(FusionUsbTest, RecordingsOfOneStreamStopOnTheirOwn) {
    TempDir dir;
    auto sim = plug();
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);

    // Events only: the file begins with the header.
    ASSERT_EQ(camera->startRecording(dir.path(), "events", DVS_STREAM), 0);
    // The store is empty and nothing was read from it, so no calibration file is written.
    EXPECT_FALSE(std::filesystem::exists(dir.file("events.json"))) << "no calibration was read";
    Evt3TestEncoder encoder;
    encoder.setTime(10000).addEvent(Event2D(5, 6, 1, 10000));
    // The test waits until the raw recording runs before sending the event, so the event lands in
    // the file.
    ASSERT_TRUE(eventually([&] { return Peer::rawRecordingActive(*camera); }));
    sim.streamEvents(encoder.takeWords());
    ASSERT_TRUE(collected.waitForEvents(1));
    // A type given as the number 3 returns 0 but stops neither recording.
    EXPECT_EQ(camera->stopRecording(static_cast<STREAM_TYPE>(3)), 0);
    EXPECT_TRUE(Peer::rawRecordingActive(*camera)) << "another type stops nothing";
    ASSERT_EQ(camera->stopRecording(DVS_STREAM), 0);
    const std::string text = readText(dir.file("events.raw"));
    EXPECT_EQ(text.rfind("% camera_integrator_name Quelnor\n", 0), 0u);
    // A recording of events only carries no frame start line.
    EXPECT_EQ(text.find("aps_start_timestamp"), std::string::npos);
    ASSERT_EQ(readAllEvents(dir.file("events.raw")).size(), 1u);

    // Both, then the raw file alone ends and the video goes on.
    ASSERT_EQ(camera->startRecording(dir.path(), "both", FUSION_STREAM), 0);
    timingEdges(encoder, 100000, 133333);
    // The edge at 166666 times the second frame, so the video times are 0 and 166666 - 133333 =
    // 33333.
    encoder.addTrigger(EventTriggerIn(0, 1, 166666));
    sim.streamEvents(encoder.takeWords());
    sim.streamFrame(greyNv12(WIDTH, HEIGHT, 70));
    ASSERT_TRUE(collected.waitForFrames(1));
    ASSERT_TRUE(eventually([&] { return Peer::rawRecordingActive(*camera); }));
    // Only the raw file stops; the video recording started with it goes on.
    ASSERT_EQ(camera->stopRecording(DVS_STREAM), 0);
    EXPECT_FALSE(Peer::rawRecordingActive(*camera));
    sim.streamFrame(greyNv12(WIDTH, HEIGHT, 170));
    ASSERT_TRUE(collected.waitForFrames(2));
    // A full stop ends the video.
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);
    EXPECT_EQ(videotest::probeVideoStream(dir.file("both.mp4"))["nb_read_frames"], "2");
    EXPECT_EQ(videotest::probeFrameTimes(dir.file("both.mp4")), (std::vector<uint64_t>{0, 33333}));
}

// The application stops the video while its callback still holds the last frame: that frame was
// handed to it during the recording, so it is in the file.
TEST_F(FusionUsbTest, AFrameTheApplicationWasHandedBeforeItStoppedTheVideoIsInTheVideo) {
    TempDir dir;
    auto sim = plug();
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    std::promise<void> secondFrameHeld;
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    // The counter is changed only inside the callback, which runs on the fusion thread.
    int framesSeen = 0; // the fusion thread's
    camera->addApsFrameCallback([&](const ApsFrame&) {
        if (++framesSeen == 2) {
            secondFrameHeld.set_value();
            // The second frame's callback blocks here until the test lets it go.
            released.wait();
        }
    });
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    ASSERT_EQ(camera->startRecording(dir.path(), "video", APS_STREAM), 0);

    Evt3TestEncoder encoder;
    timingEdges(encoder, 100000, 133333);
    encoder.addTrigger(EventTriggerIn(0, 1, 166666));
    sim.streamEvents(encoder.takeWords());
    sim.streamFrame(greyNv12(WIDTH, HEIGHT, 70));
    sim.streamFrame(greyNv12(WIDTH, HEIGHT, 170));
    // The stop must not be issued until the callback is sure to be holding the second frame.
    secondFrameHeld.get_future().wait();
    // The stop is called while the callback is still blocked. It returns before letGo is set, so
    // it does not wait for that callback.
    const int stopped = camera->stopRecording(APS_STREAM);
    letGo.set_value();
    ASSERT_EQ(stopped, 0);
    ASSERT_TRUE(collected.waitForFrames(2));
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);
    // The frame handed out before the stop is in the file, so the video has both frames.
    EXPECT_EQ(videotest::probeVideoStream(dir.file("video.mp4"))["nb_read_frames"], "2");
    EXPECT_EQ(videotest::probeFrameTimes(dir.file("video.mp4")), (std::vector<uint64_t>{0, 33333}));
}

TEST_F(FusionUsbTest, ARawRecordingThatFillsItsDiskIsReportedByTheStopAndReadsBackAsFarAsItGot) {
    // A 256 KiB disk, small enough for a few event pieces to fill it.
    SmallTmpfs disk("256k");
    if (!disk.mounted()) {
        GTEST_SKIP() << "needs root to mount a tmpfs";
    }
    auto sim = plug();
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    ASSERT_EQ(camera->startRecording(disk.path(), "full", DVS_STREAM), 0);
    ASSERT_TRUE(eventually([&] { return Peer::rawRecordingActive(*camera); }));

    // Up to about 800 KB of events for a disk of 256 KiB, in pieces of about 120 KB, each written (the
    // recorder writes what it holds twice a second) before the next comes.
    constexpr size_t PIECES = 7;
    constexpr size_t PIECE_EVENTS = 20000;
    const std::string path = disk.file("full.raw");
    std::vector<Event2D> sent;
    // Sending stops early once the recording reports itself unhealthy.
    for (size_t piece = 0; piece < PIECES && camera->isRecordingHealthy(DVS_STREAM); ++piece) {
        const uintmax_t before = std::filesystem::file_size(path);
        Evt3TestEncoder encoder;
        for (size_t n = 0; n < PIECE_EVENTS; ++n) {
            const size_t i = sent.size();
            // Positions wrap at 1280 columns and 720 rows, the polarity alternates, and each event
            // is 1 us after the one before, so every event can be matched to its place in `sent`.
            const Event2D e(static_cast<uint16_t>(i % 1280), static_cast<uint16_t>(i % 720),
                            static_cast<int16_t>(i % 2), 1000 + i);
            encoder.setTime(e.timestamp).addEvent(e);
            sent.push_back(e);
        }
        sim.streamEvents(encoder.takeWords());
        ASSERT_TRUE(collected.waitForEvents(sent.size()));
        // Either the file has grown or the recording has failed, so the next piece is sent only
        // after this one was handled.
        ASSERT_TRUE(eventually([&] {
            return std::filesystem::file_size(path) > before || !camera->isRecordingHealthy(DVS_STREAM);
        }));
    }
    EXPECT_FALSE(camera->isRecordingHealthy(DVS_STREAM)) << "the disk filled while the recording ran";
    // The stop reports the write failure with -1, and the failure is still reported after the
    // stop.
    EXPECT_EQ(camera->stopRecording(DVS_STREAM), -1);
    EXPECT_FALSE(camera->isRecordingHealthy(DVS_STREAM));
    // Only the event recording failed; the frame side is unaffected.
    EXPECT_TRUE(camera->isRecordingHealthy(APS_STREAM));
    EXPECT_EQ(logs->count(LOG_ERROR, "Failed to write " + path + ": No space left on device; the recording stops there"),
              1);
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);

    // 256 x 1024 = 262144 bytes, the disk size.
    EXPECT_LE(std::filesystem::file_size(path), 256u * 1024);
    const auto events = readAllEvents(path);
    ASSERT_GT(events.size(), 10000u);
    ASSERT_LT(events.size(), sent.size());
    for (size_t i = 0; i < events.size(); ++i) {
        // Every event in the file matches the sent event at the same index, so the file is an
        // exact prefix of what was sent.
        ASSERT_EQ(events[i], sent[i]) << "the file holds the sensor's words up to where the disk was full: " << i;
    }
}

TEST_F(FusionUsbTest, TheCalibrationStoreIsReadCheckedAndWritten) {
    TempDir dir;
    auto sim = plug();
    auto camera = open();
    ASSERT_NE(camera, nullptr);
    CalibratorParameters calibration;
    // An empty store reads as false.
    EXPECT_FALSE(camera->readCalibrationParam(calibration)) << "an empty store";

    nlohmann::json lacking = nlohmann::json::parse(VALID_CALIBRATION);
    lacking["0"].erase("camera_matrix");
    sim.model->setCalibration(bytesOf(lacking.dump()));
    calibration.camera_serial = "untouched";
    EXPECT_FALSE(camera->readCalibrationParam(calibration));
    EXPECT_EQ(calibration.camera_serial, "untouched");
    // A failed calibration read means a recording writes no calibration file.
    ASSERT_EQ(camera->startRecording(dir.path(), "none", DVS_STREAM), 0);
    ASSERT_EQ(camera->stopRecording(DVS_STREAM), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.json")));

    sim.model->setCalibration(bytesOf("this is not JSON"));
    // Text that is not JSON makes the read throw instead of returning false.
    EXPECT_ANY_THROW(camera->readCalibrationParam(calibration));

    const std::string file = dir.file("calibration.json");
    std::ofstream(file) << VALID_CALIBRATION;
    ASSERT_TRUE(camera->writeCalibrationFile(file));
    EXPECT_EQ(sim.model->calibration(), bytesOf(VALID_CALIBRATION));
    ASSERT_TRUE(camera->readCalibrationParam(calibration));
    EXPECT_EQ(calibration.aps_cols, 3840);
    // A file that does not exist is reported with false.
    EXPECT_FALSE(camera->writeCalibrationFile(dir.file("missing.json")));
}

TEST_F(FusionUsbTest, TheIdentityRegistersHoldTextsOfUpTo64Bytes) {
    auto sim = plug();
    auto camera = open();
    ASSERT_NE(camera, nullptr);
    auto& ondrik = dynamic_cast<OndrikCamera&>(*camera);
    // A 64-byte text fills the register and is read back in full.
    sim.setBoardText(UsbFusionCamera::FIRMWARE_VERSION, std::string(64, 'F'));
    std::string version;
    ASSERT_TRUE(camera->getFirmwareVersion(version));
    EXPECT_EQ(version, std::string(64, 'F'));

    // 63 characters plus the terminating zero written after them make 64 bytes, which is accepted.
    const std::string serial(63, 'S');
    ASSERT_TRUE(ondrik.setSerialNumber(serial));
    std::vector<uint8_t> expected(serial.begin(), serial.end());
    expected.push_back(0);
    EXPECT_EQ(sim.model->boardRegister(UsbFusionCamera::SERIAL_NUMBER), expected);
    EXPECT_TRUE(logs->has(LOG_INFO, "Set Serial number: " + serial));
    std::string read;
    ASSERT_TRUE(ondrik.getSerialNumber(read));
    EXPECT_EQ(read, serial);
    // 64 characters leave no room for the zero, so the call is refused and the register keeps its
    // old bytes.
    EXPECT_FALSE(ondrik.setSerialNumber(std::string(64, 'T')));
    EXPECT_EQ(sim.model->boardRegister(UsbFusionCamera::SERIAL_NUMBER), expected);

    // Once vendor requests stall, every identity read and write fails and each failure is logged.
    sim.model->setVendorRequestsStall(true);
    EXPECT_FALSE(camera->getFirmwareVersion(version));
    EXPECT_TRUE(logs->has(LOG_ERROR, "Failed to get firmware version."));
    EXPECT_FALSE(ondrik.getSerialNumber(read));
    EXPECT_FALSE(ondrik.setSerialNumber("X"));
    EXPECT_TRUE(logs->has(LOG_ERROR, "Failed to set Serial number."));
}

// A reset is a command, not a setting: the file leaves it out, and a file that holds it loads with a
// warning and sends no reset, whatever mode it names.
TEST_F(FusionUsbTest, TheConfigurationFileHoldsTheFrameSensorToolButNotItsResetCommand) {
    TempDir dir;
    auto sim = plug();
    auto camera = open();
    ASSERT_NE(camera, nullptr);
    const std::string path = dir.file("config.json");
    ASSERT_TRUE(camera->exportCameraConfigParams(path));
    const nlohmann::json exported = nlohmann::json::parse(readText(path));
    ASSERT_TRUE(exported.contains("ApsCtrl"));
    EXPECT_FALSE(exported["ApsCtrl"].contains("camera_reset"));
    EXPECT_EQ(exported["ApsCtrl"]["exposure_time"], static_cast<int>(EXPOSURE_US));
    EXPECT_EQ(exported.size(), 8u);

    // A 32-byte pattern stored in the reset register, so any reset write would show as a change.
    const std::vector<uint8_t> untouched(32, 0xA5);
    for (int mode : {0, 1, 2}) {
        sim.model->setBoardRegister(UsbFusionCamera::CAMERA_RESET, untouched);
        const std::string file = dir.file("reset" + std::to_string(mode) + ".json");
        // Each file names a reset mode together with an ordinary setting.
        std::ofstream(file) << R"({"ApsCtrl": {"camera_reset": )" << mode << R"(, "black_level_offset": 60}})";
        logs->clear();
        EXPECT_TRUE(camera->loadCameraConfigParams(file)) << mode;
        EXPECT_TRUE(logs->has(LOG_WARN, "ApsCtrl.camera_reset = " + std::to_string(mode) +
                                            " is a command, not a setting: not sent from a configuration file"));
        EXPECT_EQ(sim.model->boardRegister(UsbFusionCamera::CAMERA_RESET), untouched) << "no reset sent, mode " << mode;
        int black = 0;
        ASSERT_TRUE(camera->getTool(APS_CTRL)->getParam("black_level_offset", black));
        EXPECT_EQ(black, 60) << "the rest of the file is applied";
    }
}

TEST_F(FusionUsbTest, TheExportedConfigurationLoadsBackAndExportsTheSameFile) {
    TempDir dir;
    auto sim = plug();
    sim.setExposure(102); // the board's own default: 65443 us
    auto camera = open();
    ASSERT_NE(camera, nullptr);
    const std::string first = dir.file("first.json");
    const std::string second = dir.file("second.json");
    ASSERT_TRUE(camera->exportCameraConfigParams(first));
    // 66667 - 12 x 102 = 65443, by the formula given at EXPOSURE_US.
    EXPECT_EQ(nlohmann::json::parse(readText(first))["ApsCtrl"]["exposure_time"], 65443);
    EXPECT_TRUE(camera->loadCameraConfigParams(first));
    // Loading the exported exposure converts it back to the same shutter value, 102.
    EXPECT_EQ(sim.boardValue(UsbFusionCamera::APS_SHUTTER), 102u);
    ASSERT_TRUE(camera->exportCameraConfigParams(second));
    // Exporting after the load gives the same text as before, so the load changed nothing the
    // export reports.
    EXPECT_EQ(readText(second), readText(first));
}

TEST_F(FusionUsbTest, AnUnpluggedCameraStopsItselfAndTheNextListingDropsIt) {
    auto sim = plug();
    auto camera = openCollecting();
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    bus->unplug(sim.model);
    // The loss is noticed on the camera's own path; the test waits for its log line.
    ASSERT_TRUE(eventually([&] { return logs->has(LOG_INFO, "Ondrik loss connection."); }));
    EXPECT_FALSE(camera->isConnected());
    // The next listing no longer includes the camera, and opening its serial gives null.
    EXPECT_TRUE(manager->getCameraDescs().empty());
    EXPECT_EQ(manager->openFusionCamera("OND0001"), nullptr);
    // The application's pointer still answers.
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
    // Its loss path may still be closing it: a start fails instead of reaching for the device.
    EXPECT_EQ(camera->start(FUSION_STREAM), -1);

    // Plugged in again: a new object.
    plug();
    auto again = open();
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, camera);
    EXPECT_TRUE(again->isConnected());
}
