// A GigE Vision device that nobody here wrote, beside a camera of ours: Aravis' fake camera (Debian's
// libaravis) runs as a program in a namespace of the lab, a simulated camera of ours in another, and the
// test thread in the host's, all on one segment. The SDK must list only its own camera, refuse to open
// the other, leave the other's memory as it was word for word, and open and stream its own as ever.
// Needs root (skipped otherwise).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "QuelnorDriver/camera/DvsCameraManager.h"
#include "QuelnorHal/interface/EthInterface.h"
#include "cameralab/CameraCollectors.h"
#include "cameralab/EthCameraLab.h"
#include "evt3/SelfCheckingStream.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

constexpr const char* OURS = "QNETH0001";
constexpr const char* OTHER = "ARV0001";
constexpr const char* OTHER_ADDRESS = "192.0.2.31";

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class EthAravisNeighbourTest : public testing::Test {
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
        stopAravis();
        lab.reset();
        logs.reset();
        for (const std::string& path : {memoryFile + ".before", memoryFile + ".after", programLog}) {
            std::remove(path.c_str());
        }
    }

    // Aravis' fake camera in a namespace of its own on the lab's segment; returns once it answers.
    void startAravis() {
        NetnsLab& network = lab->network();
        network.addHost("arv");
        network.connect("arv", "eth0", "lan", std::string(OTHER_ADDRESS) + "/24");
        memoryFile = "/tmp/" + network.prefix() + "-aravis-memory";
        programLog = "/tmp/" + network.prefix() + "-aravis.log";
        aravis = network.spawn("arv", {QUELNOR_ARAVIS_FAKE_CAMERA, "eth0", OTHER, memoryFile}, programLog);
        ASSERT_TRUE(eventually([&] { return contains(programOutput(), "READY"); }))
            << "the fake camera did not start: " << programOutput();
    }

    void stopAravis() {
        if (aravis > 0) {
            lab->network().stopProcess(aravis);
            aravis = 0;
        }
    }

    std::string programOutput() const {
        std::ifstream in(programLog);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    size_t errorLinesWith(const std::string& a, const std::string& b) const {
        size_t n = 0;
        for (const LogLine& line : logs->lines()) {
            n += line.level == LOG_ERROR && contains(line.text, a) && contains(line.text, b) ? 1 : 0;
        }
        return n;
    }

    size_t infoLinesWith(const std::string& a, const std::string& b) const {
        size_t n = 0;
        for (const LogLine& line : logs->lines()) {
            n += line.level == LOG_INFO && contains(line.text, a) && contains(line.text, b) ? 1 : 0;
        }
        return n;
    }

    // Real time for the exchanges: simulated time waits only for the replies of our own simulators,
    // so an exchange with the other device would be given up at once.
    std::unique_ptr<LogCapture> logs;
    std::unique_ptr<EthCameraLab> lab;
    std::unique_ptr<NetnsLab::Inside> inside;
    std::unique_ptr<DvsCameraManager> manager;
    std::shared_ptr<DvsCamera> camera;
    pid_t aravis = 0;
    std::string memoryFile;
    std::string programLog;
};

} // namespace

TEST_F(EthAravisNeighbourTest, OnlyOurCameraIsListedOpenedAndStreamedAndTheOtherIsLeftAsItWas) {
    const SelfCheckingStream::Config config{1280, 720, 0, 1, SelfCheckingStream::Shape::Sparse, 0};
    auto source = std::make_shared<SelfCheckingStream>(config);
    SelfCheckingCollector checked(config);
    EthCameraSim& sim = lab->addCamera(OURS);
    sim.setStreamRate(5e6);
    sim.setStreamGenerator([source](uint8_t* out, size_t max) { return source->read(out, max); });
    startAravis();
    inside = std::make_unique<NetnsLab::Inside>(lab->enterHost());
    manager = std::make_unique<DvsCameraManager>();

    // Discovery: only ours, however often it runs; the other is named once, as another maker's device.
    // (A pass can miss an answer on a loaded machine: scan until both were heard.)
    bool oursListed = false;
    for (int pass = 0; pass < 20 && (pass < 3 || !oursListed || infoLinesWith(OTHER, "") == 0); ++pass) {
        for (const CameraDescription& d : manager->getCameraDescs()) {
            EXPECT_EQ(d.serialNumber, OURS);
            oursListed = oursListed || d.serialNumber == OURS;
        }
    }
    ASSERT_TRUE(oursListed);
    EXPECT_EQ(infoLinesWith(std::string("(serial ") + OTHER, std::string("at ") + OTHER_ADDRESS +
                                                                 " is not a camera of this SDK (register 0x0014 "
                                                                 "reads 0x00000000); not listed"),
              1u);

    // Opening its serial fails with a line naming it; an interface made for it fails the same way.
    EXPECT_EQ(manager->openCamera(OTHER), nullptr);
    EXPECT_EQ(errorLinesWith(std::string("Camera ") + OTHER + ": the Ethernet device ",
                             std::string("at ") + OTHER_ADDRESS + " is not a camera of this SDK; not opened"),
              1u);
    std::vector<CameraDescription> notOurs;
    for (int pass = 0; pass < 20 && notOurs.empty(); ++pass) {
        EthInterface::findEthDvsCamera(notOurs);
    }
    ASSERT_EQ(notOurs.size(), 1u);
    EXPECT_EQ(notOurs[0].serialNumber, OTHER);
    EXPECT_EQ(EthInterface::createEthInterface(notOurs[0]), nullptr);
    EXPECT_EQ(errorLinesWith(std::string("(serial ") + OTHER,
                             std::string("at ") + OTHER_ADDRESS +
                                 " is not a camera of this SDK (register 0x0014 reads 0x00000000); not opened, "
                                 "nothing was written to it"),
              1u);

    // Ours opens and streams as before.
    camera = manager->openCamera(OURS);
    ASSERT_NE(camera, nullptr);
    camera->addEventsStreamHandleCallback(checked.eventsCallback());
    ASSERT_EQ(camera->start(), 0);
    ASSERT_TRUE(checked.waitForDelivered(300'000));
    ASSERT_EQ(camera->stop(), 0);
    const SelfCheckingChecker result = checked.snapshot();
    EXPECT_TRUE(result.clean()) << result.firstError();
    EXPECT_EQ(result.missed(), 0u);
    EXPECT_EQ(result.firstTime(), config.start);
    camera.reset();
    manager.reset();

    // The other device's whole register memory, word for word, as it was before the SDK met it.
    stopAravis();
    ASSERT_TRUE(contains(programOutput(), "STOPPED")) << programOutput();
    const std::vector<uint8_t> before = readFile(memoryFile + ".before");
    const std::vector<uint8_t> after = readFile(memoryFile + ".after");
    ASSERT_EQ(before.size(), 0x10000u);
    ASSERT_EQ(after.size(), before.size());
    std::vector<std::string> changed;
    for (size_t at = 0; at + 4 <= before.size(); at += 4) {
        if (!std::equal(before.begin() + static_cast<long>(at), before.begin() + static_cast<long>(at + 4),
                        after.begin() + static_cast<long>(at))) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%04zx", at);
            changed.push_back(text);
        }
    }
    EXPECT_TRUE(changed.empty()) << changed.size() << " words changed, the first at " << changed.front();
}
