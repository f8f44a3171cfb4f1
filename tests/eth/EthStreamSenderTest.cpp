// Stream datagrams that are not the camera's stream, over real sockets in network namespaces: forged
// at the camera's own address (from another port, or with a UDP length that disagrees with their
// size), late copies of the camera's own packets, a stream whose first packets are lost. The camera
// streams the self-checking stream, so any forged byte delivered, or any event moved in time, shows
// as a false event or a step back. Needs root (skipped otherwise).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "QuelnorDriver/camera/DvsCameraManager.h"
#include "QuelnorHal/interface/EthInterface.h"
#include "cameralab/CameraCollectors.h"
#include "cameralab/EthCameraLab.h"
#include "ethsim/SimulatedExchangeClock.h"
#include "evt3/SelfCheckingStream.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

constexpr const char* SERIAL = "QNETH0001";
constexpr const char* CAMERA_ADDRESS = "192.0.2.11"; // the lab's first camera
constexpr const char* CAMERA_HOST = "cam0";
constexpr size_t PAYLOAD = 1400;

// Sends UDP datagrams with any source address and port, and any UDP length field, from a raw socket
// made in a namespace of the lab (a socket keeps the namespace it was made in).
class ForgedSender {
public:
    ForgedSender(NetnsLab& lab, const std::string& host) {
        auto inside = lab.enter(host);
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); // the header is ours
    }
    ~ForgedSender() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ForgedSender(const ForgedSender&) = delete;
    ForgedSender& operator=(const ForgedSender&) = delete;

    bool ok() const { return fd >= 0; }

    // udpLength 0: the true length (8 + payload).
    bool send(const std::string& from, uint16_t fromPort, const std::string& to, uint16_t toPort,
              const std::vector<uint8_t>& payload, uint16_t udpLength = 0) const {
        std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size(), 0);
        auto* ip = reinterpret_cast<iphdr*>(packet.data());
        ip->version = 4;
        ip->ihl = 5;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        inet_pton(AF_INET, from.c_str(), &ip->saddr);
        inet_pton(AF_INET, to.c_str(), &ip->daddr);
        // The system fills in the total length, the identification and the header checksum.
        auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
        udp->source = htons(fromPort);
        udp->dest = htons(toPort);
        udp->len = htons(udpLength != 0 ? udpLength : static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
        udp->check = 0; // none
        std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ip->daddr;
        return ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
               static_cast<ssize_t>(packet.size());
    }

private:
    int fd = -1;
};

// A stream payload datagram: status 0, block id 1, format 3, the 24-bit id, then the payload.
std::vector<uint8_t> gvsp(uint32_t id, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> d(8 + payload.size(), 0);
    d[3] = 1;
    d[4] = 3;
    d[5] = static_cast<uint8_t>(id >> 16);
    d[6] = static_cast<uint8_t>(id >> 8);
    d[7] = static_cast<uint8_t>(id);
    std::copy(payload.begin(), payload.end(), d.begin() + 8);
    return d;
}

// A counter of the UDP table of the calling thread's network namespace (-1 when it is not there).
long long udpCounter(const std::string& name) {
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string header;
    std::string values;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Udp:", 0) == 0) {
            (header.empty() ? header : values) = line;
            if (!values.empty()) {
                break;
            }
        }
    }
    std::istringstream h(header);
    std::istringstream v(values);
    std::string key;
    std::string value;
    while (h >> key && v >> value) {
        if (key == name) {
            return std::stoll(value);
        }
    }
    return -1;
}

class EthStreamSenderTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string why = EthCameraLab::unavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        logs = std::make_unique<LogCapture>();
        lab = std::make_unique<EthCameraLab>();
    }

    void TearDown() override {
        camera.reset();
        manager.reset();
        inside.reset();
        lab.reset();
        logs.reset();
    }

    // Our camera streaming the self-checking stream, opened and started; the collector checks it.
    EthCameraSim& startStreaming(SelfCheckingCollector& checked, const SelfCheckingStream::Config& config,
                                 const std::function<void(EthCameraSim&)>& before = {}, double rate = 2e6) {
        auto source = std::make_shared<SelfCheckingStream>(config);
        EthCameraSim& sim = lab->addCamera(SERIAL);
        sim.setStreamRate(rate);
        sim.setStreamGenerator([source](uint8_t* out, size_t max) { return source->read(out, max); });
        if (before) {
            before(sim);
        }
        inside = std::make_unique<NetnsLab::Inside>(lab->enterHost());
        manager = std::make_unique<DvsCameraManager>();
        for (int pass = 0; pass < 20 && manager->getCameraDescs().empty(); ++pass) {
        }
        camera = manager->openCamera(SERIAL);
        EXPECT_NE(camera, nullptr);
        if (camera) {
            camera->addEventsStreamHandleCallback(checked.eventsCallback());
            EXPECT_EQ(camera->start(), 0);
        }
        return sim;
    }

    SimulatedExchangeClock clock;
    std::unique_ptr<LogCapture> logs;
    std::unique_ptr<EthCameraLab> lab;
    std::unique_ptr<NetnsLab::Inside> inside;
    std::unique_ptr<DvsCameraManager> manager;
    std::shared_ptr<DvsCamera> camera;
};

} // namespace

// Datagrams from the camera's address but another port, while the camera streams: one with an id a
// million ahead, 2,000 with a valid header and junk, 200 of the header alone, a line of a new session's
// first ids (no restart is expected: the port does not move), and datagrams whose UDP length disagrees
// with what they carry; and from the camera's own port, datagrams whose ids lie far from the stream's. None changes a delivered event or moves one in time, none counts as lost, and
// each one counts as refused: by the stream, or, for a UDP length longer than the datagram, by the
// receiving system, which drops it as an error before any socket sees it.
TEST_F(EthStreamSenderTest, DatagramsFromTheCamerasAddressButAnotherPortChangeNothingAndAreCountedRefused) {
    const SelfCheckingStream::Config config{1280, 720, 0, 1, SelfCheckingStream::Shape::Sparse, 0};
    SelfCheckingCollector checked(config);
    EthCameraSim& sim = startStreaming(checked, config);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(checked.waitForDelivered(50'000));
    ForgedSender forger(lab->network(), CAMERA_HOST);
    ASSERT_TRUE(forger.ok());
    const uint16_t hostPort = sim.hostStreamPort();
    ASSERT_NE(hostPort, 0);
    const uint16_t otherPort = static_cast<uint16_t>(sim.streamSourcePort() + 1);
    std::mt19937 random(3232);
    const auto junk = [&random](size_t size) {
        std::vector<uint8_t> bytes(size);
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        return bytes;
    };
    struct Row {
        const char* name;
        int count;
        std::function<bool(int)> send;
        bool droppedBySystem = false;
    };
    const std::vector<Row> rows = {
        {"one datagram with an id a million ahead", 1,
         [&](int) {
             const uint32_t far = (sim.streamStats().lastPacketId + 1'000'000) & 0xFFFFFF;
             return forger.send(CAMERA_ADDRESS, otherPort, EthCameraLab::HOST_ADDRESS, hostPort,
                                gvsp(far, junk(PAYLOAD)));
         }},
        {"2,000 datagrams with a valid header and junk", 2000,
         [&](int) {
             return forger.send(CAMERA_ADDRESS, otherPort, EthCameraLab::HOST_ADDRESS, hostPort,
                                gvsp(random() & 0xFFFFFF, junk(PAYLOAD)));
         }},
        {"200 datagrams of the header alone", 200,
         [&](int) {
             return forger.send(CAMERA_ADDRESS, otherPort, EthCameraLab::HOST_ADDRESS, hostPort,
                                gvsp(random() & 0xFFFFFF, {}));
         }},
        {"a new session's first ids in a line, 50 of them", 50,
         [&](int i) {
             return forger.send(CAMERA_ADDRESS, otherPort, EthCameraLab::HOST_ADDRESS, hostPort,
                                gvsp(static_cast<uint32_t>(1 + i), junk(PAYLOAD)));
         }},
        {"datagrams whose UDP length is shorter than what they carry", 50,
         [&](int i) {
             // The receiving system cuts each to its UDP length: a header with a part of its payload.
             const uint16_t udpLength = static_cast<uint16_t>(8 + 8 + (i % 20));
             return forger.send(CAMERA_ADDRESS, otherPort, EthCameraLab::HOST_ADDRESS, hostPort,
                                gvsp(random() & 0xFFFFFF, junk(PAYLOAD)), udpLength);
         }},
        // From the camera's own port too: ids far from the stream's are believed only once the packets
        // after them lead on from them, which the stream's own packets never do.
        {"one datagram a million ahead, from the camera's own port", 1,
         [&](int) {
             const uint32_t far = (sim.streamStats().lastPacketId + 1'000'000) & 0xFFFFFF;
             return forger.send(CAMERA_ADDRESS, sim.streamSourcePort(), EthCameraLab::HOST_ADDRESS, hostPort,
                                gvsp(far, junk(PAYLOAD)));
         }},
        {"2,000 datagrams with junk and ids far from the stream's, from the camera's own port", 2000,
         [&](int) {
             // Ahead or behind by more than the camera sends while the test runs.
             const uint32_t offset = 100'000 + static_cast<uint32_t>(random() % 16'500'000);
             return forger.send(CAMERA_ADDRESS, sim.streamSourcePort(), EthCameraLab::HOST_ADDRESS, hostPort,
                                gvsp((sim.streamStats().lastPacketId + offset) & 0xFFFFFF, junk(PAYLOAD)));
         }},
        {"datagrams whose UDP length is longer than what they carry", 50,
         [&](int i) {
             const uint16_t udpLength = static_cast<uint16_t>(8 + 8 + PAYLOAD + 1 + i);
             return forger.send(CAMERA_ADDRESS, otherPort, EthCameraLab::HOST_ADDRESS, hostPort,
                                gvsp(random() & 0xFFFFFF, junk(PAYLOAD)), udpLength);
         },
         true},
    };
    uint64_t forged = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const long long errorsBefore = udpCounter("InErrors");
        for (int i = 0; i < row.count; ++i) {
            ASSERT_TRUE(row.send(i));
        }
        if (row.droppedBySystem) {
            EXPECT_TRUE(eventually([&] { return udpCounter("InErrors") >= errorsBefore + row.count; }));
        } else {
            forged += static_cast<uint64_t>(row.count);
        }
        const uint64_t delivered = checked.snapshot().delivered();
        // The camera's own stream goes on past the forged datagrams.
        ASSERT_TRUE(checked.waitForDelivered(delivered + 50'000));
        EXPECT_TRUE(eventually([&] { return camera->getStreamLossInfo().refusedDatagrams >= forged; }));
        const StreamLossInfo loss = camera->getStreamLossInfo();
        EXPECT_EQ(loss.lostPackets, 0u);
        EXPECT_EQ(loss.refusedDatagrams, forged);
        const SelfCheckingChecker result = checked.snapshot();
        EXPECT_TRUE(result.clean()) << result.firstError();
    }
    ASSERT_EQ(camera->stop(), 0);
    const SelfCheckingChecker result = checked.snapshot();
    EXPECT_TRUE(result.clean()) << result.firstError();
    if (camera->getStreamLossInfo().droppedBuffers == 0) {
        EXPECT_EQ(result.missed(), 0u);
    }
}

// Twenty copies of one of the camera's own packets, from its address and port, 10,000 ids after it:
// each is refused as late and counted once, nothing is counted lost, and nothing goes out of order.
TEST_F(EthStreamSenderTest, LateCopiesOfAPacketAreRefusedAndNeverCountedLost) {
    constexpr uint32_t LATE_BY = 10'000;
    constexpr int COPIES = 20;
    const SelfCheckingStream::Config config{1280, 720, 0, 1, SelfCheckingStream::Shape::Sparse, 0};
    SelfCheckingCollector checked(config);
    EthCameraSim& sim = startStreaming(checked, config, {}, 10e6);
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(eventually([&] { return sim.streamStats().lastPacketId > LATE_BY + 2 * 2048; }));
    const uint32_t late = sim.streamStats().lastPacketId - LATE_BY;
    // The packet's own payload: the camera's packets carry the stream 1400 bytes each, from id 1.
    SelfCheckingStream again(config);
    std::vector<uint8_t> payload(PAYLOAD);
    for (uint32_t id = 1; id <= late; ++id) {
        ASSERT_EQ(again.read(payload.data(), PAYLOAD), PAYLOAD);
    }
    ForgedSender copier(lab->network(), CAMERA_HOST);
    ASSERT_TRUE(copier.ok());
    for (int i = 0; i < COPIES; ++i) {
        ASSERT_TRUE(copier.send(CAMERA_ADDRESS, sim.streamSourcePort(), EthCameraLab::HOST_ADDRESS,
                                sim.hostStreamPort(), gvsp(late, payload)));
    }
    const uint64_t delivered = checked.snapshot().delivered();
    ASSERT_TRUE(checked.waitForDelivered(delivered + 200'000));
    ASSERT_TRUE(eventually([&] { return camera->getStreamLossInfo().refusedDatagrams >= COPIES; }));
    ASSERT_EQ(camera->stop(), 0);
    const StreamLossInfo loss = camera->getStreamLossInfo();
    EXPECT_EQ(loss.lostPackets, 0u);
    EXPECT_EQ(loss.refusedDatagrams, static_cast<uint64_t>(COPIES));
    const SelfCheckingChecker result = checked.snapshot();
    EXPECT_TRUE(result.clean()) << result.firstError();
    EXPECT_EQ(result.stepsBack(), 0u);
}

// The camera's first stream loses its first three packets: the ids of the fourth tell it, and the gap
// is reported as three packets lost, while every event after it is the camera's own.
TEST_F(EthStreamSenderTest, AGapAtTheVeryStartOfAStreamIsReported) {
    const SelfCheckingStream::Config config{1280, 720, 0, 1, SelfCheckingStream::Shape::Sparse, 0};
    SelfCheckingCollector checked(config);
    startStreaming(checked, config, [](EthCameraSim& sim) {
        StreamFaults faults;
        faults.lost = {1, 2, 3};
        sim.setStreamFaults(faults);
    });
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(checked.waitForDelivered(100'000));
    ASSERT_EQ(camera->stop(), 0);
    const StreamLossInfo loss = camera->getStreamLossInfo();
    EXPECT_EQ(loss.lostPackets, 3u);
    EXPECT_EQ(loss.lostBytes, 3u * PAYLOAD);
    EXPECT_EQ(loss.refusedDatagrams, 0u);
    EXPECT_TRUE(logs->has(LOG_WARN, "Ethernet stream: 3 packets lost (about 4200 bytes), 0 datagrams refused (0 late, "
                                    "0 duplicate, 0 malformed, 0 too large or from another sender)"));
    const SelfCheckingChecker result = checked.snapshot();
    EXPECT_TRUE(result.clean()) << result.firstError();
    EXPECT_GT(result.firstTime(), config.start) << "the first events were in the packets lost";
}

// The camera comes back as a fresh one (power-on state) that streams from another port: the online
// check takes it back, and its stream is followed to its new port once its ids start again there,
// whole, as a new session; the restart is counted once and nothing is counted lost.
TEST_F(EthStreamSenderTest, ACameraThatComesBackStreamingFromAnotherPortIsFollowedThere) {
    const auto configOf = [](uint32_t n) {
        return SelfCheckingStream::Config{1280, 720, 0, 1, SelfCheckingStream::Shape::Sparse, n};
    };
    const auto sessionsFrom = [configOf](uint32_t first) {
        return [configOf, first](uint32_t n) {
            auto source = std::make_shared<SelfCheckingStream>(configOf(first + n));
            return EthCameraSim::StreamGenerator([source](uint8_t* out, size_t max) { return source->read(out, max); });
        };
    };
    SessionCheckingCollector collected(configOf);
    EthCameraSim& sim = lab->addCamera(SERIAL);
    sim.setStreamRate(2e6);
    sim.setStreamSessions(sessionsFrom(0));
    inside = std::make_unique<NetnsLab::Inside>(lab->enterHost());
    manager = std::make_unique<DvsCameraManager>();
    for (int pass = 0; pass < 20 && manager->getCameraDescs().empty(); ++pass) {
    }
    camera = manager->openCamera(SERIAL);
    ASSERT_NE(camera, nullptr);
    camera->addEventsStreamHandleCallback(collected.eventsCallback());
    ASSERT_EQ(camera->start(), 0);
    ASSERT_TRUE(collected.waitFor(0, 100'000));
    const uint16_t oldPort = sim.streamSourcePort();

    EthCameraSim& back = lab->restoreCamera(SERIAL); // a new simulator: power-on state, a port of its own
    back.setStreamRate(2e6);
    back.setStreamSessions(sessionsFrom(1));
    ASSERT_NE(back.streamSourcePort(), oldPort);
    ASSERT_TRUE(collected.waitFor(1, 200'000)) << "the new session streams from the new port";
    EXPECT_EQ(collected.currentSession(), 1u);
    const SelfCheckingChecker old = collected.session(0);
    EXPECT_TRUE(old.clean()) << old.firstError();
    const SelfCheckingChecker now = collected.session(1);
    EXPECT_TRUE(now.clean()) << now.firstError();
    EXPECT_EQ(now.missed(), 0u);
    EXPECT_EQ(now.firstTime(), 0u) << "from its first event";
    const StreamLossInfo loss = camera->getStreamLossInfo();
    EXPECT_EQ(loss.cameraRestarts, 1u);
    EXPECT_EQ(loss.lostPackets, 0u);
    EXPECT_TRUE(logs->has(LOG_WARN, "Ethernet stream: the camera's packet ids start again from port " +
                                        std::to_string(back.streamSourcePort()) + " instead of " +
                                        std::to_string(oldPort) + "; the stream is taken from there"));
    ASSERT_EQ(camera->stop(), 0);
}
