#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "QuelnorDriver/sensor/Imx415RegisterMap.h"
#include "QuelnorHal/camera/tools/ApsCtrl/Imx415ApsCtrl.h"
#include "QuelnorHal/camera/tools/EventRateControl/Imx636EventRateControl.h"
#include "QuelnorHal/camera/tools/biases/Imx636Biases.h"
#include "QuelnorHal/camera/tools/trigger/Imx636Sync.h"
#include "ToolSetRig.h"
#include "rawfile/ReadOnlyFolder.h"
#include "rawfile/SmallDisk.h"
#include "rawfile/TempDir.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

// Fixtures here are compared byte for byte with an export, so they fix the text layout as well as
// the values.
const std::string DATA_DIR = std::string(QUELNOR_TEST_DATA_DIR) + "/camera/";

// Lines logged at info level "Set <tool>.<parameter> = <value>", in order.
std::vector<std::string> appliedValues(const LogCapture& log) {
    std::vector<std::string> applied;
    for (const auto& line : log.lines()) {
        const auto equals = line.text.find(" = ");
        // A line counts only when it starts with "Set " and has a dot before the first " = ",
        // which keeps other info lines such as "Parameters saved to ..." out; the four characters
        // of "Set " are cut, leaving e.g. "Biases.bias_hpf = 9".
        if (line.level == LOG_INFO && line.text.rfind("Set ", 0) == 0 && equals != std::string::npos &&
            line.text.find('.') < equals) {
            applied.push_back(line.text.substr(4));
        }
    }
    return applied;
}

// The start values here and in the three readers below are what a test sees when getParam fails;
// the EXPECT names the parameter, so a missing one shows as a failed check and an odd value, not a
// crash.
int intParam(CameraToolSet& tools, ToolType type, const std::string& name) {
    int value = -12345;
    EXPECT_TRUE(tools.getTool(type)->getParam(name, value)) << name;
    return value;
}

float floatParam(CameraToolSet& tools, ToolType type, const std::string& name) {
    float value = -1.0f;
    EXPECT_TRUE(tools.getTool(type)->getParam(name, value)) << name;
    return value;
}

bool boolParam(CameraToolSet& tools, ToolType type, const std::string& name) {
    bool value = false;
    EXPECT_TRUE(tools.getTool(type)->getParam(name, value)) << name;
    return value;
}

std::string enumParam(CameraToolSet& tools, ToolType type, const std::string& name) {
    std::string value;
    EXPECT_TRUE(tools.getTool(type)->getParam(name, value)) << name;
    return value;
}

// A frame-sensor control tool on a board behind its own device double, as a fusion camera adds it.
struct FrameSensorTool {
    // The device double and the controller share the IMX415 map and the tool reaches the device
    // only through the controller, so values poked into the device are what the tool works from
    // and what tests peek afterwards.
    std::shared_ptr<DeviceDouble> device = std::make_shared<DeviceDouble>(IMX415_REGISTER_MAP, IMX415_REGISTER_MAP_SIZE);
    std::shared_ptr<RegisterController> controller =
        std::make_shared<RegisterController>(device, IMX415_REGISTER_MAP, IMX415_REGISTER_MAP_SIZE, "");
    std::shared_ptr<Imx415ApsCtrl> tool;

    FrameSensorTool() {
        // The board's registers are reached by control transfers.
        device->pokeControl(device->addressOf("aps_gain_control"), 1); // 0.3 dB, not exact as a float
        device->pokeControl(device->addressOf("aps_shutter"), 3479);    // 24919 us, within range
        tool = std::make_shared<Imx415ApsCtrl>(controller);
    }
};

// Values away from the defaults in every IMX636 tool: negative offsets, an enum option, a float, switches.
void configureSample(CameraToolSet& tools) {
    ASSERT_TRUE(tools.getTool(BIAS)->setParam("bias_diff_on", 12));
    ASSERT_TRUE(tools.getTool(BIAS)->setParam("bias_refr", -4));
    ASSERT_TRUE(tools.getTool(TRIGGER_IN)->setParam("enable", false));
    ASSERT_TRUE(tools.getTool(ANTI_FLICKER)->setParam("low_frequency", 100));
    // fliter_mode is the name the IMX636 anti-flicker tool answers to; randomState addresses the
    // GenX320 tool as filter_mode.
    ASSERT_TRUE(tools.getTool(ANTI_FLICKER)->setParam("fliter_mode", std::string("Band pass")));
    ASSERT_TRUE(tools.getTool(ANTI_FLICKER)->setParam("duty_cycle", 25.0f));
    ASSERT_TRUE(tools.getTool(ANTI_FLICKER)->setParam("enable", true));
    ASSERT_TRUE(tools.getTool(EVENT_RATE_CONTROL)->setParam("max_event_rate", 200));
    ASSERT_TRUE(tools.getTool(EVENT_RATE_CONTROL)->setParam("enable", true));
    ASSERT_TRUE(tools.getTool(EVENT_TRAIL_FILTER)->setParam("threshold", 30));
    ASSERT_TRUE(tools.getTool(EVENT_TRAIL_FILTER)->setParam("type", std::string("STC_CUT_TRAIL")));
    ASSERT_TRUE(tools.getTool(EVENT_TRAIL_FILTER)->setParam("enable", true));
    ASSERT_TRUE(tools.getTool(SYNC)->setParam("mode", std::string("MASTER")));
}

} // namespace

// The IMX636 set carries the sample values from configureSample and the GenX320 set its defaults;
// each export must equal its fixture exactly.
TEST(CameraConfigFile, ExportWritesEveryToolsParametersExactlyAsTheFixture) {
    struct Case {
        const char* fixture;
        ToolSetRig rig;
    };
    auto configured = ToolSetRig::imx636();
    configureSample(configured.tools);
    for (auto& c : {Case{"imx636_tools.json", configured}, Case{"genx320_tools_default.json", ToolSetRig::genx320()}}) {
        ScratchDir dir;
        const std::string path = dir.file("config.json");
        LogCapture log;
        EXPECT_TRUE(c.rig.tools.exportCameraConfigParams(path));
        EXPECT_TRUE(log.has(LOG_INFO, "Parameters saved to " + path));
        const std::string text = readText(path);
        EXPECT_EQ(text, readText(DATA_DIR + c.fixture)) << c.fixture;
        // Guards text.back() below, which an empty string could not answer.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '}') << "no newline after the closing brace";
    }
}

// Register value 1 stands for a gain of 0.3, which as a float is not exactly 0.3; the export
// writes that float widened to double in 17 significant digits, and loading the text into a board
// whose gain register holds 50 must give back register 1 and a gain equal to 0.3f.
TEST(CameraConfigFile, FloatsAreWrittenWidenedAndReadBackToTheSameFloat) {
    FrameSensorTool source;
    CameraToolSet tools;
    tools.addTool(APS_CTRL, source.tool);
    ScratchDir dir;
    const std::string path = dir.file("aps.json");
    ASSERT_TRUE(tools.exportCameraConfigParams(path));
    EXPECT_NE(readText(path).find("\"gain\": 0.30000001192092896\n"), std::string::npos) << readText(path);

    FrameSensorTool target;
    target.device->pokeControl(target.device->addressOf("aps_gain_control"), 50);
    CameraToolSet other;
    other.addTool(APS_CTRL, target.tool);
    EXPECT_TRUE(other.loadCameraConfigParams(path));
    EXPECT_EQ(target.device->peekControl(target.device->addressOf("aps_gain_control")), 1u);
    EXPECT_EQ(floatParam(other, APS_CTRL, "gain"), 0.3f);
}

// An integer JSON value for the FLOAT gain is taken as 36.0: the log repeats it as the file wrote
// it, without a fraction, while the tool reports it back as the float 36.0.
TEST(CameraConfigFile, AnIntegerForAFloatParameterIsAppliedAsAFloat) {
    FrameSensorTool board;
    CameraToolSet tools;
    tools.addTool(APS_CTRL, board.tool);
    ScratchDir dir;
    const std::string path = dir.file("gain.json");
    writeText(path, R"({"ApsCtrl": {"gain": 36}})");
    LogCapture log;
    EXPECT_TRUE(tools.loadCameraConfigParams(path));
    EXPECT_EQ(appliedValues(log), std::vector<std::string>{"ApsCtrl.gain = 36"});
    EXPECT_EQ(board.device->peekControl(board.device->addressOf("aps_gain_control")), 120u)
        << "36 dB in steps of 0.3 dB";
    EXPECT_EQ(floatParam(tools, APS_CTRL, "gain"), 36.0f);
}

// A file exported from one configured camera and loaded into a fresh one must cause device writes
// and then an identical export. The checks pin the sample values where the test set them literally
// and compare duty_cycle and max_event_rate with the source camera's own reading.
TEST(CameraConfigFile, LoadIntoASecondCameraGivesTheSameParameters) {
    auto first = ToolSetRig::imx636();
    auto& a = first.tools;
    configureSample(a);

    ScratchDir dir;
    const std::string path = dir.file("first.json");
    ASSERT_TRUE(a.exportCameraConfigParams(path));

    auto second = ToolSetRig::imx636();
    auto& b = second.tools;
    // Drops the accesses made while the rig was built, so the check after the load sees only the
    // load's writes.
    second.device->clearLog();
    EXPECT_TRUE(b.loadCameraConfigParams(path));
    EXPECT_FALSE(second.device->writes().empty());

    const std::string copy = dir.file("second.json");
    ASSERT_TRUE(b.exportCameraConfigParams(copy));
    EXPECT_EQ(readText(copy), readText(path));
    EXPECT_EQ(intParam(b, BIAS, "bias_diff_on"), 12);
    EXPECT_EQ(intParam(b, BIAS, "bias_refr"), -4);
    EXPECT_FALSE(boolParam(b, TRIGGER_IN, "enable"));
    EXPECT_EQ(intParam(b, ANTI_FLICKER, "low_frequency"), 100);
    EXPECT_EQ(enumParam(b, ANTI_FLICKER, "fliter_mode"), "Band pass");
    EXPECT_EQ(floatParam(b, ANTI_FLICKER, "duty_cycle"), floatParam(a, ANTI_FLICKER, "duty_cycle"));
    EXPECT_TRUE(boolParam(b, ANTI_FLICKER, "enable"));
    EXPECT_EQ(intParam(b, EVENT_RATE_CONTROL, "max_event_rate"), intParam(a, EVENT_RATE_CONTROL, "max_event_rate"));
    EXPECT_TRUE(boolParam(b, EVENT_RATE_CONTROL, "enable"));
    EXPECT_EQ(intParam(b, EVENT_TRAIL_FILTER, "threshold"), 30);
    EXPECT_EQ(enumParam(b, EVENT_TRAIL_FILTER, "type"), "STC_CUT_TRAIL");
    EXPECT_TRUE(boolParam(b, EVENT_TRAIL_FILTER, "enable"));
    EXPECT_EQ(enumParam(b, SYNC, "mode"), "MASTER");
}

// The file lists sections out of order and Biases names bias_hpf before bias_diff; the log must
// show sections and their parameters in ascending key order, with the ENUM value in quotes and the
// float written as 50.0.
TEST(CameraConfigFile, MembersAreAppliedInAscendingKeyOrder) {
    auto rig = ToolSetRig::imx636();
    ScratchDir dir;
    const std::string path = dir.file("order.json");
    writeText(path, R"({
        "TriggerIn": {"enable": true},
        "Sync": {"mode": "STANDALONE"},
        "ROI": {"enable": false},
        "EventTrailFilter": {"enable": false},
        "EventRateControl": {"enable": false},
        "Biases": {"bias_hpf": 3, "bias_diff": -1},
        "AntiFlicker": {"enable": false, "duty_cycle": 50.0}
    })");
    LogCapture log;
    EXPECT_TRUE(rig.tools.loadCameraConfigParams(path));
    EXPECT_EQ(appliedValues(log),
              (std::vector<std::string>{"AntiFlicker.duty_cycle = 50.0", "AntiFlicker.enable = false",
                                        "Biases.bias_diff = -1", "Biases.bias_hpf = 3", "EventRateControl.enable = false",
                                        "EventTrailFilter.enable = false", "ROI.enable = false", "Sync.mode = \"STANDALONE\"",
                                        "TriggerIn.enable = true"}));
    EXPECT_TRUE(log.has(LOG_INFO, "Configuration applied from " + path));
}

// A section for a tool the set lacks only warns: the load still returns true and applies Biases.
TEST(CameraConfigFile, ToolsTheCameraLacksAreSkipped) {
    auto rig = ToolSetRig::imx636();
    ScratchDir dir;
    const std::string path = dir.file("fusion.json");
    writeText(path, R"({"ApsCtrl": {"gain": 3.0}, "Biases": {"bias_hpf": 7}})");
    LogCapture log;
    EXPECT_TRUE(rig.tools.loadCameraConfigParams(path));
    EXPECT_TRUE(log.has(LOG_WARN, "Tool not found: ApsCtrl, skipping..."));
    EXPECT_EQ(intParam(rig.tools, BIAS, "bias_hpf"), 7);
}

// Each case puts one bad AntiFlicker member in front of Biases and TriggerIn; the load must return
// false and log the case's line at its level, yet apply both neighbours and leave low_frequency at
// 50, the value it held before the load. Arrays, null and objects log a warning rather than an
// error but fail the load all the same.
TEST(CameraConfigFile, RefusedValuesMakeTheLoadFailAfterApplyingTheRest) {
    struct Case {
        const char* label;
        const char* antiFlicker; // the AntiFlicker member; Biases and TriggerIn around it must still apply
        const char* logLine;
        LogLevelType level;
    };
    const std::vector<Case> cases = {
        {"a value the tool refuses", R"({"low_frequency": 10})", "Refused AntiFlicker.low_frequency = 10", LOG_ERROR},
        {"a string for an INT parameter", R"({"low_frequency": "100"})",
         "Value \"100\" does not fit the INT parameter AntiFlicker.low_frequency", LOG_ERROR},
        {"a fraction for an INT parameter", R"({"low_frequency": 100.5})",
         "Value 100.5 does not fit the INT parameter AntiFlicker.low_frequency", LOG_ERROR},
        {"an integer beyond int", R"({"low_frequency": 4294967396})",
         "Value 4294967396 does not fit the INT parameter AntiFlicker.low_frequency", LOG_ERROR},
        {"a bool for a FLOAT parameter", R"({"duty_cycle": true})",
         "Value true does not fit the FLOAT parameter AntiFlicker.duty_cycle", LOG_ERROR},
        {"a number for a BOOL parameter", R"({"enable": 1})", "Value 1 does not fit the BOOL parameter AntiFlicker.enable",
         LOG_ERROR},
        {"a number for an ENUM parameter", R"({"fliter_mode": 1})",
         "Value 1 does not fit the ENUM parameter AntiFlicker.fliter_mode", LOG_ERROR},
        {"a parameter the tool lacks", R"({"nope": 1})", "Parameter nope not found", LOG_ERROR},
        {"an array", R"({"low_frequency": [100]})", "Unsupported parameter type for AntiFlicker.low_frequency, skipped.",
         LOG_WARN},
        {"null", R"({"low_frequency": null})", "Unsupported parameter type for AntiFlicker.low_frequency, skipped.",
         LOG_WARN},
        {"an object", R"({"low_frequency": {}})", "Unsupported parameter type for AntiFlicker.low_frequency, skipped.",
         LOG_WARN},
    };
    for (const auto& c : cases) {
        auto rig = ToolSetRig::imx636();
        ScratchDir dir;
        const std::string path = dir.file("refused.json");
        // AntiFlicker sorts before Biases and TriggerIn, so a refusal there comes first and must
        // not stop the sections after it.
        writeText(path, std::string(R"({"AntiFlicker": )") + c.antiFlicker +
                            R"(, "Biases": {"bias_hpf": 9}, "TriggerIn": {"enable": true}})");
        LogCapture log;
        EXPECT_FALSE(rig.tools.loadCameraConfigParams(path)) << c.label;
        EXPECT_TRUE(log.has(c.level, c.logLine)) << c.label;
        EXPECT_EQ(appliedValues(log), (std::vector<std::string>{"Biases.bias_hpf = 9", "TriggerIn.enable = true"}))
            << c.label;
        EXPECT_EQ(intParam(rig.tools, BIAS, "bias_hpf"), 9) << c.label;
        EXPECT_TRUE(boolParam(rig.tools, TRIGGER_IN, "enable")) << c.label;
        EXPECT_EQ(intParam(rig.tools, ANTI_FLICKER, "low_frequency"), 50) << c.label << ": unchanged";
    }
}

TEST(CameraConfigFile, AToolThatThrowsStopsTheLoadAtOnce) {
    // The event-rate control tool touches no register until a value is set, so it can be built over a
    // controller whose map has no register at all: setting a value then throws from the controller.
    auto rig = ToolSetRig::imx636();
    auto emptyMap = std::make_shared<RegisterController>(rig.device, nullptr, 0, "PSEE/IMX636/");
    // Biases and Sync are the rig's own tools, so only the event-rate tool differs; in key order
    // the throwing section falls between one that is applied and one never reached.
    CameraToolSet tools;
    tools.addTool(BIAS, rig.tools.getTool(BIAS));
    tools.addTool(EVENT_RATE_CONTROL, std::make_shared<Imx636EventRateControl>(emptyMap));
    tools.addTool(SYNC, rig.tools.getTool(SYNC));

    ScratchDir dir;
    const std::string path = dir.file("throws.json");
    writeText(path, R"({"Biases": {"bias_hpf": 5}, "EventRateControl": {"enable": true}, "Sync": {"mode": "MASTER"}})");
    LogCapture log;
    // Unlike a refused value, an exception ends the load at once: false is returned with the
    // controller's message in the error line and no "Configuration applied" line.
    EXPECT_FALSE(tools.loadCameraConfigParams(path));
    EXPECT_TRUE(log.has(LOG_ERROR, "Failed to set EventRateControl.enable: RegisterController: Register not found"));
    EXPECT_EQ(appliedValues(log), std::vector<std::string>{"Biases.bias_hpf = 5"}) << "Sync is not reached";
    EXPECT_EQ(intParam(tools, BIAS, "bias_hpf"), 5) << "values applied before stay applied";
    EXPECT_FALSE(log.has(LOG_INFO, "Configuration applied from " + path));
}

// A set with no tools (a camera not open) has no settings to save: the export says so and writes
// nothing, so a saved file is not replaced by one that would load as nothing.
TEST(CameraConfigFile, AnEmptySetExportsNothingAndLeavesASavedFileAsItWas) {
    CameraToolSet tools;
    ScratchDir dir;
    const std::string missing = dir.file("empty.json");
    LogCapture log;
    EXPECT_FALSE(tools.exportCameraConfigParams(missing));
    EXPECT_TRUE(log.has(LOG_ERROR, "No tools to export (the camera is not open), " + missing + " is left as it was"));
    EXPECT_FALSE(std::filesystem::exists(missing));

    auto rig = ToolSetRig::imx636();
    const std::string saved = dir.file("saved.json");
    ASSERT_TRUE(rig.tools.exportCameraConfigParams(saved));
    const std::string text = readText(saved);
    EXPECT_FALSE(tools.exportCameraConfigParams(saved));
    EXPECT_EQ(readText(saved), text);
    // The folder holds saved.json alone, so the refused export left no file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1)
        << "no file beside it";
}

// A settings file is one object: any other document is refused, nothing applied and nothing logged
// as applied.
TEST(CameraConfigFile, DocumentsThatAreNoObjectAreRefused) {
    auto rig = ToolSetRig::imx636();
    ScratchDir dir;
    const std::string path = dir.file("document.json");
    // Each text is a valid JSON document of the wrong kind, unlike the text after a document,
    // which fails to parse and throws.
    for (const char* text : {"null", "5", "\"x\"", "[1,2]", R"([{"bias_hpf": 3}, 7])", "true"}) {
        SCOPED_TRACE(text);
        writeText(path, text);
        rig.device->clearLog();
        LogCapture log;
        EXPECT_FALSE(rig.tools.loadCameraConfigParams(path));
        // Exactly one error and no warning: nothing inside an array is taken as sections, and no
        // device write follows.
        EXPECT_EQ(log.count(LOG_ERROR, "Config file " + path + " holds no JSON object: nothing applied"), 1);
        EXPECT_EQ(log.countAt(LOG_ERROR), 1);
        EXPECT_EQ(log.countAt(LOG_WARN), 0);
        for (const LogLine& line : log.lines()) {
            EXPECT_EQ(line.text.find("Configuration applied"), std::string::npos) << line.text;
        }
        EXPECT_TRUE(rig.device->writes().empty());
    }
}

// A tool's section that is no object is named and refused, the other sections applied.
TEST(CameraConfigFile, ASectionThatIsNoObjectIsNamedAndRefused) {
    auto rig = ToolSetRig::imx636();
    ScratchDir dir;
    const std::string path = dir.file("sections.json");
    // Each section that is no object gives two errors, one naming it with its text and one
    // counting the value not applied, while TriggerIn after it is still applied.
    for (const char* section : {"5", "[1]", "\"x\"", "null"}) {
        SCOPED_TRACE(section);
        writeText(path, std::string(R"({"Biases": )") + section + R"(, "TriggerIn": {"enable": false}})");
        LogCapture log;
        EXPECT_FALSE(rig.tools.loadCameraConfigParams(path));
        EXPECT_TRUE(log.has(LOG_ERROR, "Config file " + path + ": the section Biases is not an object (" + section +
                                           "), nothing of it applied"));
        EXPECT_TRUE(log.has(LOG_ERROR, "1 values of " + path + " were not applied"));
        EXPECT_EQ(log.countAt(LOG_ERROR), 2) << "no line about a parameter the file does not name";
        EXPECT_EQ(appliedValues(log), std::vector<std::string>{"TriggerIn.enable = false"});
    }
}

// A file holds one document: text after it (a second document pasted in) is no settings file, and
// nothing of it is applied.
TEST(CameraConfigFile, TextAfterTheDocumentIsRefusedBeforeAnythingIsApplied) {
    auto rig = ToolSetRig::imx636();
    ScratchDir dir;
    const std::string path = dir.file("two.json");
    // The first document alone would load; with text after it the call throws nlohmann's
    // parse_error to the caller after one logged error, and no device write happens, so the whole
    // text is parsed before any section is applied.
    writeText(path, R"({"Biases": {"bias_fo": 3}} {"Biases": 5})");
    rig.device->clearLog();
    LogCapture log;
    EXPECT_THROW(rig.tools.loadCameraConfigParams(path), nlohmann::json::parse_error);
    EXPECT_TRUE(rig.device->writes().empty()) << "nothing applied";
    ASSERT_EQ(log.countAt(LOG_ERROR), 1);
    EXPECT_EQ(log.lines().back().text.rfind("Config file " + path + " is not JSON: ", 0), 0u);

    // Trailing line feeds are accepted: only text other than white space after the document is
    // refused.
    writeText(path, "{\"Biases\": {\"bias_fo\": 3}}\n\n");
    EXPECT_TRUE(rig.tools.loadCameraConfigParams(path)) << "white space after the document is no text";
}

// A path whose folder does not exist and a path that is a folder each fail both ways: the export
// names the folder it cannot create a file in, or says the path is a folder, and the load says it
// cannot open the file.
TEST(CameraConfigFile, FilesThatCannotBeOpenedOrParsed) {
    auto rig = ToolSetRig::imx636();
    ScratchDir dir;
    {
        LogCapture log;
        const std::string missing = dir.file("missing/config.json");
        EXPECT_FALSE(rig.tools.exportCameraConfigParams(missing));
        EXPECT_TRUE(log.has(LOG_ERROR, "Failed to write " + missing + ": cannot create a file in " + dir.file("missing") +
                                           ": No such file or directory"));
        EXPECT_FALSE(rig.tools.loadCameraConfigParams(missing));
        EXPECT_TRUE(log.has(LOG_ERROR, "Failed to open config file: " + missing));

        const std::string directory = dir.path.string();
        EXPECT_FALSE(rig.tools.exportCameraConfigParams(directory));
        EXPECT_TRUE(log.has(LOG_ERROR, "Failed to write " + directory + ": Is a directory"));
        EXPECT_FALSE(rig.tools.loadCameraConfigParams(directory));
        EXPECT_TRUE(log.has(LOG_ERROR, "Failed to open config file: " + directory));
    }
    {
        const std::string path = dir.file("broken.json");
        writeText(path, "Biases = 3");
        rig.device->clearLog();
        LogCapture log;
        EXPECT_THROW(rig.tools.loadCameraConfigParams(path), nlohmann::json::parse_error);
        // log(), not writes(): text that is not JSON leads to no device access at all, not even a
        // read.
        EXPECT_TRUE(rig.device->log().empty()) << "nothing applied";
        ASSERT_EQ(log.countAt(LOG_ERROR), 1);
        EXPECT_EQ(log.lines().back().text.rfind("Config file " + path + " is not JSON: ", 0), 0u);
    }
}

namespace {

// One product's tool set over device doubles: an event camera of either sensor, or the fusion camera's
// IMX636 tools with the frame-sensor control tool.
struct Product {
    // genx320 picks the GenX320 rig over the IMX636 one, and fusion adds the frame-sensor tool to
    // an IMX636 rig; no entry of PRODUCTS sets both.
    const char* label;
    bool genx320;
    bool fusion;
};

const Product PRODUCTS[] = {
    {"IMX636 camera", false, false},
    {"GenX320 camera", true, false},
    {"fusion camera", false, true},
};

struct ProductRig {
    ToolSetRig rig;
    std::shared_ptr<FrameSensorTool> frameSensor;

    // The frame-sensor tool is kept through a shared_ptr so its device and controller live as long
    // as the rig that holds the tool.
    explicit ProductRig(const Product& p) : rig(p.genx320 ? ToolSetRig::genx320() : ToolSetRig::imx636()) {
        if (p.fusion) {
            frameSensor = std::make_shared<FrameSensorTool>();
            rig.tools.addTool(APS_CTRL, frameSensor->tool);
        }
    }
    CameraToolSet& tools() { return rig.tools; }
};

// Both bounds are inclusive, as std::uniform_int_distribution takes them.
int uniform(std::mt19937& random, int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

bool coin(std::mt19937& random) { return uniform(random, 0, 1) == 1; }

// A random state reached through the tools' setters, each of which must take its value. Some tools
// are left as they were.
void randomState(CameraToolSet& tools, const Product& p, std::mt19937& random) {
    // An ASSERT in a lambda returns only from the lambda, so a refused value leaves randomState
    // running; the caller checks HasFatalFailure after both states are made.
    auto set = [&](ToolType type, const std::string& name, auto value) {
        ASSERT_TRUE(tools.getTool(type)->setParam(name, value)) << name;
    };
    // Four chances in five that a tool's block runs, so some states keep a tool as the rig built
    // it.
    auto touched = [&] { return uniform(random, 0, 4) != 0; };
    if (touched()) {
        // Each bias gets a value drawn between the min and max the tool reports for it, so every
        // set must be taken.
        for (const auto& [name, info] : tools.getTool(BIAS)->getAllParamInfo()) {
            IntParameterInfo record;
            ASSERT_TRUE(tools.getTool(BIAS)->getParamInfo(name, record));
            set(BIAS, name, uniform(random, record.min, record.max));
        }
    }
    if (touched()) {
        set(TRIGGER_IN, "enable", coin(random));
    }
    // The mode is passed as std::string, as every ENUM value in these tests is.
    if (touched()) {
        set(SYNC, "mode", std::string(std::vector<const char*>{"STANDALONE", "MASTER", "SLAVE"}[uniform(random, 0, 2)]));
    }
    // high_frequency is first raised to 520, the top of the drawn range, so low fits below the
    // band's top whatever the tool held before; high is then lowered to a value at or above low,
    // keeping low no greater than high.
    if (touched()) {
        const int low = uniform(random, 50, 520);
        const int high = uniform(random, low, 520);
        set(ANTI_FLICKER, "enable", coin(random));
        set(ANTI_FLICKER, "high_frequency", 520);
        set(ANTI_FLICKER, "low_frequency", low);
        set(ANTI_FLICKER, "high_frequency", high);
        set(ANTI_FLICKER, p.genx320 ? "filter_mode" : "fliter_mode",
            std::string(coin(random) ? "Band cut" : "Band pass"));
        set(ANTI_FLICKER, "duty_cycle", static_cast<float>(uniform(random, 1, 100)));
        set(ANTI_FLICKER, "start_threshold", uniform(random, 0, 7));
        set(ANTI_FLICKER, "stop_threshold", uniform(random, 0, 7));
    }
    if (touched()) {
        set(EVENT_RATE_CONTROL, "enable", coin(random));
        set(EVENT_RATE_CONTROL, "max_event_rate", uniform(random, 0, 320));
    }
    if (touched()) {
        set(EVENT_TRAIL_FILTER, "threshold", uniform(random, 1, 100));
        set(EVENT_TRAIL_FILTER, "type",
            std::string(std::vector<const char*>{"TRAIL", "STC_CUT_TRAIL", "STC_KEEP_TRAIL"}[uniform(random, 0, 2)]));
        set(EVENT_TRAIL_FILTER, "enable", coin(random));
    }
    if (touched()) {
        // A GenX320 switched off goes back to its full window, so the window comes after the switch.
        set(ROI, "enable", coin(random));
        set(ROI, "mode", std::string(coin(random) ? "ROI" : "RONI"));
        // Width and height are first set to 1 so any x in 0..sensorWidth-width fits the smallest
        // window, then the real width is set, which fits because x plus width stays within the
        // sensor; y and height follow the same order.
        const int sensorWidth = p.genx320 ? 320 : 1280;
        const int sensorHeight = p.genx320 ? 320 : 720;
        const int width = uniform(random, 1, sensorWidth);
        const int height = uniform(random, 1, sensorHeight);
        set(ROI, "width", 1);
        set(ROI, "x", uniform(random, 0, sensorWidth - width));
        set(ROI, "width", width);
        set(ROI, "height", 1);
        set(ROI, "y", uniform(random, 0, sensorHeight - height));
        set(ROI, "height", height);
    }
    // p.fusion is tested first, so touched() draws a number only for the fusion product, the one
    // with an APS_CTRL tool; the gain is drawn in tenths from 0 to 72.0.
    if (p.fusion && touched()) {
        set(APS_CTRL, "auto_exposure", coin(random));
        set(APS_CTRL, "auto_white_balance", coin(random));
        set(APS_CTRL, "auto_gain", coin(random));
        set(APS_CTRL, "black_level_offset", uniform(random, 0, 1023));
        set(APS_CTRL, "exposure_time", uniform(random, 1, 66667));
        set(APS_CTRL, "gain", static_cast<float>(uniform(random, 0, 720)) / 10.0f);
    }
}

} // namespace

// Whatever state a camera is in, the file exported from another camera of its product in another
// state loads in one call, and the camera then exports that same file again.
TEST(CameraConfigFile, AnExportedFileLoadsIntoACameraInAnyState) {
    for (const Product& p : PRODUCTS) {
        // Each product has a seed of its own, so its 50 states repeat from run to run and do not
        // depend on the other products.
        std::mt19937 random(20260 + (p.genx320 ? 1 : 0) + (p.fusion ? 2 : 0));
        for (int i = 0; i < 50; ++i) {
            const std::string label = std::string(p.label) + ", state " + std::to_string(i);
            SCOPED_TRACE(label);
            ProductRig source(p);
            randomState(source.tools(), p, random);
            ProductRig target(p);
            randomState(target.tools(), p, random);
            // A setter refused inside randomState is a fatal failure recorded only in the lambda;
            // this stops the test before a state that was not fully made is exported.
            if (HasFatalFailure()) {
                return;
            }
            ScratchDir dir;
            const std::string file = dir.file("source.json");
            const std::string back = dir.file("target.json");
            ASSERT_TRUE(source.tools().exportCameraConfigParams(file));
            EXPECT_TRUE(target.tools().loadCameraConfigParams(file));
            ASSERT_TRUE(target.tools().exportCameraConfigParams(back));
            // The target's own earlier state must leave no trace: after the load its export is the
            // source's text.
            EXPECT_EQ(readText(back), readText(file));
        }
    }
}

// The states the report showed: a window or a band that only fits once the file's other value is in.
TEST(CameraConfigFile, AWindowOrBandThatMustMoveInAnotherOrderLoadsAtOnce) {
    struct Case {
        const char* label;
        bool genx320;
        ToolType tool;
        std::vector<std::pair<std::string, int>> start; // set in this order
        const char* file;
        std::vector<std::pair<std::string, int>> expected;
    };
    const Case cases[] = {
        {"GenX320 window 250,250 50x50 to 0,0 300x300", true, ROI,
         {{"enable", 1}, {"width", 50}, {"height", 50}, {"x", 250}, {"y", 250}},
         R"({"ROI": {"enable": true, "mode": "ROI", "x": 0, "y": 0, "width": 300, "height": 300}})",
         {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 300}}},
        {"IMX636 window 1000,600 280x120 to 0,0 1200x700", false, ROI,
         {{"width", 280}, {"height", 120}, {"x", 1000}, {"y", 600}},
         R"({"ROI": {"enable": false, "mode": "ROI", "x": 0, "y": 0, "width": 1200, "height": 700}})",
         {{"x", 0}, {"y", 0}, {"width", 1200}, {"height", 700}}},
        {"IMX636 band 300..520 to 60..100", false, ANTI_FLICKER,
         {{"enable", 1}, {"low_frequency", 300}},
         R"({"AntiFlicker": {"enable": true, "low_frequency": 60, "high_frequency": 100}})",
         {{"low_frequency", 60}, {"high_frequency", 100}}},
        {"GenX320 band 400..520 to 100..200", true, ANTI_FLICKER,
         {{"low_frequency", 400}},
         R"({"AntiFlicker": {"low_frequency": 100, "high_frequency": 200}})",
         {{"low_frequency", 100}, {"high_frequency", 200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto rig = c.genx320 ? ToolSetRig::genx320() : ToolSetRig::imx636();
        auto tool = rig.tools.getTool(c.tool);
        // Each start puts the tool where the file's values, applied one at a time in key order, do
        // not fit. In the first case the keys run enable, height, mode, width, x, y, so height 300
        // comes while y is still 250, past the 320 rows; in the IMX636 band case high_frequency
        // 100 comes while low_frequency is still 300. The load must still succeed in one call.
        for (const auto& [name, value] : c.start) {
            // enable is a BOOL parameter, so its int start value is turned into a bool before it
            // is set.
            if (name == "enable") {
                ASSERT_TRUE(tool->setParam(name, value != 0));
            } else {
                ASSERT_TRUE(tool->setParam(name, value)) << name;
            }
        }
        ScratchDir dir;
        const std::string path = dir.file("config.json");
        writeText(path, c.file);
        LogCapture log;
        EXPECT_TRUE(rig.tools.loadCameraConfigParams(path));
        EXPECT_EQ(log.countAt(LOG_WARN), 1) << "one line says the section is applied again";
        for (const auto& [name, value] : c.expected) {
            EXPECT_EQ(intParam(rig.tools, c.tool, name), value) << name;
        }
    }
}

// A value the tool refuses among values it takes: the load fails naming it, the tool keeps and reports
// what the sensor holds, and the next export loads into a fresh camera.
TEST(CameraConfigFile, ARefusedValueIsNotKeptSoTheNextExportLoads) {
    for (bool genx320 : {false, true}) {
        SCOPED_TRACE(genx320 ? "GenX320" : "IMX636");
        auto rig = genx320 ? ToolSetRig::genx320() : ToolSetRig::imx636();
        ASSERT_TRUE(rig.tools.getTool(ROI)->setParam("width", 100));
        ASSERT_TRUE(rig.tools.getTool(ROI)->setParam("height", 100));
        ASSERT_TRUE(rig.tools.getTool(ROI)->setParam("x", 40));
        ScratchDir dir;
        const std::string path = dir.file("refused.json");
        // x -1 is refused and y 10 taken; with a 100 by 100 window at x 40 beforehand, the sensor
        // keeps x 40, and the TriggerIn and Sync sections after ROI still apply.
        writeText(path, R"({"ROI": {"x": -1, "y": 10}, "TriggerIn": {"enable": false}, "Sync": {"mode": "SLAVE"}})");
        LogCapture log;
        EXPECT_FALSE(rig.tools.loadCameraConfigParams(path));
        EXPECT_TRUE(log.has(LOG_ERROR, "Error: x and y must be non-negative."));
        EXPECT_TRUE(log.has(LOG_ERROR, "Refused ROI.x = -1"));
        EXPECT_TRUE(log.has(LOG_ERROR, "1 values of " + path + " were not applied"));
        EXPECT_EQ(intParam(rig.tools, ROI, "x"), 40) << "the window the sensor holds";
        EXPECT_EQ(intParam(rig.tools, ROI, "y"), 10);
        EXPECT_FALSE(boolParam(rig.tools, TRIGGER_IN, "enable"));
        EXPECT_EQ(enumParam(rig.tools, SYNC, "mode"), "SLAVE");

        const std::string exported = dir.file("exported.json");
        ASSERT_TRUE(rig.tools.exportCameraConfigParams(exported));
        // The refused -1 appears nowhere in the export, so the file loads into a fresh camera and
        // brings x back as 40.
        EXPECT_EQ(readText(exported).find("-1"), std::string::npos);
        auto fresh = genx320 ? ToolSetRig::genx320() : ToolSetRig::imx636();
        EXPECT_TRUE(fresh.tools.loadCameraConfigParams(exported));
        EXPECT_EQ(intParam(fresh.tools, ROI, "x"), 40);
    }
}

// A reset is a command, not a setting: the export leaves it out, and a file that holds it loads with a
// warning and never sends the reset block, whatever mode it names.
TEST(CameraConfigFile, ALoadNeverSendsTheResetBlock) {
    FrameSensorTool board;
    CameraToolSet tools;
    tools.addTool(APS_CTRL, board.tool);
    ScratchDir dir;
    const std::string exported = dir.file("exported.json");
    ASSERT_TRUE(tools.exportCameraConfigParams(exported));
    // camera_reset is a parameter of the tool yet absent from its export.
    EXPECT_EQ(readText(exported).find("camera_reset"), std::string::npos);

    // Every mode, including 7, loads with the warning; no access in the device log is a control
    // block write, while black_level_offset from the same section is applied.
    for (int mode : {0, 1, 2, 7}) {
        SCOPED_TRACE(mode);
        const std::string path = dir.file("reset.json");
        writeText(path, R"({"ApsCtrl": {"black_level_offset": 64, "camera_reset": )" + std::to_string(mode) + "}}");
        board.device->clearLog();
        LogCapture log;
        EXPECT_TRUE(tools.loadCameraConfigParams(path));
        EXPECT_TRUE(log.has(LOG_WARN, "ApsCtrl.camera_reset = " + std::to_string(mode) +
                                          " is a command, not a setting: not sent from a configuration file"));
        for (const Access& a : board.device->log()) {
            EXPECT_NE(a.kind, AccessKind::ControlBlockWrite) << toString(a);
        }
        EXPECT_EQ(intParam(tools, APS_CTRL, "black_level_offset"), 64);
    }
    EXPECT_TRUE(board.tool->setParam("camera_reset", 2)) << "the tool itself still sends it";
}

namespace {

// The window a sensor's registers hold and whether they drop the events inside it (RONI) or outside
// it (ROI); running is false when the block applies no window.
struct HeldWindow {
    bool running = false;
    bool roni = false;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Reads the window back from register fields. On GenX320 it is stored mirrored, with ends one past
// the last pixel, so x = 320 - end and width = end - start: x 100 and width 120 are held as start
// 100 and end 220, and y 60 and height 80 as start 180 and end 260. A GenX320 window runs only
// when both master bits and roi_td_en are 1. On IMX636 start and end are held as they are, and a
// roni_n_en field of 0 means RONI.
HeldWindow heldWindow(const DeviceDouble& d, bool genx320) {
    HeldWindow w;
    if (genx320) {
        w.running = d.peekField("roi_master_ctrl", "roi_master_en") == 1 &&
                    d.peekField("roi_master_ctrl", "roi_master_run") == 1 && d.peekField("roi_ctrl", "roi_td_en") == 1;
        w.roni = d.peekField("roi_master_ctrl", "roi_master_mode") == 1;
        // Mirrored in both axes.
        const int startX = static_cast<int>(d.peekField("roi_win_x0", "roi_win_start_x"));
        const int endX = static_cast<int>(d.peekField("roi_win_x0", "roi_win_end_p1_x"));
        const int startY = static_cast<int>(d.peekField("roi_win_y0", "roi_win_start_y"));
        const int endY = static_cast<int>(d.peekField("roi_win_y0", "roi_win_end_p1_y"));
        w.x = 320 - endX;
        w.y = 320 - endY;
        w.width = endX - startX;
        w.height = endY - startY;
    } else {
        w.running = d.peekField("roi_ctrl", "roi_td_en") == 1;
        w.roni = d.peekField("roi_ctrl", "td_roi_roni_n_en") == 0;
        w.x = static_cast<int>(d.peekField("roi_win_start_addr", "roi_win_start_x"));
        w.y = static_cast<int>(d.peekField("roi_win_start_addr", "roi_win_start_y"));
        w.width = static_cast<int>(d.peekField("roi_win_end_addr", "roi_win_end_x")) - w.x;
        w.height = static_cast<int>(d.peekField("roi_win_end_addr", "roi_win_end_y")) - w.y;
    }
    return w;
}

// The window every RONI check expects: 120 by 80 at 100,60, running, in mode RONI.
void expectRoniWindow(const DeviceDouble& d, bool genx320, const std::string& context) {
    const HeldWindow w = heldWindow(d, genx320);
    EXPECT_TRUE(w.running) << context;
    EXPECT_TRUE(w.roni) << context;
    EXPECT_EQ(w.x, 100) << context;
    EXPECT_EQ(w.y, 60) << context;
    EXPECT_EQ(w.width, 120) << context;
    EXPECT_EQ(w.height, 80) << context;
}

} // namespace

// A window in mode RONI is saved as it runs and loads back to the same window with the RONI flag, into
// a fresh camera and into one whose window runs elsewhere in mode ROI; the camera then exports the
// same file. A window write that failed makes the export fail until the window is written again.
TEST(CameraConfigFile, ARoniWindowExportsAndLoadsBackAsItRuns) {
    LogCapture log;
    for (const bool genx320 : {false, true}) {
        SCOPED_TRACE(genx320 ? "GenX320" : "IMX636");
        auto source = genx320 ? ToolSetRig::genx320() : ToolSetRig::imx636();
        auto roi = source.tools.getTool(ROI);
        // Size comes before position, so x 100 and y 60 fit the 120 by 80 window on either sensor;
        // enable comes last.
        ASSERT_TRUE(roi->setParam("mode", std::string("RONI")));
        ASSERT_TRUE(roi->setParam("width", 120));
        ASSERT_TRUE(roi->setParam("height", 80));
        ASSERT_TRUE(roi->setParam("x", 100));
        ASSERT_TRUE(roi->setParam("y", 60));
        ASSERT_TRUE(roi->setParam("enable", true));
        expectRoniWindow(*source.device, genx320, "the source camera");

        ScratchDir dir;
        const std::string file = dir.file("roni.json");
        ASSERT_TRUE(source.tools.exportCameraConfigParams(file));
        // Only the ROI section is compared, as parsed JSON, so member order and spacing do not
        // matter here; the byte compares that follow cover the whole text.
        const auto saved = nlohmann::json::parse(readText(file))["ROI"];
        EXPECT_EQ(saved, nlohmann::json::parse(
                             R"({"enable": true, "mode": "RONI", "x": 100, "y": 60, "width": 120, "height": 80})"));

        auto fresh = genx320 ? ToolSetRig::genx320() : ToolSetRig::imx636();
        // This camera runs a 30 by 20 window at 250,200 in mode ROI, which the load must move,
        // resize and switch to RONI.
        auto elsewhere = genx320 ? ToolSetRig::genx320() : ToolSetRig::imx636();
        auto other = elsewhere.tools.getTool(ROI);
        ASSERT_TRUE(other->setParam("width", 30));
        ASSERT_TRUE(other->setParam("height", 20));
        ASSERT_TRUE(other->setParam("x", 250));
        ASSERT_TRUE(other->setParam("y", 200));
        ASSERT_TRUE(other->setParam("enable", true));
        for (ToolSetRig* target : {&fresh, &elsewhere}) {
            const std::string context = target == &fresh ? "a fresh camera" : "a camera whose ROI window runs";
            EXPECT_TRUE(target->tools.loadCameraConfigParams(file)) << context;
            expectRoniWindow(*target->device, genx320, context);
            const std::string back = dir.file("back.json");
            ASSERT_TRUE(target->tools.exportCameraConfigParams(back)) << context;
            EXPECT_EQ(readText(back), readText(file)) << context;
        }

        // One failed window write: the window the sensor holds is not known, so no file is written
        // over the saved one, until a write of the window goes through.
        const std::string windowRegister = genx320 ? "roi_win_x0" : "roi_win_start_addr";
        // setParam reports the failed write by returning false.
        source.device->failWrites(1, source.device->addressOf(windowRegister));
        EXPECT_FALSE(roi->setParam("x", 90));
        EXPECT_FALSE(source.tools.exportCameraConfigParams(file));
        // A write of x that goes through makes the window known again, so the export succeeds and
        // matches the first file.
        ASSERT_TRUE(roi->setParam("x", 100));
        expectRoniWindow(*source.device, genx320, "the window written again");
        const std::string again = dir.file("again.json");
        ASSERT_TRUE(source.tools.exportCameraConfigParams(again));
        EXPECT_EQ(readText(again), readText(file));
    }
}

// An export replaces the file it names: a file keeps its permissions and owner, a symbolic link stays
// and the file it names gets the text, and a FIFO (as /dev/stdout may be) is written into, not replaced.
TEST(CameraConfigFile, AnExportKeepsTheFilesPermissionsOwnerAndLinkAndWritesIntoAFifo) {
    LogCapture log;
    auto rig = ToolSetRig::imx636();
    ScratchDir dir;
    const std::string reference = dir.file("reference.json");
    ASSERT_TRUE(rig.tools.exportCameraConfigParams(reference));
    const std::string text = readText(reference);
    // The reference file is removed so that only the files under test are left in the listing at
    // the end.
    std::filesystem::remove(reference);

    const std::string restricted = dir.file("restricted.json");
    writeText(restricted, "{}");
    // Mode 0640: the export must leave the file with this mode and the new text.
    std::filesystem::permissions(restricted, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::group_read);
    EXPECT_TRUE(rig.tools.exportCameraConfigParams(restricted));
    EXPECT_EQ(readText(restricted), text);
    EXPECT_EQ(std::filesystem::status(restricted).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    // Handing a file to another user needs root; root's export over it must keep uid 4321 and gid
    // 4322.
    if (::geteuid() == 0) {
        // A file of another user stays theirs when root saves over it.
        constexpr uid_t OTHER_USER = 4321;
        constexpr gid_t OTHER_GROUP = 4322;
        ASSERT_EQ(::chown(restricted.c_str(), OTHER_USER, OTHER_GROUP), 0);
        EXPECT_TRUE(rig.tools.exportCameraConfigParams(restricted));
        struct stat owner {};
        ASSERT_EQ(::stat(restricted.c_str(), &owner), 0);
        EXPECT_EQ(owner.st_uid, OTHER_USER);
        EXPECT_EQ(owner.st_gid, OTHER_GROUP);
    }

    // A link to a file in another folder, and a link to a file not made yet.
    std::filesystem::create_directory(dir.path / "settings");
    const std::string target = dir.file("settings/camera.json");
    writeText(target, "{}");
    const std::string link = dir.file("link.json");
    // Both link targets are relative and resolve from the links' folder; settings/new.json does
    // not exist yet and must be made through the dangling link.
    std::filesystem::create_symlink("settings/camera.json", link);
    const std::string dangling = dir.file("dangling.json");
    std::filesystem::create_symlink("settings/new.json", dangling);
    for (const std::string& path : {link, dangling}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(rig.tools.exportCameraConfigParams(path));
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_EQ(readText(path), text);
    }
    // Writing through link.json changed the file in settings.
    EXPECT_EQ(readText(target), text);

    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK); // lets the export open it at once
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(rig.tools.exportCameraConfigParams(fifo));
    std::string received;
    char buffer[4096];
    // The loop ends at the first read that returns 0 or -1; the text is already in the FIFO once
    // the export has returned.
    for (ssize_t n = 0; (n = ::read(reader, buffer, sizeof(buffer))) > 0;) {
        received.append(buffer, static_cast<size_t>(n));
    }
    ::close(reader);
    EXPECT_EQ(received, text);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));

    // The recursive listing shows settings/new.json made through the dangling link and no other
    // file in either folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
        names.push_back(entry.path().lexically_relative(dir.path).string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling.json", "fifo", "link.json", "restricted.json", "settings",
                                               "settings/camera.json", "settings/new.json"}))
        << "no file left beside them";
}

// A file that cannot be written whole, on a full disk or in a read-only folder, leaves the saved one as
// it was and nothing beside it.
TEST(CameraConfigFile, AnExportThatCannotBeWrittenLeavesTheSavedFileAsItWas) {
    LogCapture log;
    auto rig = ToolSetRig::imx636();
    SmallDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << "needs root to mount a small disk";
    }
    const std::string path = disk.file("config.json");
    ASSERT_TRUE(rig.tools.exportCameraConfigParams(path));
    const FileState saved = fileState(path);
    {
        // Fills the disk.
        std::ofstream filler(disk.file("filler"), std::ios::binary);
        const std::string block(64 * 1024, 'x');
        // 64 KiB blocks are written until a write or flush fails, leaving no room for another
        // block.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    // The changed bias makes the new text differ from the saved file, so an unchanged fileState
    // shows the failed export did not touch it.
    ASSERT_TRUE(rig.tools.getTool(BIAS)->setParam("bias_hpf", 21));
    EXPECT_FALSE(rig.tools.exportCameraConfigParams(path));
    EXPECT_TRUE(log.has(LOG_ERROR, "Failed to write " + path + ": No space left on device; the file is left as it was."));
    EXPECT_EQ(fileState(path), saved);
    EXPECT_EQ(entryNames(disk.path()), (std::vector<std::string>{"config.json", "filler"}));

    // The export into this folder must fail, leaving the file's state and the folder's listing as
    // they were.
    ReadOnlyFolder folder(path, "config.json");
    ASSERT_TRUE(folder.ok());
    const std::string locked = folder.file("config.json");
    const FileState copy = fileState(locked);
    EXPECT_FALSE(rig.tools.exportCameraConfigParams(locked));
    EXPECT_EQ(fileState(locked), copy);
    EXPECT_EQ(entryNames(folder.path()), std::vector<std::string>{"config.json"});
}

// The new text goes beside the file under a name of its own: a name an earlier run (killed, or with
// the same pid, as in containers) left there never stops an export, and a long file name still
// leaves room for it.
TEST(CameraConfigFile, AnExportNeverMeetsANameLeftBesideTheFileAndFitsLongNames) {
    LogCapture log;
    auto rig = ToolSetRig::imx636();
    ScratchDir dir;
    const std::string path = dir.file("settings.json");
    // What runs of this pid used to leave.
    std::vector<std::string> left;
    // Four files named settings.json.tmp.<pid>.<n>, n from 0 to 3, hold partial text; three
    // exports in a row must each succeed and leave those names in place.
    for (int n = 0; n < 4; ++n) {
        left.push_back("settings.json.tmp." + std::to_string(::getpid()) + "." + std::to_string(n));
        writeText(dir.file(left.back()), "{\"partial");
    }
    for (int run = 0; run < 3; ++run) {
        ASSERT_TRUE(rig.tools.exportCameraConfigParams(path)) << "export " << run;
    }
    left.push_back("settings.json");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(entryNames(dir.path.string()), left) << "nothing else beside it, the old names untouched";

    // 255 characters is the usual Linux limit for one file name, so the new text cannot go beside
    // such a file under its name with a suffix added; the export must still succeed and leave one
    // entry more than before, the long file itself.
    for (const size_t length : {size_t{245}, size_t{255}}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'a');
        const std::string longPath = dir.file(name);
        writeText(longPath, "{}");
        ASSERT_TRUE(rig.tools.exportCameraConfigParams(longPath));
        EXPECT_EQ(readText(longPath), readText(path));
        EXPECT_EQ(entryNames(dir.path.string()).size(), left.size() + 1);
        std::filesystem::remove(longPath);
    }
}

namespace {

// The uid and gid the child takes to act as an unprivileged user.
constexpr uid_t NOBODY = 65534;

// Runs check as an unprivileged user in a child process: its exit code (0 when every check held).
int asNobody(const std::function<int()>& check) {
    // fork copies the test process, rig included, so the check runs the same tools under the new
    // ids while the parent keeps root; _exit leaves without running the copied process's exit
    // handlers.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is dropped first, since after setuid the process may no longer change it; 100
        // marks ids that could not be dropped, apart from the checks' codes 1 to 6.
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
            ::_exit(100);
        }
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 200 when the child did not exit normally, for instance when a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

} // namespace

// A user who may change the settings file but not add a file to its folder (a file made writable for
// them in /etc, or another user's file in a sticky folder such as /tmp) still saves it: in place,
// with a warning that says why. A file they may not make is refused with a line that names the
// folder.
TEST(CameraConfigFile, AFileWhoseFolderTakesNoNewFileIsWrittenInPlace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    auto rig = ToolSetRig::imx636();
    ScratchDir dir;
    // Mode 0711: others may pass through the scratch folder to reach the files inside, but not
    // list it or add to it.
    std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
    const std::string reference = dir.file("reference.json");
    ASSERT_TRUE(rig.tools.exportCameraConfigParams(reference));
    const std::string text = readText(reference);

    std::filesystem::create_directory(dir.path / "etc"); // root's, 0755
    std::filesystem::create_directory(dir.path / "shared");
    // Mode 1777: anyone may add files to shared, but the sticky bit keeps a user from replacing or
    // removing another user's file there.
    std::filesystem::permissions(dir.path / "shared", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::string own = dir.file("etc/settings.json");
    const std::string others = dir.file("shared/settings.json");
    const std::string refused = dir.file("etc/new.json");
    // Longer than the new text, so what is left after it shows.
    for (const std::string& path : {own, others}) {
        writeText(path, "{" + std::string(text.size() * 2, ' ') + "}");
        // Mode 0646: others may write both files, so nobody may change the one in shared though it
        // belongs to another user.
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_write);
    }
    ASSERT_EQ(::chown(own.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chown(others.c_str(), 4321, 4321), 0);

    // Each code names the first check that failed in the child, as the message in the parent
    // spells out.
    enum : int { OWN_REFUSED = 1, OWN_WARNING, OTHERS_REFUSED, OTHERS_WARNING, NEW_ACCEPTED, NEW_LINE };
    const int outcome = asNobody([&] {
        LogCapture log;
        if (!rig.tools.exportCameraConfigParams(own)) {
            return static_cast<int>(OWN_REFUSED);
        }
        if (!log.has(LOG_WARN, "Cannot replace " + own + " through a new file in " + dir.file("etc") +
                                   " (Permission denied): writing it in place, so a failure part-way would leave it "
                                   "partial")) {
            return static_cast<int>(OWN_WARNING);
        }
        if (!rig.tools.exportCameraConfigParams(others)) {
            return static_cast<int>(OTHERS_REFUSED);
        }
        // Two warnings by now, one for each file written in place.
        if (log.countAt(LOG_WARN) != 2) {
            return static_cast<int>(OTHERS_WARNING);
        }
        // etc is root's with mode 0755, so nobody may not create new.json there, and the export
        // must fail with a line naming the folder.
        if (rig.tools.exportCameraConfigParams(refused)) {
            return static_cast<int>(NEW_ACCEPTED);
        }
        if (!log.has(LOG_ERROR, "Failed to write " + refused + ": cannot create a file in " + dir.file("etc") +
                                    ": Permission denied")) {
            return static_cast<int>(NEW_LINE);
        }
        return 0;
    });
    EXPECT_EQ(outcome, 0) << "1: refused its own file, 2: no warning, 3: refused the other user's file, 4: no "
                             "warning for it, 5: made a file in the folder, 6: the line does not name the folder";
    // Both files held more than twice the text's length before, so holding exactly the text shows
    // the in-place write also cut off what followed it.
    EXPECT_EQ(readText(own), text);
    EXPECT_EQ(readText(others), text);
    struct stat owner {};
    ASSERT_EQ(::stat(others.c_str(), &owner), 0);
    // Still owned by 4321: the file was written in place, not replaced by a new one of nobody's.
    EXPECT_EQ(owner.st_uid, 4321u) << "the same file, written in place";
    EXPECT_EQ(entryNames(dir.file("etc")), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(entryNames(dir.file("shared")), std::vector<std::string>{"settings.json"}) << "nothing left beside it";
}

// A loop of symbolic links fails as opening it would, and both links stay.
TEST(CameraConfigFile, AnExportThroughALoopOfLinksFailsAndKeepsTheLinks) {
    LogCapture log;
    auto rig = ToolSetRig::imx636();
    ScratchDir dir;
    const std::string first = dir.file("l1");
    const std::string second = dir.file("l2");
    std::filesystem::create_symlink("l2", first);
    std::filesystem::create_symlink("l1", second);
    // Both links point at each other, so resolving either never reaches a file; the export must
    // fail with the system's message for that.
    EXPECT_FALSE(rig.tools.exportCameraConfigParams(first));
    EXPECT_TRUE(log.has(LOG_ERROR, "Failed to write " + first + ": Too many levels of symbolic links"));
    EXPECT_TRUE(std::filesystem::is_symlink(first));
    EXPECT_TRUE(std::filesystem::is_symlink(second));
    // No temporary file is left beside the links.
    EXPECT_EQ(entryNames(dir.path.string()), (std::vector<std::string>{"l1", "l2"}));
}

// A path that names an open descriptor (/dev/stdout, /dev/fd/N) of a pipe is written into: the kernel
// follows its links to the pipe, which has no path of its own.
TEST(CameraConfigFile, AnExportToADescriptorOfAPipeWritesIntoThePipe) {
    LogCapture log;
    auto rig = ToolSetRig::imx636();
    ScratchDir dir;
    const std::string reference = dir.file("reference.json");
    ASSERT_TRUE(rig.tools.exportCameraConfigParams(reference));
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    // /dev/fd/N names the pipe's write end, which has no path of its own in the file system.
    EXPECT_TRUE(rig.tools.exportCameraConfigParams("/dev/fd/" + std::to_string(ends[1])));
    ::close(ends[1]);
    std::string received;
    char buffer[4096];
    // The test has closed the write end itself, so once the text is drained read returns 0 and the
    // loop ends.
    for (ssize_t n = 0; (n = ::read(ends[0], buffer, sizeof(buffer))) > 0;) {
        received.append(buffer, static_cast<size_t>(n));
    }
    ::close(ends[0]);
    EXPECT_EQ(received, readText(reference));
}
