/*
 * Drives the region of interest of the GenX320 sensor through named register fields. The
 * constructor and the fullRoiPending flag make sure the line masks and master fields are put back
 * to the full window before any window is written. writeROI then programs one mirrored window, and
 * finish turns the outcome of each write batch into the known or unknown state of the window and
 * control parameters. RoiTool's setters reach the sensor through windowChanged, modeChanged and
 * setEnable.
 */
#include "QuelnorHal/camera/tools/roi/Genx320Roi.h"

#include <utility>

#include "QuelnorBase/Logger.h"
#include "camera/tools/RegisterSteps.h"
#include "camera/tools/roi/RoiParameters.h"

namespace quelnor {

namespace {
// Line-mask registers per axis that writeFullRoiFields clears, indices 0 to 9.
constexpr int LINE_MASKS = 10;

// The full sensor size as the bounds, a starting window of 1 by 1, and no shared overflow message,
// so RoiTool reports x and y overflow separately.
constexpr RoiSensor GENX320_ROI{Genx320ROI::SENSOR_WIDTH,
                                Genx320ROI::SENSOR_HEIGHT,
                                1,
                                1,
                                "Set whether ROI is enabled",
                                "ROI of DVS cameras with GenX320 sensor",
                                nullptr};

// The line masks and master fields that put the sensor back to its full window, in order.
template <typename Write>
void writeFullRoiFields(Write write) {
    for (int i = 0; i < LINE_MASKS; ++i) {
        write(roiLineRegister('x', i), "effective", 0);
    }
    for (int j = 0; j < LINE_MASKS; ++j) {
        write(roiLineRegister('y', j), "effective", 0);
    }
    write("roi_ctrl", "roi_td_en", 0);
    write("roi_master_ctrl", "roi_master_en", 0);
    write("roi_master_ctrl", "roi_master_run", 0);
    write("roi_master_ctrl", "roi_win_nb", 0);
}

} // namespace

Genx320ROI::Genx320ROI(std::shared_ptr<RegisterController> controller)
    : RoiTool(std::move(controller), GENX320_ROI) {
    // All reset writes go into one batch; steps.succeeded() tells whether the whole batch went
    // through.
    RegisterSteps steps(*registerController);
    writeFullRoiFields(
        [&steps](const std::string& reg, const char* field, uint32_t value) { steps.field(reg, field, value); });
    if (!steps.succeeded()) {
        // The sensor may hold any window, or masked lines: unknown until written whole again.
        fullRoiPending = true;
        markUnknown(WINDOW_PARAMETERS);
        markUnknown(CONTROL_PARAMETERS);
    }
}

bool Genx320ROI::writeROI() {
    // The sensor's window is mirrored in both axes.
    const uint32_t sx = static_cast<uint32_t>(SENSOR_WIDTH - (x + width));
    const uint32_t sy = static_cast<uint32_t>(SENSOR_HEIGHT - (y + height));
    RegisterSteps steps(*registerController);
    // A reset that failed earlier is redone in the same batch, ahead of the window, so old line
    // masks cannot stay under the new window.
    if (fullRoiPending) {
        writeFullRoiFields(
            [&steps](const std::string& reg, const char* field, uint32_t value) { steps.field(reg, field, value); });
    }
    // The master stays off while the window is programmed; it is switched on below, after the
    // coordinates, and only when enabled.
    steps.field("roi_ctrl", "roi_td_en", 1)
        .field("roi_ctrl", "px_iphoto_en", 0)
        .field("roi_ctrl", "px_roi_halt_programming", 0)
        .field("roi_master_ctrl", "roi_master_en", 0)
        .field("roi_master_ctrl", "roi_master_mode", mode == "RONI" ? 1 : 0)
        .field("roi_master_ctrl", "roi_win_nb", 1)
        .field("roi_win_x0", "roi_win_start_x", sx)
        .field("roi_win_x0", "roi_win_end_p1_x", sx + static_cast<uint32_t>(width))
        .field("roi_win_y0", "roi_win_start_y", sy)
        .field("roi_win_y0", "roi_win_end_p1_y", sy + static_cast<uint32_t>(height));
    if (enabled) {
        steps.field("roi_master_ctrl", "roi_master_en", 1).field("roi_master_ctrl", "roi_master_run", 1);
    }
    // wroteAny lets finish tell a batch that changed nothing from one that stopped part-way.
    return finish(steps.succeeded(), steps.wroteAny());
}

bool Genx320ROI::finish(bool succeeded, bool wroteAny) {
    // Every operation here writes the whole state: once one stopped part-way, none of it is known.
    if (!succeeded) {
        if (wroteAny) {
            markUnknown(WINDOW_PARAMETERS);
            markUnknown(CONTROL_PARAMETERS);
        }
        return false;
    }
    fullRoiPending = false;
    markKnown(WINDOW_PARAMETERS);
    markKnown(CONTROL_PARAMETERS);
    return true;
}

bool Genx320ROI::setEnable(bool enable) {
    if (enable) {
        // enabled is set first because writeROI reads it to switch the master on; the old value
        // comes back if the write fails.
        const bool before = enabled;
        enabled = true;
        if (!writeROI()) {
            enabled = before;
            return false;
        }
        return true;
    }
    // Disabling writes the control fields off, then the whole reset, which writes them again, all
    // in one batch.
    RegisterSteps steps(*registerController);
    steps.field("roi_ctrl", "roi_td_en", 0)
        .field("roi_master_ctrl", "roi_master_en", 0)
        .field("roi_master_ctrl", "roi_master_run", 0)
        .field("roi_master_ctrl", "roi_win_nb", 0);
    writeFullRoiFields(
        [&steps](const std::string& reg, const char* field, uint32_t value) { steps.field(reg, field, value); });
    // On failure the tool's window and enabled flag keep their old values, though finish may have
    // marked them unknown.
    if (!finish(steps.succeeded(), steps.wroteAny())) {
        return false;
    }
    // After a successful disable the tool holds the full sensor window.
    x = 0;
    y = 0;
    width = SENSOR_WIDTH;
    height = SENSOR_HEIGHT;
    enabled = false;
    return true;
}

bool Genx320ROI::modeChanged() {
    // While disabled only the stored mode changes; the next write that enables uses it.
    return enabled ? writeROI() : true;
}

bool Genx320ROI::windowChanged() {
    // The window is written even while disabled; writeROI then leaves the master off.
    return writeROI();
}

} // namespace quelnor
