/*
 * Exposes an anti-flicker block as named tool parameters. The getters report values the tool
 * keeps, and the setters get those values onto the camera by restarting the block. The constructor
 * registers seven records and then reads the running block once through adoptRunningBlock, so the
 * kept values start as what the camera runs. Each setting's setter validates its input and goes
 * through storeAndReset, which writes only when the block is on or an earlier restart failed. The
 * derived class's setEnableStatus performs the actual register sequence. A setting whose running
 * value cannot be known is marked unknown, and getParam refuses it until a read or a restart
 * succeeds.
 */
#include "QuelnorHal/camera/tools/AntiFlicker/AntiFlickerTool.h"

#include <cmath>
#include <utility>

#include "QuelnorBase/Logger.h"
#include "camera/tools/AntiFlicker/AntiFlickerLimits.h"
#include "camera/tools/RegisterSteps.h"

namespace quelnor {

// Only a pointer to sensor is kept, so the AntiFlickerSensor must outlive the tool; the derived
// classes pass namespace-scope constexpr objects.
AntiFlickerTool::AntiFlickerTool(std::shared_ptr<RegisterController> controller, const AntiFlickerSensor& sensor)
    : CameraToolRegisterWithCallback(std::move(controller), "afk/"), sensor(&sensor) {
    BoolParameterInfo enable;
    enable.defaultValue = false;
    enable.getter = [this](bool& v) { return readEnabled(v); };
    enable.setter = [this](bool v) { return setEnable(v); };
    parameterList.emplace_back("enable", "Set whether the anti fliker function is enabled", BOOL, std::move(enable));

    // The record allows 50 to 520 Hz with default 50; setLowFrequency narrows this further, so low
    // never exceeds the kept high frequency.
    IntParameterInfo low{50, 520, 50, "hz", [this](int& v) { return getLowFrequency(v); },
                         [this](int v) { return setLowFrequency(v); }};
    parameterList.emplace_back("low_frequency", "Set the frequency range to low", INT, std::move(low));

    IntParameterInfo high{50, 520, 520, "hz", [this](int& v) { return getHighFrequency(v); },
                          [this](int v) { return setHighFrequency(v); }};
    parameterList.emplace_back("high_frequency", "Set the frequency range to high", INT, std::move(high));

    EnumParameterInfo mode{{"Band cut", "Band pass"}, "Band cut",
                           [this](std::string& v) { return getFilteringMode(v); },
                           [this](std::string v) { return setFilteringMode(std::move(v)); }};
    // The mode record is named by the sensor, so settingNames and setFilteringMode use
    // sensor->modeParameter rather than a literal.
    parameterList.emplace_back(sensor.modeParameter, "Set fliter mode", ENUM, std::move(mode));

    // Unlike the other records, the default comes from the member dutyCycle at construction time
    // rather than from a literal.
    FloatParameterInfo duty{0.0f, 100.0f, dutyCycle, "%", [this](float& v) { return getDutyCycle(v); },
                            [this](float v) { return setDutyCycle(v); }};
    parameterList.emplace_back("duty_cycle", "Set duty cycle", FLOAT, std::move(duty));

    IntParameterInfo start{0, 7, 6, " ", [this](int& v) { return getStartThreshold(v); },
                           [this](int v) { return setStartThreshold(v); }};
    parameterList.emplace_back("start_threshold", "Set start threshold", INT, std::move(start));

    IntParameterInfo stop{0, 7, 4, " ", [this](int& v) { return getStopThreshold(v); },
                          [this](int v) { return setStopThreshold(v); }};
    parameterList.emplace_back("stop_threshold", "Set stop threshold", INT, std::move(stop));

    // Each record goes into parameterMap under its bare name, which is where getParam, setParam
    // and getToolInfo look it up.
    for (const auto& entry : parameterList) {
        addRegister2Map(entry);
    }
    // This runs last, after every record exists, so a failure can mark those names unknown. Its
    // result is dropped; blockUnread makes the next setter retry the read.
    adoptRunningBlock();
}

namespace {

// The frequency whose period the block holds: the one the tool keeps when it gives that period, else
// the lowest that does. 0 when none in range does.
uint32_t frequencyOfPeriod(uint32_t period, uint32_t kept) {
    // Preferring the kept frequency matters when several frequencies give the same period: the
    // tool keeps reporting the one the user set instead of the lowest equal one.
    if (afkPeriodOf(kept) == period) {
        return kept;
    }
    // This is a linear scan over every whole hertz in range. With no match, the caller treats both
    // frequency bounds as unknown.
    for (uint32_t hz = AFK_MIN_FREQUENCY_HZ; hz <= AFK_MAX_FREQUENCY_HZ; ++hz) {
        if (afkPeriodOf(hz) == period) {
            return hz;
        }
    }
    return 0;
}

} // namespace

// These are the settings a restart writes. enable is absent because its getter reads the register
// each time.
std::vector<std::string> AntiFlickerTool::settingNames() const {
    return {"low_frequency", "high_frequency", sensor->modeParameter, "duty_cycle", "start_threshold", "stop_threshold"};
}

// Makes the kept settings match what the camera runs. An unreadable pipeline_control marks every
// setting unknown. A block that is off leaves the kept values standing. A block that is on has its
// six fields read in one chain, and any failure in the chain marks all of them unknown.
bool AntiFlickerTool::adoptRunningBlock() {
    const std::vector<std::string> settings = settingNames();
    bool on = false;
    if (!readEnabled(on)) {
        markUnknown(settings);
        blockUnread = true;
        return false;
    }
    blockUnread = false;
    if (!on) {
        markKnown(settings); // the settings are the tool's until it switches the block on
        return true;
    }
    uint32_t minPeriod = 0;
    uint32_t maxPeriod = 0;
    uint32_t duty = 0;
    uint32_t invert = 0;
    uint32_t high = 0;
    uint32_t low = 0;
    RegisterSteps steps(*registerController);
    steps.read("afk/filter_period", "min_cutoff_period", minPeriod)
        .read("afk/filter_period", "max_cutoff_period", maxPeriod)
        .read("afk/filter_period", "inverted_duty_cycle", duty)
        .read(sensor->paramRegister, "invert", invert)
        .read(sensor->paramRegister, "counter_high", high)
        .read(sensor->paramRegister, "counter_low", low);
    if (!steps.succeeded()) {
        markUnknown(settings);
        blockUnread = true;
        return false;
    }
    markKnown(settings);
    // min_cutoff_period maps back to the high bound and max_cutoff_period to the low bound, the
    // same pairing setEnableStatus writes.
    const uint32_t highHz = frequencyOfPeriod(minPeriod, highFrequency);
    const uint32_t lowHz = frequencyOfPeriod(maxPeriod, lowFrequency);
    // A period that no in-range frequency gives, or a pair out of order, leaves the kept
    // frequencies unchanged but unreadable until a restart rewrites them.
    if (highHz == 0 || lowHz == 0 || lowHz > highHz) {
        markUnknown({"low_frequency", "high_frequency"});
    } else {
        highFrequency = highHz;
        lowFrequency = lowHz;
    }
    // The other fields are taken raw: invert 0 is Band cut, any other value is Band pass, and the
    // two counters become the thresholds.
    invertedDutyCycle = duty;
    filterMode = invert == 0 ? "Band cut" : "Band pass";
    startThreshold = static_cast<int32_t>(high);
    stopThreshold = static_cast<int32_t>(low);
    return true;
}

// The names come from parameterMap, so they appear in the map's sorted order, not in registration
// order.
ToolInfo AntiFlickerTool::getToolInfo() const {
    ToolInfo info{ANTI_FLICKER, "AntiFlicker", {}, sensor->description};
    for (const auto& entry : parameterMap) {
        info.parameters.push_back(entry.first);
    }
    return info;
}

// try_emplace keeps the first record under a name, so a duplicate name is ignored yet still
// reported as success.
bool AntiFlickerTool::addRegister2Map(const FullParamteterInfo& info) {
    parameterMap.try_emplace(info.name, info);
    return true;
}

unsigned AntiFlickerTool::freqToPeriod(const unsigned& hz) { return afkPeriodOf(hz); }

// The register is read fresh on every call rather than cached; on a failed read, out is left
// untouched.
bool AntiFlickerTool::readEnabled(bool& out) const {
    uint32_t value = 0;
    if (!registerController->tryReadRegister(toolName + "pipeline_control", value)) {
        return false;
    }
    // On only when bit 0 alone is set.
    out = value == AFK_PIPELINE_RUN;
    return true;
}

bool AntiFlickerTool::setEnable(bool on) {
    if (!setEnableStatus(on)) {
        return false; // the getter reads what the block does
    }
    // Switched on, the block runs every kept setting; switched off, they are the tool's again.
    restartPending = false;
    blockUnread = false;
    markKnown(settingNames());
    return true;
}

// Stores one setting and, when needed, restarts the block so it runs that setting. Worked case for
// low_frequency 100: with the block off and no failed restart, the value is only stored and marked
// known. With the block on, the value is stored and the block switched off then on, rewriting
// every field. If that fails, the old value is restored, the name is marked unknown, and
// restartPending forces the next setter to restart even with the block off.
template <typename T>
bool AntiFlickerTool::storeAndReset(const char* name, T& setting, T value) {
    // A block that could not be read when the tool was built may run other settings than the tool's:
    // read them first, so a restart keeps those the call does not change.
    if (blockUnread && !adoptRunningBlock()) {
        return false; // nothing written
    }
    bool on = false;
    if (!readEnabled(on)) {
        return false; // nothing written
    }
    // The new value must be in the member before the restart, because setEnableStatus writes from
    // the members; before allows the member to be restored on failure.
    T before = std::move(setting);
    setting = std::move(value);
    if (!on && !restartPending) {
        markKnown({name}); // applied at the next switch-on
        return true;
    }
    if (setEnableStatus(false) && setEnableStatus(true)) {
        // The restart wrote every kept setting, so a setting an earlier failure left unknown is known too.
        restartPending = false;
        markKnown(settingNames());
        return true;
    }
    // The block may run the new value (a write whose acknowledgement was lost), be bypassed or half
    // programmed: the old value is no longer known to be the one it runs.
    setting = std::move(before);
    restartPending = true;
    markUnknown({name});
    return false;
}

bool AntiFlickerTool::getLowFrequency(int& out) {
    out = static_cast<int>(lowFrequency);
    return true;
}

bool AntiFlickerTool::setLowFrequency(int v) {
    // Low may equal the kept high frequency. The comparison widens to 64 bits, so a negative v
    // compares correctly against the unsigned member.
    if (v < AFK_MIN_FREQUENCY_HZ || v > static_cast<int64_t>(highFrequency)) {
        return false;
    }
    return storeAndReset("low_frequency", lowFrequency, static_cast<uint32_t>(v));
}

bool AntiFlickerTool::getHighFrequency(int& out) {
    out = static_cast<int>(highFrequency);
    return true;
}

bool AntiFlickerTool::setHighFrequency(int v) {
    // High may equal the kept low frequency, and is checked with the same 64-bit widening.
    if (v < static_cast<int64_t>(lowFrequency) || v > AFK_MAX_FREQUENCY_HZ) {
        QN_ERROR("Set high freq value error. high_frequency %d Hz is outside %u Hz (low_frequency) to %d Hz.", v,
                 lowFrequency, static_cast<int>(AFK_MAX_FREQUENCY_HZ));
        return false;
    }
    return storeAndReset("high_frequency", highFrequency, static_cast<uint32_t>(v));
}

bool AntiFlickerTool::getFilteringMode(std::string& out) {
    out = filterMode;
    return true;
}

bool AntiFlickerTool::setFilteringMode(std::string mode) {
    return storeAndReset(sensor->modeParameter, filterMode, std::move(mode));
}

bool AntiFlickerTool::getDutyCycle(float& out) const {
    // The code counts sixteenths of the cycle, inverted: a code of 4 reads as 100 - 4 * 100 / 16 =
    // 75 %.
    out = 100.0f - static_cast<float>(invertedDutyCycle) * 100.0f / 16.0f;
    return true;
}

bool AntiFlickerTool::setDutyCycle(float x) {
    // The negated form also refuses NaN; 0 % is refused and 100 % is allowed.
    if (!(x > 0.0f && x <= 100.0f)) {
        QN_ERROR("The duty cycle value is incorrect");
        return false;
    }
    // With the shown sensors, 75 % gives 16 * 25 / 100 = 4.0 and 100 % gives 0. A code that rounds
    // to AFK_DUTY_CODE_STEPS or beyond is clamped to the last step.
    const float code = sensor->dutyCode(x);
    uint32_t rounded = static_cast<uint32_t>(std::lround(code));
    if (rounded >= AFK_DUTY_CODE_STEPS) {
        rounded = AFK_DUTY_CODE_STEPS - 1;
    }
    return storeAndReset("duty_cycle", invertedDutyCycle, rounded);
}

bool AntiFlickerTool::getStartThreshold(int& out) {
    out = startThreshold;
    return true;
}

bool AntiFlickerTool::setStartThreshold(int v) {
    // The threshold goes into its counter field unchanged at the next restart.
    if (v < 0 || v > AFK_MAX_THRESHOLD) {
        QN_ERROR("The start threshold  is incorrect.");
        return false;
    }
    return storeAndReset("start_threshold", startThreshold, static_cast<int32_t>(v));
}

bool AntiFlickerTool::getStopThreshold(int& out) {
    out = stopThreshold;
    return true;
}

bool AntiFlickerTool::setStopThreshold(int v) {
    if (v < 0 || v > AFK_MAX_THRESHOLD) {
        return false;
    }
    return storeAndReset("stop_threshold", stopThreshold, static_cast<int32_t>(v));
}

} // namespace quelnor
