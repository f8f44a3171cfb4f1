#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QuelnorHal/camera/tools/CameraToolPrivate.h"

namespace quelnor {

// What one sensor's ROI tool differs in, apart from how it programs the window.
struct RoiSensor {
    int width;                     // pixels; also the bound of "x" and "width"
    int height;                    // pixels; also the bound of "y" and "height"
    int initialWidth;              // the window before anything is set
    int initialHeight;
    const char* enableDescription; // text of the "enable" parameter
    const char* description;       // ToolInfo::description
    // A window past the sensor's edge: this one line, or (nullptr) one line per axis naming the bound.
    const char* exceedsMessage;
};

// One rectangular window: events only inside it ("ROI") or only outside it ("RONI"). Keeps the
// parameters and the window and checks it against the sensor; the sensor classes (Imx636ROI,
// Genx320ROI) program it into their registers. A value that is refused, by the checks or because a
// register access failed, is not kept. Programming stops at the first register access that fails;
// the parameters it may have left half-written are then unknown (getParam answers false) until they
// are programmed whole again.
class RoiTool : public CameraToolRegisterWithCallback {
public:
    // Lists "x_width" and "y_height" for the parameters "width" and "height".
    ToolInfo getToolInfo() const override;

protected:
    // sensor must outlive the tool (the sensor classes pass a constexpr description).
    RoiTool(std::shared_ptr<RegisterController> controller, const RoiSensor& sensor);

    bool enabled = false;
    std::string mode = "ROI";
    int32_t x = 0;
    int32_t y = 0;
    int32_t width;
    int32_t height;

    // The parameters that program the window, and those that program the enable switch and mode.
    static const std::vector<std::string> WINDOW_PARAMETERS;
    static const std::vector<std::string> CONTROL_PARAMETERS;

private:
    virtual bool setEnable(bool enable) = 0;
    // After a new mode is stored; false puts the old one back.
    virtual bool modeChanged() = 0;
    // After a new window is stored and found to fit; false puts the old one back.
    virtual bool windowChanged() = 0;

    bool getEnable(bool& out);
    bool setMode(std::string text);
    bool getMode(std::string& out);
    bool setWindowValue(int32_t& member, int value);
    bool isRoiFeasible() const;
    bool addRegister2Map(const FullParamteterInfo& info);

    const RoiSensor* sensor;
    std::vector<std::string> modeOptions = {"ROI", "RONI"};
    std::vector<FullParamteterInfo> parameterList;
};

} // namespace quelnor
