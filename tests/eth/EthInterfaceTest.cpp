// EthInterface against the camera simulator over loopback: the connection sequence, register access
// by name, and replies that are late, duplicated, stale, malformed or missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "EthTestSupport.h"
#include "LogCapture.h"
#include "QuelnorDriver/sensor/Imx636RegisterMap.h"
#include "QuelnorHal/interface/EthHandle.h"
#include "QuelnorHal/register/RegisterController.h"
#include "device/DeviceDouble.h"
#include "ethsim/SimulatedExchangeClock.h"

namespace {

using namespace quelnor;
using namespace quelnor::test;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr uint16_t READREG = 0x0080;
constexpr uint16_t WRITEREG = 0x0082;

std::string hex8(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

std::string readFailed(uint32_t address) {
    char text[64];
    std::snprintf(text, sizeof text, "Read register 0x%08x failed", address);
    return text;
}

// The exchanges run in simulated time: a try is resent, and an exchange given up, only where the
// camera's answer was really lost, not where the machine ran the test's threads late (its processors
// can stop for longer than a whole exchange).
class EthInterfaceTest : public EthLoopbackTest {
protected:
    SimulatedExchangeClock clock; // destroyed after the interfaces of derived fixtures
};

TEST_F(EthInterfaceTest, ConnectionSequenceAndTeardownAsTheCameraSeesThem) {
    LogCapture logs;
    auto& cam = startCamera();
    auto eth = connect();
    ASSERT_TRUE(eth);
    const uint16_t hostPort = cam.hostStreamPort();
    EXPECT_NE(hostPort, 0);
    EXPECT_EQ(cam.hostAddress(), HOST_ADDRESS);
    EXPECT_TRUE(cam.controlTaken());
    // The device is identified by a read before anything is written to it. Its host port is read
    // before it is set (a camera no host set up yet begins its first session with its first stream). The
    // stream is switched off before it is pointed here: one an earlier program left on streams nothing
    // until a start.
    EXPECT_THAT(cam.logLines(),
                ElementsAre("READREG 0x00000014", "WRITEREG 0x00000773 = 0x00000001", "READREG 0x00000D1C",
                            "READREG 0x00000D00", "WRITEREG 0x00000770 = 0x00000000",
                            "WRITEREG 0x00000D00 = " + hex8(hostPort)));
    EXPECT_TRUE(logs.has(LOG_INFO, "Occupy camera port successfully"));
    EXPECT_TRUE(logs.has(LOG_INFO, "Read camera event stream port: " + std::to_string(cam.streamSourcePort())));
    EXPECT_TRUE(eth->isConnected());
    EXPECT_EQ(eth->getInterfaceType(), Interface::ETH);

    // Teardown: released only while the camera still streams to this interface.
    eth.reset();
    EXPECT_FALSE(cam.controlTaken());
    const auto lines = cam.logLines();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6], "READREG 0x00000D00");
    EXPECT_EQ(lines[7], "WRITEREG 0x00000773 = 0x00000000");

    // Every request of the interface's control socket carried an id of its own (the identifying read
    // comes from a socket of its own).
    std::set<uint16_t> ids;
    const auto log = cam.log();
    for (const auto& entry : log) {
        EXPECT_NE(entry.requestId, 0);
        if (entry.from == log.back().from) {
            ids.insert(entry.requestId);
        }
    }
    EXPECT_NE(log.front().from, log.back().from);
    EXPECT_EQ(ids.size(), 7u);
}

// A device that cannot be identified cannot be opened: one read's time, an error line, no interface.
TEST_F(EthInterfaceTest, AnUnreachableDeviceGetsNoInterface) {
    LogCapture logs;
    CameraDescription nobody;
    nobody.manufacturer = "Quelnor";
    nobody.productName = "Tolvane";
    nobody.serialNumber = "QNGONE";
    nobody.ipAddresses = {nextCameraAddress(), HOST_ADDRESS, "255.0.0.0", "0.0.0.0"};
    const auto began = clock.elapsed();
    EXPECT_EQ(EthInterface::createEthInterface(nobody), nullptr);
    EXPECT_EQ(clock.elapsed() - began, std::chrono::milliseconds(EthInterface::CONTROL_TIMEOUT_MS));
    EXPECT_TRUE(logs.has(LOG_ERROR, "Ethernet device Quelnor Tolvane (serial QNGONE, MAC 000000000000) at " +
                                        nobody.ipAddresses[0] +
                                        " did not answer the read of register 0x0014 that identifies a camera of "
                                        "this SDK; not opened, nothing was written to it"));
    EXPECT_EQ(logs.count("Occupy camera port successfully"), 0);
}

// Devices that answer but are not cameras of ours: a GigE Vision device of another maker (its
// bootstrap block holds its network configuration at 0x0014), one that reads 0 wherever it is asked,
// and one that refuses the read. Each is named in an error line, gets no interface, and is never
// written to: the identifying read is all it receives.
TEST_F(EthInterfaceTest, ADeviceThatIsNotACameraOfOursGetsNoInterfaceAndIsNeverWritten) {
    struct Case {
        const char* name;
        std::function<void(EthCameraSimConfig&)> configure;
        std::function<void(EthCameraSim&)> prepare;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"GigE Vision device", [](EthCameraSimConfig& c) { c.foreignDevice = true; }, [](EthCameraSim&) {},
         "register 0x0014 reads 0x00000005"},
        {"reads 0 everywhere", [](EthCameraSimConfig& c) { c.seedImx636 = false; }, [](EthCameraSim&) {},
         "register 0x0014 reads 0x00000000"},
        {"refuses the read", [](EthCameraSimConfig&) {},
         [](EthCameraSim& cam) {
             cam.addReplyFault(ReplyFault(ReplyFault::Kind::BadStatus, READREG, 0x0014u).withStatus(0x8003));
         },
         "it refused to read register 0x0014, status 0x8003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        config.ip = nextCameraAddress();
        config.manufacturer = "Other Maker";
        config.model = "Frame Camera";
        config.serial = "OTHER0001";
        config.mac = 0x00112233AABBULL;
        config.seedImx636 = true;
        config.foreignDevice = false;
        c.configure(config);
        auto& cam = startCamera();
        c.prepare(cam);
        EXPECT_EQ(connect(), nullptr);
        EXPECT_TRUE(logs.has(LOG_ERROR, "Ethernet device Other Maker Frame Camera (serial OTHER0001, MAC 00112233aabb) "
                                        "at " + config.ip + " is not a camera of this SDK (" + c.why +
                                            "); not opened, nothing was written to it"));
        EXPECT_THAT(cam.logLines(), ElementsAre("READREG 0x00000014"));
        EXPECT_FALSE(cam.controlTaken());
        EXPECT_EQ(cam.hostStreamPort(), 0);
        camera->stop();
    }
}

// The rule holds whatever a camera's user wrote into its device-parameter record, which is what its
// discovery answer carries: names, serial and address are not what identifies it.
TEST_F(EthInterfaceTest, ACameraOfOursIsIdentifiedWhateverItsRecordSays) {
    config.manufacturer = "Someone Else";
    config.model = "";
    config.serial = "";
    config.deviceVersion = "x";
    config.mac = 0;
    auto& cam = startCamera();
    auto eth = connect();
    ASSERT_TRUE(eth);
    EXPECT_TRUE(cam.controlTaken());
}

// A camera that refuses the control port is another host's: no interface, and its stream stays where
// it goes.
TEST_F(EthInterfaceTest, CameraRefusingTheControlPortIsNotOpened) {
    LogCapture logs;
    auto& cam = startCamera();
    cam.addReplyFault(ReplyFault(ReplyFault::Kind::BadStatus, WRITEREG, 0x0773u, 1));
    EXPECT_EQ(EthInterface::createEthInterface(cam.description(HOST_ADDRESS)), nullptr);
    EXPECT_TRUE(logs.has(LOG_ERROR, "Failed to occupy camera port"));
    EXPECT_TRUE(logs.has(LOG_ERROR, "Camera " + cam.config().serial + " (" + cam.config().ip +
                                        "): controlled by another host; not opened"));
    EXPECT_THAT(cam.logLines(), ElementsAre("READREG 0x00000014", "WRITEREG 0x00000773 = 0x00000001"))
        << "nothing after the refusal: no host port, no stream switch, no release";
}

TEST_F(EthInterfaceTest, OperationsAnEthernetCameraDoesNotOfferGiveTheBaseResults) {
    startCamera();
    auto eth = connect();
    uint32_t value = 5;
    uint8_t block[4] = {};
    std::vector<uint8_t> calibration;
    EXPECT_TRUE(eth->readRegister(0x4, 3).empty());
    EXPECT_EQ(eth->readRegisterWithControlTransfer(0x4, value), 0u);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(eth->readRegisterWithControlTransfer(0x4, block, 4), 0u);
    EXPECT_EQ(eth->writeRegisterWithControlTransfer(0x4, 1), 0u);
    EXPECT_FALSE(eth->writeCalibrationFile("calibration.json"));
    EXPECT_FALSE(eth->readCalibrationData(calibration));
    EXPECT_EQ(eth->getFirmwareVersion(), 0u);
    EXPECT_EQ(eth->getBuildDate(), 0u);
    EXPECT_EQ(eth->getDeviceCount(), 0u);
}

// Registers by name, the sensor's register map over the camera's register file.
class EthRegistersTest : public EthInterfaceTest {
protected:
    void SetUp() override {
        EthInterfaceTest::SetUp();
        startCamera();
        eth = connect();
        controller =
            std::make_shared<RegisterController>(eth, IMX636_REGISTER_MAP, IMX636_REGISTER_MAP_SIZE, "PSEE/IMX636/");
        camera->clearLog();
    }

    std::vector<std::string> writesTo(uint32_t address) const {
        std::vector<std::string> out;
        for (const auto& e : camera->log()) {
            if (e.command == WRITEREG && e.address == address) {
                out.push_back(e.text);
            }
        }
        return out;
    }

    std::shared_ptr<EthInterface> eth;
    std::shared_ptr<RegisterController> controller;
};

TEST_F(EthRegistersTest, ReadAndWriteByName) {
    DeviceDouble& regs = camera->registers();
    EXPECT_EQ(controller->readRegister("roi_ctrl"), regs.peek("roi_ctrl"));
    EXPECT_EQ(controller->readRegister("bias/bias_diff"), regs.peek("bias/bias_diff"));

    controller->writeRegister("bias/bias_fo", 0x12345678);
    EXPECT_EQ(regs.peek("bias/bias_fo"), 0x12345678u);

    const uint32_t before = regs.peek("roi_ctrl");
    controller->writeRegisterField("roi_ctrl", "roi_td_en", 1);
    EXPECT_EQ(regs.peekField("roi_ctrl", "roi_td_en"), 1u);
    // Only that field changed.
    const uint32_t mask = regs.peek("roi_ctrl") ^ before;
    EXPECT_EQ(mask & ~regs.peek("roi_ctrl"), 0u);
    uint32_t field = 0;
    controller->readRegisterField("roi_ctrl", "roi_td_en", field);
    EXPECT_EQ(field, 1u);

    // The done flags the tools poll read as done.
    uint32_t done = 0;
    controller->readRegisterField("roi_win_ctrl", "roi_win_done", done);
    EXPECT_EQ(done, 1u);
    EXPECT_THAT(camera->logLines(),
                testing::Contains("WRITEREG " + hex8(regs.addressOf("bias/bias_fo")) + " = 0x12345678"));
}

TEST_F(EthRegistersTest, LateReplyToOneRegisterIsNotTakenForTheNext) {
    LogCapture logs;
    DeviceDouble& regs = camera->registers();
    const uint32_t a = regs.addressOf("bias/bias_fo");
    const uint32_t b = regs.addressOf("bias/bias_diff");
    regs.poke(a, 0xAAAA00FF);
    regs.poke(b, 0x0000B000);
    // Every try of the read (0, 20, ... 80 ms) is answered 110 ms later, after the exchange has given
    // up at 100 ms.
    camera->addReplyFault(ReplyFault(ReplyFault::Kind::Late, READREG, a).delay(110));

    uint32_t value = 0;
    EXPECT_FALSE(eth->tryReadRegister(a, value));
    EXPECT_TRUE(logs.has(LOG_ERROR, readFailed(a)));
    const auto givenUp = clock.now();
    camera->clearReplyFaults();
    // b is read for a read-modify-write of one of its fields. Its first reply is lost, so the read
    // waits until its resend, 20 ms on: a's first late answer arrives meanwhile, 10 ms on.
    camera->addReplyFault(ReplyFault(ReplyFault::Kind::Silence, READREG, b, 1));
    controller->writeRegisterField("bias/bias_diff", "idac_ctl", 0x4D);
    EXPECT_EQ(camera->nextLateReply(), givenUp + std::chrono::milliseconds(30)) << "a's first late answer came";
    EXPECT_EQ(regs.peek(b), 0x0000B04Du);
    EXPECT_EQ(eth->readRegister(b), 0x0000B04Du);
    EXPECT_EQ(eth->readRegister(a), 0xAAAA00FFu);
}

TEST_F(EthRegistersTest, DuplicatedAndStaleRepliesAreDiscarded) {
    DeviceDouble& regs = camera->registers();
    regs.poke(0x100, 111);
    regs.poke(0x104, 222);
    camera->addReplyFault(ReplyFault(ReplyFault::Kind::Duplicate, READREG, 0x100u, 1));
    EXPECT_EQ(eth->readRegister(0x100), 111u);
    EXPECT_EQ(eth->readRegister(0x104), 222u);

    camera->addReplyFault(ReplyFault(ReplyFault::Kind::WrongIdFirst, READREG, 0x104u, 1));
    EXPECT_EQ(eth->readRegister(0x104), 222u);

    camera->addReplyFault(ReplyFault(ReplyFault::Kind::WrongCode, READREG, 0x104u));
    uint32_t value = 9;
    EXPECT_FALSE(eth->tryReadRegister(0x104, value));
    camera->clearReplyFaults();
    EXPECT_EQ(eth->readRegister(0x104), 222u);
}

TEST_F(EthRegistersTest, FailedReadWritesNothingBack) {
    struct Case {
        const char* name;
        ReplyFault fault;
    };
    DeviceDouble& regs = camera->registers();
    const uint32_t address = regs.addressOf("roi_ctrl");
    const Case cases[] = {
        {"no reply", ReplyFault(ReplyFault::Kind::Silence, READREG, address)},
        {"bad status", ReplyFault(ReplyFault::Kind::BadStatus, READREG, address).withStatus(0x8003)},
        {"reply without its value", ReplyFault(ReplyFault::Kind::Truncate, READREG, address).withSize(8)},
        {"reply of another id only", ReplyFault(ReplyFault::Kind::WrongId, READREG, address)},
        {"reply larger than any datagram", ReplyFault(ReplyFault::Kind::Oversize, READREG, address).withSize(2000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        regs.poke(address, 0xFFFF0F0F);
        camera->clearLog();
        camera->addReplyFault(c.fault);
        controller->writeRegisterField("roi_ctrl", "roi_td_en", 0);
        EXPECT_TRUE(writesTo(address).empty());
        EXPECT_EQ(regs.peek(address), 0xFFFF0F0Fu);
        EXPECT_TRUE(logs.has(LOG_ERROR, readFailed(address)));
        camera->clearReplyFaults();
    }
    // The register file itself refusing the read answers with an error status.
    regs.failReads(1, address);
    camera->clearLog();
    controller->writeRegisterField("roi_ctrl", "roi_td_en", 0);
    EXPECT_TRUE(writesTo(address).empty());
}

TEST_F(EthRegistersTest, ReplyPaddedBeyondItsFieldsIsStillRead) {
    camera->registers().poke(0x200, 0x01020304);
    camera->addReplyFault(ReplyFault(ReplyFault::Kind::Oversize, READREG, 0x200u, 1).withSize(64));
    EXPECT_EQ(eth->readRegister(0x200), 0x01020304u);
}

TEST_F(EthRegistersTest, RefusedAndUnansweredWritesAreLogged) {
    LogCapture logs;
    camera->addReplyFault(ReplyFault(ReplyFault::Kind::BadStatus, WRITEREG, 0x300u, 1));
    eth->writeRegister(0x300, 5);
    EXPECT_TRUE(logs.has(LOG_INFO, "Write register 0x00000300 value 0x00000005 failed"));
    camera->addReplyFault(ReplyFault(ReplyFault::Kind::Silence, WRITEREG, 0x304u));
    eth->writeRegister(0x304, 6);
    EXPECT_TRUE(logs.has(LOG_ERROR, "No reply to write register 0x00000304 value 0x00000006"));
    EXPECT_FALSE(eth->tryWriteRegister(0x304, 7));
    camera->clearReplyFaults();
    EXPECT_TRUE(eth->tryWriteRegister(0x304, 8));
    EXPECT_EQ(camera->registers().peek(0x304), 8u);
}

// A lost request or reply is made good by sending the same datagram again, same request id.
TEST_F(EthRegistersTest, UnansweredRequestIsSentAgainWithItsId) {
    struct Case {
        const char* name;
        uint16_t command;
        // Each case its own register: a try of an earlier case still on its way is not counted as this one's.
        uint32_t address;
        std::vector<ReplyFault> faults;
    };
    const Case cases[] = {
        {"read, first reply lost", READREG, 0x500, {ReplyFault(ReplyFault::Kind::Silence, READREG, 0x500u, 1)}},
        {"read, first two replies lost", READREG, 0x504, {ReplyFault(ReplyFault::Kind::Silence, READREG, 0x504u, 2)}},
        {"read, only another id at first", READREG, 0x508, {ReplyFault(ReplyFault::Kind::WrongId, READREG, 0x508u, 1)}},
        {"write, first reply lost", WRITEREG, 0x50C, {ReplyFault(ReplyFault::Kind::Silence, WRITEREG, 0x50Cu, 1)}},
        // The reply to the first try comes once the second try reached the camera (whatever the
        // machine's load), and the later tries go unanswered: the late reply is the one taken.
        {"read, reply to an earlier try",
         READREG,
         0x510,
         {ReplyFault(ReplyFault::Kind::UntilNext, READREG, 0x510u, 1),
          ReplyFault(ReplyFault::Kind::Silence, READREG, 0x510u)}},
    };
    DeviceDouble& regs = camera->registers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        camera->clearReplyFaults();
        regs.poke(c.address, 0x0BADF00D);
        camera->clearLog();
        for (const ReplyFault& f : c.faults) {
            camera->addReplyFault(f);
        }
        if (c.command == READREG) {
            uint32_t value = 0;
            EXPECT_TRUE(eth->tryReadRegister(c.address, value));
            EXPECT_EQ(value, 0x0BADF00Du);
        } else {
            EXPECT_TRUE(eth->tryWriteRegister(c.address, 0x600D));
            EXPECT_EQ(regs.peek(c.address), 0x600Du);
        }
        std::vector<SimLogEntry> log;
        for (const SimLogEntry& e : camera->log()) {
            if (e.address == c.address) {
                log.push_back(e);
            }
        }
        ASSERT_GE(log.size(), 2u);
        for (const auto& e : log) {
            EXPECT_EQ(e.command, c.command);
            EXPECT_EQ(e.requestId, log.front().requestId);
            EXPECT_EQ(e.datagram, log.front().datagram);
        }
        // The camera acted once; the resends were answered from its stored reply.
        EXPECT_EQ(camera->countRequests(c.command, c.address), 1u);
        EXPECT_EQ(logs.countAt(LOG_ERROR), 0);
    }
    camera->clearReplyFaults();
}

// Requests another socket of the process sends the camera (the identification of discovered devices
// does, keeping real time) are none of the exchanges': the simulated clock still waits for the camera
// to deal with each exchange's request, so no try is sent again or given up before its reply came.
TEST_F(EthRegistersTest, RequestsFromAnotherSocketDoNotHurryTheSimulatedClock) {
    constexpr uint32_t REGISTER = 0x504;
    constexpr int FOREIGN = 8;
    constexpr int READS = 50;
    camera->registers().poke(REGISTER, 0x5A5A5A5A);
    EthHandle other(HOST_ADDRESS, 0, "0.0.0.0", EthInterface::CONTROL_PORT, UDP_UNICAST);
    ASSERT_TRUE(other.isInitialized());
    in_addr cameraIp{};
    ASSERT_EQ(inet_pton(AF_INET, camera->currentIp().c_str(), &cameraIp), 1);
    for (int i = 0; i < FOREIGN; ++i) {
        // READREG of REGISTER with an id of its own.
        const uint8_t request[] = {0x42, 0x01, 0x00, 0x80, 0x00, 0x04, 0xF0, static_cast<uint8_t>(i), 0x00, 0x00, 0x05, 0x04};
        ASSERT_TRUE(other.sendDataTo(ntohl(cameraIp.s_addr), EthInterface::CONTROL_PORT, request, sizeof request));
    }
    ASSERT_TRUE(eventually([&] { return camera->countRequests(READREG, REGISTER) >= FOREIGN; }));
    camera->clearLog();
    for (int i = 0; i < READS; ++i) {
        uint32_t value = 0;
        ASSERT_TRUE(eth->tryReadRegister(REGISTER, value)) << "read " << i;
        EXPECT_EQ(value, 0x5A5A5A5Au);
    }
    size_t sends = 0;
    for (const auto& e : camera->log()) {
        sends += e.command == READREG && e.address == REGISTER;
    }
    EXPECT_EQ(sends, static_cast<size_t>(READS)) << "a try sent again before the camera had dealt with it";
}

// A camera that never answers: five sends of the one request, and the exchange ends within its bound.
TEST_F(EthRegistersTest, UnansweredExchangeEndsAfterFiveSends) {
    camera->addReplyFault(ReplyFault(ReplyFault::Kind::Silence, READREG, 0x504u));
    const auto began = clock.elapsed();
    uint32_t value = 1;
    EXPECT_FALSE(eth->tryReadRegister(0x504, value));
    EXPECT_EQ(clock.elapsed() - began, std::chrono::milliseconds(EthInterface::CONTROL_TIMEOUT_MS));
    const auto log = camera->log();
    ASSERT_EQ(log.size(), 5u);
    for (const auto& e : log) {
        EXPECT_EQ(e.requestId, log.front().requestId);
    }
}

// The caller's register reads and the once-a-second keep-alive share the control socket. With every
// reply sent twice (stale copies everywhere), each read still gets its own register's value.
TEST_F(EthRegistersTest, CallerAndKeepAliveNeverTakeEachOthersReplies) {
    DeviceDouble& regs = camera->registers();
    constexpr uint32_t first = 0x400;
    constexpr uint32_t second = 0x404;
    regs.poke(first, 0x11111111);
    regs.poke(second, 0x22222222);
    regs.poke(EthInterface::KEEP_ALIVE_REGISTER, 0x88888888);
    camera->addReplyFault(ReplyFault(ReplyFault::Kind::Duplicate, READREG));
    ASSERT_TRUE(eth->setEventStream(true));

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::atomic<int> reads{0};
    auto reader = [&](uint32_t address, uint32_t expected) {
        while (!done.load()) {
            uint32_t value = 0;
            if (eth->tryReadRegister(address, value)) {
                wrong += value != expected;
                ++reads;
            } else {
                ++failed;
            }
        }
    };
    std::thread one(reader, first, 0x11111111u);
    std::thread two(reader, second, 0x22222222u);
    auto keepAlives = [&] { return camera->countRequests(READREG, EthInterface::KEEP_ALIVE_REGISTER); };
    EXPECT_TRUE(eventually([&] { return keepAlives() >= 3 && reads.load() >= 400; }));
    done = true;
    one.join();
    two.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(eth->isConnected());
    eth->setEventStream(false);
}

// A share of the control datagrams lost each way (seeded): every write arrives once and every
// read-back gives what was written, the exchanges that come down to their fourth or fifth try included.
TEST_F(EthRegistersTest, WritesAndReadBacksUnderControlLossAreAllCorrect) {
    struct Case {
        double share;
        uint64_t seed;
    };
    const Case cases[] = {{0.01, 1}, {0.05, 5}};
    constexpr int PAIRS = 200;
    DeviceDouble& regs = camera->registers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.share);
        LogCapture logs;
        camera->clearLog();
        camera->setControlLoss({c.share, c.share, c.seed});
        int wrong = 0;
        int unconfirmed = 0;
        for (int i = 0; i < PAIRS; ++i) {
            const uint32_t address = 0x2000 + 4 * static_cast<uint32_t>(i % 16);
            const uint32_t value = 0xA5000000u ^ static_cast<uint32_t>(i * 7919);
            unconfirmed += !eth->tryWriteRegister(address, value);
            uint32_t back = 0;
            wrong += !eth->tryReadRegister(address, back) || back != value || regs.peek(address) != value;
        }
        camera->setControlLoss({});
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(unconfirmed, 0);
        EXPECT_EQ(camera->countRequests(WRITEREG), static_cast<size_t>(PAIRS)) << "each write executed once";
        EXPECT_EQ(logs.countAt(LOG_ERROR), 0);
        const ControlLossStats lost = camera->controlLossStats();
        EXPECT_GT(lost.requestsDropped, 0u);
        EXPECT_GT(lost.repliesDropped, 0u);
    }
}

} // namespace
