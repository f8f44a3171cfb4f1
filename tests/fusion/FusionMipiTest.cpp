// The Ondrik Pro end to end on the simulated MIPI board: V4L2 captures for both streams, I2C buses for the
// registers, sysfs PWM chips. Opening, the fused stream (events, shared blocks, sync signals, frames paired
// with the trigger input as BGR, statistics), the PWM clocks around start and stop, stops, a loss and a
// new open, a refused start, recordings read back, and the camera released on its own threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "MipiBoard.h"
#include "QuelnorDriver/FileReader/Mp4FileReader.h"
#include "QuelnorDriver/FileReader/RawFileReader.h"
#include "QuelnorDriver/camera/OndrikProCamera.h"
#include "VideoTestUtil.h"
#include "cameralab/CameraCollectors.h"
#include "cameralab/SensorRegisters.h"
#include "evt3/Evt3TestEncoder.h"
#include "fusionlab/FusionCollector.h"
#include "fusionlab/FusionTestPeer.h"
#include "fusionlab/Nv12Frames.h"
#include "fusionlab/SixtyHzTriggers.h"
#include "fusionlab/SmallTmpfs.h"
#include "rawfile/TempDir.h"

// <sys/mount.h>, for the small disk, defines a BLOCK_SIZE of its own.
#undef BLOCK_SIZE

using namespace quelnor;
using namespace quelnor::test;
using Peer = quelnor::FusionCameraTestPeer;

namespace {

// Small frames keep the simulated captures cheap: 64 x 32 NV12 is 3072 bytes per buffer.
constexpr int APS_WIDTH = 64;
constexpr int APS_HEIGHT = 32;
// The event capture's buffer is width x height bytes, 1024 x 64 = 65536, set in SetUp.
constexpr int DVS_CAPTURE_WIDTH = 1024;
constexpr int DVS_CAPTURE_HEIGHT = 64;
// Slack for comparing BGR pixels, converted from NV12 by the camera, against greyLevelOf of the
// luma that was pushed.
constexpr int GREY_TOLERANCE = 2;
constexpr const char* EXPOSURE_ERROR = "Get aps exposure time failed.";
// The frame-sensor board's shutter register and the exposure its line count gives.
constexpr uint32_t APS_SHUTTER_ADDRESS = 0x5002;
constexpr uint32_t SHUTTER_LINES = 3479;
constexpr uint64_t EXPOSURE_US = 24919; // 66667 - 12 x 3479

// Passes every device call on to the board and keeps, in order, the PWM enable writes and the V4L2 stream
// switches, so a test sees which came first.
class OrderedIo : public DeviceIo {
public:
    // Wraps the board's DeviceIo; the camera gets this wrapper, so every call it makes passes
    // through here.
    explicit OrderedIo(std::shared_ptr<DeviceIo> board_) : board(std::move(board_)) {}

    // Returns a copy under the lock, because the camera's threads may append while a test reads.
    std::vector<std::string> trace() const {
        std::lock_guard<std::mutex> guard(lock);
        return entries;
    }

    // Only a successful open records its path, so ioctl and write can later name the device or
    // file behind an fd.
    int open(const std::string& path, int flags) override {
        const int fd = board->open(path, flags);
        if (fd >= 0) {
            std::lock_guard<std::mutex> guard(lock);
            paths[fd] = path;
        }
        return fd;
    }
    // The fd's entry is kept after close; a reused fd gets its entry overwritten by the next
    // successful open.
    int close(int fd) override { return board->close(fd); }
    // Only successful STREAMON and STREAMOFF calls are noted, e.g. "streamon <capture path>".
    int ioctl(int fd, unsigned long request, void* argument) override {
        const int result = board->ioctl(fd, request, argument);
        if (result == 0 && (request == VIDIOC_STREAMON || request == VIDIOC_STREAMOFF)) {
            note(std::string(request == VIDIOC_STREAMON ? "streamon " : "streamoff ") + pathOf(fd));
        }
        return result;
    }
    void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) override {
        return board->mmap(address, length, protection, flags, fd, offset);
    }
    int munmap(void* address, size_t length) override { return board->munmap(address, length); }
    int poll(struct pollfd* fds, nfds_t count, int timeoutMs) override { return board->poll(fds, count, timeoutMs); }
    ssize_t read(int fd, void* data, size_t size) override { return board->read(fd, data, size); }
    // A successful write to a path ending in "/enable" is noted with the written text, e.g. "pwm
    // <chip>/pwm0/enable 1". The length test keeps compare within the string, since "/enable" is 7
    // characters.
    ssize_t write(int fd, const void* data, size_t size) override {
        const ssize_t written = board->write(fd, data, size);
        const std::string path = pathOf(fd);
        if (written >= 0 && path.size() > 7 && path.compare(path.size() - 7, 7, "/enable") == 0) {
            note("pwm " + path + " " + std::string(static_cast<const char*>(data), size));
        }
        return written;
    }
    bool exists(const std::string& path) override { return board->exists(path); }
    bool isCharacterDevice(const std::string& path) override { return board->isCharacterDevice(path); }

private:
    // An fd never opened through this wrapper gives an empty path.
    std::string pathOf(int fd) const {
        std::lock_guard<std::mutex> guard(lock);
        auto it = paths.find(fd);
        return it == paths.end() ? std::string() : it->second;
    }
    void note(std::string entry) {
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back(std::move(entry));
    }

    std::shared_ptr<DeviceIo> board;
    // mutable so the const trace and pathOf can lock it too.
    mutable std::mutex lock;
    std::map<int, std::string> paths;
    std::vector<std::string> entries;
};

// The event sensor sets the done flags its tools wait for, as the IMX636 does.
void makeEventSensorResponsive(mipisim::SimI2cRegisterDevice& sensor) {
    const RegisterMap map = sensorRegisterMap(false);
    const std::pair<const char*, const char*> flags[] = {{"roi_win_ctrl", "roi_win_done"},
                                                         {"afk/initialization", "afk_flag_init_done"},
                                                         {"stc/initialization", "stc_flag_init_done"}};
    for (const auto& [reg, field] : flags) {
        sensor.setDoneBits(map[reg].get_address(), map[reg][field].get_mask(), 4);
    }
}

// The Pro's identity; the fused-recording test reads this serial back from the raw file's header.
CameraDescription proDescription() {
    CameraDescription d;
    d.serialNumber = "OndrikPro-MIPI-0";
    d.productName = OndrikProCamera::getProductName();
    d.manufacturer = OndrikProCamera::getManufacturer();
    d.interfaceType = INTERFACE_MIPI;
    return d;
}

// A Pro camera whose last start step refuses.
class RefusingProCamera : public OndrikProCamera {
public:
    using OndrikProCamera::OndrikProCamera;
    // Stops the streams while the derived object still exists, before destruction moves on to the
    // base class.
    ~RefusingProCamera() override { stopStreams(); }

protected:
    bool afterStreamsStarted() override { return false; }
};

// Returns nothing if the file does not load; otherwise it reads in blocks of 65536 until a null or
// empty batch. info, when given, is filled from the file's header.
std::vector<Event2D> readAllEvents(const std::string& path, DvsFileInfo* info = nullptr) {
    RawFileReader reader(path);
    std::vector<Event2D> events;
    if (!reader.loadFile()) {
        return events;
    }
    if (info != nullptr) {
        reader.getFileInfo(*info);
    }
    for (;;) {
        auto batch = reader.getNEvents(65536);
        if (!batch || batch->empty()) {
            return events;
        }
        events.insert(events.end(), batch->begin(), batch->end());
    }
}

std::string readText(const std::string& path) {
    const std::vector<uint8_t> bytes = readFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The simulated MIPI board with small captures, the frame board's shutter set to 3479 lines (24919
// us), and the camera built over an OrderedIo, so the tests see the order of its device calls.
class ProCameraTest : public testing::Test {
protected:
    void SetUp() override {
        logs = std::make_unique<LogCapture>();
        board.config.dvsStream.width = DVS_CAPTURE_WIDTH;
        board.config.dvsStream.height = DVS_CAPTURE_HEIGHT;
        board.config.dvsStream.bufferSize = DVS_CAPTURE_WIDTH * DVS_CAPTURE_HEIGHT;
        board.config.apsStream.width = APS_WIDTH;
        board.config.apsStream.height = APS_HEIGHT;
        board.config.apsStream.bufferSize = APS_WIDTH * APS_HEIGHT * 3 / 2;
        board.frameBoard->pokeValue(APS_SHUTTER_ADDRESS, SHUTTER_LINES, 4);
        makeEventSensorResponsive(*board.sensor);
        io = std::make_shared<OrderedIo>(board.io);
        camera = std::make_shared<OndrikProCamera>(proDescription(), board.config, io);
    }

    // The camera is released first so its threads and callbacks are done before the log capture
    // goes.
    void TearDown() override {
        camera.reset();
        logs.reset();
    }

    // EVT3 words on the event capture, in the camera's byte order.
    void pushEvents(Evt3TestEncoder& encoder) { board.dvs->pushFrame(swappedWordBytes(encoder.takeWords())); }
    void pushFrame(uint8_t luma) { board.aps->pushFrame(greyNv12(APS_WIDTH, APS_HEIGHT, luma)); }

    // Checks channel 0 of both PWM chips; pwmDisabled is not the negation of this, since it needs
    // both channels off, not merely one.
    bool pwmEnabled() const { return board.firstChip->channel(0).enabled && board.secondChip->channel(0).enabled; }
    bool pwmDisabled() const {
        return !board.firstChip->channel(0).enabled && !board.secondChip->channel(0).enabled;
    }

    // Opens through the test peer; each open also forgets the registered callbacks.
    int open() { return Peer::init(*camera); }

    std::unique_ptr<LogCapture> logs;
    MipiBoard board;
    std::shared_ptr<OrderedIo> io;
    // Before the camera: they outlive its callbacks.
    FusionCollector collected;
    StatisticCollector statistics;
    std::shared_ptr<OndrikProCamera> camera;
};

} // namespace

// The open builds the tools without reading calibration or firmware, so neither read error is
// logged. A second open keeps the same eight tools.
TEST_F(ProCameraTest, OpeningBuildsTheEightToolsWithoutReadingAnyIdentity) {
    ASSERT_EQ(open(), 0);
    EXPECT_TRUE(camera->isConnected());
    const auto tools = camera->getAllToolsInfo();
    ASSERT_EQ(tools.size(), 8u);
    EXPECT_EQ(tools.back().name, "ApsCtrl");
    EXPECT_EQ(tools.back().type, APS_CTRL);
    EXPECT_NE(camera->getTool(APS_CTRL), nullptr);
    EXPECT_NE(camera->getTool("TriggerIn"), nullptr);
    EXPECT_EQ(logs->count(LOG_ERROR, "Read calibration data error."), 0);
    EXPECT_EQ(logs->count(LOG_ERROR, "Failed to get firmware version."), 0);
    // A second open changes nothing but the callbacks.
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(camera->getTool(APS_CTRL), camera->getTool(APS_CTRL));
    EXPECT_EQ(camera->getAllToolsInfo().size(), 8u);
}

// Trace: frames 60 and 180 queue before any timing. The edge at 100000 is only counted; the edge
// at 200000 times the first frame (start 174881, end 225720) and the edge at 300000 times the
// second (start 274881, end 325720). The falling edges at 110000 and 210000 reach the sync
// callback.
TEST_F(ProCameraTest, TheFusedStreamDeliversEventsSyncSignalsAndFramesPairedInOrder) {
    ASSERT_EQ(open(), 0);
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    camera->addSharedEventsStreamHandleCallback(collected.sharedCallback());
    camera->addSyncSignalCallback(collected.syncCallback());
    camera->addApsFrameCallback(collected.frameCallback());
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    EXPECT_TRUE(pwmEnabled());
    EXPECT_TRUE(logs->has(LOG_INFO, "Camera event stream start."));

    // Two frames come before any frame timing: they wait.
    pushFrame(60);
    pushFrame(180);
    ASSERT_TRUE(eventually([&] { return Peer::queuedFrames(*camera) == 2; }));

    Evt3TestEncoder encoder;
    encoder.addTrigger(EventTriggerIn(0, 1, 100000)); // only counted
    encoder.addTrigger(EventTriggerIn(0, 0, 110000));
    encoder.setTime(150000).addEvent(Event2D(3, 4, 1, 150000)).addEvent(Event2D(1279, 719, 0, 150000));
    encoder.addTrigger(EventTriggerIn(0, 1, 200000)); // times the first frame
    encoder.addTrigger(EventTriggerIn(0, 0, 210000));
    pushEvents(encoder);
    // The first frame needs only the timing of the edge at 200000, so it can arrive before the
    // second block is pushed.
    ASSERT_TRUE(collected.waitForFrames(1));
    ASSERT_TRUE(collected.waitForSyncs(2));
    ASSERT_TRUE(collected.waitForEvents(2));

    encoder.addTrigger(EventTriggerIn(0, 1, 300000)); // times the second
    pushEvents(encoder);
    ASSERT_TRUE(collected.waitForFrames(2));
    ASSERT_TRUE(collected.waitForSyncs(3));
    // The stop switches both PWM clocks off.
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
    EXPECT_TRUE(pwmDisabled());

    const auto frames = collected.frames();
    ASSERT_EQ(frames.size(), 2u);
    // greyLevelOf gives the BGR level that a grey NV12 frame of that luma converts to.
    const int levels[] = {greyLevelOf(60), greyLevelOf(180)};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(frames[i].width, APS_WIDTH);
        EXPECT_EQ(frames[i].height, APS_HEIGHT);
        // BGR output: 64 x 32 x 3 = 6144 bytes, against the 3072 NV12 bytes pushed.
        EXPECT_EQ(frames[i].bytes, static_cast<uint64_t>(APS_WIDTH * APS_HEIGHT * 3));
        for (uint8_t channel : frames[i].centerPixel) {
            EXPECT_NEAR(channel, levels[i], GREY_TOLERANCE) << "frame " << i;
        }
        // Timed by the rising edges at 200000 and 300000 and the board's exposure.
        const uint64_t edge = 200000 + 100000 * i;
        EXPECT_EQ(frames[i].startTimestamp, edge - 200 - EXPOSURE_US) << "frame " << i;
        EXPECT_EQ(frames[i].endTimestamp, edge + 25720) << "frame " << i;
    }
    EXPECT_EQ(logs->count(LOG_ERROR, EXPOSURE_ERROR), 0);

    const auto syncs = collected.syncs();
    ASSERT_EQ(syncs.size(), 3u);
    EXPECT_EQ(syncs[0], EventTriggerIn(0, 0, 110000));
    EXPECT_EQ(syncs[1], EventTriggerIn(0, 0, 210000));
    // The first frame's exposure-end mark, at the first time decoded at or after 225720.
    EXPECT_EQ(syncs[2].polarity, 1);
    EXPECT_GE(syncs[2].timestamp, 225720u);
    EXPECT_LE(syncs[2].timestamp, 300000u);

    const auto events = collected.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].x, 1279 - 3) << "x is mirrored";
    EXPECT_EQ(events[0].y, 4);
    // x = 1279 mirrors to 1279 - 1279 = 0.
    EXPECT_EQ(events[1].x, 0);
    EXPECT_EQ(collected.sharedEvents().size(), 2u);
}

// Callbacks of every kind that throw on every call, on the camera's event-stream, fusion and
// statistics threads: each is logged once with its text, and the callbacks after them still get
// every event, sync signal and frame.
TEST_F(ProCameraTest, CallbacksThatThrowAreLoggedOnceEachAndTheFusedStreamGoesOn) {
    // The throwing callbacks are added first, so each is id 0 of its kind, which is the number the
    // log lines name; the collectors after them are id 1.
    ASSERT_EQ(open(), 0);
    camera->addEventsStreamHandleCallback([](Event2D*, Event2D*) { throw std::runtime_error("no events"); });
    camera->addSharedEventsStreamHandleCallback(
        [](std::shared_ptr<std::vector<Event2D>>) { throw std::runtime_error("no shared events"); });
    camera->addSyncSignalCallback([](EventTriggerIn) { throw std::runtime_error("no syncs"); });
    camera->addApsFrameCallback([](ApsFrame) { throw std::runtime_error("no frames"); });
    camera->setStatisticInfoCallback([](QnStatisticInfo) { throw std::runtime_error("no statistics"); });
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    camera->addSharedEventsStreamHandleCallback(collected.sharedCallback());
    camera->addSyncSignalCallback(collected.syncCallback());
    camera->addApsFrameCallback(collected.frameCallback());
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);

    // The frames are pushed before any edge, so both wait in the queue until the edges at 200000
    // and 300000 time them.
    pushFrame(60);
    pushFrame(180);
    Evt3TestEncoder encoder;
    encoder.addTrigger(EventTriggerIn(0, 1, 100000)); // only counted
    encoder.setTime(150000).addEvent(Event2D(3, 4, 1, 150000));
    encoder.addTrigger(EventTriggerIn(0, 1, 200000)); // times the first frame
    encoder.addTrigger(EventTriggerIn(0, 0, 210000));
    pushEvents(encoder);
    encoder.setTime(250000).addEvent(Event2D(5, 6, 0, 250000));
    encoder.addTrigger(EventTriggerIn(0, 1, 300000)); // times the second
    encoder.addTrigger(EventTriggerIn(0, 0, 310000));
    pushEvents(encoder);
    ASSERT_TRUE(collected.waitForFrames(2));
    ASSERT_TRUE(collected.waitForEvents(2));
    ASSERT_TRUE(collected.waitForSyncs(3));
    // The statistics callback runs on its own thread and schedule, so the test waits for its log
    // line, instead of expecting it by the time the frames and syncs are in.
    const std::string statistics = "Statistics callback 0 threw an exception: no statistics. The camera goes on; "
                                   "further exceptions of this callback are not logged.";
    ASSERT_TRUE(eventually([&] { return logs->count(LOG_ERROR, statistics) > 0; }));
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);

    EXPECT_EQ(collected.sharedEvents().size(), 2u);
    // Each kind is called more than once (two event blocks, three syncs, two frames), yet each is
    // logged exactly once.
    for (const std::string kind : {"Event callback 0 threw an exception: no events",
                                   "Shared-event callback 0 threw an exception: no shared events",
                                   "Sync-signal callback 0 threw an exception: no syncs",
                                   "Frame callback 0 threw an exception: no frames"}) {
        EXPECT_EQ(logs->count(LOG_ERROR, kind + ". The camera goes on; further exceptions of this callback are not "
                                                "logged."),
                  1)
            << kind;
    }
    EXPECT_EQ(logs->count(LOG_ERROR, statistics), 1);
}

// 500 events 10 us apart from 1000. Each EVT3 word is two bytes, so the expected byte total is
// words.size() x 2.
TEST_F(ProCameraTest, StatisticsReportTheBytesAndEventsDecoded) {
    ASSERT_EQ(open(), 0);
    camera->setStatisticInfoCallback(statistics.callback());
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    Evt3TestEncoder encoder;
    for (uint64_t t = 1000; t < 1000 + 500 * 10; t += 10) {
        encoder.setTime(t).addEvent(Event2D(static_cast<uint16_t>(t % 1280), 7, 1, t));
    }
    const std::vector<uint16_t> words = encoder.takeWords();
    board.dvs->pushFrame(swappedWordBytes(words));
    EXPECT_TRUE(statistics.waitForTotals(words.size() * 2, 500));
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
    EXPECT_EQ(statistics.totalBytes(), words.size() * 2);
    EXPECT_EQ(statistics.totalEvents(), 500u);
}

// A second start while running logs "Camera already started." and answers 0. The stop releases the
// blocked getNextBatch with false and an empty vector, and a second stop answers 0 again.
TEST_F(ProCameraTest, AFullStopReleasesABatchWaiterAndASecondStartSaysSo) {
    ASSERT_EQ(open(), 0);
    camera->setBatchEventsNum(1000);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    EXPECT_EQ(camera->start(FUSION_STREAM), 0);
    EXPECT_TRUE(logs->has(LOG_INFO, "Camera already started."));
    auto waiter = std::async(std::launch::async, [&] {
        std::vector<Event2D> out;
        const bool got = camera->getNextBatch(out);
        return std::make_pair(got, out.size());
    });
    // Waits until the waiter is blocked inside getNextBatch, so the stop is what releases it.
    ASSERT_TRUE(eventually([&] { return Peer::countBatchWaiters(*camera) == 1; }));
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
    const auto [got, size] = waiter.get();
    EXPECT_FALSE(got);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0) << "a stopped camera stops again quietly";
}

// At start, both clocks are first written 0, then the event capture and the frame capture are
// streamed on, then both clocks are written 1. At stop, the clocks go to 0 first, then the frame
// capture stops, then the event capture.
TEST_F(ProCameraTest, OnStopThePwmClocksGoOffBeforeTheStreamsStop) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    // The clocks are configured switched off, both streams start, then the clocks go on.
    const std::string first = "pwm " + board.config.firstPwm.chipPath + "/pwm0/enable ";
    const std::string second = "pwm " + board.config.secondPwm.chipPath + "/pwm0/enable ";
    const std::string dvs = "streamon " + board.config.dvsStream.devicePath;
    const std::string aps = "streamon " + board.config.apsStream.devicePath;
    const auto started = io->trace();
    EXPECT_EQ(started, (std::vector<std::string>{first + "0", second + "0", dvs, aps, first + "1", second + "1"}));

    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);
    const auto all = io->trace();
    // The stop's entries are those after the ones recorded at start.
    const std::vector<std::string> stopped(all.begin() + static_cast<std::ptrdiff_t>(started.size()), all.end());
    EXPECT_EQ(stopped, (std::vector<std::string>{first + "0", second + "0",
                                                 "streamoff " + board.config.apsStream.devicePath,
                                                 "streamoff " + board.config.dvsStream.devicePath}))
        << "the frame sensor stops before the event sensor";
}

// A failed write to the first chip's period fails start at its preparation step, before either
// capture streams.
TEST_F(ProCameraTest, AStartThePwmChipsRefuseLeavesNothingRunning) {
    ASSERT_EQ(open(), 0);
    board.firstChip->failWrites("pwm0/period", EIO);
    EXPECT_EQ(camera->start(FUSION_STREAM), -1);
    EXPECT_TRUE(logs->has(LOG_ERROR, "Failed to prepare fusion camera start."));
    EXPECT_FALSE(board.dvs->streaming());
    EXPECT_FALSE(board.aps->streaming());
}

// Built over board.io directly, since no order of calls is checked here, and opened through the
// peer.
TEST_F(ProCameraTest, AStartWhoseLastStepRefusesStopsWhatItStarted) {
    auto refusing = std::make_shared<RefusingProCamera>(proDescription(), board.config, board.io);
    ASSERT_EQ(Peer::init(*refusing), 0);
    EXPECT_EQ(refusing->start(FUSION_STREAM), -1);
    EXPECT_TRUE(logs->has(LOG_ERROR, "Failed to complete fusion camera start."));
    EXPECT_FALSE(board.dvs->streaming()) << "stopped again";
    EXPECT_FALSE(board.aps->streaming());
    EXPECT_TRUE(pwmDisabled());
}

// Unplugging the event capture and removing its device path is detected by the camera's own
// thread: it logs the loss, disconnects and switches the clocks off. A start is then refused until
// a new open.
TEST_F(ProCameraTest, ALostBoardStopsTheCameraWhichOpensAgainOnceItIsBack) {
    ASSERT_EQ(open(), 0);
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    board.dvs->unplug();
    board.io->removeDevice(board.config.dvsStream.devicePath);
    ASSERT_TRUE(eventually([&] { return logs->has(LOG_INFO, "Ondrik loss connection."); }));
    EXPECT_FALSE(camera->isConnected());
    ASSERT_TRUE(eventually([&] { return pwmDisabled(); }));
    EXPECT_EQ(camera->start(FUSION_STREAM), -1) << "a lost camera is closed";
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);

    // The board is back: a new open builds the camera again.
    board.dvs = std::make_shared<mipisim::SimV4l2Capture>();
    board.io->addDevice(board.config.dvsStream.devicePath, board.dvs);
    ASSERT_EQ(open(), 0);
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    Evt3TestEncoder encoder;
    encoder.setTime(5000).addEvent(Event2D(1, 1, 1, 5000));
    pushEvents(encoder);
    EXPECT_TRUE(collected.waitForEvents(1));
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
}

// An open while the loss path is still closing the camera (held up here by a statistics callback it
// waits for) waits for that close and builds the camera afresh, instead of returning at once with the
// lost camera, which the close then takes apart.
TEST_F(ProCameraTest, AnOpenDuringTheCloseOfALostCameraWaitsForItAndBuildsTheCameraAfresh) {
    // The statistics callback blocks on its first call, so the close that follows the loss waits
    // for the statistics thread and stays in progress while the test opens again.
    ASSERT_EQ(open(), 0);
    std::promise<void> entered;
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    // Touched only by the statistics thread, so no lock guards it.
    bool first = true; // the statistics thread's
    camera->setStatisticInfoCallback([&](QnStatisticInfo) {
        if (std::exchange(first, false)) {
            entered.set_value();
            released.wait();
        }
    });
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    // Waits until the statistics thread is inside the callback, before the device goes away.
    entered.get_future().wait();
    board.dvs->unplug();
    board.io->removeDevice(board.config.dvsStream.devicePath);
    // The loss path has stopped the board and now waits for the statistics thread.
    ASSERT_TRUE(eventually([&] { return pwmDisabled(); }));
    board.dvs = std::make_shared<mipisim::SimV4l2Capture>();
    board.io->addDevice(board.config.dvsStream.devicePath, board.dvs);
    // Let go a little later: an open that does not wait has returned by then.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        letGo.set_value();
    });
    // The open must wait for the close in progress, about 200 ms, and then build the camera again;
    // it answers 0 and the camera is connected.
    const int opened = open();
    releaser.join();
    ASSERT_EQ(opened, 0);
    EXPECT_TRUE(camera->isConnected());
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    Evt3TestEncoder encoder;
    encoder.setTime(5000).addEvent(Event2D(1, 1, 1, 5000));
    pushEvents(encoder);
    EXPECT_TRUE(collected.waitForEvents(1));
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
}

// The luma plane alone is 2048 bytes against the expected 3072, so the frame is logged and
// dropped, and nothing is queued.
TEST_F(ProCameraTest, FramesOfAnotherSizeAreDropped) {
    ASSERT_EQ(open(), 0);
    camera->addApsFrameCallback(collected.frameCallback());
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    board.aps->pushFrame(std::vector<uint8_t>(APS_WIDTH * APS_HEIGHT, 50)); // the luma plane only
    const std::string expected = "Unexpected APS frame size: " + std::to_string(APS_WIDTH * APS_HEIGHT) +
                                 " (expected " + std::to_string(APS_WIDTH * APS_HEIGHT * 3 / 2) + ").";
    EXPECT_TRUE(eventually([&] { return logs->has(LOG_ERROR, expected); }));
    EXPECT_EQ(Peer::queuedFrames(*camera), 0u);
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
}

// The frame-sensor board's registers the configuration holds.
constexpr uint32_t APS_AUTO_GAIN_ADDRESS = 0x5005;
constexpr uint32_t APS_GAIN_ADDRESS = 0x5006;
constexpr uint32_t APS_BLACK_LEVEL_ADDRESS = 0x5004;
// The reset command's register; it is filled with 32 bytes of 0xA5 below, so any write by a load
// would show.
constexpr uint32_t CAMERA_RESET_ADDRESS = 0x6002;

// Export, load and export again. The board's registers are the source: shutter 102 exports as
// 65443 us, gain 120 as 36 dB. Loading writes 102 and 120 back into the zeroed registers and
// leaves the reset region untouched, and the second export equals the first byte for byte.
TEST_F(ProCameraTest, TheExportedConfigurationLoadsBackAndExportsTheSameFile) {
    board.frameBoard->pokeValue(APS_SHUTTER_ADDRESS, 102, 4); // the board's own default: 65443 us
    board.frameBoard->pokeValue(APS_GAIN_ADDRESS, 120, 4);    // 36 dB
    board.frameBoard->pokeValue(APS_BLACK_LEVEL_ADDRESS, 50, 4);
    board.frameBoard->pokeValue(APS_AUTO_GAIN_ADDRESS, 1, 4);
    ASSERT_EQ(open(), 0);
    TempDir dir;
    const std::string first = dir.file("first.json");
    const std::string second = dir.file("second.json");
    ASSERT_TRUE(camera->exportCameraConfigParams(first));
    const auto exported = nlohmann::json::parse(readText(first));
    EXPECT_EQ(exported["ApsCtrl"]["exposure_time"], 65443);
    EXPECT_EQ(exported["ApsCtrl"]["gain"], 36.0);
    EXPECT_EQ(exported["ApsCtrl"]["black_level_offset"], 50);
    EXPECT_EQ(exported["ApsCtrl"]["auto_gain"], true);

    EXPECT_FALSE(exported["ApsCtrl"].contains("camera_reset")) << "a command, not a setting";

    // Loading sets the board again from the file, and sends no reset.
    board.frameBoard->pokeValue(APS_SHUTTER_ADDRESS, 0, 4);
    board.frameBoard->pokeValue(APS_GAIN_ADDRESS, 0, 4);
    const std::vector<uint8_t> untouched(32, 0xA5);
    board.frameBoard->poke(CAMERA_RESET_ADDRESS, untouched);
    EXPECT_TRUE(camera->loadCameraConfigParams(first));
    EXPECT_EQ(board.frameBoard->peekValue(APS_SHUTTER_ADDRESS, 4), 102u);
    EXPECT_EQ(board.frameBoard->peekValue(APS_GAIN_ADDRESS, 4), 120u);
    EXPECT_EQ(board.frameBoard->peek(CAMERA_RESET_ADDRESS, 32), untouched);
    ASSERT_TRUE(camera->exportCameraConfigParams(second));
    EXPECT_EQ(readText(second), readText(first));
}

// A settings file is written whole or not at all: the one saved before stays as it was.
TEST_F(ProCameraTest, AFrameBoardThatDoesNotAnswerFailsTheExportAndLeavesTheSavedFileAsItWas) {
    // A first export succeeds and its file's state is kept. With the block-bus device removed, all
    // six values fail to read; each is logged, the export answers false, and the earlier file
    // stays identical with no stray file beside it.
    ASSERT_EQ(open(), 0);
    TempDir dir;
    const std::string path = dir.file("config.json");
    ASSERT_TRUE(camera->exportCameraConfigParams(path));
    const FileState saved = fileState(path);
    board.blockBus->removeDevice(board.config.blockTarget.slaveAddress);
    logs->clear();
    EXPECT_FALSE(camera->exportCameraConfigParams(path));
    EXPECT_EQ(fileState(path), saved);
    for (const char* name : {"auto_exposure", "auto_gain", "auto_white_balance", "black_level_offset",
                             "exposure_time", "gain"}) {
        EXPECT_TRUE(logs->has(LOG_ERROR, "Cannot read ApsCtrl." + std::string(name) + ", left out of " + path))
            << name;
    }
    EXPECT_TRUE(logs->has(LOG_ERROR, "6 values could not be read, " + path + " is left as it was"));
    EXPECT_EQ(entryNames(dir.path()), std::vector<std::string>{"config.json"}) << "no file beside it";
}

// Every frame's timing: its trigger edge and the exposure read from the frame-sensor board.
class ProFrameTimingTest : public ProCameraTest {
protected:
    // Each frame-timing test starts already open and streaming, with the frame collector
    // registered before start.
    void SetUp() override {
        ProCameraTest::SetUp();
        ASSERT_EQ(open(), 0);
        camera->addApsFrameCallback(collected.frameCallback());
        ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    }

    // Rising edges timing the frames 1 to count (after the edge that is only counted), one period apart.
    static uint64_t edgeOf(size_t frame) { return 100000 + 33333 * static_cast<uint64_t>(frame); }
    // Pushes count + 1 rising edges, frames 0 to count, in one block.
    void pushEdges(size_t count) {
        Evt3TestEncoder encoder;
        for (size_t frame = 0; frame <= count; ++frame) {
            encoder.addTrigger(EventTriggerIn(0, 1, edgeOf(frame)));
        }
        pushEvents(encoder);
    }

    // Every frame seen has the luma and exposure of the frame number given for it.
    void expectFrames(const std::vector<size_t>& numbers, const std::function<uint8_t(size_t)>& lumaOf) {
        ASSERT_TRUE(collected.waitForFrames(numbers.size()));
        const auto frames = collected.frames();
        ASSERT_EQ(frames.size(), numbers.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            const size_t n = numbers[i];
            for (uint8_t channel : frames[i].centerPixel) {
                EXPECT_NEAR(channel, greyLevelOf(lumaOf(n)), GREY_TOLERANCE) << "frame " << n;
            }
            EXPECT_EQ(frames[i].startTimestamp, edgeOf(n) - 200 - EXPOSURE_US) << "frame " << n;
            EXPECT_EQ(frames[i].endTimestamp, edgeOf(n) + 25720) << "frame " << n;
        }
    }
};

// The three timings are queued before any frame. Frame 1, of the wrong size, is lost and the
// timing of edge 1 is discarded with it, so frames 2 and 3 get edges 2 and 3.
TEST_F(ProFrameTimingTest, AFrameOfTheWrongSizeGivesUpItsTimingAndTheNextFramesKeepTheirOwn) {
    pushEdges(3);
    ASSERT_TRUE(eventually([&] { return Peer::timings(*camera).size() == 3; }));
    board.aps->pushFrame(std::vector<uint8_t>(APS_WIDTH * APS_HEIGHT, 50)); // frame 1: the luma plane only
    pushFrame(120);
    pushFrame(200);
    expectFrames({2, 3}, [](size_t n) { return static_cast<uint8_t>(n == 2 ? 120 : 200); });
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
    EXPECT_EQ(Peer::pairingLosses(*camera).lostFrames, 1u);
    EXPECT_EQ(Peer::pairingLosses(*camera).discardedTimings, 1u);
}

// A buffer the capture flags as corrupted counts as lost, like a wrong size: it gives up edge 1's
// timing.
TEST_F(ProFrameTimingTest, AFrameTheDriverMarksBrokenGivesUpItsTimingAndTheNextFramesKeepTheirOwn) {
    pushEdges(3);
    ASSERT_TRUE(eventually([&] { return Peer::timings(*camera).size() == 3; }));
    board.aps->pushCorruptedFrame(greyNv12(APS_WIDTH, APS_HEIGHT, 50)); // frame 1
    pushFrame(120);
    pushFrame(200);
    expectFrames({2, 3}, [](size_t n) { return static_cast<uint8_t>(n == 2 ? 120 : 200); });
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
    EXPECT_EQ(Peer::pairingLosses(*camera).lostFrames, 1u);
    EXPECT_EQ(Peer::pairingLosses(*camera).discardedTimings, 1u);
}

TEST_F(ProFrameTimingTest, AFramePushedOutByTheQueueLimitGivesUpItsTimingAndTheRestKeepTheirOwn) {
    // One frame more than the queue holds: frame 1 is pushed out before any edge comes.
    const size_t count = OndrikCameraBase::FRAME_QUEUE_LIMIT + 1;
    auto lumaOf = [](size_t n) { return static_cast<uint8_t>(20 + 6 * n); };
    for (size_t n = 1; n <= count; ++n) {
        pushFrame(lumaOf(n));
    }
    ASSERT_TRUE(eventually([&] { return Peer::apsFrameCount(*camera) == count; }));
    EXPECT_EQ(Peer::queuedFrames(*camera), OndrikCameraBase::FRAME_QUEUE_LIMIT);
    // The edges come after the frames. Edge 1's timing has no frame left to claim it and is
    // discarded, and the timing queue ends empty.
    pushEdges(count);
    std::vector<size_t> kept;
    for (size_t n = 2; n <= count; ++n) {
        kept.push_back(n);
    }
    expectFrames(kept, lumaOf);
    EXPECT_TRUE(eventually([&] { return Peer::timings(*camera).empty(); })) << "frame 1's timing is discarded";
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
    EXPECT_EQ(Peer::pairingLosses(*camera).droppedFrames, 1u);
    EXPECT_EQ(Peer::pairingLosses(*camera).discardedTimings, 1u);
}

TEST_F(ProFrameTimingTest, TimingsWithoutFramesAreBoundedAndTheirFramesComeUntimed) {
    // Two timings beyond the bound: edges 1 and 2 are pushed out, so the queue starts with edge
    // 3's, ending at edgeOf(3) + 25720.
    const size_t count = OndrikCameraBase::TIMING_QUEUE_LIMIT + 2;
    pushEdges(count);
    ASSERT_TRUE(eventually([&] { return Peer::pairingLosses(*camera).discardedTimings == 2; }));
    EXPECT_EQ(Peer::timings(*camera).size(), OndrikCameraBase::TIMING_QUEUE_LIMIT);
    EXPECT_EQ(Peer::timings(*camera).front().exposureEnd, edgeOf(3) + 25720);
    // Frames 1 and 2 lost their timings to the bound: untimed, never the next ones' times.
    pushFrame(10);
    pushFrame(20);
    pushFrame(30);
    ASSERT_TRUE(collected.waitForFrames(3));
    const auto frames = collected.frames();
    EXPECT_EQ(frames[0].endTimestamp, 0u);
    EXPECT_EQ(frames[0].startTimestamp, 0u);
    EXPECT_EQ(frames[1].endTimestamp, 0u);
    EXPECT_EQ(frames[2].endTimestamp, edgeOf(3) + 25720);
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
    EXPECT_EQ(Peer::pairingLosses(*camera).untimedFrames, 2u);
}

// The Pro starts its frame stream only with the fused one: after stop(APS_STREAM) the way back is a
// fused restart.
TEST_F(ProFrameTimingTest, TheFrameStreamStoppedInAFusedRunQueuesNoTimingsAndARestartPairsAfresh) {
    // One edge after the counted one times frame 60, which must arrive before the frame stream is
    // stopped.
    pushEdges(1);
    pushFrame(60);
    ASSERT_TRUE(collected.waitForFrames(1));

    ASSERT_EQ(camera->stop(APS_STREAM), 0);
    // The trigger input goes on while no frames come: nothing is queued for them.
    Evt3TestEncoder encoder;
    // Rising edges from 166666 on, 33333 apart and below 500000. The event at 520000 follows them,
    // so once it arrives the camera has decoded every edge.
    for (uint64_t t = 166666; t < 500000; t += 33333) {
        encoder.addTrigger(EventTriggerIn(0, 1, t));
    }
    encoder.setTime(520000).addEvent(Event2D(1, 1, 1, 520000));
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    pushEvents(encoder);
    ASSERT_TRUE(collected.waitForEvents(1));
    EXPECT_TRUE(Peer::timings(*camera).empty());
    // The Pro has no stand-alone frame stream, so start(APS_STREAM) is refused.
    EXPECT_EQ(camera->start(APS_STREAM), -1);

    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    // The first edge after the restart ends an exposure begun before it; the next times the first frame.
    encoder.addTrigger(EventTriggerIn(0, 1, 833333));
    encoder.addTrigger(EventTriggerIn(0, 1, 866666));
    pushEvents(encoder);
    ASSERT_TRUE(eventually([&] { return Peer::timings(*camera).size() == 1; }));
    pushFrame(180);
    ASSERT_TRUE(collected.waitForFrames(2));
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);

    const auto frames = collected.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].endTimestamp, edgeOf(1) + 25720);
    EXPECT_NEAR(frames[1].centerPixel[0], greyLevelOf(180), GREY_TOLERANCE);
    EXPECT_EQ(frames[1].startTimestamp, 866666u - 200 - EXPOSURE_US);
    EXPECT_EQ(frames[1].endTimestamp, 866666u + 25720u);
    EXPECT_TRUE(Peer::timings(*camera).empty());
}

// The triggers come from SixtyHzTriggers: each of its MARKS exposure ends must appear once among
// the sync signals, in time order, and each edge's timing is queued.
TEST_F(ProFrameTimingTest, At60HzEveryExposureEndIsMarkedOnceInTimeOrder) {
    camera->addSyncSignalCallback(collected.syncCallback());
    using Triggers = SixtyHzTriggers;
    Evt3TestEncoder encoder;
    Triggers::encode(encoder);
    pushEvents(encoder);
    ASSERT_TRUE(collected.waitForSyncs(Triggers::MARKS));
    ASSERT_TRUE(eventually([&] { return Peer::timings(*camera).size() == Triggers::MARKS; }));
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);

    Triggers::expectMarks(collected.syncs());
}

// Fills the disk of `disk` with a file, so the next write there fails.
void fillDisk(const SmallTmpfs& disk) {
    std::ofstream filler(disk.file("filler"), std::ios::binary);
    const std::vector<char> block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
}

// rfind(start, 0) == 0 tests whether the line begins with start.
bool loggedErrorStartingWith(const LogCapture& log, const std::string& start) {
    for (const LogLine& line : log.lines()) {
        if (line.level == LOG_ERROR && line.text.rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The disk is a 256k tmpfs; the test is skipped if it cannot be mounted. Pieces of 10000 events
// are pushed until the recording turns unhealthy, at most 20 pieces.
TEST_F(ProCameraTest, ARawRecordingWhoseDiskFillsEndsThereAndSaysSoWhileItRuns) {
    SmallTmpfs disk("256k");
    if (!disk.mounted()) {
        GTEST_SKIP() << "needs root to mount a tmpfs";
    }
    ASSERT_EQ(open(), 0);
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    ASSERT_EQ(camera->startRecording(disk.path(), "events", DVS_STREAM), 0);
    ASSERT_TRUE(eventually([&] { return Peer::rawRecordingActive(*camera); }));
    EXPECT_TRUE(camera->isRecordingHealthy(DVS_STREAM));

    // Pieces of about 60 KB, each written (the recorder writes what it holds twice a second) before the
    // next comes, until the disk is full.
    const std::string path = disk.file("events.raw");
    size_t sentEvents = 0;
    Evt3TestEncoder encoder;
    for (int piece = 0; piece < 20 && camera->isRecordingHealthy(DVS_STREAM); ++piece) {
        // The size before each piece; the wait below ends once the file grows or the recording
        // reports itself unhealthy.
        const uintmax_t before = std::filesystem::file_size(path);
        for (int i = 0; i < 10000; ++i, ++sentEvents) {
            // Timestamps run without gaps from 1000, so any hole in the recorded file shows as a
            // timestamp out of step.
            const uint64_t t = 1000 + sentEvents;
            encoder.setTime(t).addEvent(Event2D(static_cast<uint16_t>(i % 1280), static_cast<uint16_t>(i % 720), 1, t));
        }
        pushEvents(encoder);
        ASSERT_TRUE(eventually([&] {
            return std::filesystem::file_size(path) > before || !camera->isRecordingHealthy(DVS_STREAM);
        }));
    }
    ASSERT_TRUE(collected.waitForEvents(sentEvents));
    // The order the recorder keeps at a failure: it takes no more data, then logs the failure, and only
    // then says it is unhealthy. So once it says so, the rest is done.
    ASSERT_FALSE(camera->isRecordingHealthy(DVS_STREAM));
    EXPECT_FALSE(Peer::rawRecordingActive(*camera)) << "the recording takes no more data";
    EXPECT_EQ(logs->count(LOG_ERROR, "Failed to write " + path + ": No space left on device; the recording stops there"),
              1);
    // The failed recording makes its stop answer -1, while the camera itself stops cleanly.
    EXPECT_EQ(camera->stopRecording(DVS_STREAM), -1);
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);

    const std::vector<Event2D> recorded = readAllEvents(path);
    // Some pieces made it to disk but not all: more than 1000 events and fewer than were sent.
    ASSERT_GT(recorded.size(), 1000u);
    ASSERT_LT(recorded.size(), sentEvents);
    for (size_t i = 0; i < recorded.size(); ++i) {
        ASSERT_EQ(recorded[i].timestamp, 1000 + i) << "no hole in the file";
    }

    // The next recording starts healthy.
    std::filesystem::remove(path);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    ASSERT_EQ(camera->startRecording(disk.path(), "again", DVS_STREAM), 0);
    EXPECT_TRUE(camera->isRecordingHealthy(DVS_STREAM));
    EXPECT_EQ(camera->stopRecording(DVS_STREAM), 0);
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
}

// The disk is filled after the recording has started, so only the frames' writes meet the full
// disk. Eleven edges time ten frames, the first edge being only counted.
TEST_F(ProCameraTest, AnMp4RecordingOnAFullDiskIsReportedByTheStop) {
    SmallTmpfs disk("256k");
    if (!disk.mounted()) {
        GTEST_SKIP() << "needs root to mount a tmpfs";
    }
    ASSERT_EQ(open(), 0);
    camera->addApsFrameCallback(collected.frameCallback());
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    ASSERT_EQ(camera->startRecording(disk.path(), "frames", APS_STREAM), 0);
    fillDisk(disk); // after the file's header
    // Noise encodes to more than the last page of the file holds.
    constexpr int FRAMES = 10;
    Evt3TestEncoder encoder;
    for (int i = 0; i <= FRAMES; ++i) {
        encoder.addTrigger(EventTriggerIn(0, 1, 100000 + 33333 * static_cast<uint64_t>(i)));
    }
    pushEvents(encoder);
    ASSERT_TRUE(eventually([&] { return Peer::timings(*camera).size() == FRAMES; }));
    // A fixed seed makes the noise the same on every run; noise keeps the encoded frames too large
    // to fit in the file's last page.
    std::minstd_rand noise(17);
    for (int i = 0; i < FRAMES; ++i) {
        std::vector<uint8_t> frame = greyNv12(APS_WIDTH, APS_HEIGHT, 0);
        for (uint8_t& byte : frame) {
            byte = static_cast<uint8_t>(noise());
        }
        board.aps->pushFrame(std::move(frame));
    }
    ASSERT_TRUE(collected.waitForFrames(FRAMES));
    // Only the frame recording fails: APS and FUSION report unhealthy, while the event recording
    // stays healthy.
    EXPECT_EQ(camera->stopRecording(APS_STREAM), -1);
    EXPECT_FALSE(camera->isRecordingHealthy(APS_STREAM));
    EXPECT_FALSE(camera->isRecordingHealthy(FUSION_STREAM));
    EXPECT_TRUE(camera->isRecordingHealthy(DVS_STREAM));
    EXPECT_TRUE(loggedErrorStartingWith(*logs, "APS recording " + disk.file("frames.mp4") + " ended: "));
    EXPECT_EQ(camera->stop(FUSION_STREAM), 0);
}

// A frame limit of 4 and 20 frames. Frame 0 is written and frame 1 is held by the stalled encoder;
// of frames 2 to 19, four wait and 20 - 2 - 4 = 14 are dropped.
TEST_F(ProCameraTest, AStalledEncoderHoldsNoMoreThanTheFrameLimitAndTheDroppedFramesAreCounted) {
    TempDir dir;
    ASSERT_EQ(open(), 0);
    constexpr size_t LIMIT = 4;
    constexpr size_t FRAMES = 20;
    Peer::setRecordLimits(*camera, DvsFileRecorder::DEFAULT_QUEUE_LIMIT_BYTES, LIMIT);
    ASSERT_EQ(camera->startRecording(dir.path(), "slow", APS_STREAM), 0);
    // Frame i has luma 10 + 10i and time 1000000 + 33333i; in the file, times count from frame
    // 0's.
    auto frame = [&](size_t i) {
        Peer::recordFrame(*camera, greyNv12(APS_WIDTH, APS_HEIGHT, static_cast<uint8_t>(10 + 10 * i)),
                          1000000 + 33333 * i);
    };
    // The first frame shows the writer past its start: it takes frames as they come.
    frame(0);
    ASSERT_TRUE(eventually([&] { return Peer::mp4QueuedFrames(*camera) == 0; }));
    {
        // The stall lasts until this guard leaves the block, after which the kept frames are
        // encoded.
        auto stalled = Peer::holdEncoder(*camera);
        // The writer takes the second frame and then waits for the encoder.
        frame(1);
        ASSERT_TRUE(eventually([&] { return Peer::mp4QueuedFrames(*camera) == 0; }));
        for (size_t i = 2; i < FRAMES; ++i) {
            frame(i);
            ASSERT_LE(Peer::mp4QueuedFrames(*camera), LIMIT) << "frame " << i;
        }
        EXPECT_EQ(Peer::mp4DroppedFrames(*camera), FRAMES - 2 - LIMIT);
        EXPECT_TRUE(logs->has(LOG_WARN, "APS recording fell behind: frames dropped: 1"));
    }
    EXPECT_EQ(camera->stopRecording(APS_STREAM), 0) << "the frames kept make a whole file";
    EXPECT_TRUE(camera->isRecordingHealthy(APS_STREAM));
    const std::string mp4 = dir.file("slow.mp4");
    // The file holds frames 0 to 5: six frames, at 0 up to 5 x 33333 = 166665.
    EXPECT_EQ(videotest::probeVideoStream(mp4)["nb_read_frames"], std::to_string(LIMIT + 2));
    // The first two frames and the first LIMIT after them, at their own times.
    EXPECT_EQ(videotest::probeFrameTimes(mp4), (std::vector<uint64_t>{0, 33333, 66666, 99999, 133332, 166665}));
}

// A FIFO that nobody reads acts as a disk that stops taking data. Opening the read end without
// blocking first lets the writer's open of the FIFO succeed instead of blocking.
TEST_F(ProCameraTest, AStalledRawWriterEndsTheRecordingAtTheByteLimitWithAFileThatHasNoHole) {
    TempDir dir;
    ASSERT_EQ(open(), 0);
    // The raw file is a pipe that nobody reads yet: a disk that stops taking data.
    const std::string path = dir.file("slow.raw");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Should the test end early, the writer's next write fails (instead of blocking the camera's stop).
    ::signal(SIGPIPE, SIG_IGN);
    bool readerOpen = true;
    // A scope guard: the deleter closes the read end if an ASSERT ends the test before the
    // explicit close below.
    std::shared_ptr<void> closeReader(nullptr, [&](void*) {
        if (readerOpen) {
            ::close(reader);
        }
    });
    // BLOCK_SIZE + 1 bytes, so each buffer completes one block for the writer; the byte limit is
    // four such buffers.
    constexpr size_t BUFFER = DvsFileRecorder::BLOCK_SIZE + 1; // every buffer hands one block over
    constexpr size_t LIMIT = 4 * BUFFER;
    Peer::setRecordLimits(*camera, LIMIT, OndrikCameraBase::MP4_QUEUE_LIMIT_FRAMES);
    ASSERT_EQ(camera->startRecording(dir.path(), "slow", DVS_STREAM), 0);
    ASSERT_TRUE(eventually([&] { return Peer::rawRecordingActive(*camera); }));

    std::vector<uint8_t> fed;
    size_t buffers = 0;
    auto feed = [&] {
        std::vector<uint8_t> bytes(BUFFER);
        for (size_t i = 0; i < BUFFER; ++i) {
            // The pattern shifts with each buffer, so a skipped or reordered buffer breaks the
            // comparison with fed at the end.
            bytes[i] = static_cast<uint8_t>((buffers * 7 + i) % 251);
        }
        ++buffers;
        fed.insert(fed.end(), bytes.begin(), bytes.end());
        Peer::recordRaw(*camera, std::move(bytes));
    };
    // The writer takes the first block and gets stuck in it once the pipe is full (it holds 16 pages).
    constexpr size_t fitting = 1;
    feed();
    // The first buffer is taken by the writer before the loop starts, so everything pending after
    // it counts against the limit.
    ASSERT_TRUE(eventually([&] { return Peer::rawPendingBytes(*camera) == 0; }));
    while (buffers < 1000 && camera->isRecordingHealthy(DVS_STREAM)) {
        feed();
        ASSERT_LE(Peer::rawPendingBytes(*camera), LIMIT) << "buffer " << buffers;
    }
    ASSERT_FALSE(camera->isRecordingHealthy(DVS_STREAM));
    EXPECT_FALSE(Peer::rawRecordingActive(*camera));
    // The buffer that crosses the limit is counted too: LIMIT + BUFFER bytes behind, against the
    // limit of LIMIT.
    EXPECT_TRUE(logs->has(LOG_ERROR, "Recording " + path + ": the writer fell behind the stream by " +
                                         std::to_string(LIMIT + BUFFER) + " bytes (limit " + std::to_string(LIMIT) +
                                         "); the recording stops there"));

    // Read while the stop waits for the writer.
    auto drained = std::async(std::launch::async, [reader] {
        std::vector<uint8_t> all;
        std::vector<uint8_t> block(65536);
        for (;;) {
            const ssize_t got = ::read(reader, block.data(), block.size());
            if (got > 0) {
                all.insert(all.end(), block.begin(), block.begin() + got);
            } else if (got == 0) {
                return all; // the writer closed the file
            } else if (errno != EAGAIN && errno != EINTR) {
                return all;
            } else {
                struct pollfd ready = {reader, POLLIN, 0};
                ::poll(&ready, 1, 100);
            }
        }
    });
    EXPECT_EQ(camera->stopRecording(DVS_STREAM), -1);
    const std::vector<uint8_t> file = drained.get();
    ::close(reader);
    readerOpen = false;
    const std::string text(file.begin(), file.end());
    const size_t headerEnd = text.find("% end\n");
    ASSERT_NE(headerEnd, std::string::npos);
    // Skips the header through its 6-character "% end\n" line; what follows is the recorded data.
    const std::vector<uint8_t> data(file.begin() + static_cast<std::ptrdiff_t>(headerEnd + 6), file.end());
    EXPECT_GE(data.size(), fitting * BUFFER);
    // The data must be whole buffers and a prefix of what was fed: nothing skipped and nothing
    // partial.
    EXPECT_EQ(data.size() % BUFFER, 0u) << "whole blocks only";
    EXPECT_LT(data.size(), fed.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), fed.begin())) << "what was written is the data from the start";
}

// The edge at 10000 is only counted, and the event at 20000 arrives before the recording starts. A
// second recording while one runs is refused with "Do not save again while saving.".
TEST_F(ProCameraTest, AFusedRecordingHoldsTheEventsFromTheFirstFrameOnAndEveryPairedFrame) {
    TempDir dir;
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    Evt3TestEncoder encoder;
    encoder.addTrigger(EventTriggerIn(0, 1, 10000)); // only counted
    encoder.setTime(20000).addEvent(Event2D(10, 10, 1, 20000));
    pushEvents(encoder);
    ASSERT_EQ(camera->startRecording(dir.path(), "rec", FUSION_STREAM), 0);
    EXPECT_EQ(camera->startRecording(dir.path(), "rec", DVS_STREAM), -1);
    EXPECT_TRUE(logs->has(LOG_INFO, "Do not save again while saving."));

    // Three frames, timed by three rising edges; events around them.
    for (int i = 0; i < 3; ++i) {
        pushFrame(static_cast<uint8_t>(40 + 60 * i));
    }
    // Each edge (100000, 133333, 166666) times one frame, and an event 10 us after each falls in
    // the recording.
    for (int i = 0; i < 3; ++i) {
        const uint64_t t = 100000 + 33333 * static_cast<uint64_t>(i);
        encoder.addTrigger(EventTriggerIn(0, 1, t));
        encoder.setTime(t + 10).addEvent(Event2D(static_cast<uint16_t>(100 + i), 20, 1, t + 10));
        pushEvents(encoder);
    }
    // All three frames taken and paired. Empty queues alone hold before anything arrived; a frame paired
    // later than the stop below would not be recorded.
    ASSERT_TRUE(eventually([&] {
        return Peer::apsFrameCount(*camera) == 3 && Peer::queuedFrames(*camera) == 0 && Peer::timings(*camera).empty();
    }));
    const auto losses = Peer::pairingLosses(*camera);
    // Every frame was paired with its own edge: no dropped, lost or untimed frame, and no
    // discarded timing.
    EXPECT_EQ(losses.droppedFrames + losses.lostFrames + losses.untimedFrames + losses.discardedTimings, 0u);
    ASSERT_TRUE(eventually([&] { return Peer::rawRecordingActive(*camera); }));
    encoder.setTime(300000).addEvent(Event2D(500, 30, 0, 300000));
    pushEvents(encoder);
    // Stopping the camera ends both recordings, complete on return.
    ASSERT_EQ(camera->stop(FUSION_STREAM), 0);

    const std::string raw = dir.file("rec.raw");
    const std::string text = readText(raw);
    // The first frame's exposure ends 25720 us after its edge at 100000.
    EXPECT_EQ(text.rfind("% aps_start_timestamp 125720\n% camera_integrator_name Quelnor\n", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("rec.json"))) << "no calibration was read";
    DvsFileInfo info;
    const std::vector<Event2D> recorded = readAllEvents(raw, &info);
    EXPECT_EQ(info.serialNumber, "OndrikPro-MIPI-0");
    EXPECT_EQ(info.apsStartTimestamp, 125720u);
    EXPECT_EQ(info.width, 1280);
    EXPECT_EQ(info.height, 720);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back().timestamp, 300000u);
    EXPECT_EQ(recorded.back().x, 500) << "the file holds the sensor's words; only the camera mirrors x";
    // The recording starts at the first recorded frame, so the event at 20000 is not in the file.
    for (const Event2D& e : recorded) {
        EXPECT_GT(e.timestamp, 20000u) << "events before the first recorded frame are not in the file";
    }

    const std::string mp4 = dir.file("rec.mp4");
    const auto stream = videotest::probeVideoStream(mp4);
    EXPECT_EQ(stream["codec_name"], "h264");
    EXPECT_EQ(stream["width"], APS_WIDTH);
    EXPECT_EQ(stream["height"], APS_HEIGHT);
    EXPECT_EQ(stream["nb_read_frames"], "3");
    // Timed by their exposure ends, one trigger period apart.
    EXPECT_EQ(videotest::probeFrameTimes(mp4), (std::vector<uint64_t>{0, 33333, 66666}));
    Mp4FileReader reader(mp4);
    ASSERT_TRUE(reader.loadFile());
    ApsFrame frame(APS_WIDTH, APS_HEIGHT);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reader.getNextFrame(frame));
        // The centre BGR pixel: (16 x 64 + 32) x 3 = 3168.
        const size_t center = (APS_HEIGHT / 2 * APS_WIDTH + APS_WIDTH / 2) * 3;
        EXPECT_NEAR(frame.data()[center], greyLevelOf(static_cast<uint8_t>(40 + 60 * i)), 4) << "frame " << i;
    }
}

// Releasing the running camera switches both clocks off and stops both captures before the reset
// returns.
TEST_F(ProCameraTest, ReleasingTheCameraWhileItRunsSwitchesTheClocksOff) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(camera->start(FUSION_STREAM), 0);
    ASSERT_TRUE(pwmEnabled());
    camera.reset();
    EXPECT_TRUE(pwmDisabled());
    EXPECT_FALSE(board.dvs->streaming());
    EXPECT_FALSE(board.aps->streaming());
}

// The callback holds the last owner, so the camera is destroyed on one of its own threads: the
// event thread in the first case, the frame thread in the second.
TEST_F(ProCameraTest, TheLastPointerDroppedInsideCallbacksReleasesTheCameraOnItsOwnThreads) {
    struct Case {
        const char* name;
        bool inFrameCallback;
    };
    for (const Case& c : {Case{"event callback", false}, Case{"frame callback", true}}) {
        SCOPED_TRACE(c.name);
        camera = std::make_shared<OndrikProCamera>(proDescription(), board.config, io);
        ASSERT_EQ(open(), 0);
        std::promise<void> released;
        // A shared pointer to the camera's pointer: every copy of the callback reaches the same
        // owner, and resetting it drops the camera.
        auto holder = std::make_shared<std::shared_ptr<OndrikProCamera>>(camera);
        std::once_flag once;
        // call_once because the callback can run several times and from the camera's thread; only
        // the first call releases the camera and sets the promise.
        auto drop = [holder, &released, &once] {
            std::call_once(once, [&] {
                holder->reset();
                released.set_value();
            });
        };
        if (c.inFrameCallback) {
            camera->addApsFrameCallback([drop](ApsFrame) { drop(); });
        } else {
            camera->addEventsStreamHandleCallback([drop](Event2D*, Event2D*) { drop(); });
        }
        ASSERT_EQ(camera->start(FUSION_STREAM), 0);
        std::weak_ptr<OndrikProCamera> watch = camera;
        // Drops the test's own reference, so the holder inside the callback is the only owner
        // left.
        camera.reset();
        Evt3TestEncoder encoder;
        // The first rising edge is only counted and the second times the pushed frame, so the
        // frame callback also fires; the event reaches the event callback.
        encoder.addTrigger(EventTriggerIn(0, 1, 1000));
        encoder.addTrigger(EventTriggerIn(0, 1, 2000));
        encoder.setTime(3000).addEvent(Event2D(1, 1, 1, 3000));
        pushFrame(90);
        pushEvents(encoder);
        ASSERT_EQ(released.get_future().wait_for(CAMERA_PATIENCE), std::future_status::ready);
        EXPECT_TRUE(eventually([&] { return watch.expired(); }));
        EXPECT_TRUE(eventually([&] { return pwmDisabled() && !board.dvs->streaming() && !board.aps->streaming(); }));
    }
}
