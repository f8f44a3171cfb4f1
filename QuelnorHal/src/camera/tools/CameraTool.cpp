/*
 * Implements the parameter access layers shared by camera tools. CameraTool's typed getParam and
 * setParam overloads only log and fail, except the double setter, which narrows to float and
 * forwards. CameraToolBasePrivate keeps parameterMap and answers info look-ups under toolName +
 * name, and CameraToolRegister adds the register controller. CameraToolRegisterWithCallback looks
 * up bare names and routes values through each record's getter and setter. It refuses reads of
 * names marked unknown but always lets a write through.
 */
#include "QuelnorHal/camera/tools/CameraTool.h"

#include <utility>

#include "QuelnorBase/Logger.h"
#include "QuelnorHal/camera/tools/CameraToolPrivate.h"

namespace quelnor {

// ---- CameraTool: every typed access fails unless a derived class serves it.

namespace {

// The line of a typed access the tool does not serve: which parameter, of which tool.
void logNotImplemented(const char* what, const std::string& name, const CameraTool& tool) {
    // A whole ToolInfo is built just to put the tool's name into the log line.
    QN_ERROR("%s function not implemented: parameter %s of %s", what, name.c_str(), tool.getToolInfo().name.c_str());
}

} // namespace

CameraTool::CameraTool(std::string name) : toolName(std::move(name)) {}
CameraTool::CameraTool(const CameraTool& other) = default;
CameraTool& CameraTool::operator=(const CameraTool& other) = default;
CameraTool::~CameraTool() = default;

bool CameraTool::getParam(std::string name, std::string&) {
    logNotImplemented("Get string/enum parameter", name, *this);
    return false;
}

bool CameraTool::getParam(std::string name, bool&) {
    logNotImplemented("Get bool parameter", name, *this);
    return false;
}

bool CameraTool::getParam(std::string name, float&) {
    logNotImplemented("Get float parameter", name, *this);
    return false;
}

bool CameraTool::getParam(std::string name, int&) {
    logNotImplemented("Get int parameter", name, *this);
    return false;
}

bool CameraTool::setParam(std::string name, const std::string&) {
    logNotImplemented("Set string/enum parameter", name, *this);
    return false;
}

bool CameraTool::setParam(std::string name, const char*) {
    logNotImplemented("Set string/enum parameter", name, *this);
    return false;
}

bool CameraTool::setParam(std::string name, const bool&) {
    logNotImplemented("Set bool parameter", name, *this);
    return false;
}

// Goes through the float overload, so a tool that serves float values also accepts double.
bool CameraTool::setParam(std::string name, const double& value) {
    const float narrowed = static_cast<float>(value);
    return setParam(std::move(name), narrowed);
}

bool CameraTool::setParam(std::string name, const float&) {
    logNotImplemented("Set float parameter", name, *this);
    return false;
}

bool CameraTool::setParam(std::string name, const int&) {
    logNotImplemented("Set int parameter", name, *this);
    return false;
}

// ---- CameraToolBasePrivate: the parameter records.

CameraToolBasePrivate::CameraToolBasePrivate(std::string name) : CameraTool(std::move(name)) {}
CameraToolBasePrivate::~CameraToolBasePrivate() = default;

// Returns true only when the key exists with the requested type; otherwise it logs either
// not-found or wrong-type and returns false.
bool CameraToolBasePrivate::find_param(std::string key, ToolParameterType type) {
    auto it = parameterMap.find(key);
    if (it != parameterMap.end() && it->second.type == type) {
        return true;
    }
    // The lines name the parameter as the caller wrote it: look-ups by prefixed key ("bias/bias_fo")
    // are made for a bare name.
    const bool prefixed =
        !toolName.empty() && key.size() > toolName.size() && key.compare(0, toolName.size(), toolName) == 0;
    const std::string name = prefixed ? key.substr(toolName.size()) : key;
    if (it == parameterMap.end()) {
        QN_ERROR("Parameter %s not found", name.c_str());
    } else {
        QN_ERROR("Parameter %s is not of type %s", name.c_str(), ToolParameterTypeToString(type).c_str());
    }
    return false;
}

// Entries are keyed by each record's own name, not its map key, so two keys holding the same
// record name keep the later one.
std::map<std::string, BasicParameterInfo> CameraToolBasePrivate::getAllParamInfo() {
    std::map<std::string, BasicParameterInfo> result;
    for (const auto& [key, record] : parameterMap) {
        result[record.name] = static_cast<const BasicParameterInfo&>(record);
    }
    return result;
}

namespace {

template <typename Record>
bool copyRecord(std::map<std::string, FullParamteterInfo>& map, const std::string& key, Record& out) {
    // map.at throws on a missing key and std::get throws on a wrong alternative; each caller runs
    // find_param first, so neither is reached.
    out = std::get<Record>(map.at(key).info);
    return true;
}

} // namespace

// This layer looks records up under toolName + name, for tools whose map keys carry the prefix.
bool CameraToolBasePrivate::getParamInfo(std::string name, StringParameterInfo& info) {
    const std::string key = toolName + name;
    return find_param(key, STRING) && copyRecord(parameterMap, key, info);
}

bool CameraToolBasePrivate::getParamInfo(std::string name, EnumParameterInfo& info) {
    const std::string key = toolName + name;
    return find_param(key, ENUM) && copyRecord(parameterMap, key, info);
}

bool CameraToolBasePrivate::getParamInfo(std::string name, BoolParameterInfo& info) {
    const std::string key = toolName + name;
    return find_param(key, BOOL) && copyRecord(parameterMap, key, info);
}

bool CameraToolBasePrivate::getParamInfo(std::string name, FloatParameterInfo& info) {
    const std::string key = toolName + name;
    return find_param(key, FLOAT) && copyRecord(parameterMap, key, info);
}

bool CameraToolBasePrivate::getParamInfo(std::string name, IntParameterInfo& info) {
    const std::string key = toolName + name;
    return find_param(key, INT) && copyRecord(parameterMap, key, info);
}

// ---- CameraToolRegister

CameraToolRegister::CameraToolRegister(std::shared_ptr<RegisterController> controller, std::string name)
    : CameraToolBasePrivate(std::move(name)), registerController(std::move(controller)) {}
CameraToolRegister::~CameraToolRegister() = default;

// ---- CameraToolRegisterWithCallback: look-ups by bare name, values through the records' callbacks.

CameraToolRegisterWithCallback::CameraToolRegisterWithCallback(std::shared_ptr<RegisterController> controller,
                                                               std::string name)
    : CameraToolRegister(std::move(controller), std::move(name)) {}
CameraToolRegisterWithCallback::~CameraToolRegisterWithCallback() = default;

// These look up the bare name, matching tools that store records under bare names, as the
// anti-flicker and APS tools do.
bool CameraToolRegisterWithCallback::getParamInfo(std::string name, EnumParameterInfo& info) {
    return find_param(name, ENUM) && copyRecord(parameterMap, name, info);
}

bool CameraToolRegisterWithCallback::getParamInfo(std::string name, BoolParameterInfo& info) {
    return find_param(name, BOOL) && copyRecord(parameterMap, name, info);
}

bool CameraToolRegisterWithCallback::getParamInfo(std::string name, FloatParameterInfo& info) {
    return find_param(name, FLOAT) && copyRecord(parameterMap, name, info);
}

bool CameraToolRegisterWithCallback::getParamInfo(std::string name, IntParameterInfo& info) {
    return find_param(name, INT) && copyRecord(parameterMap, name, info);
}

namespace {

// Calls the getter with a local value so that a failing getter leaves the caller's value alone.
template <typename Record, typename Value>
bool readThrough(std::map<std::string, FullParamteterInfo>& map, const std::string& name, Value& out) {
    const Record& record = std::get<Record>(map.at(name).info);
    Value local{};
    // An empty getter counts as failure rather than throwing bad_function_call.
    if (!record.getter || !record.getter(local)) {
        return false;
    }
    out = local;
    return true;
}

template <typename Record, typename Value>
bool writeThrough(std::map<std::string, FullParamteterInfo>& map, const std::string& name, const Value& value) {
    const Record& record = std::get<Record>(map.at(name).info);
    // An empty setter fails without being called; a present setter is given the caller's value
    // directly.
    return record.setter && record.setter(value);
}

} // namespace

void CameraToolRegisterWithCallback::markUnknown(const std::vector<std::string>& names) {
    // A set, so marking a name twice is harmless, and markKnown of an absent name does nothing.
    unknownValues.insert(names.begin(), names.end());
}

void CameraToolRegisterWithCallback::markKnown(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        unknownValues.erase(name);
    }
}

bool CameraToolRegisterWithCallback::isUnknown(const std::string& name) const {
    if (unknownValues.count(name) == 0) {
        return false;
    }
    // One error line is logged for each refused read.
    QN_ERROR("Parameter %s is unknown: a register access failed while it was written", name.c_str());
    return true;
}

bool CameraToolRegisterWithCallback::getParam(std::string name, std::string& value) {
    if (isUnknown(name)) {
        return false;
    }
    // ENUM is tried before STRING. find_param logs on each failed try, so a name of neither type
    // gives two error lines. Here the getter writes straight into value, so a failing getter may
    // still change it.
    if (find_param(name, ENUM)) {
        const auto& record = std::get<EnumParameterInfo>(parameterMap.at(name).info);
        return record.getter && record.getter(value);
    }
    if (find_param(name, STRING)) {
        const auto& record = std::get<StringParameterInfo>(parameterMap.at(name).info);
        return record.getter && record.getter(value);
    }
    return false;
}

bool CameraToolRegisterWithCallback::getParam(std::string name, bool& value) {
    // The order is the unknown check, then the type check, then the getter through a local copy.
    return !isUnknown(name) && find_param(name, BOOL) && readThrough<BoolParameterInfo>(parameterMap, name, value);
}

bool CameraToolRegisterWithCallback::getParam(std::string name, float& value) {
    return !isUnknown(name) && find_param(name, FLOAT) && readThrough<FloatParameterInfo>(parameterMap, name, value);
}

bool CameraToolRegisterWithCallback::getParam(std::string name, int& value) {
    return !isUnknown(name) && find_param(name, INT) && readThrough<IntParameterInfo>(parameterMap, name, value);
}

// Setters skip the unknown check, since a successful write is how a value becomes known again.
bool CameraToolRegisterWithCallback::setParam(std::string name, const std::string& value) {
    if (find_param(name, ENUM)) {
        return writeThrough<EnumParameterInfo>(parameterMap, name, value);
    }
    if (find_param(name, STRING)) {
        return writeThrough<StringParameterInfo>(parameterMap, name, value);
    }
    return false;
}

bool CameraToolRegisterWithCallback::setParam(std::string name, const char* value) {
    // A null pointer is no text; refuse it rather than build a string from it.
    if (value == nullptr) {
        QN_ERROR("Parameter %s: no value given", name.c_str());
        return false;
    }
    return setParam(std::move(name), std::string(value));
}

bool CameraToolRegisterWithCallback::setParam(std::string name, const bool& value) {
    return find_param(name, BOOL) && writeThrough<BoolParameterInfo>(parameterMap, name, value);
}

bool CameraToolRegisterWithCallback::setParam(std::string name, const float& value) {
    return find_param(name, FLOAT) && writeThrough<FloatParameterInfo>(parameterMap, name, value);
}

bool CameraToolRegisterWithCallback::setParam(std::string name, const int& value) {
    return find_param(name, INT) && writeThrough<IntParameterInfo>(parameterMap, name, value);
}

} // namespace quelnor
