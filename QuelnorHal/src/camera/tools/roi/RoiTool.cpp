/*
 * Holds the shared state of sensor ROI tools: the window (x, y, width, height), the enabled flag
 * and the mode, exposed as parameters through callbacks bound to this object. Each setter stores
 * the new value first, checks it, then calls a sensor-specific hook (windowChanged, modeChanged,
 * setEnable) that writes the hardware. It puts the old value back if either step fails. The two
 * name lists group the parameters that sensor code marks known or unknown after a write.
 */
#include "QuelnorHal/camera/tools/roi/RoiTool.h"

#include <utility>

#include "QuelnorBase/Logger.h"
#include "camera/tools/roi/RoiParameters.h"

namespace quelnor {

const std::vector<std::string> RoiTool::WINDOW_PARAMETERS = {"x", "y", "width", "height"};
const std::vector<std::string> RoiTool::CONTROL_PARAMETERS = {"enable", "mode"};

// sensor is kept by pointer, so the RoiSensor must outlive the tool.
RoiTool::RoiTool(std::shared_ptr<RegisterController> controller, const RoiSensor& sensor)
    : CameraToolRegisterWithCallback(std::move(controller), "roi/"),
      width(sensor.initialWidth),
      height(sensor.initialHeight),
      sensor(&sensor) {
    RoiCallbacks cb;
    cb.getEnable = [this](bool& v) { return getEnable(v); };
    cb.setEnable = [this](bool v) { return setEnable(v); };
    cb.getMode = [this](std::string& v) { return getMode(v); };
    cb.setMode = [this](std::string v) { return setMode(std::move(v)); };
    // The comma operator copies the value out and returns true, so reads of the window never fail.
    cb.getX = [this](int& v) { return v = x, true; };
    cb.setX = [this](int v) { return setWindowValue(x, v); };
    cb.getWidth = [this](int& v) { return v = width, true; };
    cb.setWidth = [this](int v) { return setWindowValue(width, v); };
    cb.getY = [this](int& v) { return v = y, true; };
    cb.setY = [this](int v) { return setWindowValue(y, v); };
    cb.getHeight = [this](int& v) { return v = height, true; };
    cb.setHeight = [this](int v) { return setWindowValue(height, v); };
    parameterList =
        roiParameterList(sensor.enableDescription, modeOptions, sensor.width, sensor.height, std::move(cb));
    for (const auto& entry : parameterList) {
        addRegister2Map(entry);
    }
}

ToolInfo RoiTool::getToolInfo() const {
    return ToolInfo{ROI, "ROI", {"enable", "mode", "x", "y", "x_width", "y_height"}, sensor->description};
}

bool RoiTool::addRegister2Map(const FullParamteterInfo& info) {
    // try_emplace keeps the first entry for a name; a duplicate is ignored yet still reported as
    // true.
    parameterMap.try_emplace(info.name, info);
    return true;
}

// Example: x = 100 and width = 50 pass only when sensor->width is at least 150.
bool RoiTool::isRoiFeasible() const {
    if (x < 0 || y < 0) {
        QN_ERROR("Error: x and y must be non-negative.");
        return false;
    }
    if (width < 1 || height < 1) {
        QN_ERROR("Error: width and height must be positive.");
        return false;
    }
    // 64 bits: the sum of two large ints must not wrap into a "fitting" window.
    const bool widthFits = int64_t{x} + width <= sensor->width;
    const bool heightFits = int64_t{y} + height <= sensor->height;
    // A sensor with its own overflow message reports that message for either axis; otherwise each
    // axis gets a message naming its limit.
    if (sensor->exceedsMessage != nullptr) {
        if (!widthFits || !heightFits) {
            QN_ERROR("%s", sensor->exceedsMessage);
            return false;
        }
        return true;
    }
    if (!widthFits) {
        QN_ERROR("Error: x + width must be less than or equal to %d.", sensor->width);
        return false;
    }
    if (!heightFits) {
        QN_ERROR("Error: y + height must be less than or equal to %d.", sensor->height);
        return false;
    }
    return true;
}

// The new value goes in before the checks because isRoiFeasible and windowChanged read the
// members. Example: with width 20 and sensor->width W, setX(W - 10) gives x + width = W + 10,
// fails, and x gets its old value back.
bool RoiTool::setWindowValue(int32_t& member, int value) {
    const int32_t before = member;
    member = value;
    if (!isRoiFeasible() || !windowChanged()) {
        member = before;
        return false;
    }
    return true;
}

bool RoiTool::getEnable(bool& out) {
    out = enabled;
    return true;
}

bool RoiTool::setMode(std::string text) {
    // Only these two exact spellings are taken; anything else is refused with no write.
    if (text != "ROI" && text != "RONI") {
        return false;
    }
    std::string before = std::move(mode);
    // mode is reassigned right after being moved from, so modeChanged sees the new text.
    mode = std::move(text);
    if (!modeChanged()) {
        mode = std::move(before);
        return false;
    }
    return true;
}

bool RoiTool::getMode(std::string& out) {
    out = mode;
    return true;
}

} // namespace quelnor
