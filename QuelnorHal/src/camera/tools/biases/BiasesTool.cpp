/*
 * Exposes every bias a BiasSensor lists as an integer parameter, measured as an offset from the
 * register value found when that bias is first read. The constructor registers one record per bias
 * and tries to read each reference at once. readReference caches the reference in the record's
 * default value, and retries later if the read failed. getParam reports the current register value
 * minus that reference, and setParam writes the reference plus the constrained offset.
 */
#include "QuelnorHal/camera/tools/biases/BiasesTool.h"

#include <utility>

#include "QuelnorBase/Logger.h"
#include "camera/tools/biases/BiasWord.h"

namespace quelnor {

namespace {

constexpr const char* TOOL_NAME = "bias/";

FullParamteterInfo biasRecord(const char* name, const char* description, int min, int max) {
    // No getter or setter: the tool reads and writes the bias registers itself.
    return FullParamteterInfo(name, description, INT, IntParameterInfo{min, max, 0, "%", {}, {}});
}

} // namespace

BiasesTool::BiasesTool(std::shared_ptr<RegisterController> controller, const BiasSensor& sensor)
    : CameraToolRegister(std::move(controller), TOOL_NAME), sensor(&sensor) {
    for (const auto& bias : sensor.biases) {
        parameterList.push_back(biasRecord(bias.name, bias.description, bias.min, bias.max));
    }
    for (const auto& entry : parameterList) {
        addRegister2Map(entry);
    }
}

ToolInfo BiasesTool::getToolInfo() const {
    std::vector<std::string> names;
    for (const auto& bias : sensor->biases) {
        names.emplace_back(bias.name);
    }
    return ToolInfo{BIAS, "Biases", std::move(names), sensor->description};
}

bool BiasesTool::addRegister2Map(const FullParamteterInfo& info) {
    // The key is the tool prefix plus the bias name, and it also serves as the register name that
    // is read and written.
    const std::string key = toolName + info.name;
    parameterMap.try_emplace(key, info);
    // The value found now is the reference every offset is measured from.
    int ignored = 0;
    // A failed read here is only logged; readReference tries again at the first get or set.
    readReference(key, ignored);
    return true;
}

bool BiasesTool::readReference(const std::string& key, int& reference) {
    auto& record = std::get<IntParameterInfo>(parameterMap.at(key).info);
    // Once cached, the reference is never read again, so later writes by this tool do not shift
    // it.
    if (referenceKnown.count(key) == 0) {
        uint32_t value = 0;
        if (!registerController->tryReadRegister(key, value)) {
            // Read again at the next use: the tool writes no bias whose reference it lacks.
            QN_ERROR("Bias %s: its reference value could not be read", key.c_str());
            return false;
        }
        record.defaultValue = static_cast<int32_t>(value & BIAS_READ_MASK);
        referenceKnown.insert(key);
    }
    reference = record.defaultValue;
    return true;
}

bool BiasesTool::getParam(std::string name, int& value) {
    const std::string key = toolName + name;
    if (!find_param(key, INT)) {
        return false;
    }
    int reference = 0;
    uint32_t current = 0;
    if (!readReference(key, reference) || !registerController->tryReadRegister(key, current)) {
        return false;
    }
    // Example: a reference of 100 and a masked register value of 120 give 20.
    value = static_cast<int>(current & BIAS_READ_MASK) - reference;
    return true;
}

bool BiasesTool::setParam(std::string name, const int& value) {
    const std::string key = toolName + name;
    if (!find_param(key, INT)) {
        return false;
    }
    int reference = 0;
    if (!readReference(key, reference)) {
        return false;
    }
    const auto& record = std::get<IntParameterInfo>(parameterMap.at(key).info);
    // Example: a reference of 100 and an offset of 20 give code 120. A code outside 0 to fieldMax
    // is only warned about here and is still passed to composeBiasWord with fieldMax.
    const int code = record.constraintValue(value) + reference;
    if (code < 0 || code > sensor->fieldMax) {
        QN_WARN("Bias %s: value %d outside the bias field, clamped", key.c_str(), code);
    }
    return registerController->tryWriteRegister(key, composeBiasWord(code, sensor->fieldMax));
}

} // namespace quelnor
