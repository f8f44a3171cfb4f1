/*
 * Programs the event rate control block of the IMX636 sensor. The constructor fills
 * registerValueTable with values that initialize writes later: four 8s for each of 230 reserved
 * registers, and a time-drop table. initialize writes the base configuration, those table entries
 * and the dropping switches between two writes of field Reserved_1_0 of Reserved_6000, first 0 and
 * last 1. getEnable treats that final 1 as the running flag. The rate target and the reference
 * period are accessed as whole registers.
 */
#include "QuelnorHal/camera/tools/EventRateControl/Imx636EventRateControl.h"

#include <cstdio>
#include <utility>

#include "QuelnorBase/Logger.h"
#include "camera/tools/EventRateControl/EventRateArithmetic.h"
#include "camera/tools/RegisterSteps.h"

namespace quelnor {

namespace {

constexpr int RESERVED_REGISTERS = 230;
constexpr uint32_t RESERVED_FIRST_ADDRESS = 0x6800;
constexpr int DROP_LUT_REGISTERS = 256;
constexpr uint32_t INITIAL_TARGET = 10000;
// "target_event_rate" is 22 bits wide; the register is written whole, so a larger target would
// reach the bits above the field.
constexpr uint64_t MAX_TARGET = 0x3FFFFF;

constexpr EventRateControlSensor IMX636_ERC{"ERC of DVS cameras with IMX636 sensor"};

// Register i sits 4 bytes after register i-1: i = 1 gives "Reserved_6804", and the last, i = 229,
// gives "Reserved_6B94".
std::string reservedRegisterName(int i) {
    char name[32];
    std::snprintf(name, sizeof(name), "Reserved_%04X", static_cast<unsigned>(RESERVED_FIRST_ADDRESS + 4 * i));
    return name;
}

// Two-digit names: j = 3 gives "t_drop_lut_03".
std::string dropLutRegisterName(int j) {
    char name[32];
    std::snprintf(name, sizeof(name), "t_drop_lut_%02d", j);
    return name;
}

std::string dropLutFieldName(int k) {
    char name[16];
    std::snprintf(name, sizeof(name), "tlut%03d", k);
    return name;
}

} // namespace

Imx636EventRateControl::Imx636EventRateControl(std::shared_ptr<RegisterController> controller)
    : EventRateControlTool(std::move(controller), IMX636_ERC) {
    auto& reserved = registerValueTable["Reserved"];
    for (int i = 0; i < RESERVED_REGISTERS; ++i) {
        reserved[i] = {8, 8, 8, 8};
    }
    // The identity drop table: every index 0 to 511 maps to itself.
    auto& lut = registerValueTable["t_drop_lut"];
    for (int i = 0; i < DROP_LUT_REGISTERS; ++i) {
        // Register i holds entries 2i and 2i+1; for example, i = 3 holds 6 and 7, so the 256
        // registers cover entries 0 to 511.
        lut[i] = {2 * i, 2 * i + 1, 0, 0};
    }
}

bool Imx636EventRateControl::initialize() {
    QN_INFO("Imx636 ERC Init");
    RegisterSteps steps(*registerController);
    steps.field(toolName + "Reserved_6000", "Reserved_1_0", 0)
        .field(toolName + "in_drop_rate_control", "cfg_event_delay_fifo_en", 1)
        .field(toolName + "reference_period", "erc_reference_period", ERC_REFERENCE_PERIOD)
        .field(toolName + "td_target_event_rate", "target_event_rate", INITIAL_TARGET)
        .field(toolName + "erc_enable", "erc_en", 1)
        .field(toolName + "erc_enable", "Reserved_1", 1)
        .field(toolName + "erc_enable", "Reserved_2", 0)
        .field(toolName + "Reserved_602C", "Reserved_0", 1);
    // values[f] is written to RESERVED_FIELDS[f] of each reserved register.
    static const char* const RESERVED_FIELDS[4] = {"Reserved_5_0", "Reserved_13_8", "Reserved_21_16",
                                                   "Reserved_29_24"};
    for (const auto& [i, values] : registerValueTable.at("Reserved")) {
        const std::string reg = toolName + reservedRegisterName(i);
        for (int f = 0; f < 4; ++f) {
            steps.field(reg, RESERVED_FIELDS[f], static_cast<uint32_t>(values[f]));
        }
    }
    // The Reserved_602C field set to 1 before the reserved registers is cleared once they are all
    // written.
    steps.field(toolName + "Reserved_602C", "Reserved_0", 0);
    for (const auto& [j, values] : registerValueTable.at("t_drop_lut")) {
        const std::string reg = toolName + dropLutRegisterName(j);
        // Register j = 3 gets fields tlut006 and tlut007 from values[0] and values[1].
        steps.field(reg, dropLutFieldName(2 * j), static_cast<uint32_t>(values[0]))
            .field(reg, dropLutFieldName(2 * j + 1), static_cast<uint32_t>(values[1]));
    }
    steps.field(toolName + "t_dropping_control", "t_dropping_en", 0)
        .field(toolName + "h_dropping_control", "h_dropping_en", 0)
        .field(toolName + "v_dropping_control", "v_dropping_en", 0)
        .field(toolName + "Reserved_6000", "Reserved_1_0", 1);
    initialized = steps.succeeded();
    return initialized;
}

bool Imx636EventRateControl::getCountPeriod(uint32_t& period) const {
    // Unlike the GenX320 tool, the whole register is read as the period.
    return registerController->tryReadRegister(toolName + "reference_period", period);
}

bool Imx636EventRateControl::setEnable(bool enable) {
    // Time dropping is switched before the target is written, the reverse of the GenX320 order. A
    // failed rate write while enabling returns false with dropping already on.
    if (!initializeOnce() ||
        !registerController->tryWriteRegisterField(toolName + "t_dropping_control", "t_dropping_en", enable ? 1 : 0)) {
        return false;
    }
    return !enable || applyRateAtEnable();
}

bool Imx636EventRateControl::getEnable(bool& out) {
    uint32_t running = 0;
    uint32_t dropping = 0;
    RegisterSteps steps(*registerController);
    steps.read(toolName + "Reserved_6000", "Reserved_1_0", running)
        .read(toolName + "t_dropping_control", "t_dropping_en", dropping);
    if (!steps.succeeded()) {
        return false;
    }
    // Both values must equal exactly 1; any other value reads as disabled.
    out = running == 1 && dropping == 1;
    return true;
}

bool Imx636EventRateControl::writeTarget(int rate, uint32_t period) {
    uint64_t target = ercTargetFor(rate, period);
    // A target above 0x3FFFFF is capped with a warning rather than refused.
    if (target > MAX_TARGET) {
        QN_WARN("Event rate target %llu exceeds the sensor's field, using %llu",
                static_cast<unsigned long long>(target), static_cast<unsigned long long>(MAX_TARGET));
        target = MAX_TARGET;
    }
    if (!registerController->tryWriteRegister(toolName + "td_target_event_rate", static_cast<uint32_t>(target))) {
        return false;
    }
    // The product is taken in long long so a large rate times EVENTS_PER_MEV does not overflow
    // int.
    QN_DEBUG("set event rate(Ev/s): %lld", static_cast<long long>(rate) * static_cast<long long>(EVENTS_PER_MEV));
    return true;
}

bool Imx636EventRateControl::readTarget(uint32_t& target) {
    return registerController->tryReadRegister(toolName + "td_target_event_rate", target);
}

} // namespace quelnor
