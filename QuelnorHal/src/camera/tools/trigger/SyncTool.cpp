/*
 * Sync-mode tool with one enum parameter, "mode". setMode turns a mode name into two flags with
 * syncModeFlags and writes them into time-base register fields. It stores the name only once those
 * writes succeed. The SyncSensor decides which optional fields are written, the counter field and
 * its value, and whether write exceptions are caught.
 */
#include "QuelnorHal/camera/tools/trigger/SyncTool.h"

#include <exception>
#include <utility>

#include "QuelnorBase/Logger.h"
#include "camera/tools/RegisterSteps.h"
#include "camera/tools/trigger/SyncModeTable.h"

namespace quelnor {

namespace {
constexpr const char* TIME_BASE = "ro/time_base_ctrl";
} // namespace

SyncTool::SyncTool(std::shared_ptr<RegisterController> controller, const SyncSensor& sensor)
    : CameraToolRegisterWithCallback(std::move(controller), "trigger_out"), sensor(&sensor) {
    EnumParameterInfo record;
    record.options = modes;
    // Only the reported default; the constructor writes no register.
    record.defaultValue = "STANDALONE";
    record.getter = [this](std::string& v) { return getMode(v); };
    record.setter = [this](std::string v) { return setMode(std::move(v)); };
    parameterList.emplace_back("mode", "Set sync mode.", ENUM, std::move(record));
    for (const auto& entry : parameterList) {
        addRegister2Map(entry);
    }
}

ToolInfo SyncTool::getToolInfo() const {
    return ToolInfo{SYNC, "Sync", {"mode"}, sensor->description};
}

bool SyncTool::addRegister2Map(const FullParamteterInfo& info) {
    parameterMap.try_emplace(info.name, info);
    return true;
}

bool SyncTool::setMode(std::string m) {
    QN_INFO("Set mode: %s", m.c_str());
    bool a = false;
    bool b = false;
    if (!syncModeFlags(m, a, b)) {
        QN_ERROR("unknown mode: %s", m.c_str());
        return false;
    }
    // A refused or failed write leaves mode as it was.
    if (!timeBaseConfig(a, b)) {
        QN_ERROR("timeBaseConfig failed for mode: %s", m.c_str());
        return false;
    }
    mode = std::move(m);
    markKnown({"mode"});
    return true;
}

bool SyncTool::getMode(std::string& out) {
    out = mode;
    return true;
}

bool SyncTool::timeBaseConfig(bool a, bool b) {
    // For a sensor without reportsWriteFailure, an exception thrown by the writes reaches the
    // caller of setMode.
    if (!sensor->reportsWriteFailure) {
        return writeTimeBase(a, b);
    }
    try {
        return writeTimeBase(a, b);
    } catch (const std::exception& e) {
        QN_ERROR("timeBaseConfig write failed: %s", e.what());
        return false;
    }
}

bool SyncTool::writeTimeBase(bool a, bool b) {
    RegisterSteps steps(*registerController);
    if (sensor->enablesTimeBase) {
        steps.field(TIME_BASE, "time_base_enable", 1);
    }
    // Flag a sets both time_base_mode and external_mode_enable; b sets external_mode.
    steps.field(TIME_BASE, "time_base_mode", a ? 1 : 0)
        .field(TIME_BASE, "external_mode", b ? 1 : 0)
        .field(TIME_BASE, "external_mode_enable", a ? 1 : 0)
        .field(TIME_BASE, sensor->counterField, sensor->counterValue);
    // The pad field is written only when a is set and the sensor names a pad register; b picks
    // padMaster over padSlave.
    if (a && sensor->padRegister != nullptr) {
        steps.field(sensor->padRegister, sensor->padField, b ? sensor->padMaster : sensor->padSlave);
    }
    // A batch that failed before any write leaves the mode known.
    if (!steps.succeeded() && steps.wroteAny()) {
        // The time base may be left between two modes.
        markUnknown({"mode"});
    }
    return steps.succeeded();
}

} // namespace quelnor
