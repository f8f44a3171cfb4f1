#include "QuelnorHal/camera/tools/EventTrailFilter/EventTrailFilterTool.h"

#include <algorithm>
#include <utility>

#include "QuelnorBase/Logger.h"
#include "QuelnorHal/camera/tools/EventTrailFilter/TrailFilterTable.h"
#include "camera/tools/RegisterSteps.h"

namespace quelnor {

namespace {
constexpr int32_t MIN_THRESHOLD_MS = 1;
constexpr int32_t MAX_THRESHOLD_MS = 100;
constexpr uint32_t US_PER_MS = 1000;
constexpr int INIT_DONE_READS = 3;
// "pipeline_control" values: bypassed (off or being set up), and running.
constexpr uint32_t PIPELINE_BYPASS = 5;
constexpr uint32_t PIPELINE_RUN = 1;
} // namespace

EventTrailFilterTool::EventTrailFilterTool(std::shared_ptr<RegisterController> controller,
                                           const EventTrailFilterSensor& sensor)
    : CameraToolRegisterWithCallback(std::move(controller), "stc/"), sensor(&sensor) {
    parameterList.emplace_back("enable", "Set whether the Event Trail Filter function is enabled", BOOL,
                               BoolParameterInfo{false, [this](bool& v) { return getEnable(v); },
                                                 [this](bool v) { return setEnable(v); }});
    parameterList.emplace_back("threshold", "Set threshold", INT,
                               IntParameterInfo{MIN_THRESHOLD_MS, MAX_THRESHOLD_MS, 10, "ms",
                                                [this](int& v) { return getThreshold(v); },
                                                [this](int v) { return setThreshold(v); }});
    parameterList.emplace_back("type", "Set event trail filter type", ENUM,
                               EnumParameterInfo{typeOptions, "TRAIL", [this](std::string& v) { return getType(v); },
                                                 [this](std::string v) { return setType(std::move(v)); }});
    for (const auto& entry : parameterList) {
        addRegister2Map(entry);
    }
    adoptRunningBlock();
}

bool EventTrailFilterTool::adoptRunningBlock() {
    uint32_t pipeline = 0;
    if (!registerController->tryReadRegister(toolName + "pipeline_control", pipeline)) {
        markUnknown({"enable", "threshold", "type"});
        return false;
    }
    markKnown({"enable"});
    if (pipeline != PIPELINE_RUN) {
        // Off (or bypassed): the settings are the tool's until it switches the filter on.
        enabled = false;
        markKnown({"threshold", "type"});
        return true;
    }
    enabled = true;
    const std::string stc = toolName + "stc_param";
    const std::string trail = toolName + "trail_param";
    uint32_t stcOn = 0;
    uint32_t keepTrail = 0;
    uint32_t stcThreshold = 0;
    uint32_t trailOn = 0;
    uint32_t trailThreshold = 0;
    RegisterSteps steps(*registerController);
    steps.read(stc, "stc_enable", stcOn)
        .read(stc, "disable_stc_cut_trail", keepTrail)
        .read(stc, "stc_threshold", stcThreshold)
        .read(trail, "trail_enable", trailOn)
        .read(trail, "trail_threshold", trailThreshold);
    const uint32_t held = stcOn == 1 ? stcThreshold : trailThreshold;
    const uint32_t ms = held / US_PER_MS;
    if (!steps.succeeded() || stcOn == trailOn || held % US_PER_MS != 0 || ms < MIN_THRESHOLD_MS ||
        ms > MAX_THRESHOLD_MS) {
        // Running in a way this tool never programs.
        markUnknown({"threshold", "type"});
        return true;
    }
    type = stcOn == 0 ? "TRAIL" : keepTrail == 1 ? "STC_KEEP_TRAIL" : "STC_CUT_TRAIL";
    threshold = static_cast<int32_t>(ms);
    markKnown({"threshold", "type"});
    return true;
}

ToolInfo EventTrailFilterTool::getToolInfo() const {
    return ToolInfo{EVENT_TRAIL_FILTER, "EventTrailFilter", {"enable", "threshold", "type"}, sensor->description};
}

bool EventTrailFilterTool::addRegister2Map(const FullParamteterInfo& info) {
    parameterMap.try_emplace(info.name, info);
    return true;
}

bool EventTrailFilterTool::setEnable(bool enable) {
    auto& rc = *registerController;
    if (!rc.tryWriteRegister(toolName + "pipeline_control", PIPELINE_BYPASS)) {
        // The block may or may not have taken the bypass.
        markUnknown({"enable"});
        return false;
    }
    enabled = false;
    markKnown({"enable"});
    if (!enable) {
        // Off, the settings are the tool's again.
        restartPending = false;
        markKnown({"threshold", "type"});
        return true;
    }
    const std::string init = toolName + "initialization";
    const std::string stc = toolName + "stc_param";
    const std::string trail = toolName + "trail_param";
    RegisterSteps steps(rc);
    steps.field(init, "stc_flag_init_done", 1).field(init, "stc_req_init", 1);
    const uint32_t t = static_cast<uint32_t>(threshold) * US_PER_MS;
    if (type == "STC_CUT_TRAIL" || type == "STC_KEEP_TRAIL") {
        steps.field(stc, "stc_enable", 1)
            .field(stc, "stc_threshold", t)
            .field(stc, "disable_stc_cut_trail", type == "STC_KEEP_TRAIL" ? 1 : 0)
            .field(trail, "trail_enable", 0);
    } else {
        steps.field(stc, "stc_enable", 0).field(trail, "trail_enable", 1).field(trail, "trail_threshold", t);
    }
    int32_t presc = 0;
    int32_t mult = 0;
    int32_t dtFifoTimeout = 0;
    auto row = TRAIL_FILTER_TABLE.find(threshold);
    if (row != TRAIL_FILTER_TABLE.end()) {
        presc = row->second.at("presc");
        mult = row->second.at("mult");
        dtFifoTimeout = row->second.at("dt_fifo_timeout");
    }
    const std::string timestamping = toolName + "timestamping";
    steps.field(timestamping, "prescaler", static_cast<uint32_t>(presc))
        .field(timestamping, "multiplier", static_cast<uint32_t>(mult))
        .field(timestamping, "enable_last_ts_update_at_every_event", 1)
        .field(toolName + "invalidation", "dt_fifo_timeout", static_cast<uint32_t>(dtFifoTimeout));

    uint32_t done = 0;
    for (int i = 0; i < INIT_DONE_READS && steps.succeeded(); ++i) {
        if (steps.read(init, "stc_flag_init_done", done).succeeded() && done == 1) {
            break;
        }
    }
    if (!steps.succeeded()) {
        return false;
    }
    if (done == 0) {
        QN_ERROR("Set enable failed.");
        return false;
    }
    if (!rc.tryWriteRegister(toolName + "pipeline_control", PIPELINE_RUN)) {
        markUnknown({"enable"});
        return false;
    }
    enabled = true;
    restartPending = false;
    markKnown({"threshold", "type"}); // the filter runs every kept setting
    return true;
}

bool EventTrailFilterTool::getEnable(bool& out) {
    out = enabled;
    return true;
}

bool EventTrailFilterTool::enableKnown() {
    // A switch whose write may or may not have landed, or a block that could not be read when the
    // tool was built: the block says whether the filter runs, and what.
    return !unknown("enable") || adoptRunningBlock();
}

bool EventTrailFilterTool::restartIfEnabled(const char* name) {
    if (!enabled && !restartPending) {
        markKnown({name}); // applied at the next switch-on
        return true;
    }
    if (setEnable(false) && setEnable(true)) {
        return true;
    }
    // The filter may run the new value (a write whose acknowledgement was lost), be bypassed or half
    // programmed: the old value is no longer known to be the one it runs.
    restartPending = true;
    markUnknown({name});
    return false;
}

bool EventTrailFilterTool::setThreshold(int value) {
    // Outside the table the block would get no timing, and value * 1000 would overflow.
    if (value < MIN_THRESHOLD_MS || value > MAX_THRESHOLD_MS) {
        QN_ERROR("The threshold %d ms is out of range [%d, %d].", value, MIN_THRESHOLD_MS, MAX_THRESHOLD_MS);
        return false;
    }
    if (!enableKnown()) {
        return false; // nothing written
    }
    // A change the block did not take is not kept.
    const int32_t before = threshold;
    threshold = value;
    if (!restartIfEnabled("threshold")) {
        threshold = before;
        return false;
    }
    return true;
}

bool EventTrailFilterTool::getThreshold(int& out) {
    out = threshold;
    return true;
}

bool EventTrailFilterTool::setType(std::string text) {
    if (std::find(typeOptions.begin(), typeOptions.end(), text) == typeOptions.end()) {
        QN_ERROR("The input type is incorrect.");
        return false;
    }
    if (!enableKnown()) {
        return false; // nothing written
    }
    std::string before = std::move(type);
    type = std::move(text);
    if (!restartIfEnabled("type")) {
        type = std::move(before);
        return false;
    }
    return true;
}

bool EventTrailFilterTool::getType(std::string& out) {
    out = type;
    return true;
}

} // namespace quelnor
