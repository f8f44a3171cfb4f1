// Event cameras end to end over Ethernet: simulated cameras in network namespaces, found by the
// manager's broadcast discovery on the lab's adapter and reached over real sockets, with nothing of
// our own in between. Needs root (skipped otherwise). Every lab's namespace and interface names carry
// the process id, so runs beside other tests do not meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "QuelnorDriver/camera/DvsCameraManager.h"
#include "QuelnorDriver/camera/QuelnorTolvane.h"
#include "QuelnorHal/interface/EthInterface.h"
#include "cameralab/CameraCollectors.h"
#include "cameralab/CameraTestPeer.h"
#include "cameralab/EthCameraLab.h"
#include "cameralab/RecordingReadBack.h"
#include "cameralab/SensorRegisters.h"
#include "childprocess/ChildProcess.h"
#include "ethsim/SimulatedExchangeClock.h"
#include "evt3/Evt3RawFile.h"
#include "evt3/Evt3ReferenceDecoder.h"
#include "rawfile/SyntheticRecording.h"
#include "rawfile/TempDir.h"
#include "sensortrace/RegisterTrace.h"
#include "sensortrace/SensorScripts.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

constexpr const char* LOSS_MESSAGE = "Loss connection to the camera, camera loop thread exited.";
constexpr const char* SERIAL = "QNETH0001";
// The connection sequence's registers of the Ethernet protocol, not the sensor's, and the read that
// identifies the camera before it.
const std::vector<uint32_t> CONNECTION_REGISTERS = {
    EthInterface::CONTROL_OWNER_REGISTER, EthInterface::STREAM_PORT_REGISTER, EthInterface::HOST_PORT_REGISTER,
    EthInterface::STREAM_ENABLE_REGISTER, EthCameraProtocol::SENSOR_ID_REGISTER};

SyntheticStream syntheticStream(size_t items, uint64_t seed, uint64_t startTime = 1000) {
    SyntheticOptions options;
    options.seed = seed;
    options.items = items;
    options.startTime = startTime;
    options.triggerEvery = 1000;
    return makeSyntheticStream(options);
}

class EthCameraTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string why = EthCameraLab::unavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        // Made before any camera thread and dropped after the last: its sink must not change while
        // they log.
        logs = std::make_unique<LogCapture>();
        lab = std::make_unique<EthCameraLab>();
    }

    void TearDown() override {
        cameras.clear();
        manager.reset();
        inside.reset();
        lab.reset();
        logs.reset();
    }

    // Enters the host's namespace and makes the manager there.
    void enterHost() {
        inside = std::make_unique<NetnsLab::Inside>(lab->enterHost());
        manager = std::make_unique<DvsCameraManager>();
    }

    // Scans until the camera is listed: on a loaded machine its answer can miss one scan's window.
    bool listed(const std::string& serial) {
        return eventually([&] {
            for (const auto& d : manager->getCameraDescs()) {
                if (d.serialNumber == serial) {
                    return true;
                }
            }
            return false;
        });
    }

    std::shared_ptr<DvsCamera> open(const std::string& serial) {
        (void)listed(serial);
        auto camera = manager->openCamera(serial);
        if (camera) {
            cameras.push_back(camera);
        }
        return camera;
    }

    // The cameras' register exchanges run in simulated time: an exchange fails only where the camera's
    // answer was lost, not where the machine ran the camera's thread late. Made before the cameras.
    SimulatedExchangeClock clock;
    std::unique_ptr<LogCapture> logs;
    // Before the cameras: they outlive their callbacks.
    EventCollector collected;
    StatisticCollector statistics;
    std::unique_ptr<EthCameraLab> lab;
    std::unique_ptr<NetnsLab::Inside> inside;
    std::unique_ptr<DvsCameraManager> manager;
    std::vector<std::shared_ptr<DvsCamera>> cameras;
};

} // namespace

TEST_F(EthCameraTest, TheManagerFindsOpensStreamsAndRecordsAnEthernetCamera) {
    const OpenTrace& expected = referenceOpenTrace(false);
    EthCameraSim& sim = lab->addCamera(SERIAL);
    enterHost();

    // Listed with the description discovery gives, as a Tolvane.
    std::vector<CameraDescription> descriptions;
    ASSERT_TRUE(eventually([&] {
        descriptions = manager->getCameraDescs();
        return !descriptions.empty();
    }));
    ASSERT_EQ(descriptions.size(), 1u);
    const CameraDescription& d = descriptions[0];
    EXPECT_EQ(d.serialNumber, SERIAL);
    EXPECT_EQ(d.productName, "Tolvane");
    EXPECT_EQ(d.manufacturer, "Quelnor");
    EXPECT_EQ(d.interfaceType, INTERFACE_ETH);
    EXPECT_EQ(d.ipAddresses[0], "192.0.2.11");
    EXPECT_EQ(d.ipAddresses[1], EthCameraLab::HOST_ADDRESS);
    EXPECT_EQ(d.ipAddresses[2], EthCameraLab::MASK);
    EXPECT_EQ(d.ipAddresses[3], EthCameraLab::GATEWAY);
    EXPECT_EQ(d.firmwareVersion, "1.0.0-sim");

    // Opening: the sensor's sequences, then the tools, in the simulator's register log.
    sim.registers().clearLog();
    auto camera = manager->openCamera(SERIAL);
    ASSERT_NE(camera, nullptr);
    cameras.push_back(camera);
    EXPECT_NE(std::dynamic_pointer_cast<QuelnorTolvane>(camera), nullptr);
    // The camera is identified by a read before anything is written to it.
    ASSERT_FALSE(sim.registers().log().empty());
    EXPECT_EQ(toString(sim.registers().log().front()), "read 0x14 = 0xA0401806");
    const std::vector<Access> log = withoutAddresses(sim.registers().log(), CONNECTION_REGISTERS);
    ASSERT_GE(log.size(), expected.sensorInit.size());
    const std::vector<Access> sensorPart(log.begin(), log.begin() + static_cast<long>(expected.sensorInit.size()));
    EXPECT_EQ(matchTrace(sensorPart,
                         parseTraces({IMX6X6_STOP_SEQUENCE_SCRIPT, IMX6X6_INIT_SEQUENCE_1_SCRIPT,
                                      IMX6X6_INIT_SEQUENCE_2_SCRIPT, IMX6X6_BIAS_SEQUENCE_SCRIPT,
                                      IMX636_SETUP_SCRIPT}),
                         sensorRegisterMap(false)),
              "");
    EXPECT_TRUE(log == expected.all());

    // Streaming: callbacks, the first count batch and the statistics.
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    camera->addTriggerInCallback(collected.triggerCallback());
    camera->setStatisticInfoCallback(statistics.callback());
    camera->setBatchEventsNum(131072);
    ASSERT_EQ(camera->start(), 0);
    EXPECT_TRUE(sim.streamOn()) << "start switches the camera's stream on";
    auto batch = std::async(std::launch::async, [&] {
        std::vector<Event2D> out;
        const bool got = camera->getNextBatch(out);
        return std::make_pair(got, out);
    });
    ASSERT_TRUE(eventually([&] { return DvsCameraPrivateTestPeer::countBatchWaiters(*camera) == 1; }));
    // Room for one whole batch and not a second: only the newest batch handed over is kept, so with
    // more the waiter could be handed a later batch when it is slow to wake.
    const SyntheticStream first = syntheticStream(30000, 21);
    ASSERT_GT(first.events.size(), 131072u);
    ASSERT_LT(first.events.size(), 2 * 131072u);
    sim.setStreamWords(first.words);
    ASSERT_TRUE(eventually([&] { return sim.streamStats().sourceDone; }));
    ASSERT_EQ(sim.expectedDelivery(), first.bytes()) << "the simulator sent the whole stream";
    ASSERT_TRUE(collected.waitForEvents(first.events.size()));
    ASSERT_TRUE(statistics.waitForTotals(first.bytes().size(), first.events.size()));
    EXPECT_TRUE(collected.takeEvents() == first.events);
    EXPECT_EQ(collected.takeTriggers().size(), first.triggers.size());
    EXPECT_EQ(statistics.totalBytes(), first.bytes().size());
    EXPECT_EQ(statistics.totalEvents(), first.events.size());
    const auto [got, events] = batch.get();
    EXPECT_TRUE(got);
    ASSERT_EQ(events.size(), 131072u);
    EXPECT_TRUE(std::equal(events.begin(), events.end(), first.events.begin()));

    // Recording while streaming, stopped once everything sent was decoded: a stop drops what is still
    // queued (counted as dropped), so waiting for the events is what makes the file whole.
    TempDir dir;
    const std::string path = dir.file("eth.raw");
    ASSERT_EQ(camera->startRecording(path), 0);
    const SyntheticStream second = syntheticStream(150000, 22, first.events.back().timestamp + 1000);
    sim.setStreamWords(second.words);
    ASSERT_TRUE(eventually([&] { return sim.streamStats().sourceDone; }));
    std::vector<uint8_t> sent = first.bytes();
    const std::vector<uint8_t> secondBytes = second.bytes();
    sent.insert(sent.end(), secondBytes.begin(), secondBytes.end());
    ASSERT_EQ(sim.expectedDelivery(), sent);
    ASSERT_TRUE(collected.waitForEvents(first.events.size() + second.events.size()));
    ASSERT_EQ(camera->stop(), 0);
    EXPECT_EQ(camera->getStreamLossInfo().droppedBuffers, 0u);
    ASSERT_EQ(camera->stopRecording(), 0);
    const auto all = collected.takeEvents();
    ASSERT_EQ(all.size(), first.events.size() + second.events.size());
    EXPECT_TRUE(std::equal(second.events.begin(), second.events.end(), all.begin() + static_cast<long>(first.events.size())));
    const auto read = readAllEvents(path);
    EXPECT_EQ(read.size(), second.events.size());
    EXPECT_TRUE(read == second.events);
}

// A known recording with 1 % of its stream packets dropped: the camera delivers only events it sent,
// in order and never back in time, tells how many packets it lost, and its statistics add up to the
// bytes received.
TEST_F(EthCameraTest, AStreamThatChecksItselfArrivesWholeWithItsOwnTimes) {
    const SelfCheckingStream::Config config{1280, 720, 0, 1, SelfCheckingStream::Shape::Sparse, 0};
    auto source = std::make_shared<SelfCheckingStream>(config);
    SelfCheckingCollector checked(config);
    EthCameraSim& sim = lab->addCamera(SERIAL);
    sim.setStreamRate(5e6);
    sim.setStreamGenerator([source](uint8_t* out, size_t max) { return source->read(out, max); });
    enterHost();
    auto camera = open(SERIAL);
    ASSERT_NE(camera, nullptr);
    camera->addEventsStreamHandleCallback(checked.eventsCallback());
    ASSERT_EQ(camera->start(), 0);
    ASSERT_TRUE(checked.waitForDelivered(500'000));
    ASSERT_EQ(camera->stop(), 0);

    const SelfCheckingChecker result = checked.snapshot();
    EXPECT_TRUE(result.clean()) << result.firstError();
    EXPECT_EQ(result.missed(), 0u);
    EXPECT_EQ(result.firstTime(), config.start);
    EXPECT_EQ(camera->getStreamLossInfo().lostPackets, 0u);
}

TEST_F(EthCameraTest, UnderPacketLossOnlyEventsTheCameraSentAreDeliveredAndTheLossIsReported) {
    const std::string path = std::string(QUELNOR_TEST_DATA_DIR) + "/evt3/ecpy_test_events_1_640x480.raw";
    const Evt3RawFile file = loadEvt3RawFile(path);
    const Evt3ReferenceResult whole = referenceDecode(file.words(), 1280, 720);
    const uint32_t packets = static_cast<uint32_t>((file.data.size() + 1399) / 1400);
    StreamFaults faults;
    std::mt19937 rng(1616);
    for (uint32_t id = 2; id < packets; ++id) {
        if (rng() % 100 == 0) {
            faults.lost.insert(id);
        }
    }
    ASSERT_GE(faults.lost.size(), 3u);

    EthCameraSim& sim = lab->addCamera(SERIAL);
    enterHost();
    auto camera = open(SERIAL);
    ASSERT_NE(camera, nullptr);
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    camera->addTriggerInCallback(collected.triggerCallback());
    camera->setStatisticInfoCallback(statistics.callback());
    ASSERT_EQ(camera->start(), 0);
    sim.setStreamFaults(faults);
    sim.setStreamFile(path);
    ASSERT_TRUE(eventually([&] { return sim.streamStats().sourceDone; }));
    const size_t received = sim.expectedDelivery().size();
    ASSERT_EQ(received + faults.lost.size() * 1400, file.data.size());
    ASSERT_TRUE(statistics.waitForTotals(received, 0));
    ASSERT_EQ(camera->stop(), 0);

    const std::vector<Event2D> events = collected.takeEvents();
    EXPECT_TRUE(isOrderedSubsequence(events, whole.events));
    EXPECT_TRUE(timeNeverStepsBack(events));
    EXPECT_LT(events.size(), whole.events.size());
    EXPECT_GT(events.size(), whole.events.size() * 95 / 100);
    for (const EventTriggerIn& t : collected.takeTriggers()) {
        EXPECT_TRUE(std::find(whole.triggers.begin(), whole.triggers.end(), t) != whole.triggers.end());
    }
    const StreamLossInfo loss = camera->getStreamLossInfo();
    EXPECT_EQ(loss.lostPackets, faults.lost.size());
    EXPECT_EQ(loss.lostPackets, sim.streamStats().packetsLost);
    EXPECT_EQ(loss.lostBytes, faults.lost.size() * 1400);
    EXPECT_EQ(loss.refusedDatagrams, 0u);
    EXPECT_EQ(statistics.totalBytes(), received);
    EXPECT_EQ(statistics.totalEvents(), events.size());
    EXPECT_GE(logs->count(LOG_WARN, "Ethernet stream: " + std::to_string(faults.lost.size()) + " packets lost (about " +
                                        std::to_string(faults.lost.size() * 1400) +
                                        " bytes), 0 datagrams refused (0 late, 0 duplicate, 0 malformed, 0 too "
                                        "large or from another sender)"),
              1);
}

TEST_F(EthCameraTest, ALostCameraStopsItselfIsDroppedAndIsOpenedAgainWhenItReturns) {
    lab->addCamera(SERIAL);
    enterHost();
    auto camera = open(SERIAL);
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(), 0);
    LogCapture& log = *logs;
    log.clear();
    lab->removeCamera(SERIAL);
    ASSERT_TRUE(eventually([&] { return log.has(LOG_INFO, LOSS_MESSAGE); }));
    EXPECT_FALSE(camera->isConnected());
    EXPECT_EQ(camera->stop(), 0);

    EXPECT_TRUE(manager->getCameraDescs().empty());
    EXPECT_EQ(manager->openCamera(SERIAL), nullptr);
    cameras.clear();
    camera.reset();

    EthCameraSim& back = lab->restoreCamera(SERIAL);
    auto again = open(SERIAL);
    ASSERT_NE(again, nullptr);
    again->addEventsStreamHandleCallback(collected.eventsCallback());
    ASSERT_EQ(again->start(), 0);
    const SyntheticStream stream = syntheticStream(20000, 31);
    back.setStreamWords(stream.words);
    ASSERT_TRUE(collected.waitForEvents(stream.events.size()));
    EXPECT_TRUE(collected.takeEvents() == stream.events);
    EXPECT_EQ(again->stop(), 0);
}

// An export on a camera that left the network reads nothing from it: it fails, and the settings file
// saved before stays the very file it was, with no other file left beside it.
TEST_F(EthCameraTest, AnExportOnACameraThatIsGoneLeavesTheSavedFileAsItWas) {
    lab->addCamera(SERIAL);
    enterHost();
    auto camera = open(SERIAL);
    ASSERT_NE(camera, nullptr);
    TempDir dir;
    const std::string path = dir.file("config.json");
    ASSERT_TRUE(camera->exportCameraConfigParams(path));
    const FileState saved = fileState(path);
    lab->removeCamera(SERIAL);
    logs->clear();
    EXPECT_FALSE(camera->exportCameraConfigParams(path));
    EXPECT_EQ(fileState(path), saved);
    EXPECT_EQ(entryNames(dir.path()), std::vector<std::string>{"config.json"});
    const std::vector<LogLine> lines = logs->lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
        return line.level == LOG_ERROR && line.text.ends_with(", " + path + " is left as it was");
    })) << "the failure names the file";
}

TEST_F(EthCameraTest, FirmwareGoesThroughTheCameraAndTheAddressThroughTheManager) {
    EthCameraSim& sim = lab->addCamera(SERIAL);
    enterHost();
    auto camera = open(SERIAL);
    ASSERT_NE(camera, nullptr);

    TempDir dir;
    const std::string firmware = dir.file("camera.bin");
    std::vector<uint8_t> image(3 * 256 + 17);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 7);
    }
    {
        std::ofstream out(firmware, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    EXPECT_TRUE(camera->updateCameraFirmware(firmware, 0x00100000));
    EXPECT_EQ(sim.readMemory(0x00100000, image.size()), image);
    std::string version;
    EXPECT_FALSE(camera->getFirmwareVersion(version));
    EXPECT_EQ(version, "N/A");

    const CameraDescription description = camera->getDescription();
    EXPECT_TRUE(DvsCameraManager::ethCameraForceIP(description, 0xC0000232, 0xFFFFFF00, 0xC00002FE));
    EXPECT_EQ(sim.currentIp(), "192.0.2.50");
    EXPECT_EQ(sim.currentGateway(), "192.0.2.254");
}

namespace {

std::string hexAddress(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

} // namespace

// A write of the sensor's bring-up that the camera never acknowledges: the open fails, the error
// names the register, the camera's control port is released, and the next open starts afresh.
TEST_F(EthCameraTest, AnUnconfirmedInitialisationWriteFailsTheOpenNamingTheRegister) {
    const OpenTrace& expected = referenceOpenTrace(false);
    EthCameraSim& sim = lab->addCamera(SERIAL);
    enterHost();
    ASSERT_EQ(manager->getCameraDescs().size(), 1u);
    // A write to a named register, well inside the bring-up.
    const RegisterMap map = sensorRegisterMap(false);
    auto write = std::find_if(expected.sensorInit.begin() + 10, expected.sensorInit.end(), [&map](const Access& a) {
        return a.kind == AccessKind::Write && !map.nameOf(a.address).empty();
    });
    ASSERT_NE(write, expected.sensorInit.end());
    const std::string name = map.nameOf(write->address);
    // The fault silences every write there, so the first of them is the one that fails.
    const uint32_t address = write->address;
    write = std::find_if(expected.sensorInit.begin(), expected.sensorInit.end(), [address](const Access& a) {
        return a.kind == AccessKind::Write && a.address == address;
    });
    sim.addReplyFault(ReplyFault(ReplyFault::Kind::Silence, 0x0082, write->address));

    EXPECT_EQ(manager->openCamera(SERIAL), nullptr);
    EXPECT_TRUE(logs->has(LOG_ERROR, "Write of register " + name + " (" + hexAddress(write->address) + ") value " +
                                         hexAddress(write->value) + " was not confirmed"));
    EXPECT_TRUE(logs->has(LOG_ERROR, "Camera QNETH0001: initialisation failed, a register write was not confirmed"));
    EXPECT_FALSE(sim.controlTaken()) << "the failed open let go of the camera";

    sim.clearReplyFaults();
    sim.registers().clearLog();
    auto camera = manager->openCamera(SERIAL);
    ASSERT_NE(camera, nullptr);
    cameras.push_back(camera);
    EXPECT_TRUE(withoutAddresses(sim.registers().log(), CONNECTION_REGISTERS) == expected.all());
}

// Two threads open the same camera at once, again and again: they take turns in its initialisation,
// so neither takes apart what the other is building. The camera first refuses its first sensor write,
// so each open fails quickly and the next builds everything again: 49 rounds in which both threads go
// through a whole initialisation, then one that succeeds. Both get the one camera, and it streams.
TEST_F(EthCameraTest, TwoThreadsOpeningTheSameCameraGetTheOneCameraAndItStreams) {
    const OpenTrace& expected = referenceOpenTrace(false);
    auto firstWrite = std::find_if(expected.sensorInit.begin(), expected.sensorInit.end(),
                                   [](const Access& a) { return a.kind == AccessKind::Write; });
    ASSERT_NE(firstWrite, expected.sensorInit.end());
    const SelfCheckingStream::Config config{1280, 720, 0, 1, SelfCheckingStream::Shape::Sparse, 0};
    auto source = std::make_shared<SelfCheckingStream>(config);
    SelfCheckingCollector checked(config);
    EthCameraSim& sim = lab->addCamera(SERIAL);
    sim.setStreamRate(5e6);
    sim.setStreamGenerator([source](uint8_t* out, size_t max) { return source->read(out, max); });
    enterHost();
    ASSERT_TRUE(listed(SERIAL));
    sim.addReplyFault(ReplyFault(ReplyFault::Kind::Silence, 0x0082, firstWrite->address));

    constexpr int ROUNDS = 50;
    std::shared_ptr<DvsCamera> camera;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool last = round == ROUNDS - 1;
        if (last) {
            sim.clearReplyFaults();
        }
        std::latch go(2);
        auto openOnce = [&] {
            go.arrive_and_wait();
            return manager->openCamera(SERIAL);
        };
        auto first = std::async(std::launch::async, openOnce);
        auto second = std::async(std::launch::async, openOnce);
        const std::shared_ptr<DvsCamera> a = first.get();
        const std::shared_ptr<DvsCamera> b = second.get();
        if (!last) {
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(b, nullptr);
            EXPECT_FALSE(sim.controlTaken()) << "each failed open let go of the camera";
            continue;
        }
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b);
        camera = a;
    }
    cameras.push_back(camera);
    EXPECT_EQ(manager->openCamera(SERIAL), camera);
    ASSERT_EQ(manager->getCameraDescs().size(), 1u);

    camera->addEventsStreamHandleCallback(checked.eventsCallback());
    ASSERT_EQ(camera->start(), 0);
    ASSERT_TRUE(checked.waitForDelivered(200'000));
    ASSERT_EQ(camera->stop(), 0);
    const SelfCheckingChecker result = checked.snapshot();
    EXPECT_TRUE(result.clean()) << result.firstError();
    EXPECT_EQ(result.firstTime(), config.start);
}

// start() fails, and says why, when the host port or the stream switch is not confirmed.
TEST_F(EthCameraTest, StartFailsWhenTheHostPortOrTheStreamSwitchIsNotConfirmed) {
    EthCameraSim& sim = lab->addCamera(SERIAL);
    enterHost();
    ASSERT_EQ(manager->getCameraDescs().size(), 1u);
    // The open does not judge the host port; start does, and asks again first.
    sim.addReplyFault(ReplyFault(ReplyFault::Kind::Silence, 0x0082, EthInterface::HOST_PORT_REGISTER));
    auto camera = manager->openCamera(SERIAL);
    ASSERT_NE(camera, nullptr);
    cameras.push_back(camera);
    EXPECT_EQ(camera->start(), -1);
    EXPECT_TRUE(logs->has(LOG_ERROR,
                          "Camera QNETH0001: start failed, the host stream port (register 0x0D00) could not be set"));
    EXPECT_FALSE(sim.streamOn());

    sim.clearReplyFaults();
    sim.addReplyFault(ReplyFault(ReplyFault::Kind::Silence, 0x0082, EthInterface::STREAM_ENABLE_REGISTER, 5));
    EXPECT_EQ(camera->start(), -1);
    EXPECT_TRUE(logs->has(LOG_ERROR,
                          "Camera QNETH0001: start failed, the stream (register 0x0770) could not be switched on"));
    EXPECT_FALSE(sim.streamOn()) << "switched off again: the camera had taken the write";

    sim.clearReplyFaults();
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    ASSERT_EQ(camera->start(), 0);
    EXPECT_TRUE(sim.streamOn());
    const SyntheticStream stream = syntheticStream(20000, 41);
    sim.setStreamWords(stream.words);
    ASSERT_TRUE(collected.waitForEvents(stream.events.size()));
    EXPECT_TRUE(collected.takeEvents() == stream.events);
    EXPECT_EQ(camera->stop(), 0);
}

// A share of the control datagrams lost both ways: the open leaves every register as the lossless
// open does (the simulator's register log is the same, access for access), and the camera streams.
TEST_F(EthCameraTest, UnderControlLossOpenAndStartConfigureTheCameraCompletely) {
    struct Case {
        double share;
        uint64_t seed;
    };
    const OpenTrace& expected = referenceOpenTrace(false);
    const Case cases[] = {{0.01, 101}, {0.05, 105}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.share);
        const std::string serial = "QNLOSS000" + std::to_string(++n);
        EthCameraSim& sim = lab->addCamera(serial);
        if (!inside) {
            enterHost();
        }
        ASSERT_TRUE(listed(serial));
        sim.registers().clearLog();
        sim.setControlLoss({c.share, c.share, c.seed});
        auto camera = manager->openCamera(serial);
        ASSERT_NE(camera, nullptr);
        cameras.push_back(camera);
        EXPECT_TRUE(withoutAddresses(sim.registers().log(), CONNECTION_REGISTERS) == expected.all());
        EventCollector events;
        camera->addEventsStreamHandleCallback(events.eventsCallback());
        ASSERT_EQ(camera->start(), 0);
        EXPECT_TRUE(sim.streamOn());
        const SyntheticStream stream = syntheticStream(20000, 50 + n);
        sim.setStreamWords(stream.words);
        ASSERT_TRUE(events.waitForEvents(stream.events.size()));
        EXPECT_TRUE(events.takeEvents() == stream.events);
        EXPECT_EQ(camera->stop(), 0);
        const ControlLossStats lost = sim.controlLossStats();
        EXPECT_GT(lost.requestsDropped + lost.repliesDropped, 0u);
        EXPECT_GT(lost.repeatsAnswered, 0u);
        sim.setControlLoss({});
    }
}

// ---------------------------------------------------------------------------------------------
// Restarts, starts after stops, and a second program

namespace {

// The sessions of a camera's self-checking stream: session n has seed n and starts at time 0, or at
// the time set for it (a camera whose clock went on).
class StreamSessions {
public:
    static constexpr double RATE = 2e6; // payload bytes per second: about 330 k events a second

    // continuous: each session's time goes on from where the one before it stopped (a camera whose
    // clock runs on), instead of starting at 0.
    explicit StreamSessions(bool continuous = false) : goesOn(continuous) {}

    SelfCheckingStream::Config configOf(uint32_t n) {
        std::lock_guard<std::mutex> guard(lock);
        SelfCheckingStream::Config config{1280, 720, 0, 1, SelfCheckingStream::Shape::Sparse, n};
        const auto it = starts.find(n);
        config.start = it != starts.end() ? it->second : 0;
        return config;
    }
    void setStart(uint32_t n, uint64_t time) {
        std::lock_guard<std::mutex> guard(lock);
        starts[n] = time;
    }
    // The camera streams session after session.
    void feed(EthCameraSim& sim) {
        sim.setStreamRate(RATE);
        sim.setStreamSessions([this](uint32_t n) {
            if (goesOn && n > 0) {
                setStart(n, nextTimeOf(n - 1)); // called under the simulator's lock: n - 1 sends no more
            }
            auto source = std::make_shared<SelfCheckingStream>(configOf(n));
            {
                std::lock_guard<std::mutex> guard(lock);
                sources[n] = source;
            }
            return [source](uint8_t* out, size_t max) { return source->read(out, max); };
        });
    }
    // The time of the first event session n has not sent yet. Read it once the camera has moved to a
    // later session (and the test has since taken the simulator's lock, e.g. through streamSessions()).
    uint64_t nextTimeOf(uint32_t n) {
        std::lock_guard<std::mutex> guard(lock);
        return sources.at(n)->nextTime();
    }
    SessionCheckingCollector::ConfigOf configs() {
        return [this](uint32_t n) { return configOf(n); };
    }

private:
    const bool goesOn;
    std::mutex lock;
    std::map<uint32_t, uint64_t> starts;
    std::map<uint32_t, std::shared_ptr<SelfCheckingStream>> sources;
};

// Session n of the collector came whole: from its first event on, nothing missed, nothing false.
void expectWholeSession(SessionCheckingCollector& collected, uint32_t n, uint64_t start) {
    const SelfCheckingChecker s = collected.session(n);
    EXPECT_TRUE(s.clean()) << "session " << n << ": " << s.firstError();
    EXPECT_EQ(s.missed(), 0u) << "session " << n;
    EXPECT_EQ(s.firstTime(), start) << "session " << n << " from its first event";
    EXPECT_GT(s.delivered(), 0u) << "session " << n;
}

bool logged(LogCapture& logs, LogLevelType level, const std::string& part) {
    for (const LogLine& line : logs.lines()) {
        if (line.level == level && line.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

// A streaming camera restarts: at its power-on state (found by the online check, taken back, its
// stream switched on again), or keeping its stream settings (its packet ids start again in the
// stream), after 2 s of streaming or after more than 2^23 packets of its session (ids near 2^23 or
// past the wrap, set by the simulator's packet-id knob). The new session comes whole with its own
// times within 2 s of its first datagram, nothing of the old session after it; the restart is counted,
// no packet is counted lost, and the camera stops and starts as before.
TEST_F(EthCameraTest, ARestartedCameraIsTakenBackAndItsNewSessionComesWholeWithItsOwnTimes) {
    struct Case {
        const char* name;
        RestartKind kind;
        uint32_t firstPacketId;
        uint64_t eventsBefore; // of the old session, before the restart
        std::chrono::milliseconds down;
    };
    const Case cases[] = {
        {"power-on restart after 2 s", RestartKind::PowerOn, 1, 650'000, std::chrono::milliseconds(500)},
        {"restart keeping its stream settings after 2 s", RestartKind::KeepsStreamSettings, 1, 650'000, {}},
        {"power-on restart after more than 2^23 packets", RestartKind::PowerOn, 9'000'000, 100'000,
         std::chrono::milliseconds(500)},
        {"restart keeping its stream settings after more than 2^23 packets", RestartKind::KeepsStreamSettings,
         9'000'000, 100'000, {}},
        {"restart keeping its stream settings after its ids wrapped", RestartKind::KeepsStreamSettings,
         0xFFFFFF - 1500, 400'000, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string serial = "QNRST000" + std::to_string(++n);
        EthCameraSim& sim = lab->addCamera(serial);
        StreamSessions sessions;
        sessions.feed(sim);
        sim.setNextPacketId(c.firstPacketId);
        if (!inside) {
            enterHost();
        }
        auto camera = open(serial);
        ASSERT_NE(camera, nullptr);
        SessionCheckingCollector collected(sessions.configs());
        camera->addEventsStreamHandleCallback(collected.eventsCallback());
        ASSERT_EQ(camera->start(), 0);
        ASSERT_TRUE(collected.waitFor(0, c.eventsBefore));
        logs->clear();

        sim.restart(c.kind, c.down);
        ASSERT_TRUE(collected.waitFor(1, 300'000)) << "the new session streams";
        const auto sent = sim.sessionFirstPacketTime();
        const auto delivered = collected.firstDeliveredAt(1);
        ASSERT_TRUE(sent && delivered);
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*delivered - *sent);
        std::printf("%s: first event of the new session %lld ms after its first datagram\n", c.name,
                    static_cast<long long>(delay.count()));
        EXPECT_LT(delay, std::chrono::seconds(2));
        EXPECT_EQ(collected.currentSession(), 1u);
        const SelfCheckingChecker old = collected.session(0);
        EXPECT_TRUE(old.clean()) << old.firstError();
        EXPECT_EQ(old.missed(), 0u);
        expectWholeSession(collected, 1, 0);
        const StreamLossInfo loss = camera->getStreamLossInfo();
        EXPECT_EQ(loss.cameraRestarts, 1u);
        EXPECT_EQ(loss.lostPackets, 0u);
        EXPECT_EQ(loss.lostBytes, 0u);
        EXPECT_EQ(loss.refusedDatagrams, 0u);
        EXPECT_EQ(loss.droppedBuffers, 0u);
        EXPECT_TRUE(logged(*logs, LOG_WARN, "Camera " + serial + " (" + sim.currentIp() + ") restarted: "));
        EXPECT_TRUE(camera->isConnected());
        EXPECT_TRUE(sim.controlTaken());

        // Stopped and started again: a new session, whole.
        ASSERT_EQ(camera->stop(), 0);
        EXPECT_FALSE(sim.streamOn()) << "a stop switches the camera's stream off";
        ASSERT_EQ(camera->start(), 0);
        ASSERT_TRUE(collected.waitFor(2, 100'000));
        expectWholeSession(collected, 2, 0);
        EXPECT_EQ(camera->getStreamLossInfo().lostPackets, 0u);
        ASSERT_EQ(camera->stop(), 0);
    }
}

// The camera restarts while the application has it stopped: the next start takes it back and streams.
TEST_F(EthCameraTest, ACameraRestartedWhileStoppedStreamsAtTheNextStart) {
    EthCameraSim& sim = lab->addCamera(SERIAL);
    StreamSessions sessions;
    sessions.feed(sim);
    enterHost();
    auto camera = open(SERIAL);
    ASSERT_NE(camera, nullptr);
    SessionCheckingCollector collected(sessions.configs());
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    ASSERT_EQ(camera->start(), 0);
    ASSERT_TRUE(collected.waitFor(0, 100'000));
    ASSERT_EQ(camera->stop(), 0);

    sim.restart(RestartKind::PowerOn);
    EXPECT_FALSE(sim.controlTaken());
    ASSERT_EQ(camera->start(), 0);
    EXPECT_TRUE(sim.controlTaken());
    EXPECT_TRUE(sim.streamOn());
    ASSERT_TRUE(collected.waitFor(1, 200'000));
    expectWholeSession(collected, 1, 0);
    EXPECT_EQ(camera->getStreamLossInfo().lostPackets, 0u);
    ASSERT_EQ(camera->stop(), 0);
}

// After a stop of 5 s a start delivers only what the camera sends after it, whether the camera's time
// starts again when its stream is switched on or went on meanwhile; a recording started after the
// start holds only that.
TEST_F(EthCameraTest, AStartAfterAStopDeliversOnlyTheNewStreamWithItsOwnTimes) {
    for (const bool clockGoesOn : {false, true}) {
        SCOPED_TRACE(clockGoesOn ? "the camera's time went on" : "the camera's time starts again");
        const std::string serial = clockGoesOn ? "QNSTOP002" : "QNSTOP001";
        EthCameraSim& sim = lab->addCamera(serial);
        StreamSessions sessions;
        sessions.feed(sim);
        if (!inside) {
            enterHost();
        }
        auto camera = open(serial);
        ASSERT_NE(camera, nullptr);
        SessionCheckingCollector collected(sessions.configs());
        camera->addEventsStreamHandleCallback(collected.eventsCallback());
        ASSERT_EQ(camera->start(), 0);
        ASSERT_TRUE(collected.waitFor(0, 200'000));
        ASSERT_EQ(camera->stop(), 0);
        const uint64_t stoppedAt = collected.session(0).lastTime();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const uint64_t start = clockGoesOn ? stoppedAt + 5'000'000 : 0;
        sessions.setStart(1, start);

        ASSERT_EQ(camera->start(), 0);
        TempDir dir;
        const std::string path = dir.file("after-start.raw");
        ASSERT_EQ(camera->startRecording(path), 0);
        ASSERT_TRUE(collected.waitFor(1, 300'000));
        ASSERT_EQ(camera->stopRecording(), 0);
        ASSERT_EQ(camera->stop(), 0);
        EXPECT_EQ(collected.currentSession(), 1u);
        expectWholeSession(collected, 1, start);

        const std::vector<Event2D> recorded = readAllEvents(path);
        ASSERT_FALSE(recorded.empty());
        const SelfCheckingStream::Config config = sessions.configOf(1);
        SelfCheckingChecker file(config, SelfCheckingStream(config).decodedTimeOffset());
        file.check(recorded);
        EXPECT_TRUE(file.clean()) << "the recording holds the new stream only: " << file.firstError();
        EXPECT_GE(file.firstTime(), start);
        EXPECT_EQ(file.missed(), 0u);
    }
}

// A camera that goes on streaming whatever its switch says (left streaming by an earlier program):
// what it sent before a start, after the open or during a stop of 5 s, waits in the socket and is
// discarded at the start, never delivered. Its clock runs on; the test gives the stream a new session
// (new events, time going on) right before each start, so the stale stream can be told from the rest:
// of it only what was still on its way when the start emptied the socket may come: its last moments,
// never the backlog; the rest comes without a hole.
TEST_F(EthCameraTest, WhatTheCameraSentBeforeAStartIsNeverDelivered) {
    EthCameraSim& sim = lab->addCamera(SERIAL);
    StreamSessions sessions(true);
    sim.setStreamSwitchHonoured(false);
    sessions.feed(sim);
    enterHost();
    auto camera = open(SERIAL); // the camera streams session 0 to the host from here on
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(eventually([&] { return sim.streamStats().sessionPackets > 1000; }));
    // Stream time the camera sends in one second: the most that can be on its way at a start.
    const uint64_t inFlight = static_cast<uint64_t>(StreamSessions::RATE / 6);

    for (const bool afterStop : {false, true}) {
        SCOPED_TRACE(afterStop ? "a start after a stop of 5 s" : "the first start after the open");
        if (afterStop) {
            ASSERT_EQ(camera->stop(), 0);
            std::this_thread::sleep_for(std::chrono::seconds(5));
        }
        logs->clear();
        const uint32_t stale = sim.streamSessions() - 1;
        sim.beginStreamSession();
        const uint32_t fresh = stale + 1;
        SessionCheckingCollector collected(sessions.configs(), stale);
        const uint32_t id = camera->addEventsStreamHandleCallback(collected.eventsCallback());
        ASSERT_EQ(camera->start(), 0);
        ASSERT_TRUE(collected.waitFor(fresh, 200'000));
        ASSERT_TRUE(camera->removeEventsStreamHandleCallback(id));
        const SelfCheckingChecker old = collected.session(stale);
        EXPECT_TRUE(old.clean()) << old.firstError();
        if (old.delivered() > 0) {
            EXPECT_GE(old.firstTime() + inFlight, sessions.configOf(fresh).start)
                << "only the stale session's last moments: " << old.delivered() << " events";
        }
        // It began before the start too (the camera heeds no switch): whole from its first event delivered.
        const SelfCheckingChecker now = collected.session(fresh);
        EXPECT_TRUE(now.clean()) << now.firstError();
        EXPECT_EQ(now.missed(), 0u);
        EXPECT_EQ(collected.currentSession(), fresh);
        EXPECT_TRUE(logged(*logs, LOG_INFO, "stream datagrams that came before the stream started"));
    }
    ASSERT_EQ(camera->stop(), 0);
}

// A recording that spans a restart ends where the new session begins: the file holds the old session
// whole and reads back, and the application learns that it ended early.
TEST_F(EthCameraTest, ARecordingSpanningARestartEndsWhereTheNewSessionBegins) {
    EthCameraSim& sim = lab->addCamera(SERIAL);
    StreamSessions sessions;
    sessions.feed(sim);
    enterHost();
    auto camera = open(SERIAL);
    ASSERT_NE(camera, nullptr);
    SessionCheckingCollector collected(sessions.configs());
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    TempDir dir;
    const std::string path = dir.file("restart.raw");
    // Started before the camera: the start's own new stream is the file's first, and ends nothing.
    ASSERT_EQ(camera->startRecording(path), 0);
    ASSERT_EQ(camera->start(), 0);
    ASSERT_TRUE(collected.waitFor(0, 200'000));
    sim.restart(RestartKind::KeepsStreamSettings);
    ASSERT_TRUE(collected.waitFor(1, 100'000));
    EXPECT_FALSE(camera->isRecordingHealthy());
    EXPECT_EQ(camera->stopRecording(), -1);
    EXPECT_TRUE(logged(*logs, LOG_WARN, "Recording " + path + " ends where the camera's stream starts again"));
    ASSERT_EQ(camera->stop(), 0);

    const std::vector<Event2D> recorded = readAllEvents(path);
    ASSERT_GE(recorded.size(), 100'000u);
    SelfCheckingChecker file(sessions.configOf(0));
    file.check(recorded);
    EXPECT_TRUE(file.clean()) << "the old session only: " << file.firstError();
    EXPECT_EQ(file.missed(), 0u);
    EXPECT_EQ(file.firstTime(), 0u);
}

// A second manager in the same process, then a second program, open a camera that one session
// streams: the open fails and says why, the stream is not redirected, and the first session keeps
// every event.
TEST_F(EthCameraTest, ASecondManagerOrProgramCannotTakeAStreamingCamera) {
    EthCameraSim& sim = lab->addCamera(SERIAL);
    StreamSessions sessions;
    sessions.feed(sim);
    enterHost();
    auto camera = open(SERIAL);
    ASSERT_NE(camera, nullptr);
    SessionCheckingCollector collected(sessions.configs());
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    ASSERT_EQ(camera->start(), 0);
    ASSERT_TRUE(collected.waitFor(0, 100'000));
    const uint16_t hostPort = sim.hostStreamPort();
    const std::string controller = sim.controller();
    const std::string refused = "Camera " + std::string(SERIAL) + " (192.0.2.11): controlled by another host; not opened";

    DvsCameraManager second;
    ASSERT_TRUE(eventually([&] {
        const auto found = second.getCameraDescs();
        return std::any_of(found.begin(), found.end(), [](const CameraDescription& d) { return d.serialNumber == SERIAL; });
    }));
    EXPECT_EQ(second.openCamera(SERIAL), nullptr);
    EXPECT_TRUE(logs->has(LOG_ERROR, refused));

    ChildOptions options;
    options.argv = {QUELNOR_ETH_SECOND_OPENER, SERIAL};
    options.netns = lab->network().ns("host");
    ChildProcess program(options);
    EXPECT_EQ(program.waitForExit(), 1) << program.output() << program.errors();
    EXPECT_NE(program.output().find(refused), std::string::npos) << program.output();
    EXPECT_NE(program.output().find("NOT OPENED " + std::string(SERIAL)), std::string::npos);

    EXPECT_EQ(sim.hostStreamPort(), hostPort) << "the stream still comes here";
    EXPECT_EQ(sim.controller(), controller);
    const uint64_t before = collected.session(0).delivered();
    ASSERT_TRUE(collected.waitFor(0, before + 200'000));
    EXPECT_TRUE(camera->isConnected());
    EXPECT_EQ(collected.currentSession(), 0u);
    expectWholeSession(collected, 0, 0);
    EXPECT_EQ(camera->getStreamLossInfo().lostPackets, 0u);
    ASSERT_EQ(camera->stop(), 0);
}

// A camera that lets any host write (it does not guard its control port): a second session takes it
// and points its stream elsewhere. The first session's online check tells: it logs the loss, says it
// is not connected and releases its getNextBatch waiter.
TEST_F(EthCameraTest, ASessionThatLosesTheCameraToAnotherHostSaysSoAndReleasesItsWaiters) {
    EthCameraSimConfig unguarded;
    unguarded.enforceControl = false;
    EthCameraSim& sim = lab->addCamera(SERIAL, unguarded);
    StreamSessions sessions;
    sessions.feed(sim);
    enterHost();
    auto camera = open(SERIAL);
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->start(), 0);
    camera->setBatchEventsNum(1'000'000'000); // no batch is ever full: the waiter waits for the end
    auto waiter = std::async(std::launch::async, [&] {
        std::vector<Event2D> out;
        return camera->getNextBatch(out);
    });
    ASSERT_TRUE(eventually([&] { return DvsCameraPrivateTestPeer::countBatchWaiters(*camera) == 1; }));

    DvsCameraManager second;
    ASSERT_TRUE(eventually([&] {
        const auto found = second.getCameraDescs();
        return std::any_of(found.begin(), found.end(), [](const CameraDescription& d) { return d.serialNumber == SERIAL; });
    }));
    auto taker = second.openCamera(SERIAL);
    ASSERT_NE(taker, nullptr) << "this camera lets the second session in";

    EXPECT_EQ(waiter.wait_for(CAMERA_PATIENCE), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(camera->isConnected());
    EXPECT_TRUE(logged(*logs, LOG_ERROR,
                       "Camera " + std::string(SERIAL) +
                           " (192.0.2.11): controlled by another host; this session lost control"));
    EXPECT_TRUE(eventually([&] { return logs->has(LOG_INFO, LOSS_MESSAGE); }));
    taker.reset();
}

// A camera lost and back: the application opens it again (a new object), and only then drops the
// object of the lost session, and a tool it still held. Their teardown leaves the new session's
// control in place, even on a camera that would let them release it.
TEST_F(EthCameraTest, DroppingAnObjectOfALostSessionLeavesTheNewSessionsControlInPlace) {
    EthCameraSimConfig unguarded;
    unguarded.enforceControl = false;
    lab->addCamera(SERIAL, unguarded);
    enterHost();
    auto old = open(SERIAL);
    ASSERT_NE(old, nullptr);
    std::shared_ptr<CameraTool> oldTool = old->getTool(ToolType::BIAS);
    ASSERT_NE(oldTool, nullptr);
    ASSERT_EQ(old->start(), 0);
    lab->removeCamera(SERIAL);
    ASSERT_TRUE(eventually([&] { return logs->has(LOG_INFO, LOSS_MESSAGE); }));
    EXPECT_FALSE(old->isConnected());

    EthCameraSim& back = lab->restoreCamera(SERIAL);
    StreamSessions sessions;
    sessions.feed(back);
    cameras.clear();
    auto again = open(SERIAL);
    ASSERT_NE(again, nullptr);
    ASSERT_NE(again, old) << "the lost object is not handed out again";
    SessionCheckingCollector collected(sessions.configs());
    again->addEventsStreamHandleCallback(collected.eventsCallback());
    ASSERT_EQ(again->start(), 0);
    ASSERT_TRUE(collected.waitFor(0, 100'000));
    const std::string controller = back.controller();
    ASSERT_FALSE(controller.empty());

    back.clearLog();
    old.reset();
    oldTool.reset();
    EXPECT_EQ(back.controller(), controller);
    EXPECT_EQ(back.countRequests(0x0082, EthInterface::CONTROL_OWNER_REGISTER), 0u) << "no release was sent";
    const uint64_t before = collected.session(0).delivered();
    ASSERT_TRUE(collected.waitFor(0, before + 100'000));
    expectWholeSession(collected, 0, 0);
    EXPECT_TRUE(again->isConnected());
    ASSERT_EQ(again->stop(), 0);
}
