// A camera that stays powered between program runs keeps its registers: each run brings the sensor up,
// builds the tools and loads the same settings file. Every run must leave the sensor in the same state,
// and the tools must describe what a run before left running.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <memory>
#include <optional>
#include <string>

#include "LogCapture.h"
#include "QuelnorDriver/camera/CameraToolSet.h"
#include "QuelnorDriver/sensor/Genx320Sensor.h"
#include "QuelnorDriver/sensor/Imx6x6Sensor.h"
#include "QuelnorHal/register/RegisterController.h"
#include "cameralab/SensorRegisters.h"

using namespace quelnor;
using namespace quelnor::test;

namespace {

// One program run on the powered camera: the sensor's bring-up, then the tool set.
CameraToolSet openRun(const std::shared_ptr<DeviceDouble>& registers, bool genx320) {
    // The map chooses the register layout for the chosen sensor, so one helper serves both
    // sensors.
    const SensorMap map = sensorMap(genx320);
    // The controller wraps the same `registers` object the sensor is given, and the tests pass one
    // `registers` to every run. Whatever a run writes is therefore what the next run finds, as on
    // a camera that stays powered.
    auto controller = std::make_shared<RegisterController>(registers, map.table, map.rows, map.prefix);
    std::unique_ptr<Sensor> sensor;
    if (genx320) {
        sensor = std::make_unique<Genx320Sensor>();
    } else {
        sensor = std::make_unique<Imx6x6Sensor>();
    }
    // The sensor's bring-up sequences and field writes go through the same controller the tools
    // use. The register file then holds one consistent state whichever side wrote it.
    sensor->setApplyRegisterOperationSequenceCallback(
        [controller](const std::vector<RegisterOperation>& sequence) {
            controller->applyRegisterOperationSequence(sequence);
        });
    sensor->setWriteRegisterFieldCallback([controller](const std::string& reg, const std::string& field,
                                                       uint32_t value) { controller->writeRegisterField(reg, field, value); });
    sensor->init(registers); // sets the sensor up; no data transfer can be made over the register file
    // The sensor is destroyed when this function returns; only the tools and the controller they
    // hold remain.
    CameraToolSet tools;
    tools.createEventCameraTools(controller, genx320);
    return tools;
}

std::string path(const char* name) {
    // Prefixing the process id keeps test processes that run side by side from overwriting each
    // other's settings file.
    return (std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "-" + name)).string();
}

} // namespace

TEST(PoweredCameraRuns, ASavedFileLoadsToTheSameSensorStateInEveryRun) {
    LogCapture logs;
    for (const bool genx320 : {false, true}) {
        SCOPED_TRACE(genx320 ? "GenX320" : "IMX636");
        // Each sensor starts from its own fresh register file, so the IMX636 pass leaves nothing
        // behind for the GenX320 pass.
        auto registers = makeSensorRegisters(genx320);
        const std::string file = path(genx320 ? "genx320.json" : "imx636.json");
        // The high-pass bias has a different name on each sensor; the same name is used to set the
        // value, read it back and peek its register.
        const char* hpf = genx320 ? "bias_hpf_lv0" : "bias_hpf";
        {
            CameraToolSet tools = openRun(registers, genx320);
            ASSERT_TRUE(tools.getTool(BIAS)->setParam(hpf, 40));
            ASSERT_TRUE(tools.exportCameraConfigParams(file));
        }
        std::optional<DeviceDouble::Snapshot> first;
        uint32_t firstHpf = 0;
        // Three runs each repeat the bring-up and the load on the registers that earlier runs left
        // behind.
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            CameraToolSet tools = openRun(registers, genx320);
            ASSERT_TRUE(tools.loadCameraConfigParams(file));
            int offset = 0;
            ASSERT_TRUE(tools.getTool(BIAS)->getParam(hpf, offset));
            EXPECT_EQ(offset, 40);
            // Only the low 8 bits of the bias register are compared.
            const uint32_t code = registers->peek(std::string("bias/") + hpf) & 0xFF;
            // Run 0's code is the reference. A later run whose bring-up or load shifts the bias
            // from what an earlier run left fails here.
            if (run == 0) {
                firstHpf = code;
            }
            EXPECT_EQ(code, firstHpf) << "the bias drifts from run to run";
        }
        std::filesystem::remove(file);
    }
}

// The trail filter, the anti-flicker block and the event-rate control an earlier run switched on.
TEST(PoweredCameraRuns, FiltersLeftRunningByAnEarlierRunAreDescribedAsRunning) {
    LogCapture logs;
    for (const bool genx320 : {false, true}) {
        SCOPED_TRACE(genx320 ? "GenX320" : "IMX636");
        auto registers = makeSensorRegisters(genx320);
        const char* mode = genx320 ? "filter_mode" : "fliter_mode";
        {
            CameraToolSet tools = openRun(registers, genx320);
            auto trail = tools.getTool(EVENT_TRAIL_FILTER);
            ASSERT_TRUE(trail->setParam("type", "STC_KEEP_TRAIL"));
            ASSERT_TRUE(trail->setParam("threshold", 30));
            ASSERT_TRUE(trail->setParam("enable", true));
            auto afk = tools.getTool(ANTI_FLICKER);
            ASSERT_TRUE(afk->setParam("high_frequency", 300));
            ASSERT_TRUE(afk->setParam("low_frequency", 100));
            ASSERT_TRUE(afk->setParam(mode, "Band pass"));
            ASSERT_TRUE(afk->setParam("start_threshold", 3));
            ASSERT_TRUE(afk->setParam("stop_threshold", 2));
            ASSERT_TRUE(afk->setParam("enable", true));
            auto erc = tools.getTool(EVENT_RATE_CONTROL);
            ASSERT_TRUE(erc->setParam("enable", true));
            ASSERT_TRUE(erc->setParam("max_event_rate", 50));
        }
        // These tools must build their description of each block from the registers alone.
        CameraToolSet tools = openRun(registers, genx320);
        auto trail = tools.getTool(EVENT_TRAIL_FILTER);
        bool on = false;
        ASSERT_TRUE(trail->getParam("enable", on));
        EXPECT_TRUE(on);
        std::string type;
        ASSERT_TRUE(trail->getParam("type", type));
        EXPECT_EQ(type, "STC_KEEP_TRAIL");
        int value = 0;
        ASSERT_TRUE(trail->getParam("threshold", value));
        EXPECT_EQ(value, 30);
        auto afk = tools.getTool(ANTI_FLICKER);
        ASSERT_TRUE(afk->getParam("enable", on));
        EXPECT_TRUE(on);
        ASSERT_TRUE(afk->getParam(mode, type));
        EXPECT_EQ(type, "Band pass");
        ASSERT_TRUE(afk->getParam("start_threshold", value));
        EXPECT_EQ(value, 3);
        ASSERT_TRUE(afk->getParam("stop_threshold", value));
        EXPECT_EQ(value, 2);
        ASSERT_TRUE(afk->getParam("high_frequency", value));
        // The division binds before the shift. For 300 that is 1000000 / 300 = 3333, and 3333 >> 7
        // = 26.
        EXPECT_EQ(registers->peekField("afk/filter_period", "min_cutoff_period"), 1000000u / value >> 7);
        auto erc = tools.getTool(EVENT_RATE_CONTROL);
        ASSERT_TRUE(erc->getParam("enable", on));
        EXPECT_TRUE(on) << "the event-rate control still drops";
        ASSERT_TRUE(erc->getParam("max_event_rate", value));
        EXPECT_EQ(value, 50);

        // A change to the running filter restarts it with the new value.
        registers->clearLog();
        // The new threshold reaches the register while the filter runs: 40 reads back as 40000,
        // and the pipeline control reads 1 afterwards.
        ASSERT_TRUE(trail->setParam("threshold", 40));
        EXPECT_EQ(registers->peekField("stc/stc_param", "stc_threshold"), 40000u);
        EXPECT_EQ(registers->peek("stc/pipeline_control"), 1u);
        ASSERT_TRUE(afk->setParam("start_threshold", 5));
        // The register holding counter_high has a different name on each sensor.
        EXPECT_EQ(registers->peekField(genx320 ? "afk/afk_param" : "afk/param", "counter_high"), 5u);
        EXPECT_EQ(registers->peek("afk/pipeline_control"), 1u);
        // Switched off by this run, the event-rate control is described as off.
        ASSERT_TRUE(erc->setParam("enable", false));
        ASSERT_TRUE(erc->getParam("enable", on));
        EXPECT_FALSE(on);
    }
}
