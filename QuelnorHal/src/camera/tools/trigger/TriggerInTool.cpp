/*
 * Trigger-input tool with a single boolean parameter, "enable". The value is kept only in the
 * field "enable" of the register named by the sensor's enableRegister: each get reads that field
 * and each set writes it.
 */
#include "QuelnorHal/camera/tools/trigger/TriggerInTool.h"

#include <utility>

#include "QuelnorBase/Logger.h"

namespace quelnor {

TriggerInTool::TriggerInTool(std::shared_ptr<RegisterController> controller, const TriggerInSensor& sensor)
    : CameraToolRegisterWithCallback(std::move(controller), sensor.enableRegister), sensor(&sensor) {
    BoolParameterInfo enable;
    enable.defaultValue = false;
    enable.getter = [this](bool& v) { return getEnable(v); };
    enable.setter = [this](bool v) { return setEnable(v); };
    parameterList.emplace_back("enable", "Trigger in enable", BOOL, std::move(enable));
    for (const auto& entry : parameterList) {
        addRegister2Map(entry);
    }
}

ToolInfo TriggerInTool::getToolInfo() const {
    return ToolInfo{TRIGGER_IN, "TriggerIn", {"enable"}, sensor->description};
}

bool TriggerInTool::addRegister2Map(const FullParamteterInfo& info) {
    auto it = parameterMap.try_emplace(info.name, info).first;
    // The default reported is the input's state when the tool was built.
    bool current = false;
    // Reads the hardware when the tool is built; current starts false, which stays the default if
    // nothing is read into it.
    getParam(info.name, current);
    std::get<BoolParameterInfo>(it->second.info).defaultValue = current;
    return true;
}

bool TriggerInTool::setEnable(bool enable) {
    QN_INFO("Trigger in set enable: %d", enable ? 1 : 0);
    // No local copy is kept, so a failed set leaves nothing to roll back.
    return registerController->tryWriteRegisterField(toolName, "enable", enable ? 1 : 0);
}

bool TriggerInTool::getEnable(bool& enable) {
    uint32_t value = 0;
    // On a failed read, enable is left as the caller passed it.
    if (!registerController->tryReadRegisterField(toolName, "enable", value)) {
        return false;
    }
    enable = value != 0;
    QN_INFO("Trigger in get enable: %d", enable ? 1 : 0);
    return true;
}

} // namespace quelnor
