// The console tools run as programs against simulated Ethernet cameras in a network-namespace lab:
// the tests answer their prompts through standard input and check what they print, their exit code
// and what reached the camera (its request log, its memory, its address). Root only (skipped
// otherwise). The labs' namespace names carry the process id, so the tests run beside others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QuelnorHal/interface/GvcpDeviceParameters.h"
#include "SamplePrograms.h"
#include "cameralab/EthCameraLab.h"
#include "ethsim/EthCameraSim.h"
#include "netns/NetnsLab.h"
#include "rawfile/TempDir.h"

using namespace quelnor;
using namespace quelnor::test;
using testing::HasSubstr;
using testing::Not;

namespace {

// Command codes that the simulated camera uses to file its requests. The tests pass them to
// countRequests and ReplyFault to count, or to fault, one kind of request.
constexpr uint16_t FORCEIP = 0x0004;
constexpr uint16_t WRITEMEM = 0x0086;
// Where the device-parameter record lies in camera memory. deviceParameterWrites counts the writes
// that land here, and readMemory reads the 256 bytes back from here.
constexpr uint32_t DEVICE_PARAMETERS_ADDRESS = 0x400000;
// The request id the writer tool must put on its single record write. The first writer test checks
// it.
constexpr uint16_t DEVICE_PARAMETERS_REQUEST_ID = 0x7777;
constexpr uint16_t WRITEREG = 0x0082;
// Exit codes the tools are checked against. A cancelled dialogue ends with FAILURE_EXIT, just like
// a failed write. The firmware tool returns BAD_COMMAND_LINE_EXIT for a start address it cannot
// parse, and for a file that does not fit above its start address.
constexpr int DONE_EXIT = 0;
constexpr int FAILURE_EXIT = 1; // failed or cancelled
constexpr int BAD_COMMAND_LINE_EXIT = 2;

// ---------------------------------------------------------------- device-parameter writer

// A factory bench: the host at 192.168.9.1 and cameras on its segment, one of them usually at the
// factory-default address 192.168.9.99.
class WriteParamsTest : public testing::Test {
protected:
    // The writer tool sends the record to the camera at this address whichever camera was picked.
    // The tests show a warning when the picked camera answers elsewhere, and the write fails once
    // the camera here is stopped.
    static constexpr const char* FACTORY_IP = "192.168.9.99";
    // The tool shows this MAC as the current one, as lowercase hex 0050c258c100.
    static constexpr uint64_t FACTORY_MAC = 0x0050C258C100ULL;

    void SetUp() override {
        if (const std::string why = netnsUnavailableReason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        lab = std::make_unique<NetnsLab>();
        lab->addSegment("lan");
        lab->addHost("host");
        lab->connect("host", "eth0", "lan", "192.168.9.1/24");
    }

    // Stops every simulator that addCamera started. The members are destroyed later in reverse
    // order of declaration, so the cameras go before the lab that holds their namespaces.
    void TearDown() override {
        for (auto& camera : cameras) {
            camera->stop();
        }
    }

    EthCameraSim& addCamera(const std::string& serial, const std::string& ip, uint64_t mac) {
        const std::string host = "cam" + std::to_string(cameras.size());
        lab->addHost(host);
        lab->connect(host, "eth0", "lan", ip + "/24");
        EthCameraSimConfig config;
        config.netns = lab->ns(host);
        config.ip = ip;
        config.mask = "255.255.255.0";
        config.gateway = "192.168.9.254";
        config.serial = serial;
        config.mac = mac;
        cameras.push_back(std::make_unique<EthCameraSim>(config));
        cameras.back()->start();
        return *cameras.back();
    }

    // Runs the writer program inside the host namespace. ChildProcess collects its standard output
    // and standard error, and takes what the test writes to its standard input.
    std::unique_ptr<ChildProcess> startTool() {
        return std::make_unique<ChildProcess>(programIn(lab->ns("host"), {WRITE_PARAMS_PROGRAM}));
    }

    // The 256 bytes the camera should hold: the record as stored, the MAC in network order.
    static std::vector<uint8_t> expectedMemory(GvcpDeviceParameters record) {
        // Copies the record byte for byte as laid out in memory. The tests compare the result with
        // a 256-byte read from the camera, so the two can only match if the record is that large.
        std::vector<uint8_t> bytes(sizeof record);
        std::memcpy(bytes.data(), &record, sizeof record);
        // Rebuilds the 48-bit MAC from its two halves. For FACTORY_MAC, macHigh 0x0050 and macLow
        // 0xC258C100 give back 0x0050C258C100.
        const uint64_t mac = (static_cast<uint64_t>(record.macHigh) << 32) | record.macLow;
        // Overwrites bytes 10 to 15 with the MAC, most significant byte first, whatever the host
        // byte order of the fields. For FACTORY_MAC, i=0 takes bits 40 to 47 and i=5 takes bits 0
        // to 7, so the bytes are 00 50 C2 58 C1 00.
        for (int i = 0; i < 6; ++i) {
            bytes[10 + i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
        }
        return bytes;
    }

    // Builds the record the tool is expected to write. Only the serial and the MAC come from the
    // arguments. The address fields are fixed values off the bench's subnet, which is why a
    // successful run warns that the IP changed to 192.168.33.34.
    static GvcpDeviceParameters factoryRecord(const std::string& serial, uint64_t mac) {
        GvcpDeviceParameters r;
        r.version = 1;
        r.macHigh = static_cast<uint16_t>(mac >> 32);
        r.macLow = static_cast<uint32_t>(mac);
        r.interfaceCapability = 0x00040003;
        r.interfaceConfiguration = 0x00040003;
        r.currentIp = 0x2221A8C0;      // 192.168.33.34, first octet in the low byte
        r.subnetMask = 0x00FFFFFF;     // 255.255.255.0
        r.defaultGateway = 0x0121A8C0; // 192.168.33.1
        std::strcpy(r.manufacturerName, "Quelnor");
        std::strcpy(r.modelName, "Tolvane-G1");
        std::strcpy(r.deviceVersion, "v1.0.0");
        // Copies at most sizeof-1 bytes, so a long serial is cut short. The second test passes the
        // 15-character prefix that the tool is expected to keep of a 20-character answer.
        std::strncpy(r.serialNumber, serial.c_str(), sizeof r.serialNumber - 1);
        return r;
    }

    // Counts only the writes at the record address; writes to any other address are not counted.
    static size_t deviceParameterWrites(const EthCameraSim& camera) {
        size_t n = 0;
        for (const MemoryWrite& w : camera.memoryWrites()) {
            n += w.address == DEVICE_PARAMETERS_ADDRESS ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<NetnsLab> lab;
    std::vector<std::unique_ptr<EthCameraSim>> cameras;
};

// With a single camera there is no index question. Pressing Enter at both prompts keeps the
// camera's serial and MAC, and "y" confirms the write.
TEST_F(WriteParamsTest, EnterAtEveryPromptWritesThePrefilledRecordToTheFactoryAddress) {
    EthCameraSim& camera = addCamera("QNFACT0001", FACTORY_IP, FACTORY_MAC);
    auto tool = startTool();
    ASSERT_TRUE(tool->waitForOutput("Enter new value", PROGRAM_TIMEOUT));
    tool->write("\n");
    // Waits for the second appearance of the prompt, so the second Enter is written only once the
    // tool is asking again.
    ASSERT_TRUE(tool->waitForOutput("Enter new value", PROGRAM_TIMEOUT, 2));
    tool->write("\n");
    ASSERT_TRUE(tool->waitForOutput("Write parameters to camera? (y/n): ", PROGRAM_TIMEOUT));
    tool->write("y\n");
    EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), 0);

    // Strips the interleaved log lines so the dialogue can be matched as one piece. The info line
    // is therefore checked on the raw output.
    const std::string out = withoutLogLines(tool->output());
    EXPECT_EQ(tool->errors(), "");
    EXPECT_THAT(tool->output(), HasSubstr("] [info] Write device parameters completed successfully\n"));
    // rfind at position 0 returning 0 is a starts-with test: the banner must be the very first
    // thing printed.
    EXPECT_EQ(out.rfind("====================================================\n"
                        "    Quelnor Eth Camera Factory Parameters Tool\n"
                        "====================================================\n"
                        "  Configure device information: serial number,\n"
                        "  MAC address, IP, device version, etc.\n"
                        "====================================================\n\n",
                        0),
              0u);
    EXPECT_THAT(out, HasSubstr("Found Ethernet cameras:\n[0] Manufacturer: Quelnor, Serial: QNFACT0001, IP: "
                               "192.168.9.99, Subnet: 255.255.255.0, Gateway: 192.168.9.254\n"));
    EXPECT_THAT(out, Not(HasSubstr("Enter camera index"))) << "one camera is picked without a question";
    EXPECT_THAT(out, HasSubstr("\nSelected camera: QNFACT0001\n"));
    EXPECT_THAT(out, HasSubstr("\n===== Modify Parameters =====\nLeave empty and press Enter to keep current value.\n\n"
                               "--- Device Information ---\n"
                               "  User serial num: [QNFACT0001]\n"
                               "    Enter new value (or press Enter to keep current): \n"
                               "--- Network Configuration ---\n"
                               "  MAC Address (e.g., 001122334455): [0050c258c100]\n"
                               "    Enter new value (or press Enter to keep current): \n--- Confirmation ---\n"));
    EXPECT_THAT(out, HasSubstr("  MAC Address:                [0050c258c100]\n"));
    EXPECT_THAT(out, HasSubstr("\n==============================================\n"
                               "Target camera: serial QNFACT0001, IP 192.168.9.99, model Tolvane.\n"
                               "Write parameters to camera? (y/n): \nWriting device parameters..."));
    EXPECT_THAT(out, Not(HasSubstr("Warning: this camera answers at")));
    EXPECT_THAT(out, HasSubstr("\nWriting device parameters...\nDevice parameters written successfully!\n"
                               "\n====================================================\n"
                               "  Parameters written successfully!\n"
                               "====================================================\n"
                               "\nWarning: IP address was changed.\nNew IP: 192.168.33.34\n"
                               "You may need to reconnect with the new IP.\n\nDone.\n"));
    // The parameter block is printed exactly twice in the run.
    EXPECT_EQ(ChildProcess::countOf(out, "========== Current Device Parameters =========="), 2u);

    // One write of the whole record, with its request id, at the record's address.
    const auto writes = camera.memoryWrites();
    // This is an ASSERT, so the loop below examines exactly one write at the record address.
    ASSERT_EQ(deviceParameterWrites(camera), 1u);
    for (const MemoryWrite& w : writes) {
        if (w.address == DEVICE_PARAMETERS_ADDRESS) {
            EXPECT_EQ(w.requestId, DEVICE_PARAMETERS_REQUEST_ID);
            EXPECT_EQ(w.length, 256u);
        }
    }
    // Because Enter kept the current values, memory must hold the factory record with the camera's
    // own serial and MAC.
    EXPECT_EQ(camera.readMemory(DEVICE_PARAMETERS_ADDRESS, 256),
              expectedMemory(factoryRecord("QNFACT0001", FACTORY_MAC)));
    // The interface took the camera's control port and gave it back.
    EXPECT_FALSE(camera.controlTaken());
}

TEST_F(WriteParamsTest, AnIndexBeyondTheListIsAskedAgainAndTheAnswersChangeSerialAndMac) {
    // Listed in serial order: [0] QNA at another address, [1] QNB at the factory address.
    EthCameraSim& other = addCamera("QNA", "192.168.9.98", 0x0050C258C1AAULL);
    EthCameraSim& factory = addCamera("QNB", FACTORY_IP, FACTORY_MAC);
    auto tool = startTool();
    ASSERT_TRUE(tool->waitForOutput("\nEnter camera index [0-1]: ", PROGRAM_TIMEOUT));
    EXPECT_THAT(tool->output(), HasSubstr("[0] Manufacturer: Quelnor, Serial: QNA, IP: 192.168.9.98"));
    EXPECT_THAT(tool->output(), HasSubstr("[1] Manufacturer: Quelnor, Serial: QNB, IP: 192.168.9.99"));
    // Index 2 is one past the range [0-1]. The tool repeats the question, which is why the next
    // wait is for its second appearance.
    tool->write("2\n");
    ASSERT_TRUE(tool->waitForOutput("Invalid input. Please enter a number between 0 and 1.\n", PROGRAM_TIMEOUT));
    ASSERT_TRUE(tool->waitForOutput("\nEnter camera index [0-1]: ", PROGRAM_TIMEOUT, 2));
    tool->write("1\n");
    ASSERT_TRUE(tool->waitForOutput("  User serial num: [QNB]\n", PROGRAM_TIMEOUT));
    // A 20-character serial. Only its first 15 characters are expected in memory.
    tool->write("SERIAL-OF-20-CHARS!!\n");
    ASSERT_TRUE(tool->waitForOutput("  MAC Address (e.g., 001122334455): [0050c258c100]\n", PROGRAM_TIMEOUT));
    // Surrounding spaces and colons are accepted. The tool shows 001122334455, and the record
    // carries MAC 0x001122334455.
    tool->write(" 00:11:22:33:44:55 \n");
    ASSERT_TRUE(tool->waitForOutput("Write parameters to camera? (y/n): ", PROGRAM_TIMEOUT));
    // An empty line asks again.
    tool->write("\nyes\n");
    EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), 0);
    drainOutput(*tool);
    // The empty line gets "Please answer y or n.", and "yes" is then taken as yes.
    EXPECT_THAT(withoutLogLines(tool->output()),
                HasSubstr("Write parameters to camera? (y/n): Please answer y or n.\n"
                          "Write parameters to camera? (y/n): \nWriting device parameters..."));
    EXPECT_EQ(tool->errors(), "");
    EXPECT_THAT(tool->output(), HasSubstr("  MAC Address:                001122334455\n"));
    EXPECT_EQ(factory.readMemory(DEVICE_PARAMETERS_ADDRESS, 256),
              expectedMemory(factoryRecord("SERIAL-OF-20-CH", 0x001122334455ULL)));
    // The record went only to the camera at the factory address, not to QNA at .98.
    EXPECT_EQ(deviceParameterWrites(other), 0u);
}

// Each case starts the tool afresh. Enter keeps the serial. "zz" is refused as a MAC, which prints
// the stderr message and keeps the current MAC. Then the case's answers are written and the input
// is closed.
TEST_F(WriteParamsTest, RefusedMacKeepsTheCurrentOneAndNoOrTheEndOfInputCancels) {
    addCamera("QNFACT0001", FACTORY_IP, FACTORY_MAC);
    const std::string question = "Write parameters to camera? (y/n): ";
    const std::string again = "Please answer y or n.\n";
    struct Case {
        const char* answers; // the input ends after them
        std::string shown;   // from the question on
    };
    // The cases show that n, No and NO cancel whatever their case, and that empty or other answers
    // ask again. When the input ends during a question, the tool prints an empty line and then
    // cancels.
    const Case cases[] = {
        {"n\n", question + "Operation cancelled.\n"},
        {"No\n", question + "Operation cancelled.\n"},
        {"\nmaybe\nNO\n", question + again + question + again + question + "Operation cancelled.\n"},
        {"\n\n", question + again + question + again + question + "\nOperation cancelled.\n"},
        {"", question + "\nOperation cancelled.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.answers));
        auto tool = startTool();
        ASSERT_TRUE(tool->waitForOutput("Enter new value", PROGRAM_TIMEOUT));
        tool->write("\nzz\n");
        ASSERT_TRUE(tool->waitForOutput(question, PROGRAM_TIMEOUT));
        tool->write(c.answers);
        // Closing standard input is what gives the last two cases their end of input. Without it,
        // the tool would sit at the question until the timeout.
        tool->closeInput();
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), FAILURE_EXIT);
        drainOutput(*tool);
        EXPECT_EQ(tool->errors(), "Invalid MAC address format, keeping current.\n");
        const std::string out = withoutLogLines(tool->output());
        // Checks everything from the first confirmation question to the end, exactly.
        EXPECT_EQ(out.substr(out.find(question)), c.shown);
        EXPECT_THAT(out, HasSubstr("  MAC Address:                0050c258c100\n"));
    }
    // After all five runs the camera received no record and no WRITEMEM request at all.
    EXPECT_EQ(deviceParameterWrites(*cameras[0]), 0u);
    EXPECT_EQ(cameras[0]->countRequests(WRITEMEM), 0u);
}

// Three scenarios share one lab. Cameras are added only after the first scenario, which needs
// none.
TEST_F(WriteParamsTest, FailuresEndWithOne) {
    // No camera at all.
    {
        auto tool = startTool();
        // With no camera on the segment, the tool exits without asking anything.
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), FAILURE_EXIT);
        drainOutput(*tool);
        EXPECT_EQ(tool->errors(), "No Ethernet cameras found.\n");
        EXPECT_THAT(tool->output(), HasSubstr("Found Ethernet cameras:\n"));
    }
    // An index that is not a number is asked again, and the end of the input cancels.
    addCamera("QNA", "192.168.9.98", 0x0050C258C1AAULL);
    EthCameraSim& factory = addCamera("QNB", FACTORY_IP, FACTORY_MAC);
    {
        auto tool = startTool();
        ASSERT_TRUE(tool->waitForOutput("Enter camera index", PROGRAM_TIMEOUT));
        // "abc", "2" and "-1" are each refused with the same message. End of input then cancels at
        // the fourth question.
        tool->write("abc\n2\n-1\n");
        tool->closeInput();
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), FAILURE_EXIT);
        drainOutput(*tool);
        EXPECT_EQ(tool->errors(), "");
        const std::string index = "\nEnter camera index [0-1]: ";
        const std::string refused = "Invalid input. Please enter a number between 0 and 1.\n";
        EXPECT_THAT(withoutLogLines(tool->output()),
                    HasSubstr(index + refused + index + refused + index + refused + index + "\nOperation cancelled.\n"));
    }
    // The camera does not acknowledge the write: no acknowledgement within the 5 s.
    {
        auto tool = startTool();
        ASSERT_TRUE(tool->waitForOutput("Enter camera index", PROGRAM_TIMEOUT));
        tool->write("\n\n\n"); // camera 0, keep serial and MAC
        ASSERT_TRUE(tool->waitForOutput("Write parameters to camera? (y/n): ", PROGRAM_TIMEOUT));
        // The picked camera is not the one at the factory address: the tool says where the record goes.
        EXPECT_THAT(withoutLogLines(tool->output()),
                    HasSubstr("Target camera: serial QNA, IP 192.168.9.98, model Tolvane.\n"
                              "Warning: this camera answers at 192.168.9.98, but the record is written to the "
                              "camera at the factory address 192.168.9.99.\n"
                              "Write parameters to camera? (y/n): "));
        // The Silence fault goes on the factory camera, not on QNA, because that is where the
        // record is written. The fault affects only WRITEMEM, so discovery still works.
        factory.addReplyFault(ReplyFault(ReplyFault::Kind::Silence, WRITEMEM));
        tool->write("y\n");
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), FAILURE_EXIT);
        drainOutput(*tool);
        EXPECT_EQ(tool->errors(), "Failed to write device parameters.\n");
        EXPECT_THAT(tool->output(), HasSubstr("Failed to read response for write device parameters"));
        EXPECT_THAT(tool->output(), Not(HasSubstr("Done.")));
        // Removed so that the fault does not carry into the next block.
        factory.clearReplyFaults();
    }
    // The camera at the factory address is gone before the write: it cannot be identified, so the
    // tool does not connect, and nothing is sent but the identifying read.
    {
        auto tool = startTool();
        ASSERT_TRUE(tool->waitForOutput("Enter camera index", PROGRAM_TIMEOUT));
        tool->write("\n\n\n");
        ASSERT_TRUE(tool->waitForOutput("Write parameters to camera? (y/n): ", PROGRAM_TIMEOUT));
        // Stopped after the confirmation is on screen, so discovery and the dialogue still saw
        // this camera, but the write cannot reach it.
        factory.stop();
        tool->write("y\n");
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), FAILURE_EXIT);
        drainOutput(*tool);
        // The short error goes to standard error, and the detailed reason goes to the log on
        // standard output.
        EXPECT_EQ(tool->errors(), "Could not connect to the camera at the factory address 192.168.9.99.\n");
        EXPECT_THAT(tool->output(), HasSubstr("at 192.168.9.99 did not answer the read of register 0x0014 that "
                                              "identifies a camera of this SDK; not opened, nothing was written to it"));
        EXPECT_THAT(tool->output(), Not(HasSubstr("Done.")));
    }
}

// ---------------------------------------------------------------- IP configuration tool

class IpConfigTest : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = EthCameraLab::unavailableReason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        lab = std::make_unique<EthCameraLab>();
    }

    // Runs the IP tool in the lab's host namespace, with no arguments.
    std::unique_ptr<ChildProcess> startTool() {
        return std::make_unique<ChildProcess>(programIn(lab->network().ns("host"), {IP_CONFIG_PROGRAM}));
    }

    // Answers one question after another, each once its prompt has appeared.
    static void answer(ChildProcess& tool, const std::vector<std::pair<std::string, std::string>>& dialogue) {
        std::vector<size_t> seen;
        for (const auto& [prompt, reply] : dialogue) {
            // count is 1 plus the number of earlier entries with the same prompt text, so the n-th
            // repeat of a prompt waits for its n-th appearance. In the first test, the four index
            // entries wait for appearances 1, 2, 3 and 4. The address comparison stops at this
            // entry even when another entry has equal text.
            size_t count = 1;
            for (const auto& [earlier, unused] : dialogue) {
                if (&earlier == &prompt) {
                    break;
                }
                count += earlier == prompt ? 1 : 0;
            }
            // An ASSERT in a void helper ends only the helper on failure. The test body goes on,
            // with the failure already recorded.
            ASSERT_TRUE(tool.waitForOutput(prompt, PROGRAM_TIMEOUT, count)) << "no prompt " << prompt << " in\n"
                                                                            << tool.output();
            tool.write(reply);
        }
    }

    std::unique_ptr<EthCameraLab> lab;
};

TEST_F(IpConfigTest, RefusedAnswersAreAskedAgainAndTheCameraAdoptsTheNewAddress) {
    EthCameraSim& camera = lab->addCamera("QNETH0001");
    auto tool = startTool();
    const std::string index = "\nEnter camera index to configure [0-0]: ";
    answer(*tool, {{index, "\n"},
                   {index, "abc\n"},
                   {index, "5\n"},
                   {index, "0\n"},
                   {"Enter new IP address [default: 192.0.2.11]: ", "192.0.2.50\n"},
                   {"Enter subnet mask [default: 255.255.255.0]: ", "\n"},
                   {"Enter gateway IP [default: 192.0.2.254]: ", "999.1.1.1\n"},
                   {"Enter gateway IP [default: 192.0.2.254]: ", "192.0.2.1\n"},
                   {"Apply this configuration? (y/n): ", " y\n"}});
    EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), 0);
    EXPECT_EQ(tool->errors(), "");
    const std::string out = withoutLogLines(tool->output());
    // The info log line is checked on the raw output, since withoutLogLines removes it.
    EXPECT_THAT(tool->output(), HasSubstr("] [info] ForceIP ACK received; configuration succeeded, MAC: "
                                          "0050c258c100, New IP: 192.0.2.50\n"));
    EXPECT_EQ(out.rfind("Eth Camera IP Config Tool.\nFound Ethernet cameras:\n"
                        "[0] Manufacturer: Quelnor, Serial: QNETH0001, Current IP: 192.0.2.11, Current Subnet Mask: "
                        "255.255.255.0, Current Gateway: 192.0.2.254\n",
                        0),
              0u);
    EXPECT_THAT(out, HasSubstr(index + "Input cannot be empty for camera selection.\n" + index +
                               "Invalid input. Please enter a number between 0 and 0.\n" + index +
                               "Invalid input. Please enter a number between 0 and 0.\n" + index + "Enter new IP"));
    EXPECT_THAT(out, HasSubstr("Enter gateway IP [default: 192.0.2.254]: Invalid gateway IP format. Please try again.\n"));
    EXPECT_THAT(out, HasSubstr("\n--- Configuration Summary ---\nCamera: Quelnor (Serial: QNETH0001)\n"
                               "New IP:       192.0.2.50\nSubnet Mask:  255.255.255.0\nGateway:      192.0.2.1\n"
                               "Target camera: serial QNETH0001, IP 192.0.2.11, model Tolvane.\n"
                               "\nApply this configuration? (y/n): IP configuration applied successfully!\n"));
    // The camera's last log line is the Force IP request, carrying the new IP, the kept default
    // mask and the new gateway.
    EXPECT_EQ(camera.logLines().back(), "FORCEIP 192.0.2.50 255.255.255.0 192.0.2.1");
    EXPECT_EQ(camera.currentIp(), "192.0.2.50");
    EXPECT_EQ(camera.currentGateway(), "192.0.2.1");
}

// "1x" picks camera 1 by its leading digits. Enter at each address keeps that camera's current
// values, and they are still sent in a Force IP.
TEST_F(IpConfigTest, LeadingDigitsPickTheCameraAndEnterReappliesItsAddresses) {
    lab->addCamera("QNETH0001");
    EthCameraSim& second = lab->addCamera("QNETH0002");
    EthCameraSim& third = lab->addCamera("QNETH0003");
    auto tool = startTool();
    answer(*tool, {{"[0-2]: ", "1x\n"},
                   {"Enter new IP address [default: 192.0.2.12]: ", "\n"},
                   {"Enter subnet mask [default: 255.255.255.0]: ", "\n"},
                   {"Enter gateway IP [default: 192.0.2.254]: ", "\n"},
                   {"Apply this configuration? (y/n): ", "yes\n"}});
    EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), 0);
    EXPECT_THAT(tool->output(), HasSubstr("Camera: Quelnor (Serial: QNETH0002)\n"));
    // Exactly one Force IP reached the chosen camera.
    EXPECT_EQ(second.countRequests(FORCEIP), 1u);
    EXPECT_EQ(second.logLines().back(), "FORCEIP 192.0.2.12 255.255.255.0 192.0.2.254");
    EXPECT_EQ(second.currentIp(), "192.0.2.12");
    // Force IP is a broadcast: the others hear it and ignore it, as it names another MAC.
    EXPECT_EQ(third.currentIp(), "192.0.2.13");
}

// The confirmation is read a whole line at a time: y, yes, n or no in any case; anything else asks
// again; the end of the input cancels.
TEST_F(IpConfigTest, TheConfirmationTakesWholeLineAnswers) {
    EthCameraSim& camera = lab->addCamera("QNETH0001");
    const std::string question = "\nApply this configuration? (y/n): ";
    const std::string again = "Please answer y or n.\n";
    struct Case {
        const char* answers; // the input ends after them
        int code;
        std::string shown; // from the question on
    };
    // " Y " is accepted once trimmed, and "yep" is refused. An empty line asks again, but end of
    // input with no line left cancels.
    const Case cases[] = {
        {"yes\n", DONE_EXIT, question + "IP configuration applied successfully!\n"},
        {"\n Y \n", DONE_EXIT, question + again + question + "IP configuration applied successfully!\n"},
        {"yep\nn\n", FAILURE_EXIT, question + again + question + "Operation cancelled.\n"},
        {"NO\n", FAILURE_EXIT, question + "Operation cancelled.\n"},
        {"\n", FAILURE_EXIT, question + again + question + "\nOperation cancelled.\n"},
        {"", FAILURE_EXIT, question + "\nOperation cancelled.\n"},
    };
    // Every run targets the same camera, so its Force IP count rises by one for each DONE case:
    // after the first two cases it is 2, and it stays 2 for the rest.
    size_t applied = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.answers));
        auto tool = startTool();
        // The camera's own addresses: an applied configuration leaves it where it is.
        answer(*tool, {{"[0-0]: ", "0\n"}, {"address", "\n"}, {"mask", "\n"}, {"gateway", "\n"}});
        ASSERT_TRUE(tool->waitForOutput(question, PROGRAM_TIMEOUT));
        tool->write(c.answers);
        tool->closeInput();
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), c.code);
        drainOutput(*tool);
        const std::string out = withoutLogLines(tool->output());
        EXPECT_EQ(out.substr(out.find(question)), c.shown);
        applied += c.code == DONE_EXIT ? 1 : 0;
        EXPECT_EQ(camera.countRequests(FORCEIP), applied);
    }
}

TEST_F(IpConfigTest, CancelledEndedOrFailedRunsEndWithOne) {
    EthCameraSim& camera = lab->addCamera("QNETH0001");
    // The input ends while a question is open: cancelled, not asked for ever.
    {
        auto tool = startTool();
        // An empty index is refused. The input is then closed, so the repeated question ends in a
        // cancel rather than looping.
        answer(*tool, {{"[0-0]: ", "\n"}});
        tool->closeInput();
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), FAILURE_EXIT);
        drainOutput(*tool);
        EXPECT_THAT(tool->output(), HasSubstr("Input cannot be empty for camera selection.\n"));
        EXPECT_THAT(tool->output(), HasSubstr("Operation cancelled.\n"));
    }
    // The cancelled run sent no Force IP.
    EXPECT_EQ(camera.countRequests(FORCEIP), 0u);
    // The camera is gone by the time the request goes out: neither acknowledged nor rediscovered.
    {
        auto tool = startTool();
        answer(*tool, {{"[0-0]: ", "0\n"}, {"address", "192.0.2.77\n"}, {"mask", "\n"}, {"gateway", "\n"}});
        ASSERT_TRUE(tool->waitForOutput("(y/n): ", PROGRAM_TIMEOUT));
        // Removed only once the confirmation question is on screen, so discovery and the dialogue
        // had already seen the camera.
        lab->removeCamera("QNETH0001");
        tool->write("Y\n");
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), FAILURE_EXIT);
        drainOutput(*tool);
        EXPECT_EQ(tool->errors(), "Failed to apply IP configuration.\n");
        EXPECT_THAT(tool->output(), HasSubstr("ForceIP configuration was not applied after rediscovery verification"));
    }
    // No camera at all.
    {
        // The camera was removed above, so this run finds none. The whole output is the banner and
        // the list header.
        auto tool = startTool();
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), FAILURE_EXIT);
        drainOutput(*tool);
        EXPECT_EQ(tool->errors(), "No Ethernet cameras found.\n");
        EXPECT_EQ(tool->output(), "Eth Camera IP Config Tool.\nFound Ethernet cameras:\n");
    }
}

// ---------------------------------------------------------------- firmware update tool

std::vector<uint8_t> firmwareImage(size_t size) {
    // Byte i is the low byte of i*131 XOR (i>>8). For example, i=1 gives 0x83 and i=256 gives 1.
    // Neighbouring 256-byte chunks differ at every byte, so a chunk written at the wrong address
    // shows up in the memory comparison.
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) {
        image[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
    }
    return image;
}

// Writes the bytes unchanged into the temporary directory and returns the path. An empty vector
// yields the empty file used by the "is empty" case.
std::string writeFile(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir.file(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Reuses IpConfigTest's SetUp, skip check and lab. Its startTool takes arguments and hides the
// base class's version. dir holds the firmware files the cases create.
class FirmwareToolTest : public IpConfigTest {
protected:
    // The arguments follow the program name: an optional --serial or -s with a serial, the file
    // path, and optionally a start address.
    std::unique_ptr<ChildProcess> startTool(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {FIRMWARE_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(programIn(lab->network().ns("host"), argv));
    }
    TempDir dir;
};

TEST_F(FirmwareToolTest, TheFileIsWrittenChunkByChunkFromTheStartAddress) {
    EthCameraSim& camera = lab->addCamera("QNETH0001");
    // 100*256+44 = 25644 bytes, which is 0x642c, the total the tool reports.
    const std::vector<uint8_t> image = firmwareImage(100 * 256 + 44); // 101 chunks: one progress line
    const std::string path = writeFile(dir, "camera-v2.bin", image);
    struct Case {
        std::vector<std::string> args;
        uint32_t address;
        const char* shown;
    };
    // The start address is parsed as hex with 0x, as octal with a leading 0 ("010" is 8), and
    // defaults to 0 when absent.
    const Case cases[] = {
        {{path, "0x10000"}, 0x10000, "Start address: 0x10000\n"},
        {{path, "010"}, 8, "Start address: 0x8\n"},
        {{path}, 0, "Start address: 0x0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // The log is cleared and the write count noted, so each case checks only its own requests
        // and writes.
        camera.clearLog();
        const size_t writesBefore = camera.memoryWrites().size();
        auto tool = startTool(c.args);
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), 0);
        drainOutput(*tool);
        const std::string out = tool->output();
        EXPECT_EQ(out.rfind("Firmware update tool started.\nFirmware file path: " + path + "\n" + c.shown, 0), 0u);
        // Named before it is opened (opening already writes to it), and not asked for: it is the only one.
        const size_t named = out.find("Target camera: serial QNETH0001, IP 192.0.2.11, model Tolvane.\n");
        EXPECT_LT(named, out.find("Camera open success."));
        EXPECT_THAT(out, Not(HasSubstr("Which camera")));
        for (const char* line :
             {"Camera found: Quelnor : QNETH0001", "Ethernet camera found: QNETH0001", "Camera open success.",
              "Starting firmware update...",
              "This process may take several minutes. Please do not disconnect the camera.",
              "Firmware update completed successfully. Total packets: 101, Total bytes: 0x0000642c", "Camera firmware update success.",
              "Camera closed.",
              "\nFirmware update completed successfully!\nPlease restart the camera to apply the new firmware.\n"}) {
            EXPECT_THAT(out, HasSubstr(line));
        }
        // The progress line for packet 100, the last one, at start+25600. For the 0x10000 case
        // that is 0x00016400. The 25600 bytes before it, out of 25644, come to 99.83%, which
        // matches the 99.8% shown.
        char progress[96];
        std::snprintf(progress, sizeof progress, "Firmware update progress: 99.8%% (Packet 100, Address 0x%08x)\n",
                      c.address + 100 * 256);
        EXPECT_THAT(out, HasSubstr(progress));
        EXPECT_EQ(ChildProcess::countOf(out, "Firmware update progress"), 1u);
        EXPECT_EQ(camera.readMemory(c.address, image.size()), image);
        const auto writes = camera.memoryWrites();
        // Exactly 101 writes in this run. Request ids run from 0, addresses step by 256 from the
        // start address, and the last write carries 44 bytes.
        ASSERT_EQ(writes.size() - writesBefore, 101u);
        for (size_t i = 0; i < 101; ++i) {
            const MemoryWrite& w = writes[writesBefore + i];
            EXPECT_EQ(w.requestId, i);
            EXPECT_EQ(w.address, c.address + 256 * i);
            EXPECT_EQ(w.length, i < 100 ? 256u : 44u);
        }
    }
}

// What can be checked without a camera is checked before discovery: nothing reaches the camera.
TEST_F(FirmwareToolTest, RefusedFilesAndAddressesEndTheRunBeforeAnyDatagramIsSent) {
    EthCameraSim& camera = lab->addCamera("QNETH0001");
    const std::string missing = dir.file("missing.bin");
    const std::string folder = dir.file("folder.bin");
    ::mkdir(folder.c_str(), 0700);
    // Valid contents, but the wrong extension.
    const std::string hex = writeFile(dir, "fw.hex", firmwareImage(10));
    const std::string empty = writeFile(dir, "empty.bin", {});
    const std::string large = writeFile(dir, "large.bin", firmwareImage(600));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string why; // the first line on standard error
    };
    // 0xFFFFFF00 leaves 256 bytes below 2^32, too few for 600. "12abc" fails with exit 2 even
    // though the file is also missing, so the address is checked before the file.
    const Case cases[] = {
        {{missing}, FAILURE_EXIT, "The firmware file " + missing + " does not exist."},
        {{folder}, FAILURE_EXIT, "The firmware file " + folder + " is not a regular file."},
        {{hex}, FAILURE_EXIT, "The firmware file " + hex + " is not a .bin file; only .bin files are accepted."},
        {{empty}, FAILURE_EXIT, "The firmware file " + empty + " is empty."},
        {{large, "0xFFFFFF00"}, BAD_COMMAND_LINE_EXIT,
         "The firmware file " + large +
             " (600 bytes) does not fit into the camera's 32-bit address space from start address 0xffffff00."},
        {{missing, "12abc"}, BAD_COMMAND_LINE_EXIT,
         "The start address must be a number from 0 to 0xffffffff (decimal, 0x hexadecimal or 0 octal); got "
         "\"12abc\"."},
    };
    // Cleared once before the loop, so the empty-log check holds across all six cases together.
    camera.clearLog();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto tool = startTool(c.args);
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), c.code);
        drainOutput(*tool);
        // Only the first line of standard error is compared.
        EXPECT_EQ(tool->errors().substr(0, tool->errors().find('\n')), c.why);
        EXPECT_EQ(tool->output(), "");
        EXPECT_EQ(camera.logLines(), std::vector<std::string>{}) << "the camera heard from the tool";
    }
    // The largest file that fits does go out.
    {
        // 0xFFFFFDA8 is 2^32 minus 600, so the 600-byte file ends exactly at 0xFFFFFFFF.
        auto tool = startTool({large, "0xFFFFFDA8"});
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), DONE_EXIT);
        EXPECT_EQ(camera.readMemory(0xFFFFFDA8u, 600), firmwareImage(600));
    }
}

TEST_F(FirmwareToolTest, MissingCamerasAndUnacknowledgedChunksFail) {
    const std::string failed = "\nFirmware update failed!\nPlease check the firmware file path and try again.\n";
    {
        // The lab has no camera yet at this point.
        auto tool = startTool({writeFile(dir, "fw.bin", firmwareImage(10))});
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), FAILURE_EXIT);
        drainOutput(*tool);
        EXPECT_THAT(tool->output(), HasSubstr("No Ethernet camera found."));
        EXPECT_THAT(tool->output(), HasSubstr(failed));
    }
    EthCameraSim& camera = lab->addCamera("QNETH0001");
    {
        // Naming a serial that is absent fails. No WRITEREG reaching the present camera shows it
        // was not opened.
        auto tool = startTool({"--serial", "QNETH0009", writeFile(dir, "fw.bin", firmwareImage(10))});
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), FAILURE_EXIT);
        drainOutput(*tool);
        EXPECT_THAT(tool->output(), HasSubstr("No Ethernet camera with serial number QNETH0009 was found."));
        EXPECT_THAT(tool->output(), HasSubstr(failed));
        EXPECT_EQ(camera.countRequests(WRITEREG), 0u) << "the other camera was opened";
    }
    {
        // The tool reports packet 1, the second 256-byte chunk at 0x100, as refused. Exactly two
        // WRITEMEM requests arrive, packets 0 and 1.
        camera.addReplyFault(ReplyFault(ReplyFault::Kind::BadStatus, WRITEMEM, 0x100u, 1));
        auto tool = startTool({writeFile(dir, "fw.bin", firmwareImage(600))});
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), FAILURE_EXIT);
        drainOutput(*tool);
        EXPECT_THAT(tool->output(), HasSubstr("Failed to parse response for packet 1 at address 0x00000100"));
        EXPECT_THAT(tool->output(), HasSubstr(failed));
        EXPECT_EQ(camera.countRequests(WRITEMEM), 2u) << "nothing goes out after the refused chunk";
    }
}

// With several cameras on the network and none named, the tool lists them and asks which one; only
// that one is opened and written.
TEST_F(FirmwareToolTest, SeveralCamerasAreOfferedAndOnlyTheChosenOneIsWritten) {
    EthCameraSim& first = lab->addCamera("QNETH0001");
    EthCameraSim& second = lab->addCamera("QNETH0002");
    // 3*256+7 = 775 bytes gives 4 chunks, hence the 4 writes expected on the chosen camera.
    const std::vector<uint8_t> image = firmwareImage(3 * 256 + 7);
    const std::string path = writeFile(dir, "fw.bin", image);
    const std::string list = "\nFound 2 Ethernet cameras:\n"
                             "[1] serial QNETH0001, IP 192.0.2.11, model Tolvane\n"
                             "[2] serial QNETH0002, IP 192.0.2.12, model Tolvane\n";
    const std::string question = "Which camera do you want to update? Enter its number [1-2]: ";
    const std::string refused = "The camera number must be a number between 1 and 2.\n";
    struct Case {
        std::vector<std::string> args;
        const char* answers; // the input ends after them
        int code;
        EthCameraSim* written; // none: cancelled
        std::string shown;     // after the start address line, without log lines
    };
    // An empty line re-asks without a message. "0" and "3" are out of range. "2x" is refused,
    // unlike in the IP tool. " 2 " is taken. With -s the list and the question are skipped, so no
    // input is needed. "x" followed by end of input cancels.
    const Case cases[] = {
        {{path}, "\n0\n3\n2x\n 2 \n", DONE_EXIT, &second,
         list + question + question + refused + question + refused + question + refused + question +
             "Target camera: serial QNETH0002, IP 192.0.2.12, model Tolvane.\n"},
        {{path}, "1\n", DONE_EXIT, &first,
         list + question + "Target camera: serial QNETH0001, IP 192.0.2.11, model Tolvane.\n"},
        {{"-s", "QNETH0002", path}, "", DONE_EXIT, &second,
         "Target camera: serial QNETH0002, IP 192.0.2.12, model Tolvane.\n"},
        {{path}, "x\n", FAILURE_EXIT, nullptr,
         list + question + refused + question + "\nFirmware update cancelled: no camera was chosen.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + testing::PrintToString(c.answers));
        // Cleared in each case, so the WRITEREG counts below cover only this run.
        for (EthCameraSim* camera : {&first, &second}) {
            camera->clearLog();
        }
        const size_t writes1 = first.memoryWrites().size();
        const size_t writes2 = second.memoryWrites().size();
        auto tool = startTool(c.args);
        tool->write(c.answers);
        tool->closeInput();
        EXPECT_EQ(tool->waitForExit(PROGRAM_TIMEOUT), c.code);
        drainOutput(*tool);
        const std::string out = withoutLogLines(tool->output());
        const std::string start = "Start address: 0x0\n";
        // Compares only the c.shown.size() characters that follow the start-address line.
        EXPECT_EQ(out.substr(out.find(start) + start.size(), c.shown.size()), c.shown);
        EXPECT_EQ(first.memoryWrites().size() - writes1, c.written == &first ? 4u : 0u);
        EXPECT_EQ(second.memoryWrites().size() - writes2, c.written == &second ? 4u : 0u);
        for (EthCameraSim* camera : {&first, &second}) {
            if (camera == c.written) {
                EXPECT_EQ(camera->readMemory(0, image.size()), image);
            } else {
                // The camera that was not chosen got no WRITEREG, and its control port is not
                // held.
                EXPECT_EQ(camera->countRequests(WRITEREG), 0u) << camera->config().serial << " was opened";
                EXPECT_FALSE(camera->controlTaken());
            }
        }
    }
}

} // namespace
