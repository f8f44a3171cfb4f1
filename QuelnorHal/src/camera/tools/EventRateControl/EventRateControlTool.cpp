/*
 * Exposes a sensor's event rate control as two parameters, "enable" and "max_event_rate", whose
 * getters and setters are lambdas bound to this object. The shared code converts a rate in MEv/s
 * to a target using the reference period read back from the device. Each sensor subclass supplies
 * initialize, getCountPeriod, writeTarget, readTarget and the enable switch. A rate is kept in
 * currentRate only after its target was written, and applyRateAtEnable writes that rate again,
 * capped by rateLimit, when the function is switched on.
 */
#include "QuelnorHal/camera/tools/EventRateControl/EventRateControlTool.h"

#include <utility>

#include "QuelnorBase/Logger.h"
#include "camera/tools/EventRateControl/EventRateArithmetic.h"

namespace quelnor {

EventRateControlTool::EventRateControlTool(std::shared_ptr<RegisterController> controller,
                                           const EventRateControlSensor& sensor)
    : CameraToolRegisterWithCallback(std::move(controller), "erc/"), sensor(&sensor) {
    parameterList.emplace_back("enable", "Set whether the Event Rate Control function is enabled", BOOL,
                               BoolParameterInfo{false, [this](bool& v) { return getEnable(v); },
                                                 [this](bool v) { return setEnable(v); }});
    parameterList.emplace_back("max_event_rate", "Set threshold", INT,
                               IntParameterInfo{0, 320, 320, "MEv/s", [this](int& v) { return getMaxEventRate(v); },
                                                [this](int v) { return setMaxEventRate(v); }});
    for (const auto& entry : parameterList) {
        addRegister2Map(entry);
    }
}

ToolInfo EventRateControlTool::getToolInfo() const {
    return ToolInfo{EVENT_RATE_CONTROL, "EventRateControl", {"enable", "max_event_rate"}, sensor->description};
}

// try_emplace keeps the first entry when two parameters share a name.
bool EventRateControlTool::addRegister2Map(const FullParamteterInfo& info) {
    parameterMap.try_emplace(info.name, info);
    return true;
}

bool EventRateControlTool::initializeOnce() {
    // initialize runs only until one call succeeds; a failed initialization is tried again at the
    // next call.
    return initialized || initialize();
}

bool EventRateControlTool::applyRateAtEnable() {
    // A limit lowered after the rate was set applies at this enabling too.
    int rate = currentRate;
    // Both sides are widened to int64_t so the signed rate and the unsigned limit compare by
    // value.
    if (static_cast<int64_t>(rate) > static_cast<int64_t>(rateLimit)) {
        QN_WARN("Current event rate %d MEv/s exceed the limit %u MEv/s, using the limit", rate, rateLimit);
        rate = static_cast<int>(rateLimit);
    }
    return setMaxEventRate(rate);
}

bool EventRateControlTool::readUsablePeriod(uint32_t& period) const {
    if (!getCountPeriod(period)) {
        return false;
    }
    // A zero period is refused so neither conversion ever uses it.
    if (period == 0) {
        QN_ERROR("ERC reference period reads 0, the event rate cannot be computed");
        return false;
    }
    return true;
}

bool EventRateControlTool::setMaxEventRate(int rate) {
    // A negative rate is rejected before the widened comparison, and currentRate stays unchanged
    // on any failure below.
    if (rate < 0 || static_cast<int64_t>(rate) > static_cast<int64_t>(rateLimit)) {
        QN_ERROR("Current event rate %d MEv/s exceed the limit %d MEv/s", rate, static_cast<int>(rateLimit));
        return false;
    }
    uint32_t period = 0;
    if (!readUsablePeriod(period) || !writeTarget(rate, period)) {
        return false;
    }
    currentRate = rate;
    return true;
}

bool EventRateControlTool::getMaxEventRate(int& out) {
    uint32_t period = 0;
    uint32_t target = 0;
    if (!readUsablePeriod(period) || !readTarget(target)) {
        return false;
    }
    // The rate comes from the target the sensor holds, not from currentRate, so a target written
    // elsewhere shows here.
    out = ercRateOf(target, period);
    return true;
}

} // namespace quelnor
