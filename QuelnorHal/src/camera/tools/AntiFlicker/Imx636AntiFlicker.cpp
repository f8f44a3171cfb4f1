/*
 * Anti-flicker variant for the IMX636. It writes whole pipeline_control words: AFK_PIPELINE_BYPASS
 * to switch off, and AFK_PIPELINE_RUN as the last write when switching on. It reads the init flag
 * once and only logs the value; a flag other than 1 does not stop the programming that follows.
 */
#include "QuelnorHal/camera/tools/AntiFlicker/Imx636AntiFlicker.h"

#include <utility>

#include "QuelnorBase/Logger.h"
#include "camera/tools/AntiFlicker/AntiFlickerLimits.h"
#include "camera/tools/RegisterSteps.h"

namespace quelnor {

namespace {
constexpr uint32_t DT_FIFO_WAIT_TIME = 1630;
// Worked out in double.
float dutyCode(float percent) { return static_cast<float>(16.0 * (100.0 - static_cast<double>(percent)) / 100.0); }

// paramRegister afk/param matches toolName + "param" used below, so adoptRunningBlock reads the
// fields written here.
constexpr AntiFlickerSensor IMX636_ANTI_FLICKER{"fliter_mode", "Anti flicker of DVS cameras with IMX636 sensor.",
                                                dutyCode, "afk/param"};
} // namespace

Imx636AntiFlicker::Imx636AntiFlicker(std::shared_ptr<RegisterController> controller)
    : AntiFlickerTool(std::move(controller), IMX636_ANTI_FLICKER) {}

bool Imx636AntiFlicker::setEnableStatus(bool on) {
    const std::string pipeline = toolName + "pipeline_control";
    RegisterSteps steps(*registerController);
    steps.whole(pipeline, AFK_PIPELINE_BYPASS);
    if (!on || !steps.succeeded()) {
        return steps.succeeded();
    }
    uint32_t initDone = 0;
    if (!steps.read(toolName + "initialization", "afk_flag_init_done", initDone).succeeded()) {
        return false;
    }
    if (initDone == 1) {
        QN_INFO("afk init success!");
    } else {
        QN_ERROR("afk init failed!");
    }
    const std::string param = toolName + "param";
    // The filter fields are written while the pipeline is bypassed; the switch to run is the final
    // step.
    steps.field(toolName + "invalidation", "dt_fifo_wait_time", DT_FIFO_WAIT_TIME)
        .field("afk/filter_period", "min_cutoff_period", freqToPeriod(highFrequency))
        .field("afk/filter_period", "max_cutoff_period", freqToPeriod(lowFrequency))
        .field("afk/filter_period", "inverted_duty_cycle", invertedDutyCycle)
        .field(param, "invert", filterMode == "Band cut" ? 0 : 1)
        .field(param, "counter_high", static_cast<uint32_t>(startThreshold))
        .field(param, "counter_low", static_cast<uint32_t>(stopThreshold))
        .whole(pipeline, AFK_PIPELINE_RUN);
    return steps.succeeded();
}

} // namespace quelnor
