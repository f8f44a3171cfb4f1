#include "QuelnorHal/camera/tools/roi/Imx636Roi.h"

#include <chrono>
#include <thread>
#include <utility>

#include "QuelnorBase/Logger.h"
#include "camera/tools/RegisterSteps.h"
#include "camera/tools/roi/RoiParameters.h"

namespace quelnor {

namespace {
constexpr int LINE_MASKS_X = 40;
constexpr int LINE_MASKS_Y = 23;
// A line mask's "effective" field as its alias "enable" gives it: every pixel of the line passes.
constexpr uint32_t LINE_PASSES = 0;
// A sensor that never reports the window as programmed (or a lost camera) must not hang the caller.
constexpr std::chrono::milliseconds WINDOW_DONE_TIMEOUT{1000};
constexpr std::chrono::milliseconds WINDOW_DONE_POLL{1};

constexpr RoiSensor IMX636_ROI{Imx636ROI::SENSOR_WIDTH,
                               Imx636ROI::SENSOR_HEIGHT,
                               Imx636ROI::SENSOR_WIDTH,
                               Imx636ROI::SENSOR_HEIGHT,
                               "Set whether the Event Trail Filter function is enabled",
                               "ROI of DVS cameras with IMX636 sensor",
                               "Error: ROI window exceeds sensor boundaries."};

// Every line mask of the sensor letting its pixels pass, so only the window selects.
void passEveryLine(RegisterSteps& steps) {
    for (int i = 0; i < LINE_MASKS_X; ++i) {
        steps.field(roiLineRegister('x', i), "effective", LINE_PASSES);
    }
    for (int j = 0; j < LINE_MASKS_Y; ++j) {
        steps.field(roiLineRegister('y', j), "effective", LINE_PASSES);
    }
}
} // namespace

Imx636ROI::Imx636ROI(std::shared_ptr<RegisterController> controller)
    : RoiTool(std::move(controller), IMX636_ROI) {
    RegisterSteps steps(*registerController);
    passEveryLine(steps);
    if (!steps.succeeded()) {
        // Lines may stay masked whatever window the tool holds: the window is unknown until written.
        lineMasksPending = true;
        markUnknown(WINDOW_PARAMETERS);
    }
}

// The same window in both modes: "td_roi_roni_n_en", written by setEnable, says whether the sensor keeps
// the events inside it or drops them.
bool Imx636ROI::writeROI() {
    RegisterSteps steps(*registerController);
    if (lineMasksPending) {
        passEveryLine(steps);
    }
    steps.field("roi_win_start_addr", "roi_win_start_x", static_cast<uint32_t>(x))
        .field("roi_win_start_addr", "roi_win_start_y", static_cast<uint32_t>(y))
        .field("roi_win_end_addr", "roi_win_end_x", static_cast<uint32_t>(x + width))
        .field("roi_win_end_addr", "roi_win_end_y", static_cast<uint32_t>(y + height))
        .field("roi_win_ctrl", "roi_master_en", 1);

    const auto deadline = std::chrono::steady_clock::now() + WINDOW_DONE_TIMEOUT;
    while (steps.succeeded()) {
        uint32_t done = 0;
        if (steps.read("roi_win_ctrl", "roi_win_done", done).succeeded() && done == 1) {
            lineMasksPending = false;
            markKnown(WINDOW_PARAMETERS);
            return true;
        }
        if (!steps.succeeded()) {
            break;
        }
        QN_DEBUG("ROI window not ready...");
        if (std::chrono::steady_clock::now() >= deadline) {
            QN_ERROR("ROI window not ready after %d ms, giving up.", static_cast<int>(WINDOW_DONE_TIMEOUT.count()));
            break;
        }
        std::this_thread::sleep_for(WINDOW_DONE_POLL);
    }
    if (steps.wroteAny()) {
        markUnknown(WINDOW_PARAMETERS);
    }
    return false;
}

bool Imx636ROI::setEnable(bool enable) {
    RegisterSteps steps(*registerController);
    steps.field("roi_ctrl", "roi_td_en", enable ? 1 : 0)
        .field("roi_ctrl", "td_roi_roni_n_en", mode == "ROI" ? 1 : 0)
        .field("roi_ctrl", "px_td_rstn", 1)
        .field("roi_ctrl", "roi_td_shadow_trigger", 1)
        .field("roi_win_ctrl", "roi_master_en", 0)
        .field("roi_win_ctrl", "roi_win_done", 0);
    if (!steps.succeeded()) {
        if (steps.wroteAny()) {
            markUnknown(CONTROL_PARAMETERS);
        }
        return false;
    }
    enabled = enable;
    markKnown(CONTROL_PARAMETERS);
    return true;
}

bool Imx636ROI::modeChanged() {
    // A running window takes the new mode at once, so the getter says what the sensor does.
    return !enabled || setEnable(true);
}

bool Imx636ROI::windowChanged() {
    if (!writeROI()) {
        return false;
    }
    if (enabled && !setEnable(true)) {
        // The window went in, but the tool goes back to the old one.
        markUnknown(WINDOW_PARAMETERS);
        return false;
    }
    return true;
}

} // namespace quelnor
