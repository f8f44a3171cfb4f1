/*
 * Programs the event rate control block of the GenX320 sensor through named register fields.
 * initialize sets the reference period, the FIFO sizes and the dropping controls, then leaves the
 * pipeline enabled but bypassed. setEnable runs initialization once and toggles bypass and time
 * dropping, writing the target count first when switching on. Every multi-field operation goes
 * through RegisterSteps, so its writes stop at the first failed access.
 */
#include "QuelnorHal/camera/tools/EventRateControl/Genx320EventRateControl.h"

#include <utility>

#include "QuelnorBase/Logger.h"
#include "camera/tools/EventRateControl/EventRateArithmetic.h"
#include "camera/tools/RegisterSteps.h"

namespace quelnor {

namespace {
constexpr uint32_t DELAY_FIFO_SIZE = 5128;
constexpr uint32_t DELAY_FIFO_NON_TD_RESERVED = 257;
constexpr uint32_t INITIAL_TARGET_COUNT = 128;
// The most the target-count field is given.
constexpr uint64_t MAX_TARGET_COUNT = 1636800;

constexpr EventRateControlSensor GENX320_ERC{"ERC of DVS cameras with GenX320 sensor"};
} // namespace

Genx320EventRateControl::Genx320EventRateControl(std::shared_ptr<RegisterController> controller)
    : EventRateControlTool(std::move(controller), GENX320_ERC) {}

bool Genx320EventRateControl::initialize() {
    QN_INFO("Genx320 ERC Init");
    const std::string pipeline = toolName + "pipeline_control";
    const std::string dropping = toolName + "ahvt_dropping_control";
    RegisterSteps steps(*registerController);
    // The pipeline is disabled and bypassed while the block is configured. It is enabled again,
    // still bypassed, only after the target count is set, so events pass through unchanged until
    // setEnable.
    steps.field(toolName + "ref_period_flavor", "reference_period", ERC_REFERENCE_PERIOD)
        .field(toolName + "ref_period_flavor", "avg_drop_rate_delayed", 0)
        .field(toolName + "delay_fifo_size", "val", DELAY_FIFO_SIZE)
        .field(toolName + "delay_fifo_non_td_rsvd_area", "val", DELAY_FIFO_NON_TD_RESERVED)
        .field(toolName + "delay_fifo_non_td_rsvd_area", "auto_raise", 0)
        .field(pipeline, "enable", 0)
        .field(pipeline, "drop_nbackpressure", 0)
        .field(pipeline, "bypass", 1)
        .field(dropping, "h_dropping_en", 0)
        .field(dropping, "v_dropping_en", 0)
        .field(dropping, "t_dropping_en", 0)
        .field(dropping, "t_dropping_lut_en", 0)
        .field(toolName + "td_target_event_count", "val", INITIAL_TARGET_COUNT)
        .field(pipeline, "enable", 1)
        .field(pipeline, "bypass", 1);
    // On a failure, initialized stays false and initializeOnce repeats the whole sequence from the
    // first field.
    initialized = steps.succeeded();
    return initialized;
}

bool Genx320EventRateControl::getCountPeriod(uint32_t& period) const {
    return registerController->tryReadRegisterField(toolName + "ref_period_flavor", "reference_period", period);
}

bool Genx320EventRateControl::setEnable(bool enable) {
    // When enabling, the target is written before the pipeline leaves bypass; disabling skips the
    // rate entirely.
    if (!initializeOnce() || (enable && !applyRateAtEnable())) {
        return false;
    }
    const std::string pipeline = toolName + "pipeline_control";
    RegisterSteps steps(*registerController);
    // Switching off sets bypass and clears time dropping but keeps the pipeline enabled, the same
    // state initialize leaves.
    steps.field(pipeline, "drop_nbackpressure", 0)
        .field(pipeline, "bypass", enable ? 0 : 1)
        .field(pipeline, "enable", 1)
        .field(toolName + "ahvt_dropping_control", "t_dropping_en", enable ? 1 : 0);
    return steps.succeeded(); // the getter reads what the sensor holds either way
}

bool Genx320EventRateControl::getEnable(bool& out) {
    // What the sensor runs, whoever switched it (an earlier program included): the block passes events
    // through its dropping and drops by time.
    const std::string pipeline = toolName + "pipeline_control";
    uint32_t on = 0;
    uint32_t bypass = 0;
    uint32_t dropping = 0;
    RegisterSteps steps(*registerController);
    steps.read(pipeline, "enable", on)
        .read(pipeline, "bypass", bypass)
        .read(toolName + "ahvt_dropping_control", "t_dropping_en", dropping);
    if (!steps.succeeded()) {
        return false;
    }
    // Example: enable 1, bypass 0 and t_dropping_en 1 give true; after a switch-off, bypass 1
    // gives false.
    out = on != 0 && bypass == 0 && dropping != 0;
    return true;
}

bool Genx320EventRateControl::writeTarget(int rate, uint32_t period) {
    uint64_t count = ercTargetFor(rate, period);
    // Clamping to MAX_TARGET_COUNT, which fits in 32 bits, keeps the narrowing cast below
    // lossless.
    if (count > MAX_TARGET_COUNT) {
        count = MAX_TARGET_COUNT;
    }
    return registerController->tryWriteRegisterField(toolName + "td_target_event_count", "val",
                                                     static_cast<uint32_t>(count));
}

bool Genx320EventRateControl::readTarget(uint32_t& target) {
    return registerController->tryReadRegisterField(toolName + "td_target_event_count", "val", target);
}

} // namespace quelnor
