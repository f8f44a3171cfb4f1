/*
 * Anti-flicker variant for the GenX320: supplies its sensor record and the register sequence that
 * switches the block. Switching off clears enable and sets bypass. Switching on does the same
 * first, then programs the invalidation timing, every kept filter setting and an init request. It
 * polls the init flag up to five times before leaving bypass and enabling.
 */
#include "QuelnorHal/camera/tools/AntiFlicker/Genx320AntiFlicker.h"

#include <utility>

#include "QuelnorBase/Logger.h"
#include "camera/tools/AntiFlicker/AntiFlickerLimits.h"
#include "camera/tools/RegisterSteps.h"

namespace quelnor {

namespace {
constexpr uint32_t DT_FIFO_WAIT_TIME = 4;
constexpr uint32_t DT_FIFO_TIMEOUT = 771;
constexpr uint32_t IN_PARALLEL = 1;
// The init flag is read at most this many times back to back, with no delay in this code, before
// init is treated as failed.
constexpr int INIT_DONE_READS = 5;
// Worked out in float.
float dutyCode(float percent) { return 16.0f * (100.0f - percent) / 100.0f; }

// paramRegister is afk/afk_param, the same register setEnableStatus builds from toolName, so
// adoptRunningBlock reads back what is written here.
constexpr AntiFlickerSensor GENX320_ANTI_FLICKER{"filter_mode", "Anti flicker of DVS cameras with GenX320 sensor.",
                                                 dutyCode, "afk/afk_param"};
} // namespace

Genx320AntiFlicker::Genx320AntiFlicker(std::shared_ptr<RegisterController> controller)
    : AntiFlickerTool(std::move(controller), GENX320_ANTI_FLICKER) {}

bool Genx320AntiFlicker::setEnableStatus(bool on) {
    const std::string pipeline = toolName + "pipeline_control";
    RegisterSteps steps(*registerController);
    steps.field(pipeline, "enable", 0).field(pipeline, "bypass", 1);
    // When switching off, or when the first writes fail, the call ends here, leaving the block
    // disabled and bypassed.
    if (!on || !steps.succeeded()) {
        return steps.succeeded();
    }
    const std::string invalidation = toolName + "invalidation";
    const std::string param = toolName + "afk_param";
    const std::string init = toolName + "initialisation";
    steps.field(invalidation, "dt_fifo_wait_time", DT_FIFO_WAIT_TIME)
        .field(invalidation, "dt_fifo_timeout", DT_FIFO_TIMEOUT)
        .field(invalidation, "in_parallel", IN_PARALLEL)
        .field("afk/filter_period", "min_cutoff_period", freqToPeriod(highFrequency))
        .field("afk/filter_period", "max_cutoff_period", freqToPeriod(lowFrequency))
        .field("afk/filter_period", "inverted_duty_cycle", invertedDutyCycle)
        .field(param, "invert", filterMode == "Band cut" ? 0 : 1)
        .field(param, "counter_high", static_cast<uint32_t>(startThreshold))
        .field(param, "counter_low", static_cast<uint32_t>(stopThreshold))
        .field(init, "req_init", 1);
    uint32_t initDone = 0;
    // The loop stops at the first read of 1; a failed read also stops it and fails the call.
    for (int i = 0; i < INIT_DONE_READS && steps.succeeded(); ++i) {
        if (steps.read(init, "flag_init_done", initDone).succeeded() && initDone == 1) {
            break;
        }
    }
    if (!steps.succeeded()) {
        return false;
    }
    if (initDone != 1) {
        QN_ERROR("afk init failed!");
        return false;
    }
    // Bypass is left before enable is set, the reverse of the switch-off order.
    steps.field(pipeline, "bypass", 0).field(pipeline, "enable", 1);
    return steps.succeeded();
}

} // namespace quelnor
